// The peer loop's handlers on decoded messages: which envelopes are stepped,
// ignored or close the connection, parking envelopes until their payload
// arrives, learner messages, and which step errors cost only the connection
// and which fail the member.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "replication_fixture.h"
#include "support/wait_for.h"

namespace quend::server::testing {
namespace {

using Message = node::Log::Message;
using protocol::Ballot;

// An accept of a batch whose payload no member holds.
wire::Envelope acceptOfMissing(std::uint8_t tag, std::uint64_t slot) {
    command::TransactionBatch batch{};
    batch.database_id = database_id;
    batch.batch_id = tag + 1;
    batch.payload_hash[0] = tag;
    batch.payload_hash[1] = 0xa5;
    return {
        Message::ofAccept(node::Entry::ofCommand(command::Command::ofBatch(batch)), Ballot{7, 1, 1}, slot), 1,
        2};
}

wire::Envelope prepareFrom(std::uint32_t from, std::uint32_t to) {
    return {Message::ofPrepare(Ballot{9, 1, from}, 1), from, to};
}

const std::pair<digest::Digest, Server::Held>* heldFor(Server& s, const digest::Digest& hash) {
    for (const auto& h : s.held)
        if (h.first == hash) return &h;
    return nullptr;
}

// The kinds of the journal's writes, oldest first.
std::vector<protocol::WriteKind> journalKinds(node::Node& n) {
    std::vector<protocol::WriteKind> kinds;
    auto it = n.journal->iterate(0);
    for (int i = 0; i < 100000; i++) {
        auto w = it.next();
        if (!w.ok() || !w.value()) break;
        kinds.push_back(w.value()->kind);
    }
    it.close();
    return kinds;
}

wire::Hello helloOf(std::uint32_t node_id, U128 database, std::uint64_t configuration_id) {
    wire::Hello hello;
    hello.kind = wire::ConnectionKind::peer;
    hello.node_id = node_id;
    hello.database_id = database;
    hello.configuration_id = configuration_id;
    return hello;
}

// Runs the peer loop on one end of a socket pair whose other end wrote
// `bytes` and closed; a read gives up after 2 s. Whether bytes were left
// unread.
bool runPeerLoop(Server& s, io::Runtime& rt, std::span<const std::uint8_t> bytes, const wire::Hello& hello) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair";
        return false;
    }
    io::Fd ours(fds[0]), theirs(fds[1]);
    EXPECT_EQ(::write(theirs.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    theirs.reset();
    timeval bound{2, 0};
    EXPECT_EQ(::setsockopt(ours.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
    wire::PlainSocket plain{&rt, &ours};
    std::array<std::uint8_t, 4096> in{}, out{};
    wire::Reader reader = wire::plainReader(plain, in);
    wire::Writer writer = wire::plainWriter(plain, out);
    s.peerLoop(ours.get(), reader, writer, nullptr, hello);
    char c = 0;
    return ::recv(ours.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

class PeerTest : public ReplicationTest {};

// The hello is judged before any frame is read: another database, a node
// outside the transport's generation, or this member's own id (which alone
// is a quorum of a one-member configuration) ends the loop with the frame
// unread.
TEST_F(PeerTest, PeerLoopChecksTheHelloBeforeReadingFrames) {
    Member& b = start(2);
    struct Case {
        const char* name;
        U128 database;
        std::uint32_t node;
        bool reads;
    } cases[] = {
        {"another database", database_id + 1, 1, false},
        {"not a member", database_id, 7, false},
        {"this member itself", database_id, 2, false},
        {"a member", database_id, 1, true},
    };
    // A kind no member sends: the loop that reads it closes.
    const auto header = wire::encodeFrameHeader(wire::FrameKind::range_request, 0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(runPeerLoop(*b, scratch.rt, header, helloOf(k.node, k.database, 1)), !k.reads);
    }
    EXPECT_FALSE(b->failed);
}

// A peer whose hello names a later configuration is heard though it sends
// nothing more: a new configuration's follower sends a voter left behind no
// envelope, and its leader may be a node this voter does not know.
TEST_F(PeerTest, AHelloOfALaterConfigurationIsHeard) {
    Member& b = start(2);
    const std::uint64_t c = b.node().identity.configuration_id;
    for (const auto& [configuration, heard] : {std::pair{c, false}, std::pair{c + 1, true}}) {
        SCOPED_TRACE(configuration);
        b->later_configuration_heard = false;
        EXPECT_FALSE(runPeerLoop(*b, scratch.rt, {}, helloOf(1, database_id, configuration)));
        EXPECT_EQ(b->later_configuration_heard, heard);
    }
    EXPECT_FALSE(b->failed);
}

// Real frames on a connection: an envelope is stepped, a payload request of
// the wrong length is ignored and the connection stays open until its end.
TEST_F(PeerTest, PeerLoopStepsFramesUntilTheConnectionEnds) {
    Member& b = start(2);
    const std::uint64_t c = b.node().identity.configuration_id;
    auto envelope = wire::envelopeFrame(c, prepareFrom(1, 2));
    ASSERT_TRUE(envelope.ok());
    std::vector<std::uint8_t> bytes;
    const auto short_request = wire::encodeFrameHeader(wire::FrameKind::payload_request, 31);
    bytes.insert(bytes.end(), short_request.begin(), short_request.end());
    bytes.insert(bytes.end(), 31, 0);
    bytes.insert(bytes.end(), envelope->data.get(), envelope->data.get() + envelope->size);
    const Ballot before = b.node().log->core.durable.promised;
    EXPECT_FALSE(runPeerLoop(*b, scratch.rt, bytes, helloOf(1, database_id, c)));
    EXPECT_NE(b.node().log->core.durable.promised, before);
    EXPECT_FALSE(b->failed);
}

TEST_F(PeerTest, EnvelopeWhoseEndsAreNotTheConnectionsCloses) {
    Member& b = start(2);
    const std::uint64_t c = b.node().identity.configuration_id;
    struct Case {
        std::uint32_t from, to;
        bool open;
    } cases[] = {{3, 2, false}, {1, 3, false}, {1, 1, false}, {1, 2, true}};
    // One connection, from node 1.
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.from << " -> " << k.to);
        const Ballot before = b.node().log->core.durable.promised;
        EXPECT_EQ(b->onPeerEnvelope(1, {c, prepareFrom(k.from, k.to)}), k.open);
        EXPECT_EQ(b.node().log->core.durable.promised != before, k.open);
    }
    EXPECT_FALSE(b->failed);
}

// Only an envelope of the node's own configuration is stepped, and only
// while the transport is built for it.
TEST_F(PeerTest, EnvelopesOfOtherConfigurationsAreNotStepped) {
    struct Case {
        const char* name;
        std::int64_t frame_offset;
        std::int64_t transport_offset;
        bool stepped;
    } cases[] = {
        {"older", -1, 0, false},
        {"newer", 1, 0, false},
        {"rebuild pending", 0, -1, false},
        {"current", 0, 0, true},
    };
    Member& b = start(2);
    const std::uint64_t c = b.node().identity.configuration_id;
    b.node().identity.configuration_id = c + 1; // room for an older frame
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        b->transport_configuration_id = c + 1 + k.transport_offset;
        const Ballot before = b.node().log->core.durable.promised;
        EXPECT_TRUE(b->onPeerEnvelope(1, {c + 1 + k.frame_offset, prepareFrom(1, 2)}));
        EXPECT_EQ(b.node().log->core.durable.promised != before, k.stepped);
    }
    EXPECT_FALSE(b->failed);
}

TEST_F(PeerTest, ParkingIsBoundedInPayloadsAndEnvelopes) {
    Member& b = start(2);
    const std::uint64_t c = b.node().identity.configuration_id;
    for (std::uint8_t i = 0; i < 65; i++)
        ASSERT_TRUE(b->onPeerEnvelope(1, {c, acceptOfMissing(i, i + 1)}));
    EXPECT_EQ(b->held.size(), 64u);
    const auto hashOf = [](std::uint8_t tag) { return *wire::envelopePayloadHash(acceptOfMissing(tag, 1)); };
    EXPECT_EQ(heldFor(*b, hashOf(64)), nullptr);
    for (std::uint64_t slot = 100; slot < 110; slot++)
        ASSERT_TRUE(b->onPeerEnvelope(1, {c, acceptOfMissing(0, slot)}));
    const auto* first = heldFor(*b, hashOf(0));
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->second.count, 8u);
    EXPECT_EQ(first->second.envelopes[0].message.accept.slot, 1u);
    EXPECT_EQ(first->second.envelopes[7].message.accept.slot, 106u);
    EXPECT_EQ(first->second.from, 1u);
    EXPECT_EQ(b.node().journal->persisted(), 0u);
    // Every envelope asks its sender for the payload, dropped or not.
    auto kinds = queuedKinds(*b->senderFor(1));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), wire::FrameKind::payload_request), 75);
}

