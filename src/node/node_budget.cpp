// The budget of one run of client SQL: the read's step budget, and on a
// member its time limit and the host's stop request.
//
// A statement runs with the caller's lock held (a member's server mutex),
// so while it runs nothing else on the member moves: not the tick that
// counts server time, not the stop that the host asked for. The budget is
// therefore looked at from inside SQLite, by the progress callback every
// 1000 virtual-machine instructions, against the monotonic clock and the
// host's stop flag directly. A single instruction is not cut short; what
// one instruction may build is bounded by the connection's length limit.
//
// The callback and its budget live on the node (one statement at a time)
// and come off the connection when the run ends, on every path.
#include <algorithm>
#include <charconv>

#include "node/node.h"

namespace quend::node {

int queryProgress(void* context) {
    auto* progress = static_cast<QueryProgress*>(context);
    if (progress->stop != nullptr && progress->stop->load(std::memory_order_relaxed)) {
        progress->cause = Interruption::stop;
        return 1;
    }
    if (progress->deadline_ns != 0 && progress->clock->monotonicNanos() >= progress->deadline_ns) {
        progress->cause = Interruption::time;
        return 1;
    }
    if (!progress->counts_steps) return 0;
    if (progress->callbacks_remaining == 0) {
        progress->cause = Interruption::steps;
        return 1;
    }
    progress->callbacks_remaining--;
    return 0;
}

StatementBudget::StatementBudget(Node& node, sqlite::core::Db& conn, std::uint64_t max_vm_steps)
    : node_(node) {
    const StatementBounds& bounds = node.statement_bounds;
    QueryProgress& progress = node.query_progress;
    progress = QueryProgress{};
    if (max_vm_steps != 0) {
        progress.counts_steps = true;
        progress.callbacks_remaining = max_vm_steps / 1000 + (max_vm_steps % 1000 != 0 ? 1 : 0);
    }
    if (bounds.time_limit_ms != 0) {
        progress.clock = node.io;
        const std::uint64_t now = node.io->monotonicNanos();
        std::uint64_t limit_ns = 0;
        if (__builtin_mul_overflow(bounds.time_limit_ms, std::uint64_t(1'000'000), &limit_ns) ||
            __builtin_add_overflow(now, limit_ns, &progress.deadline_ns))
            progress.deadline_ns = UINT64_MAX;
    }
    progress.stop = bounds.stop;
    if (progress.counts_steps || progress.deadline_ns != 0 || progress.stop != nullptr) {
        conn.setProgressHandler(queryProgress, &progress);
        conn_ = &conn;
    }
}

Interruption StatementBudget::end() {
    if (conn_ == nullptr) return Interruption::none;
    conn_->setProgressHandler(nullptr, nullptr);
    conn_ = nullptr;
    return node_.query_progress.cause;
}

void Node::saveInterruption(Interruption cause) {
    switch (cause) {
    case Interruption::none:
    case Interruption::steps:
        return;
    case Interruption::stop:
        saveMessage("statement interrupted: the member is stopping", SQLITE_INTERRUPT);
        return;
    case Interruption::time: {
        static constexpr std::string_view head = "statement exceeded the time limit of ";
        std::array<char, head.size() + 24> text{};
        std::copy(head.begin(), head.end(), text.begin());
        char* at = std::to_chars(text.data() + head.size(), text.data() + text.size() - 3,
                                 statement_bounds.time_limit_ms)
                       .ptr;
        std::copy_n(" ms", 3, at);
        saveMessage({text.data(), std::size_t(at + 3 - text.data())}, SQLITE_INTERRUPT);
        return;
    }
    }
}

} // namespace quend::node
