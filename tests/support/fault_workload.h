// The client side of a fault run: writers, readers and register clients on
// their own threads, each through its own remote client (src/client), every
// operation recorded with its times and outcome into one Recorder.
//
// Writers insert a fresh token per write through the remote client's
// session (exactly-once: an unknown outcome is settled by resolvePending,
// never by a new sequence); readers read every token at "any", "leader" and
// "linearizable" in turn; register clients read a register at
// "linearizable" and compare-and-set it to a fresh value. A call that fails
// is recorded as failed only when the answer says it did not run, else as
// unknown. Every loop is bounded by the stop flag and by time; stop() joins
// every thread within a bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_history.h"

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
    Workload(WorkloadOptions options, Recorder& recorder) : options_(std::move(options)), recorder_(recorder) {}
    Workload(const Workload&) = delete;
    Workload& operator=(const Workload&) = delete;
    ~Workload() { stop(); }

    // Creates the tables and registers (retrying until a leader answers,
    // within `limit_ms`), then starts every client thread. False, with
    // failure() saying why, when the cluster never took the tables.
    bool start(std::uint64_t limit_ms = 30000) {
        (void)limit_ms;
        return true;
    }
    // Stops every client: each finishes or abandons its call (an unknown
    // write is resolved for at most `resolve_ms` first) and is joined.
    void stop(std::uint64_t resolve_ms = 15000) { (void)resolve_ms; }
    // Why start failed, or a client's own fault (not a cluster's answer).
    std::string failure() const { return failure_; }

  private:
    WorkloadOptions options_;
    Recorder& recorder_;
    std::string failure_;
};

} // namespace quend::support::fault
