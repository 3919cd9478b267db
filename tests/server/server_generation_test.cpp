// Member generations from a decided registry (endpoints split and checked)
// or from the configured members.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/server.h"

namespace quend {
namespace {

using server_options::PeerAddress;

registry::NodeRecord record(std::uint32_t id, roles::Role role, std::string_view endpoint) {
    // Filled by hand: the registry's own check would refuse some of these.
    registry::NodeRecord r;
    r.id = id;
    r.role = role;
    // Copies only the endpoint's bytes, with no terminator, so endpoint_len is what marks where
    // the endpoint ends.
    std::memcpy(r.endpoint.data(), endpoint.data(), endpoint.size());
    r.endpoint_len = std::uint8_t(endpoint.size());
    return r;
}

// The fixed configuration id 42 differs from every id the tests pass in, so a result showing 42
// can only have come from the registry.
registry::Decided decidedWith(std::initializer_list<registry::NodeRecord> records) {
    registry::Decided d;
    d.configuration_id = 42;
    for (const auto& r : records)
        d.nodes[d.node_count++] = r;
    return d;
}

// With a registry given, its configuration id (42) and its records win: the configured id 7 and
// the configured member 99 are ignored.
TEST(MemberGeneration, FromTheDecidedRegistry) {
    std::array<PeerAddress, 1> configured{};
    configured[0].id = 99;
    auto g = server::buildMemberGeneration(decidedWith({record(1, roles::Role::data_voter, "127.0.0.1:7001"),
                                                        record(2, roles::Role::witness, "::1:7002"),
                                                        record(3, roles::Role::standby, "10.0.0.3:007"),
                                                        record(4, roles::Role::read_replica, "h:65535")}),
                                           7, configured);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g.value().configuration_id, 42u);
    std::vector<std::string> got;
    // Each member is rendered as "id role host port", so one string comparison checks the role
    // names, the host split and the port parse together.
    for (const PeerAddress& m : g.value().memberList())
        got.push_back(std::to_string(m.id) + " " + std::string(m.role.name()) + " " +
                      std::string(m.host.view()) + " " + std::to_string(m.port));
    // "::1:7002" splits at its last colon into host "::1" and port 7002, "007" reads as port 7,
    // and 65535 is still accepted.
    EXPECT_EQ(got, (std::vector<std::string>{"1 data-voter 127.0.0.1 7001", "2 witness ::1 7002",
                                             "3 standby 10.0.0.3 7", "4 read-replica h 65535"}));
}

// One bad endpoint fails the whole build with InvalidEndpoint, even though the record before it is
// valid.
TEST(MemberGeneration, AnEndpointThatDoesNotSplitFailsTheWholeBuild) {
    for (const char* bad :
         {"nocolon", ":7000", "host:", "host:65536", "host:7a", "host:+7", "host:-1", "host: 7"}) {
        SCOPED_TRACE(bad);
        auto g =
            server::buildMemberGeneration(decidedWith({record(1, roles::Role::data_voter, "127.0.0.1:7001"),
                                                       record(2, roles::Role::data_voter, bad)}),
                                          0, {});
        ASSERT_FALSE(g.ok());
        EXPECT_EQ(g.error(), Error::InvalidEndpoint);
    }
}

TEST(MemberGeneration, WithoutARegistryTheConfiguredMembers) {
    std::array<PeerAddress, 2> configured{};
    configured[0].id = 1;
    ASSERT_TRUE(configured[0].host.set("127.0.0.1").ok());
    configured[0].port = 7001;
    configured[1].id = 2;
    // Only the second member sets a role, so the role check below tests a role that was actually
    // given.
    configured[1].role = roles::Role::witness;
    ASSERT_TRUE(configured[1].host.set("::1").ok());
    configured[1].port = 7002;
    // Without a registry, the id comes from the second argument and the members are the configured
    // ones, in order.
    auto g = server::buildMemberGeneration(std::nullopt, 5, configured);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g.value().configuration_id, 5u);
    ASSERT_EQ(g.value().member_count, 2u);
    EXPECT_EQ(g.value().members[1].host.view(), "::1");
    EXPECT_EQ(g.value().members[1].port, 7002);
    EXPECT_EQ(g.value().members[1].role, roles::Role::witness);
}

} // namespace
} // namespace quend
