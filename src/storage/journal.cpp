/*
 * Keeps the durable consensus writes (promises, accepts, commits, trim anchors) as numbered
 * records in segment files named by their first slot, plus a MANIFEST that lists the sealed
 * segments with their digests and holds the journal's scalar state. Opening replays each listed
 * segment, then adopts the active segment, folding every record into the caller's DurableState and
 * checking the result against the applied state the caller expects. Writers call appendWrites and
 * then sync; a full segment is sealed, listed in a freshly published MANIFEST, and followed by a
 * new active segment chained to its digest. segments_, verified_ and commit_floor_ are parallel
 * arrays indexed alike, and whenever a MANIFEST publication fails, the in-memory fields are put
 * back so that memory matches the file on disk.
 */
#include "storage/journal.h"

#include <fcntl.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/log.h"
#include "platform/planted.h"
#include "storage/durability.h"
#include "storage/stored_file.h"

namespace quend::journal {

namespace {

// One entry more than a MANIFEST may list, so adoption can append a sealed, unlisted segment;
// publishManifest still refuses any count above max_segments.
inline constexpr std::size_t table_capacity = std::size_t(manifest::max_segments) + 1;
inline constexpr char segment_suffix[] = ".qdj";
inline constexpr std::size_t segment_suffix_len = 4;

// The slot a segment file name stands for: hexadecimal digits before ".qdj".
std::optional<std::uint64_t> parseSegmentName(const char* name) {
    std::size_t len = std::strlen(name);
    // A name that is only the suffix, or shorter, has no digits and is rejected. The suffix itself
    // is not checked here; callers test it with hasSegmentSuffix first.
    if (len <= segment_suffix_len) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len - segment_suffix_len; i++) {
        char ch = name[i];
        unsigned digit;
        if (ch >= '0' && ch <= '9')
            digit = unsigned(ch - '0');
        else if (ch >= 'a' && ch <= 'f')
            digit = unsigned(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F')
            digit = unsigned(ch - 'A' + 10);
        else
            return std::nullopt;
        // For example, seventeen digits with a nonzero leading one fail here, while leading zeros
        // beyond sixteen digits still parse.
        if (v >> 60) return std::nullopt; // would not fit in 64 bits
        v = (v << 4) | digit;
    }
    return v;
}

bool hasSegmentSuffix(const char* name) {
    std::size_t len = std::strlen(name);
    return len >= segment_suffix_len && std::strcmp(name + len - segment_suffix_len, segment_suffix) == 0;
}

// The slot written into a record header. Promise and trim-anchor records carry 0, and decodeRecord
// expects exactly that value back.
std::uint64_t writeSlot(const types::Write& w) {
    switch (w.kind) {
    case protocol::WriteKind::accept:
        return w.accept.slot;
    case protocol::WriteKind::commit:
        return w.commit.slot;
    default:
        return 0;
    }
}

// The durable write a record carries. A payload that does not decode, or
// whose tag or slot disagrees with the record's header, is CorruptJournal:
// the checksum only says the bytes are the ones written.
Result<types::Write> decodeRecord(const segment::Record& rec) {
    auto decoded = types::decodeWrite(rec.payload);
    if (!decoded.ok()) return Error::CorruptJournal;
    const types::Write& w = decoded.value();
    if (std::uint8_t(w.kind) != rec.kind || writeSlot(w) != rec.slot) return Error::CorruptJournal;
    return decoded;
}

struct RemoveCtx {
    io::Runtime* rt;
    const io::Fd* dir;
    Status status;
};

// Deletes one entry of the stale directory and stops the listing at the first failure, which is
// kept in status.
bool removeEntry(void* ctx, const char* name, bool is_dir) {
    auto* c = static_cast<RemoveCtx*>(ctx);
    c->status = is_dir ? c->rt->removeDir(c->dir, name) : c->rt->unlink(c->dir, name);
    return c->status.ok();
}

// Removes a journal directory left by a creation that never completed.
// Nothing in it was ever confirmed: creation had not returned.
Status removeInterruptedCreation(io::Runtime& rt, const io::Fd& data_dir) {
    bool present = QD_TRY_VALUE(rt.exists(&data_dir, creating_directory_name));
    // No leftover directory means there is nothing to clean up.
    if (!present) return okStatus();
    {
        // The handle lives in this scope so it is closed before its directory is removed.
        io::Fd stale = QD_TRY_VALUE(rt.openDir(&data_dir, creating_directory_name));
        RemoveCtx ctx{&rt, &stale, okStatus()};
        QD_TRY(rt.listDir(stale, &ctx, removeEntry));
        QD_TRY(ctx.status);
    }
    QD_TRY(rt.removeDir(&data_dir, creating_directory_name));
    // Makes the removal durable before a new journal directory is made in its place.
    return durability::syncPathnameTransition(rt, data_dir);
}

} // namespace

SegmentName segmentName(std::uint64_t slot) {
    SegmentName name{};
    // Sixteen zero-padded hex digits plus ".qdj" make 20 characters for every 64-bit slot; slot 1
    // gives "0000000000000001.qdj".
    int n = std::snprintf(name.data(), name.size(), "%016llx.qdj", static_cast<unsigned long long>(slot));
    QD_ASSERT(n == 20);
    return name;
}

// ---- create / open ----

Status Journal::allocateTable() {
    // Non-throwing allocation lets memory exhaustion come back as OutOfMemory. The arrays start
    // uninitialised, so open fills verified_ and commit_floor_ itself.
    segments_.reset(new (std::nothrow) manifest::SegmentEntry[table_capacity]);
    verified_.reset(new (std::nothrow) bool[table_capacity]);
    commit_floor_.reset(new (std::nothrow) std::uint64_t[table_capacity]);
    if (!segments_ || !verified_ || !commit_floor_) return Error::OutOfMemory;
    segment_count_ = 0;
    return okStatus();
}

Status Journal::addSegment(const manifest::SegmentEntry& entry, bool verified, std::uint64_t commit_floor) {
    if (segment_count_ >= table_capacity) return Error::TooManySegments;
    // Segments must be contiguous in slots, so each one starts right after the previous last_slot;
    // the lower_bound searches over first_slot and last_slot depend on that order.
    QD_ASSERT(segment_count_ == 0 || entry.first_slot == segments_[segment_count_ - 1].last_slot + 1);
    segments_[segment_count_] = entry;
    verified_[segment_count_] = verified;
    commit_floor_[segment_count_] = commit_floor;
    segment_count_++;
    return okStatus();
}

Status Journal::createActive(const digest::Digest& previous) {
    SegmentName name = segmentName(active_first_slot_);
    active_.reset();
    // UINT64_MAX means the segment holds no commit yet; each appended commit lowers it.
    active_commit_floor_ = UINT64_MAX;
    active_.emplace(QD_TRY_VALUE(
        segment::Writer::create(*rt_, dir_, name.data(), database_id_, active_first_slot_, previous)));
    auto synced = planted::active(planted::Fault::skip_segment_dir_sync)
                      ? okStatus()
                      : durability::syncDirectory(*rt_, dir_);
    // A segment whose name may not be durable must not take records.
    if (!synced.ok()) active_.reset();
    return synced;
}

Result<Journal> Journal::create(io::Runtime& rt, const io::Fd& data_dir, U128 database_id) {
    QD_TRY(removeInterruptedCreation(rt, data_dir));
    // An existing journal is never overwritten; only a leftover temporary directory is removed.
    if (QD_TRY_VALUE(rt.exists(&data_dir, directory_name))) return Error::PathAlreadyExists;

    // The journal is complete before it has its name: a crash anywhere
    // before the rename leaves only the temporary directory, which the next
    // open or create removes.
    QD_TRY(rt.makeDir(&data_dir, creating_directory_name, 0777));
    Journal j(rt, database_id);
    auto built = [&]() -> Status {
        // The handle stays valid across the later rename of the directory, so everything built
        // through it ends up under the final name.
        j.dir_ = QD_TRY_VALUE(rt.openDir(&data_dir, creating_directory_name));
        QD_TRY(j.allocateTable());
        QD_TRY(j.publishManifest()); // generation 1 -> 2
        QD_TRY(j.createActive(digest::Digest{}));
        QD_TRY(rt.rename(&data_dir, creating_directory_name, &data_dir, directory_name));
        // The rename is durable only once the parent directory has been synced.
        return durability::syncPathnameTransition(rt, data_dir);
    }();
    if (!built.ok()) {
        // Handles are released before the half-built directory is removed.
        j.close();
        (void)removeInterruptedCreation(rt, data_dir);
        return built.error();
    }
    return j;
}

Result<Journal> Journal::open(io::Runtime& rt, const io::Fd& data_dir, U128 database_id, DurableState& state,
                              ReplayInfo* info, const Expected& expected) {
    // A creation interrupted earlier is discarded before the real journal is read.
    QD_TRY(removeInterruptedCreation(rt, data_dir));
    Journal j(rt, database_id);
    j.expected_ = expected;
    j.dir_ = QD_TRY_VALUE(rt.openDir(&data_dir, directory_name));
    QD_TRY(j.allocateTable());

    manifest::Manifest m;
    // Entries are loaded straight into the segment table; the MANIFEST cannot list more than
    // table_capacity of them.
    QD_TRY(manifest::load(rt, j.dir_, database_id, m, {j.segments_.get(), table_capacity}));
    j.generation_ = m.generation;
    j.segment_count_ = m.segment_count;
    // Every listed segment is verified again on its first read, and has no commit floor until
    // replay finds its commits.
    std::fill(j.verified_.get(), j.verified_.get() + table_capacity, false);
    std::fill(j.commit_floor_.get(), j.commit_floor_.get() + table_capacity, UINT64_MAX);
    j.active_first_slot_ = m.active_first_slot;
    j.chosen_hint_ = m.chosen_through;
    j.max_promised_ = m.max_promised;
    j.trim_decision_slot_ = m.trim_decision_slot;
    j.trimmed_through_ = m.trimmed_through;
    j.trim_history_hash_ = m.trim_history_hash;
    j.configuration_id_ = m.configuration_id;

    // Both sweeps run before anything is written, so a leftover temporary or orphaned segment
    // cannot be confused with live data.
    QD_TRY(durability::sweepTemporaries(rt, j.dir_));
    QD_TRY(j.sweepOrphans());
    // The listed segments replay first; the active one replays as its
    // adoption reads it, so that it is read once.
    ReplayInfo replayed;
    for (std::uint32_t i = 0; i < j.segment_count_; i++)
        QD_TRY(j.replaySegment(i, state, replayed));
    QD_TRY(j.adoptActive(state, replayed));
    // The next sequence number is reported only once the active segment has been replayed, so it
    // follows the last record of all.
    replayed.next_sequence = j.next_sequence_;
    // When the MANIFEST holds a higher ballot than replay left in state.promised, it is folded in
    // as a promise so that no lower ballot is accepted after the open.
    if (j.max_promised_ > state.promised) QD_TRY(state.replayFold(types::Write::ofPromise(j.max_promised_)));
    // Slots up to trimmed_through count as persisted even when no record for them remains.
    j.persisted_ = std::max(j.persisted_, j.trimmed_through_);
    if (info) *info = replayed;
    return j;
}

namespace {

struct SweepCtx {
    io::Runtime* rt;
    const io::Fd* dir;
    std::span<const manifest::SegmentEntry> listed;
    std::uint64_t active_first_slot;
    bool deleted = false;
    Status status;
};

} // namespace

// Deletes segment files that neither the MANIFEST lists nor the active slot names. trimThrough
// leaves such files when the process dies after its MANIFEST is published but before the unlinks.
Status Journal::sweepOrphans() {
    SweepCtx ctx{rt_, &dir_, segments(), active_first_slot_, false, okStatus()};
    auto visit = [](void* p, const char* name, bool is_dir) -> bool {
        auto* c = static_cast<SweepCtx*>(p);
        if (is_dir || !hasSegmentSuffix(name)) return true;
        auto slot = parseSegmentName(name);
        if (!slot) {
            // A name with the segment suffix but bad digits stops the open instead of being
            // deleted.
            c->status = Error::CorruptJournal;
            return false;
        }
        if (*slot == c->active_first_slot) return true;
        // Binary search over first_slot relies on the list being sorted, which contiguity ensures.
        auto it = std::lower_bound(
            c->listed.begin(), c->listed.end(), *slot,
            [](const manifest::SegmentEntry& e, std::uint64_t s) { return e.first_slot < s; });
        if (it != c->listed.end() && it->first_slot == *slot) return true;
        auto removed = c->rt->unlink(c->dir, name);
        if (removed.ok())
            c->deleted = true;
        else if (removed.error() != Error::FileNotFound) {
            c->status = removed.error();
            return false;
        }
        return true;
    };
    QD_TRY(rt_->listDir(dir_, &ctx, visit));
    QD_TRY(ctx.status);
    // The directory is synced only when something was actually removed.
    if (ctx.deleted) QD_TRY(durability::syncPathnameTransition(*rt_, dir_));
    return okStatus();
}

Status Journal::adoptActive(DurableState& state, ReplayInfo& info) {
    SegmentName name = segmentName(active_first_slot_);
    // The active segment's header must name the last sealed segment's digest, and a recreated
    // active segment is chained to it.
    digest::Digest expected_prev = segment_count_ ? segments_[segment_count_ - 1].digest : digest::Digest{};

    auto probe = stored_file::openRegular(*rt_, dir_, name.data(), O_RDONLY, Error::CorruptJournal);
    // Only a missing file is treated as absent; any other open error aborts the open.
    if (!probe.ok() && probe.error() != Error::FileNotFound) return probe.error();
    const bool missing = !probe.ok();
    std::uint64_t size = 0;
    if (!missing) {
        size = QD_TRY_VALUE(rt_->size(probe.value()));
        probe.value().reset();
    }
    // Created but its header never reached the disk, in whole or in part:
    // records are appended only once the header is synced, so a file of no
    // more than a header holds none, and one whose header does not read was
    // never written past it.
    const bool headerless =
        !missing && (size < segment::header_size ||
                     (size == segment::header_size && !segment::peekHeader(*rt_, dir_, name.data()).ok()));
    if (missing || headerless) {
        // Only a rotation stopped between its MANIFEST and the new segment's
        // header leaves this. The first segment came whole with the journal,
        // and a decision noted at or past the segment, or an applied state
        // that reached it, means records there were synced: the segment was
        // lost, and making a new one would lose them for good.
        const bool first_segment = segment_count_ == 0 && active_first_slot_ == 1;
        // The highest slot known to be decided or applied. A lost segment at or below this point
        // cannot be recreated empty.
        const std::uint64_t reached = std::max(chosen_hint_, expected_.synced_slot);
        if (first_segment || reached >= active_first_slot_) {
            log::write(
                log::Level::error,
                "journal segment %s (from slot %" PRIu64 ") is %s, yet %s (decided or applied through "
                "slot %" PRIu64 "); nothing was changed: restore the segment or the data directory from a "
                "backup",
                name.data(), active_first_slot_, missing ? "missing" : "shorter than its header",
                first_segment ? "it came whole with the journal" : "records were synced into it", reached);
            return Error::CorruptJournal;
        }
        // Records replayed so far must still cover the expected applied state before a new empty
        // segment replaces the lost one.
        QD_TRY(checkExpected());
        // A header-only leftover is unlinked so that creating the segment under the same name can
        // succeed.
        if (headerless) QD_TRY(rt_->unlink(&dir_, name.data()));
        return createActive(expected_prev);
    }

    // A first segment has no predecessor, so its previous digest is not compared.
    auto header_ok = [&](const segment::Header& h) {
        return h.database_id == database_id_ && h.first_global_slot == active_first_slot_ &&
               (segment_count_ == 0 || h.previous_segment_digest == expected_prev);
    };

    // A sealed file at the active slot means the process died after sealing but before the
    // MANIFEST listed it.
    auto sealed = segment::Reader::openSealed(*rt_, dir_, name.data());
    if (sealed.ok()) {
        // Sealed but not yet listed: finish the rotation that was under way.
        if (!header_ok(sealed->header)) return Error::CorruptJournal;
        const segment::Trailer& t = *sealed->trailer;
        // An empty segment still takes its first slot: with first slot 100 and a trailer last slot
        // of 0, the entry covers 100..100 and the next active segment starts at 101.
        manifest::SegmentEntry entry{active_first_slot_, std::max(active_first_slot_, t.last_global_slot),
                                     t.segment_digest};
        sealed.value().close();
        // A last slot of UINT64_MAX would leave no slot for the next segment to start at.
        if (entry.last_slot == UINT64_MAX) return Error::CorruptJournal;
        QD_TRY(addSegment(entry, true, UINT64_MAX));
        // replaySegment fills the new entry's commit floor through its reference to commit_floor_.
        QD_TRY(replaySegment(segment_count_ - 1, state, info));
        QD_TRY(checkExpected());
        active_first_slot_ = entry.last_slot + 1;
        // Publishing the MANIFEST completes the interrupted rotation; the new active segment then
        // chains to the sealed digest.
        QD_TRY(publishManifest());
        return createActive(entry.digest);
    }

    auto header = segment::peekHeader(*rt_, dir_, name.data());
    if (!header.ok() || !header_ok(header.value())) return Error::CorruptJournal;
    // Carries the journal, state, info and running commit floor through the writer's plain
    // function-pointer callbacks.
    struct Fold {
        Journal* journal;
        DurableState* state;
        ReplayInfo* info;
        std::uint64_t commit_floor = UINT64_MAX;
    } fold{this, &state, &info};
    auto replayOne = [](void* p, const segment::Record& r) -> Status {
        auto* f = static_cast<Fold*>(p);
        return f->journal->replayRecord(r, *f->state, *f->info, f->commit_floor, manifest::no_boundary);
    };
    // Runs checkExpected through the writer's hook, so a shortfall against the applied state
    // returns StateMismatch out of adoption.
    auto beforeCut = [](void* p) -> Status { return static_cast<Fold*>(p)->journal->checkExpected(); };
    active_.emplace(
        QD_TRY_VALUE(segment::Writer::adopt(*rt_, dir_, name.data(), &fold, replayOne, beforeCut)));
    // The floor gathered while replaying the active records becomes the floor that appendWrites
    // keeps lowering.
    active_commit_floor_ = fold.commit_floor;
    cut_at_open_ = active_->cutAtAdoption();
    return okStatus();
}

Status Journal::checkExpected() const {
    // Both the slot reach and the count of batch accepts must meet the expectation. For example,
    // with synced_slot 50, persisted 48 and trimmed_through 40, reach is 48 and the check fails.
    const std::uint64_t reach = std::max(persisted_, trimmed_through_);
    if (reach >= expected_.synced_slot && batch_accepts_ >= expected_.batch_accepts) return okStatus();
    log::write(log::Level::error,
               "journal lost synced records: it reaches slot %" PRIu64 " with %" PRIu64
               " batch accepts above slot %" PRIu64 ", but the applied state shows slot %" PRIu64
               " and at least %" PRIu64 " such accepts; nothing was changed: restore the journal or the data "
               "directory from a backup",
               reach, batch_accepts_, expected_.batch_floor, expected_.synced_slot, expected_.batch_accepts);
    return Error::StateMismatch;
}

Status Journal::replaySegment(std::uint32_t i, DurableState& state, ReplayInfo& info) {
    QD_ASSERT(i < segment_count_);
    const manifest::SegmentEntry& e = segments_[i];
    SegmentName name = segmentName(e.first_slot);
    auto opened = segment::Reader::openSealed(*rt_, dir_, name.data(), !verified_[i]);
    if (!opened.ok()) return Error::CorruptJournal;
    segment::Reader& r = opened.value();
    const segment::Trailer& t = *r.trailer;
    // The file must match its list entry in database, first slot, digest and last slot, and must
    // chain to the previous listed segment.
    if (r.header.database_id != database_id_ || t.segment_digest != e.digest ||
        r.header.first_global_slot != e.first_slot ||
        (i > 0 && r.header.previous_segment_digest != segments_[i - 1].digest) ||
        std::max(e.first_slot, t.last_global_slot) != e.last_slot)
        return Error::CorruptJournal;
    // An ended configuration's ballots mean nothing in the current one.
    const bool behind = e.commit_through != manifest::no_boundary;
    if (!behind && t.max_promised > state.promised)
        QD_TRY(state.replayFold(types::Write::ofPromise(t.max_promised)));
    verified_[i] = true;
    // The file's size counts toward stats while the segment stays listed.
    sealed_bytes_ += r.file_size;
    for (;;) {
        auto rec = r.next();
        if (!rec.ok()) return Error::CorruptJournal;
        if (!rec.value()) break;
        QD_TRY(replayRecord(*rec.value(), state, info, commit_floor_[i], e.commit_through));
    }
    return okStatus();
}

Status Journal::replayRecord(const segment::Record& rec, DurableState& state, ReplayInfo& info,
                             std::uint64_t& commit_floor, std::uint64_t commit_through) {
    // The first record may carry any sequence: trim-through drops older ones.
    if (info.record_count > 0 && rec.sequence != next_sequence_) return Error::SequenceGap;
    // A sequence of UINT64_MAX would wrap next_sequence_ to 0.
    if (rec.sequence == UINT64_MAX) return Error::CorruptJournal;
    next_sequence_ = rec.sequence + 1;
    info.record_count++;
    types::Write w = QD_TRY_VALUE(decodeRecord(rec));
    // Batch accepts above batch_floor are counted for checkExpected, in every segment, whether or
    // not it lies behind a boundary.
    if (w.kind == protocol::WriteKind::accept && w.accept.slot > expected_.batch_floor &&
        !w.accept.value.isStop() && w.accept.value.command.kind == command::Kind::transaction_batch)
        batch_accepts_++;
    if (commit_through != manifest::no_boundary) {
        // Behind a boundary: the trim anchor carries over into the new
        // configuration, as the move itself carries it; nothing else enters
        // the consensus state. Slots still count towards what was persisted.
        switch (w.kind) {
        case protocol::WriteKind::trim_anchor:
            return state.replayFold(w);
        case protocol::WriteKind::accept:
            persisted_ = std::max(persisted_, w.accept.slot);
            return okStatus();
        case protocol::WriteKind::commit:
            persisted_ = std::max(persisted_, w.commit.slot);
            // Only commits at or below commit_through lower the floor, matching what
            // Iterator::next and serveRange let through behind a boundary.
            if (w.commit.slot <= commit_through) commit_floor = std::min(commit_floor, w.commit.slot);
            return okStatus();
        case protocol::WriteKind::promise:
            return okStatus();
        }
    }
    // The fold comes first, so a write that the state rejects does not move max_promised_,
    // persisted_ or the floor.
    QD_TRY(state.replayFold(w));
    switch (w.kind) {
    case protocol::WriteKind::promise:
        max_promised_ = std::max(max_promised_, w.promise);
        break;
    case protocol::WriteKind::accept:
        max_promised_ = std::max(max_promised_, w.accept.ballot);
        persisted_ = std::max(persisted_, w.accept.slot);
        break;
    case protocol::WriteKind::commit:
        persisted_ = std::max(persisted_, w.commit.slot);
        commit_floor = std::min(commit_floor, w.commit.slot);
        break;
    case protocol::WriteKind::trim_anchor:
        break;
    }
    return okStatus();
}

// ---- writing ----

Status Journal::publishManifest() {
    // The generation rises before the checks below, so even a publication that fails uses up a
    // number.
    generation_++;
    if (segment_count_ > manifest::max_segments) return Error::TooManySegments;
    manifest::Manifest m;
    m.generation = generation_;
    m.database_id = database_id_;
    m.max_promised = max_promised_;
    m.chosen_through = chosen_hint_;
    m.trim_decision_slot = trim_decision_slot_;
    m.trimmed_through = trimmed_through_;
    m.trim_history_hash = trim_history_hash_;
    m.active_first_slot = active_first_slot_;
    m.configuration_id = configuration_id_;
    // The encoded size depends on the segment count and on whether any entry carries a
    // configuration boundary.
    std::size_t size = manifest::encodedSize(segment_count_, manifest::needsBoundary(m, segments()));
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]);
    if (!bytes) return Error::OutOfMemory;
    manifest::encode(m, segments(), {bytes.get(), size});
    // Until the rename inside atomicWriteFile, the previous MANIFEST stays in force; that is why
    // callers roll back their in-memory changes when this fails.
    return durability::atomicWriteFile(*rt_, dir_, manifest::file_name, {bytes.get(), size});
}

