// The membership registry: blob bytes, validation, replacement requests,
// successors, the registry files and the stop-sign metadata text.
#include "storage/registry.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/domain_tags.h"
#include "codec/encoding.h"
#include "journal_fixture.h"
#include "support/byte_builder.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::registry {
namespace {

using roles::Role;
using support::ByteBuilder;
using support::fileExists;
using support::readFile;
using support::ScratchDir;
using support::writeFile;

// ---- Helpers ----

NodeRecord node(std::uint32_t id, Role role, std::string_view endpoint) {
    // Fails through QD_ASSERT instead of returning an error, so the test tables can build valid
    // records inline.
    auto r = NodeRecord::init(id, role, endpoint);
    QD_ASSERT(r.ok());
    return r.value();
}

std::string endpointOf(std::uint32_t id) { return "10.0.0." + std::to_string(id) + ":7000"; }

// Three data voters 1, 2, 3 and a standby 4, configuration 5.
Decided threeVoters() {
    // The records are passed in id order. bootstrapAt sets the predecessor to 4, the highest
    // allocated id to 4, and leaves the ring empty.
    const NodeRecord nodes[] = {
        node(1, Role::data_voter, endpointOf(1)), node(2, Role::data_voter, endpointOf(2)),
        node(3, Role::data_voter, endpointOf(3)), node(4, Role::standby, endpointOf(4))};
    auto r = Decided::bootstrapAt(0xabcdef, 5, nodes);
    QD_ASSERT(r.ok());
    return r.value();
}

ReplacementRequest request(std::uint64_t op, std::uint64_t expected, std::uint32_t old_id,
                           std::uint32_t new_id, std::string_view endpoint) {
    // The aggregate's field order is operation, expected configuration, endpoint, old id, new id,
    // which differs from this helper's parameter order.
    return ReplacementRequest{op, expected, endpoint, old_id, new_id};
}

// Reads the ring through operation(i), in logical order from oldest. A decoded copy with
// ring_start 0 can therefore match an original whose ring wraps, though the raw slots differ.
void expectSame(const Decided& a, const Decided& b) {
    EXPECT_EQ(a.database_id, b.database_id);
    EXPECT_EQ(a.configuration_id, b.configuration_id);
    EXPECT_EQ(a.predecessor_configuration_id, b.predecessor_configuration_id);
    EXPECT_EQ(a.highest_allocated_node_id, b.highest_allocated_node_id);
    ASSERT_EQ(a.node_count, b.node_count);
    for (std::size_t i = 0; i < a.node_count; ++i) {
        EXPECT_EQ(a.nodes[i].id, b.nodes[i].id);
        EXPECT_EQ(a.nodes[i].role.value, b.nodes[i].role.value);
        EXPECT_EQ(a.nodes[i].endpointText(), b.nodes[i].endpointText());
    }
    ASSERT_EQ(a.ring_count, b.ring_count);
    for (std::size_t i = 0; i < a.ring_count; ++i) {
        EXPECT_EQ(a.operation(i).operation_id, b.operation(i).operation_id);
        EXPECT_EQ(a.operation(i).expected_configuration_id, b.operation(i).expected_configuration_id);
        EXPECT_EQ(a.operation(i).result_configuration_id, b.operation(i).result_configuration_id);
        EXPECT_EQ(a.operation(i).old_node_id, b.operation(i).old_node_id);
        EXPECT_EQ(a.operation(i).new_node_id, b.operation(i).new_node_id);
        EXPECT_EQ(a.operation(i).request_digest, b.operation(i).request_digest);
    }
}

// ---- Endpoints and node records ----

TEST(Registry, EndpointRule) {
    struct Case {
        std::string endpoint;
        bool ok;
    };
    // The cases show the rule: 1 to 64 bytes, at least one colon, and no space, tab, DEL or
    // non-ASCII byte. ":" alone passes, and 63 letters plus a colon is exactly 64 bytes.
    const Case cases[] = {
        {"10.0.0.1:7000", true},
        {":", true},
        {"[::1]:9", true},
        {std::string(63, 'a') + ":", true},
        {std::string(64, 'a') + ":", false}, // 65 bytes
        {"10.0.0.1", false},                 // no colon
        {"10.0.0.1 :7000", false},           // a space
        {"", false},
        {"host:\x7f", false},
        {"host:\t1", false},
        {"h\xc3\xa9:1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto s = validateEndpoint(c.endpoint);
        EXPECT_EQ(s.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(s.error(), Error::InvalidEndpoint);
        }
        // NodeRecord::init must give the same verdict as validateEndpoint for the same text.
        auto r = NodeRecord::init(7, Role::standby, c.endpoint);
        EXPECT_EQ(r.ok(), c.ok);
    }
    // Id 0 is refused on its own, even with a valid endpoint.
    auto zero = NodeRecord::init(0, Role::data_voter, "a:1");
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error(), Error::InvalidNodeId);
}

// ---- The blob ----

TEST(Registry, GoldenBytesOfASmallBlob) {
    // The 128-bit database id is built from two 64-bit halves and is encoded low half first. The
    // nodes are given as 9 then 2 but are encoded as 2 then 9, because bootstrap sorts them.
    Decided r = Decided::bootstrapAt(
                    (unsigned __int128)0x0f0e0d0c0b0a0908ULL << 64 | 0x0706050403020100ULL, 7,
                    std::vector<NodeRecord>{node(9, Role::witness, "b:2"), node(2, Role::data_voter, "a:1")})
                    .value();
    // Both fields are overwritten after bootstrap, so the golden bytes check values bootstrap
    // would not choose (it would give predecessor 6).
    r.predecessor_configuration_id = 3;
    r.highest_allocated_node_id = 11;
    r.ring_count = 1;
    // The record's field order is operation, expected, result, old, new, digest. The encoding at
    // the ring puts the result last, after the digest.
    r.ring[0] = OperationRecord{0x1122334455667788ULL, 6, 7, 1, 9, {}};
    r.ring[0].request_digest.fill(0xd5);
    ASSERT_TRUE(r.validate().ok());

    ByteBuilder g;
    g.text("QDRG").u16(1);                                   // 0: magic, version
    g.u64(0x0706050403020100ULL).u64(0x0f0e0d0c0b0a0908ULL); // 6: database id
    // Header: 4 magic + 2 version + 16 database id + 8 + 8 + 4 + 2 = 44 bytes, all integers
    // little-endian.
    g.u64(7).u64(3).u32(11).u16(2); // 22: configuration, predecessor, highest id, nodes
    ASSERT_EQ(g.size(), 44u);
    // A node is 4 id + 1 role + 1 length + endpoint, so 9 bytes here; roles encode as data voter 0
    // and witness 1.
    g.u32(2).u8(0).u8(3).text("a:1"); // 44: node 2: data voter "a:1"
    g.u32(9).u8(1).u8(3).text("b:2"); // 53: node 9: witness "b:2"
    g.u16(1);                         // 62: ring_count
    // An operation is 8 + 8 + 4 + 4 + 32 + 8 = 64 bytes, so 64 + 64 = 128.
    g.u64(0x1122334455667788ULL).u64(6).u32(1).u32(9).text(std::string(32, '\xd5')).u64(7); // 64: operation
    ASSERT_EQ(g.size(), 128u);

    EncodedBlob blob = r.encode();
    EXPECT_EQ(std::vector<std::uint8_t>(blob.slice().begin(), blob.slice().end()), g.bytes);
    EXPECT_EQ(r.digest(), digest::sha256(g.bytes));
    auto back = Decided::decode(g.bytes);
    ASSERT_TRUE(back.ok()) << errorName(back.error());
    expectSame(back.value(), r);
}

// Every endpoint is the id's digits, a colon and x padding, 64 bytes in all; for id 12 that is 2 +
// 1 + 61. Ids 1 to 9 are data voters, the rest read replicas. The full ring starts at slot 5 so
// that it wraps, and its last result stays under configuration 100.
Decided maximal() {
    std::vector<NodeRecord> nodes;
    for (std::uint32_t id = 1; id <= max_nodes; ++id) {
        std::string ep = std::to_string(id) + ":" + std::string(63 - std::to_string(id).size(), 'x');
        nodes.push_back(node(id, id <= 9 ? Role::data_voter : Role::read_replica, ep));
    }
    Decided r = Decided::bootstrapAt(1, 100, nodes).value();
    r.ring_count = max_operations;
    r.ring_start = 5;
    for (std::size_t i = 0; i < max_operations; ++i) {
        OperationRecord& op = r.ring[(5 + i) % max_operations];
        op = OperationRecord{i + 1, 60 + i, 61 + i, 1, 2, {}};
        op.request_digest.fill(static_cast<std::uint8_t>(i));
    }
    return r;
}

// With 36 nodes and 32 operations: 44 + 36 × (6 + 64) + 2 + 32 × 64 = 4614.
TEST(Registry, MaximalBlobIs4614BytesAndRoundTrips) {
    Decided r = maximal();
    ASSERT_TRUE(r.validate().ok());
    EncodedBlob blob = r.encode();
    EXPECT_EQ(blob.size, 4614u);
    auto back = Decided::decode(blob.slice());
    ASSERT_TRUE(back.ok()) << errorName(back.error());
    // Decoding starts the ring at 0; the records keep their order.
    EXPECT_EQ(back->ring_start, 0);
    expectSame(back.value(), r);
    EncodedBlob again = back->encode();
    // Re-encoding the decoded copy reproduces every byte, so the blob depends only on the ring's
    // logical order and not on ring_start.
    EXPECT_TRUE(std::equal(blob.bytes.begin(), blob.bytes.begin() + blob.size, again.bytes.begin()));
    EXPECT_EQ(back->digest(), r.digest());
}

TEST(Registry, DecodeRefusesDamagedBlobs) {
    const Decided base = threeVoters();
    const EncodedBlob good = base.encode();
    // Node records start at 44: id 4, role 1, len 1, then the endpoint.
    const std::size_t first_node = 44;
    // Offset of the first node's endpoint length byte (44 + 4 + 1), with its endpoint text
    // starting at 50.
    const std::size_t first_len = first_node + 5;
    // 44 + 6 + 13 = 63, where node 2's id begins.
    const std::size_t second_node = first_node + 6 + endpointOf(1).size();
    // With an empty ring, the u16 ring_count is the blob's last two bytes.
    const std::size_t ring_at = good.size - 2;
    struct Case {
        const char* what;
        // Captureless lambdas convert to this plain function pointer, so each case carries both
        // its damage and the offset to apply it at.
        void (*damage)(std::vector<std::uint8_t>&, std::size_t);
        std::size_t at;
        Error error;
    };
    const Case cases[] = {
        {"magic", [](auto& b, std::size_t) { b[3] = '3'; }, 0, Error::CorruptRegistry},
        {"version 2", [](auto& b, std::size_t) { b[4] = 2; }, 0, Error::CorruptRegistry},
        {"node_count 0", [](auto& b, std::size_t) { b[42] = 0; }, 0, Error::CorruptRegistry},
        {"node_count 37", [](auto& b, std::size_t) { b[42] = 37; }, 0, Error::CorruptRegistry},
        {"role 5", [](auto& b, std::size_t at) { b[at + 4] = 5; }, first_node, Error::CorruptRegistry},
        {"endpoint_len 65", [](auto& b, std::size_t at) { b[at] = 65; }, first_len, Error::CorruptRegistry},
        {"endpoint with a space", [](auto& b, std::size_t at) { b[at + 1] = ' '; }, first_len,
         Error::CorruptRegistry},
        {"node id 0", [](auto& b, std::size_t at) { b[at] = 0; }, first_node, Error::CorruptRegistry},
        {"ring_count 33", [](auto& b, std::size_t at) { b[at] = 33; }, ring_at, Error::CorruptRegistry},
        {"one byte short", [](auto& b, std::size_t) { b.pop_back(); }, 0, Error::CorruptRegistry},
        {"a byte left over", [](auto& b, std::size_t) { b.push_back(0); }, 0, Error::CorruptRegistry},
        {"header only", [](auto& b, std::size_t) { b.resize(44); }, 0, Error::CorruptRegistry},
        {"empty", [](auto& b, std::size_t) { b.clear(); }, 0, Error::CorruptRegistry},
        // Well formed, then refused by validation.
        {"database id 0", [](auto& b, std::size_t) { std::fill(b.begin() + 6, b.begin() + 22, 0); }, 0,
         Error::CorruptRegistry},
        {"nodes out of order", [](auto& b, std::size_t at) { b[at] = 1; }, second_node,
         Error::DuplicateNodeId},
        {"id above highest allocated", [](auto& b, std::size_t) { b[38] = 3; }, 0, Error::FenceRegression},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> b(good.bytes.begin(), good.bytes.begin() + good.size);
        c.damage(b, c.at);
        auto r = Decided::decode(b);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error) << errorName(r.error());
    }
    // Three witnesses and no data voter: well formed, but no one can lead.
    std::vector<std::uint8_t> b(good.bytes.begin(), good.bytes.begin() + good.size);
    // Walks the first three records, setting role byte at+4 to witness (1) and stepping 6 + the
    // endpoint length read from at+5. That leaves witnesses 1 to 3 and standby 4, so there is no
    // data voter.
    std::size_t at = first_node;
    for (int i = 0; i < 3; ++i) {
        b[at + 4] = 1;
        at += 6 + b[at + 5];
    }
    auto r = Decided::decode(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::InvalidVoterSet);
}

