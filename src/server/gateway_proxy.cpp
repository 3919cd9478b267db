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
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "platform/io_net.h"
#include "platform/thread.h"
#include "server/gateway.h"
#include "server/hello_progress.h"
#include "transport/net_deadline.h"

namespace quend::gateway {

namespace {

void copyThread(void* ctx) { static_cast<Copy*>(ctx)->run(); }

// Returns once the client's first whole record or frame waits in the
// socket, the stream ended or was shut down, or `ms` have passed. Reads
// nothing.
void awaitFirstUnit(int inbound, std::uint64_t ms, io::Runtime& rt) {
    const std::uint64_t until = rt.monotonicNanos() + ms * 1'000'000;
    for (;;) {
        const std::uint64_t now = rt.monotonicNanos();
        if (now >= until) return;
        pollfd p{inbound, POLLIN, 0};
        if (::poll(&p, 1, int((until - now) / 1'000'000) + 1) <= 0) continue;
        std::uint8_t byte;
        if (::recv(inbound, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return; // ended or shut down
        std::size_t unit = server::peekFirstUnitSize(inbound, false);
        if (unit != 0 && server::unreadBytes(inbound) >= unit) return;
        // Part of it: the rest comes at the client's pace.
        rt.sleepMillis(first_unit_poll_ms);
    }
}

} // namespace

bool Runtime::tryStarted(const io::Fd& stream, std::size_t limit, bool inbound) {
    io::LockGuard g(mutex);
    if (stopping) return false;
    if (inbound) {
        std::size_t live = 0;
        for (std::size_t i = 0; i < count; i++)
            if (active[i].inbound && !active[i].closing) live++;
        if (live >= limit) {
            Tracked* first = nullptr;
            server::Standing first_standing;
            for (std::size_t i = 0; i < count; i++) {
                Tracked& t = active[i];
                if (!t.inbound || t.closing || heardLocked(t)) continue;
                auto received = server::tcpReceived(t.stream);
                server::Standing standing;
                standing.sent_some = received && received->bytes != 0;
                standing.admitted_nanos = t.admitted_nanos;
                if (first != nullptr && !server::closeFirst(standing, first_standing)) continue;
                first = &t;
                first_standing = standing;
            }
            // Every live connection was heard: the limit holds.
            if (first == nullptr) return false;
            // Shut down, never closed: its own proxy thread closes it.
            first->closing = true;
            ::shutdown(first->stream, SHUT_RDWR);
        }
        // Connections closed for room whose proxies have not untracked them
        // yet fill the rest; a newcomer that finds no room left is refused
        // rather than waiting for one.
        if (inbound_count >= inbound_room) return false;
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

bool Runtime::heardLocked(Tracked& t) {
    if (t.heard) return true;
    // While its copy has read nothing, the kernel alone knows whether the
    // client's first unit is in; once the copy reads, it tells.
    auto received = server::tcpReceived(t.stream);
    if (!received || received->bytes == 0 || received->bytes != server::unreadBytes(t.stream)) return false;
    std::size_t unit = server::peekFirstUnitSize(t.stream, false);
    t.heard = unit != 0 && received->bytes >= unit;
    return t.heard;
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
    // From the client, the runtime is told once the first whole record or
    // frame was read, before any of it goes on: a connection closed as
    // silent meanwhile forwards none of it.
    bool heard = runtime == nullptr;
    std::array<std::uint8_t, server::first_unit_head> head{};
    std::size_t read_so_far = 0;
    for (;;) {
        auto got = io::recvSome(*io, *source, buffer);
        if (!got.ok() || got.value() == 0) break;
        if (!heard) {
            for (std::size_t i = 0; read_so_far + i < head.size() && i < got.value(); i++)
                head[read_so_far + i] = buffer[i];
            read_so_far += got.value();
            if (read_so_far >= head.size() && read_so_far >= server::firstUnitSize(head)) {
                if (!runtime->heardFrom(*source)) break;
                heard = true;
            } else if (!runtime->keeps(*source)) {
                break;
            }
        }
        // Every read goes out before the next one: holding bytes back until
        // a buffer fills would stall a request waiting for its reply.
        if (!io::sendAll(*io, *destination, std::span(buffer.data(), got.value())).ok()) break;
    }
    (void)io::shutdownSocket(*io, *source, io::ShutdownHow::both);
    (void)io::shutdownSocket(*io, *destination, io::ShutdownHow::both);
}

void Proxy::run() {
    // No backend is dialled before the client's first unit is in: a flood
    // of connections that send nothing or part of one never reaches a
    // member (whose own admission could not tell a client's connection,
    // still empty, from theirs), and a client's backend connection carries
    // its first unit from the start. A backend that speaks first is dialled
    // after the wait.
    awaitFirstUnit(inbound.get(), first_unit_wait_ms, *io);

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