Result<digest::Digest> Journal::sealActive() {
    // Refuse before sealing: a sealed segment that no MANIFEST can list
    // would be adopted again at every open and fail it every time.
    if (segment_count_ >= manifest::max_segments) return Error::TooManySegments;
    segment::Writer& w = *active_;
    digest::Digest d = QD_TRY_VALUE(w.seal(chosen_hint_));
    // As in adoption, an empty segment still covers its first slot, so the next segment starts
    // after it.
    manifest::SegmentEntry entry{w.firstSlot(), std::max(w.firstSlot(), w.lastSlot()), d};
    QD_ASSERT(entry.last_slot < UINT64_MAX);
    // The sealed file's length now counts toward sealed_bytes_.
    sealed_bytes_ += w.endOffset();
    // active_ stays empty until createActive; a caller must make a new segment before any further
    // append.
    active_.reset();
    // The segment is marked unverified, so its digest is checked on first read; it keeps the
    // commit floor gathered while it was active.
    QD_TRY(addSegment(entry, false, active_commit_floor_));
    active_first_slot_ = entry.last_slot + 1;
    return d;
}

Status Journal::rotate() {
    // The order is seal, then list in the MANIFEST, then create the next segment. A crash after
    // publishing leaves a missing or header-only active segment, which adoptActive recreates.
    digest::Digest d = QD_TRY_VALUE(sealActive());
    QD_TRY(publishManifest());
    return createActive(d);
}

