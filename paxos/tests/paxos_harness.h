// A small in-process cluster for the consensus unit tests: one node and one
// effects record per member, a FIFO network the test can filter and reorder,
// and a host that handles each step in the gate's order (writes recorded,
// confirmed, committed entries delivered, messages queued). No crash, no
// journal: the deterministic simulation covers those.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "paxos/src/replicated_log.h"

namespace quend::paxos_test {

using replicated_log::EntryType;

inline EntryType val(std::uint64_t n) { return EntryType::ofCommand(command::Command::ofLeaseComplete({n})); }

inline protocol::Ballot ballot(std::uint64_t round, std::uint32_t priority, std::uint32_t node) {
    return {round, priority, node};
}

template <class V>
protocol::Envelope<V> envelope(std::uint32_t from, std::uint32_t to, const protocol::Message<V>& m) {
    return {m, from, to};
}

using Message = protocol::Message<EntryType>;

template <class O> struct Harness {
    using Core = protocol::ProtocolGated<EntryType, O>;
    using Node = typename Core::Node;
    using Effects = typename Core::Effects;
    using Envelope = typename Core::Envelope;
    using Message = typename Core::Message;
    using Write = typename Core::Write;
    using Committed = typename Core::Committed;
    using DurableState = typename Core::DurableState;

    struct Member {
        std::uint32_t id;
        std::unique_ptr<Node> node;
        std::unique_ptr<Effects> fx;
        std::vector<Committed> delivered;
        std::vector<Write> writes;
    };

    protocol::Membership membership;
    std::vector<Member> members;
    std::deque<Envelope> net;
    // Messages for which this returns false stay queued by deliverAll.
    std::function<bool(const Envelope&)> pass = [](const Envelope&) { return true; };

    explicit Harness(std::vector<std::uint32_t> ids, std::vector<std::uint32_t> priorities = {}) {
        membership = protocol::Membership::init(ids).value();
        for (std::size_t i = 0; i < ids.size(); i++) {
            Member m{ids[i], Node::create().value(), Effects::create().value(), {}, {}};
            std::uint32_t priority = i < priorities.size() ? priorities[i] : 0;
            EXPECT_TRUE(m.node->initWithPriority(ids[i], membership, priority).ok());
            members.push_back(std::move(m));
        }
    }

    Member& member(std::uint32_t id) {
        for (auto& m : members)
            if (m.id == id) return m;
        ADD_FAILURE() << "no member " << id;
        return members.front();
    }
    Node& node(std::uint32_t id) { return *member(id).node; }
    Effects& fx(std::uint32_t id) { return *member(id).fx; }

    // Adds a learner that is not part of the membership.
    Member& addLearner(std::uint32_t id) {
        Member m{id, Node::create().value(), Effects::create().value(), {}, {}};
        EXPECT_TRUE(m.node->initLearner(id, membership).ok());
        members.push_back(std::move(m));
        return members.back();
    }

    // Messages a member sends itself go through its inbox and are stepped
    // at once, as the host does; tests that need to hold them set this.
    bool self_via_network = false;

    // The host's handling of the member's last step.
    void absorb(std::uint32_t id) {
        std::deque<Envelope> inbox;
        absorbInto(id, inbox);
        while (!inbox.empty()) {
            Envelope e = inbox.front();
            inbox.pop_front();
            Status s = node(id).step(fx(id), e);
            ASSERT_TRUE(s.ok()) << "self step " << static_cast<int>(e.message.kind) << ": "
                                << errorName(s.error());
            absorbInto(id, inbox);
        }
    }

    void absorbInto(std::uint32_t id, std::deque<Envelope>& inbox) {
        Member& m = member(id);
        for (const auto& w : m.fx->writesSlice())
            m.writes.push_back(w);
        m.fx->confirmWritesDurable();
        for (const auto& c : m.fx->committedSlice())
            m.delivered.push_back(c);
        for (const auto& e : m.fx->messagesSlice()) {
            if (e.to == id && !self_via_network)
                inbox.push_back(e);
            else
                net.push_back(e);
        }
    }

    Status deliver(const Envelope& e) {
        Status s = node(e.to).step(fx(e.to), e);
        if (s.ok())
            absorb(e.to);
        else
            absorbInto(e.to, net);
        return s;
    }

    // Delivers queued messages that pass the filter until none is left;
    // every step must succeed.
    void deliverAll(std::size_t limit = 1'000'000) {
        std::deque<Envelope> held;
        while (!net.empty() && limit-- > 0) {
            Envelope e = net.front();
            net.pop_front();
            if (!pass(e)) {
                held.push_back(e);
                continue;
            }
            Status s = deliver(e);
            ASSERT_TRUE(s.ok()) << "step " << static_cast<int>(e.message.kind) << " " << e.from << "->"
                                << e.to << ": " << errorName(s.error());
        }
        for (auto& e : held)
            net.push_back(e);
    }

    // Member `id` learns slots first..last from member 1's commits, each in
    // its own step, without queueing its answers.
    void learnCommits(std::uint32_t id, std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t s = first; s <= last; s++) {
            ASSERT_TRUE(node(id).step(fx(id), envelope(1u, id, Message::ofCommit(val(s), s))).ok());
            fx(id).confirmWritesDurable();
        }
    }

    void campaign(std::uint32_t id) {
        ASSERT_TRUE(node(id).campaign(fx(id), EntryType::noop()).ok());
        absorb(id);
    }

    void elect(std::uint32_t id) {
        campaign(id);
        deliverAll();
        ASSERT_TRUE(node(id).isLeader());
    }

    Result<std::uint64_t> propose(std::uint32_t id, const EntryType& v) {
        auto r = node(id).propose(fx(id), v);
        absorb(id);
        return r;
    }

    void tick(std::uint32_t id) {
        ASSERT_TRUE(node(id).tick(fx(id), EntryType::noop()).ok());
        absorb(id);
    }

    std::vector<std::uint64_t> deliveredSlots(std::uint32_t id) {
        std::vector<std::uint64_t> out;
        for (const auto& c : member(id).delivered)
            out.push_back(c.slot);
        return out;
    }
};

} // namespace quend::paxos_test
