// The replicated log a database node holds: the consensus state machine over
// the system's log entry, plus configuration changes by stop sign.
//
// An entry is a replicated command or a stop sign. A stop sign ends the
// current configuration and names the next one: its configuration id, its
// voter ids and opaque metadata from which the node rebuilds the successor
// membership registry. Once a stop sign above the log's configuration is
// proposed (on the proposer) or accepted (on the others) the log is sealed:
// `append` fails with LogSealed. A stop sign whose slot is chosen with another
// value stops sealing once the node holds that choice. The first chosen stop
// sign ends the configuration: recovery settles nothing after it and no
// entry after it is handed to the host. The log never changes its own
// configuration id; the node rebuilds it on the next configuration after
// applying the chosen stop sign.
//
// Limits that the stop-sign format fixes (9 members, 512 bytes of metadata)
// are checked here and fail with errors; nothing past them is ever written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"
#include "paxos/src/command.h"
#include "paxos/src/protocol.h"

namespace quend::replicated_log {

inline constexpr std::size_t max_stop_members = 9;
inline constexpr std::size_t max_metadata_bytes = 512;

using Command = command::Command;

struct StopSignType {
    std::uint64_t configuration_id; // the next configuration
    std::array<std::uint32_t, max_stop_members> members;
    std::uint16_t member_count;
    std::uint16_t metadata_count;
    std::array<std::uint8_t, max_metadata_bytes> metadata;

    // A stop sign with the bytes past both counts zero: TooManyMembers or
    // InvalidMetadata when a list exceeds its capacity, then validateMembers.
    static Result<StopSignType> make(std::uint64_t configuration_id,
                                     std::span<const std::uint32_t> member_ids,
                                     std::span<const std::uint8_t> metadata_bytes);
    // EmptyMembership, TooManyMembers, InvalidNodeId or DuplicateNodeId.
    static Status validateMembers(std::span<const std::uint32_t> member_ids);

    std::span<const std::uint32_t> membersSlice() const { return {members.data(), member_count}; }
    std::span<const std::uint8_t> metadataSlice() const { return {metadata.data(), metadata_count}; }

    // Equal configuration id and equal used parts.
    bool operator==(const StopSignType& other) const;
};

enum class EntryKind : std::uint8_t { command = 0, stop = 1 };

// Only the member named by `kind` is meaningful.
struct EntryType {
    EntryKind kind;
    union {
        Command command;
        StopSignType stop;
    };

    static EntryType ofCommand(const Command& c);
    static EntryType ofStop(const StopSignType& s);
    // The no-operation entry: a command entry holding the noop command.
    static EntryType noop();

