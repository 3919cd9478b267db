// The waiters of requests that wait on the replication pump: each lives in
// the waiting request's own stack frame, is registered with the server only
// while the request waits, and is woken through its own condition on the
// server mutex. The pump decides every outcome; the request only reads it.
#pragma once

#include <array>
#include <cstdint>

#include "base/cursor.h"
#include "base/result.h"
#include "codec/digest.h"
#include "paxos/src/protocol.h"
#include "platform/io.h"

namespace quend::server {
class Server;
}

namespace quend::server_waiters {

enum class WriteOutcome : std::uint8_t { pending = 0, committed = 1, conflict = 2 };

// The gate holder's wait for its batch to be chosen and applied.
struct WriteWaiter {
    U128 batch_id = 0;
    std::uint64_t slot = 0;
    io::Condition cond;
    WriteOutcome outcome = WriteOutcome::pending;

    // With the server mutex held: committed is success; conflict, a failed
    // or stopping server is Ambiguous; more than 10 s from `start_tick` is
    // OpTimeout.
    Status awaitOutcome(server::Server& server, std::uint64_t start_tick);
};

// A linearizable read's fence: the proof, gathered from a read quorum of the
// configuration's voters, that no other leader took over since the read
// began. Only a voter whose promised ballot equals `ballot` counts; a higher
// promise fails the fence. The pump marks it done, never the reader.
struct FenceWaiter {
    std::uint64_t id = 0;
    protocol::Ballot ballot{};
    std::uint64_t fence_slot = 0;
    std::size_t ack_count = 0;
    std::size_t needed = 0;
    std::array<std::uint32_t, 9> acked{};
    io::Condition cond;
    bool failed = false;
    bool done = false;
};

// A "wait" request: done once the applied slot reaches `min_applied` and,
// when `need_leader`, the log knows a leader.
struct WaitWaiter {
    std::uint64_t min_applied = 0;
    io::Condition cond;
    bool need_leader = false;
    bool done = false;
};

// The history probe of a state transfer: a quorum of the configuration's
// voters must know `hash` as the history hash at `slot` before an image
// anchored there is accepted. Guarded by the server's `proof_mutex`, never
// by the server mutex; the receiving connection polls it.
struct HistoryProbeWaiter {
    std::uint64_t nonce = 0; // never 0
    std::uint64_t slot = 0;
    digest::Digest hash{};
    std::array<std::uint32_t, 9> voters{};
    std::size_t voter_count = 0;
    std::array<std::uint32_t, 9> acked{};
    std::size_t ack_count = 0;
    std::size_t needed = 0; // voter_count / 2 + 1
};

} // namespace quend::server_waiters
