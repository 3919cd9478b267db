/*
 * Encodes the adopted trim and its lease table into a fixed 193-byte record sealed by a SHA-256 of
 * its first 161 bytes, and stores or loads it as the TRIM file. adoptChosen, trackLease and
 * releaseLease take the current State by reference, build a changed copy, store it, and assign it
 * back only after the store succeeded. classify decides what a decided trim command does to that
 * State. candidate derives what the leader may propose from peer frontiers. deleteFloor combines
 * the adopted trim with the node's own figures.
 */
#include "storage/trim.h"

#include <fcntl.h>

#include <algorithm>
#include <cinttypes>

#include "base/saturating.h"
#include "codec/digest.h"
#include "codec/encoding.h"
#include "paxos/src/types.h"
#include "platform/failpoint.h"
#include "platform/log.h"
#include "storage/durability.h"
#include "storage/stored_file.h"

namespace quend::trim {

namespace {

// The first four bytes of a hash as eight hex digits, NUL-terminated.
std::array<char, 9> shortHash(const Hash& h) {
    // Value-initialised, so the ninth byte stays NUL after hexEncode fills eight; logAdoption
    // prints it with %s.
    std::array<char, 9> out{};
    encoding::hexEncode(std::span<const std::uint8_t>(h).first(4), std::span<char>(out).first(8));
    return out;
}

} // namespace

bool State::operator==(const State& o) const {
    return decision_slot == o.decision_slot && through_slot == o.through_slot &&
           configuration_id == o.configuration_id && history_hash == o.history_hash &&
           std::ranges::equal(heldLeases(), o.heldLeases());
}

std::string_view adoptionName(Adoption adoption) {
    switch (adoption) {
    case Adoption::adopt:
        return "adopt";
    case Adoption::ignore_replay:
        return "ignore_replay";
    case Adoption::ignore_stale:
        return "ignore_stale";
    case Adoption::ignore_duplicate:
        return "ignore_duplicate";
    case Adoption::diverged:
        return "diverged";
    }
    // Reached only for a value outside the five enumerators, such as one cast from a stray byte.
    QD_PANIC("unknown trim adoption");
}

Record encode(const State& s) {
    // More than four leases would run past the 96 bytes of lease slots (65 + 4 * 24 = 161) into
    // the digest.
    QD_ASSERT(s.lease_count <= max_leases);
    Record r{};
    types::Cursor c(r);
    c.bytes(magic);
    c.int_<std::uint16_t>(version);
    c.int_<std::uint16_t>(0);
    c.int_(s.decision_slot);
    c.int_(s.through_slot);
    c.bytes(s.history_hash);
    c.int_(s.configuration_id);
    c.byte(s.lease_count);
    for (const Lease& l : s.heldLeases()) {
        c.int_(l.lease_id);
        c.int_(l.receiver_id);
        c.int_(l.base_slot);
        c.int_(l.expiry_ticks_left);
    }
    // Unused lease slots stay zero.
    c.offset = digest_offset;
    // The digest covers all 161 bytes before it, unused slots included, and ends at 161 + 32 =
    // 193.
    c.bytes(digest::sha256(c.written()));
    QD_ASSERT(c.offset == record_size);
    return r;
}

Result<State> decode(const Record& r) {
    std::span<const std::uint8_t> bytes(r);
    // The digest is checked before any field, so a torn or altered record is CorruptTrimRecord
    // whatever its magic or version says.
    Hash sum = digest::sha256(bytes.first(digest_offset));
    if (!std::equal(sum.begin(), sum.end(), r.begin() + digest_offset)) return Error::CorruptTrimRecord;
    types::ReadCursor c(bytes);
    // The record is exactly record_size bytes, so no read below can run short.
    if (!std::ranges::equal(c.take(magic.size()).value(), magic)) return Error::CorruptTrimRecord;
    // Only a record whose digest matched gets this far, so a well-formed record of another version
    // is reported as unsupported rather than corrupt.
    if (c.int_<std::uint16_t>().value() != version) return Error::UnsupportedTrimVersion;
    if (c.int_<std::uint16_t>().value() != 0) return Error::CorruptTrimRecord;
    State s{};
    s.decision_slot = c.int_<std::uint64_t>().value();
    s.through_slot = c.int_<std::uint64_t>().value();
    std::ranges::copy(c.take(32).value(), s.history_hash.begin());
    s.configuration_id = c.int_<std::uint64_t>().value();
    s.lease_count = c.byte().value();
    // Checked before the loop indexes leases[i]; a sealed record with a count of 5 would otherwise
    // write past the array.
    if (s.lease_count > max_leases) return Error::CorruptTrimRecord;
    for (std::size_t i = 0; i < s.lease_count; i++) {
        Lease& l = s.leases[i];
        l.lease_id = c.int_<std::uint64_t>().value();
        l.receiver_id = c.int_<std::uint32_t>().value();
        l.base_slot = c.int_<std::uint64_t>().value();
        l.expiry_ticks_left = c.int_<std::uint32_t>().value();
    }
    // The furthest a full table can read is 65 + 4 * 24 = 161, the digest offset.
    QD_ASSERT(c.offset <= digest_offset);
    return s;
}

Status store(io::Runtime& rt, const io::Fd& consensus_dir, const State& state) {
    Record record = encode(state);
    // The round trip must give back an equal State before anything is written, so a State that
    // would not read back the same never reaches the file.
    auto back = decode(record);
    QD_ASSERT(back.ok() && back.value() == state);
    return durability::atomicWriteFile(rt, consensus_dir, file_name, record);
}

Status readBytes(io::Runtime& rt, const io::Fd& file, std::span<std::uint8_t> out) {
    // One read from offset 0; any count other than out.size(), for a TRIM shorter than 193 bytes
    // for example, is CorruptTrimRecord.
    auto got = rt.readAt(file, out, 0);
    if (!got.ok() || got.value() != out.size()) return Error::CorruptTrimRecord;
    return okStatus();
}

Result<State> load(io::Runtime& rt, const io::Fd& consensus_dir) {
    // A directory, FIFO or link at the name is reported as a corrupt record.
    auto file = stored_file::openRegular(rt, consensus_dir, file_name, O_RDONLY, Error::CorruptTrimRecord);
    if (!file.ok()) {
        // No file reads as the all-zero State, the same as nothing adopted, so a fresh node starts
        // with through_slot 0.
        if (file.error() == Error::FileNotFound) return State{};
        return file.error();
    }
    Record record;
    QD_TRY(readBytes(rt, file.value(), record));
    State s = QD_TRY_VALUE(decode(record));
    QD_ASSERT(s.lease_count <= max_leases);
    return s;
}

// With a stored (decision 100, through 40): d=100 with through 40 and the same hash is
// ignore_replay, d=100 with through 41 is diverged, d=90 is ignore_stale, d=120 with through 40
// and the same hash is ignore_duplicate, d=120 with through 50 is adopt. The equal-slot test comes
// first, so a lower through at the same decision slot counts as diverged, not stale.
Adoption classify(const State& s, std::uint64_t d, const command::TrimRecord& c) {
    bool same_decision = c.configuration_id == s.configuration_id && c.history_hash == s.history_hash;
    if (d == s.decision_slot)
        return c.through_slot == s.through_slot && same_decision ? Adoption::ignore_replay
                                                                 : Adoption::diverged;
    if (d < s.decision_slot || c.through_slot < s.through_slot) return Adoption::ignore_stale;
    if (c.through_slot == s.through_slot)
        return same_decision ? Adoption::ignore_duplicate : Adoption::diverged;
    return Adoption::adopt;
}

// Both hashes are cut to their first four bytes for the line.
void logAdoption(Adoption adoption, const State& s, std::uint64_t d, const command::TrimRecord& c) {
    auto adopted_hash = shortHash(s.history_hash);
    auto record_hash = shortHash(c.history_hash);
    std::string_view name = adoptionName(adoption);
    log::write(log::Level::error,
               "trim %.*s: decision=%" PRIu64 " adopted=(%" PRIu64 ",%" PRIu64 ",%s) record=(%" PRIu64 ",%s)",
               int(name.size()), name.data(), d, s.decision_slot, s.through_slot, adopted_hash.data(),
               c.through_slot, record_hash.data());
}

Result<Adoption> adoptChosen(io::Runtime& rt, const io::Fd& consensus_dir, State& state,
                             std::uint64_t& ignored_count, std::uint64_t decision_slot,
                             const command::TrimRecord& record) {
    Adoption adoption = classify(state, decision_slot, record);
    switch (adoption) {
    // next starts as a copy of state, so the held leases carry over into the newly adopted trim.
    case Adoption::adopt: {
        // Memory follows the file: a failed store leaves both as they were.
        State next = state;
        // Recording the decision slot makes a later replay of this same slot classify as
        // ignore_replay.
        next.decision_slot = decision_slot;
        next.through_slot = record.through_slot;
        next.history_hash = record.history_hash;
        next.configuration_id = record.configuration_id;
        failpoint::hit("before_trim_file");
        QD_TRY(store(rt, consensus_dir, next));
        state = next;
        failpoint::hit("after_trim_file");
        break;
    }
    // A replay of the decision already adopted is neither logged nor counted.
    case Adoption::ignore_replay:
        break;
    case Adoption::ignore_stale:
    case Adoption::ignore_duplicate:
        logAdoption(adoption, state, decision_slot, record);
        // The counter stops at its maximum instead of wrapping to zero.
        ignored_count = addSaturating(ignored_count, 1);
        break;
    case Adoption::diverged:
        logAdoption(adoption, state, decision_slot, record);
        // Neither state nor the file is touched before the error returns.
        return Error::TrimRegression;
    }
    return adoption;
}

Result<bool> trackLease(io::Runtime& rt, const io::Fd& consensus_dir, State& state,
                        const command::TransferLease& lease) {
    auto held = state.heldLeases();
    bool known = std::ranges::any_of(held, [&](const Lease& l) { return l.lease_id == lease.lease_id; });
    // A duplicate id or a full table of four returns false without storing anything.
    if (known || state.lease_count == max_leases) return false;
    State next = state;
    // The new lease takes the first unused slot, keeping held leases contiguous at the front where
    // heldLeases reads them.
    next.leases[next.lease_count] =
        Lease{lease.lease_id, lease.base_slot, lease.receiver_id, lease.expires_after_leader_ticks};
    next.lease_count++;
    QD_TRY(store(rt, consensus_dir, next));
    state = next;
    return true;
}

Result<bool> releaseLease(io::Runtime& rt, const io::Fd& consensus_dir, State& state,
                          const command::LeaseComplete& complete) {
    for (std::size_t i = 0; i < state.lease_count; i++) {
        if (state.leases[i].lease_id != complete.lease_id) continue;
        State next = state;
        // The last held lease moves into the released slot: releasing A from [A, B, C] gives [C,
        // B]. The vacated slot is reset to zero, and only the first lease with the id is removed.
        next.leases[i] = next.leases[next.lease_count - 1];
        next.leases[next.lease_count - 1] = Lease{};
        next.lease_count--;
        QD_TRY(store(rt, consensus_dir, next));
        state = next;
        return true;
    }
    return false;
}

std::optional<Frontier> findFrontier(std::span<const std::optional<Frontier>> frontiers,
                                     std::uint32_t node_id, std::uint64_t configuration_id) {
    for (const auto& f : frontiers) {
        // Empty entries and reports for another configuration are skipped, and the first match
        // wins.
        if (f && f->node_id == node_id && f->configuration_id == configuration_id) return f;
    }
    return std::nullopt;
}

Result<std::optional<Candidate>> candidate(std::span<const std::optional<Frontier>> frontiers,
                                           std::span<const std::uint32_t> data_replica_ids,
                                           std::uint64_t configuration_id) {
    // With no data replicas nothing can be proposed; the second pass could not run without a
    // lowest entry.
    if (data_replica_ids.empty()) return std::optional<Candidate>{};
    std::optional<Candidate> lowest;
    for (std::uint32_t id : data_replica_ids) {
        std::optional<Frontier> f = findFrontier(frontiers, id, configuration_id);
        // A single replica without a report for this configuration blocks any candidate.
        if (!f) return std::optional<Candidate>{};
        // Strict less-than keeps the first replica's hash on ties. Reports (50, h1), (40, h2),
        // (40, h3) give lowest (40, h2).
        if (!lowest || f->durable_state_slot < lowest->through_slot)
            lowest = Candidate{f->durable_state_slot, f->history_hash};
    }
    for (std::uint32_t id : data_replica_ids) {
        std::optional<Frontier> f = findFrontier(frontiers, id, configuration_id);
        // f cannot be empty, since the first pass returned on any missing report. Only replicas at
        // the lowest slot are compared; in the example above, (40, h3) gives HistoryMismatch,
        // while (50, h1) is never compared.
        if (f->durable_state_slot == lowest->through_slot && f->history_hash != lowest->history_hash)
            return Error::HistoryMismatch;
    }
    // A lowest durable slot of 0 leaves nothing to trim.
    if (lowest->through_slot == 0) return std::optional<Candidate>{};
    return lowest;
}

std::uint64_t deleteFloor(const State& s, const NodeFigures& node) {
    std::uint64_t floor = s.through_slot;
    // Nothing adopted means nothing may be deleted, whatever the node's figures.
    if (floor == 0) return 0;
    // Example: through 100, image durable at 90, applied 120 with retention 50 giving 70, a lease
    // based at 60: the floor is 60.
    if (node.keeps_image) floor = std::min(floor, node.durable_state_slot);
    if (node.retention_slots != 0) {
        std::uint64_t kept_from =
            node.applied_slot > node.retention_slots ? node.applied_slot - node.retention_slots : 0;
        floor = std::min(floor, kept_from);
    }
    for (const Lease& l : s.heldLeases())
        floor = std::min(floor, l.base_slot);
    return floor;
}

} // namespace quend::trim
