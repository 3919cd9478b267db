// A server built around nodes in the test's own process, with no listener,
// no tick thread and no peer senders: requests go straight to dispatch, the
// test advances server time itself, and the other members of a cluster are
// nodes whose messages the test hands over (node/cluster_fixture.h). Peers
// that the test never serves are peers that never answer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "node/cluster_fixture.h"
#include "node/node.h"
#include "server/server.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"

namespace quend::support {

class InProcessServer {
  public:
    // Member 1 of ids 1..n, with `role`; the others are opened beside it,
    // and with `elect` member 1 is made leader. One member needs no
    // election.
    explicit InProcessServer(std::size_t member_count, roles::Role role = roles::Role::data_voter,
                             bool elect = true) {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t id = 1; id <= member_count; id++)
            ids.push_back(id);
        std::vector<std::unique_ptr<node::Node>> opened;
        for (std::uint32_t id : ids) {
            auto o = node::testing::memberOptions(dir.pathOf("n" + std::to_string(id)), id, ids, 0x5eed);
            if (id == 1) o.role = role;
            auto n = node::Node::open(dir.rt, o);
            EXPECT_TRUE(n.ok()) << errorName(n.error());
            if (!n.ok()) return;
            opened.push_back(std::move(n.value()));
        }
        for (auto& n : opened)
            nodes.push_back(n.get());
        if (member_count > 1 && elect) node::testing::elect(nodes);
        options.node_id = 1;
        options.tick_ms = 25;
        server = std::make_unique<server::Server>(dir.rt, options, std::move(opened[0]));
        for (std::size_t i = 1; i < opened.size(); i++)
            peers.push_back(std::move(opened[i]));
        auto generation = server::buildMemberGeneration(*server->node, options.memberList());
        EXPECT_TRUE(generation.ok());
        first_generation = std::make_unique<server::MemberGeneration>(generation.value());
        server->membership_.store(first_generation.get());
    }

    // The reply to one request, dispatched as a client loop does.
    std::string call(std::string_view json) {
        server::JsonBuffer out;
        auto done = server->dispatch({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()},
                                     server::Principal{}, out);
        if (!done.ok()) return std::string("error: ") + errorName(done.error());
        return std::string(out.text());
    }

    // Runs `fn` with the server mutex held.
    template <class F> auto locked(F&& fn) {
        io::LockGuard g(server->mutex);
        return fn();
    }

    // Polls (under the mutex, at most 5 s, stretched) until `ready` holds.
    bool waitFor(const std::function<bool()>& ready) {
        return support::waitFor(
            std::chrono::seconds(5), [&] { return locked(ready); }, std::chrono::milliseconds(5));
    }

    // Moves server time on by `ticks` and wakes every waiter, as the tick
    // thread does.
    void advance(std::uint64_t ticks) {
        locked([&] {
            server->tick_count += ticks;
            server->wakeWaiters();
        });
    }

    // Hands every queued message between the members (the server's node
    // included) until none is left, then wakes the waiters as a pump does.
    void deliver() {
        locked([&] {
            node::testing::deliver(nodes);
            server->wakeWaiters();
        });
    }

    node::Node& leader() { return *server->node; }

    ScratchDir dir;
    server_options::ServeOptions options;
    std::vector<node::Node*> nodes; // member id - 1
    std::unique_ptr<server::Server> server;
    std::vector<std::unique_ptr<node::Node>> peers;
    std::unique_ptr<server::MemberGeneration> first_generation;
};

// One request on its own thread, for a request that waits; `reply` is read
// after join().
struct PendingCall {
    PendingCall(InProcessServer& s, std::string json)
        : thread([this, &s, json = std::move(json)] {
              reply = s.call(json);
              finished.store(true);
          }) {}
    ~PendingCall() {
        if (thread.joinable()) thread.join();
    }
    std::string join() {
        thread.join();
        return reply;
    }
    std::string reply;
    std::atomic<bool> finished{false};
    std::thread thread;
};

} // namespace quend::support
