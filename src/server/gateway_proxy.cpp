// The gateway's shared runtime and the two threads of one proxied
// connection: the proxy thread (backend connect, backend-to-client copy,
// teardown) and its copy thread (client-to-backend).
//
// Lifecycle of a proxied connection: accepted -> admitted (inbound tracked)
// -> connected to a backend (backend tracked) -> copying both ways -> both
// streams shut down -> backend untracked and closed -> inbound untracked and
// closed. That last `finished` is the proxy thread's last touch of anything
// shared: the record it was started with is freed before it begins, and the
// copy thread is joined before the first `finished`, so once serve sees
// nothing tracked no thread of the gateway can still reach the runtime.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/io_net.h"
#include "platform/thread.h"
#include "server/gateway.h"
#include "transport/net_deadline.h"

namespace quend::gateway {

namespace {

void copyThread(void* ctx) { static_cast<Copy*>(ctx)->run(); }

// Reads nothing: whether a byte has arrived on the stream (`wait`: blocks
// until one has, or the stream ended or was shut down).
bool byteArrived(int stream, bool wait) {
    std::uint8_t byte;
    ssize_t n;
    do {
        n = ::recv(stream, &byte, 1, MSG_PEEK | (wait ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

} // namespace

bool Runtime::tryStarted(const io::Fd& stream, std::size_t limit, bool inbound) {
    io::LockGuard g(mutex);
    if (stopping) return false;
    // Room for an inbound stream at the limit. A connection closed for it
    // keeps its entry until its proxy untracks it, so the tracked list
    // never holds more than it was allocated for.
    while (inbound && inbound_count >= limit) {
        if (stopping || (stop_flag != nullptr && stop_flag->load())) return false;
        std::size_t live = 0;
        Tracked* oldest = nullptr;
        for (std::size_t i = 0; i < count; i++) {
            Tracked& t = active[i];
            if (!t.inbound || t.closing) continue;
            live++;
            if (!t.heard && (oldest == nullptr || t.admitted_nanos < oldest->admitted_nanos)) oldest = &t;
        }
        const std::uint64_t now = io->monotonicNanos();
        std::uint64_t until = now + admission_wait_nanos;
        if (live >= limit) {
            // Every connection has spoken: the limit holds.
            if (oldest == nullptr) return false;
            // Bytes not yet read count as spoken: its proxy is still
            // reaching a backend.
            if (byteArrived(oldest->stream, false)) {
                oldest->heard = true;
                continue;
            }
            const std::uint64_t may_close = oldest->admitted_nanos + silent_grace_nanos;
            if (now >= may_close) {
                // Shut down, never closed: its own proxy thread closes it.
                oldest->closing = true;
                ::shutdown(oldest->stream, SHUT_RDWR);
                continue;
            }
            until = std::min(until, may_close);
        }
        (void)cond.waitUntil(mutex, until);
    }
    if (count == capacity) return false;
    Tracked t;
    t.stream = stream.get();
    t.inbound = inbound;
    if (inbound) {
        t.admitted_nanos = io->monotonicNanos();
        inbound_count++;
    }
    active[count++] = t;
    return true;
}

Runtime::Tracked* Runtime::trackedLocked(const io::Fd& stream) {
    for (std::size_t i = 0; i < count; i++)
        if (active[i].stream == stream.get()) return &active[i];
    return nullptr;
}

bool Runtime::heardFrom(const io::Fd& inbound) {
    io::LockGuard g(mutex);
    Tracked* t = trackedLocked(inbound);
    if (t == nullptr) return true;
    if (t->closing) return false;
    t->heard = true;
    return true;
}

bool Runtime::keeps(const io::Fd& inbound) {
    io::LockGuard g(mutex);
    if (stopping) return false;
    const Tracked* t = trackedLocked(inbound);
    return t == nullptr || !t->closing;
}

void Runtime::finished(io::Fd& stream) {
    io::LockGuard g(mutex);
    if (Tracked* t = trackedLocked(stream)) {
        if (t->inbound) {
            QD_ASSERT(inbound_count > 0);
            inbound_count--;
        }
        *t = active[count - 1];
        count--;
    }
    io::closeSocket(*io, stream);
    cond.broadcast();
}

void Runtime::shutdown() {
    io::LockGuard g(mutex);
    stopping = true;
    // Shut down, never closed: each stream's own thread closes it.
    for (std::size_t i = 0; i < count; i++)
        ::shutdown(active[i].stream, SHUT_RDWR);
}

void Runtime::wait() {
    io::LockGuard g(mutex);
    while (count != 0)
        cond.wait(mutex);
}

void Copy::run() {
    std::array<std::uint8_t, copy_buffer_size> buffer;
    // From the client, the first byte is only looked at until the runtime
    // knows the client spoke: one read unmarked could let the connection be
    // closed as silent after it had sent something.
    bool open = runtime == nullptr || (byteArrived(source->get(), true) && runtime->heardFrom(*source));
    while (open) {
        auto got = io::recvSome(*io, *source, buffer);
        if (!got.ok() || got.value() == 0) break;
        // Every read goes out before the next one: holding bytes back until
        // a buffer fills would stall a request waiting for its reply.
        if (!io::sendAll(*io, *destination, std::span(buffer.data(), got.value())).ok()) break;
    }
    (void)io::shutdownSocket(*io, *source, io::ShutdownHow::both);
    (void)io::shutdownSocket(*io, *destination, io::ShutdownHow::both);
}

void Proxy::run() {
    // 1. The first backend reached, trying each in turn from `first`.
    io::Fd backend;
    for (std::size_t i = 0; i < backends.size() && !backend.valid(); i++) {
        if (!runtime->keeps(inbound)) break;
        const client::Endpoint& endpoint = backends[(first + i) % backends.size()];
        auto address = io::ipAddress(endpoint.host, endpoint.port);
        if (!address.ok()) continue;
        auto connected =
            net_deadline::connectIp(*io, address.value(), net_deadline::after(*io, backend_connect_ms));
        if (connected.ok()) backend = std::move(connected.value());
    }

    // 2-3. None reached, or the gateway is stopping.
    if (!backend.valid()) {
        runtime->finished(inbound);
        return;
    }
    if (!runtime->tryStarted(backend, 0, false)) {
        io::closeSocket(*io, backend);
        runtime->finished(inbound);
        return;
    }

    // 4. Client to backend on the copy thread, backend to client here.
    Copy upstream{io, &inbound, &backend, runtime};
    auto spawned = thread::spawn(&upstream, copyThread);
    if (spawned.ok()) {
        Copy downstream{io, &backend, &inbound};
        downstream.run();
        thread::join(spawned.value());
    }

    // 5. The inbound stream last: its `finished` may let serve return.
    runtime->finished(backend);
    runtime->finished(inbound);
}

} // namespace quend::gateway