// A peer's payload acknowledgement reaches its sender while another thread
// holds the server mutex (a step syncing the journal): it releases the
// frames gated on the payload and spares the payload a second trip.
TEST_F(PeerTest, PayloadStoredIsHeardWhileTheServerMutexIsHeld) {
    Member& b = start(2);
    PeerSender& sender = *b->senderFor(1);
    digest::Digest hash{};
    hash.fill(0x5a);
    auto gated = wire::hashFrame(wire::FrameKind::payload_request, hash);
    ASSERT_TRUE(gated.ok());
    ASSERT_TRUE(sender.gatePayload(std::move(gated.value()), hash));
    std::atomic<bool> done{false};
    std::thread ack;
    bool heard = false;
    {
        io::LockGuard g(b->mutex);
        ack = std::thread([&] {
            b->onPayloadStored(1, hash);
            done = true;
        });
        heard = support::waitFor(
            std::chrono::seconds(2), [&] { return done.load(); }, std::chrono::milliseconds(2));
    }
    ack.join();
    EXPECT_TRUE(heard);
    EXPECT_TRUE(sender.hasPayloadAck(hash));
    EXPECT_EQ(queuedKinds(sender), std::vector<wire::FrameKind>{wire::FrameKind::payload_request});
}

// Node 1 leads; its accept and commit of one batch reach node 2's server
// before the payload does.
class ParkedBatchTest : public PeerTest {
  protected:
    void SetUp() override {
        start(1);
        start(2);
        electOne();
        ASSERT_TRUE(nodeOf(1).exec("create table t(a)").ok());
        for (const wire::Envelope& e : takeOutbox(1)) {
            if (e.to == 2 && batchOf(e)) accept = e;
        }
        ASSERT_EQ(accept.message.kind, protocol::MessageKind::accept);
        batch = *batchOf(accept);
        commit = {Message::ofCommit(accept.message.accept.value, accept.message.accept.slot), 1, 2};
        c = nodeOf(2).identity.configuration_id;
        Server& b = *members[2]->server;
        ASSERT_TRUE(b.onPeerEnvelope(1, {c, accept}));
        ASSERT_TRUE(b.onPeerEnvelope(1, {c, commit}));
        ASSERT_NE(heldFor(b, batch.payload_hash), nullptr);
        kinds_before = journalKinds(nodeOf(2));
        applied_before = nodeOf(2).applied_slot;
    }