// ---- Validation ----

TEST(Registry, ValidationTable) {
    struct Case {
        const char* what;
        void (*mutate)(Decided&);
        Error error;
    };
    // Each case mutates a fresh threeVoters, so exactly one rule is broken at a time.
    const Case cases[] = {
        {"database id 0", [](Decided& r) { r.database_id = 0; }, Error::CorruptRegistry},
        {"configuration id 0",
         [](Decided& r) {
             r.configuration_id = 0;
             r.predecessor_configuration_id = 0;
         },
         Error::CorruptRegistry},
        {"predecessor equal", [](Decided& r) { r.predecessor_configuration_id = r.configuration_id; },
         Error::CorruptRegistry},
        {"no nodes", [](Decided& r) { r.node_count = 0; }, Error::CorruptRegistry},
        {"37 nodes", [](Decided& r) { r.node_count = 37; }, Error::CorruptRegistry},
        {"ring_count 33", [](Decided& r) { r.ring_count = 33; }, Error::InvalidOperationRing},
        {"ring_start 32", [](Decided& r) { r.ring_start = 32; }, Error::InvalidOperationRing},
        {"node id 0", [](Decided& r) { r.nodes[0].id = 0; }, Error::InvalidNodeId},
        {"duplicate id", [](Decided& r) { r.nodes[1].id = 1; }, Error::DuplicateNodeId},
        {"descending ids", [](Decided& r) { std::swap(r.nodes[0], r.nodes[1]); }, Error::DuplicateNodeId},
        {"id above highest", [](Decided& r) { r.highest_allocated_node_id = 3; }, Error::FenceRegression},
        {"bad endpoint", [](Decided& r) { r.nodes[2].endpoint[0] = ' '; }, Error::InvalidEndpoint},
        {"endpoint_len 0", [](Decided& r) { r.nodes[2].endpoint_len = 0; }, Error::InvalidEndpoint},
        {"endpoint_len 65", [](Decided& r) { r.nodes[2].endpoint_len = 65; }, Error::InvalidEndpoint},
        {"duplicate endpoint", [](Decided& r) { r.nodes[3] = node(4, Role::standby, endpointOf(1)); },
         Error::DuplicateEndpoint},
        {"no voters",
         [](Decided& r) {
             for (std::size_t i = 0; i < 3; ++i)
                 r.nodes[i].role = Role::standby;
         },
         Error::InvalidVoterSet},
        {"witnesses only",
         [](Decided& r) {
             for (std::size_t i = 0; i < 3; ++i)
                 r.nodes[i].role = Role::witness;
         },
         Error::InvalidVoterSet},
        {"oldest result 0",
         [](Decided& r) {
             r.ring_count = 1;
             r.ring[0] = OperationRecord{1, 4, 0, 1, 2, {}};
         },
         Error::InvalidOperationRing},
        {"oldest result above configuration",
         [](Decided& r) {
             r.ring_count = 1;
             r.ring[0] = OperationRecord{1, 5, 6, 1, 2, {}};
         },
         Error::InvalidOperationRing},
        {"operation ids not rising",
         [](Decided& r) {
             r.ring_count = 2;
             r.ring_start = 31;
             r.ring[31] = OperationRecord{8, 3, 4, 1, 2, {}};
             r.ring[0] = OperationRecord{8, 4, 5, 1, 2, {}};
         },
         Error::InvalidOperationRing},
        {"later result above configuration",
         [](Decided& r) {
             r.ring_count = 2;
             // The first record is fine (3 to 4), but the second's result 9 exceeds the current
             // configuration 5.
             r.ring[0] = OperationRecord{1, 3, 4, 1, 2, {}};
             r.ring[1] = OperationRecord{2, 4, 9, 1, 2, {}};
         },
         Error::InvalidOperationRing},
    };
    ASSERT_TRUE(threeVoters().validate().ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Decided r = threeVoters();
        c.mutate(r);
        auto s = r.validate();
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.error) << errorName(s.error());
    }
}