    bool isStop() const { return kind == EntryKind::stop; }
    // Same kind and equal contents.
    bool operator==(const EntryType& other) const;
};

// The system's options. A variant for tests derives from this struct and
// hides the members it changes (a small window, a planted bug).
struct Options {
    static constexpr std::size_t max_members = 9;
    static constexpr std::size_t window_slots = 2048;
    static constexpr std::size_t recovery_chunk_slots = 64;
    static constexpr std::uint32_t election_timeout_ticks = 10;
    static constexpr std::uint32_t heartbeat_interval_ticks = 3;
    static constexpr std::uint32_t resend_interval_ticks = 10;
    static constexpr bool gate_proposals_on_inherited_prefix = true;
    static constexpr std::size_t max_metadata_bytes = replicated_log::max_metadata_bytes;
    static constexpr protocol::PlantedBug planted_bug = protocol::PlantedBug::none;
};

template <class O> struct BasicReplicatedLog {
    using Options = O;
    using EntryType = replicated_log::EntryType;
    using StopSignType = replicated_log::StopSignType;
    using Core = protocol::ProtocolGated<EntryType, O>;
    using Effects = typename Core::Effects;
    using DurableState = typename Core::DurableState;
    using Membership = typename Core::Membership;
    using Envelope = typename Core::Envelope;
    using Message = typename Core::Message;
    using Write = typename Core::Write;
    using Committed = typename Core::Committed;
    using HostRequest = typename Core::HostRequest;
    using Ballot = protocol::Ballot;
    using TrimAnchor = protocol::TrimAnchor;

    struct Node {
        typename Core::Node core;
        std::uint64_t configuration_id;        // never 0 once restored
        std::optional<StopSignType> stop_sign; // chosen, above configuration_id
        std::uint64_t stop_slot;
        bool stop_pending; // a stop sign above configuration_id is chosen, accepted or proposed

        Node();
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        static Result<std::unique_ptr<Node>> create();

        // InvalidConfigurationId for 0, NotMember; the stop state comes from
        // the durable cells.
        Status restoreAt(std::uint32_t id, std::uint64_t config_id, const Membership& membership,
                         const DurableState& durable, std::uint64_t floor, std::uint32_t leader_priority);
        // InvalidConfigurationId, InvalidNodeId, LearnerIsVoter. The floor is
        // the host's applied slot, as for a voter.
        Status restoreLearner(std::uint32_t id, std::uint64_t config_id, const Membership& membership,
                              const DurableState& durable, std::uint64_t floor);

        Status step(Effects& effects, const Envelope& envelope);
        Status tick(Effects& effects);
        Status campaign(Effects& effects);
        // LogSealed while a stop sign is pending or chosen; else propose's errors.
        Result<std::uint64_t> append(Effects& effects, const Command& command);
        // LogSealed, ConfigurationIdRegression, EmptyMembership, TooManyMembers,
        // InvalidNodeId, DuplicateNodeId, InvalidMetadata, or propose's errors.
        Result<std::uint64_t> reconfigure(Effects& effects, std::uint64_t next_configuration_id,
                                          std::span<const std::uint32_t> members,
                                          std::span<const std::uint8_t> metadata);
        Status learnChosen(Effects& effects, std::uint32_t from, std::uint64_t slot, const EntryType& entry);
        Status requestCatchUp(Effects& effects, std::uint64_t from_slot, std::uint32_t peer);
        Status reconnected(Effects& effects, std::uint32_t peer);
        Status installChosenTrim(Effects& effects, std::uint64_t trim_id, std::uint64_t chosen_trim_slot,
                                 const protocol::Hash& history_hash);
        Status advanceMemoryFloor(std::uint64_t floor) { return core.advanceMemoryFloor(floor); }
        void setCampaignEnabled(bool enabled) { core.setCampaignEnabled(enabled); }

        // The chosen entry when its cell still holds the slot.
        const EntryType* read(std::uint64_t slot) const { return core.committedAt(slot); }
        std::uint64_t decidedThrough() const { return core.decidedThrough(); }
        std::uint64_t proposalFrontier() const { return core.proposalFrontier(); }
        std::uint64_t leaderBase() const { return core.leaderBase(); }
        std::optional<std::uint32_t> currentLeader() const { return core.currentLeader(); }
        bool isReconfigured() const { return stop_sign.has_value(); }
        std::uint64_t stopSlot() const { return stop_slot; }
        // The chosen stop sign; else the first accepted, uncommitted one above
        // the configuration; else the first proposed one whose slot is not
        // held committed; else null.
        const StopSignType* pendingStopSign() const;

      private:
        static bool endsConfiguration(const void* context, const EntryType& entry);
        Status restoreStopState();
        void observeEffects(Effects& effects);
    };
};

// The system's log.
using ReplicatedLog = BasicReplicatedLog<Options>;

// A 16-slot window with 4-slot recovery ranges, for tests that must reach
// cell reuse and cut recovery windows in short runs.
struct SmallWindowOptions : Options {
    static constexpr std::size_t window_slots = 16;
    static constexpr std::size_t recovery_chunk_slots = 4;
};
using SmallWindowLog = BasicReplicatedLog<SmallWindowOptions>;

} // namespace quend::replicated_log

namespace quend::protocol {
extern template struct ProtocolGated<replicated_log::EntryType, replicated_log::Options>;
} // namespace quend::protocol

namespace quend::replicated_log {
extern template struct BasicReplicatedLog<Options>;
} // namespace quend::replicated_log

#include "paxos/src/replicated_log_impl.h"
