// One client of a fault run: its own I/O runtime and remote client (so its
// own session), its seeded choices, and the loops of a writer, a reader and
// a register client that record every operation into the run's Recorder.
//
// Outcomes: a call is ok when it answered success; failed only when a
// member refused it in a way that proves it did not run ("sql",
// "bad_request", "forbidden", "too_large"); anything else is unknown. A
// "session" refusal is unknown too: it can follow a commit whose stored
// result expired. An unknown write left pending in the remote client is
// resolved by resending its identical request (resolvePending), never by a
// new sequence, so one recorded operation is one write however often it was
// sent; a later success makes it ok with the resolution's completion time.
//
// Bounds: every loop ends on the shared stop flag or the run's time limit;
// after a stop a pending write is resolved until the stop's resolve
// deadline only, and each remote call ends within its operation timeout.
// Refused reads are not recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/remote.h"
#include "platform/io.h"
#include "support/fault_history.h"
#include "support/time_scale.h"

namespace quend::support::fault {

// Every remote call ends within this (a write's resends included), so a
// stop waits at most one call past its resolve deadline.
inline constexpr std::uint64_t client_operation_timeout_ms = 3000;
inline constexpr std::uint64_t client_connect_timeout_ms = 3000;
// One slot for writes and one for reads: each client is one thread, and a
// default pool (a slot per read) would let seven clients fill a leader's
// connection limit and lock out the runner's own "status" calls.
inline constexpr std::size_t client_pool_size = 2;
// A safety bound on a client loop when nobody stops it.
inline constexpr std::uint64_t client_max_run_ms = 600000;
// The seeded pause between two operations of one client.
inline constexpr std::uint64_t client_min_pause_ms = 2;
inline constexpr std::uint64_t client_max_pause_ms = 8;
// Between two resolution attempts of a pending write, and between setup
// retries.
inline constexpr std::uint64_t resolve_pause_ms = 100;
// Register values are client * register_value_stride + n: unique per run.
inline constexpr std::int64_t register_value_stride = 1'000'000'000;

inline constexpr std::string_view insert_token_sql = "insert into fault_writes(token) values(?)";
inline constexpr std::string_view read_register_sql = "select v from fault_registers where k = ?";
inline constexpr std::string_view update_register_sql =
    "update fault_registers set v = ? where k = ? and v = ?";
inline constexpr std::string_view create_register_sql =
    "insert or replace into fault_registers(k, v) values(?, 0)";

enum class ClientRole : std::uint8_t { writer, reader, register_client };

// What every client thread reads: the stop flag and, once it is set, the
// time (on the recorder's clock) after which a pending write is abandoned.
// While `writes_held` is set, writers and register clients start nothing
// new; `writes_in_flight` counts the writes they have started and not
// finished.
struct StopSignal {
    std::atomic<bool> stopped{false};
    std::atomic<Nanos> resolve_until{0};
    std::atomic<bool> writes_held{false};
    mutable std::atomic<int> writes_in_flight{0}; // the clients hold the signal const
};

inline remote::Value integerValue(std::int64_t v) {
    remote::Value value;
    value.tag = remote::Value::Tag::integer;
    value.integer = v;
    return value;
}

inline remote::Value textValue(std::string_view text) {
    remote::Value value;
    value.tag = remote::Value::Tag::text;
    value.bytes = remote::textBytes(text);
    return value;
}

// A refusal after which the call certainly did not run and never will.
inline bool refusalProvesNotRun(Error error, const remote::ServerError& server) {
    if (error != Error::ServerRejected) return false;
    const std::string_view code = server.code();
    return code == "sql" || code == "bad_request" || code == "forbidden" || code == "too_large";
}

struct RemoteEndpoints {
    const std::vector<std::string>* seeds = nullptr;
    std::string_view cert_path;
    std::string_view key_path;
    std::string_view ca_path;
};

// One remote client and the runtime it works through; the remote goes
// first, closed when any call was made.
struct RemoteHolder {
    std::unique_ptr<io::Runtime> rt = std::make_unique<io::Runtime>();
    std::unique_ptr<remote::Remote> remote;

