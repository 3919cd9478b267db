// Trim decisions: which old history may be dropped, decided at one point of
// the log by every member alike, and the durable record of the adopted one.
//
// The leader proposes a `trim` command whose through_slot is the lowest
// durable slot all data replicas report, with the history hash there. When
// it is decided, each member classifies it against the trim it adopted
// before and adopts it only when it is newer and consistent; a decision at
// the same through slot with another hash means the members' histories
// diverged, which stops the node rather than deleting anything.
//
// "TRIM" in "consensus", 193 bytes, little-endian:
//   0 magic "QDTR" | 4 version u16 = 2 | 6 reserved u16 = 0 | 8 decision_slot u64
//   16 through_slot u64 | 24 history_hash 32 | 56 configuration_id u64
//   64 lease_count u8 (0..4) | 65 four lease slots of 24 bytes: lease_id u64,
//   receiver_id u32, base_slot u64, expiry_ticks_left u32 (unused slots zero)
//   161 SHA-256 of bytes 0..160
//
// The adopted trim also carries up to four transfer leases, which hold the
// reclaim floor below a state transfer's base. Nothing counts their expiry
// down yet: a held lease stays until its lease_complete is decided.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "paxos/src/command.h"
#include "platform/io.h"

namespace quend::trim {

using Hash = command::Hash;

inline constexpr char file_name[] = "TRIM";
inline constexpr std::array<std::uint8_t, 4> magic = {'Q', 'D', 'T', 'R'};
inline constexpr std::uint16_t version = 2;
inline constexpr std::size_t record_size = 193;
inline constexpr std::size_t digest_offset = 161;
inline constexpr std::size_t max_leases = 4;
inline constexpr std::size_t lease_slot_size = 24;
inline constexpr std::size_t max_frontiers = 9;

using Record = std::array<std::uint8_t, record_size>;

struct Lease {
    std::uint64_t lease_id;
    std::uint64_t base_slot;
    std::uint32_t receiver_id;
    std::uint32_t expiry_ticks_left;
    bool operator==(const Lease&) const = default;
};

// The adopted trim; all zeros when none was adopted.
struct State {
    std::uint64_t decision_slot; // the slot of the decided trim command
    std::uint64_t through_slot;
    std::uint64_t configuration_id;
    Hash history_hash; // at through_slot
    std::uint8_t lease_count;
    std::array<Lease, max_leases> leases; // the first lease_count are held

    std::span<const Lease> heldLeases() const { return {leases.data(), lease_count}; }
    // Equal fields and equal held leases; unused lease slots do not count.
    bool operator==(const State& other) const;
};

// One member's reported progress (carried by peer state reports).
struct Frontier {
    std::uint64_t configuration_id;
    std::uint64_t durable_state_slot;
    std::uint64_t executed_slot;
    std::uint64_t persisted_slot;
    std::uint64_t local_delete_floor;
    std::uint32_t node_id;
    Hash history_hash; // at durable_state_slot
    bool operator==(const Frontier&) const = default;
};

struct Candidate {
    std::uint64_t through_slot;
    Hash history_hash;
    bool operator==(const Candidate&) const = default;
};

enum class Adoption : std::uint8_t {
    adopt = 0,
    ignore_replay = 1,
    ignore_stale = 2,
    ignore_duplicate = 3,
    diverged = 4,
};

std::string_view adoptionName(Adoption adoption);

// What reclaim needs to know of the node besides the adopted trim.
struct NodeFigures {
    bool keeps_image;                 // the node materializes a database image
    std::uint64_t durable_state_slot; // the slot its durable image reflects
    std::uint64_t applied_slot;
    std::uint64_t retention_slots; // 0: keep nothing beyond the trim
};

Record encode(const State& state);
// CorruptTrimRecord (digest, magic, reserved, lease count) or UnsupportedTrimVersion.
Result<State> decode(const Record& record);

// The durable replace of "TRIM" in the consensus directory.
Status store(io::Runtime& rt, const io::Fd& consensus_dir, const State& state);
// The adopted state; all zeros without a TRIM file.
Result<State> load(io::Runtime& rt, const io::Fd& consensus_dir);
// Reads exactly out.size() bytes from the start of the file; a short file or
// a read error is CorruptTrimRecord.
Status readBytes(io::Runtime& rt, const io::Fd& file, std::span<std::uint8_t> out);

Adoption classify(const State& state, std::uint64_t decision_slot, const command::TrimRecord& record);

// Classifies a trim decided at `decision_slot` and acts on it: adopt updates
// `state` and stores it (the node then installs it into the consensus state
// and notes it in the journal); ignore_replay does nothing; ignore_stale and
// ignore_duplicate log and add one to `ignored_count`; diverged logs and
// fails with TrimRegression.
Result<Adoption> adoptChosen(io::Runtime& rt, const io::Fd& consensus_dir, State& state,
                             std::uint64_t& ignored_count, std::uint64_t decision_slot,
                             const command::TrimRecord& record);

// The error-level log line of a decision that was not adopted.
void logAdoption(Adoption adoption, const State& state, std::uint64_t decision_slot,
                 const command::TrimRecord& record);

// The lease table: both store the file when the table changed and say
// whether it did. An already held lease, a fifth lease or an unknown id
// changes nothing.
Result<bool> trackLease(io::Runtime& rt, const io::Fd& consensus_dir, State& state,
                        const command::TransferLease& lease);
Result<bool> releaseLease(io::Runtime& rt, const io::Fd& consensus_dir, State& state,
                          const command::LeaseComplete& complete);

// The frontier reported by `node_id` for `configuration_id`, if any.
std::optional<Frontier> findFrontier(std::span<const std::optional<Frontier>> frontiers,
                                     std::uint32_t node_id, std::uint64_t configuration_id);

// The trim the leader may propose: none while a data replica has not
// reported, HistoryMismatch when replicas at the lowest slot disagree.
Result<std::optional<Candidate>> candidate(std::span<const std::optional<Frontier>> frontiers,
                                           std::span<const std::uint32_t> data_replica_ids,
                                           std::uint64_t configuration_id);

// The highest slot whose history reclaim may delete (0: nothing).
std::uint64_t deleteFloor(const State& state, const NodeFigures& node);

} // namespace quend::trim
