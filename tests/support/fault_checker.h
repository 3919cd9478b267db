// The checker of a fault run (the bodies of faultName and check declared in
// support/fault_history.h): indexes of the writes and register operations
// built once, then one rule at a time over the reads, the members and the
// leader samples.
//
// Every detail names what it judges by its list and index in the history
// ("write 12", "linearizable read 40", "register op 7"), its client, its
// times in ms since the run's origin and its token or values, or the member
// by id, so the fault can be found in a printed history.
//
// One fact is one violation, under the fault that explains it:
// - a token of a failed write is failed_write_visible wherever it shows,
//   never also missing from a member or gone back in a later read (a failed
//   write is meant to be absent);
// - a token no write wrote is unknown_token only;
// - an acknowledged write missing from a member is acknowledged_lost, not
//   also read_token_missing for the reads that showed it;
// - a linearizable read lacking a write acknowledged before it was sent is
//   missed_acknowledged, not also went_back for an earlier read showing it;
// - read_token_missing is named once per member and token, with the first
//   read that returned the token.
// A linearizable read is reported once per rule, with the first thing it
// lacks and how many more.
//
// "leader" and "linearizable" reads count as evidence of what was chosen:
// whatever such a completed read showed must be on every member and in
// every linearizable read sent after it completed. "any" reads do not: at
// the leader they read its live image, which holds a write committed there
// and proposed but not yet chosen (and perhaps never chosen). They are
// still checked for unknown, doubled and failed tokens. Unknown outcomes
// are never a fault by themselves.
//
// Registers: per key, the changes that may have run (ok and changed, or
// unknown) are edges `from` -> `to`. `to` values are unique, so a value has
// at most one change into it, and walking back from a value to the initial
// one finds the only chain that can have produced it; unknown changes join
// the chain exactly when that walk needs them. The chain is the walk back
// from the value most members hold (of those a walk reaches; ties go to the
// first member). Against it: a member holding another value is
// register_differs; an ok change off the chain is register_forked when its
// `from` value was also left by a chain change or by another ok change (two
// changes from one value: a lost update, or a compare-and-set from a stale
// linearizable register read, since the workload's `from` is the value it
// read), else register_lost. Ok changes that reported no change and failed
// ones never join a chain: if the members' value needs one, no walk reaches
// it and every member is register_differs.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/fault_history.h"

namespace quend::support::fault {

inline std::string_view faultName(Fault fault) {
    switch (fault) {
    case Fault::unknown_token:
        return "unknown token";
    case Fault::token_twice:
        return "token applied twice";
    case Fault::read_token_missing:
        return "read token missing after healing";
    case Fault::acknowledged_lost:
        return "acknowledged write lost";
    case Fault::failed_write_visible:
        return "failed write visible";
    case Fault::missed_acknowledged:
        return "linearizable read missed an acknowledged write";
    case Fault::went_back:
        return "linearizable read went back behind an earlier read";
    case Fault::register_forked:
        return "register forked";
    case Fault::register_lost:
        return "register change lost";
    case Fault::register_differs:
        return "register differs";
    case Fault::two_leaders:
        return "two leaders in one ballot";
    case Fault::content_differs:
        return "content hash differs";
    case Fault::rebuild_differs:
        return "rebuild differs from image";
    }
    return "?";
}

namespace checker {

inline std::string millis(Nanos at) {
    char text[40];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(at) / 1e6);
    return text;
}
inline std::string span(Nanos invoke, Nanos complete) {
    return millis(invoke) + "-" + millis(complete) + " ms";
}
inline std::string_view outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::ok:
        return "ok";
    case Outcome::failed:
        return "failed";
    case Outcome::unknown:
        return "unknown";
    }
    return "?";
}

inline std::string writeText(const History& h, std::size_t i) {
    const Write& w = h.writes[i];
    return "write " + std::to_string(i) + " (client " + std::to_string(w.client) + ", token " + w.token +
           ", " + std::string(outcomeName(w.outcome)) + ", " + span(w.invoke, w.complete) + ")";
}
inline std::string readText(const History& h, std::size_t i) {
    const Read& r = h.reads[i];
    return std::string(levelName(r.level)) + " read " + std::to_string(i) + " (client " +
           std::to_string(r.client) + ", " + span(r.invoke, r.complete) + ")";
}
inline std::string registerText(const History& h, std::size_t i) {
    const RegisterOp& op = h.registers[i];
    std::string result(outcomeName(op.outcome));
    if (op.outcome == Outcome::ok) result += op.changed ? " changed" : " unchanged";
    return "register op " + std::to_string(i) + " (client " + std::to_string(op.client) + ", key " +
           std::to_string(op.key) + " from " + std::to_string(op.from) + " to " + std::to_string(op.to) +
           ", " + result + ", " + span(op.invoke, op.complete) + ")";
}
inline std::string memberText(const MemberState& m) { return "member " + std::to_string(m.id); }