// Same layout as the refused "not rising" case, but with ids 7 then 8. It shows that order is
// judged from ring_start across the wrap, not by slot index.
TEST(Registry, ARingThatWrapsIsValidInOrderFromItsStart) {
    Decided r = threeVoters();
    r.ring_count = 2;
    r.ring_start = 31;
    r.ring[31] = OperationRecord{7, 3, 4, 1, 2, {}};
    r.ring[0] = OperationRecord{8, 4, 5, 1, 2, {}};
    EXPECT_TRUE(r.validate().ok());
}

TEST(Registry, Bootstrap) {
    const NodeRecord given[] = {node(5, Role::data_voter, "e:5"), node(2, Role::witness, "b:2"),
                                node(9, Role::data_voter, "i:9")};
    Decided r = Decided::bootstrapAt(77, 3, given).value();
    // Bootstrap sets the predecessor to configuration - 1 (3 to 2) and the highest allocated id to
    // the largest given id.
    EXPECT_EQ(r.predecessor_configuration_id, 2u);
    EXPECT_EQ(r.highest_allocated_node_id, 9u);
    EXPECT_EQ(r.ring_count, 0);
    ASSERT_EQ(r.node_count, 3);
    EXPECT_EQ(r.nodes[0].id, 2u);
    EXPECT_EQ(r.nodes[1].id, 5u);
    EXPECT_EQ(r.nodes[2].id, 9u);
    // The witness 2 counts among the voters, but a set with only witnesses is refused, so at least
    // one data voter is required.
    EXPECT_EQ(r.voterCount(), 3u);
    VoterIds v = r.voterIds();
    EXPECT_EQ(std::vector<std::uint32_t>(v.slice().begin(), v.slice().end()),
              (std::vector<std::uint32_t>{2, 5, 9}));

    // Ten data voters are refused, while maximal() uses nine.
    std::vector<NodeRecord> ten;
    for (std::uint32_t id = 1; id <= 10; ++id)
        ten.push_back(node(id, Role::data_voter, endpointOf(id)));
    // All 37 are standbys and so also lack a voter, yet the error is CorruptRegistry: the
    // node-count check is reported ahead of the voter-set check.
    std::vector<NodeRecord> thirty_seven;
    for (std::uint32_t id = 1; id <= 37; ++id)
        thirty_seven.push_back(node(id, Role::standby, endpointOf(id)));
    struct Case {
        const char* what;
        u128 database_id;
        std::uint64_t configuration_id;
        std::vector<NodeRecord> nodes;
        Error error;
    };
    const Case cases[] = {
        {"duplicate id 4",
         1,
         1,
         {node(4, Role::data_voter, "a:1"), node(4, Role::data_voter, "a:2")},
         Error::DuplicateNodeId},
        {"zero database id", 0, 1, {node(1, Role::data_voter, "a:1")}, Error::CorruptRegistry},
        {"zero configuration id", 1, 0, {node(1, Role::data_voter, "a:1")}, Error::CorruptRegistry},
        {"no nodes", 1, 1, {}, Error::CorruptRegistry},
        {"37 nodes", 1, 1, thirty_seven, Error::CorruptRegistry},
        {"ten voters", 1, 1, ten, Error::InvalidVoterSet},
        {"witnesses only",
         1,
         1,
         {node(1, Role::witness, "a:1"), node(2, Role::witness, "a:2")},
         Error::InvalidVoterSet},
        {"same endpoint twice",
         1,
         1,
         {node(1, Role::data_voter, "a:1"), node(2, Role::standby, "a:1")},
         Error::DuplicateEndpoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = Decided::bootstrapAt(c.database_id, c.configuration_id, c.nodes);
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.error(), c.error) << errorName(b.error());
    }
}