Status Journal::appendWrites(std::span<const types::Write> writes) {
    for (const types::Write& w : writes) {
        // An empty active_ comes from a seal or segment creation that failed part-way.
        if (!active_) return Error::StorageFailed; // an earlier rotation failed half-way
        // Rotating before the append puts the record whole in a fresh segment.
        if (active_->full()) QD_TRY(rotate());
        std::array<std::uint8_t, types::max_write_size> buf{};
        types::Cursor c(buf);
        types::encodeWrite(w, c);
        QD_ASSERT(c.offset == types::writeSize(w));
        std::uint64_t slot = writeSlot(w);
        // The record header repeats the kind and slot so that decodeRecord can check them against
        // the payload.
        QD_TRY(active_->append(std::uint8_t(w.kind), next_sequence_, slot, c.written()));
        if (w.kind == protocol::WriteKind::promise || w.kind == protocol::WriteKind::accept) {
            const protocol::Ballot& b = w.kind == protocol::WriteKind::promise ? w.promise : w.accept.ballot;
            // The segment tracks its highest ballot, which replaySegment later reads from the
            // trailer as max_promised.
            active_->observePromise(b);
            max_promised_ = std::max(max_promised_, b);
        }
        next_sequence_++;
        unsynced_ = true;
        // persisted_ rises at append time, before sync is called; unsynced_ marks that interval.
        persisted_ = std::max(persisted_, slot);
        if (w.kind == protocol::WriteKind::commit)
            active_commit_floor_ = std::min(active_commit_floor_, slot);
    }
    return okStatus();
}