    RemoteHolder() = default;
    RemoteHolder(const RemoteHolder&) = delete;
    RemoteHolder& operator=(const RemoteHolder&) = delete;
    ~RemoteHolder() { close(); }

    // Opens, retried every pause until `until` (steady clock). The error of
    // the last attempt when none succeeded.
    Status open(const RemoteEndpoints& at, std::chrono::steady_clock::time_point until) {
        std::vector<std::string_view> seeds(at.seeds->begin(), at.seeds->end());
        remote::OpenOptions options;
        options.seeds = seeds;
        options.tls = tls::Config{at.cert_path, at.key_path, at.ca_path};
        options.connect_timeout_ms = client_connect_timeout_ms;
        options.operation_timeout_ms = client_operation_timeout_ms;
        options.pool_size = client_pool_size;
        Error last = Error::Timeout;
        for (int attempt = 0; attempt < 10000 && std::chrono::steady_clock::now() < until; attempt++) {
            auto opened = remote::Remote::open(*rt, options);
            if (opened.ok()) {
                remote = std::move(opened.value());
                return okStatus();
            }
            last = opened.error();
            std::this_thread::sleep_for(std::chrono::milliseconds(resolve_pause_ms));
        }
        return last;
    }

    void close() {
        if (!remote) return;
        remote->close();
        remote.reset();
    }
};

// Where a write settled: its outcome, when it was known, and the changes it
// reported (meaningful when ok).
struct Settled {
    Outcome outcome = Outcome::unknown;
    Nanos complete = 0;
    std::int64_t changes = 0;
};

class FaultClient {
  public:
    FaultClient(std::uint32_t id, ClientRole role, std::uint64_t seed, std::size_t registers,
                Recorder& recorder, const StopSignal& stop)
        : id_(id), role_(role), registers_(registers), recorder_(recorder), stop_(stop),
          rng_(seed * 0x9E3779B97F4A7C15ull + id) {}
    FaultClient(const FaultClient&) = delete;
    FaultClient& operator=(const FaultClient&) = delete;

    Status open(const RemoteEndpoints& at, std::chrono::steady_clock::time_point until) {
        return holder_.open(at, until);
    }
    // The client's loop; returns when stopped (or at the safety bound).
    void run() {
        const auto end =
            std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(client_max_run_ms));
        while (!stop_.stopped.load() && std::chrono::steady_clock::now() < end) {
            if (role_ == ClientRole::reader) {
                readOnce();
            } else {
                stop_.writes_in_flight++;
                if (!stop_.writes_held.load()) role_ == ClientRole::writer ? writeOnce() : registerOnce();
                stop_.writes_in_flight--;
            }
            pause();
        }
    }
    // After run() has returned.
    void close() { holder_.close(); }
    // A fault of the client itself (an answer it could not read), not a
    // cluster's refusal; empty when none.
    std::string failure() const {
        std::lock_guard<std::mutex> g(failure_mutex_);
        return failure_;
    }

  private:
    void fail(std::string why) {
        std::lock_guard<std::mutex> g(failure_mutex_);
        if (failure_.empty()) failure_ = std::move(why);
    }