// ---- Replacement requests and successors ----

TEST(Registry, RequestDigestIsTaggedAndLittleEndian) {
    ReplacementRequest req = request(0x0102030405060708ULL, 5, 2, 0x11223344, "10.9.9.9:7000");
    ByteBuilder g;
    // The domain tag is 20 bytes. The fields follow little-endian in the order operation,
    // expected, old id, new id, then the endpoint text with no length prefix.
    g.text(domain_tags::replacement_request);
    ASSERT_EQ(g.size(), 20u);
    g.u64(0x0102030405060708ULL).u64(5).u32(2).u32(0x11223344).text("10.9.9.9:7000");
    EXPECT_EQ(requestDigest(req), digest::sha256(g.bytes));
}

// Three voters with one recorded replacement: operation 10 replaced node 3
// by node 5 to reach configuration 6.
Decided afterOneReplacement() {
    Decided r = threeVoters().successor(request(10, 5, 3, 5, "10.0.0.5:7000")).value();
    QD_ASSERT(r.configuration_id == 6);
    return r;
}

TEST(Registry, ValidateRequestTable) {
    const Decided base = afterOneReplacement();
    struct Case {
        const char* what;
        void (*mutate)(Decided&);
        ReplacementRequest req;
        std::optional<Error> error;
        Disposition::Kind kind;
        std::uint64_t retry_configuration;
    };
    // Error cases leave kind and retry_configuration value-initialised, and only the error is
    // compared for them.
    auto none = [](Decided&) {};
    const Case cases[] = {
        {"fresh", none, request(11, 6, 1, 6, "10.0.0.6:7000"), {}, Disposition::fresh, 0},
        {"retry of the recorded operation",
         none,
         request(10, 5, 3, 5, "10.0.0.5:7000"),
         {},
         Disposition::retry,
         6},
        {"recorded id, other endpoint", none, request(10, 5, 3, 5, "10.0.0.7:7000"),
         Error::OperationConflict},
        {"recorded id, other old node", none, request(10, 5, 2, 5, "10.0.0.5:7000"),
         Error::OperationConflict},
        {"id below the newest, not in the ring", none, request(9, 6, 1, 6, "10.0.0.6:7000"),
         Error::OperationHistoryExpired},
        {"newest id is the largest u64", [](Decided& r) { r.ring[r.ring_start].operation_id = ~0ULL; },
         request(11, 6, 1, 6, "10.0.0.6:7000"), Error::OperationIdExhausted},
        {"stale configuration", none, request(11, 5, 1, 6, "10.0.0.6:7000"), Error::StaleConfiguration},
        {"old node unknown", none, request(11, 6, 3, 6, "10.0.0.6:7000"), Error::UnknownVoter},
        {"old node a standby", none, request(11, 6, 4, 6, "10.0.0.6:7000"), Error::UnknownVoter},
        {"old node a witness", [](Decided& r) { r.nodes[1].role = Role::witness; },
         request(11, 6, 2, 6, "10.0.0.6:7000"), Error::UnknownVoter},
        {"node ids exhausted", [](Decided& r) { r.highest_allocated_node_id = ~0U; },
         request(11, 6, 1, 6, "10.0.0.6:7000"), Error::NodeIdExhausted},
        {"new id not fresh", none, request(11, 6, 1, 5, "10.0.0.6:7000"), Error::NodeIdNotFresh},
        {"new id below a retired one", none, request(11, 6, 1, 3, "10.0.0.6:7000"), Error::NodeIdNotFresh},
        {"bad endpoint", none, request(11, 6, 1, 6, "10.0.0.6"), Error::InvalidEndpoint},
        {"endpoint of another node", none, request(11, 6, 1, 6, "10.0.0.2:7000"), Error::EndpointInUse},
        {"endpoint of the standby", none, request(11, 6, 1, 6, "10.0.0.4:7000"), Error::EndpointInUse},
        {"endpoint of the old node", none, request(11, 6, 1, 6, "10.0.0.1:7000"), {}, Disposition::fresh, 0},
        {"two voters", [](Decided& r) { r.nodes[1].role = Role::standby; },
         request(11, 6, 1, 6, "10.0.0.6:7000"), Error::TooFewVoters},
        {"configuration ids exhausted",
         [](Decided& r) {
             // Predecessor 1 keeps the record valid, and expected ~0 matches, so only the missing
             // next configuration id fails.
             r.configuration_id = ~0ULL;
             r.predecessor_configuration_id = 1;
         },
         request(11, ~0ULL, 1, 6, "10.0.0.6:7000"), Error::ConfigurationIdExhausted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Decided r = base;
        c.mutate(r);
        auto d = r.validateRequest(c.req);
        if (c.error) {
            ASSERT_FALSE(d.ok());
            EXPECT_EQ(d.error(), *c.error) << errorName(d.error());
            continue;
        }
        ASSERT_TRUE(d.ok()) << errorName(d.error());
        EXPECT_EQ(d->kind, c.kind);
        EXPECT_EQ(d->result_configuration_id, c.retry_configuration);
    }
}

TEST(Registry, SuccessorReplacesTheVoterAndRecordsTheOperation) {
    const Decided base = threeVoters();
    ReplacementRequest req = request(10, 5, 1, 7, "10.0.0.7:7000");
    // Configuration 5 to 6 with predecessor 5. New id 7 becomes the highest allocated, node 1 is
    // dropped, and node 7 is added as a data voter in id order.
    Decided next = base.successor(req).value();
    EXPECT_EQ(next.database_id, base.database_id);
    EXPECT_EQ(next.configuration_id, 6u);
    EXPECT_EQ(next.predecessor_configuration_id, 5u);
    EXPECT_EQ(next.highest_allocated_node_id, 7u);
    ASSERT_EQ(next.node_count, 4);
    // Node 1 is gone; node 7 sorts last.
    const std::uint32_t ids[] = {2, 3, 4, 7};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(next.nodes[i].id, ids[i]);
    EXPECT_EQ(next.nodes[3].role.value, Role::data_voter);
    EXPECT_EQ(next.nodes[3].endpointText(), "10.0.0.7:7000");
    ASSERT_EQ(next.ring_count, 1);
    const OperationRecord& op = next.operation(0);
    EXPECT_EQ(op.operation_id, 10u);
    EXPECT_EQ(op.expected_configuration_id, 5u);
    EXPECT_EQ(op.result_configuration_id, 6u);
    EXPECT_EQ(op.old_node_id, 1u);
    EXPECT_EQ(op.new_node_id, 7u);
    EXPECT_EQ(op.request_digest, requestDigest(req));
    VoterIds v = next.voterIds();
    EXPECT_EQ(std::vector<std::uint32_t>(v.slice().begin(), v.slice().end()),
              (std::vector<std::uint32_t>{2, 3, 7}));

    // The successor knows the operation; it is never applied twice.
    auto again = next.validateRequest(req);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->kind, Disposition::retry);
    EXPECT_EQ(again->result_configuration_id, 6u);
    // validateRequest calls this a retry, but successor refuses it with OperationConflict instead
    // of applying it a second time.
    auto twice = next.successor(req);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), Error::OperationConflict);
    // An error of the checks comes back unchanged.
    auto stale = next.successor(request(11, 5, 2, 8, "10.0.0.8:7000"));
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(), Error::StaleConfiguration);
}

