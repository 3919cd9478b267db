// The tick's replication steps on an in-process server around a real node:
// the leader report, the catch-up and joiner probes, quorum and phase
// answers, and the transport rebuild after a voter replacement made through
// the node's own operations (real sockets stand in for the connections it
// must cut or keep), and after one that cannot be rebuilt.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "node/cluster_fixture.h"
#include "server/server.h"
#include "support/scratch_dir.h"

namespace quend::server {
namespace {

constexpr U128 tick_database_id = 0x71c;

registry::NodeRecord record(std::uint32_t id, roles::Role role = roles::Role::data_voter) {
    return registry::NodeRecord::init(id, role, "127.0.0.1:" + std::to_string(17000 + id)).value();
}

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

// Both ends of a connected socket pair; the test keeps the far end and
// hands the near one to the server as a tracked connection.
struct SocketPair {
    int near = -1;
    int far = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        near = fds[0];
        far = fds[1];
    }
    ~SocketPair() {
        ::close(near);
        ::close(far);
    }
    // The server shut its end down: the far end reads the end of stream.
    bool cut() const {
        char c;
        return ::recv(far, &c, 1, MSG_DONTWAIT) == 0;
    }
};

class TickTest : public ::testing::Test {
  protected:
    support::ScratchDir scratch;
    server_options::ServeOptions options;
    std::unique_ptr<Server> server;

    node::OpenOptions memberOptions(std::uint32_t id, roles::Role role = roles::Role::data_voter) {
        node::OpenOptions o = node::testing::memberOptions(scratch.pathOf("n" + std::to_string(id)), id,
                                                           {1, 2, 3}, tick_database_id);
        o.role = role;
        o.registry_nodes = std::vector<registry::NodeRecord>{record(1), record(2), record(3)};
        if (!role.capabilities().votes) o.registry_nodes->push_back(record(id, role));
        return o;
    }

    std::unique_ptr<node::Node> open(const node::OpenOptions& o) {
        auto n = node::Node::open(scratch.rt, o);
        EXPECT_TRUE(n.ok()) << errorName(n.error());
        return n.ok() ? std::move(n).value() : nullptr;
    }

    // The server as start-up builds it: its first generation from the node.
    void wrap(std::unique_ptr<node::Node> n) {
        ASSERT_TRUE(n);
        options.node_id = n->identity.node_id;
        options.tick_ms = 1;
        server = std::make_unique<Server>(scratch.rt, options, std::move(n));
        auto g = buildMemberGeneration(*server->node, options.memberList());
        ASSERT_TRUE(g.ok());
        server->member_generations.push_back(std::make_unique<MemberGeneration>(g.value()));
        server->membership_.store(server->member_generations.back().get());
        server->transport_configuration_id = g.value().configuration_id;
    }

    void start(std::uint32_t id = 1, roles::Role role = roles::Role::data_voter) {
        wrap(open(memberOptions(id, role)));
    }

    // Voters 1, 2 and 3 of configuration 1, each on its own node.
    std::vector<std::unique_ptr<node::Node>> openVoters() {
        std::vector<std::unique_ptr<node::Node>> owned;
        for (std::uint32_t id = 1; id <= 3; id++)
            owned.push_back(open(memberOptions(id)));
        return owned;
    }
    static std::vector<node::Node*> pointers(const std::vector<std::unique_ptr<node::Node>>& owned) {
        std::vector<node::Node*> nodes;
        for (const auto& n : owned)
            nodes.push_back(n.get());
        return nodes;
    }

