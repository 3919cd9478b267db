// A member as a real process (serve_host) on a Unix socket and on loopback
// TCP with mutual TLS, spoken to by a raw client that writes frames by hand:
// the operations answered by the server itself, an orderly stop by request
// and by SIGTERM, and a second member on a path that is taken.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/lone_member.h"
#include "support/test_pki.h"

namespace quend::server {
namespace {

using support::contains;
using support::MemberProcess;
using support::RawClient;

support::Pki* serve_pki = nullptr;

class ServeTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { serve_pki = new support::Pki(); }
    static void TearDownTestSuite() {
        delete serve_pki;
        serve_pki = nullptr;
    }
    support::Pki& pki() { return *serve_pki; }

    std::vector<std::string> tlsArgs() {
        return {"--tls-cert",       pki().pem("node1"), "--tls-key",
                pki().key("node1"), "--tls-ca",         pki().pem("ca")};
    }
    tls::Context clientContext(const std::string& name) {
        auto c = tls::Context::initClient(pki().config(name));
        EXPECT_TRUE(c.ok());
        return std::move(c.value());
    }

    support::ScratchDir dir;
};

// The operations every member answers itself, then "stop": the reply comes
// before the close, the member exits 0, logs its stop and removes its socket.
// `replace_voter` is the refusal of a "replace-voter" from this client.
void answersAndStops(MemberProcess& member, RawClient& c, const std::string& replace_voter) {
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.hello());
    std::string status = c.call(R"({"op":"status"})");
    EXPECT_TRUE(contains(status, R"({"ok":true,"node_id":1,"database_id":")")) << status;
    EXPECT_TRUE(contains(status, R"("role":"leader","node_type":"data-voter","leader":1,"phase":"idle",)"
                                 R"("quorum_available":true,"health":"healthy","failure":null,)"
                                 R"("installation_state":"not-applicable")"))
        << status;
    std::string members = c.call(R"({"op":"members"})");
    EXPECT_TRUE(contains(members, R"({"ok":true,"voter_membership":)")) << members;
    std::string leader = c.call(R"({"op":"leader"})");
    EXPECT_TRUE(contains(leader, R"({"ok":true,"leader":{"id":1)")) << leader;
    EXPECT_EQ(c.call(R"({"op":"replace-voter"})"), replace_voter);
    EXPECT_EQ(c.call(R"({"op":"stop"})"), R"({"ok":true})");
    EXPECT_TRUE(c.closedAtOnce());
    ASSERT_EQ(member.waitExit(), 0);
    EXPECT_TRUE(contains(member.err(), "node 1: shutting down\n")) << member.err();
    EXPECT_TRUE(contains(member.err(), "node 1: stopped\n")) << member.err();
}

TEST_F(ServeTest, UnixMemberAnswersAndStopsOnRequest) {
    std::string socket = dir.pathOf("s.sock");
    auto member = support::startLoneMember(dir, {socket});
    ASSERT_TRUE(member->waitReady()) << member->out() << member->err();
    struct stat st;
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RawClient c(member->endpoint());
    answersAndStops(*member, c,
                    R"({"ok":false,"error":"privileged_unavailable",)"
                    R"("message":"membership operations require mutual TLS"})");
    EXPECT_NE(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(contains(member->out(), "\nquend node 1\n")) << member->out();
    EXPECT_TRUE(contains(member->out(), "\n  transport   owner-only Unix socket\n")) << member->out();
    // The members of a Unix-socket member are the configured ones.
    EXPECT_TRUE(contains(member->err(), "info: node 1: stopped")) << member->err();
}

TEST_F(ServeTest, TlsMemberAnswersAndStopsOnRequest) {
    std::uint16_t port = support::freeLoopbackPort();
    std::vector<std::string> args = tlsArgs();
    args.insert(args.end(), {"--admin", "ops"});
    auto member = support::startLoneMember(dir, {"", port}, args);
    ASSERT_TRUE(member->waitReady()) << member->out() << member->err();
    tls::Context ctx = clientContext("admin");
    RawClient c(member->endpoint(), &ctx);
    // Over TLS only an allowed administrator may stop the member; the same
    // right takes "replace-voter" past its caller checks to its fields.
    answersAndStops(*member, c, R"({"ok":false,"error":"bad_request","message":"operation is required"})");
}

TEST_F(ServeTest, TlsMembersListsItsOwnEndpoint) {
    std::uint16_t port = support::freeLoopbackPort();
    auto member = support::startLoneMember(dir, {"", port}, tlsArgs());
    ASSERT_TRUE(member->waitReady()) << member->out() << member->err();
    tls::Context ctx = clientContext("admin");
    RawClient c(member->endpoint(), &ctx);
    ASSERT_TRUE(c.hello());
    EXPECT_EQ(
        c.call(R"({"op":"members"})"),
        R"({"ok":true,"voter_membership":"decided","nodes":[{"id":1,"host":"127.0.0.1","port":)" +
            std::to_string(port) +
            R"(,"role":"data-voter","votes":true,"campaigns":true,"stores_log":true,"serves_reads":true,)"
            R"("serves_writes":true,"promotion_eligible":true,"self":true,"leader":true}]})");
    EXPECT_EQ(c.call(R"({"op":"leader"})"),
              R"({"ok":true,"leader":{"id":1,"host":"127.0.0.1","port":)" + std::to_string(port) + "}}");
}

TEST_F(ServeTest, SigtermStopsCleanly) {
    std::string socket = dir.pathOf("s.sock");
    auto member = support::startLoneMember(dir, {socket});
    ASSERT_TRUE(member->waitReady()) << member->out() << member->err();
    RawClient idle(member->endpoint());
    ASSERT_TRUE(idle.hello());
    member->signal(SIGTERM);
    ASSERT_EQ(member->waitExit(), 0);
    EXPECT_TRUE(idle.closedAtOnce());
    EXPECT_TRUE(contains(member->err(), "node 1: stopped\n"));
    struct stat st;
    EXPECT_NE(::stat(socket.c_str(), &st), 0);
}

TEST_F(ServeTest, SecondMemberOnTheSamePathFails) {
    std::string socket = dir.pathOf("s.sock");
    auto first = support::startLoneMember(dir, {socket});
    ASSERT_TRUE(first->waitReady()) << first->out() << first->err();
    support::ScratchDir other;
    auto second = support::startLoneMember(other, {socket});
    ASSERT_EQ(second->waitExit(), 4);
    EXPECT_TRUE(contains(second->out(), "-- UNIX SOCKET LISTEN FAILED --\n\nSocketPathExists\n\nHint: "))
        << second->out();
    // The first member still owns its socket and still answers.
    RawClient c(first->endpoint());
    ASSERT_TRUE(c.hello());
    EXPECT_TRUE(contains(c.call(R"({"op":"status"})"), R"("health":"healthy")"));
}

} // namespace
} // namespace quend::server