TEST(Registry, The33rdReplacementOverwritesTheOldestRecord) {
    Decided r = threeVoters();
    std::uint32_t voter = 1;
    std::string endpoint;
    // Each round replaces the voter added the round before by the next fresh id, with operation
    // ids 10, 20, …, 330 and the current configuration as expected.
    for (std::uint64_t op = 1; op <= 33; ++op) {
        std::uint32_t fresh = r.highest_allocated_node_id + 1;
        endpoint = endpointOf(fresh);
        auto next = r.successor(request(op * 10, r.configuration_id, voter, fresh, endpoint));
        ASSERT_TRUE(next.ok()) << op << " " << errorName(next.error());
        r = next.value();
        voter = fresh;
    }
    EXPECT_EQ(r.configuration_id, 5u + 33);
    // The ring holds 32 records. The 33rd overwrote slot 0, holding operation 10, and moved
    // ring_start to 1, so the oldest kept is operation 20.
    EXPECT_EQ(r.ring_count, 32);
    EXPECT_EQ(r.ring_start, 1);
    EXPECT_EQ(r.operation(0).operation_id, 20u);
    EXPECT_EQ(r.operation(31).operation_id, 330u);

    // The blob lists the ring oldest first and decodes with ring_start 0.
    EncodedBlob blob = r.encode();
    Decided back = Decided::decode(blob.slice()).value();
    EXPECT_EQ(back.ring_start, 0);
    expectSame(back, r);
    EXPECT_EQ(back.digest(), r.digest());

    // Operation 10 left the ring: it can no longer be recognised.
    auto expired = r.validateRequest(request(10, 5, 1, 4, endpointOf(4)));
    ASSERT_FALSE(expired.ok());
    EXPECT_EQ(expired.error(), Error::OperationHistoryExpired);
    // 25 lies between recorded ids 20 and 30 but was never recorded, so it is expired rather than
    // fresh.
    auto between = r.validateRequest(request(25, r.configuration_id, voter, 99, "z:1"));
    ASSERT_FALSE(between.ok());
    EXPECT_EQ(between.error(), Error::OperationHistoryExpired);
    // 20 is still in the ring, but with different content, so it is a conflict.
    auto conflict = r.validateRequest(request(20, r.configuration_id, voter, 99, "z:1"));
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(conflict.error(), Error::OperationConflict);
}