    // A connected peer link, as a sender thread leaves one.
    void connectedSender(std::uint32_t peer) {
        auto s = std::make_unique<PeerSender>();
        s->server = server.get();
        s->peer.id = peer;
        s->connected = true;
        server->senders.push_back(std::move(s));
    }
};

// ---------------------------------------------------------------- leader report

TEST_F(TickTest, ALeaderIsReportedAfterThreeEqualTicksAndOnlyOnce) {
    start();
    constexpr std::optional<std::uint32_t> none;
    struct Case {
        const char* name;
        std::vector<std::optional<std::uint32_t>> seen; // one per tick
        std::string log;
    } cases[] = {
        {"nobody from the start", {none, none, none, none, none}, ""},
        {"two ticks, then another", {2, 2, 3, 3}, ""},
        {"three ticks", {2, 2, 2, 2, 2, 2}, "info: node 1: leader is node 2; follower is ready\n"},
        {"two ticks, then three of another",
         {2, 2, 3, 3, 3},
         "info: node 1: leader is node 3; follower is ready\n"},
        {"this member", {1, 1, 1}, "info: node 1: became leader; writes are ready\n"},
        {"lost",
         {2, 2, 2, none, none, none},
         "info: node 1: leader is node 2; follower is ready\n"
         "warning: node 1: leader lost; waiting for voter quorum\n"},
        {"lost for two ticks only",
         {2, 2, 2, none, none, 2, 2, 2},
         "info: node 1: leader is node 2; follower is ready\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->reported_leader.reset();
        server->leader_candidate.reset();
        server->leader_candidate_ticks = 0;
        ::testing::internal::CaptureStderr();
        for (const auto& leader : c.seen) {
            server->learner_leader = leader; // the consensus knows none: a follower that was told
            io::LockGuard g(server->mutex);
            server->reportLeaderChangeLocked();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    }
}

// A campaigning voter promised its own ballot, so its consensus names it;
// until its peers promised too it leads nothing and must not say it does
// (in its log, or to clients it would send writes it cannot take).
TEST_F(TickTest, ACampaigningMemberIsNoLeaderUntilAQuorumPromised) {
    start(); // member 1 of {1, 2, 3}, with no link to either
    io::LockGuard g(server->mutex);
    for (int i = 0; i < 50 && server->node->log->currentLeader() != 1u; i++)
        ASSERT_TRUE(server->node->tickProtocol().ok());
    ASSERT_EQ(server->node->log->currentLeader(), 1u);
    ASSERT_FALSE(server->node->log->core.isLeader());
    EXPECT_EQ(server->knownLeaderLocked(), std::nullopt);
}

// ---------------------------------------------------------------- probes

// Ten probes without progress ask the leader for a snapshot once and start
// counting again; only a voter asks for slots: a standby's `learn` would be
// refused by the leader as a message from outside its configuration.
TEST_F(TickTest, StalledCatchUpAsksForOneSnapshotPerTenProbesAndOnlyVotersAskForSlots) {
    struct Case {
        const char* name;
        std::uint32_t id;
        roles::Role role;
        std::uint64_t learns;
    } cases[] = {
        {"follower", 1, roles::Role::data_voter, 25},
        {"standby", 4, roles::Role::standby, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.id, c.role);
        {
            io::LockGuard g(server->mutex);
            if (c.role.capabilities().votes)
                server->node->log->core.leader_hint = 2;
            else
                server->learner_leader = 2;
            server->observed_leader_decided = 100; // heartbeats announce more than this member has

            for (std::uint64_t tick = 1; tick <= 25 * 20; tick++) {
                server->tick_count = tick;
                server->catchUpProbeLocked();
                if (tick == 9 * 20) {
                    EXPECT_EQ(server->catch_up_snapshot_requests, 0u);
                }
                if (tick == 10 * 20) {
                    EXPECT_EQ(server->catch_up_snapshot_requests, 1u);
                }
            }
            EXPECT_EQ(server->catch_up_snapshot_requests, 2u);
            EXPECT_EQ(server->catch_up_stalled, 5u);
            EXPECT_EQ(server->catch_up_learn_requests, c.learns);
            EXPECT_FALSE(server->failed);

            // Nothing to catch up: no probe.
            server->observed_leader_decided = 0;
            server->tick_count += 20;
            server->catchUpProbeLocked();
            EXPECT_EQ(server->catch_up_learn_requests, c.learns);
            EXPECT_EQ(server->catch_up_stalled, 5u);
        }
        server.reset();
    }
}

// Every frame queued to `sender`, taken out of its queue: kind and body.
std::vector<std::pair<wire::FrameKind, std::vector<std::uint8_t>>> takeQueued(PeerSender& sender) {
    io::LockGuard g(sender.mutex);
    std::vector<std::pair<wire::FrameKind, std::vector<std::uint8_t>>> frames;
    for (const auto& f : sender.queue)
        frames.push_back(
            {wire::FrameKind(f.data[4]), {f.data.get() + wire::header_size, f.data.get() + f.size}});
    sender.queue.clear();
    sender.queue_bytes = 0;
    return frames;
}

// Voter 3 was away while voters 1 and 2 chose the writes and the stop sign
// of a replacement (2 by 4); member 1 moved on to configuration 2. Voter
// 3's `learn`, named by the configuration that ended, is answered with the
// commits up to the stop sign, payloads ahead and nothing past it; applying
// them moves voter 3 on too. Before, a member that moved on dropped every
// message of the ended configuration, and no leader of it was left.
TEST_F(TickTest, AVoterThatMissedTheStopSignIsCarriedAcrossByAMemberThatMovedOn) {
    std::vector<std::unique_ptr<node::Node>> owned = openVoters();
    std::vector<node::Node*> all = pointers(owned);
    ASSERT_TRUE(all[0] && all[1] && all[2]);
    node::Node& lagging = *owned[2];
    node::testing::elect(all);
    ASSERT_TRUE(all[0]->bootstrapSchemaIfMissing().ok());
    node::testing::deliver(all);
    // Everything to or from voter 3 is lost on the way.
    auto moving = [&] {
        node::testing::deliverWhere(all, [](const wire::Envelope& e) { return e.to != 3 && e.from != 3; });
    };
    ASSERT_TRUE(all[0]->exec("create table t(x)").ok());
    moving();
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(all[0]->exec("insert into t values (randomblob(100))").ok());
        moving();
    }
    ASSERT_TRUE(all[0]->prepareReplacement({7, 1, "127.0.0.1:17004", 2, 4}).ok());
    moving();
    ASSERT_TRUE(all[0]->membership_change_pending);
    const std::uint64_t stop = all[0]->applied_slot;
    ASSERT_LT(lagging.applied_slot + 4, stop);
    wrap(std::move(owned[0]));
    connectedSender(3);
    {
        io::LockGuard g(server->mutex);
        ASSERT_TRUE(server->node->completeMembershipChange().ok());
        ASSERT_EQ(server->node->identity.configuration_id, 2u);
    }
    PeerSender& to_lagging = *server->senders.back();
    (void)takeQueued(to_lagging);
    lagging.outbox.clear();

    for (int round = 0; round < 10 && lagging.applied_slot < stop; round++) {
        ASSERT_TRUE(lagging.requestCatchUp(1).ok());
        std::vector<wire::Envelope> asked = std::move(lagging.outbox);
        lagging.outbox.clear();
        for (const wire::Envelope& e : asked)
            if (e.to == 1) server->onPeerEnvelope(3, wire::PeerEnvelope{1, e});
        for (const auto& [kind, body] : takeQueued(to_lagging)) {
            if (kind == wire::FrameKind::payload_data) {
                digest::Digest hash{};
                std::copy_n(body.begin(), hash.size(), hash.begin());
                ASSERT_TRUE(
                    lagging.store.putNamed(hash, {body.data() + hash.size(), body.size() - hash.size()})
                        .ok());
                continue;
            }
            ASSERT_EQ(kind, wire::FrameKind::envelope);
            auto envelope = wire::decodeEnvelope(body);
            ASSERT_TRUE(envelope.ok());
            EXPECT_EQ(envelope->configuration_id, 1u);
            ASSERT_EQ(envelope->envelope.message.kind, protocol::MessageKind::commit);
            EXPECT_LE(envelope->envelope.message.commit.slot, stop);
            ASSERT_TRUE(lagging.stepEnvelope(envelope->envelope).ok());
        }
    }
    EXPECT_FALSE(server->failed);
    ASSERT_EQ(lagging.applied_slot, stop);
    ASSERT_TRUE(lagging.membership_change_pending);
    ASSERT_TRUE(lagging.completeMembershipChange().ok());
    EXPECT_EQ(lagging.identity.configuration_id, 2u);
    EXPECT_EQ(lagging.history_hash, server->node->history_hash);
}

// A voter that hears a member of a later configuration asks its own
// configuration's members in turn, one per probe, for the slots after its
// applied one, under its own configuration: the member it heard may be new
// and hold nothing of the configuration that ended. With no leader of its
// own left, it asked nobody before.
TEST_F(TickTest, AVoterThatHearsALaterConfigurationAsksItsMembersInTurnForItsSlots) {
    std::vector<std::unique_ptr<node::Node>> owned = openVoters();
    std::vector<node::Node*> all = pointers(owned);
    ASSERT_TRUE(all[0] && all[1] && all[2]);
    node::testing::elect(all);
    ASSERT_TRUE(all[0]->bootstrapSchemaIfMissing().ok());
    node::testing::deliver(all);
    wrap(std::move(owned[2]));
    connectedSender(1);
    connectedSender(2);
    const std::uint64_t applied = server->node->applied_slot;
    const wire::Envelope heard{node::Log::Message::ofHeartbeat(protocol::Ballot{9, 1, 1}, applied + 5), 1, 3};
    EXPECT_TRUE(server->onPeerEnvelope(1, wire::PeerEnvelope{2, heard}));
    std::map<std::uint32_t, std::uint64_t> asked_from; // peer: first slot asked
    for (const auto& sender : server->senders)
        (void)takeQueued(*sender);
    for (std::uint64_t probe = 1; probe <= 2; probe++) {
        {
            io::LockGuard g(server->mutex);
            server->tick_count = 20 * probe;
            server->catchUpProbeLocked();
        }
        for (const auto& sender : server->senders) {
            for (const auto& [kind, body] : takeQueued(*sender)) {
                if (kind != wire::FrameKind::envelope) continue;
                auto envelope = wire::decodeEnvelope(body);
                ASSERT_TRUE(envelope.ok());
                if (envelope->envelope.message.kind != protocol::MessageKind::learn) continue;
                EXPECT_EQ(envelope->configuration_id, 1u);
                EXPECT_FALSE(asked_from.count(sender->peer.id)) << "asked twice: " << sender->peer.id;
                asked_from[sender->peer.id] = envelope->envelope.message.learn.from_slot;
            }
        }
    }
    const std::map<std::uint32_t, std::uint64_t> expected = {{1, applied + 1}, {2, applied + 1}};
    EXPECT_EQ(asked_from, expected);
}

TEST_F(TickTest, RecoveryPeersInTurn) {
    start(2);
    io::LockGuard g(server->mutex);
    std::vector<std::uint32_t> order;
    for (int i = 0; i < 4; i++)
        order.push_back(server->nextRecoveryPeerLocked().value());
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 3, 1, 3}));
}

