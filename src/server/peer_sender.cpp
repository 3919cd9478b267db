// Outgoing peer links: one sender per other member, each a bounded queue of
// whole frames and a thread that connects, authenticates, says hello and
// writes the queue in order.
//
// A sender owns every frame offered to it, queued or dropped. Frames are
// admitted only while a connection is up and while the queue and the gated
// list together hold fewer than 4096 frames and at most 128 MiB: a slow or
// dead peer pins no more than that. A connection that ends drops everything
// queued or gated on it; consensus resends and payload requests repair the
// loss, so nothing here retries a frame.
//
// Gated frames wait for the peer's `payload_stored` of one payload and are
// released in acknowledgement order, keeping their relative order; they
// never count towards the test faults, which model a lossy network for
// directly queued frames only.
//
// Locks: the sender's mutex guards its queues, acknowledgements, counters,
// the active socket and `connected`. The server mutex may be held while it is
// taken, never the reverse: the thread takes the server mutex only to read
// the identity for its hello and for the reconnection notice, each time with
// its own mutex released. Socket writes happen outside every lock. The
// active socket is shut down (never closed) by `disconnect`; the thread
// clears it under the mutex before closing it, so a shutdown never reaches a
// reused descriptor.
//
// An idle link is looked at every 100 ms: a far end that closed (the peer
// restarted, or a link broke) ends the connection at once. Otherwise the
// sender would learn of it only from a failed write, and the frame before
// that write would vanish into the dead link; a member that writes rarely
// (a joiner asking for its image, a history probe, an installation notice)
// would lose the very frames it sends.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/log.h"
#include "server/server.h"
#include "transport/net_deadline.h"