TEST(Registry, CheckpointSuccessor) {
    const Decided base = afterOneReplacement();
    // Only the configuration and the predecessor advance. Nodes, ring and highest allocated id
    // carry over, as the comparison with the edited copy shows.
    Decided next = base.checkpointSuccessor().value();
    EXPECT_EQ(next.configuration_id, 7u);
    EXPECT_EQ(next.predecessor_configuration_id, 6u);
    Decided expect = base;
    expect.configuration_id = 7;
    expect.predecessor_configuration_id = 6;
    expectSame(next, expect);

    Decided last = base;
    last.configuration_id = ~0ULL;
    // The predecessor must differ from the configuration, so ~0 - 1 keeps the registry valid and
    // isolates the exhaustion.
    last.predecessor_configuration_id = ~0ULL - 1;
    ASSERT_TRUE(last.validate().ok());
    auto exhausted = last.checkpointSuccessor();
    ASSERT_FALSE(exhausted.ok());
    EXPECT_EQ(exhausted.error(), Error::ConfigurationIdExhausted);
}

// ---- Files ----

TEST(Registry, BlobPath) {
    // The configuration id is written as 16 lowercase, zero-padded hex digits under "registries/".
    // name() is the last component only.
    EXPECT_STREQ(blobPath(0x2a).c_str(), "registries/000000000000002a");
    EXPECT_STREQ(blobPath(~0ULL).c_str(), "registries/ffffffffffffffff");
    EXPECT_STREQ(blobPath(0x2a).name(), "000000000000002a");
}

TEST(Registry, StoreActivateAndLoad) {
    ScratchDir t;
    // A directory with no registry loads successfully as an empty optional, not as an error.
    auto none = load(t.rt, t.dir);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    const Decided first = threeVoters();
    ASSERT_TRUE(storeBlob(t.rt, t.dir, first).ok());
    // Stored but not activated: still no registry.
    EXPECT_FALSE(load(t.rt, t.dir)->has_value());
    ASSERT_TRUE(activatePointer(t.rt, t.dir, first.configuration_id).ok());
    // The pointer file holds exactly the 16 hex digits, with no newline.
    EXPECT_EQ(readFile<std::string>(t.pathOf("REGISTRY")), "0000000000000005");
    EncodedBlob blob = first.encode();
    digest::Digest sum = first.digest();
    std::string expect(blob.bytes.begin(), blob.bytes.begin() + blob.size);
    // A blob file is the encoded blob followed by its 32-byte SHA-256 digest.
    expect.append(sum.begin(), sum.end());
    EXPECT_EQ(readFile<std::string>(t.pathOf("registries/0000000000000005")), expect);

    auto loaded = load(t.rt, t.dir);
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    expectSame(**loaded, first);

    const Decided second = first.checkpointSuccessor().value();
    ASSERT_TRUE(storeBlob(t.rt, t.dir, second).ok());
    ASSERT_TRUE(activatePointer(t.rt, t.dir, second.configuration_id).ok());
    expectSame(**load(t.rt, t.dir), second);
    // Activating the successor leaves the earlier blob file on disk.
    EXPECT_TRUE(fileExists(t.pathOf("registries/0000000000000005")));
}