inline bool changedOk(const RegisterOp& op) { return op.outcome == Outcome::ok && op.changed; }
inline bool mayHaveRun(const RegisterOp& op) { return changedOk(op) || op.outcome == Outcome::unknown; }

class Checker {
  public:
    Checker(const History& history, const std::vector<MemberState>& members, std::size_t max_reported)
        : h_(history), members_(members), max_(max_reported) {
        for (std::size_t i = 0; i < h_.writes.size(); i++) {
            auto [at, fresh] = by_token_.emplace(h_.writes[i].token, i);
            if (!fresh)
                add(Fault::token_twice,
                    writeText(h_, i) + " reuses the token of " + writeText(h_, at->second));
        }
    }

    // Unknown tokens, a token twice and tokens of failed writes in one list
    // of rows, a read's or a member's, named by `where`.
    void checkRows(const std::vector<std::string>& tokens, const std::string& where) {
        std::unordered_map<std::string_view, std::size_t> seen;
        for (const std::string& token : tokens) {
            const std::size_t count = ++seen[token];
            if (count > 1) {
                if (count == 2) add(Fault::token_twice, where + " holds token " + token + " twice");
                continue;
            }
            auto known = by_token_.find(token);
            if (known == by_token_.end())
                add(Fault::unknown_token, where + " holds token " + token + ", which no write wrote");
            else if (h_.writes[known->second].outcome == Outcome::failed)
                add(Fault::failed_write_visible,
                    where + " holds token " + token + " of failed " + writeText(h_, known->second));
        }
    }

    void checkAllRows() {
        for (std::size_t r = 0; r < h_.reads.size(); r++)
            checkRows(h_.reads[r].tokens, readText(h_, r));
        for (const MemberState& m : members_)
            checkRows(m.tokens, memberText(m));
    }

    // Every acknowledged write and every token a read returned on every
    // member.
    void checkMembers() {
        std::vector<std::pair<std::string_view, std::size_t>> returned; // token, first read
        std::unordered_set<std::string_view> listed;
        for (std::size_t r = 0; r < h_.reads.size(); r++)
            for (const std::string& token : h_.reads[r].tokens) {
                if (h_.reads[r].level == Level::any) break;
                const Write* w = writeOf(token);
                // Failed and unknown tokens have their own fault; an
                // acknowledged one is checked as such below.
                if (!w || w->outcome != Outcome::unknown) continue;
                if (listed.insert(token).second) returned.push_back({token, r});
            }
        for (const MemberState& m : members_) {
            std::unordered_set<std::string_view> rows(m.tokens.begin(), m.tokens.end());
            for (std::size_t i = 0; i < h_.writes.size(); i++)
                if (h_.writes[i].outcome == Outcome::ok && !rows.count(h_.writes[i].token))
                    add(Fault::acknowledged_lost, memberText(m) + " lacks acknowledged " + writeText(h_, i));
            for (const auto& [token, r] : returned)
                if (!rows.count(token))
                    add(Fault::read_token_missing, memberText(m) + " lacks token " + std::string(token) +
                                                       " returned by " + readText(h_, r));
        }
    }

