// Members of one cluster in one process, each a server around a real node in
// a scratch directory, for the tests of the peer loop and the pump: nodes 1
// and 2 are data voters, node 3 a standby. Nothing listens and no sender
// thread runs; each server gets one connected sender per other member whose
// queue the tests read. The tests call the peer loop's handlers directly
// with decoded messages and move consensus traffic between the nodes
// themselves (node/cluster_fixture.h).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "node/cluster_fixture.h"
#include "server/server.h"
#include "support/scratch_dir.h"

namespace quend::server::testing {

using node::testing::batchOf;
using node::testing::memberOptions;

inline constexpr U128 database_id = 0x5eed;

inline roles::Role roleOf(std::uint32_t id) {
    return id == 3 ? roles::Role::standby : roles::Role::data_voter;
}

struct Member {
    server_options::ServeOptions options;
    std::unique_ptr<Server> server;

    node::Node& node() { return *server->node; }
    Server& operator*() { return *server; }
    Server* operator->() { return server.get(); }
};

// The kinds of the frames queued to `sender`, oldest first.
inline std::vector<wire::FrameKind> queuedKinds(PeerSender& sender) {
    io::LockGuard g(sender.mutex);
    std::vector<wire::FrameKind> kinds;
    for (const auto& f : sender.queue)
        kinds.push_back(wire::FrameKind(f.data[4]));
    return kinds;
}

// The first slot in [from, through] whose chosen entry the window holds and
// is a batch; 0 when none is.
inline std::uint64_t firstBatchSlot(node::Node& n, std::uint64_t from, std::uint64_t through) {
    for (std::uint64_t slot = from; slot <= through; slot++) {
        const types::Entry* entry = n.log->read(slot);
        if (entry != nullptr && !entry->isStop() && entry->command.kind == command::Kind::transaction_batch)
            return slot;
    }
    return 0;
}

class ReplicationTest : public ::testing::Test {
  protected:
    support::ScratchDir scratch;
    std::map<std::uint32_t, std::unique_ptr<Member>> members;

    std::string dirOf(std::uint32_t id) const { return scratch.pathOf("n" + std::to_string(id)); }

    Member& start(std::uint32_t id) {
        auto m = std::make_unique<Member>();
        m->options.node_id = id;
        m->options.tick_ms = 25;
        for (std::uint32_t n = 1; n <= 3; n++) {
            server_options::PeerAddress a;
            EXPECT_TRUE(a.host.set("127.0.0.1").ok());
            a.id = n;
            a.port = std::uint16_t(7000 + n);
            a.role = roleOf(n);
            m->options.members[m->options.member_count++] = a;
        }
        node::OpenOptions o = memberOptions(dirOf(id), id, {1, 2}, database_id);
        o.role = roleOf(id);
        auto opened = node::Node::open(scratch.rt, o);
        if (!opened.ok()) {
            ADD_FAILURE() << "open " << id << ": " << errorName(opened.error());
            std::abort();
        }
        m->server = std::make_unique<Server>(scratch.rt, m->options, std::move(opened).value());
        Server& s = *m->server;
        auto generation = buildMemberGeneration(*s.node, m->options.memberList());
        EXPECT_TRUE(generation.ok());
        s.member_generations.push_back(std::make_unique<MemberGeneration>(generation.value()));
        s.membership_.store(s.member_generations.back().get());
        s.transport_configuration_id = generation->configuration_id;
        for (const auto& peer : m->options.memberList()) {
            if (peer.id == id) continue;
            auto sender = std::make_unique<PeerSender>();
            sender->server = &s;
            sender->peer = peer;
            sender->connected = true;
            s.senders.push_back(std::move(sender));
        }
        Member& ref = *m;
        members[id] = std::move(m);
        return ref;
    }

    node::Node& nodeOf(std::uint32_t id) { return members.at(id)->node(); }

    std::vector<node::Node*> voters() { return {&nodeOf(1), &nodeOf(2)}; }

    // Node 1 leads nodes 1 and 2, with the internal tables written.
    void electOne() {
        node::testing::elect(voters());
        ASSERT_TRUE(nodeOf(1).bootstrapSchemaIfMissing().ok());
        node::testing::deliver(voters());
    }

    // The envelopes node `from` queued, taken out of its outbox.
    std::vector<wire::Envelope> takeOutbox(std::uint32_t from) {
        std::vector<wire::Envelope> out = std::move(nodeOf(from).outbox);
        nodeOf(from).outbox.clear();
        return out;
    }
};

} // namespace quend::server::testing