TEST(Registry, PointerTable) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> id;
    };
    // Exactly 16 hex digits in either case are accepted, with spaces and newlines around them. A
    // carriage return, a 0x prefix, 15 or 17 digits and non-hex characters are refused.
    const Case cases[] = {
        {"0000000000000005", 5},
        {"0000000000000005\n", 5},
        {" \n00000000000000aB \n\n", 0xab},
        {"5", std::nullopt},
        {"00000000000000005", std::nullopt},
        {"000000000000005", std::nullopt},
        {"0000000000000005\r\n", std::nullopt},
        {"00000000000000g5", std::nullopt},
        {"0x00000000000005", std::nullopt},
        {"12345678901234567890", std::nullopt},
        {"", std::nullopt},
        {"0000000000000005" + std::string(60, ' '), std::nullopt}, // longer than a pointer file may be
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        // Each case gets its own directory, so no pointer from an earlier case remains.
        ScratchDir t;
        writeFile(t.pathOf("REGISTRY"), c.text);
        auto p = loadPointer(t.rt, t.dir);
        if (c.id) {
            ASSERT_TRUE(p.ok()) << errorName(p.error());
            EXPECT_EQ(**p, *c.id);
        } else {
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(p.error(), Error::CorruptRegistryPointer);
        }
    }
}

// A FIFO at the pointer's or the active blob's name must not block the
// load: it is refused at once, each with its file's error.
TEST(Registry, AFifoInPlaceOfAFileIsRefusedAtOnce) {
    struct Case {
        std::string path;
        const char* want;
    } cases[] = {
        {"REGISTRY", "CorruptRegistryPointer"},
        {"registries/0000000000000005", "CorruptRegistry"},
    };
    for (const Case& c : cases) {
        ScratchDir t;
        const Decided r = threeVoters();
        ASSERT_TRUE(storeBlob(t.rt, t.dir, r).ok());
        ASSERT_TRUE(activatePointer(t.rt, t.dir, r.configuration_id).ok());
        support::plantFifo(t.pathOf(c.path));
        // An empty result means the load did not return in time. Each FIFO must yield its own
        // file's error name.
        auto got = support::outcomeWithin10s([&] {
            auto loaded = load(t.rt, t.dir);
            return std::string(loaded.ok() ? "" : errorName(loaded.error()));
        });
        ASSERT_TRUE(got.has_value()) << c.path << ": the load blocked";
        EXPECT_EQ(*got, c.want) << c.path;
    }
}

TEST(Registry, DamagedBlobFiles) {
    const Decided r = threeVoters();
    EncodedBlob blob = r.encode();
    digest::Digest sum = r.digest();
    std::string good(blob.bytes.begin(), blob.bytes.begin() + blob.size);
    good.append(sum.begin(), sum.end());

    // One flipped byte anywhere, the checksum included.
    for (std::size_t i = 0; i < good.size(); ++i) {
        // Both the lowest and the highest bit are flipped at every byte, the trailing checksum
        // included, and each outcome must be CorruptRegistry.
        for (std::uint8_t mask : {0x01, 0x80}) {
            std::string bad = good;
            bad[i] = static_cast<char>(bad[i] ^ mask);
            ScratchDir t;
            // The registries directory is made by hand because no storeBlob call creates it here.
            std::filesystem::create_directory(t.pathOf("registries"));
            writeFile(t.pathOf("registries/0000000000000005"), bad);
            writeFile(t.pathOf("REGISTRY"), "0000000000000005");
            auto l = load(t.rt, t.dir);
            ASSERT_FALSE(l.ok()) << "byte " << i;
            ASSERT_EQ(l.error(), Error::CorruptRegistry) << "byte " << i;
        }
    }

    // A well-checksummed blob of another configuration under this name.
    Decided other = r.checkpointSuccessor().value();
    EncodedBlob ob = other.encode();
    digest::Digest osum = other.digest();
    std::string other_file(ob.bytes.begin(), ob.bytes.begin() + ob.size);
    other_file.append(osum.begin(), osum.end());

    struct Case {
        const char* what;
        std::string file;
        Error error;
    };
    const Case cases[] = {
        {"empty", "", Error::CorruptRegistry},
        {"31 bytes", good.substr(0, 31), Error::CorruptRegistry},
        {"checksum only", std::string(sum.begin(), sum.end()), Error::CorruptRegistry},
        {"cut short", good.substr(0, good.size() - 1), Error::CorruptRegistry},
        {"another configuration", other_file, Error::CorruptRegistry},
        {"longer than any blob", good + std::string(max_blob_file_size, '\0'), Error::CorruptRegistry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir t;
        std::filesystem::create_directory(t.pathOf("registries"));
        writeFile(t.pathOf("registries/0000000000000005"), c.file);
        writeFile(t.pathOf("REGISTRY"), "0000000000000005");
        auto l = load(t.rt, t.dir);
        ASSERT_FALSE(l.ok());
        EXPECT_EQ(l.error(), c.error) << errorName(l.error());
    }

    ScratchDir t;
    // A pointer to a blob file that does not exist gives FileNotFound, not CorruptRegistry.
    writeFile(t.pathOf("REGISTRY"), "0000000000000005");
    auto missing = load(t.rt, t.dir);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), Error::FileNotFound);
}

