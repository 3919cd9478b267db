// Two or three nodes in one process whose messages are handed over by the
// test, with batch payloads copied ahead of the envelopes that name them (the
// server's payload frames do that between real members).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node/node.h"

namespace quend::node::testing {

inline OpenOptions memberOptions(const std::string& dir, std::uint32_t id, std::vector<std::uint32_t> members,
                                 U128 database_id) {
    OpenOptions o;
    o.directory = dir;
    o.node_id = id;
    o.members = std::move(members);
    o.database_id = database_id;
    return o;
}

inline const command::TransactionBatch* batchOf(const Envelope& e) {
    const Entry* entry = nullptr;
    if (e.message.kind == protocol::MessageKind::accept) entry = &e.message.accept.value;
    if (e.message.kind == protocol::MessageKind::commit) entry = &e.message.commit.value;
    if (entry == nullptr || entry->isStop() || entry->command.kind != command::Kind::transaction_batch)
        return nullptr;
    return &entry->command.transaction_batch;
}

// Hands every queued envelope to its recipient until no node has any left;
// an envelope that `pass` refuses is lost on the way.
template <class Pass> void deliverWhere(const std::vector<Node*>& nodes, const Pass& pass) {
    for (bool moved = true; moved;) {
        moved = false;
        for (Node* from : nodes) {
            std::vector<Envelope> out = std::move(from->outbox);
            from->outbox.clear();
            for (const Envelope& e : out) {
                if (!pass(e)) continue;
                moved = true;
                Node* to = nodes[e.to - 1];
                if (const auto* batch = batchOf(e)) {
                    auto bytes = from->store.load(batch->payload_hash);
                    ASSERT_TRUE(bytes.ok());
                    ASSERT_TRUE(to->store.putNamed(batch->payload_hash, bytes.value().span()).ok());
                }
                auto s = to->stepEnvelope(e);
                ASSERT_TRUE(s.ok()) << errorName(s.error());
            }
        }
    }
}

inline void deliver(const std::vector<Node*>& nodes) {
    deliverWhere(nodes, [](const Envelope&) { return true; });
}

// Ticks the first node until it leads and has applied what it inherited.
inline void elect(const std::vector<Node*>& nodes) {
    for (int i = 0; i < 100 && !(nodes[0]->log->core.isLeader() && nodes[0]->proposalFrontierSettled());
         i++) {
        ASSERT_TRUE(nodes[0]->tickProtocol().ok());
        deliver(nodes);
    }
    ASSERT_TRUE(nodes[0]->log->core.isLeader());
}

} // namespace quend::node::testing