// A joiner whose registry is installed asks the members for its image in
// turn, once per request window: the slot turn alone comes back to the same
// peer at every window, and a source whose image never arrives would be
// the only one ever asked. A source it could not ask is asked next time.
TEST_F(TickTest, AJoinerAsksTheMembersForItsImageInTurn) {
    start(2);
    io::LockGuard g(server->mutex);
    server->node->join_descriptor = node::JoinDescriptor{tick_database_id, 1, {}};
    server->node->join_campaign_hold = true;
    for (std::uint64_t tick : {10u, 30u, 50u}) { // no link yet
        server->tick_count = tick;
        server->joinerRecoveryLocked(true);
    }
    EXPECT_EQ(server->snapshot_probe, 0u);
    server->tick_count = 60; // not a joiner round
    const std::size_t before = server->recovery_probe;
    server->joinerRecoveryLocked(true);
    EXPECT_EQ(server->recovery_probe, before);

    connectedSender(1);
    connectedSender(3);
    std::vector<std::uint32_t> asked;
    for (std::uint64_t tick = 70; tick < 70 + 3 * 400 + 20; tick += 20) {
        server->tick_count = tick;
        server->joinerRecoveryLocked(true);
        for (auto& sender : server->senders) {
            io::LockGuard s(sender->mutex);
            for (const auto& frame : sender->queue)
                if (wire::FrameKind(frame.data[4]) == wire::FrameKind::snapshot_request)
                    asked.push_back(sender->peer.id);
            sender->queue.clear();
            sender->queue_bytes = 0;
        }
    }
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{1, 3, 1, 3}));
    EXPECT_FALSE(server->failed);
}