    void deliverPayload() {
        auto payload = nodeOf(1).store.load(batch.payload_hash);
        ASSERT_TRUE(payload.ok());
        (*members[2])->onPayloadData(1, batch.payload_hash, payload->span());
    }

    wire::Envelope accept{}, commit{};
    command::TransactionBatch batch{};
    std::uint64_t c = 0;
    std::vector<protocol::WriteKind> kinds_before;
    std::uint64_t applied_before = 0;
};

TEST_F(ParkedBatchTest, PayloadReleasesParkedEnvelopesInArrivalOrder) {
    deliverPayload();
    Server& b = *members[2]->server;
    EXPECT_FALSE(b.failed);
    EXPECT_TRUE(b.held.empty());
    auto kinds = journalKinds(nodeOf(2));
    ASSERT_EQ(kinds.size(), kinds_before.size() + 2);
    EXPECT_EQ(kinds[kinds.size() - 2], protocol::WriteKind::accept);
    EXPECT_EQ(kinds.back(), protocol::WriteKind::commit);
    EXPECT_EQ(nodeOf(2).applied_slot, accept.message.accept.slot);
    EXPECT_TRUE(nodeOf(2).store.verify(batch.payload_hash).ok());
    auto sent = queuedKinds(*b.senderFor(1));
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], wire::FrameKind::payload_request);
    EXPECT_NE(std::find(sent.begin(), sent.end(), wire::FrameKind::payload_stored), sent.end());
}

