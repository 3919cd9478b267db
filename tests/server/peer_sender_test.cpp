// Outgoing peer links: admission under the frame and byte limits, payload
// gating, the test faults, which members get a sender, and the sender thread
// against listeners on loopback (hello and frames in order over plain TCP, a
// pre-shared key and TLS; a wrong certificate; a host name; a connect that
// hangs), and a member process that starts its senders and joins them when
// it stops. Every wait is bounded; every sender is stopped and joined before
// its server goes.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"
#include "support/test_pki.h"
#include "support/wait_for.h"

namespace quend {
namespace {

using server::PeerSender;
using server::Server;
using server_options::PeerAddress;
using Clock = std::chrono::steady_clock;

constexpr U128 database_id = 0x5eed;

// A frame of `size` bytes whose bytes after the header all read `label`;
// the bytes are left untouched past the first page so large frames cost no
// memory.
wire::Bytes frameOf(std::uint8_t label, std::size_t size = 16) {
    auto b = wire::allocBytes(size);
    EXPECT_TRUE(b.ok());
    std::memset(b.value().data.get(), label, std::min<std::size_t>(size, 4096));
    return std::move(b.value());
}

// A whole wire frame, as producers build them.
wire::Bytes wireFrame(wire::FrameKind kind, std::uint8_t label, std::size_t body_len) {
    std::vector<std::uint8_t> body(body_len);
    for (std::size_t i = 0; i < body_len; i++)
        body[i] = std::uint8_t(label + i);
    auto f = wire::frameAlloc(kind, {std::span<const std::uint8_t>(body)});
    EXPECT_TRUE(f.ok());
    return std::move(f.value());
}

digest::Digest hashOf(std::uint8_t b) {
    digest::Digest d{};
    d.fill(b);
    return d;
}

std::vector<std::uint8_t> labels(PeerSender& s) {
    io::LockGuard g(s.mutex);
    std::vector<std::uint8_t> out;
    for (const auto& f : s.queue)
        out.push_back(f.data[0]);
    return out;
}

PeerAddress peerAt(std::uint32_t id, std::string_view host, std::uint16_t port,
                   roles::Role role = roles::Role::data_voter) {
    PeerAddress p;
    p.id = id;
    EXPECT_TRUE(p.host.set(host).ok());
    p.port = port;
    p.role = role;
    return p;
}

// ---- Admission, without a thread or a node

class Admission : public ::testing::Test {
  protected:
    support::ScratchDir scratch;
    server_options::ServeOptions options;
    std::unique_ptr<Server> server;
    PeerSender sender;