    void pause() {
        std::uniform_int_distribution<std::uint64_t> ms(client_min_pause_ms, client_max_pause_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng_)));
    }

    bool resolveAllowed() const {
        return !stop_.stopped.load() || recorder_.now() < stop_.resolve_until.load();
    }

    // One write through the session, settled as far as the bounds allow.
    Settled write(std::string_view sql, std::span<const remote::Value> params) {
        remote::ServerError server;
        auto done = holder_.remote->exec(sql, params, server);
        Settled s;
        s.complete = recorder_.now();
        if (done.ok()) {
            s.outcome = Outcome::ok;
            s.changes = done.value().changes;
            return s;
        }
        if (refusalProvesNotRun(done.error(), server)) {
            s.outcome = Outcome::failed;
            return s;
        }
        // Unknown; a write left pending is resent until it settles.
        for (int attempt = 0; attempt < 100000 && holder_.remote->hasPending() && resolveAllowed();
             attempt++) {
            remote::ServerError again;
            auto resolved = holder_.remote->resolvePending(again);
            s.complete = recorder_.now();
            if (resolved.ok()) {
                s.outcome = Outcome::ok;
                s.changes = resolved.value().changes;
                return s;
            }
            if (resolved.error() != Error::WritePending) {
                if (refusalProvesNotRun(resolved.error(), again)) s.outcome = Outcome::failed;
                return s;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(resolve_pause_ms));
        }
        return s;
    }

    void writeOnce() {
        Write w;
        w.client = id_;
        w.token = "c" + std::to_string(id_) + "-" + std::to_string(next_++);
        const remote::Value params[] = {textValue(w.token)};
        w.invoke = recorder_.now();
        const Settled s = write(insert_token_sql, params);
        w.complete = s.complete;
        w.outcome = s.outcome;
        recorder_.add(std::move(w));
    }

    void readOnce() {
        std::uniform_int_distribution<int> pick(0, 2);
        Read r;
        r.client = id_;
        r.level = Level(pick(rng_));
        auto request = remote::buildQueryRequest(member_tokens_sql, {}, r.level, 0);
        if (!request.ok()) return fail("query request: " + std::string(errorName(request.error())));
        remote::ServerError server;
        r.invoke = recorder_.now();
        auto answer = holder_.remote->query(request.value(), r.level, server);
        r.complete = recorder_.now();
        if (!answer.ok()) return;
        r.tokens.reserve(answer->rows.size());
        for (const remote::Row& row : answer->rows) {
            if (row.size() != 1 || row[0].tag != remote::Value::Tag::text)
                return fail("a token row that is not one text");
            r.tokens.emplace_back(reinterpret_cast<const char*>(row[0].bytes.data()), row[0].bytes.size());
        }
        recorder_.add(std::move(r));
    }

    // The register's value at "linearizable", or nullopt when refused.
    std::optional<std::int64_t> readRegister(std::int64_t key) {
        const remote::Value params[] = {integerValue(key)};
        auto request = remote::buildQueryRequest(read_register_sql, params, remote::Level::linearizable, 0);
        if (!request.ok()) {
            fail("query request: " + std::string(errorName(request.error())));
            return std::nullopt;
        }
        remote::ServerError server;
        auto answer = holder_.remote->query(request.value(), remote::Level::linearizable, server);
        if (!answer.ok()) return std::nullopt;
        if (answer->rows.size() != 1 || answer->rows[0].size() != 1 ||
            answer->rows[0][0].tag != remote::Value::Tag::integer) {
            fail("register " + std::to_string(key) + " read is not one integer");
            return std::nullopt;
        }
        return answer->rows[0][0].integer;
    }

    void registerOnce() {
        std::uniform_int_distribution<std::int64_t> pick(1, std::int64_t(registers_));
        RegisterOp op;
        op.client = id_;
        op.key = pick(rng_);
        const auto from = readRegister(op.key);
        if (!from) return;
        op.from = *from;
        op.to = std::int64_t(id_) * register_value_stride + std::int64_t(next_++);
        const remote::Value params[] = {integerValue(op.to), integerValue(op.key), integerValue(op.from)};
        op.invoke = recorder_.now();
        const Settled s = write(update_register_sql, params);
        op.complete = s.complete;
        op.outcome = s.outcome;
        op.changed = s.outcome == Outcome::ok && s.changes == 1;
        recorder_.add(op);
    }

    std::uint32_t id_;
    ClientRole role_;
    std::size_t registers_;
    Recorder& recorder_;
    const StopSignal& stop_;
    std::mt19937_64 rng_;
    std::uint64_t next_ = 1;
    RemoteHolder holder_;
    mutable std::mutex failure_mutex_;
    std::string failure_;
};

} // namespace quend::support::fault