TEST_F(TickTest, HeldVotesLeaveWhenTheirTickComes) {
    start();
    io::LockGuard g(server->mutex);
    server->held_votes.push_back({{}, 5});
    server->held_votes.push_back({{}, 50});
    server->tick_count = 10;
    server->releaseHeldVotesLocked();
    ASSERT_EQ(server->held_votes.size(), 1u);
    EXPECT_EQ(server->held_votes[0].release_tick, 50u);
    EXPECT_FALSE(server->releasing_votes);
}

// ---------------------------------------------------------------- quorum and phase

TEST_F(TickTest, AOneMemberConfigurationWhoseMemberVotesHasAQuorum) {
    for (bool with_registry : {false, true}) {
        SCOPED_TRACE(with_registry);
        node::OpenOptions o;
        o.directory = scratch.pathOf(with_registry ? "one-registry" : "one");
        o.node_id = 1;
        if (with_registry) o.registry_nodes = std::vector<registry::NodeRecord>{record(1)};
        wrap(open(o));
        {
            io::LockGuard g(server->mutex);
            EXPECT_EQ(server->membership().member_count, with_registry ? 1u : 0u);
            EXPECT_TRUE(server->quorumAvailableLocked());
            server->retired = true;
            // Without a generation the answer is the member's vote alone.
            EXPECT_EQ(server->quorumAvailableLocked(), !with_registry);
        }
        server.reset();
    }
}