// ---- Stop-sign metadata ----

TEST(Registry, MetadataRendersAndParsesBack) {
    digest::Digest d = support::hashOf(0xa0);
    ReplacementRequest req = request(0x1f, 5, 3, 0xabc, "10.0.0.9:7000");
    StopMetadataText text = renderStopMetadata(d, req).value();
    // The fields are "qd3", the 64-hex digest, then 16, 8 and 8 hex digits for operation, old and
    // new id, then the endpoint, separated by single spaces. The expected configuration is not
    // written.
    EXPECT_EQ(text.text(), "qd3 " + support::hexOf(d) + " 000000000000001f 00000003 00000abc 10.0.0.9:7000");

    StopMetadata m = parseStopMetadata(text.text()).value();
    EXPECT_EQ(m.registry_digest, d);
    ASSERT_TRUE(m.seed.has_value());
    EXPECT_EQ(m.seed->operation_id, 0x1fu);
    EXPECT_EQ(m.seed->old_node_id, 3u);
    EXPECT_EQ(m.seed->new_node_id, 0xabcu);
    EXPECT_EQ(m.seed->endpointText(), "10.0.0.9:7000");

    // The longest replacement form is 168 bytes.
    const std::string widest = std::string(63, 'h') + ":";
    ReplacementRequest longest = request(~0ULL, 5, ~0U, ~0U, widest);
    // 3 + 1 + 64 + 1 + 16 + 1 + 8 + 1 + 8 + 1 + 64 = 168.
    EXPECT_EQ(renderStopMetadata(d, longest)->len, 168);

    // Rendering applies the endpoint rule and refuses "no colon".
    auto bad = renderStopMetadata(d, request(1, 5, 3, 4, "no colon"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), Error::InvalidEndpoint);
}

TEST(Registry, MetadataParseTable) {
    // The digest hex decodes to bytes 0xaa … 0x00, which the loop checks at both ends to confirm
    // the byte order.
    const std::string digest_hex = std::string(32, 'a') + std::string(32, '0');
    const std::string seed = " 000000000000001f 00000003 00000abc h:1";
    struct Case {
        std::string text;
        bool ok;
        bool has_seed;
    };
    // Runs of spaces and leading or trailing spaces are accepted, and so are hex digits in either
    // case. The "qd3" prefix is case-sensitive, and a tab does not separate fields.
    const Case cases[] = {
        {"qd3 " + digest_hex, true, false},
        {"  qd3   " + digest_hex + "  ", true, false},
        {"qd3 " + std::string(32, 'A') + std::string(32, '0'), true, false},
        {"qd3 " + digest_hex + seed, true, true},
        {"qd3 " + digest_hex + "   000000000000001F 00000003 00000ABC   h:1 ", true, true},
        {"qd3 " + digest_hex + " extra", false, false},
        {"qd3 " + digest_hex + seed + " extra", false, false},
        {"qd3 " + digest_hex + " 000000000000001f 00000003 00000abc", false, false},
        {"qd3 " + digest_hex + " 00000000000001f 00000003 00000abc h:1", false, false},
        {"qd3 " + digest_hex + " 000000000000001f 0000003 00000abc h:1", false, false},
        {"qd3 " + digest_hex + " 000000000000001f 00000003 000000abc h:1", false, false},
        {"qd3 " + digest_hex + " 000000000000001g 00000003 00000abc h:1", false, false},
        {"qd3 " + digest_hex + " 000000000000001f 00000003 00000abc h1", false, false},
        {"qd3 " + digest_hex + " 000000000000001f 00000003 00000abc " + std::string(64, 'h') + ":", false,
         false},
        {"qd3 " + digest_hex.substr(1), false, false},
        {"qd3 " + digest_hex + "0", false, false},
        {"qd3 " + std::string(63, 'a') + "z", false, false},
        {"qd2 " + digest_hex, false, false},
        {"QD3 " + digest_hex, false, false},
        {"qd3\t" + digest_hex, false, false},
        {"qd3", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = parseStopMetadata(c.text);
        if (!c.ok) {
            ASSERT_FALSE(m.ok());
            EXPECT_EQ(m.error(), Error::CorruptStopSign);
            continue;
        }
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->seed.has_value(), c.has_seed);
        EXPECT_EQ(m->registry_digest[0], 0xaa);
        EXPECT_EQ(m->registry_digest[31], 0x00);
    }
}

// Every member rebuilds the successor from the stop sign alone and must
// reach the digest that the proposer put into it.
TEST(Registry, SuccessorRebuiltFromMetadataMatchesItsDigest) {
    const Decided base = threeVoters();
    ReplacementRequest req = request(42, 5, 2, 9, "10.0.0.9:7000");
    Decided next = base.successor(req).value();
    StopMetadataText text = renderStopMetadata(next.digest(), req).value();

    StopMetadata m = parseStopMetadata(text.text()).value();
    ASSERT_TRUE(m.seed.has_value());
    // The expected configuration comes from base because the text does not carry it. Everything
    // else comes from the parsed seed alone.
    ReplacementRequest rebuilt{m.seed->operation_id, base.configuration_id, m.seed->endpointText(),
                               m.seed->old_node_id, m.seed->new_node_id};
    EXPECT_EQ(base.successor(rebuilt)->digest(), m.registry_digest);
}

} // namespace
} // namespace quend::registry
