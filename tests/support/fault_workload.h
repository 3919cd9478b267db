// The client side of a fault run: writers, readers and register clients on
// their own threads, each through its own remote client (src/client), every
// operation recorded with its times and outcome into one Recorder.
//
// Writers insert a fresh token per write through the remote client's
// session (exactly-once: an unknown outcome is settled by resolvePending,
// never by a new sequence); readers read every token at a seeded choice of
// "any", "leader" and "linearizable"; register clients read a register at
// "linearizable" and compare-and-set it to a fresh value. A call that fails
// is recorded as failed only when the answer says it did not run, else as
// unknown. Every loop is bounded by the stop flag and by time; stop() joins
// every thread within a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_clients.h"
#include "support/fault_history.h"
#include "support/time_scale.h"

namespace quend::support::fault {

struct WorkloadOptions {
    std::vector<std::string> seeds; // every member's client address, "127.0.0.1:PORT"
    // The clients' identity: PEM paths of a certificate the members accept
    // for clients, its key and the CA.
    std::string cert_path;
    std::string key_path;
    std::string ca_path;
    std::size_t writers = 3;
    std::size_t readers = 2;
    std::size_t register_clients = 2;
    std::size_t registers = 4;
    std::uint64_t seed = 1; // choices of the clients (levels, keys, pauses)
};

class Workload {
  public:
    Workload(WorkloadOptions options, Recorder& recorder)
        : options_(std::move(options)), recorder_(recorder) {}
    Workload(const Workload&) = delete;
    Workload& operator=(const Workload&) = delete;
    ~Workload() { stop(); }

    // Creates the tables and registers (retrying until a leader answers,
    // within `limit_ms`, scaled), then starts every client thread. False,
    // with failure() saying why, when the cluster never took the tables.
    bool start(std::uint64_t limit_ms = 30000) {
        // One run per workload: a stopped one stays stopped.
        QD_ASSERT(clients_.empty() && threads_.empty() && !stop_.stopped.load());
        const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(limit_ms));
        if (!createTables(until)) return false;
        std::uint32_t id = 1;
        const auto add = [&](std::size_t count, ClientRole role) {
            for (std::size_t i = 0; i < count; i++)
                clients_.push_back(std::make_unique<FaultClient>(id++, role, options_.seed,
                                                                 options_.registers, recorder_, stop_));
        };
        add(options_.writers, ClientRole::writer);
        add(options_.readers, ClientRole::reader);
        if (options_.registers != 0) add(options_.register_clients, ClientRole::register_client);
        // Every client is open before any thread starts, so a failure here
        // leaves nothing running.
        for (auto& client : clients_) {
            const Status opened = client->open(endpoints(), until);
            if (!opened.ok()) {
                setFailure("client open: " + std::string(errorName(opened.error())));
                clients_.clear();
                return false;
            }
        }
        for (auto& client : clients_)
            threads_.emplace_back([c = client.get()] { c->run(); });
        return true;
    }
    // Stops every client: each finishes or abandons its call (an unknown
    // write is resolved for at most `resolve_ms`, scaled, first) and is
    // joined.
    void stop(std::uint64_t resolve_ms = 15000) {
        if (clients_.empty()) return;
        stop_.resolve_until.store(recorder_.now() +
                                  Nanos(scaled(std::chrono::milliseconds(resolve_ms)).count()) * 1000000);
        stop_.stopped.store(true);
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
        for (auto& client : clients_) {
            client->close();
            if (const std::string why = client->failure(); !why.empty()) setFailure(why);
        }
        clients_.clear();
    }
    // Holds or releases the writers and register clients (readers go on).
    // holdWrites(true) returns once no write is under way, or false after
    // `limit_ms`, scaled, with one still out.
    bool holdWrites(bool hold, std::uint64_t limit_ms = 5000) {
        stop_.writes_held.store(hold);
        if (!hold) return true;
        const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(limit_ms));
        while (stop_.writes_in_flight.load() != 0)
            if (std::chrono::steady_clock::now() >= end) return false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }
    // Why start failed, or a client's own fault (not a cluster's answer).
    std::string failure() const {
        std::lock_guard<std::mutex> g(failure_mutex_);
        return failure_;
    }

  private:
    RemoteEndpoints endpoints() const {
        return {&options_.seeds, options_.cert_path, options_.key_path, options_.ca_path};
    }

    void setFailure(std::string why) {
        std::lock_guard<std::mutex> g(failure_mutex_);
        if (failure_.empty()) failure_ = std::move(why);
    }

    // One statement that may be repeated without harm, until it ran: a
    // pending outcome is resolved through the session first, any other
    // failure short of a refusal that proves it cannot run is tried again.
    bool execUntilRan(RemoteHolder& setup, std::string_view sql, std::span<const remote::Value> params,
                      std::chrono::steady_clock::time_point until) {
        Error last = Error::Timeout;
        std::string refusal;
        for (int attempt = 0; attempt < 10000 && std::chrono::steady_clock::now() < until; attempt++) {
            remote::ServerError server;
            auto done = setup.remote->hasPending() ? setup.remote->resolvePending(server)
                                                   : setup.remote->exec(sql, params, server);
            if (done.ok() && !setup.remote->hasPending()) return true;
            if (!done.ok()) {
                last = done.error();
                refusal = std::string(server.code()) + " " + std::string(server.message());
                if (refusalProvesNotRun(done.error(), server)) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(resolve_pause_ms));
        }
        setFailure("setup \"" + std::string(sql) + "\": " + errorName(last) +
                   (last == Error::ServerRejected ? " " + refusal : ""));
        return false;
    }

    bool createTables(std::chrono::steady_clock::time_point until) {
        RemoteHolder setup;
        if (const Status opened = setup.open(endpoints(), until); !opened.ok()) {
            setFailure("setup open: " + std::string(errorName(opened.error())));
            return false;
        }
        if (!execUntilRan(setup, writes_table_sql, {}, until)) return false;
        if (!execUntilRan(setup, registers_table_sql, {}, until)) return false;
        for (std::size_t k = 1; k <= options_.registers; k++) {
            const remote::Value params[] = {integerValue(std::int64_t(k))};
            if (!execUntilRan(setup, create_register_sql, params, until)) return false;
            recorder_.registerCreated(std::int64_t(k), 0);
        }
        return true;
    }

    WorkloadOptions options_;
    Recorder& recorder_;
    StopSignal stop_;
    std::vector<std::unique_ptr<FaultClient>> clients_;
    std::vector<std::thread> threads_;
    mutable std::mutex failure_mutex_;
    std::string failure_;
};

} // namespace quend::support::fault