TEST_F(TickTest, QuorumCountsConnectedVotersAndAnnouncedReplacements) {
    start();
    io::LockGuard g(server->mutex);
    EXPECT_FALSE(server->quorumAvailableLocked()); // itself alone of three
    connectedSender(3);
    EXPECT_TRUE(server->quorumAvailableLocked());
    server->senders.back()->connected = false;
    EXPECT_FALSE(server->quorumAvailableLocked());
    server->senders.back()->connected = true;

    // Node 3 is the new member of the replacement that made this
    // configuration: it counts only once it announced its installation.
    auto& decided = *server->node->decided_registry;
    decided.ring[0] = registry::OperationRecord{7, 0, decided.configuration_id, 9, 3, {}};
    decided.ring_count = 1;
    EXPECT_FALSE(server->quorumAvailableLocked());
    server->replacement_ready_node = 3;
    server->replacement_ready_configuration = decided.configuration_id + 1;
    EXPECT_FALSE(server->quorumAvailableLocked());
    server->replacement_ready_configuration = decided.configuration_id;
    EXPECT_TRUE(server->quorumAvailableLocked());
}

TEST_F(TickTest, MembershipPhases) {
    start();
    io::LockGuard g(server->mutex);
    node::Node& n = *server->node;
    auto& decided = *n.decided_registry;
    const std::uint64_t config = decided.configuration_id;
    auto phase = [&] {
        auto p = server->membershipPhaseLocked();
        EXPECT_TRUE(p.ok());
        return p.ok() ? std::string(p.value()) : std::string("error");
    };
    auto replacing = [&](std::uint32_t new_node) {
        decided.ring[0] = registry::OperationRecord{7, config - 1, config, 9, new_node, {}};
        decided.ring_count = 1;
    };

    EXPECT_EQ(phase(), "idle");
    replacing(2);
    EXPECT_EQ(phase(), "active-degraded");
    server->replacement_ready_node = 2;
    server->replacement_ready_configuration = config;
    EXPECT_EQ(phase(), "complete");
    replacing(1); // this member is the new one and runs the configuration
    EXPECT_EQ(phase(), "complete");
    server->transport_configuration_id = config - 1; // its transport not rebuilt yet
    EXPECT_EQ(phase(), "active-degraded");
    decided.ring[0].result_configuration_id = config - 1; // an older replacement
    EXPECT_EQ(phase(), "idle");

    ASSERT_TRUE(n.persistPendingOperation({8, config, "127.0.0.1:17009", 3, 9},
                                          node::Node::PendingOperationPhase::prepared)
                    .ok());
    EXPECT_EQ(phase(), "prepared");
    ASSERT_TRUE(n.persistPendingOperation({8, config, "127.0.0.1:17009", 3, 9},
                                          node::Node::PendingOperationPhase::proposed)
                    .ok());
    EXPECT_EQ(phase(), "proposed");
    n.membership_change_pending = true;
    EXPECT_EQ(phase(), "chosen");
    server->retired = true;
    EXPECT_EQ(phase(), "retired");
}