Status Journal::sync() {
    if (!active_) return Error::StorageFailed;
    if (planted::active(planted::Fault::ack_before_sync)) return okStatus();
    QD_TRY(active_->sync());
    unsynced_ = false;
    return okStatus();
}

Status Journal::beginConfiguration(std::uint64_t configuration_id, std::uint64_t stop_slot) {
    QD_ASSERT(configuration_id != 0);
    // The same id again is a no-op, and a lower id is refused.
    if (configuration_id == configuration_id_) return okStatus();
    if (configuration_id < configuration_id_) return Error::BadParam;
    if (!active_) return Error::StorageFailed;
    // Seal first, so that no segment holds records of both sides. A crash
    // after the seal and before the publication leaves a sealed, unlisted
    // segment that the next open lists as an ordinary rotation: the move
    // has not happened, and the node makes it again.
    const bool seal = active_->endOffset() > segment::header_size;
    digest::Digest sealed_digest{};
    if (seal) sealed_digest = QD_TRY_VALUE(sealActive());
    std::uint32_t moved = 0;
    // Counts the trailing segments that have no boundary yet, which are the ones written under the
    // ending configuration. With five segments and only the last two unmarked, moved is 2 and both
    // take stop_slot.
    while (moved < segment_count_ &&
           segments_[segment_count_ - 1 - moved].commit_through == manifest::no_boundary)
        moved++;
    for (std::uint32_t i = segment_count_ - moved; i < segment_count_; i++)
        segments_[i].commit_through = stop_slot;
    const std::uint64_t previous_configuration = configuration_id_;
    const protocol::Ballot previous_promised = max_promised_;
    configuration_id_ = configuration_id;
    max_promised_ = {}; // the new configuration's ballots start afresh
    auto published = publishManifest();
    if (!published.ok()) {
        // The MANIFEST on disk still has the old configuration: so must the
        // journal. A sealed segment stays listed, and appends fail until the
        // node reopens.
        for (std::uint32_t i = segment_count_ - moved; i < segment_count_; i++)
            segments_[i].commit_through = manifest::no_boundary;
        configuration_id_ = previous_configuration;
        max_promised_ = previous_promised;
        return published.error();
    }
    // Without a seal, the existing empty active segment carries on.
    if (seal) QD_TRY(createActive(sealed_digest));
    return okStatus();
}

