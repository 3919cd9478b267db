// The member's connections: the accept loop, admission under the connection
// limits, the detached handler thread of each connection, the handshake and
// idle deadlines, eviction of a node's oldest connection, the orderly stop
// and the record of the first fatal failure.
//
// Handler lifecycle: admitted (tracked, counted) -> handshake complete ->
// removed from the tracked list (before its descriptor is closed) -> counted
// out. The member thread frees the server only once every handler counted
// itself out, and counting out is a handler's last touch of the server.
// The tracked list has a lock of its own (`connections_mutex`), never the
// server mutex, so admission goes on while a client's SQL or the tick holds
// that. While the stop walks the tracked list with its lock released around
// each socket shutdown, `connection_interrupting` holds finishing handlers back so
// the list stays as it was when the walk began.
//
// Admission never waits: the accept thread is the only way in, and while
// it waits the listen backlog fills and every client waits behind it.
// Connections that have not finished their hello cost an attacker nothing
// but a connect, so they get a bound of their own, half the limit; a new
// connection that needs room closes the one of them that has done the least
// (hello_progress.h: one whose first whole TLS record or frame has not
// arrived, those that sent part of one first; else the one silent longest),
// rather than being refused, and only a limit filled by connections past
// their hello refuses anyone. A client whose handshake advances has its
// first unit in, so no connection that sent nothing or part of one is
// closed after it, however long its own steps take on a loaded machine. A
// connection chosen for closing no longer counts against either bound and
// keeps its entry until its handler ends; the list has room for
// `closing_room` of those beside the limit.
//
// An enrollment connection needs no certificate, so its hello proves
// nothing: it stays past no hello, under its handshake deadline, until its
// whole request has arrived. A hello and then silence, or part of a
// request, is closed like any connection that stalls. Once the request is
// in, the client's part is done and the rest is the member's own work,
// which may wait for the server mutex behind a long statement: from then
// on the connection holds its place under the idle deadline, so a token
// the member spends is never lost with the certificate undelivered.
//
// The stop wakes a blocked accept by shutting the listener down, never by
// connecting to it: a connect can fail (a socket file removed, an address
// the system chose) and would leave the member in accept for ever.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/saturating.h"
#include "platform/log.h"
#include "server/hello_progress.h"
#include "server/server.h"