// A parked envelope passes the arrival checks again when it is released:
// after a move to another configuration, or while the transport waits for
// its rebuild, it is dropped.
TEST_F(ParkedBatchTest, ReleasedEnvelopesAreCheckedAgain) {
    Server& b = *members[2]->server;
    struct Case {
        const char* name;
        std::uint64_t identity, transport;
    } cases[] = {{"moved", c + 1, c + 1}, {"rebuild pending", c + 1, c}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        (void)nodeOf(2).store.remove(batch.payload_hash);
        nodeOf(2).identity.configuration_id = c;
        b.transport_configuration_id = c;
        if (!heldFor(b, batch.payload_hash)) {
            ASSERT_TRUE(b.onPeerEnvelope(1, {c, accept}));
        }
        ASSERT_NE(heldFor(b, batch.payload_hash), nullptr);
        nodeOf(2).identity.configuration_id = k.identity;
        b.transport_configuration_id = k.transport;
        deliverPayload();
        EXPECT_FALSE(b.failed);
        EXPECT_TRUE(b.held.empty());
        EXPECT_EQ(journalKinds(nodeOf(2)), kinds_before);
        EXPECT_EQ(nodeOf(2).applied_slot, applied_before);
    }
}

// The sweep keeps only payloads the journal names; a payload that arrives
// for a parked envelope is named by the time the pump reclaims.
TEST_F(ParkedBatchTest, PayloadOfAParkedEnvelopeSurvivesTheSweep) {
    // A trim adopted on node 2 that its next reclaim sweeps after.
    Server& b = *members[2]->server;
    auto payload = nodeOf(1).store.load(batch.payload_hash);
    ASSERT_TRUE(payload.ok());
    b.held.clear();
    ASSERT_TRUE(nodeOf(2).store.putNamed(batch.payload_hash, payload->span()).ok());
    ASSERT_TRUE(nodeOf(2).stepEnvelope(accept).ok());
    ASSERT_TRUE(nodeOf(2).stepEnvelope(commit).ok());
    node::testing::deliver(voters());
    for (node::Node* n : voters())
        ASSERT_TRUE(n->createStateAnchor().ok());
    ASSERT_TRUE(nodeOf(1).proposeTrim({nodeOf(1).durable_state_slot, nodeOf(1).history_hash}).ok());
    node::testing::deliver(voters());
    ASSERT_GT(nodeOf(2).trim_state.decision_slot, nodeOf(2).swept_trim_decision_slot);

    // The next batch's accept parks on node 2; then its payload arrives.
    ASSERT_TRUE(nodeOf(1).exec("insert into t values (1)").ok());
    wire::Envelope next{};
    for (const wire::Envelope& e : takeOutbox(1))
        if (e.to == 2 && batchOf(e)) next = e;
    const digest::Digest hash = batchOf(next)->payload_hash;
    ASSERT_TRUE(b.onPeerEnvelope(1, {c, next}));
    ASSERT_NE(heldFor(b, hash), nullptr);
    auto bytes = nodeOf(1).store.load(hash);
    ASSERT_TRUE(bytes.ok());
    b.onPayloadData(1, hash, bytes->span());
    EXPECT_FALSE(b.failed);
    EXPECT_EQ(nodeOf(2).swept_trim_decision_slot, nodeOf(2).trim_state.decision_slot);
    EXPECT_TRUE(nodeOf(2).store.verify(hash).ok());
}