Status Journal::noteConfiguration(std::uint64_t configuration_id) {
    QD_ASSERT(configuration_id != 0);
    // The id is recorded only once, while none is set; later changes go through
    // beginConfiguration.
    if (configuration_id_ != 0) return okStatus();
    configuration_id_ = configuration_id;
    auto published = publishManifest();
    if (!published.ok()) configuration_id_ = 0; // memory follows the file
    return published;
}

// The hint is held in memory only and reaches the MANIFEST at its next publication.
void Journal::noteChosen(std::uint64_t slot) { chosen_hint_ = std::max(chosen_hint_, slot); }

void Journal::noteTrimAnchor(std::uint64_t decision_slot, std::uint64_t through_slot,
                             const digest::Digest& history_hash) {
    // An older or repeated decision is ignored; the anchor too is written only by the next
    // publishManifest.
    if (decision_slot <= trim_decision_slot_) return;
    trim_decision_slot_ = decision_slot;
    trimmed_through_ = through_slot;
    trim_history_hash_ = history_hash;
}

Result<bool> Journal::trimThrough(std::uint64_t floor) {
    // Segments cannot be dropped past the trim anchor noted so far.
    if (floor > trimmed_through_) return Error::BadParam;
    std::uint32_t n = 0;
    // Counts the leading segments that lie wholly at or below the floor: with segments 1..100 and
    // 101..200 and a floor of 150, n is 1.
    while (n < segment_count_ && segments_[n].last_slot <= floor)
        n++;
    if (n == 0) return false;

    // Copies of the dropped entries let the table be restored if the publication fails.
    std::unique_ptr<manifest::SegmentEntry[]> removed(new (std::nothrow) manifest::SegmentEntry[n]);
    std::unique_ptr<bool[]> removed_verified(new (std::nothrow) bool[n]);
    std::unique_ptr<std::uint64_t[]> removed_floor(new (std::nothrow) std::uint64_t[n]);
    if (!removed || !removed_verified || !removed_floor) return Error::OutOfMemory;
    std::copy(segments_.get(), segments_.get() + n, removed.get());
    std::copy(verified_.get(), verified_.get() + n, removed_verified.get());
    std::copy(commit_floor_.get(), commit_floor_.get() + n, removed_floor.get());
    auto shift = [&](std::uint32_t from, std::uint32_t count, std::uint32_t to) {
        std::memmove(segments_.get() + to, segments_.get() + from, count * sizeof(manifest::SegmentEntry));
        std::memmove(verified_.get() + to, verified_.get() + from, count * sizeof(bool));
        std::memmove(commit_floor_.get() + to, commit_floor_.get() + from, count * sizeof(std::uint64_t));
    };
    std::uint32_t kept = segment_count_ - n;
    // memmove is used because the source and destination ranges overlap.
    shift(n, kept, 0);
    segment_count_ = kept;
    auto published = publishManifest();
    if (!published.ok()) {
        // The MANIFEST on disk still lists them: so must the journal.
        shift(0, kept, n);
        std::copy(removed.get(), removed.get() + n, segments_.get());
        std::copy(removed_verified.get(), removed_verified.get() + n, verified_.get());
        std::copy(removed_floor.get(), removed_floor.get() + n, commit_floor_.get());
        segment_count_ = kept + n;
        return published.error();
    }

    for (std::uint32_t i = 0; i < n; i++) {
        SegmentName name = segmentName(removed[i].first_slot);
        auto file = stored_file::openRegular(*rt_, dir_, name.data(), O_RDONLY, Error::CorruptSegment);
        if (file.ok()) {
            auto size = rt_->size(file.value());
            // The min keeps sealed_bytes_ from wrapping below zero.
            if (size.ok()) sealed_bytes_ -= std::min(sealed_bytes_, size.value());
        }
        auto gone = rt_->unlink(&dir_, name.data());
        // A file that cannot be unlinked here is no longer listed, so the next open's orphan sweep
        // removes it.
        if (!gone.ok() && gone.error() != Error::FileNotFound) return gone.error();
    }
    QD_TRY(durability::syncPathnameTransition(*rt_, dir_));
    return true;
}