    void start() {
        server = std::make_unique<Server>(scratch.rt, options, nullptr);
        sender.server = server.get();
        sender.peer = peerAt(2, "127.0.0.1", 1);
        sender.enqueued_count = 0;
        io::LockGuard g(sender.mutex);
        sender.connected = true;
    }
    void TearDown() override { sender.deinit(); }
};

TEST_F(Admission, AFrameIsAdmittedWhileFewerThan4096AreHeld) {
    struct Case {
        std::size_t queued, gated;
    };
    for (Case c : {Case{4095, 0}, Case{2000, 2095}, Case{0, 4095}}) {
        SCOPED_TRACE(std::to_string(c.queued) + " queued, " + std::to_string(c.gated) + " gated");
        start();
        for (std::size_t i = 0; i < c.queued; i++)
            ASSERT_TRUE(sender.enqueueChecked(frameOf(1)));
        for (std::size_t i = 0; i < c.gated; i++)
            ASSERT_TRUE(sender.gatePayload(frameOf(2), hashOf(9)));
        EXPECT_TRUE(sender.enqueueChecked(frameOf(3)));
        EXPECT_FALSE(sender.enqueueChecked(frameOf(4)));
        EXPECT_FALSE(sender.gatePayload(frameOf(5), hashOf(9)));
        EXPECT_EQ(sender.queue.size() + sender.gated.size(), server::sender_max_frames);
        sender.deinit();
    }
}

TEST_F(Admission, AFrameIsAdmittedUpToExactly128MiBHeld) {
    constexpr std::size_t mib = 1 << 20;
    start();
    ASSERT_TRUE(sender.enqueueChecked(frameOf(1, 64 * mib)));
    ASSERT_TRUE(sender.gatePayload(frameOf(2, 32 * mib), hashOf(9)));
    EXPECT_FALSE(sender.enqueueChecked(frameOf(3, 32 * mib + 1)));
    EXPECT_FALSE(sender.gatePayload(frameOf(3, 32 * mib + 1), hashOf(9)));
    EXPECT_TRUE(sender.enqueueChecked(frameOf(4, 32 * mib)));
    EXPECT_EQ(sender.queue_bytes + sender.gated_bytes, server::sender_max_bytes);
    EXPECT_FALSE(sender.enqueueChecked(frameOf(5, 1)));
    EXPECT_EQ(labels(sender), (std::vector<std::uint8_t>{1, 4}));
}

TEST_F(Admission, ADisconnectedSenderRefusesEveryOffer) {
    start();
    sender.disconnect();
    EXPECT_FALSE(sender.enqueueChecked(frameOf(1)));
    EXPECT_FALSE(sender.gatePayload(frameOf(2), hashOf(9)));
    EXPECT_FALSE(sender.enqueueBackpressure(frameOf(3)));
    EXPECT_TRUE(sender.queue.empty());
    EXPECT_TRUE(sender.gated.empty());
}

TEST_F(Admission, GatedFramesLeaveInAcknowledgementOrder) {
    start();
    ASSERT_TRUE(sender.gatePayload(frameOf(11), hashOf(1)));
    ASSERT_TRUE(sender.gatePayload(frameOf(21), hashOf(2)));
    ASSERT_TRUE(sender.enqueueChecked(frameOf(99)));
    ASSERT_TRUE(sender.gatePayload(frameOf(12), hashOf(1)));
    ASSERT_TRUE(sender.gatePayload(frameOf(22), hashOf(2)));
    EXPECT_EQ(labels(sender), (std::vector<std::uint8_t>{99}));
    EXPECT_FALSE(sender.hasPayloadAck(hashOf(2)));

    sender.ackPayload(hashOf(2));
    EXPECT_TRUE(sender.hasPayloadAck(hashOf(2)));
    EXPECT_EQ(labels(sender), (std::vector<std::uint8_t>{99, 21, 22}));
    sender.ackPayload(hashOf(1));
    EXPECT_EQ(labels(sender), (std::vector<std::uint8_t>{99, 21, 22, 11, 12}));
    EXPECT_TRUE(sender.gated.empty());
    EXPECT_EQ(sender.gated_bytes, 0u);
    EXPECT_EQ(sender.queue_bytes, 5 * 16u);

    // An acknowledgement heard twice releases nothing new.
    sender.ackPayload(hashOf(1));
    EXPECT_EQ(labels(sender).size(), 5u);
    // A payload already stored lets its envelope straight through.
    ASSERT_TRUE(sender.gatePayload(frameOf(13), hashOf(1)));
    EXPECT_EQ(labels(sender).back(), 13);
    EXPECT_TRUE(sender.gated.empty());
}

TEST_F(Admission, TestFaultsApplyToDirectlyQueuedFramesOnly) {
    struct Case {
        const char* name;
        server_options::TestFaults faults;
        std::vector<bool> admitted; // per offer of frames 1, 2, ...
        std::vector<std::uint8_t> queue;
    };
    server_options::TestFaults drop, reorder, duplicate, both;
    drop.drop_every = 3;
    reorder.reorder_pairs = true;
    duplicate.duplicate_every = 2;
    both.reorder_pairs = true;
    both.duplicate_every = 2;
    const std::vector<Case> cases = {
        {"drop_every 3", drop, {true, true, false, true, true, false}, {1, 2, 4, 5}},
        {"reorder_pairs", reorder, {true, true, true, true, true}, {2, 1, 4, 3, 5}},
        {"duplicate_every 2", duplicate, {true, true, true, true, true}, {1, 2, 2, 3, 4, 4, 5}},
        // The copy is of the frame just offered, wherever the reorder put it.
        {"reorder and duplicate", both, {true, true, true, true}, {2, 1, 2, 4, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.test_faults = c.faults;
        start();
        std::vector<bool> admitted;
        for (std::uint8_t i = 1; i <= c.admitted.size(); i++)
            admitted.push_back(sender.enqueueChecked(frameOf(i)));
        EXPECT_EQ(admitted, c.admitted);
        EXPECT_EQ(labels(sender), c.queue);
        EXPECT_EQ(sender.queue_bytes, c.queue.size() * 16);
        sender.deinit();
    }

    // Every direct frame lost, yet a released gated frame arrives, and
    // gating does not move the count that schedules the faults.
    options.test_faults = {};
    options.test_faults.drop_every = 1;
    start();
    sender.enqueued_count = 0;
    ASSERT_TRUE(sender.gatePayload(frameOf(7), hashOf(3)));
    EXPECT_FALSE(sender.enqueueChecked(frameOf(8)));
    sender.ackPayload(hashOf(3));
    EXPECT_EQ(labels(sender), (std::vector<std::uint8_t>{7}));
    EXPECT_EQ(sender.enqueued_count, 1u);
}

TEST_F(Admission, BackpressureWaitsForRoomInsteadOfDropping) {
    start();
    for (std::size_t i = 0; i < server::sender_max_frames; i++)
        ASSERT_TRUE(sender.enqueueChecked(frameOf(1)));
    std::atomic<int> result{-1};
    std::thread producer([&] { result = sender.enqueueBackpressure(frameOf(2)) ? 1 : 0; });
    // Still waiting while the queue is full.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), -1);
    {
        io::LockGuard g(sender.mutex);
        sender.queue.pop_front();
        sender.queue_bytes -= 16;
        sender.cond.broadcast();
    }
    support::waitFor(std::chrono::seconds(5), [&] { return result.load() != -1; });
    EXPECT_EQ(result.load(), 1);
    // A stop releases a waiter with a refusal.
    std::atomic<int> second{-1};
    std::thread blocked([&] { second = sender.enqueueBackpressure(frameOf(3)) ? 1 : 0; });
    sender.requestStop();
    producer.join();
    blocked.join();
    EXPECT_EQ(second.load(), 0);
}

// ---- A server around a real node

struct Member {
    support::ScratchDir scratch;
    server_options::ServeOptions options;
    std::unique_ptr<Server> server;
    server::SenderList links; // kept apart from the server's own transport

    Member(std::uint32_t id, roles::Role role, std::vector<std::uint32_t> voters) {
        options.node_id = id;
        node::OpenOptions o;
        o.directory = scratch.pathOf("node");
        o.node_id = id;
        o.leader_priority = id;
        o.role = role;
        o.members = std::move(voters);
        o.database_id = database_id;
        auto opened = node::Node::open(scratch.rt, o);
        EXPECT_TRUE(opened.ok()) << errorName(opened.error());
        if (!opened.ok()) return;
        server = std::make_unique<Server>(scratch.rt, options, std::move(opened.value()));
        auto generation = server::buildMemberGeneration(*server->node, options.memberList());
        EXPECT_TRUE(generation.ok());
        server->member_generations.push_back(std::make_unique<server::MemberGeneration>(generation.value()));
        server->membership_.store(server->member_generations.back().get());
    }
    ~Member() {
        if (server) server->stopSenders(links);
    }

    // The member dials over TLS as node 1; what its peer, node 2, accepts
    // with.
    tls::Context tlsWithPeer2(support::Pki& pki) {
        server->tls_client.emplace(tls::Context::initClient(pki.config("node1")).value());
        return tls::Context::initServer(pki.config("node2")).value();
    }

    PeerSender& spawn(const PeerAddress& peer) {
        std::array<PeerAddress, 1> list{peer};
        EXPECT_TRUE(server->buildSendersFor(list, links).ok());
        EXPECT_TRUE(server->spawnSenders(links).ok());
        return *links.back();
    }
};

TEST(PeerSenders, OnePerOtherMemberGatewaysSkippedAndLearnersTalkOnlyToTheLog) {
    using R = roles::Role;
    const std::vector<PeerAddress> members = {
        peerAt(1, "127.0.0.1", 7001, R::data_voter), peerAt(2, "127.0.0.1", 7002, R::read_replica),
        peerAt(3, "127.0.0.1", 7003, R::witness),    peerAt(4, "127.0.0.1", 7004, R::standby),
        peerAt(5, "127.0.0.1", 7005, R::gateway),    peerAt(6, "127.0.0.1", 7006, R::data_voter),
    };
    struct Case {
        std::uint32_t self;
        R role;
        std::vector<std::uint32_t> voters;
        std::vector<std::uint32_t> senders;
    };
    for (const Case& c :
         {Case{1, R::data_voter, {1}, {2, 3, 4, 6}}, Case{2, R::read_replica, {1}, {1, 3, 6}}}) {
        SCOPED_TRACE(c.self);
        Member m(c.self, c.role, c.voters);
        ASSERT_TRUE(m.server);
        server::SenderList& list = m.server->senders;
        ASSERT_TRUE(m.server->buildSendersFor(members, list).ok());
        std::vector<std::uint32_t> ids;
        for (const auto& s : list) {
            ids.push_back(s->peer.id);
            EXPECT_FALSE(s->spawned || s->connected || s->stopped.load());
            EXPECT_EQ(s->server, m.server.get());
        }
        EXPECT_EQ(ids, c.senders);
        EXPECT_EQ(m.server->senderFor(c.senders.back()), list.back().get());
        EXPECT_EQ(m.server->senderFor(5), nullptr);
    }
}

// ---- The sender thread against a listener of the test's own

// A loopback listener that the test drives itself, one connection at a
// time; every accept and read is bounded.
struct Listener {
    io::Runtime& rt;
    io::Fd socket;
    std::uint16_t port = 0;

    explicit Listener(io::Runtime& r, int backlog = 16) : rt(r) {
        auto l = io::listenSocket(rt, io::ipAddress("127.0.0.1", 0).value(), backlog);
        EXPECT_TRUE(l.ok());
        socket = std::move(l.value());
        port = io::localAddress(rt, socket).value().port();
    }
    bool pending(int ms) {
        pollfd p{socket.get(), POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    // A connection within `ms` (scaled), its reads bounded the same way.
    std::optional<io::Fd> accept(int ms = 5000) {
        if (!pending(int(support::scaled(std::chrono::milliseconds(ms)).count()))) return std::nullopt;
        auto a = io::acceptSocket(rt, socket);
        if (!a.ok()) return std::nullopt;
        timeval limit{5 * support::timeScale(), 0};
        ::setsockopt(a.value().get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return std::move(a.value());
    }
};

// The accepting end of one link, as a peer's handler would read it.
struct Accepted {
    io::Runtime& rt;
    io::Fd socket;
    std::optional<tls::Stream> tls;
    wire::PlainSocket plain;
    std::vector<std::uint8_t> buffers = std::vector<std::uint8_t>(2 * 65536);
    wire::Reader reader;
    wire::Writer writer;
    std::optional<transport_auth::Session> session;

    Accepted(io::Runtime& r, io::Fd s, const tls::Context* context) : rt(r), socket(std::move(s)) {
        std::span<std::uint8_t> rb(buffers.data(), 65536), wb(buffers.data() + 65536, 65536);
        if (context) {
            auto t = tls::Stream::accept(*context, socket.get());
            EXPECT_TRUE(t.ok());
            if (t.ok()) tls.emplace(std::move(t.value()));
        }
        if (tls) {
            reader = tls::reader(*tls, rb);
            writer = tls::writer(*tls, wb);
        } else {
            plain = {&rt, &socket};
            reader = wire::plainReader(plain, rb);
            writer = wire::plainWriter(plain, wb);
        }
    }
    ~Accepted() {
        (void)io::shutdownSocket(rt, socket, io::ShutdownHow::both);
        tls.reset();
    }

    std::array<std::uint8_t, wire::hello_size> readHello() {
        std::array<std::uint8_t, wire::hello_size> bytes{};
        auto h = wire::readFrameHeader(reader);
        EXPECT_TRUE(h.ok());
        if (!h.ok()) return bytes;
        EXPECT_EQ(h.value().kind, wire::FrameKind::hello);
        EXPECT_EQ(h.value().body_len, wire::hello_size);
        EXPECT_TRUE(wire::readExact(reader, bytes).ok());
        return bytes;
    }
    // One frame, whole, as the sender queued it.
    std::vector<std::uint8_t> readFrame() {
        if (session) {
            auto f = session->readFrame(reader);
            EXPECT_TRUE(f.ok());
            if (!f.ok()) return {};
            auto header = wire::encodeFrameHeader(f.value().kind, std::uint32_t(f.value().body.size));
            std::vector<std::uint8_t> out(header.begin(), header.end());
            out.insert(out.end(), f.value().body.span().begin(), f.value().body.span().end());
            return out;
        }
        auto h = wire::readFrameHeader(reader);
        EXPECT_TRUE(h.ok());
        if (!h.ok()) return {};
        auto body = wire::readFrameBody(reader, h.value());
        EXPECT_TRUE(body.ok());
        auto header = wire::encodeFrameHeader(h.value().kind, h.value().body_len);
        std::vector<std::uint8_t> out(header.begin(), header.end());
        out.insert(out.end(), body.value().span().begin(), body.value().span().end());
        return out;
    }
};

template <class F> bool within(int ms, F&& done) {
    return support::waitFor(std::chrono::milliseconds(ms), done, std::chrono::milliseconds(5));
}

std::vector<std::uint8_t> bytesOf(const wire::Bytes& b) { return {b.span().begin(), b.span().end()}; }

TEST(PeerSenderThread, SendsItsHelloThenTheQueuedFramesInOrder) {
    support::Pki pki;
    const std::vector<std::uint8_t> psk(32, 0x42);
    struct Case {
        const char* name;
        bool tls = false;
        bool psk = false;
        std::uint32_t fragment = 0;
    };
    for (const Case& c : {Case{"plain"}, Case{"pre-shared key", false, true},
                          Case{"fragments of 7", false, false, 7}, Case{"tls", true}}) {
        SCOPED_TRACE(c.name);
        Member m(1, roles::Role::data_voter, {1, 2});
        ASSERT_TRUE(m.server);
        m.options.test_faults.fragment_bytes = c.fragment;
        if (c.psk) m.options.auth_secret = std::span<const std::uint8_t>(psk);
        std::optional<tls::Context> peer_tls;
        if (c.tls) peer_tls.emplace(m.tlsWithPeer2(pki));
        Listener listener(m.scratch.rt);
        PeerSender& sender = m.spawn(peerAt(2, "127.0.0.1", listener.port));

        auto socket = listener.accept();
        ASSERT_TRUE(socket);
        Accepted link(m.scratch.rt, std::move(*socket), peer_tls ? &*peer_tls : nullptr);
        const auto hello_bytes = link.readHello();
        auto hello = wire::Hello::decode(hello_bytes);
        ASSERT_TRUE(hello.ok());
        EXPECT_EQ(hello.value().kind, wire::ConnectionKind::peer);
        EXPECT_EQ(hello.value().node_id, 1u);
        EXPECT_EQ(hello.value().database_id, m.server->node->identity.database_id);
        EXPECT_EQ(hello.value().configuration_id, m.server->node->identity.configuration_id);
        if (c.psk) {
            auto s = transport_auth::accept(link.reader, link.writer, psk, hello_bytes);
            ASSERT_TRUE(s.ok()) << errorName(s.error());
            link.session.emplace(std::move(s.value()));
        }
        ASSERT_TRUE(within(5000, [&] { return sender.isConnected(); }));

        // One frame larger than the writer's buffer among small ones.
        std::vector<std::vector<std::uint8_t>> sent;
        for (auto [kind, size] :
             {std::pair{wire::FrameKind::payload_data, 200'000}, std::pair{wire::FrameKind::envelope, 3},
              std::pair{wire::FrameKind::fence_ack, 0}}) {
            wire::Bytes f = wireFrame(kind, std::uint8_t(sent.size()), std::size_t(size));
            sent.push_back(bytesOf(f));
            EXPECT_TRUE(sender.enqueueChecked(std::move(f)));
        }
        for (const auto& expected : sent)
            EXPECT_EQ(link.readFrame(), expected);
        EXPECT_FALSE(m.server->failed);
    }
}

TEST(PeerSenderThread, AFrameRefusedWhileDisconnectedIsNeverSentLater) {
    Member m(1, roles::Role::data_voter, {1, 2});
    ASSERT_TRUE(m.server);
    Listener listener(m.scratch.rt);
    PeerSender& sender = m.spawn(peerAt(2, "127.0.0.1", listener.port));
    {
        auto socket = listener.accept();
        ASSERT_TRUE(socket);
        Accepted first(m.scratch.rt, std::move(*socket), nullptr);
        first.readHello();
        ASSERT_TRUE(within(5000, [&] { return sender.isConnected(); }));
        sender.disconnect();
        EXPECT_FALSE(sender.enqueueChecked(wireFrame(wire::FrameKind::envelope, 0xa0, 4)));
    }
    auto socket = listener.accept();
    ASSERT_TRUE(socket);
    Accepted second(m.scratch.rt, std::move(*socket), nullptr);
    second.readHello();
    ASSERT_TRUE(within(5000, [&] { return sender.isConnected(); }));
    wire::Bytes later = wireFrame(wire::FrameKind::envelope, 0xb0, 4);
    const auto expected = bytesOf(later);
    ASSERT_TRUE(sender.enqueueChecked(std::move(later)));
    EXPECT_EQ(second.readFrame(), expected);
}

// A peer that restarted closed its end of an idle link: the sender sees it
// without writing and connects again, so the next frame is not lost in the
// dead link (a joiner writes one snapshot request in many seconds).
TEST(PeerSenderThread, AnIdleLinkWhoseFarEndClosedIsDialledAgainBeforeTheNextFrame) {
    support::Pki pki;
    for (bool use_tls : {false, true}) {
        SCOPED_TRACE(use_tls ? "tls" : "plain");
        Member m(1, roles::Role::data_voter, {1, 2});
        ASSERT_TRUE(m.server);
        std::optional<tls::Context> peer_tls;
        if (use_tls) peer_tls.emplace(m.tlsWithPeer2(pki));
        Listener listener(m.scratch.rt);
        PeerSender& sender = m.spawn(peerAt(2, "127.0.0.1", listener.port));
        {
            auto socket = listener.accept();
            ASSERT_TRUE(socket);
            Accepted first(m.scratch.rt, std::move(*socket), peer_tls ? &*peer_tls : nullptr);
            first.readHello();
            ASSERT_TRUE(within(5000, [&] { return sender.isConnected(); }));
        }
        auto socket = listener.accept();
        ASSERT_TRUE(socket) << "no new connection without a frame to write";
        Accepted second(m.scratch.rt, std::move(*socket), peer_tls ? &*peer_tls : nullptr);
        second.readHello();
        ASSERT_TRUE(within(5000, [&] { return sender.isConnected(); }));
        wire::Bytes next = wireFrame(wire::FrameKind::snapshot_request, 0xc0, 8);
        const auto expected = bytesOf(next);
        ASSERT_TRUE(sender.enqueueChecked(std::move(next)));
        EXPECT_EQ(second.readFrame(), expected);
    }
}

// A voter that a decided change removed may reconnect before the transport
// is rebuilt; the log does not know it, and this member must not fail.
TEST(PeerSenderThread, ARemovedVoterReconnectingIsNoFailure) {
    Member m(1, roles::Role::data_voter, {1, 2});
    ASSERT_TRUE(m.server);
    Listener listener(m.scratch.rt);
    PeerSender& sender = m.spawn(peerAt(3, "127.0.0.1", listener.port));
    auto socket = listener.accept();
    ASSERT_TRUE(socket);
    Accepted link(m.scratch.rt, std::move(*socket), nullptr);
    link.readHello();
    ASSERT_TRUE(within(5000, [&] { return sender.isConnected(); }));
    // The send loop starts only after the reconnection notice.
    wire::Bytes f = wireFrame(wire::FrameKind::envelope, 1, 4);
    const auto expected = bytesOf(f);
    ASSERT_TRUE(sender.enqueueChecked(std::move(f)));
    EXPECT_EQ(link.readFrame(), expected);
    io::LockGuard g(m.server->mutex);
    EXPECT_FALSE(m.server->failed);
    EXPECT_FALSE(m.server->first_failure.has_value());
}

TEST(PeerSenderThread, AHostNameIsNeverContactedAndTheThreadEnds) {
    Member m(1, roles::Role::data_voter, {1, 2});
    ASSERT_TRUE(m.server);
    Listener listener(m.scratch.rt);
    PeerSender& sender = m.spawn(peerAt(2, "localhost", listener.port));
    const bool ended = within(5000, [&] { return pthread_tryjoin_np(sender.thread.handle, nullptr) == 0; });
    if (ended) sender.spawned = false;
    EXPECT_TRUE(ended);
    EXPECT_FALSE(listener.pending(200));
    EXPECT_FALSE(sender.isConnected());
}

// Accepts four attempts of a sender, each handed to `answer`, and expects
// each after the one before by at least most of the 200 ms pause.
template <class Answer> void expectPausedAttempts(Listener& listener, Answer&& answer) {
    std::vector<Clock::time_point> attempts;
    const auto end = Clock::now() + support::scaled(std::chrono::seconds(10));
    while (attempts.size() < 4 && Clock::now() < end) {
        auto socket = listener.accept();
        if (!socket) break;
        attempts.push_back(Clock::now());
        answer(std::move(*socket));
    }
    ASSERT_EQ(attempts.size(), 4u);
    for (std::size_t i = 1; i < attempts.size(); i++)
        EXPECT_GE(attempts[i] - attempts[i - 1], std::chrono::milliseconds(150));
}

TEST(PeerSenderThread, AnotherNodesCertificateGetsNoHelloAndARetryAfterAPause) {
    support::Pki pki;
    Member m(1, roles::Role::data_voter, {1, 2});
    ASSERT_TRUE(m.server);
    m.server->tls_client.emplace(tls::Context::initClient(pki.config("node1")).value());
    // Signed by the cluster CA, but for node 1, not the peer 2 it dials.
    auto impostor = tls::Context::initServer(pki.config("node1")).value();
    Listener listener(m.scratch.rt);
    PeerSender& sender = m.spawn(peerAt(2, "127.0.0.1", listener.port));

    expectPausedAttempts(listener, [&](io::Fd socket) {
        Accepted link(m.scratch.rt, std::move(socket), &impostor);
        ASSERT_TRUE(link.tls);
        std::array<std::uint8_t, 1> byte{};
        auto got = wire::readSome(link.reader, byte);
        EXPECT_TRUE(!got.ok() || got.value() == 0) << "the impostor was sent a byte";
    });
    EXPECT_FALSE(sender.isConnected());
}

// A peer that refuses the key exchange (another key, or a peer at its
// connection limit closing at once) is dialled again only after a pause,
// never in a busy loop, and the failure is logged once, not per attempt.
TEST(PeerSenderThread, ARefusedKeyExchangeIsRetriedAfterAPauseAndLoggedOnce) {
    const std::vector<std::uint8_t> psk(32, 0x42), other(32, 0x24);
    struct Case {
        const char* name;
        bool answers; // with the other key; else the peer closes at once
    };
    for (const Case& c : {Case{"another key", true}, Case{"closed at once", false}}) {
        SCOPED_TRACE(c.name);
        Member m(1, roles::Role::data_voter, {1, 2});
        ASSERT_TRUE(m.server);
        m.options.auth_secret = std::span<const std::uint8_t>(psk);
        Listener listener(m.scratch.rt);
        ::testing::internal::CaptureStderr();
        PeerSender& sender = m.spawn(peerAt(2, "127.0.0.1", listener.port));
        expectPausedAttempts(listener, [&](io::Fd socket) {
            if (!c.answers) return; // closed as it goes
            Accepted link(m.scratch.rt, std::move(socket), nullptr);
            const auto hello = link.readHello();
            EXPECT_FALSE(transport_auth::accept(link.reader, link.writer, other, hello).ok());
        });
        EXPECT_FALSE(sender.isConnected());
        m.server->stopSenders(m.links);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // A peer that closed at once may already fail the hello.
        const std::string line = "with peer 2 failed";
        const std::size_t first = log.find(line);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    }
}

TEST(PeerSenderThread, StopEndsASenderBlockedInAConnect) {
    Member m(1, roles::Role::data_voter, {1, 2});
    ASSERT_TRUE(m.server);
    // A listener that never accepts, its queue filled: further connects hang.
    Listener listener(m.scratch.rt, 0);
    std::vector<io::Fd> fillers;
    for (int i = 0; i < 3; i++) {
        io::Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        auto address = io::ipAddress("127.0.0.1", listener.port).value();
        (void)::connect(f.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
        fillers.push_back(std::move(f));
    }
    PeerSender& sender = m.spawn(peerAt(2, "127.0.0.1", listener.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(sender.isConnected());
    const auto start = Clock::now();
    m.server->stopSenders(m.links);
    EXPECT_LT(Clock::now() - start, support::scaled(std::chrono::seconds(3)));
}

// A member process dials its peers from start-up on and lets go of every
// link when it stops.
TEST(PeerSenderThread, AMemberDialsItsPeersAndStopsItsSendersWhenItStops) {
    support::ScratchDir dir;
    Listener peer(dir.rt);
    const std::uint16_t own = support::freeLoopbackPort();
    const std::string self = "127.0.0.1:" + std::to_string(own);
    support::MemberProcess member(QUEND_SERVE_HOST,
                                  {"--node-id", "1", "--dir", dir.pathOf("data"), "--listen", self,
                                   "--member", "1:" + self, "--member",
                                   "2:127.0.0.1:" + std::to_string(peer.port), "--insecure-test-tcp",
                                   "--enable-failpoints", "--tick-ms", "10"},
                                  dir.path(), {"", own});
    ASSERT_TRUE(member.waitReady()) << member.out() << member.err();
    auto socket = peer.accept(10000);
    ASSERT_TRUE(socket) << member.err();
    Accepted link(dir.rt, std::move(*socket), nullptr);
    auto hello = wire::Hello::decode(link.readHello());
    ASSERT_TRUE(hello.ok());
    EXPECT_EQ(hello.value().kind, wire::ConnectionKind::peer);
    EXPECT_EQ(hello.value().node_id, 1u);

    member.signal(SIGTERM);
    ASSERT_EQ(member.waitExit(), 0) << member.err();
    EXPECT_TRUE(support::contains(member.err(), "info: node 1: connected to peer 2\n")) << member.err();
    // The link ends with the member: an end of stream, never a stray frame.
    std::array<std::uint8_t, 1> byte{};
    auto got = wire::readSome(link.reader, byte);
    EXPECT_TRUE(!got.ok() || got.value() == 0);
}

} // namespace
} // namespace quend