// A sender outside the log's membership, or a voter sending a learner
// anything but a commit: the log refuses before it changes anything, so the
// connection closes and the member lives on.
TEST_F(PeerTest, EnvelopesTheLogRefusesCloseOnlyTheConnection) {
    struct Case {
        const char* name;
        std::uint32_t at, from;
    } cases[] = {{"from a standby to a voter", 2, 3}, {"a prepare to a standby", 3, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Member& m = start(k.at);
        const std::uint64_t c = m.node().identity.configuration_id;
        EXPECT_FALSE(m->onPeerEnvelope(k.from, {c, prepareFrom(k.from, k.at)}));
        EXPECT_FALSE(m->failed);
        EXPECT_FALSE(m->first_failure);
        // The refused step left the log open for the next one.
        EXPECT_TRUE(m.node().tickProtocol().ok());
        members.clear();
    }
}

TEST_F(PeerTest, LearnerMessagesOnlyFromVotersToLearners) {
    const node::Entry barrier = node::Entry::ofCommand(command::Command::ofReadBarrier({}));
    struct Case {
        const char* name;
        std::uint32_t at, from;
        std::int64_t configuration_offset;
        bool open, learnt;
    } cases[] = {
        {"at a voter", 2, 1, 0, false, false},          {"from a non-member", 3, 7, 0, false, false},
        {"older configuration", 3, 1, -1, true, false}, {"newer configuration", 3, 1, 1, true, false},
        {"from a voter", 3, 1, 0, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Member& m = start(k.at);
        const std::uint64_t c = m.node().identity.configuration_id + 1;
        m.node().identity.configuration_id = c;
        m->transport_configuration_id = c;
        const std::uint64_t frame_c = c + k.configuration_offset;
        EXPECT_EQ(m->onLearnerHeartbeat(k.from, {frame_c, 5}), k.open);
        EXPECT_EQ(m->onLearnerCommit(k.from, {frame_c, 1, barrier}), k.open);
        EXPECT_EQ(m.node().applied_slot, k.learnt ? 1u : 0u);
        EXPECT_EQ(m->learner_leader == std::optional<std::uint32_t>(k.from), k.learnt);
        EXPECT_EQ(m->observed_leader_decided, k.learnt ? 5u : 0u);
        EXPECT_FALSE(m->failed);
        members.clear();
    }
}

TEST_F(PeerTest, LearnerCommitOfAMissingPayloadCloses) {
    Member& m = start(3);
    const wire::Envelope e = acceptOfMissing(1, 1);
    EXPECT_FALSE(m->onLearnerCommit(1, {m.node().identity.configuration_id, 1, e.message.accept.value}));
    EXPECT_EQ(m.node().journal->persisted(), 0u);
    EXPECT_FALSE(m->failed);
}

// A learner whose journal append fails holds writes its log was never told
// were durable: the member fails rather than stepping the node again.
TEST_F(PeerTest, LearnerStorageFailureFailsTheMember) {
    Member& m = start(3);
    struct FailWrites {
        bool fired = false;
        static io::FaultDecision hook(void* ctx, const io::FileOpCall& call) {
            if (call.done || call.op != io::FileOp::write) return {};
            static_cast<FailWrites*>(ctx)->fired = true;
            return {EIO};
        }
    } fault;
    const node::Entry barrier = node::Entry::ofCommand(command::Command::ofReadBarrier({}));
    scratch.rt.setFaultHook({&fault, &FailWrites::hook});
    const bool open = m->onLearnerCommit(1, {m.node().identity.configuration_id, 1, barrier});
    scratch.rt.setFaultHook({});
    ASSERT_TRUE(fault.fired);
    EXPECT_FALSE(open);
    EXPECT_TRUE(m->failed);
    ASSERT_TRUE(m->first_failure);
    EXPECT_TRUE(m.node().fatal_storage_error);
    // Nothing reaches the node again.
    EXPECT_FALSE(m->onLearnerCommit(1, {m.node().identity.configuration_id, 2, barrier}));
}

TEST_F(PeerTest, StateReportsAreRecordedPerNode) {
    Member& m = start(2);
    wire::StateReport r{};
    r.configuration_id = 1;
    r.durable_state_slot = 4;
    r.executed_slot = 9;
    r.history_hash[0] = 3;
    m->onStateReport(1, r);
    r.durable_state_slot = 6;
    m->onStateReport(1, r);
    auto f = trim::findFrontier(m->frontiers, 1, 1);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->durable_state_slot, 6u);
    EXPECT_EQ(f->executed_slot, 9u);
    EXPECT_EQ(f->history_hash, r.history_hash);
    EXPECT_EQ(std::count_if(m->frontiers.begin(), m->frontiers.end(), [](const auto& p) { return bool(p); }),
              1);
}

} // namespace
} // namespace quend::server::testing