    // Linearizable reads in the order they were sent, each against the
    // writes acknowledged and the reads completed before it was sent.
    void checkLinearizableReads() {
        std::vector<std::size_t> acks, by_complete, by_invoke;
        for (std::size_t i = 0; i < h_.writes.size(); i++)
            if (h_.writes[i].outcome == Outcome::ok) acks.push_back(i);
        std::sort(acks.begin(), acks.end(), [&](std::size_t a, std::size_t b) {
            return h_.writes[a].complete < h_.writes[b].complete;
        });
        for (std::size_t r = 0; r < h_.reads.size(); r++) {
            by_complete.push_back(r);
            if (h_.reads[r].level == Level::linearizable) by_invoke.push_back(r);
        }
        std::sort(by_complete.begin(), by_complete.end(),
                  [&](std::size_t a, std::size_t b) { return h_.reads[a].complete < h_.reads[b].complete; });
        std::sort(by_invoke.begin(), by_invoke.end(),
                  [&](std::size_t a, std::size_t b) { return h_.reads[a].invoke < h_.reads[b].invoke; });

        std::size_t acked = 0, next_read = 0;
        std::vector<std::pair<std::string_view, std::size_t>> shown; // token, earliest read showing it
        std::unordered_set<std::string_view> listed;
        for (std::size_t r : by_invoke) {
            const Read& read = h_.reads[r];
            while (acked < acks.size() && h_.writes[acks[acked]].complete < read.invoke)
                acked++;
            while (next_read < by_complete.size() &&
                   h_.reads[by_complete[next_read]].complete < read.invoke) {
                const std::size_t earlier = by_complete[next_read++];
                if (h_.reads[earlier].level == Level::any) continue;
                for (const std::string& token : h_.reads[earlier].tokens) {
                    const Write* w = writeOf(token);
                    if (w && w->outcome != Outcome::failed && listed.insert(token).second)
                        shown.push_back({token, earlier});
                }
            }
            std::unordered_set<std::string_view> mine(read.tokens.begin(), read.tokens.end());

            std::optional<std::size_t> first;
            std::size_t missing = 0;
            for (std::size_t k = 0; k < acked; k++)
                if (!mine.count(h_.writes[acks[k]].token)) {
                    if (!first) first = acks[k];
                    missing++;
                }
            if (first)
                add(Fault::missed_acknowledged, readText(h_, r) + " lacks " + writeText(h_, *first) +
                                                    ", acknowledged before the read was sent" +
                                                    more(missing));

            std::optional<std::pair<std::string_view, std::size_t>> behind;
            missing = 0;
            for (const auto& entry : shown) {
                const Write* w = writeOf(entry.first);
                if (mine.count(entry.first) || (w->outcome == Outcome::ok && w->complete < read.invoke))
                    continue;
                if (!behind) behind = entry;
                missing++;
            }
            if (behind)
                add(Fault::went_back, readText(h_, r) + " lacks token " + std::string(behind->first) +
                                          ", shown by " + readText(h_, behind->second) +
                                          " before the read was sent" + more(missing));
        }
    }

    void checkRegisters() {
        std::map<std::int64_t, std::int64_t> initial;
        for (const auto& [key, value] : h_.register_initial)
            initial.emplace(key, value);
        std::map<std::int64_t, std::vector<std::size_t>> ops;
        for (std::size_t i = 0; i < h_.registers.size(); i++)
            ops[h_.registers[i].key].push_back(i);
        for (const auto& [key, value] : initial) {
            auto found = ops.find(key);
            checkRegister(key, value, found == ops.end() ? std::vector<std::size_t>{} : found->second);
        }
        for (const auto& [key, list] : ops)
            if (!initial.count(key))
                for (std::size_t i : list)
                    if (changedOk(h_.registers[i]))
                        add(Fault::register_lost, registerText(h_, i) + " changed a register never created");
    }

    void checkLeaders() {
        std::map<std::uint64_t, std::size_t> first; // ballot -> sample
        std::set<std::uint64_t> reported;
        for (std::size_t i = 0; i < h_.leaders.size(); i++) {
            const LeaderSample& s = h_.leaders[i];
            auto [at, fresh] = first.emplace(s.ballot, i);
            const LeaderSample& other = h_.leaders[at->second];
            if (fresh || other.member == s.member || !reported.insert(s.ballot).second) continue;
            add(Fault::two_leaders, "ballot " + std::to_string(s.ballot) + " led by member " +
                                        std::to_string(other.member) + " (at " + millis(other.at) +
                                        " ms) and member " + std::to_string(s.member) + " (at " +
                                        millis(s.at) + " ms)");
        }
    }

    void checkContent() {
        for (const MemberState& m : members_) {
            const MemberState& front = members_.front();
            if (m.content != front.content)
                add(Fault::content_differs, memberText(m) + " has content " + m.content + ", " +
                                                memberText(front) + " has " + front.content);
            // An empty rebuild digest: not measured on this member.
            if (!m.rebuilt_content.empty() && m.rebuilt_content != m.content)
                add(Fault::rebuild_differs, memberText(m) + " rebuilt content " + m.rebuilt_content +
                                                " from its journal, its image has " + m.content);
        }
    }

    std::vector<Violation> take() { return std::move(found_); }

  private:
    void add(Fault fault, std::string detail) {
        if (found_.size() < max_) found_.push_back({fault, std::move(detail)});
    }
    const Write* writeOf(std::string_view token) const {
        auto at = by_token_.find(token);
        return at == by_token_.end() ? nullptr : &h_.writes[at->second];
    }
    static std::string more(std::size_t missing) {
        return missing > 1 ? " (and " + std::to_string(missing - 1) + " more)" : "";
    }

    // The register ops (indexes into the history) that lead from `initial`
    // to `value`, first change first; nullopt when no chain of changes that
    // may have run reaches it.
    static std::optional<std::vector<std::size_t>>
    walkBack(const History& h, const std::unordered_map<std::int64_t, std::size_t>& into,
             std::int64_t initial, std::int64_t value) {
        std::vector<std::size_t> path;
        // A `to` reused by mistake could close a cycle; a chain never has
        // more changes than there are edges.
        for (std::size_t steps = 0; steps <= into.size(); steps++) {
            if (value == initial) {
                std::reverse(path.begin(), path.end());
                return path;
            }
            auto edge = into.find(value);
            if (edge == into.end()) return std::nullopt;
            path.push_back(edge->second);
            value = h.registers[edge->second].from;
        }
        return std::nullopt;
    }