// ---- reading ----

std::size_t Journal::firstSegmentReaching(std::uint64_t slot) const {
    auto list = segments();
    // Finds the first segment whose last_slot reaches the given slot; segment_count_ means only
    // the active segment can.
    auto it =
        std::lower_bound(list.begin(), list.end(), slot,
                         [](const manifest::SegmentEntry& e, std::uint64_t s) { return e.last_slot < s; });
    return std::size_t(it - list.begin());
}

Journal::Iterator Journal::iterate(std::uint64_t from_slot) {
    std::size_t i = firstSegmentReaching(from_slot);
    // Iteration starts at the beginning of the chosen segment, not at from_slot itself.
    return Iterator(*this, i < segment_count_ ? segments_[i].first_slot : active_first_slot_);
}

Result<std::optional<segment::Record>> Journal::Iterator::nextRecord() {
    Journal& j = *journal_;
    for (;;) {
        if (reading_active_ && segment_first_ != j.active_first_slot_) {
            // The segment being read was sealed by a rotation since: go on
            // reading it as a sealed one from where this left off.
            reader_.reset();
            reading_active_ = false;
        }
        if (!reader_) {
            auto list = j.segments();
            auto it = std::lower_bound(
                list.begin(), list.end(), segment_first_,
                [](const manifest::SegmentEntry& e, std::uint64_t s) { return e.first_slot < s; });
            SegmentName name = segmentName(segment_first_);
            if (it != list.end() && it->first_slot == segment_first_) {
                std::size_t i = std::size_t(it - list.begin());
                auto opened = segment::Reader::openSealed(*j.rt_, j.dir_, name.data());
                // The sealed file must still carry the digest its list entry records.
                if (!opened.ok() || opened->trailer->segment_digest != it->digest)
                    return Error::CorruptJournal;
                j.verified_[i] = true;
                reader_.emplace(std::move(opened.value()));
                // The segment's boundary decides which records next() lets through.
                commit_through_ = it->commit_through;
            } else if (segment_first_ == j.active_first_slot_ && j.active_) {
                auto opened = segment::Reader::open(*j.rt_, j.dir_, name.data());
                if (!opened.ok()) return Error::CorruptJournal;
                reader_.emplace(std::move(opened.value()));
                reading_active_ = true;
                commit_through_ = manifest::no_boundary;
            } else {
                return Error::CorruptJournal; // dropped by trim-through under the iterator
            }
            // A saved position past the file's records means the file no longer matches what was
            // read before.
            if (offset_ > reader_->records_end) return Error::CorruptJournal;
            reader_->offset = offset_;
        }
        // The limit follows the writer, so only records already appended are read.
        if (reading_active_) reader_->records_end = j.active_->endOffset();
        auto rec = reader_->next();
        if (!rec.ok()) return Error::CorruptJournal;
        if (rec.value()) {
            offset_ = reader_->offset;
            return rec;
        }
        if (reading_active_) return std::optional<segment::Record>(); // the end, for now
        // The end of a sealed segment: the next one starts after its last
        // slot. Taken from the segment's own trailer rather than the list,
        // which a trim may have shortened meanwhile; a next segment that a
        // trim removed then fails to open instead of being skipped.
        QD_ASSERT(reader_->trailer.has_value());
        // An empty segment's trailer slot is below its first, so max moves on to first plus one.
        segment_first_ = std::max(segment_first_, reader_->trailer->last_global_slot) + 1;
        offset_ = segment::header_size;
        reader_.reset();
    }
}