namespace quend::server {

namespace {

inline constexpr std::uint64_t connect_deadline_ms = 1000;
// After a revoked peer, a failed connect, handshake, name check, hello or
// key exchange.
inline constexpr std::uint64_t retry_pause_ms = 200;
// A link refused at its hello or key exchange is logged at most this often
// per peer: the cause (another key, a peer at its connection limit) lasts.
inline constexpr std::uint64_t refusal_log_interval_ns = 60'000'000'000ull;
// After an established connection ends.
inline constexpr std::uint64_t reconnect_pause_ms = 100;
inline constexpr std::size_t link_buffer_size = 64 * 1024;
inline constexpr std::uint64_t idle_check_ms = 100;

bool stopping(const PeerSender& s) { return s.stopped.load() || s.server->shutdown_flag.load(); }

// The peer closed its end or the link failed. Only the hang-up counts:
// bytes the far end may still send (a TLS session ticket) end nothing.
bool farEndClosed(int socket) {
    pollfd p{socket, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Room for one more frame of `len` bytes in the queue and the gated list.
bool roomFor(const PeerSender& s, std::size_t len) {
    if (s.queue.size() + s.gated.size() >= sender_max_frames) return false;
    std::size_t held = s.queue_bytes + s.gated_bytes;
    return held <= sender_max_bytes && len <= sender_max_bytes - held;
}

bool acknowledged(const PeerSender& s, const digest::Digest& hash) {
    return std::find(s.stored_payloads.begin(), s.stored_payloads.end(), hash) != s.stored_payloads.end();
}

void forgetAcknowledgements(PeerSender& s) {
    s.stored_payloads.clear();
    s.stored_next = 0;
}

void dropEverything(PeerSender& s) {
    s.queue.clear();
    s.queue_bytes = 0;
    s.gated.clear();
    s.gated_bytes = 0;
    forgetAcknowledgements(s);
}

// Appends under the limits; a frame released from the gated list skips the
// count and the faults.
bool admitLocked(PeerSender& s, wire::Bytes frame, bool direct) {
    std::uint64_t n = 0;
    const server_options::TestFaults& faults = s.server->options.test_faults;
    if (direct) {
        n = ++s.enqueued_count;
        if (faults.drop_every > 0 && n % faults.drop_every == 0) return false;
    }
    if (!s.connected || !roomFor(s, frame.size)) return false;
    const std::size_t len = frame.size;
    s.queue.push_back(std::move(frame));
    s.queue_bytes += len;
    // Where the admitted frame sits: a reorder moves it one place forward.
    std::size_t at = s.queue.size() - 1;
    if (direct && faults.reorder_pairs && n % 2 == 0 && s.queue.size() >= 2) {
        std::swap(s.queue[at], s.queue[at - 1]);
        at--;
    }
    if (direct && faults.duplicate_every > 0 && n % faults.duplicate_every == 0 && roomFor(s, len)) {
        QD_ASSERT(s.queue[at].size == len);
        auto copy = wire::allocBytes(len);
        if (copy.ok()) {
            if (len != 0) std::memcpy(copy.value().data.get(), s.queue[at].data.get(), len);
            s.queue.push_back(std::move(copy.value()));
            s.queue_bytes += len;
        }
    }
    // Broadcast, not signal: a producer waiting for room shares the
    // condition, and a lone wake-up spent on it would leave the thread
    // asleep over a queued frame.
    s.cond.broadcast();
    return true;
}

// Waits `ms` milliseconds, or less when the sender is told to stop.
void pauseFor(PeerSender& s, std::uint64_t ms) {
    io::Runtime& rt = s.server->io;
    const std::uint64_t deadline = rt.monotonicNanos() + ms * 1'000'000ull;
    io::LockGuard g(s.mutex);
    while (!stopping(s))
        if (!s.cond.waitUntil(s.mutex, deadline)) return;
}

// The plain-frame path; with `fragment` > 0 the bytes leave in pieces of at
// most that many bytes, each flushed, so the receiver's reassembly is
// exercised.
Status writePlainFrame(wire::Writer& writer, std::span<const std::uint8_t> frame, std::uint32_t fragment) {
    if (fragment == 0) return wire::write(writer, frame);
    for (std::size_t at = 0; at < frame.size(); at += fragment) {
        QD_TRY(wire::write(writer, frame.subspan(at, std::min<std::size_t>(fragment, frame.size() - at))));
        QD_TRY(wire::flush(writer));
    }
    return okStatus();
}

// Writes the queue in order until the connection breaks, its far end
// closes or the sender stops.
void sendLoop(PeerSender& s, int socket, wire::Writer& writer, transport_auth::Session* session) {
    const std::uint32_t fragment = s.server->options.test_faults.fragment_bytes;
    io::Runtime& rt = s.server->io;
    for (;;) {
        wire::Bytes frame;
        bool drained = false;
        {
            io::LockGuard g(s.mutex);
            while (s.queue.empty() && s.connected && !stopping(s)) {
                const std::uint64_t deadline = rt.monotonicNanos() + idle_check_ms * 1'000'000ull;
                if (!s.cond.waitUntil(s.mutex, deadline) && farEndClosed(socket)) return;
            }
            if (!s.connected || stopping(s)) return;
            frame = std::move(s.queue.front());
            s.queue.pop_front();
            s.queue_bytes -= frame.size;
            drained = s.queue.empty();
            s.cond.broadcast();
        }
        Status written = session ? session->writeSerializedFrame(writer, frame.span())
                                 : writePlainFrame(writer, frame.span(), fragment);
        if (written.ok() && drained) written = wire::flush(writer);
        if (!written.ok()) return;
    }
}

// The reconnection notice: learner and installation state start over, the
// log resends what the peer may have missed, and the pump runs so the
// resends leave now rather than at the next tick.
void announceReconnected(PeerSender& s) {
    Server& server = *s.server;
    io::LockGuard g(server.mutex);
    s.learned_through = 0;
    s.ready_advertised_configuration = 0;
    if (server.node->capabilities.votes && s.peer.role.capabilities().votes) {
        Status noted = server.node->peerReconnected(s.peer.id);
        // A voter that a decided change removed may still be linked until
        // the transport is rebuilt: that is no failure of this member.
        if (!noted.ok() && noted.error() != Error::NotMember) server.failLocked(noted.error());
    }
    if (server.failed) return;
    server.pump();
    if (!server.failed) server.advertiseInstallationReady(&s);
}

enum class After : std::uint8_t { next_attempt, end_thread };

// When the sender thread last logged a refused hello or key exchange.
using RefusalLog = std::optional<std::uint64_t>;

// A peer that closes at once or answers the key exchange with another key
// would otherwise be dialled again the moment the exchange fails, thousands
// of times a second; the pause is that of a failed connect.
After refused(PeerSender& s, const char* stage, Error error, RefusalLog& last_logged) {
    const std::uint64_t now = s.server->io.monotonicNanos();
    if (!last_logged || now - *last_logged >= refusal_log_interval_ns) {
        last_logged = now;
        const std::string_view name = errorName(error);
        log::write(log::Level::warning, "node %u: %s with peer %u failed: %.*s; retrying every %llu ms",
                   s.server->options.node_id, stage, s.peer.id, int(name.size()), name.data(),
                   static_cast<unsigned long long>(retry_pause_ms));
    }
    pauseFor(s, retry_pause_ms);
    return After::next_attempt;
}

// One connection on a connected socket, from its buffers to its end; the
// caller tears it down.
After runLink(PeerSender& s, const io::Fd& socket, std::optional<tls::Stream>& tls_stream,
              RefusalLog& refusal_log) {
    Server& server = *s.server;
    std::unique_ptr<std::uint8_t[]> buffers(new (std::nothrow) std::uint8_t[2 * link_buffer_size]);
    if (!buffers) {
        pauseFor(s, retry_pause_ms);
        return After::next_attempt;
    }
    const std::span<std::uint8_t> read_buffer(buffers.get(), link_buffer_size);
    const std::span<std::uint8_t> write_buffer(buffers.get() + link_buffer_size, link_buffer_size);
    wire::PlainSocket plain{&server.io, &socket};
    wire::Reader reader;
    wire::Writer writer;
    if (server.tls_client) {
        auto connected = tls::Stream::connect(*server.tls_client, socket.get());
        if (!connected.ok()) {
            pauseFor(s, retry_pause_ms);
            return After::next_attempt;
        }
        tls_stream.emplace(std::move(connected.value()));
        // Any member of the cluster CA could answer at that address: only
        // the peer itself gets a hello.
        if (!tls::verifyPeerNode(tls_stream->peerCommonName(), s.peer.id).ok()) {
            pauseFor(s, retry_pause_ms);
            return After::next_attempt;
        }
        reader = tls::reader(*tls_stream, read_buffer);
        writer = tls::writer(*tls_stream, write_buffer);
    } else {
        reader = wire::plainReader(plain, read_buffer);
        writer = wire::plainWriter(plain, write_buffer);
    }

    wire::Hello hello{.kind = wire::ConnectionKind::peer};
    {
        io::LockGuard g(server.mutex);
        hello.node_id = server.node->identity.node_id;
        hello.database_id = server.node->identity.database_id;
        hello.configuration_id = server.node->identity.configuration_id;
    }
    const std::array<std::uint8_t, wire::hello_size> hello_bytes = hello.encode();
    Status said = wire::writeFrame(writer, wire::FrameKind::hello, hello_bytes);
    if (said.ok()) said = wire::flush(writer);
    if (!said.ok()) return refused(s, "hello", said.error(), refusal_log);
    std::optional<transport_auth::Session> session;
    if (server.options.auth_secret) {
        auto authed = transport_auth::connect(reader, writer, *server.options.auth_secret, hello_bytes);
        if (!authed.ok()) return refused(s, "key exchange", authed.error(), refusal_log);
        session.emplace(std::move(authed.value()));
    }
    if (server.peerRevoked(s.peer.id)) return After::next_attempt;

    {
        io::LockGuard g(s.mutex);
        if (stopping(s)) return After::end_thread;
        s.connected = true;
        forgetAcknowledgements(s);
        s.gated.clear();
        s.gated_bytes = 0;
    }
    log::write(log::Level::info, "node %u: connected to peer %u", server.options.node_id, s.peer.id);
    announceReconnected(s);
    sendLoop(s, socket.get(), writer, session ? &*session : nullptr);

    {
        io::LockGuard g(s.mutex);
        s.connected = false;
        dropEverything(s);
        s.cond.broadcast();
    }
    pauseFor(s, reconnect_pause_ms);
    return After::next_attempt;
}

void senderThread(void* context) { static_cast<PeerSender*>(context)->run(); }

} // namespace

bool PeerSender::enqueueLocked(wire::Bytes frame) { return admitLocked(*this, std::move(frame), true); }

bool PeerSender::enqueueChecked(wire::Bytes frame) {
    io::LockGuard g(mutex);
    return enqueueLocked(std::move(frame));
}

void PeerSender::enqueue(wire::Bytes frame) { (void)enqueueChecked(std::move(frame)); }

bool PeerSender::enqueueBackpressure(wire::Bytes frame) {
    io::LockGuard g(mutex);
    while (connected && !stopping(*this)) {
        if (roomFor(*this, frame.size)) return enqueueLocked(std::move(frame));
        cond.wait(mutex);
    }
    return false;
}

bool PeerSender::gatePayload(wire::Bytes frame, const digest::Digest& hash) {
    io::LockGuard g(mutex);
    if (acknowledged(*this, hash)) return enqueueLocked(std::move(frame));
    if (!connected || !roomFor(*this, frame.size)) return false;
    const std::size_t len = frame.size;
    gated.push_back(GatedFrame{std::move(frame), hash});
    gated_bytes += len;
    return true;
}

bool PeerSender::hasPayloadAck(const digest::Digest& hash) {
    io::LockGuard g(mutex);
    return acknowledged(*this, hash);
}

void PeerSender::ackPayload(const digest::Digest& hash) {
    io::LockGuard g(mutex);
    if (acknowledged(*this, hash)) return; // everything gated on it left with the first
    if (stored_payloads.size() < sender_max_stored_payloads) {
        stored_payloads.push_back(hash);
    } else {
        stored_payloads[stored_next] = hash;
        stored_next = (stored_next + 1) % sender_max_stored_payloads;
    }
    std::deque<GatedFrame> waiting;
    while (!gated.empty()) {
        GatedFrame g = std::move(gated.front());
        gated.pop_front();
        if (g.hash != hash) {
            waiting.push_back(std::move(g));
            continue;
        }
        gated_bytes -= g.frame.size;
        (void)admitLocked(*this, std::move(g.frame), false);
    }
    gated.swap(waiting);
}

bool PeerSender::isConnected() {
    io::LockGuard g(mutex);
    return connected;
}

void PeerSender::disconnect() {
    io::LockGuard g(mutex);
    connected = false;
    if (active_stream) ::shutdown(*active_stream, SHUT_RDWR);
    cond.broadcast();
}

void PeerSender::requestStop() {
    stopped.store(true);
    disconnect();
}

void PeerSender::deinit() {
    io::LockGuard g(mutex);
    dropEverything(*this);
    std::deque<wire::Bytes>().swap(queue);
    std::deque<GatedFrame>().swap(gated);
    std::vector<digest::Digest>().swap(stored_payloads);
}

void PeerSender::run() {
    io::Runtime& rt = server->io;
    RefusalLog refusal_log;
    for (;;) {
        if (stopping(*this)) break;
        if (server->peerRevoked(peer.id)) {
            pauseFor(*this, retry_pause_ms);
            continue;
        }
        // Addresses are numeric; a name is never resolved, so such a peer
        // is never contacted.
        auto address = io::ipAddress(peer.host.view(), peer.port);
        if (!address.ok()) break;
        auto connected_socket =
            net_deadline::connectIp(rt, address.value(), net_deadline::after(rt, connect_deadline_ms));
        if (!connected_socket.ok()) {
            pauseFor(*this, retry_pause_ms);
            continue;
        }
        io::Fd socket = std::move(connected_socket.value());
        {
            io::LockGuard g(mutex);
            if (stopping(*this)) {
                io::closeSocket(rt, socket);
                break;
            }
            active_stream = socket.get();
        }

        std::optional<tls::Stream> tls_stream;
        const After after = runLink(*this, socket, tls_stream, refusal_log);

        // Shut down before the TLS close so the close notification can
        // never block on a peer that stopped reading.
        (void)io::shutdownSocket(rt, socket, io::ShutdownHow::both);
        tls_stream.reset();
        {
            io::LockGuard g(mutex);
            active_stream.reset();
            connected = false;
            cond.broadcast();
        }
        io::closeSocket(rt, socket);
        if (after == After::end_thread) break;
    }
    tls::releaseThreadState();
}

Status Server::buildSendersFor(std::span<const server_options::PeerAddress> members, SenderList& list) {
    const bool self_votes = node->capabilities.votes;
    for (const server_options::PeerAddress& member : members) {
        if (member.id == options.node_id || member.role == roles::Role::gateway) continue;
        // A member that does not vote talks only to those that hold the
        // decided log for it.
        if (!self_votes && member.role != roles::Role::data_voter && member.role != roles::Role::witness)
            continue;
        std::unique_ptr<PeerSender> sender(new (std::nothrow) PeerSender);
        if (!sender) return Error::OutOfMemory;
        sender->server = this;
        sender->peer = member;
        list.push_back(std::move(sender));
    }
    return okStatus();
}

Status Server::spawnSenders(SenderList& list) {
    for (auto& sender : list) {
        if (sender->spawned) continue;
        sender->thread = QD_TRY_VALUE(thread::spawn(sender.get(), senderThread));
        sender->spawned = true;
    }
    return okStatus();
}

void Server::joinSenders(SenderList& list) {
    for (auto& sender : list)
        sender->requestStop();
    for (auto& sender : list) {
        if (!sender->spawned) continue;
        thread::join(sender->thread);
        sender->spawned = false;
    }
}

void Server::stopSenders(SenderList& list) {
    joinSenders(list);
    for (auto& sender : list)
        sender->deinit();
    list.clear();
}

PeerSender* Server::senderFor(std::uint32_t node_id) {
    for (auto& s : senders)
        if (s->peer.id == node_id) return s.get();
    return nullptr;
}

} // namespace quend::server