    void checkRegister(std::int64_t key, std::int64_t initial, const std::vector<std::size_t>& ops) {
        std::unordered_map<std::int64_t, std::size_t> into; // to -> the op that may have written it
        for (std::size_t i : ops)
            if (mayHaveRun(h_.registers[i])) into.emplace(h_.registers[i].to, i);
        const std::string name = "register " + std::to_string(key);

        // Each member's value, and the chain's end: the value most members
        // hold among those a walk reaches.
        std::vector<std::optional<std::int64_t>> held;
        std::optional<std::size_t> end_member;
        std::size_t end_votes = 0;
        for (const MemberState& m : members_) {
            std::optional<std::int64_t> value;
            for (const auto& [k, v] : m.registers)
                if (k == key) value = v;
            held.push_back(value);
        }
        for (std::size_t i = 0; i < held.size(); i++) {
            if (!held[i] || !walkBack(h_, into, initial, *held[i])) continue;
            const auto votes = static_cast<std::size_t>(std::count(held.begin(), held.end(), held[i]));
            if (votes > end_votes) end_member = i, end_votes = votes;
        }

        std::optional<std::vector<std::size_t>> chain;
        std::int64_t end = initial;
        if (end_member) {
            end = *held[*end_member];
            chain = walkBack(h_, into, initial, end);
        }
        for (std::size_t i = 0; i < members_.size(); i++) {
            const std::string who = memberText(members_[i]);
            if (!held[i])
                add(Fault::register_differs, who + " has no row for " + name);
            else if (!end_member)
                add(Fault::register_differs, who + " has " + name + " = " + std::to_string(*held[i]) +
                                                 ", which no chain of changes from " +
                                                 std::to_string(initial) + " reaches");
            else if (*held[i] != end)
                add(Fault::register_differs, who + " has " + name + " = " + std::to_string(*held[i]) +
                                                 ", the chain of changes ends at " + std::to_string(end) +
                                                 " on " + memberText(members_[*end_member]));
        }

        // Acknowledged changes off the chain. Without a chain (no members,
        // or none a walk reaches) only two acknowledged changes from one
        // value can be judged.
        std::unordered_map<std::int64_t, std::size_t> leaves; // from -> the chain op leaving it
        std::unordered_set<std::size_t> on_chain;
        if (chain)
            for (std::size_t i : *chain) {
                leaves.emplace(h_.registers[i].from, i);
                on_chain.insert(i);
            }
        std::unordered_map<std::int64_t, std::vector<std::size_t>> off_chain; // from -> ok changes
        for (std::size_t i : ops)
            if (changedOk(h_.registers[i]) && !on_chain.count(i))
                off_chain[h_.registers[i].from].push_back(i);
        std::unordered_set<std::int64_t> forked;
        for (std::size_t i : ops) {
            const RegisterOp& op = h_.registers[i];
            if (!changedOk(op) || on_chain.count(i)) continue;
            const std::vector<std::size_t>& same = off_chain[op.from];
            std::optional<std::size_t> twin;
            if (auto leaving = leaves.find(op.from); leaving != leaves.end())
                twin = leaving->second;
            else if (same.size() > 1)
                twin = same[0] == i ? same[1] : same[0];
            if (twin) {
                if (forked.insert(op.from).second)
                    add(Fault::register_forked, registerText(h_, std::min(*twin, i)) + " and " +
                                                    registerText(h_, std::max(*twin, i)) + " both changed " +
                                                    name + " from " + std::to_string(op.from));
            } else if (chain) {
                add(Fault::register_lost, registerText(h_, i) + " is not on the chain of changes of " + name +
                                              " from " + std::to_string(initial) + " to " +
                                              std::to_string(end) + " on " +
                                              memberText(members_[*end_member]));
            }
        }
    }

    const History& h_;
    const std::vector<MemberState>& members_;
    std::size_t max_;
    std::unordered_map<std::string_view, std::size_t> by_token_; // token -> first write
    std::vector<Violation> found_;
};

} // namespace checker

inline std::vector<Violation> check(const History& history, const std::vector<MemberState>& members,
                                    std::size_t max_reported) {
    checker::Checker c(history, members, max_reported);
    c.checkAllRows();
    c.checkMembers();
    c.checkLinearizableReads();
    c.checkRegisters();
    c.checkLeaders();
    c.checkContent();
    return c.take();
}

} // namespace quend::support::fault
