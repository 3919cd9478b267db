// One member's half of a Multi-Paxos replicated log, as a pure state machine.
//
// The machine performs no I/O, reads no clock, starts no thread and allocates
// nothing per step. Time enters as ticks, the network as received envelopes,
// the disk as the host's confirmation that a step's writes are durable. Every
// entry point takes the node and one Effects record, opens the record's gate
// (Effects::reset) and leaves in it what the host must do, in this order:
// append the durable writes, hand the leader's accept messages to the network
// (the only messages that may leave before the sync), sync, confirm, deliver
// the committed entries in slot order, send the other messages, serve the
// requested log ranges from the journal. The gate aborts the process when the
// host reads messages before confirming, or steps again with unconfirmed
// writes; those are host bugs that would break the acceptor's promises.
//
// Slots are numbered from 1; slot s lives in window cell s mod window_slots,
// and slot 0 marks an empty cell. Ballots compare by round, then priority,
// then node; the all-zero ballot in a promise marks a value the sender holds
// as chosen.
//
// The machine is generic over its value (an entry with equality) and its
// options; the system's instance is replicated_log::ReplicatedLog. Both large
// records (the node, about 5 MB, and the effects, about 1.7 MB) are allocated
// once by the host, are not copyable, and are reset without being zeroed.
//
// Invariants: the id is not 0; a voting member is in its membership and a
// non-voting one is not and never campaigns; memory_floor <= delivered_through
// (Node::assertValid, on entry to and exit from every entry point). Every
// non-empty cell holds a slot that maps to its index and no accepted ballot
// is above the promised one: asserted where a cell is written (the promise
// never falls) and in full at restore.
//
// The window: a slot takes its cell only while it lies within window_slots
// above the memory floor and the cell's previous slot is chosen and at or
// below the floor. Recovery settles nothing after a value that ends the log
// (the log layer's stop sign).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "base/invariant.h"
#include "base/result.h"
#include "paxos/src/bit_set.h"

namespace quend::protocol {

using Hash = std::array<std::uint8_t, 32>;

inline constexpr std::size_t max_members = 9;

struct Ballot {
    std::uint64_t round;
    std::uint32_t priority;
    std::uint32_t node;

    auto operator<=>(const Ballot&) const = default;
    bool operator==(const Ballot&) const = default;
    bool isZero() const { return round == 0 && priority == 0 && node == 0; }
};

// Faults that the simulation plants on purpose to prove it catches them. Only
// test option sets select anything but none.
enum class PlantedBug : std::uint8_t {
    none,
    recovery_lowest_ballot, // recovery keeps the lowest-ballot value of a slot
    skip_promise_check,     // an acceptor takes accepts below its promise
    recovery_repropose,     // recovery proposes a slot again with a value from later promises under
                            // the same ballot, instead of keeping its first proposal
};

// The newest chosen trim: no slot at or below chosen_trim_slot is accepted,
// committed, promised or resent again.
struct TrimAnchor {
    std::uint64_t trim_id;
    std::uint64_t chosen_trim_slot;
    Hash history_hash;
    bool operator==(const TrimAnchor&) const = default;
};

// The voters of one configuration, in the order given. Per-member arrays of
// the node are indexed by a member's position here.
struct Membership {
    std::array<std::uint32_t, max_members> ids;
    std::uint16_t count;
    std::uint16_t read_quorum_size;
    std::uint16_t write_quorum_size;

    // EmptyMembership, TooManyMembers, InvalidNodeId, DuplicateNodeId or
    // NonIntersectingQuorums; both quorums are count / 2 + 1.
    static Result<Membership> init(std::span<const std::uint32_t> member_ids);