namespace quend::server {

namespace {

inline constexpr std::size_t connection_buffer_size = 64 * 1024;

void shutdownBoth(int socket) { ::shutdown(socket, SHUT_RDWR); }

// A deadline `ms` after `now`, saturating; 0 stays "none" for the caller.
std::uint64_t deadlineAfter(std::uint64_t now, std::uint64_t ms) { return addSaturating(now, ms); }

bool loopbackPeer(int socket) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    if (peer.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

// An owner-only socket admits only its owner and root: anyone else who can
// reach the path (a directory left open, a shared group) is closed before
// admission.
bool ownerAllowed(int socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid() || cred.uid == 0;
}

// The plain reader of a connection whose socket the kernel keeps no byte
// count for: what it reads before the hello finishes is told to admission.
struct HelloCounter {
    Server* server = nullptr;
    int socket = -1;
    void* ctx = nullptr;
    wire::ReadFn read = nullptr;
    bool counting = true;
};

Result<std::size_t> countedRead(void* ctx, std::span<std::uint8_t> out) {
    auto* counter = static_cast<HelloCounter*>(ctx);
    auto got = counter->read(counter->ctx, out);
    if (counter->counting && got.ok() && got.value() > 0)
        counter->counting = counter->server->noteHelloBytes(counter->socket, got.value());
    return got;
}

struct HandlerStart {
    Server* server;
    io::Fd socket;
};

void runHandler(Server& server, io::Fd& socket) {
    std::unique_ptr<std::uint8_t[]> buffers(new (std::nothrow) std::uint8_t[2 * connection_buffer_size]);
    if (!buffers) return;
    // Before anything is read, while the header can still be looked at.
    if (std::size_t unit = peekFirstUnitSize(socket.get(), true)) server.noteFirstUnit(socket.get(), unit);
    std::span<std::uint8_t> read_buffer(buffers.get(), connection_buffer_size);
    std::span<std::uint8_t> write_buffer(buffers.get() + connection_buffer_size, connection_buffer_size);
    if (server.tls_server) {
        auto stream = server.options.enrollment_ca_key
                          ? tls::Stream::acceptOptionalPeer(*server.tls_server, socket.get())
                          : tls::Stream::accept(*server.tls_server, socket.get());
        if (!stream.ok()) return;
        tls::Stream& s = stream.value();
        wire::Reader reader = tls::reader(s, read_buffer);
        wire::Writer writer = tls::writer(s, write_buffer);
        std::string_view name = s.peerCommonName();
        server.serveConnection(socket.get(), reader, writer, name);
        // A loop that ended on bad input may leave unread bytes or a peer
        // that reads nothing: shutting the socket down first keeps the close
        // notification from blocking.
        shutdownBoth(socket.get());
        s.deinit();
        return;
    }
    wire::PlainSocket plain{&server.io, &socket};
    wire::Reader reader = wire::plainReader(plain, read_buffer);
    HelloCounter counter{&server, socket.get(), reader.ctx, reader.read};
    if (!tcpReceived(socket.get())) {
        reader.ctx = &counter;
        reader.read = countedRead;
    }
    wire::Writer writer = wire::plainWriter(plain, write_buffer);
    server.serveConnection(socket.get(), reader, writer, {});
}

void handlerThread(void* ctx) {
    Server* server = nullptr;
    io::Fd socket;
    {
        std::unique_ptr<HandlerStart> start(static_cast<HandlerStart*>(ctx));
        server = start->server;
        socket = std::move(start->socket);
    }
    // Everything this thread allocated is freed before it counts itself
    // out: the member may free the server and the host may exit right then.
    runHandler(*server, socket);
    server->noteHandlerClosing(socket.get());
    io::closeSocket(server->io, socket);
    tls::releaseThreadState();
    server->noteHandlerFinished();
}

} // namespace

void Server::OneShot::fire() {
    io::LockGuard g(mutex);
    set = true;
    cond.broadcast();
}

bool Server::OneShot::waitUntil(io::Runtime& rt, std::uint64_t deadline_nanos) {
    io::LockGuard g(mutex);
    while (!set) {
        if (rt.monotonicNanos() >= deadline_nanos) return false;
        cond.waitUntil(mutex, deadline_nanos);
    }
    return true;
}

std::size_t Server::connectionLimit() const {
    if (options.max_connections != 0) return options.max_connections;
    return 4 * membership().member_count + 16;
}

std::size_t Server::preHelloLimit() const { return std::max<std::size_t>(connectionLimit() / 2, 1); }

void Server::acceptLoop() {
    acceptUntilStopped();
    // Closed here, under its lock, so a stop on another thread never shuts
    // down a descriptor number that was closed and reused.
    io::LockGuard g(listener_mutex);
    listener.reset();
}

void Server::acceptUntilStopped() {
    while (!shutdown_flag.load()) {
        auto accepted = io::acceptSocketLeaving(io, *listener, descriptor_headroom);
        if (!accepted.ok()) {
            Error e = accepted.error();
            if (e == Error::ConnectionAborted) continue;
            // Out of descriptors (or short of the headroom kept for storage)
            // or buffers: connections that end free them, so wait a tick and
            // take the next one then.
            if (e == Error::TooManyOpenFiles || e == Error::SystemResources) {
                io.sleepMillis(options.tick_ms);
                continue;
            }
            if (!shutdown_flag.load()) {
                io::LockGuard g(mutex);
                failLocked(e);
            }
            return;
        }
        io::Fd socket = std::move(accepted.value());
        if (options.listen_unix) {
            if ((options.listen_unix_mode & 077) == 0 && !ownerAllowed(socket.get())) continue;
        } else if (options.allow_insecure_test_tcp && !options.tls && !loopbackPeer(socket.get())) {
            continue;
        }
        if (!noteHandlerStarted(socket.get()).ok()) continue;
        int number = socket.get();
        auto* start = new (std::nothrow) HandlerStart{this, std::move(socket)};
        Status spawned = start ? thread::spawnDetached(start, handlerThread) : Status(Error::OutOfMemory);
        if (!spawned.ok()) {
            noteHandlerClosing(number);
            if (start) {
                io::closeSocket(io, start->socket);
                delete start;
            }
            noteHandlerFinished();
        }
    }
}

Status Server::noteHandlerStarted(int socket) {
    io::LockGuard g(connections_mutex);
    if (shutdown_flag.load()) return Error::ShuttingDown;
    std::size_t live = 0, pending = 0;
    for (const auto& c : active_connections) {
        if (c.closing) continue;
        live++;
        if (!c.hello_done) pending++;
    }
    if (pending >= preHelloLimit() || live >= connectionLimit()) {
        TrackedConnection* victim = leastHeardLocked();
        // Every live connection is past its hello: the limit holds.
        if (!victim) return Error::ConnectionLimit;
        victim->closing = true;
        shutdownBoth(victim->socket);
    }
    // Closed connections whose handlers have not ended yet fill the rest of
    // the list; a newcomer that finds no entry left is refused rather than
    // waiting for one.
    if (active_connections.size() == active_connections.capacity()) return Error::ConnectionLimit;
    TrackedConnection c;
    c.socket = socket;
    c.admitted_nanos = io.monotonicNanos();
    if (options.handshake_timeout_ms != 0)
        c.handshake_deadline_ms = deadlineAfter(connectionNowMs(), options.handshake_timeout_ms);
    active_connections.push_back(c);
    handler_count++;
    return okStatus();
}

Server::TrackedConnection* Server::leastHeardLocked() {
    const std::uint64_t now = io.monotonicNanos();
    TrackedConnection* least = nullptr;
    Standing least_standing;
    for (auto& c : active_connections) {
        if (c.closing || c.hello_done) continue;
        Standing standing;
        standing.admitted_nanos = c.admitted_nanos;
        const std::uint64_t unread = unreadBytes(c.socket);
        std::uint64_t received = 0;
        if (auto tcp = tcpReceived(c.socket)) {
            received = tcp->bytes;
            standing.silent_ms = tcp->last_ms;
        } else {
            // Bytes still unread wait for the handler, not for the peer.
            std::uint64_t since = c.last_heard_nanos != 0 ? c.last_heard_nanos : c.admitted_nanos;
            received = c.heard_bytes + unread;
            standing.silent_ms = unread == 0 && now > since ? (now - since) / 1'000'000 : 0;
        }
        // Its handler has not looked yet, and nothing was read: look now.
        if (c.first_unit_bytes == 0 && received == unread)
            c.first_unit_bytes = peekFirstUnitSize(c.socket, false);
        standing.heard = c.first_unit_bytes != 0 && received >= c.first_unit_bytes;
        standing.sent_some = received != 0;
        if (least && !closeFirst(standing, least_standing)) continue;
        least = &c;
        least_standing = standing;
    }
    return least;
}

void Server::noteFirstUnit(int socket, std::size_t bytes) {
    io::LockGuard g(connections_mutex);
    for (auto& c : active_connections)
        if (c.socket == socket) c.first_unit_bytes = bytes;
}

bool Server::noteHelloBytes(int socket, std::size_t bytes) {
    io::LockGuard g(connections_mutex);
    for (auto& c : active_connections) {
        if (c.socket != socket) continue;
        if (c.hello_done) return false;
        c.heard_bytes += bytes;
        c.last_heard_nanos = io.monotonicNanos();
        return true;
    }
    return false;
}

void Server::noteHandshakeComplete(int socket, std::optional<std::uint32_t> node_id) {
    io::LockGuard g(connections_mutex);
    if (node_id) {
        std::size_t count = 0;
        TrackedConnection* oldest = nullptr;
        for (auto& c : active_connections) {
            if (c.credential_node_id != node_id || c.closing) continue;
            if (!oldest) oldest = &c;
            count++;
        }
        if (options.max_connections_per_peer != 0 && count >= options.max_connections_per_peer) {
            log::write(log::Level::info, "node %u: evicting oldest connection of peer %u (%zu at limit)",
                       options.node_id, *node_id, count);
            oldest->closing = true;
            shutdownBoth(oldest->socket);
        }
    }
    holdPlaceLocked(socket, node_id);
}

void Server::noteEnrollmentRequest(int socket) {
    io::LockGuard g(connections_mutex);
    holdPlaceLocked(socket, std::nullopt);
}

void Server::holdPlaceLocked(int socket, std::optional<std::uint32_t> node_id) {
    for (auto& c : active_connections) {
        if (c.socket != socket) continue;
        c.hello_done = true;
        c.handshake_deadline_ms = 0;
        c.idle_deadline_ms =
            options.idle_timeout_ms != 0 ? deadlineAfter(connectionNowMs(), options.idle_timeout_ms) : 0;
        c.credential_node_id = node_id;
        return;
    }
}

void Server::noteConnectionActivity(int socket) {
    if (options.idle_timeout_ms == 0) return;
    io::LockGuard g(connections_mutex);
    for (auto& c : active_connections) {
        if (c.socket != socket) continue;
        if (c.handshake_deadline_ms == 0)
            c.idle_deadline_ms = deadlineAfter(connectionNowMs(), options.idle_timeout_ms);
        return;
    }
}

Result<ConnectionFrame> Server::readConnectionFrame(int socket, wire::Reader& reader,
                                                    transport_auth::Session* session,
                                                    std::optional<wire::FrameKind> expected) {
    ConnectionFrame frame;
    if (session) {
        transport_auth::Frame sealed = QD_TRY_VALUE(session->readFrame(reader, expected));
        frame.kind = sealed.kind;
        frame.body = std::move(sealed.body);
    } else {
        wire::FrameHeader h = QD_TRY_VALUE(wire::readFrameHeader(reader));
        if (expected && h.kind != *expected) return Error::InvalidFrame;
        frame.kind = h.kind;
        frame.body = QD_TRY_VALUE(wire::readFrameBody(reader, h));
    }
    noteConnectionActivity(socket);
    return frame;
}

void Server::noteHandlerClosing(int socket) {
    io::LockGuard g(connections_mutex);
    while (connection_interrupting)
        handler_cond.wait(connections_mutex);
    for (std::size_t i = 0; i < active_connections.size(); i++) {
        if (active_connections[i].socket != socket) continue;
        active_connections[i] = active_connections.back();
        active_connections.pop_back();
        return;
    }
}

void Server::noteHandlerFinished() {
    io::LockGuard g(connections_mutex);
    if (handler_count > 0) handler_count--;
    // The member thread may wait here in admission or for the last handler.
    handler_cond.broadcast();
}

void Server::waitForHandlers() {
    io::LockGuard g(connections_mutex);
    while (handler_count != 0)
        handler_cond.wait(connections_mutex);
}

void Server::requestShutdown(StopSource source) {
    {
        io::LockGuard g(mutex);
        if (shutdown_flag.exchange(true)) {
            wakeWaiters();
            return;
        }
        if (source == StopSource::rpc) stop_response_requested = true;
        wakeWaiters();
    }
    wakeAcceptLoop();
}

void Server::wakeAcceptLoop() {
    // A shut-down listener fails a blocked accept at once on Linux, and
    // every later one: the loop then sees the flag.
    io::LockGuard g(listener_mutex);
    if (listener) (void)io::shutdownSocket(io, *listener, io::ShutdownHow::both);
}

void Server::wakeWaiters() {
    writer_cond.broadcast();
    rollover_cond.broadcast();
    frontier_cond.broadcast();
    if (write_waiter) write_waiter->cond.signal();
    for (server_waiters::FenceWaiter* fence : fences)
        fence->cond.broadcast();
    for (server_waiters::WaitWaiter* waiter : waiters)
        waiter->cond.broadcast();
}

void Server::shutdown() {
    bool reply_owed = false;
    {
        io::LockGuard g(mutex);
        shutdown_flag.store(true);
        reply_owed = stop_response_requested && !failed;
        wakeWaiters();
    }
    if (reply_owed) (void)stop_response_sent.waitUntil(io, io.monotonicNanos() + 250'000'000ull);
    {
        io::LockGuard g(connections_mutex);
        connection_interrupting = true;
        std::size_t count = active_connections.size();
        for (std::size_t i = 0; i < count; i++) {
            int socket = active_connections[i].socket;
            connections_mutex.unlock();
            shutdownBoth(socket);
            connections_mutex.lock();
        }
        connection_interrupting = false;
        handler_cond.broadcast();
    }
    {
        io::LockGuard g(mutex);
        // Under the mutex: a transport rebuild swaps the list under it.
        for (auto& sender : senders)
            sender->requestStop();
    }
}

void Server::failLocked(Error error) {
    if (first_failure) return;
    first_failure = error;
    std::string_view name = errorName(error);
    log::write(log::Level::error, "node %u failed: %.*s", options.node_id, int(name.size()), name.data());
    if (options.failure_name_buffer && options.failure_name_len) {
        std::size_t n = std::min<std::size_t>(name.size(), 128);
        std::memcpy(options.failure_name_buffer->data(), name.data(), n);
        options.failure_name_len->store(std::uint8_t(n));
    }
    failed = true;
    node->fatal_storage_error = true;
    failEverything();
    fatal_shutdown_requested = true;
    publishHeartbeatLocked();
}

void Server::failEverything() {
    wakeWaiters();
    if (write_waiter && write_waiter->outcome == server_waiters::WriteOutcome::pending) {
        write_waiter->outcome = server_waiters::WriteOutcome::conflict;
        write_waiter->cond.signal();
        write_waiter = nullptr;
    }
}

void Server::closeExpiredConnections() {
    io::LockGuard g(connections_mutex);
    std::uint64_t now = connectionNowMs();
    for (auto& c : active_connections) {
        bool expired = c.handshake_deadline_ms != 0 ? c.handshake_deadline_ms <= now
                                                    : c.idle_deadline_ms != 0 && c.idle_deadline_ms <= now;
        if (expired) shutdownBoth(c.socket);
    }
}

void Server::closeRevokedConnectionsLocked() {
    io::LockGuard g(connections_mutex);
    for (auto& c : active_connections) {
        if (!c.credential_node_id) continue;
        for (std::size_t i = 0; i < revoked_count; i++)
            if (revoked_nodes[i] == *c.credential_node_id) shutdownBoth(c.socket);
    }
}

} // namespace quend::server
