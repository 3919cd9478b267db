// The safety checker's bookkeeping; see checker.h for the properties.
#include "checker.h"

#include <cstdarg>
#include <cstdio>

namespace quend::sim {

namespace {

std::string ballotText(SimBallot b) {
    char text[64];
    std::snprintf(text, sizeof text, "(%llu,%u,%u)", static_cast<unsigned long long>(b.round), b.priority,
                  b.node);
    return text;
}

// The configuration a stop sign names, or 0 for a command entry.
uint64_t stopConfiguration(const std::string &entry) {
    if (entry.size() < 9 || static_cast<uint8_t>(entry[0]) != 1) return 0;
    uint64_t id = 0;
    for (int i = 8; i >= 1; i--)
        id = (id << 8) | static_cast<uint8_t>(entry[i]);
    return id;
}

const char *kindName(WriteKind kind) {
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

} // namespace

void Checker::fail(const char *format, ...) {
    if (failed) return;
    failed = true;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    violation = text;
}

void Checker::begin(uint32_t members, const std::vector<uint8_t> &noop) {
    failed = false;
    violation.clear();
    members_.assign(members, MemberState{});
    configurations_.clear();
    values_.clear();
    value_text_.assign(1, nullptr);
    proposed_.assign(1, false);
    chosen_.clear();
    accepts_.clear();
    unsynced_barriers_.assign(members, 0);
    journal_max_.assign(members, {});
    noop_ = intern(noop);
}

void Checker::addConfiguration(uint64_t configuration_id, const std::vector<uint32_t> &voters) {
    auto &c = configurations_[configuration_id];
    c.voters = voters;
}

uint32_t Checker::intern(const std::vector<uint8_t> &entry) {
    std::string key(entry.begin(), entry.end());
    auto it = values_.find(key);
    if (it != values_.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(value_text_.size());
    auto inserted = values_.emplace(std::move(key), id).first;
    value_text_.push_back(&inserted->first);
    proposed_.push_back(false);
    return id;
}

void Checker::noteProposed(const std::vector<uint8_t> &entry) { proposed_[intern(entry)] = true; }

bool Checker::isProposedCommand(const std::vector<uint8_t> &entry) const {
    auto it = values_.find(std::string(entry.begin(), entry.end()));
    return it != values_.end() && proposed_[it->second];
}

const std::string *Checker::chosenAt(uint64_t slot) const {
    if (slot >= chosen_.size() || chosen_[slot] == 0) return nullptr;
    return value_text_[chosen_[slot]];
}

void Checker::choose(uint64_t slot, uint32_t value, uint32_t m, const char *how) {
    if (slot >= chosen_.size()) chosen_.resize(slot + 1, 0);
    if (chosen_[slot] == 0) {
        chosen_[slot] = value;
        return;
    }
    if (chosen_[slot] != value)
        fail("two values at slot %llu: member %u saw value #%u (%s), earlier value #%u",
             static_cast<unsigned long long>(slot), m, value, how, chosen_[slot]);
}

SimBallot Checker::journalBallot(uint32_t m, uint64_t configuration_id) const {
    auto it = journal_max_[m].find(configuration_id);
    return it == journal_max_[m].end() ? SimBallot{} : it->second;
}

void Checker::onAppend(uint32_t m, uint64_t configuration_id, WriteKind kind, SimBallot ballot, uint64_t slot,
                       const std::vector<uint8_t> &entry, uint64_t trim_id, uint64_t trim_slot) {
    (void)trim_id;
    (void)trim_slot;
    auto &st = members_[m];
    const uint32_t value = entry.empty() ? 0 : intern(entry);
    const uint32_t index = static_cast<uint32_t>(st.records.size());
    st.records.push_back(Record{kind, configuration_id, slot, ballot, value});
    if (kind == WriteKind::promise || kind == WriteKind::accept) {
        unsynced_barriers_[m] += 1;
        const SimBallot held = journalBallot(m, configuration_id);
        if (ballot < held)
            fail("promises decrease: member %u wrote a %s at ballot %s below the ballot %s its journal holds",
                 m, kindName(kind), ballotText(ballot).c_str(), ballotText(held).c_str());
        else
            journal_max_[m][configuration_id] = ballot;
    }
    if (kind == WriteKind::accept) {
        accepts_[{configuration_id, slot}].emplace_back(m, index);
        if (slot < chosen_.size() && chosen_[slot] != 0 && chosen_[slot] != value)
            fail("member %u accepted value #%u at ballot %s for slot %llu, where value #%u is chosen", m,
                 value, ballotText(ballot).c_str(), static_cast<unsigned long long>(slot), chosen_[slot]);
    }
    // A commit write only has to agree with what is chosen: it may be lost
    // with the unsynced accept it rests on (a single voter writes both in
    // one step), so it does not by itself make the value chosen.
    if (kind == WriteKind::commit && slot < chosen_.size() && chosen_[slot] != 0 && chosen_[slot] != value)
        fail("member %u wrote a commit of value #%u at slot %llu, where value #%u is chosen", m, value,
             static_cast<unsigned long long>(slot), chosen_[slot]);
}

bool Checker::backed(uint64_t c, uint64_t slot, uint32_t value) const {
    auto cfg = configurations_.find(c);
    auto refs = accepts_.find({c, slot});
    if (cfg == configurations_.end() || refs == accepts_.end()) return false;
    const auto &voters = cfg->second.voters;
    const size_t quorum = voters.size() / 2 + 1;
    for (auto [m0, i0] : refs->second) {
        const auto &st0 = members_[m0];
        if (i0 >= st0.synced) continue;
        const Record &r0 = st0.records[i0];
        if (r0.kind != WriteKind::accept || r0.slot != slot || r0.configuration_id != c || r0.value != value)
            continue;
        uint32_t seen = 0; // member bitmask
        for (auto [m, i] : refs->second) {
            const auto &st = members_[m];
            if (i >= st.synced) continue;
            const Record &r = st.records[i];
            if (r.kind != WriteKind::accept || r.slot != slot || r.configuration_id != c ||
                r.value != value || !(r.ballot == r0.ballot))
                continue;
            bool voter = false;
            for (uint32_t v : voters)
                voter = voter || v == m;
            if (voter) seen |= 1u << m;
        }
        if (static_cast<size_t>(__builtin_popcount(seen)) >= quorum) return true;
    }
    return false;
}

void Checker::onSync(uint32_t m) {
    auto &st = members_[m];
    const size_t from = st.synced;
    st.synced = st.records.size();
    unsynced_barriers_[m] = 0;
    for (size_t i = from; i < st.records.size(); i++) {
        const Record &r = st.records[i];
        if (r.kind == WriteKind::accept && backed(r.configuration_id, r.slot, r.value))
            choose(r.slot, r.value, m, "write quorum of synced accepts");
    }
}

void Checker::onCrash(uint32_t m, size_t kept) {
    auto &st = members_[m];
    const size_t from = st.synced;
    if (kept < st.records.size()) st.records.resize(kept);
    st.synced = st.records.size();
    unsynced_barriers_[m] = 0;
    journal_max_[m].clear();
    for (const Record &r : st.records)
        if (r.kind == WriteKind::promise || r.kind == WriteKind::accept) {
            SimBallot &held = journal_max_[m][r.configuration_id];
            if (held < r.ballot) held = r.ballot;
        }
    // Surviving records may have completed a quorum only now that the
    // member's tail counts as synced.
    for (size_t i = from; i < st.records.size(); i++) {
        const Record &r = st.records[i];
        if (r.kind == WriteKind::accept && backed(r.configuration_id, r.slot, r.value))
            choose(r.slot, r.value, m, "write quorum of synced accepts");
    }
}

void Checker::onSend(uint32_t m, const char *kind, bool accept) {
    if (!accept && unsynced_barriers_[m] != 0)
        fail("member %u sent a %s while %u of its promise/accept writes were unsynced", m, kind,
             unsynced_barriers_[m]);
}

void Checker::onExposed(uint32_t m, uint64_t configuration_id, SimBallot ballot) {
    auto &st = members_[m];
    if (st.exposed_configuration != configuration_id) {
        st.exposed_configuration = configuration_id;
        st.exposed = SimBallot{};
    }
    if (st.exposed < ballot) st.exposed = ballot;
}

void Checker::deliverChecked(uint32_t m, uint64_t slot, uint32_t value, const char *how) {
    if (value != noop_ && !proposed_[value])
        fail("member %u %s value #%u at slot %llu, which nobody proposed", m, how, value,
             static_cast<unsigned long long>(slot));
    choose(slot, value, m, how);
}

void Checker::onRebuild(uint32_t m, uint64_t first_slot, uint64_t applied,
                        const std::vector<std::vector<uint8_t>> &history) {
    for (size_t i = 0; i < history.size(); i++)
        deliverChecked(m, first_slot + i, intern(history[i]), "rebuilt from its journal");
    members_[m].applied = applied;
}

void Checker::onTransfer(uint32_t m, uint64_t slot, const std::vector<std::vector<uint8_t>> &history) {
    auto &st = members_[m];
    for (size_t i = 0; i < history.size(); i++)
        deliverChecked(m, st.applied + 1 + i, intern(history[i]), "installed by state transfer");
    st.applied = slot;
}

void Checker::onDeliver(uint32_t m, uint64_t configuration_id, uint64_t slot,
                        const std::vector<uint8_t> &entry) {
    auto &st = members_[m];
    const uint32_t value = intern(entry);
    if (slot != st.applied + 1)
        fail("member %u delivered slot %llu after slot %llu (%s)", m, static_cast<unsigned long long>(slot),
             static_cast<unsigned long long>(st.applied), slot <= st.applied ? "repeat" : "gap");
    auto &cfg = configurations_[configuration_id];
    if (cfg.stop_slot != 0 && slot > cfg.stop_slot)
        fail("member %u delivered slot %llu in configuration %llu past its chosen stop sign at slot %llu", m,
             static_cast<unsigned long long>(slot), static_cast<unsigned long long>(configuration_id),
             static_cast<unsigned long long>(cfg.stop_slot));
    if (!backed(configuration_id, slot, value))
        fail("member %u delivered value #%u at slot %llu without a write quorum of synced accepts", m, value,
             static_cast<unsigned long long>(slot));
    deliverChecked(m, slot, value, "delivered");
    const uint64_t next = stopConfiguration(*value_text_[value]);
    if (next > configuration_id && (cfg.stop_slot == 0 || slot < cfg.stop_slot)) cfg.stop_slot = slot;
    st.applied = slot;
}

void Checker::onState(uint32_t m, uint64_t configuration_id, SimBallot promised, uint64_t trim_id,
                      uint64_t trim_slot, bool restart) {
    auto &st = members_[m];
    if (st.configuration_id == configuration_id) {
        if (!restart && promised < st.promised)
            fail("member %u's promised ballot fell from %s to %s", m, ballotText(st.promised).c_str(),
                 ballotText(promised).c_str());
    }
    if (restart && st.exposed_configuration == configuration_id && promised < st.exposed)
        fail("member %u restarted promising %s after telling a peer it promised %s", m,
             ballotText(promised).c_str(), ballotText(st.exposed).c_str());
    st.configuration_id = configuration_id;
    st.promised = promised;
    if (trim_id < st.trim_id || trim_slot < st.trim_slot)
        fail("member %u's trim anchor moved back from (%llu,%llu) to (%llu,%llu)", m,
             static_cast<unsigned long long>(st.trim_id), static_cast<unsigned long long>(st.trim_slot),
             static_cast<unsigned long long>(trim_id), static_cast<unsigned long long>(trim_slot));
    st.trim_id = trim_id;
    st.trim_slot = trim_slot;
}

} // namespace quend::sim