    std::span<const std::uint32_t> idsSlice() const { return {ids.data(), count}; }
    // The member's position, or -1.
    int positionOf(std::uint32_t id) const;
    bool contains(std::uint32_t id) const { return positionOf(id) >= 0; }
};

enum class Role : std::uint8_t { follower = 0, preparing = 1, leader = 2 };

// --- Messages. The tags are wire values.

template <class Value> struct Accepted {
    Value value;
    Ballot ballot;
};

struct Prepare {
    Ballot ballot;
    std::uint64_t first;
};

template <class Value> struct Promise {
    Accepted<Value> accepted; // the zero ballot: the sender holds the value as chosen
    Ballot ballot;
    std::uint64_t slot;
};

struct PromiseRange {
    Ballot ballot;
    TrimAnchor anchor;
    std::uint64_t chosen_through;
    std::uint64_t first;
    std::uint64_t last;
    std::uint32_t accepted_count;
    bool more;
};

template <class Value> struct Accept {
    Value value;
    Ballot ballot;
    std::uint64_t slot;
};

struct AcceptedMessage {
    Ballot ballot;
    std::uint64_t slot;
    std::uint64_t decided_through;
};

template <class Value> struct Commit {
    Value value;
    std::uint64_t slot;
};

struct Learn {
    std::uint64_t from_slot;
    std::uint32_t count; // 1 to the recovery chunk
};

struct Nack {
    Ballot rejected;
    Ballot promised;
    std::uint64_t decided_through;
};

struct Heartbeat {
    Ballot ballot;
    std::uint64_t decided_through;
};

enum class MessageKind : std::uint8_t {
    prepare = 0,
    promise = 1,
    promise_range = 2,
    accept = 3,
    accepted = 4,
    commit = 5,
    learn = 6,
    nack = 7,
    heartbeat = 8,
};

// Only the member named by `kind` is meaningful; the constructors set both
// together.
template <class Value> struct Message {
    MessageKind kind;
    union {
        Prepare prepare;
        Promise<Value> promise;
        PromiseRange promise_range;
        Accept<Value> accept;
        AcceptedMessage accepted;
        Commit<Value> commit;
        Learn learn;
        Nack nack;
        Heartbeat heartbeat;
    };

    static Message ofPrepare(const Ballot& ballot, std::uint64_t first);
    static Message ofPromise(const Accepted<Value>& accepted, const Ballot& ballot, std::uint64_t slot);
    static Message ofPromiseRange(const PromiseRange& range);
    static Message ofAccept(const Value& value, const Ballot& ballot, std::uint64_t slot);
    static Message ofAccepted(const Ballot& ballot, std::uint64_t slot, std::uint64_t decided_through);
    static Message ofCommit(const Value& value, std::uint64_t slot);
    static Message ofLearn(std::uint64_t from_slot, std::uint32_t count);
    static Message ofNack(const Ballot& rejected, const Ballot& promised, std::uint64_t decided_through);
    static Message ofHeartbeat(const Ballot& ballot, std::uint64_t decided_through);
};

template <class Value> struct Envelope {
    Message<Value> message;
    std::uint32_t from;
    std::uint32_t to;
};

// --- Durable writes. The tags are also the journal's record kinds.

enum class WriteKind : std::uint8_t { promise = 0, accept = 1, commit = 2, trim_anchor = 3 };

template <class Value> struct Write {
    WriteKind kind;
    union {
        Ballot promise;
        Accept<Value> accept;
        Commit<Value> commit;
        TrimAnchor trim_anchor;
    };

    static Write ofPromise(const Ballot& ballot);
    static Write ofAccept(const Value& value, const Ballot& ballot, std::uint64_t slot);
    static Write ofCommit(const Value& value, std::uint64_t slot);
    static Write ofTrimAnchor(const TrimAnchor& anchor);
    bool operator==(const Write& other) const;
};

// One entry delivered in order.
template <class Value> struct Committed {
    Value value;
    std::uint64_t slot;
};

enum class HostRequestKind : std::uint8_t { serve_range = 0 };

// Send the chosen entries of slots first to first + count - 1 from the
// journal to peer.
struct HostRequest {
    HostRequestKind kind;
    std::uint64_t first;
    std::uint32_t peer;
    std::uint32_t count;
};

// --- The output of one step, and the gate that orders the host's handling.

template <class Value> class Effects {
  public:
    static constexpr std::size_t max_writes = 129;
    static constexpr std::size_t max_messages = 595;
    static constexpr std::size_t max_committed = 2049;
    static constexpr std::size_t max_requests = 9;

    // The accept messages of a step, the only ones that may leave before the
    // step's writes are durable.
    struct PreDurableMessageIterator {
        std::span<const Envelope<Value>> messages;
        std::size_t index;
        // The next accept message, or null.
        const Envelope<Value>* next();
    };

    Effects() = default;
    Effects(const Effects&) = delete;
    Effects& operator=(const Effects&) = delete;

    // One allocation for the life of the host; OutOfMemory when it fails.
    static Result<std::unique_ptr<Effects>> create();

    // Opens the gate of a step: aborts when the last step's writes were never
    // confirmed, otherwise empties the four lists.
    void reset();
    void confirmWritesDurable() { writes_confirmed_ = true; }
    bool writesConfirmed() const { return writes_confirmed_; }

    void addWrite(const Write<Value>& write);
    void addMessage(const Envelope<Value>& envelope);
    void addCommitted(const Committed<Value>& committed);
    void addRequest(const HostRequest& request);

    std::span<const Write<Value>> writesSlice() const { return {writes_.data(), write_count_}; }
    // Aborts unless the step's writes are confirmed durable.
    std::span<const Envelope<Value>> messagesSlice() const;
    std::span<const Committed<Value>> committedSlice() const { return {committed_.data(), committed_count_}; }
    std::span<const HostRequest> requestsSlice() const { return {requests_.data(), request_count_}; }

    // A promise or accept write needs a sync before anything but the
    // accepts leaves; commit and trim-anchor writes need none.
    bool requiresPowerLossBarrier() const;
    PreDurableMessageIterator preDurableMessages() const { return {{messages_.data(), message_count_}, 0}; }

    bool committedFull() const { return committed_count_ == max_committed; }
    // Withdraws the committed entries above `slot` before the host sees
    // them: the log layer's way of ending a configuration at its stop sign.
    void dropCommittedAfter(std::uint64_t slot);

  private:
    std::array<Write<Value>, max_writes> writes_;
    std::array<Envelope<Value>, max_messages> messages_;
    std::array<Committed<Value>, max_committed> committed_;
    std::array<HostRequest, max_requests> requests_;
    std::size_t write_count_ = 0;
    std::size_t message_count_ = 0;
    std::size_t committed_count_ = 0;
    std::size_t request_count_ = 0;
    bool writes_confirmed_ = true;
};

// The two host-order aborts; the texts are fixed.
[[noreturn]] void abortResetUnconfirmed();
[[noreturn]] void abortMessagesUnconfirmed();

// --- The acceptor's durable state, rebuilt from the journal at open.

template <class Value> struct DurableCell {
    std::optional<Accepted<Value>> accepted;
    std::optional<Value> committed;
    std::uint64_t slot; // 0: empty
};

template <class Value, std::size_t WindowSlots> struct DurableState {
    std::array<DurableCell<Value>, WindowSlots> cells;
    Ballot promised;
    TrimAnchor anchor;

    DurableState() { clear(); }
    DurableState(const DurableState&) = delete;
    DurableState& operator=(const DurableState&) = delete;

    static Result<std::unique_ptr<DurableState>> create();

    // Empty cells, the zero promise and the zero anchor.
    void clear();
    void copyFrom(const DurableState& other);

    DurableCell<Value>& cellOf(std::uint64_t slot) { return cells[slot % WindowSlots]; }
    const DurableCell<Value>& cellOf(std::uint64_t slot) const { return cells[slot % WindowSlots]; }

    // The strict fold: PromiseRegression, InvalidSlot, WindowOverrun,
    // ConflictingValue, ConflictingCommit or TrimRegression, changing nothing
    // on failure.
    Status apply(const Write<Value>& write);
    // The lenient fold of journal replay: lower promises are ignored, stale
    // accepts skipped, an accept may reuse a cell whose older slot was never
    // chosen (a node rebuilt above its floor empties those without a
    // record); slot 0 and two values under one ballot are CorruptJournal.
    // Commits and trim anchors as apply.
    Status replayFold(const Write<Value>& write);
    // The TRIM file's decision at open, after the journal replay: equal to
    // the replayed anchor (same slot and hash) changes nothing, newer is
    // applied, older is TrimRegression.
    Status installTrimAtOpen(std::uint64_t decision_slot, std::uint64_t through_slot,
                             const Hash& history_hash);

    // Every non-empty cell maps to its index; no accepted ballot is above
    // the promised one. A full scan.
    void assertValid() const;
    void assertTouched(const Write<Value>& write) const;
};

// --- The state machine.

template <class V, class O> struct ProtocolGated {
    using Value = V;
    using Options = O;
    static constexpr std::size_t window_slots = O::window_slots;
    static constexpr std::size_t chunk_slots = O::recovery_chunk_slots;
    static_assert(window_slots >= 2 && window_slots <= Effects<V>::max_committed - 1);
    static_assert(chunk_slots >= 1 && chunk_slots <= 64 && chunk_slots <= window_slots);
    static_assert(O::max_members <= max_members);

    using Ballot = protocol::Ballot;
    using TrimAnchor = protocol::TrimAnchor;
    using Membership = protocol::Membership;
    using Role = protocol::Role;
    using Accepted = protocol::Accepted<V>;
    using Prepare = protocol::Prepare;
    using Promise = protocol::Promise<V>;
    using PromiseRange = protocol::PromiseRange;
    using Accept = protocol::Accept<V>;
    using AcceptedMessage = protocol::AcceptedMessage;
    using Commit = protocol::Commit<V>;
    using Learn = protocol::Learn;
    using Nack = protocol::Nack;
    using Heartbeat = protocol::Heartbeat;
    using Message = protocol::Message<V>;
    using Envelope = protocol::Envelope<V>;
    using Write = protocol::Write<V>;
    using Committed = protocol::Committed<V>;
    using HostRequest = protocol::HostRequest;
    using Effects = protocol::Effects<V>;
    using DurableCell = protocol::DurableCell<V>;
    using DurableState = protocol::DurableState<V, window_slots>;

    struct LeadCell {
        std::optional<V> proposal;
        std::uint64_t slot;
        bit_set::BitSet<max_members> acknowledgements;
    };

    // The highest-ballot value any member reported for a slot in this campaign.
    struct RecoveredCell {
        std::optional<Accepted> accepted;
        std::uint64_t slot;
    };

    struct ElectionPeer {
        TrimAnchor anchor; // the reported anchor with the highest chosen_trim_slot
        std::uint64_t chosen_through;
        std::uint64_t range_first;
        std::uint64_t range_last;
        std::uint32_t expected_in_range;
        std::uint32_t received_in_range;
        bool range_described;
        bool more;
    };

    struct Fences {
        std::uint64_t trim;
        std::uint64_t chosen;
        std::optional<std::uint32_t> chosen_peer;
    };

    struct Node {
        DurableState durable;
        std::array<LeadCell, window_slots> lead;
        V noop;
        std::array<RecoveredCell, window_slots> recovered;
        std::array<std::uint32_t, max_members> resend_cursor;
        std::uint64_t memory_floor;
        Ballot ballot;
        std::uint64_t highest_observed_round;
        std::uint64_t next_slot;
        std::uint64_t leader_base;
        std::uint64_t delivered_through;
        std::array<std::uint64_t, max_members> peer_decided_through;
        std::array<ElectionPeer, max_members> election;
        std::array<bit_set::BitSet<window_slots>, max_members> promise_seen;
        std::uint64_t recover_base;
        Membership membership;
        std::optional<std::uint32_t> leader_hint;
        std::uint32_t leader_priority;
        std::uint32_t id;
        std::uint32_t election_ticks;
        std::uint32_t heartbeat_ticks;
        std::uint32_t resend_ticks;
        bool campaign_enabled;
        bool noop_set;
        bool voting_member;
        Role role;
        // Recognises a value after which the log holds nothing (the log
        // layer's stop sign); recovery settles no slot past one. Unset:
        // no value ends the log.
        struct EndsLog {
            const void* context;
            bool (*test)(const void* context, const V& value);
        };
        EndsLog ends_log;

        Node();
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        static Result<std::unique_ptr<Node>> create();

        // --- Construction. `durable` may be this node's own durable state.

        // A voter from a replayed durable state: NotMember unless id is in
        // the membership. Cells at or below the floor (or the trim anchor)
        // without a committed value are emptied; delivery resumes after it.
        Status restoreAt(std::uint32_t node_id, const Membership& members, std::uint32_t priority,
                         const DurableState& state, std::uint64_t floor);
        // A learner: InvalidNodeId for id 0, LearnerIsVoter when id is in the
        // membership. Delivery resumes after the floor, as for a voter: the
        // host passes its applied slot so that nothing is delivered twice.
        Status restoreLearner(std::uint32_t node_id, const Membership& members, const DurableState& state,
                              std::uint64_t floor);
        // Fresh nodes with an empty durable state.
        Status initWithPriority(std::uint32_t node_id, const Membership& members, std::uint32_t priority);
        Status initLearner(std::uint32_t node_id, const Membership& members);

        // --- Entry points: each opens the gate of `effects`.

        // The slot taken: NotVoter, NotLeader, LeaderCatchingUp,
        // GlobalSlotExhausted, WindowFull, WindowOverrun or ConflictingValue.
        // A refused proposal changes nothing.
        Result<std::uint64_t> propose(Effects& effects, const V& value);
        // WrongRecipient, NotMember, LearnerMessageForbidden, or the handler's error.
        Status step(Effects& effects, const Envelope& envelope);
        Status tick(Effects& effects, const V& noop_value);
        // Word from the leader that is not a message yet (the bytes of a
        // large frame still arriving): a follower's election timer starts
        // over, as a message from the leader would start it. Sends nothing.
        void noteLeaderContact();
        // NotVoter, CampaignDisabled, BallotExhausted.
        Status campaign(Effects& effects, const V& noop_value);
        // NotMember, InvalidPeer.
        Status reconnected(Effects& effects, std::uint32_t peer);
        Status requestCatchUp(Effects& effects, std::uint64_t from_slot, std::uint32_t peer);
        // A chosen entry received outside the consensus messages (learners
        // only): NotLearner, NotMember, or recordCommit's error.
        Status learnChosen(Effects& effects, std::uint32_t from, std::uint64_t slot, const V& value);

        // Does not open the gate; disabling it while preparing returns to follower.
        void setCampaignEnabled(bool enabled);

        // --- Operations on the current step's effects (no gate).

        // InvalidSlot when above delivered_through; TrimRegression when newer
        // but below the anchor's slot; a newer trim adds a trim_anchor write.
        Status installChosenTrim(Effects& effects, std::uint64_t trim_id, std::uint64_t chosen_trim_slot,
                                 const Hash& history_hash);
        // InvalidSlot when above delivered_through; the floor only rises.
        Status advanceMemoryFloor(std::uint64_t floor);

        // --- Accessors.
        std::uint64_t decidedThrough() const { return delivered_through; }
        std::optional<std::uint32_t> currentLeader() const { return leader_hint; }
        std::uint64_t leaderBase() const { return leader_base; }
        std::uint64_t proposalFrontier() const { return next_slot; }
        bool inheritedPrefixDelivered() const { return delivered_through + 1 >= leader_base; }
        // The committed value when the slot's cell still holds that slot.
        const V* committedAt(std::uint64_t slot) const;
        bool isLeader() const { return role == Role::leader; }

        void assertValid() const;

        // Recovery of the current range; public for the host's tick and tests.
        Status maybeResolveChunk(Effects& effects);

      private:
        void resetVolatile();
        // No proposal of this node and no value recovered from promises.
        void clearLeadAndRecovered();
        Status restoreCommon(std::uint32_t node_id, const Membership& members, const DurableState& state,
                             std::uint64_t floor);
        void sendTo(Effects& effects, std::uint32_t peer, const Message& message);
        void broadcastPeers(Effects& effects, const Message& message);
        void sendNack(Effects& effects, std::uint32_t to, const Ballot& rejected);
        void observeLeader(std::uint32_t from, const Ballot& seen);
        bool claimFree(const DurableCell& cell, std::uint64_t slot) const;
        bool liveClaimFree(const DurableCell& cell, std::uint64_t slot) const;
        DurableCell& claim(std::uint64_t slot);
        void emitContiguous(Effects& effects);
        Status sendAccept(Effects& effects, std::uint64_t slot, const V& value);
        Status recordCommit(Effects& effects, std::uint64_t slot, const V& value);
        void resendTo(Effects& effects, std::uint32_t peer);
        void sendLearn(Effects& effects, std::uint32_t peer, std::uint64_t from_slot);

        Status onPrepare(Effects& effects, std::uint32_t from, const Prepare& prepare);
        Status onPromise(Effects& effects, std::uint32_t from, const Promise& promise);
        Status onPromiseRange(Effects& effects, std::uint32_t from, const PromiseRange& range);
        Status onAccept(Effects& effects, std::uint32_t from, const Accept& accept);
        Status onAccepted(Effects& effects, std::uint32_t from, const AcceptedMessage& accepted);
        Status onCommit(Effects& effects, std::uint32_t from, const Commit& commit);
        Status onLearn(Effects& effects, std::uint32_t from, const Learn& learn);
        void onHeartbeat(Effects& effects, std::uint32_t from, const Heartbeat& heartbeat);
        void onNack(const Nack& nack);

        Status startCampaign(Effects& effects, const V& noop_value);
        bool endsLog(const V& value) const;
        Fences fences() const;
        std::uint64_t highestHeldSlot() const;
        void beginNextRange(Effects& effects);
        void becomeLeader(Effects& effects);
    };
};

} // namespace quend::protocol

// The template definitions, one concern per file. Each uses what the files
// before it define, so the order is kept by hand.
// clang-format off
#include "paxos/src/protocol_effects.h"
#include "paxos/src/protocol_durable.h"
#include "paxos/src/protocol_node.h"
#include "paxos/src/protocol_steps.h"
#include "paxos/src/protocol_elections.h"
// clang-format on
