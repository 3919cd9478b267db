// The recorded history of a cluster run under faults, and the checker that
// judges it once the cluster has healed.
//
// A history holds two kinds of operation, each with the times at which it
// was sent (`invoke`) and its answer arrived (`complete`), read from one
// monotonic clock shared by every thread of the run:
// - a write attempt: one try of one session sequence, inserting a token
//   that no other attempt uses. Attempts of a sequence are retried until one
//   is acknowledged; the acknowledged one may answer "replayed", so the row
//   that landed can carry the token of any attempt of that sequence.
// - a read that answered rows: its level ("leader" or "linearizable") and
//   the tokens it returned. Refused reads are not recorded.
//
// After healing, every member contributes the tokens of its whole table and
// its "hash" content digest. The checker then asks, in this order:
// - every token seen (in a read or on a member) was written by some attempt;
// - no read and no member holds a token twice or two tokens of one sequence
//   (each sequence applied once);
// - every token a read returned is on every member;
// - every acknowledged sequence has its row on every member;
// - a "linearizable" read shows a token of every sequence acknowledged
//   before it was sent, and every token of every read ("leader" ones
//   included, which show only chosen rows) that completed before it was
//   sent;
// - all members report the same content digest.
// "leader" reads are not held to the acknowledged writes: a deposed leader
// that has not yet heard of its successor may answer from an older prefix.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quend::support::linearizability {

// Nanoseconds since the run's origin on the steady clock.
using Nanos = std::int64_t;

enum class Level : std::uint8_t { leader, linearizable };

struct WriteAttempt {
    std::uint64_t session = 0;
    std::uint64_t sequence = 0;
    std::string token; // unique across the whole history
    Nanos invoke = 0;
    Nanos complete = 0;
    bool acknowledged = false; // answered "ok": the sequence is applied
};

struct Read {
    Level level = Level::linearizable;
    Nanos invoke = 0;
    Nanos complete = 0;
    std::vector<std::string> tokens; // as the reply listed them
};

struct History {
    std::vector<WriteAttempt> writes;
    std::vector<Read> reads;
};

// One member after healing.
struct MemberState {
    std::uint32_t id = 0;
    std::vector<std::string> tokens; // every row of the table
    std::string content;             // "hash" "content"
};

enum class Fault : std::uint8_t {
    unknown_token,       // a token no attempt wrote
    token_twice,         // one token in two rows
    sequence_twice,      // two tokens of one session sequence
    read_token_missing,  // a token a read returned is not on some member
    acknowledged_lost,   // an acknowledged sequence has no row on some member
    missed_acknowledged, // a linearizable read lacks a write acknowledged before it
    went_back,           // a linearizable read lacks a token an earlier read showed
    content_differs,     // members disagree on the content digest
};

inline std::string_view faultName(Fault fault) {
    switch (fault) {
    case Fault::unknown_token:
        return "unknown token";
    case Fault::token_twice:
        return "token applied twice";
    case Fault::sequence_twice:
        return "sequence applied twice";
    case Fault::read_token_missing:
        return "read token missing after healing";
    case Fault::acknowledged_lost:
        return "acknowledged write lost";
    case Fault::missed_acknowledged:
        return "linearizable read missed an acknowledged write";
    case Fault::went_back:
        return "linearizable read went back behind an earlier read";
    case Fault::content_differs:
        return "content hash differs";
    }
    return "?";
}

struct Violation {
    Fault fault;
    std::string detail;
};

// Collects operations from many threads against one clock.
class Recorder {
  public:
    Recorder() : origin_(std::chrono::steady_clock::now()) {}

    Nanos now() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                    origin_)
            .count();
    }
    void add(WriteAttempt attempt) {
        std::lock_guard<std::mutex> g(mutex_);
        history_.writes.push_back(std::move(attempt));
    }
    void add(Read read) {
        std::lock_guard<std::mutex> g(mutex_);
        history_.reads.push_back(std::move(read));
    }
    // The history so far; call once every recording thread has ended.
    History take() {
        std::lock_guard<std::mutex> g(mutex_);
        return std::move(history_);
    }

  private:
    std::chrono::steady_clock::time_point origin_;
    std::mutex mutex_;
    History history_;
};

namespace detail {

using SequenceKey = std::pair<std::uint64_t, std::uint64_t>; // session, sequence

inline std::string sequenceText(const SequenceKey& key) {
    return "session " + std::to_string(key.first) + " sequence " + std::to_string(key.second);
}

class Checker {
  public:
    Checker(const History& history, std::size_t max_reported) : history_(history), max_(max_reported) {
        for (std::size_t i = 0; i < history.writes.size(); i++) {
            const WriteAttempt& w = history.writes[i];
            if (!by_token_.emplace(w.token, SequenceKey{w.session, w.sequence}).second)
                add(Fault::token_twice, "two attempts wrote " + w.token);
            if (!w.acknowledged) continue;
            auto [at, fresh] = acknowledged_.emplace(SequenceKey{w.session, w.sequence}, w.complete);
            if (!fresh) at->second = std::min(at->second, w.complete);
        }
    }

    void add(Fault fault, std::string detail) {
        if (found_.size() < max_) found_.push_back({fault, std::move(detail)});
    }