Result<std::optional<types::Write>> Journal::Iterator::next() {
    for (;;) {
        auto rec = QD_TRY_VALUE(nextRecord());
        if (!rec) return std::optional<types::Write>();
        types::Write w = QD_TRY_VALUE(decodeRecord(*rec));
        // Behind a boundary, only commits at or below commit_through are returned; every other
        // record is skipped.
        if (commit_through_ != manifest::no_boundary &&
            (w.kind != protocol::WriteKind::commit || w.commit.slot > commit_through_))
            continue;
        return std::optional<types::Write>(std::move(w));
    }
}

void Journal::Iterator::close() { reader_.reset(); }

Status Journal::serveRange(std::uint64_t first, std::uint64_t count, void* ctx, ServeFn fn) {
    if (count == 0) return okStatus();
    // Saturates instead of overflowing: first UINT64_MAX-1 with count 5 gives last UINT64_MAX.
    std::uint64_t last = count - 1 > UINT64_MAX - first ? UINT64_MAX : first + count - 1;
    // Whether a segment whose commits lie within commit_floor .. top can
    // hold one of the range.
    auto reaches = [&](std::uint64_t commit_floor, std::uint64_t top) {
        return commit_floor <= last && top >= first;
    };
    for (std::size_t i = firstSegmentReaching(first); i < segment_count_; i++) {
        const manifest::SegmentEntry& e = segments_[i];
        // A segment with no commits keeps a floor of UINT64_MAX and is skipped unless last is
        // UINT64_MAX; commits above its boundary are never served.
        if (!reaches(commit_floor_[i], std::min(e.last_slot, e.commit_through))) continue;
        SegmentName name = segmentName(e.first_slot);
        auto opened = segment::Reader::openSealed(*rt_, dir_, name.data(), !verified_[i]);
        if (!opened.ok() || opened->trailer->segment_digest != e.digest) return Error::CorruptJournal;
        verified_[i] = true;
        QD_TRY(serveRecords(opened.value(), first, std::min(last, e.commit_through), ctx, fn));
    }
    if (!active_ || !reaches(active_commit_floor_, active_->lastSlot())) return okStatus();
    SegmentName name = segmentName(active_first_slot_);
    auto opened = segment::Reader::open(*rt_, dir_, name.data());
    if (!opened.ok()) return Error::CorruptJournal;
    // Reads the active segment only up to the writer's current end.
    opened->records_end = active_->endOffset();
    return serveRecords(opened.value(), first, last, ctx, fn);
}

