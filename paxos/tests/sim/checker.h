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
//  - one value per slot across all members and lives (deliveries, commit
//    writes, and every slot where a write quorum of synced accepts agrees);
//  - every delivered value was proposed or is the noop;
//  - each member delivers contiguously, with no gap or repeat, also across
//    restarts (a restart resumes after the slot its journal rebuilds);
//  - a delivered slot is backed by a write quorum of synced accepts at one
//    ballot in its configuration;
//  - once chosen, a later accept at that slot carries the chosen value;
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
#include <string>
#include <utility>
#include <vector>

namespace quend::sim {

struct SimBallot {
    uint64_t round = 0;
    uint32_t priority = 0;
    uint32_t node = 0;

    friend bool operator<(const SimBallot &a, const SimBallot &b) {
        if (a.round != b.round) return a.round < b.round;
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.node < b.node;
    }
    friend bool operator==(const SimBallot &a, const SimBallot &b) {
        return a.round == b.round && a.priority == b.priority && a.node == b.node;
    }
};

enum class WriteKind : uint8_t { promise = 0, accept = 1, commit = 2, trim_anchor = 3 };

struct Checker {
    bool failed = false;
    std::string violation;

    // Records a violation found outside the checker (a host or liveness
    // check); only the first one is kept.
    void fail(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // A new run over `members` members; `noop` is the encoded noop entry.
    void begin(uint32_t members, const std::vector<uint8_t> &noop);
    // The voters (member positions) of a configuration; quorums are
    // count / 2 + 1.
    void addConfiguration(uint64_t configuration_id, const std::vector<uint32_t> &voters);
    void noteProposed(const std::vector<uint8_t> &entry);

    // Journal mirror. `entry` is empty for promise and trim_anchor writes.
    void onAppend(uint32_t m, uint64_t configuration_id, WriteKind kind, SimBallot ballot, uint64_t slot,
                  const std::vector<uint8_t> &entry, uint64_t trim_id, uint64_t trim_slot);
    void onSync(uint32_t m);
    // A crash kept the first `kept` records of the member's journal.
    void onCrash(uint32_t m, size_t kept);

    // A message leaves member m. `accept` marks the leader's accept, the
    // only kind allowed out before the step's writes are synced.
    void onSend(uint32_t m, const char *kind, bool accept);
    // Member m told a peer it promised `ballot` (promise, promise_range,
    // accepted replies): its durable promise must cover it from now on.
    void onExposed(uint32_t m, uint64_t configuration_id, SimBallot ballot);

    // A (re)started life of member m whose rebuilt state has applied
    // through `applied`; `history` holds the entries of slots
    // first_slot .. applied that the rebuild applied from its journal.
    void onRebuild(uint32_t m, uint64_t first_slot, uint64_t applied,
                   const std::vector<std::vector<uint8_t>> &history);
    // Member m installed another member's state through `slot` (a state
    // transfer); `history` covers its applied + 1 .. slot.
    void onTransfer(uint32_t m, uint64_t slot, const std::vector<std::vector<uint8_t>> &history);
    void onDeliver(uint32_t m, uint64_t configuration_id, uint64_t slot, const std::vector<uint8_t> &entry);
    // The member's consensus state after an entry point (or a restore:
    // `restart` set). Promised ballots are compared within a configuration.
    void onState(uint32_t m, uint64_t configuration_id, SimBallot promised, uint64_t trim_id,
                 uint64_t trim_slot, bool restart);

    uint64_t applied(uint32_t m) const { return members_[m].applied; }
    // The value chosen at a slot, empty when not known to be chosen.
    const std::string *chosenAt(uint64_t slot) const;
    uint64_t highestChosen() const { return chosen_.empty() ? 0 : chosen_.size() - 1; }
    bool isProposedCommand(const std::vector<uint8_t> &entry) const;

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

    uint32_t intern(const std::vector<uint8_t> &entry);
    void choose(uint64_t slot, uint32_t value, uint32_t m, const char *how);
    // Whether a write quorum of configuration c has synced accepts of
    // `value` at one ballot for `slot`.
    bool backed(uint64_t c, uint64_t slot, uint32_t value) const;
    void checkQuorumAfterSync(uint32_t m, const Record &r);
    SimBallot journalBallot(uint32_t m, uint64_t configuration_id) const;
    void deliverChecked(uint32_t m, uint64_t slot, uint32_t value, const char *how);

    std::vector<MemberState> members_;
    std::map<uint64_t, Configuration> configurations_;
    std::map<std::string, uint32_t> values_;
    std::vector<const std::string *> value_text_; // by id
    std::vector<bool> proposed_;                  // by id
    uint32_t noop_ = 0;
    std::vector<uint32_t> chosen_; // by slot, 0 when unknown
    // (configuration, slot) -> (member, record index) of every accept write.
    std::map<std::pair<uint64_t, uint64_t>, std::vector<std::pair<uint32_t, uint32_t>>> accepts_;
    std::vector<uint32_t> unsynced_barriers_;                // by member
    std::vector<std::map<uint64_t, SimBallot>> journal_max_; // by member, per configuration
};

} // namespace quend::sim