// The new member of a replacement that holds "JOIN" has its registry but no
// image yet and ignores every envelope: it is not complete, does not count
// toward its own quorum and announces nothing until the image is in.
TEST_F(TickTest, ANewMemberStillJoiningIsNeitherCompleteNorCountedNorAnnounced) {
    start();
    connectedSender(2);
    io::LockGuard g(server->mutex);
    node::Node& n = *server->node;
    auto& decided = *n.decided_registry;
    decided.ring[0] =
        registry::OperationRecord{7, decided.configuration_id - 1, decided.configuration_id, 9, 1, {}};
    decided.ring_count = 1;
    auto announced = [&] {
        auto& sender = *server->senders.back();
        io::LockGuard s(sender.mutex);
        bool any = false;
        for (const auto& frame : sender.queue)
            any = any || wire::FrameKind(frame.data[4]) == wire::FrameKind::installation_ready;
        sender.queue.clear();
        sender.queue_bytes = 0;
        return any;
    };
    n.join_descriptor = node::JoinDescriptor{tick_database_id, decided.configuration_id, {}};
    server->advertiseInstallationReady(nullptr);
    EXPECT_FALSE(announced());
    EXPECT_EQ(server->membershipPhaseLocked().value(), "active-degraded");
    EXPECT_EQ(server->installationStateLocked(), "not-started");
    // Itself and node 2 of three would be a quorum, were it voting.
    EXPECT_FALSE(server->quorumAvailableLocked());

    n.join_descriptor.reset();
    server->advertiseInstallationReady(nullptr);
    EXPECT_TRUE(announced());
    EXPECT_EQ(server->membershipPhaseLocked().value(), "complete");
    EXPECT_EQ(server->installationStateLocked(), "active");
    EXPECT_TRUE(server->quorumAvailableLocked());
}

// ---------------------------------------------------------------- generations

void setEndpoint(registry::Decided& d, std::size_t i, std::string_view text) {
    std::memcpy(d.nodes[i].endpoint.data(), text.data(), text.size());
    d.nodes[i].endpoint_len = std::uint8_t(text.size());
}

TEST(MembershipMatchesRegistry, ExactlyTheRegistrysNodes) {
    auto decided =
        registry::Decided::bootstrapAt(tick_database_id, 3, std::vector{record(1), record(2), record(3)});
    ASSERT_TRUE(decided.ok());
    const auto generation = buildMemberGeneration(decided.value(), 0, {}).value();
    using Change = void (*)(registry::Decided&);
    struct Case {
        const char* name;
        Change change;
        bool matches;
    } cases[] = {
        {"the same registry", [](registry::Decided&) {}, true},
        {"a later configuration, same members", [](registry::Decided& d) { d.configuration_id++; }, true},
        {"a port changed", [](registry::Decided& d) { setEndpoint(d, 1, "127.0.0.1:17099"); }, false},
        {"a host changed", [](registry::Decided& d) { setEndpoint(d, 1, "127.0.0.9:17002"); }, false},
        {"a role changed", [](registry::Decided& d) { d.nodes[2].role = roles::Role::witness; }, false},
        {"a member replaced", [](registry::Decided& d) { d.nodes[2].id = 4; }, false},
        {"a member fewer", [](registry::Decided& d) { d.node_count = 2; }, false},
        {"an endpoint that does not split", [](registry::Decided& d) { setEndpoint(d, 0, "127.0.0.1:x"); },
         false},
        {"a port past 16 bits", [](registry::Decided& d) { setEndpoint(d, 2, "127.0.0.1:117003"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry::Decided d = decided.value();
        c.change(d);
        EXPECT_EQ(membershipMatchesRegistry(generation, d), c.matches);
    }
}

// ---------------------------------------------------------------- rebuild

// Voter 3 is replaced by 4 through the node's operations among three nodes;
// member 1's transport then follows: one rebuild, the removed node's
// connections cut, a peer's and a client's kept, and the same registry
// seen again rebuilds nothing.
TEST_F(TickTest, AVoterReplacementRebuildsTheTransportOnceAndCutsOnlyTheRemovedNode) {
    std::vector<std::unique_ptr<node::Node>> owned = openVoters();
    std::vector<node::Node*> nodes = pointers(owned);
    ASSERT_TRUE(nodes[0] && nodes[1] && nodes[2]);
    node::testing::elect(nodes);
    ASSERT_TRUE(nodes[0]->bootstrapSchemaIfMissing().ok());
    node::testing::deliver(nodes);

    wrap(std::move(owned[0]));
    ASSERT_TRUE(nodes[0]->prepareReplacement({7, 1, "127.0.0.1:17004", 3, 4}).ok());
    node::testing::deliver(nodes);
    ASSERT_TRUE(nodes[0]->membership_change_pending);

    SocketPair removed, peer, client;
    server->active_connections.push_back({0, 0, removed.near, 3u, false});
    server->active_connections.push_back({0, 0, peer.near, 2u, false});
    server->active_connections.push_back({0, 0, client.near, std::nullopt, false});
    server->replacement_ready_node = 4;
    server->replacement_ready_configuration = 2;
    {
        io::LockGuard g(server->mutex);
        EXPECT_FALSE(server->transportStaleLocked());
        ASSERT_TRUE(server->node->completeMembershipChange().ok());
        EXPECT_TRUE(server->transportStaleLocked());
    }

    ::testing::internal::CaptureStderr();
    server->rebuildTransport();
    server->rebuildTransport(); // the same registry again
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "transport rebuilt"), 1u) << log;
    EXPECT_EQ(count(log, "info: node 1: transport rebuilt for configuration 2\n"), 1u) << log;

    io::LockGuard g(server->mutex);
    EXPECT_FALSE(server->transportStaleLocked());
    EXPECT_EQ(server->member_generations.size(), 2u);
    EXPECT_EQ(server->transport_configuration_id, 2u);
    std::vector<std::uint32_t> ids;
    for (const auto& m : server->membership().memberList())
        ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 4}));
    EXPECT_FALSE(server->replacement_ready_node);
    EXPECT_TRUE(removed.cut());
    EXPECT_FALSE(peer.cut());
    EXPECT_FALSE(client.cut());
    EXPECT_FALSE(server->failed);
    server->active_connections.clear();
}