Status Journal::serveRecords(segment::Reader& reader, std::uint64_t first, std::uint64_t last, void* ctx,
                             ServeFn fn) {
    for (;;) {
        auto rec = reader.next();
        if (!rec.ok()) return Error::CorruptJournal;
        if (!rec.value()) return okStatus();
        const segment::Record& r = *rec.value();
        // The header's kind and slot filter records before any payload is decoded.
        if (r.kind != std::uint8_t(protocol::WriteKind::commit) || r.slot < first || r.slot > last) continue;
        types::Write w = QD_TRY_VALUE(decodeRecord(r));
        QD_TRY(fn(ctx, w.commit.slot, w.commit.value));
    }
}

std::uint64_t Journal::retainedFirstSlot() const {
    return segment_count_ ? segments_[0].first_slot : active_first_slot_;
}

Stats Journal::stats() const {
    // The active segment is counted in the number of segments even while active_ is empty.
    return {std::uint64_t(segment_count_) + 1, sealed_bytes_ + (active_ ? active_->endOffset() : 0)};
}

// The writer is closed and the tables freed; the journal cannot be used afterwards.
void Journal::close() {
    if (active_) active_->close();
    active_.reset();
    segments_.reset();
    verified_.reset();
    commit_floor_.reset();
    segment_count_ = 0;
    dir_.reset();
}

} // namespace quend::journal
