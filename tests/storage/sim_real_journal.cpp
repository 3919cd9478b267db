// The real-journal backend of the simulation (sim_real_journal.h). Each
// member owns a scratch directory on the crash model's memory file system,
// a crash model attached to its own I/O runtime from the moment the
// directory is made, and the open journal. A crash takes the crash point
// before the journal is closed, so that nothing the close does can reach
// the cut, and attaches a fresh model to the rebuilt directory before the
// reopen, so that the repairs of the open are themselves cut by the next
// crash.
#include "sim_real_journal.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "storage/journal.h"
#include "storage/trim.h"
#include "support/crash_model.h"

namespace quend::sim {

namespace {

// Any fixed identity: the journal only checks that its files carry it.
constexpr U128 database_id = (U128{0x51ed} << 64) | 0x10c5;

struct RealMember {
    // Declared in this order so that the journal closes before its model
    // detaches and the model before its directory goes.
    std::unique_ptr<support::CrashDir> dir;
    std::unique_ptr<support::CrashModel> model;
    std::optional<journal::Journal> journal;
    std::unique_ptr<journal::DurableState> replayed;
};

struct RealJournals {
    std::vector<RealMember> members;
    RealJournalStats stats;
};

RealMember& memberOf(void* context, std::uint32_t member) {
    auto* r = static_cast<RealJournals*>(context);
    QD_ASSERT(member < r->members.size());
    return r->members[member];
}

journal::Journal& journalOf(void* context, std::uint32_t member) {
    RealMember& m = memberOf(context, member);
    QD_ASSERT(m.journal.has_value());
    return *m.journal;
}

void closeJournal(RealMember& m) {
    if (m.journal) m.journal->close();
    m.journal.reset();
}

Status create(void* context, std::uint32_t member) {
    RealMember& m = memberOf(context, member);
    closeJournal(m);
    m.model.reset();
    m.dir = std::make_unique<support::CrashDir>();
    m.model = std::make_unique<support::CrashModel>(m.dir->rt, m.dir->path());
    m.replayed->clear();
    m.journal.emplace(QD_TRY_VALUE(journal::Journal::create(m.dir->rt, m.dir->dir, database_id)));
    // As the node settles a journal created at open: it takes the
    // identity's configuration, which is the first.
    return m.journal->noteConfiguration(1);
}

Status append(void* context, std::uint32_t member, const types::Write& write) {
    return journalOf(context, member).appendWrites({&write, 1});
}

Status sync(void* context, std::uint32_t member) { return journalOf(context, member).sync(); }

Status beginConfiguration(void* context, std::uint32_t member, std::uint64_t configuration_id,
                          std::uint64_t stop_slot) {
    return journalOf(context, member).beginConfiguration(configuration_id, stop_slot);
}

void noteConfiguration(void* context, std::uint32_t member, std::uint64_t configuration_id) {
    // The model never fails this publication: a failure is the harness's.
    Status noted = journalOf(context, member).noteConfiguration(configuration_id);
    QD_ASSERT(noted.ok());
}

void noteChosen(void* context, std::uint32_t member, std::uint64_t slot) {
    journalOf(context, member).noteChosen(slot);
}

// The node's reclaim right after the adoption: nothing is retained beyond
// the trim and no lease is held, so the floor is the lower of the trim and
// the installed state.
Status adoptTrim(void* context, std::uint32_t member, std::uint64_t decision_slot, std::uint64_t through_slot,
                 const protocol::Hash& history_hash, std::uint64_t installed_slot,
                 std::uint64_t applied_slot) {
    journal::Journal& j = journalOf(context, member);
    const digest::Digest hash = history_hash;
    j.noteTrimAnchor(decision_slot, through_slot, hash);
    trim::State state{};
    state.decision_slot = decision_slot;
    state.through_slot = through_slot;
    state.history_hash = hash;
    const std::uint64_t floor =
        trim::deleteFloor(state, trim::NodeFigures{true, installed_slot, applied_slot, 0});
    if (floor == 0) return okStatus();
    QD_TRY(j.trimThrough(floor));
    return okStatus();
}

Result<std::uint64_t> crash(void* context, std::uint32_t member, std::uint64_t seed) {
    RealMember& m = memberOf(context, member);
    const std::size_t cut = m.model->opCount();
    closeJournal(m);
    auto rebuilt = std::make_unique<support::CrashDir>();
    const auto state = m.model->materialize(cut, seed, rebuilt->path());
    m.model.reset();
    m.dir = std::move(rebuilt);
    m.model = std::make_unique<support::CrashModel>(m.dir->rt, m.dir->path());
    m.replayed->clear();
    m.journal.emplace(
        QD_TRY_VALUE(journal::Journal::open(m.dir->rt, m.dir->dir, database_id, *m.replayed, nullptr)));
    RealJournalStats& stats = static_cast<RealJournals*>(context)->stats;
    stats.crashes++;
    stats.out_of_order += state.out_of_order ? 1 : 0;
    stats.out_of_order_cut += state.out_of_order && m.journal->cutAtOpen() > 0 ? 1 : 0;
    // Sequences run from 1 over every record the journal ever took, so the
    // next one counts the records that survived, trimmed ones included.
    return m.journal->nextSequence() - 1;
}

const NodeDurableState& replayed(void* context, std::uint32_t member) {
    return *memberOf(context, member).replayed;
}

std::uint64_t configuration(void* context, std::uint32_t member) {
    return journalOf(context, member).configurationId();
}

Status commits(void* context, std::uint32_t member, void* ctx, CommitFn fn) {
    auto it = journalOf(context, member).iterate(0);
    Status result = okStatus();
    for (;;) {
        auto next = it.next();
        if (!next.ok()) {
            result = next.error();
            break;
        }
        if (!next.value()) break;
        const types::Write& w = *next.value();
        if (w.kind != protocol::WriteKind::commit) continue;
        result = fn(ctx, w.commit.slot, w.commit.value);
        if (!result.ok()) break;
    }
    it.close();
    return result;
}

Status serveRange(void* context, std::uint32_t member, std::uint64_t first, std::uint64_t count, void* ctx,
                  CommitFn fn) {
    return journalOf(context, member).serveRange(first, count, ctx, fn);
}

} // namespace

JournalBackend makeRealJournalBackend(std::uint32_t members) {
    auto* r = new RealJournals;
    r->members.resize(members);
    for (RealMember& m : r->members) {
        auto state = journal::DurableState::create();
        QD_ASSERT(state.ok());
        m.replayed = std::move(state).value();
    }
    JournalBackend b;
    b.context = r;
    b.create = &create;
    b.append = &append;
    b.sync = &sync;
    b.begin_configuration = &beginConfiguration;
    b.note_configuration = &noteConfiguration;
    b.note_chosen = &noteChosen;
    b.adopt_trim = &adoptTrim;
    b.crash = &crash;
    b.replayed = &replayed;
    b.configuration = &configuration;
    b.commits = &commits;
    b.serve_range = &serveRange;
    return b;
}

RealJournalStats realJournalStats(const JournalBackend& backend) {
    return static_cast<const RealJournals*>(backend.context)->stats;
}

void destroyRealJournalBackend(JournalBackend& backend) {
    auto* r = static_cast<RealJournals*>(backend.context);
    for (RealMember& m : r->members)
        closeJournal(m);
    delete r;
    backend = JournalBackend{};
}

} // namespace quend::sim
