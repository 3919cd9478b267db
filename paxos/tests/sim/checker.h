// The safety checker of the simulation.
//
// The checker sees every member's host actions as they happen (journal
// appends and syncs, crashes, messages handed to the network, deliveries,
// the state after each step) and holds the run's global truth: the value
// chosen at each slot, the values proposed, the configurations and their
// voters. It works on encoded log entries (byte strings), so one checker
// serves every window size of the log.
//
// Properties checked, each on the event that could break it:
//  - one value per slot across all members and lives: every applied value
//    (delivered, rebuilt from a journal, installed by transfer) agrees, one
//    configuration's write quorums of synced accepts agree with each other
//    and with what that configuration delivered, and commit writes agree
//    (a quorum past a configuration's stop sign decides nothing: that
//    configuration's log ends at the stop sign);
//  - every delivered value was proposed or is the noop;
//  - each member delivers contiguously, with no gap or repeat, also across
//    restarts (a restart resumes after the slot its journal rebuilds);
//  - a delivered slot is backed by a write quorum of synced accepts at one
//    ballot in its configuration;
//  - once chosen at a ballot, no accept at that slot at the same or a higher
//    ballot of its configuration carries another value;
//  - promises never decrease: the ballots a member writes never go below
//    what its journal holds, its promised ballot never falls within a life,
//    and a restart restores at least every ballot it told a peer about;
//  - no message other than an accept leaves while a promise or accept
//    write of the member is unsynced;
//  - nothing is delivered in a configuration past its chosen stop sign;
//  - trim anchors never move back.
// The first violation is kept as text; later events are still accepted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quend::sim {

struct SimBallot {
    uint64_t round = 0;
    uint32_t priority = 0;
    uint32_t node = 0;

    friend bool operator<(const SimBallot& a, const SimBallot& b) {
        if (a.round != b.round) return a.round < b.round;
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.node < b.node;
    }
    friend bool operator==(const SimBallot& a, const SimBallot& b) {
        return a.round == b.round && a.priority == b.priority && a.node == b.node;
    }
};

enum class WriteKind : uint8_t { promise = 0, accept = 1, commit = 2, trim_anchor = 3 };

struct Checker {
    bool failed = false;
    std::string violation;

    // Records a violation; only the first one is kept. Public for the
    // host and liveness checks of the simulation.
    void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // A new run over `members` members; `noop` is the encoded noop entry.
    void begin(uint32_t members, const std::vector<uint8_t>& noop);
    // The voters (member positions) of a configuration; quorums are
    // count / 2 + 1.
    void addConfiguration(uint64_t configuration_id, const std::vector<uint32_t>& voters);
    void noteProposed(const std::vector<uint8_t>& entry);

    // Journal mirror. `entry` is empty for promise and trim_anchor writes.
    void onAppend(uint32_t m, uint64_t configuration_id, WriteKind kind, SimBallot ballot, uint64_t slot,
                  const std::vector<uint8_t>& entry, uint64_t trim_id, uint64_t trim_slot);
    void onSync(uint32_t m);
    // A crash kept the first `kept` records of the member's journal.
    void onCrash(uint32_t m, size_t kept);

    // A message leaves member m. `accept` marks the leader's accept, the
    // only kind allowed out before the step's writes are synced.
    void onSend(uint32_t m, const char* kind, bool accept);
    // Member m told a peer it promised `ballot` (promise, promise_range,
    // accepted replies): its durable promise must cover it from now on.
    void onExposed(uint32_t m, uint64_t configuration_id, SimBallot ballot);

    // A (re)started life of member m whose rebuilt state has applied
    // through `applied`; `history` holds the entries of slots
    // first_slot .. applied that the rebuild applied from its journal.
    void onRebuild(uint32_t m, uint64_t first_slot, uint64_t applied,
                   const std::vector<std::vector<uint8_t>>& history);
    // Member m installed another member's state through `slot` (a state
    // transfer); `history` covers its applied + 1 .. slot.
    void onTransfer(uint32_t m, uint64_t slot, const std::vector<std::vector<uint8_t>>& history);
    void onDeliver(uint32_t m, uint64_t configuration_id, uint64_t slot, const std::vector<uint8_t>& entry);
    // The member's consensus state after an entry point (or a restore:
    // `restart` set). Promised ballots are compared within a configuration.
    void onState(uint32_t m, uint64_t configuration_id, SimBallot promised, uint64_t trim_id,
                 uint64_t trim_slot, bool restart);

    uint64_t applied(uint32_t m) const { return members_[m].applied; }
    uint64_t highestChosen() const { return delivered_.empty() ? 0 : delivered_.size() - 1; }

  private:
    struct Record {
        WriteKind kind;
        uint64_t configuration_id;
        uint64_t slot;
        SimBallot ballot;
        uint32_t value; // interned entry, 0 for none
    };
    struct MemberState {
        std::vector<Record> records;
        size_t synced = 0;
        uint32_t unsynced_barriers = 0;               // unsynced promise and accept records
        std::map<uint64_t, SimBallot> journal_ballot; // per configuration: highest ballot its records hold
        uint64_t applied = 0;
        uint64_t configuration_id = 0;
        SimBallot promised; // last promised ballot seen in this configuration
        SimBallot exposed;  // highest ballot shown to a peer in this configuration
        uint64_t exposed_configuration = 0;
        uint64_t trim_id = 0, trim_slot = 0;
    };
    struct Configuration {
        std::vector<uint32_t> voters;
        uint64_t stop_slot = 0; // slot of its chosen stop sign, 0 while none
    };
    // A slot some member applied: the value and the configuration it was
    // delivered in (0 when only rebuilt or transferred).
    struct Delivered {
        uint32_t value = 0;
        uint64_t configuration_id = 0;
    };
    // A value a write quorum of one configuration accepted at one ballot.
    struct QuorumChoice {
        uint32_t value;
        SimBallot ballot; // the lowest such ballot
    };

    uint32_t intern(const std::vector<uint8_t>& entry);
    // Applied values agree across members, lives and configurations.
    void noteApplied(uint32_t m, uint64_t slot, uint32_t value, uint64_t configuration_id, const char* how);
    // The lowest ballot at which a write quorum of configuration c has
    // synced accepts of `value` for `slot`, if any.
    std::optional<SimBallot> backed(uint64_t c, uint64_t slot, uint32_t value) const;
    const Record* syncedAccept(uint32_t m, uint32_t i, uint64_t c, uint64_t slot) const;
    // A quorum of configuration c chose `value` at `slot` at `ballot`.
    void chooseByQuorum(uint64_t c, uint64_t slot, uint32_t value, SimBallot ballot, uint32_t m,
                        const char* how);
    void checkNewlySynced(uint32_t m, size_t from);
    void checkProposed(uint32_t m, uint64_t slot, uint32_t value, const char* how);

    std::vector<MemberState> members_;
    std::map<uint64_t, Configuration> configurations_;
    std::map<std::string, uint32_t> values_;
    std::vector<const std::string*> value_text_; // by id
    std::vector<bool> proposed_;                 // by id
    uint32_t noop_ = 0;
    std::vector<Delivered> delivered_;                             // by slot
    std::map<std::pair<uint64_t, uint64_t>, QuorumChoice> quorum_; // (configuration, slot)
    // (configuration, slot) -> (member, record index) of every accept write.
    std::map<std::pair<uint64_t, uint64_t>, std::vector<std::pair<uint32_t, uint32_t>>> accepts_;
};

} // namespace quend::sim
