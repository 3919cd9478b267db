// The recorded history of a cluster run under faults, the state of every
// member once the cluster has healed, and the checker that judges them.
//
// Every operation carries the times at which it was sent (`invoke`) and its
// answer arrived (`complete`), read from one monotonic clock shared by every
// thread of the run, and its outcome:
// - ok: the cluster answered that it ran (for a write, it is applied);
// - failed: the cluster answered that it did not run and never will;
// - unknown: no answer settled it (a lost connection, a timeout, a write
//   still pending); it may or may not have run.
//
// Operations:
// - a write: one insert of a token no other write uses into "fault_writes",
//   through a remote client's session (the client resends the identical
//   request while the outcome is unknown, so one write is one token however
//   often it was sent);
// - a read that answered rows, at "any", "leader" or "linearizable": the
//   tokens it returned (refused reads are not recorded);
// - a register operation: a compare-and-set on one row of
//   "fault_registers" from the value the client read to a value no other
//   operation writes, with whether it reported a change;
// - a leader sample: a member that answered "status" as leader of a ballot.
//
// The checker asks (details in its own comments): every token seen was
// written; no token twice anywhere (each write applied once, retries
// included); every token a read returned is on every member; every
// acknowledged write is on every member; no failed write anywhere (no dirty
// read); a "linearizable" read shows every write acknowledged before it was
// sent and every token of every read that completed before it was sent;
// register changes form one chain per register that holds every
// acknowledged change and ends at the members' value; at most one leader
// per ballot; every member has the same content digest, equal to the digest
// of its image rebuilt from its own journal.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/remote.h"

namespace quend::support::fault {

// The workload's tables, created once by the workload before any fault.
inline constexpr std::string_view writes_table_sql = "create table if not exists fault_writes(token text not null)";
inline constexpr std::string_view registers_table_sql =
    "create table if not exists fault_registers(k integer primary key, v integer not null)";
// What the runner reads from every member after healing ("any" level).
inline constexpr std::string_view member_tokens_sql = "select token from fault_writes order by rowid";
inline constexpr std::string_view member_registers_sql = "select k, v from fault_registers order by k";

// Nanoseconds since the run's origin on the steady clock.
using Nanos = std::int64_t;

enum class Outcome : std::uint8_t { ok, failed, unknown };
// The read levels, as the remote client names them.
using Level = remote::Level;

struct Write {
    std::uint32_t client = 0;
    std::string token; // unique across the whole history
    Nanos invoke = 0;
    Nanos complete = 0;
    Outcome outcome = Outcome::unknown;
};

struct Read {
    std::uint32_t client = 0;
    Level level = Level::linearizable;
    Nanos invoke = 0;
    Nanos complete = 0;
    std::vector<std::string> tokens; // as the reply listed them
};

// One compare-and-set: `update fault_registers set v = to where k = key and
// v = from`. `changed` is meaningful only for an ok outcome.
struct RegisterOp {
    std::uint32_t client = 0;
    std::int64_t key = 0;
    std::int64_t from = 0;
    std::int64_t to = 0; // unique across the whole history
    Nanos invoke = 0;
    Nanos complete = 0;
    Outcome outcome = Outcome::unknown;
    bool changed = false;
};

// A member that answered "status" as leader of `ballot` at `at`.
struct LeaderSample {
    std::uint32_t member = 0;
    std::uint64_t ballot = 0;
    Nanos at = 0;
};

struct History {
    std::vector<Write> writes;
    std::vector<Read> reads;
    std::vector<RegisterOp> registers;
    std::vector<LeaderSample> leaders;
    // Every register's first value, as the workload created it.
    std::vector<std::pair<std::int64_t, std::int64_t>> register_initial;
};

// One member after healing.
struct MemberState {
    std::uint32_t id = 0;
    std::vector<std::string> tokens;                               // every row of fault_writes
    std::vector<std::pair<std::int64_t, std::int64_t>> registers; // (k, v) of fault_registers
    std::string content;                                           // "hash" "content"
    std::string rebuilt_content; // the digest of the image rebuilt from its journal
};

enum class Fault : std::uint8_t {
    unknown_token,        // a token no write wrote
    token_twice,          // one token in two rows
    read_token_missing,   // a token a read returned is not on some member
    acknowledged_lost,    // an acknowledged write has no row on some member
    failed_write_visible, // a write that failed shows in a read or on a member
    missed_acknowledged,  // a linearizable read lacks a write acknowledged before it
    went_back,            // a linearizable read lacks a token an earlier read showed
    register_forked,      // two changes of one register applied from the same value
    register_lost,        // an acknowledged change is not on its register's chain
    register_differs,     // a member's register value is not the chain's end
    two_leaders,          // two members led one ballot
    content_differs,      // members disagree on the content digest
    rebuild_differs,      // a member's image differs from its journal's rebuild
};

std::string_view faultName(Fault fault);

struct Violation {
    Fault fault;
    std::string detail;
};

// Collects operations from many threads against one clock.
class Recorder {
  public:
    Recorder() : origin_(std::chrono::steady_clock::now()) {}

    Nanos now() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin_)
            .count();
    }
    void add(Write write) {
        std::lock_guard<std::mutex> g(mutex_);
        history_.writes.push_back(std::move(write));
    }
    void add(Read read) {
        std::lock_guard<std::mutex> g(mutex_);
        history_.reads.push_back(std::move(read));
    }
    void add(RegisterOp op) {
        std::lock_guard<std::mutex> g(mutex_);
        history_.registers.push_back(op);
    }
    void add(LeaderSample sample) {
        std::lock_guard<std::mutex> g(mutex_);
        history_.leaders.push_back(sample);
    }
    void registerCreated(std::int64_t key, std::int64_t value) {
        std::lock_guard<std::mutex> g(mutex_);
        history_.register_initial.push_back({key, value});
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

// Every violation of the history against the healed members, the first
// `max_reported` of them; empty when the run was sound.
std::vector<Violation> check(const History& history, const std::vector<MemberState>& members,
                             std::size_t max_reported = 20);

} // namespace quend::support::fault

// The bodies of faultName and check.
#include "support/fault_checker.h"
