/*
 * Computes monotonic deadlines, connects sockets under them, and runs the SocketWatch watchdog.
 * budget takes the earlier of a per-step limit and an outer deadline. start duplicates the owner's
 * socket and spawns a thread running run, which waits under the mutex until finish sets completed
 * or the deadline passes, then shuts the duplicate down. finish joins that thread before closing
 * the duplicate, and the destructor calls finish if the thread still runs.
 */
#include "transport/net_deadline.h"

#include <sys/socket.h>

#include "base/saturating.h"

namespace quend::net_deadline {

std::uint64_t after(io::Runtime& rt, std::uint64_t ms) {
    std::uint64_t now = rt.monotonicNanos();
    // Both steps saturate, so a huge ms gives UINT64_MAX instead of wrapping; ms=250 at
    // now=1,000,000,000 gives 1,250,000,000.
    return addSaturating(now, mulSaturating(ms, 1000000));
}

Deadline budget(io::Runtime& rt, std::optional<std::uint64_t> ms, Deadline outer) {
    if (!ms) return outer;
    std::uint64_t mine = after(rt, *ms);
    if (!outer) return mine;
    // A 5 s step inside an outer deadline 3 s away yields the outer one.
    return std::min(mine, *outer);
}

bool expired(io::Runtime& rt, std::uint64_t deadline) { return rt.monotonicNanos() >= deadline; }

namespace {

Result<io::Fd> connectTo(io::Runtime& rt, const io::SocketAddress& address, Deadline deadline) {
    if (!deadline) return io::connectSocket(rt, address);
    io::Fd socket = QD_TRY_VALUE(io::connectSocketBefore(rt, address, *deadline));
    // A connect that completed just as the deadline passed still counts as
    // late: the caller's budget for the whole set-up is spent.
    if (expired(rt, *deadline)) {
        io::closeSocket(rt, socket);
        return Error::Timeout;
    }
    return socket;
}

void watchdogEntry(void* ctx) { static_cast<SocketWatch*>(ctx)->run(); }

} // namespace

Result<io::Fd> connectIp(io::Runtime& rt, const io::SocketAddress& address, Deadline deadline) {
    QD_ASSERT(address.family() == AF_INET || address.family() == AF_INET6);
    return connectTo(rt, address, deadline);
}

Result<io::Fd> connectUnix(io::Runtime& rt, std::string_view path, Deadline deadline) {
    io::SocketAddress address = QD_TRY_VALUE(io::unixAddress(path));
    return connectTo(rt, address, deadline);
}

SocketWatch::SocketWatch(io::Runtime& rt, const io::Fd& socket, Deadline d)
    : deadline(d), runtime(&rt), owner(&socket) {}

SocketWatch::~SocketWatch() {
    if (thread.running) (void)finish();
    QD_ASSERT(!thread.running);
}

Status SocketWatch::start() {
    QD_ASSERT(!thread.running && !completed);
    if (!deadline) return okStatus();
    if (expired(*runtime, *deadline)) return Error::Timeout;
    // The duplicate is taken only after the expiry check, so a deadline already passed creates
    // neither a descriptor nor a thread.
    stream = QD_TRY_VALUE(io::duplicateSocket(*runtime, *owner));
    auto t = thread::spawn(this, watchdogEntry);
    // A failed spawn leaves thread.running false, so the destructor will not call finish; the
    // duplicate is closed here instead.
    if (!t.ok()) {
        io::closeSocket(*runtime, stream);
        return t.error();
    }
    thread = *t;
    return okStatus();
}

void SocketWatch::run() {
    QD_ASSERT(deadline.has_value());
    io::LockGuard lock(mutex);
    for (;;) {
        if (completed) return;
        if (expired(*runtime, *deadline)) {
            timed_out = true;
            // Shut down, never close: the owner still closes its socket.
            (void)io::shutdownSocket(*runtime, stream, io::ShutdownHow::both);
            return;
        }
        // An early wake (or a spurious one) loops back to the checks.
        (void)done.waitUntil(mutex, *deadline);
    }
}

bool SocketWatch::finish() {
    {
        io::LockGuard lock(mutex);
        if (!completed) {
            // finish records the timeout itself when the watchdog has not acted yet, so the answer
            // does not depend on thread scheduling.
            if (deadline && expired(*runtime, *deadline) && !timed_out) {
                timed_out = true;
                if (stream.valid()) (void)io::shutdownSocket(*runtime, stream, io::ShutdownHow::both);
            }
            completed = true;
        }
        // Wakes the watchdog from waitUntil so it sees completed and returns before the join.
        done.broadcast();
    }
    if (thread.running) thread::join(thread);
    // Only now, with the watchdog gone, may the watch's own descriptor go.
    io::closeSocket(*runtime, stream);
    return timed_out;
}

} // namespace quend::net_deadline