    // Unknown tokens, a token twice and two tokens of a sequence in one list
    // of rows (a read's or a member's); `where` names it.
    void checkRows(const std::vector<std::string>& tokens, const std::string& where) {
        std::unordered_set<std::string_view> seen;
        std::map<SequenceKey, std::string_view> sequences;
        for (const std::string& token : tokens) {
            auto known = by_token_.find(token);
            if (known == by_token_.end()) {
                add(Fault::unknown_token, where + " holds " + token);
                continue;
            }
            if (!seen.insert(token).second) {
                add(Fault::token_twice, where + " holds " + token + " twice");
                continue;
            }
            auto [at, fresh] = sequences.emplace(known->second, token);
            if (!fresh)
                add(Fault::sequence_twice, where + " holds " + std::string(at->second) + " and " + token +
                                               " of " + sequenceText(known->second));
        }
    }

    void checkMembers(const std::vector<MemberState>& members) {
        for (const MemberState& m : members) {
            const std::string where = "member " + std::to_string(m.id);
            checkRows(m.tokens, where);
            std::unordered_set<std::string_view> rows(m.tokens.begin(), m.tokens.end());
            std::set<SequenceKey> landed;
            for (const std::string& token : m.tokens)
                if (auto known = by_token_.find(token); known != by_token_.end())
                    landed.insert(known->second);
            for (const auto& [key, at] : acknowledged_)
                if (!landed.count(key)) add(Fault::acknowledged_lost, where + " lacks " + sequenceText(key));
            for (std::size_t r = 0; r < history_.reads.size(); r++)
                for (const std::string& token : history_.reads[r].tokens)
                    if (!rows.count(token))
                        add(Fault::read_token_missing,
                            where + " lacks " + token + " returned by read " + std::to_string(r));
            if (m.content != members.front().content)
                add(Fault::content_differs, where + " has " + m.content + ", member " +
                                                std::to_string(members.front().id) + " has " +
                                                members.front().content);
        }
    }

    // Linearizable reads in the order they were sent, against the prefix of
    // acknowledgements and completed reads that came before each.
    void checkLinearizableReads() {
        std::vector<std::pair<Nanos, SequenceKey>> acks;
        for (const auto& [key, at] : acknowledged_)
            acks.push_back({at, key});
        std::sort(acks.begin(), acks.end());
        std::vector<std::size_t> by_complete, by_invoke;
        for (std::size_t r = 0; r < history_.reads.size(); r++) {
            by_complete.push_back(r);
            if (history_.reads[r].level == Level::linearizable) by_invoke.push_back(r);
        }
        std::sort(by_complete.begin(), by_complete.end(), [&](std::size_t a, std::size_t b) {
            return history_.reads[a].complete < history_.reads[b].complete;
        });
        std::sort(by_invoke.begin(), by_invoke.end(), [&](std::size_t a, std::size_t b) {
            return history_.reads[a].invoke < history_.reads[b].invoke;
        });

        std::size_t next_ack = 0, next_read = 0;
        std::vector<SequenceKey> required;                       // acknowledged before
        std::unordered_map<std::string_view, std::size_t> shown; // token -> a read that showed it
        for (std::size_t r : by_invoke) {
            const Read& read = history_.reads[r];
            while (next_ack < acks.size() && acks[next_ack].first < read.invoke)
                required.push_back(acks[next_ack++].second);
            while (next_read < by_complete.size() &&
                   history_.reads[by_complete[next_read]].complete < read.invoke) {
                std::size_t earlier = by_complete[next_read++];
                for (const std::string& token : history_.reads[earlier].tokens)
                    shown.emplace(token, earlier);
            }
            std::unordered_set<std::string_view> mine(read.tokens.begin(), read.tokens.end());
            std::set<SequenceKey> landed;
            for (const std::string& token : read.tokens)
                if (auto known = by_token_.find(token); known != by_token_.end())
                    landed.insert(known->second);
            for (const SequenceKey& key : required)
                if (!landed.count(key)) {
                    add(Fault::missed_acknowledged,
                        "read " + std::to_string(r) + " lacks " + sequenceText(key));
                    break;
                }
            for (const auto& [token, earlier] : shown)
                if (!mine.count(token)) {
                    add(Fault::went_back, "read " + std::to_string(r) + " lacks " + std::string(token) +
                                              " shown by read " + std::to_string(earlier));
                    break;
                }
        }
    }

    std::vector<Violation> take() { return std::move(found_); }

  private:
    const History& history_;
    std::size_t max_;
    std::unordered_map<std::string, SequenceKey> by_token_;
    std::map<SequenceKey, Nanos> acknowledged_; // earliest acknowledgement
    std::vector<Violation> found_;
};

} // namespace detail

// Every violation of the history against the healed members, the first
// `max_reported` of them; empty when the run was sound.
inline std::vector<Violation> check(const History& history, const std::vector<MemberState>& members,
                                    std::size_t max_reported = 20) {
    detail::Checker checker(history, max_reported);
    for (std::size_t r = 0; r < history.reads.size(); r++)
        checker.checkRows(history.reads[r].tokens, "read " + std::to_string(r));
    if (!members.empty()) checker.checkMembers(members);
    checker.checkLinearizableReads();
    return checker.take();
}

} // namespace quend::support::linearizability