// Adopting the node's configuration: the transport takes its id only when
// its generation describes the decided registry (else a rebuild is still
// due and will take it); learner feeds restart either way.
TEST_F(TickTest, AdoptingAConfigurationTakesItsIdOnlyWhenTheGenerationMatches) {
    start();
    connectedSender(2);
    io::LockGuard g(server->mutex);
    for (bool matching : {false, true}) {
        SCOPED_TRACE(matching);
        node::Node& n = *server->node;
        n.identity.configuration_id = 5;
        setEndpoint(*n.decided_registry, 2, matching ? "127.0.0.1:17003" : "127.0.0.1:17099");
        server->transport_configuration_id = 1;
        server->senders[0]->learned_through = 9;
        server->learner_leader = 2;
        server->learner_last_contact_tick = 40;
        server->enterConfigurationLocked();
        EXPECT_EQ(server->transport_configuration_id, matching ? 5u : 1u);
        EXPECT_EQ(server->senders[0]->learned_through, 0u);
        EXPECT_FALSE(server->learner_leader);
        EXPECT_FALSE(server->learner_last_contact_tick);
    }
}

// A registry the transport cannot be built from: the failure is logged and
// recorded, and the tick thread stops the member in order instead of ending
// the process (this test's process is the host that must live).
TEST_F(TickTest, AFailedRebuildStopsTheMemberInOrder) {
    start();
    {
        io::LockGuard g(server->mutex);
        auto& node = server->node->decided_registry->nodes[1];
        std::memcpy(node.endpoint.data(), "127.0.0.1:x", 11);
        node.endpoint_len = 11;
        ASSERT_TRUE(server->transportStaleLocked());
    }
    ::testing::internal::CaptureStderr();
    std::thread tick([&] { server->tickLoop(); });
    for (int i = 0; i < 5000 && !server->shutdown_flag.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool stopped_itself = server->shutdown_flag.load();
    server->shutdown_flag.store(true); // ends the loop whatever happened
    tick.join();
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(stopped_itself);
    EXPECT_EQ(count(log, "error: in-process transport swap failed: InvalidEndpoint; restart to recover\n"),
              1u)
        << log;
    io::LockGuard g(server->mutex);
    EXPECT_TRUE(server->failed);
    ASSERT_TRUE(server->first_failure);
    EXPECT_EQ(*server->first_failure, Error::InvalidEndpoint);
    EXPECT_EQ(server->member_generations.size(), 1u);
}

} // namespace
} // namespace quend::server
