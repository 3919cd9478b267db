// The safety checker's bookkeeping; see checker.h for the properties.
#include "checker.h"

#include <cstdarg>
#include <cstdio>

namespace quend::sim {

namespace {

// Formats a ballot as (round,priority,node) for violation text; for example round 3, priority 1,
// node 2 gives "(3,1,2)". The 64-byte buffer holds the widest case: a 20-digit round, two 10-digit
// fields and the punctuation.
std::string ballotText(SimBallot b) {
    char text[64];
    std::snprintf(text, sizeof text, "(%llu,%u,%u)", static_cast<unsigned long long>(b.round), b.priority,
                  b.node);
    return text;
}

// The configuration a stop sign names, or 0 for a command entry.
uint64_t stopConfiguration(const std::string& entry) {
    // An entry shorter than 9 bytes, or one whose first byte is not 1, is treated as a command and
    // yields 0.
    if (entry.size() < 9 || static_cast<uint8_t>(entry[0]) != 1) return 0;
    uint64_t id = 0;
    // Bytes 1 to 8 are read as a little-endian id, starting from the highest byte and shifting
    // left; for example bytes 1..8 of 05 01 00 00 00 00 00 00 give 0x0105 = 261.
    for (int i = 8; i >= 1; i--)
        id = (id << 8) | static_cast<uint8_t>(entry[i]);
    return id;
}

// Names a write kind for violation text; a value outside the enum gives "?".
const char* kindName(WriteKind kind) {
    switch (kind) {
    case WriteKind::promise:
        return "promise";
    case WriteKind::accept:
        return "accept";
    case WriteKind::commit:
        return "commit";
    case WriteKind::trim_anchor:
        return "trim_anchor";
    }
    return "?";
}

// Shorthand cast so uint64_t values match %llu in the fail formats.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

} // namespace

void Checker::fail(const char* format, ...) {
    // Only the first violation is kept: later calls return here, so `violation` always describes
    // the earliest broken property.
    if (failed) return;
    failed = true;
    // Text longer than 511 characters is cut short by vsnprintf, which keeps its start.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    violation = text;
}

// Resets all run state. value_text_ and proposed_ start with one element so that id 0 stays
// reserved for "no value" (Record::value and Delivered::value use 0 that way). The noop is
// interned after the reset, so it always receives id 1.
void Checker::begin(uint32_t members, const std::vector<uint8_t>& noop) {
    failed = false;
    violation.clear();
    members_.assign(members, MemberState{});
    configurations_.clear();
    values_.clear();
    value_text_.assign(1, nullptr);
    proposed_.assign(1, false);
    delivered_.clear();
    quorum_.clear();
    accepts_.clear();
    noop_ = intern(noop);
}

void Checker::addConfiguration(uint64_t configuration_id, const std::vector<uint32_t>& voters) {
    // Replaces only the voter list; a stop_slot already recorded for this configuration is kept.
    configurations_[configuration_id].voters = voters;
}

uint32_t Checker::intern(const std::vector<uint8_t>& entry) {
    // Ids are handed out densely from 1 in first-seen order, and an entry seen before gets its old
    // id back. value_text_ points at the std::map key, which stays at a fixed address until
    // values_ is cleared.
    std::string key(entry.begin(), entry.end());
    auto it = values_.find(key);
    if (it != values_.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(value_text_.size());
    auto inserted = values_.emplace(std::move(key), id).first;
    value_text_.push_back(&inserted->first);
    proposed_.push_back(false);
    return id;
}

// Marks the entry as proposed, interning it first if it is new.
void Checker::noteProposed(const std::vector<uint8_t>& entry) { proposed_[intern(entry)] = true; }

void Checker::noteApplied(uint32_t m, uint64_t slot, uint32_t value, uint64_t configuration_id,
                          const char* how) {
    // delivered_ grows to cover the slot, so highestChosen() is the largest slot any member
    // applied.
    if (slot >= delivered_.size()) delivered_.resize(slot + 1);
    Delivered& d = delivered_[slot];
    // The first value applied at a slot is the reference; every later application at that slot
    // must match it.
    if (d.value == 0)
        d.value = value;
    else if (d.value != value)
        fail("two values at slot %llu: node %u %s value #%u, where value #%u was applied before", U(slot),
             m + 1, how, value, d.value);
    // Rebuilds and transfers pass 0, so the configuration is filled in by the first real delivery,
    // even when that delivery comes after a rebuild.
    if (d.configuration_id == 0) d.configuration_id = configuration_id;
}

void Checker::checkProposed(uint32_t m, uint64_t slot, uint32_t value, const char* how) {
    // The noop is always allowed; any other value must have passed through noteProposed first.
    if (value != noop_ && !proposed_[value])
        fail("node %u %s value #%u at slot %llu, which nobody proposed", m + 1, how, value, U(slot));
}

void Checker::onAppend(uint32_t m, uint64_t configuration_id, WriteKind kind, SimBallot ballot, uint64_t slot,
                       const std::vector<uint8_t>& entry, uint64_t trim_id, uint64_t trim_slot) {
    (void)trim_id;
    (void)trim_slot;
    // The record's index in the member's journal mirror is what accepts_ stores; it remains valid
    // until a crash truncates records.
    auto& st = members_[m];
    const uint32_t value = entry.empty() ? 0 : intern(entry);
    const uint32_t index = static_cast<uint32_t>(st.records.size());
    st.records.push_back(Record{kind, configuration_id, slot, ballot, value});
    // Promise and accept writes count as unsynced barriers until onSync or onCrash. operator[]
    // starts a new configuration at the zero ballot, and an equal ballot is allowed, because only
    // a strictly lower one fails.
    if (kind == WriteKind::promise || kind == WriteKind::accept) {
        st.unsynced_barriers++;
        SimBallot& held = st.journal_ballot[configuration_id];
        if (ballot < held)
            fail("promises decrease: node %u wrote a %s at ballot %s below the ballot %s its journal holds",
                 m + 1, kindName(kind), ballotText(ballot).c_str(), ballotText(held).c_str());
        else
            held = ballot;
    }
    if (kind == WriteKind::accept) {
        // Every accept is indexed here, synced or not; backed() filters through syncedAccept,
        // while chooseByQuorum scans all of them.
        accepts_[{configuration_id, slot}].emplace_back(m, index);
        // A stale leader may still write accepts below the ballot that chose
        // the slot; at or above it only the chosen value may appear.
        auto q = quorum_.find({configuration_id, slot});
        // Fails only when this accept is at or above the chosen ballot and carries a different
        // value.
        if (q != quorum_.end() && !(ballot < q->second.ballot) && q->second.value != value)
            fail("node %u accepted value #%u at ballot %s for slot %llu, where value #%u was chosen at "
                 "ballot %s",
                 m + 1, value, ballotText(ballot).c_str(), U(slot), q->second.value,
                 ballotText(q->second.ballot).c_str());
    }
    if (kind == WriteKind::commit) {
        // A commit write does not make its value chosen (a single voter
        // writes it with the unsynced accept it rests on, and may lose
        // both); it has to agree with what is chosen.
        auto q = quorum_.find({configuration_id, slot});
        // Compared against the quorum choice of the same configuration and slot.
        if (q != quorum_.end() && q->second.value != value)
            fail("node %u wrote a commit of value #%u at slot %llu, where value #%u was chosen", m + 1, value,
                 U(slot), q->second.value);
        // This check uses the applied value regardless of configuration, because delivered_ is
        // indexed by slot alone.
        if (slot < delivered_.size() && delivered_[slot].value != 0 && delivered_[slot].value != value)
            fail("node %u wrote a commit of value #%u at slot %llu, where value #%u was applied", m + 1,
                 value, U(slot), delivered_[slot].value);
    }
}

std::optional<SimBallot> Checker::backed(uint64_t c, uint64_t slot, uint32_t value) const {
    // Returns nullopt when the configuration is unknown or nobody accepted at this slot.
    auto cfg = configurations_.find(c);
    auto refs = accepts_.find({c, slot});
    if (cfg == configurations_.end() || refs == accepts_.end()) return std::nullopt;
    const auto& voters = cfg->second.voters;
    // Majority of the voter list: 5 voters need 3, 4 voters need 3, 1 voter needs 1.
    const size_t quorum = voters.size() / 2 + 1;
    std::optional<SimBallot> lowest;
    for (auto [m0, i0] : refs->second) {
        const Record* r0 = syncedAccept(m0, i0, c, slot);
        // Each synced accept of the value is a candidate ballot. A candidate that is not below the
        // best ballot found so far cannot lower the result, so it is skipped.
        if (r0 == nullptr || r0->value != value || (lowest && !(r0->ballot < *lowest))) continue;
        uint32_t seen = 0; // member bitmask
        // Counts the distinct voters that hold a synced accept of the same value at exactly the
        // candidate's ballot. Accepts from non-voters are never counted, and the bitmask counts a
        // member once even if it accepted several times.
        for (auto [m, i] : refs->second) {
            const Record* r = syncedAccept(m, i, c, slot);
            if (r == nullptr || r->value != value || !(r->ballot == r0->ballot)) continue;
            for (uint32_t v : voters)
                if (v == m) seen |= 1u << m;
        }
        if (static_cast<size_t>(__builtin_popcount(seen)) >= quorum) lowest = r0->ballot;
    }
    return lowest;
}

const Checker::Record* Checker::syncedAccept(uint32_t m, uint32_t i, uint64_t c, uint64_t slot) const {
    const auto& st = members_[m];
    // Only records inside the synced prefix count. Because synced never exceeds records.size(),
    // this also rejects indexes that a crash truncated away.
    if (i >= st.synced) return nullptr;
    const Record& r = st.records[i];
    // After a crash and rewrite, the index may point at a different record, so kind, slot and
    // configuration are checked again.
    if (r.kind != WriteKind::accept || r.slot != slot || r.configuration_id != c) return nullptr;
    return &r;
}

void Checker::chooseByQuorum(uint64_t c, uint64_t slot, uint32_t value, SimBallot ballot, uint32_t m,
                             const char* how) {
    // The first choice for (configuration, slot) is stored as it stands.
    auto [it, fresh] = quorum_.emplace(std::make_pair(c, slot), QuorumChoice{value, ballot});
    QuorumChoice& q = it->second;
    if (!fresh) {
        if (q.value != value)
            fail("two values chosen at slot %llu in configuration %llu: value #%u (%s, node %u) and value "
                 "#%u",
                 U(slot), U(c), value, how, m + 1, q.value);
        // A ballot at or above the stored one adds nothing, because the scan below was already
        // done at a lower ballot, and that scan covers more accepts. Later accepts are checked in
        // onAppend.
        if (!(ballot < q.ballot)) return;
        q.ballot = ballot;
    }
    // Only a delivery in this same configuration must agree; rebuilt or transferred slots carry
    // configuration 0 and are skipped here.
    if (slot < delivered_.size() && delivered_[slot].value != 0 && delivered_[slot].configuration_id == c &&
        delivered_[slot].value != value)
        fail(
            "slot %llu of configuration %llu delivered value #%u, but a quorum chose value #%u (%s, node %u)",
            U(slot), U(c), delivered_[slot].value, value, how, m + 1);
    // No accept of this configuration at a higher ballot may carry another value.
    auto refs = accepts_.find({c, slot});
    if (refs == accepts_.end()) return;
    for (auto [am, i] : refs->second) {
        const auto& st = members_[am];
        // Records lost in a crash leave indexes past the end; those entries are skipped.
        if (i >= st.records.size()) continue;
        const Record& r = st.records[i];
        if (r.kind == WriteKind::accept && r.slot == slot && r.configuration_id == c && ballot < r.ballot &&
            r.value != value)
            fail("node %u accepted value #%u at ballot %s for slot %llu, above the ballot %s at which "
                 "value #%u was chosen",
                 am + 1, r.value, ballotText(r.ballot).c_str(), U(slot), ballotText(ballot).c_str(), value);
    }
}

void Checker::checkNewlySynced(uint32_t m, size_t from) {
    const auto& st = members_[m];
    // Once a violation is recorded, the scan stops.
    for (size_t i = from; i < st.records.size() && !failed; i++) {
        const Record& r = st.records[i];
        if (r.kind != WriteKind::accept) continue;
        // Each newly synced accept may complete a quorum for its own value, so backed() is asked
        // about each one.
        if (auto b = backed(r.configuration_id, r.slot, r.value))
            chooseByQuorum(r.configuration_id, r.slot, r.value, *b, m, "write quorum of synced accepts");
    }
}

void Checker::onSync(uint32_t m) {
    auto& st = members_[m];
    const size_t from = st.synced;
    // A sync makes the whole journal durable; only the range [from, size) that was unsynced until
    // now needs the quorum check.
    st.synced = st.records.size();
    st.unsynced_barriers = 0;
    checkNewlySynced(m, from);
}

void Checker::onCrash(uint32_t m, size_t kept) {
    auto& st = members_[m];
    const size_t from = st.synced;
    // A `kept` at or beyond the current size leaves every record. For example, with 10 records of
    // which 6 were synced, kept = 8 makes records 6 and 7 durable, and they are checked below.
    if (kept < st.records.size()) st.records.resize(kept);
    st.synced = st.records.size();
    st.unsynced_barriers = 0;
    // The per-configuration high ballots are rebuilt from the surviving records only, so the next
    // write is compared with what the journal actually holds.
    st.journal_ballot.clear();
    for (const Record& r : st.records)
        if (r.kind == WriteKind::promise || r.kind == WriteKind::accept) {
            SimBallot& held = st.journal_ballot[r.configuration_id];
            if (held < r.ballot) held = r.ballot;
        }
    // The surviving part of the unsynced tail is durable from now on.
    checkNewlySynced(m, from);
}

void Checker::onSend(uint32_t m, const char* kind, bool accept) {
    // Accepts are exempt, and every other message requires a counter of zero, which only onSync or
    // onCrash restores.
    if (!accept && members_[m].unsynced_barriers != 0)
        fail("node %u sent a %s while %u of its promise/accept writes were unsynced", m + 1, kind,
             members_[m].unsynced_barriers);
}

void Checker::onExposed(uint32_t m, uint64_t configuration_id, SimBallot ballot) {
    auto& st = members_[m];
    // Moving to another configuration starts the exposed ballot over at zero; within one
    // configuration it only rises.
    if (st.exposed_configuration != configuration_id) {
        st.exposed_configuration = configuration_id;
        st.exposed = SimBallot{};
    }
    if (st.exposed < ballot) st.exposed = ballot;
}

void Checker::onRebuild(uint32_t m, uint64_t first_slot, uint64_t applied,
                        const std::vector<std::vector<uint8_t>>& history) {
    // history[i] belongs to slot first_slot + i. Configuration 0 is passed, so these slots never
    // count as delivered in a configuration.
    for (size_t i = 0; i < history.size(); i++) {
        const uint32_t value = intern(history[i]);
        checkProposed(m, first_slot + i, value, "rebuilt from its journal");
        noteApplied(m, first_slot + i, value, 0, "rebuilt from its journal");
    }
    // The next delivery of this life must then be slot applied + 1.
    members_[m].applied = applied;
}

void Checker::onTransfer(uint32_t m, uint64_t slot, const std::vector<std::vector<uint8_t>>& history) {
    auto& st = members_[m];
    // Transferred entries fill the slots after the member's own applied slot. For example, with
    // applied = 4 and three entries, the entries land at slots 5, 6 and 7, and applied then
    // becomes `slot`.
    for (size_t i = 0; i < history.size(); i++) {
        const uint32_t value = intern(history[i]);
        checkProposed(m, st.applied + 1 + i, value, "installed by state transfer");
        noteApplied(m, st.applied + 1 + i, value, 0, "installed by state transfer");
    }
    st.applied = slot;
}

void Checker::onDeliver(uint32_t m, uint64_t configuration_id, uint64_t slot,
                        const std::vector<uint8_t>& entry) {
    auto& st = members_[m];
    const uint32_t value = intern(entry);
    // Delivery must advance by exactly one slot; the message tells a repeat (slot at or below
    // applied) from a gap.
    if (slot != st.applied + 1)
        fail("node %u delivered slot %llu after slot %llu (%s)", m + 1, U(slot), U(st.applied),
             slot <= st.applied ? "repeat" : "gap");
    auto& cfg = configurations_[configuration_id];
    // Slots up to and including the stop sign itself may still be delivered.
    if (cfg.stop_slot != 0 && slot > cfg.stop_slot)
        fail("node %u delivered slot %llu in configuration %llu past its chosen stop sign at slot %llu",
             m + 1, U(slot), U(configuration_id), U(cfg.stop_slot));
    checkProposed(m, slot, value, "delivered");
    noteApplied(m, slot, value, configuration_id, "delivered");
    // A delivery is itself evidence of a choice, so its backing ballot is recorded through
    // chooseByQuorum.
    if (auto b = backed(configuration_id, slot, value))
        chooseByQuorum(configuration_id, slot, value, *b, m, "delivered");
    else
        fail("node %u delivered value #%u at slot %llu without a write quorum of synced accepts", m + 1,
             value, U(slot));
    // A stop sign that names a higher configuration sets the configuration's stop slot to the
    // lowest such slot delivered.
    const uint64_t next = stopConfiguration(*value_text_[value]);
    if (next > configuration_id && (cfg.stop_slot == 0 || slot < cfg.stop_slot)) cfg.stop_slot = slot;
    // applied advances even after a failure, so the checks that follow compare against this
    // delivery.
    st.applied = slot;
}

void Checker::onState(uint32_t m, uint64_t configuration_id, SimBallot promised, uint64_t trim_id,
                      uint64_t trim_slot, bool restart) {
    auto& st = members_[m];
    // Within one life and one configuration the promised ballot may not fall; a change of
    // configuration resets the comparison.
    if (!restart && st.configuration_id == configuration_id && promised < st.promised)
        fail("node %u's promised ballot fell from %s to %s", m + 1, ballotText(st.promised).c_str(),
             ballotText(promised).c_str());
    // A restart must restore at least the highest ballot this member showed a peer in the same
    // configuration.
    if (restart && st.exposed_configuration == configuration_id && promised < st.exposed)
        fail("node %u restarted promising %s after telling a peer it promised %s", m + 1,
             ballotText(promised).c_str(), ballotText(st.exposed).c_str());
    st.configuration_id = configuration_id;
    st.promised = promised;
    // Each part of the anchor is checked on its own: (2,10) to (3,5) fails because the slot fell,
    // even though the id rose.
    if (trim_id < st.trim_id || trim_slot < st.trim_slot)
        fail("node %u's trim anchor moved back from (%llu,%llu) to (%llu,%llu)", m + 1, U(st.trim_id),
             U(st.trim_slot), U(trim_id), U(trim_slot));
    st.trim_id = trim_id;
    st.trim_slot = trim_slot;
}

} // namespace quend::sim
