// The client connection and the cluster client against scripted fake
// members on loopback and Unix sockets: endpoint texts, the set-up's name
// check and deadline, the exchange, and how answers steer the cluster
// client (rotations, redirects, pauses, the attempt limit).
#include "client/client.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_member.h"
#include "support/member_client.h"
#include "support/scratch_dir.h"
#include "support/test_pki.h"

namespace quend::client {
namespace {

using support::FakeMember;
using support::FakeMemberOptions;
using support::FakeStep;

// Views the characters of a text as bytes without copying, so the span is only valid while the
// text it came from is alive; callers pass literals or strings that outlive the call.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies size bytes from the answer's buffer into a std::string so answers can be compared with
// EXPECT_EQ against literal JSON texts.
std::string textOf(const wire::Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data.get()), bytes.size);
}

std::uint64_t elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count());
}

// Counts the entries of /proc/self/fd. The count also includes "." and ".." and the directory
// stream's own descriptor, but those are the same on every call, so the difference between two
// counts is exactly the descriptors opened or closed in between.
int openDescriptors() {
    int n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (::readdir(dir) != nullptr)
        n++;
    ::closedir(dir);
    return n;
}

// Builds the not_leader error body. The leader text is pasted in raw as JSON, so "null" gives a
// null leader, "[1]" an array, and leaderAt's output an object.
std::string notLeader(std::string leader) {
    return "{\"ok\":false,\"error\":\"not_leader\",\"leader\":" + leader + "}";
}

std::string leaderAt(std::uint32_t id, std::string_view host, std::uint16_t port) {
    return "{\"id\":" + std::to_string(id) + ",\"host\":\"" + std::string(host) +
           "\",\"port\":" + std::to_string(port) + "}";
}

// Parsed endpoints whose texts stay alive with them.
struct Endpoints {
    // Parsed endpoints keep views into these strings (tests compare host.data() pointers), so the
    // vector is filled once in the constructor and never grows afterwards.
    std::vector<std::string> texts;
    std::vector<Endpoint> list;

    // The texts are moved in before any parsing so the views point at the strings owned here, not
    // at the argument. Each is parsed in order, so list[i] matches texts[i].
    explicit Endpoints(std::vector<std::string> t) : texts(std::move(t)) {
        for (const std::string& text : texts) {
            auto parsed = Endpoint::parse(text);
            EXPECT_TRUE(parsed.ok()) << text;
            list.push_back(parsed.value());
        }
    }
};

// The cases show that the port is the text after the last colon, so "fe80::1:1" splits into host
// "fe80::1" and port 1. The port must be decimal digits in 1..65535: a sign, trailing space, hex
// prefix or port 0 in any spelling fails. "unix:" needs a non-empty path and yields port 0. A
// missing host or port also fails.
TEST(Endpoint, ParsesTheTextForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        std::uint16_t port;
        bool unix_socket;
    } cases[] = {
        {"unix:/run/q.sock", true, "/run/q.sock", 0, true},
        {"127.0.0.1:7000", true, "127.0.0.1", 7000, false},
        {"::1:8080", true, "::1", 8080, false},
        {"fe80::1:1", true, "fe80::1", 1, false},
        {"h:65535", true, "h", 65535, false},
        {"fe80::1:0", false, "", 0, false},
        {"h:00", false, "", 0, false},
        {"unix:", false, "", 0, false},
        {"127.0.0.1", false, "", 0, false},
        {":7000", false, "", 0, false},
        {"h:65536", false, "", 0, false},
        {"h:", false, "", 0, false},
        {"h:-1", false, "", 0, false},
        {"h:+1", false, "", 0, false},
        {"h:1 ", false, "", 0, false},
        {"h:0x10", false, "", 0, false},
    };
    // Every failing text must report InvalidEndpoint in particular. Passing texts check host, port
    // and whether a Unix path was set, and parsing must never set an expected node id.
    for (const Case& c : cases) {
        auto parsed = Endpoint::parse(c.text);
        ASSERT_EQ(parsed.ok(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(parsed.error(), Error::InvalidEndpoint) << c.text;
            continue;
        }
        EXPECT_EQ(parsed.value().host, c.host) << c.text;
        EXPECT_EQ(parsed.value().port, c.port) << c.text;
        EXPECT_EQ(parsed.value().unix_path.has_value(), c.unix_socket) << c.text;
        EXPECT_FALSE(parsed.value().expected_node_id.has_value());
    }
}

// The cases show that only an object with ok false and error exactly "not_leader" is a redirect at
// all; a missing ok, ok true, a non-object or another error is not_redirect. A not_leader answer
// rotates unless the leader is an object with an id in 1..2^32-1, a string host, and an integer
// port in range, matching a configured endpoint (TLS is off here). A Unix path sent as the host
// also rotates.
TEST(LeaderRedirect, ClassifiesAnswers) {
    Endpoints configured({"127.0.0.1:7001", "127.0.0.1:7002", "unix:/run/q.sock"});
    struct Case {
        std::string body;
        Redirect::Kind kind;
    } cases[] = {
        {"{\"ok\":true,\"error\":\"not_leader\"}", Redirect::Kind::not_redirect},
        {"not json", Redirect::Kind::not_redirect},
        {"[\"not_leader\"]", Redirect::Kind::not_redirect},
        {"{\"error\":\"not_leader\",\"leader\":null}", Redirect::Kind::not_redirect},
        {"{\"ok\":false}", Redirect::Kind::not_redirect},
        {"{\"ok\":false,\"error\":\"retry\",\"message\":\"x\"}", Redirect::Kind::not_redirect},
        {"{\"ok\":false,\"error\":7}", Redirect::Kind::not_redirect},
        {"{\"ok\":false,\"error\":\"not_leader\"}", Redirect::Kind::rotate},
        {notLeader("null"), Redirect::Kind::rotate},
        {notLeader("[1]"), Redirect::Kind::rotate},
        {notLeader("{\"id\":2}"), Redirect::Kind::rotate},
        {notLeader(leaderAt(0, "127.0.0.1", 7002)), Redirect::Kind::rotate},
        {notLeader("{\"id\":4294967296,\"host\":\"127.0.0.1\",\"port\":7002}"), Redirect::Kind::rotate},
        {notLeader("{\"id\":-2,\"host\":\"127.0.0.1\",\"port\":7002}"), Redirect::Kind::rotate},
        {notLeader("{\"id\":2,\"host\":\"127.0.0.1\",\"port\":-1}"), Redirect::Kind::rotate},
        {notLeader("{\"id\":2,\"host\":\"127.0.0.1\",\"port\":65536}"), Redirect::Kind::rotate},
        {notLeader("{\"id\":2,\"host\":\"127.0.0.1\",\"port\":\"7002\"}"), Redirect::Kind::rotate},
        {notLeader("{\"id\":2,\"host\":5,\"port\":7002}"), Redirect::Kind::rotate},
        {notLeader(leaderAt(2, "/run/q.sock", 0)), Redirect::Kind::rotate},
        {notLeader(leaderAt(2, "127.0.0.1", 7002)), Redirect::Kind::redirect},
    };
    // Each case gets a fresh buffer so nothing an earlier case wrote can be seen. Kinds are
    // compared as ints so a mismatch prints as numbers.
    for (const Case& c : cases) {
        RedirectHostBuffer buffer{};
        const Redirect r = leaderRedirect(bytesOf(c.body), configured.list, false, buffer);
        EXPECT_EQ(int(r.kind), int(c.kind)) << c.body;
    }
}

// The second configured endpoint carries its own expectation, 9, which differs from the id the
// leader announces.
TEST(LeaderRedirect, ResolvesConfiguredEndpointsAndWithTlsOnlyNumericAddresses) {
    Endpoints configured({"127.0.0.1:7001", "127.0.0.1:7002"});
    configured.list[1].expected_node_id = 9;
    RedirectHostBuffer buffer{};

    // A configured endpoint: its own expectation without TLS, the leader's with it.
    Redirect plain = resolveLeaderRedirect(configured.list, false, 2, "127.0.0.1", 7002, buffer);
    // Without TLS the matched configured endpoint keeps its own expectation of 9. With TLS the
    // target takes the announced id 2 instead, while the configured list itself still holds 9, so
    // the target is a separate value.
    ASSERT_EQ(plain.kind, Redirect::Kind::redirect);
    EXPECT_EQ(plain.target.expected_node_id, 9u);
    Redirect tls = resolveLeaderRedirect(configured.list, true, 2, "127.0.0.1", 7002, buffer);
    ASSERT_EQ(tls.kind, Redirect::Kind::redirect);
    EXPECT_EQ(tls.target.expected_node_id, 2u);
    EXPECT_EQ(configured.list[1].expected_node_id, 9u);

    // Host texts compare byte for byte: another spelling is not configured.
    EXPECT_EQ(resolveLeaderRedirect(configured.list, false, 2, "127.000.0.1", 7002, buffer).kind,
              Redirect::Kind::rotate);
    // The same host on another port is not configured either, so it rotates.
    EXPECT_EQ(resolveLeaderRedirect(configured.list, false, 2, "127.0.0.1", 7003, buffer).kind,
              Redirect::Kind::rotate);

    // With TLS an unconfigured leader at a numeric address is followed. Its host is written into
    // the caller's buffer, which the target's view points into, and the announced id 3 becomes the
    // expectation the set-up's name check enforces.
    Redirect other = resolveLeaderRedirect(configured.list, true, 3, "::1", 7003, buffer);
    ASSERT_EQ(other.kind, Redirect::Kind::redirect);
    EXPECT_EQ(other.target.host, "::1");
    EXPECT_EQ(other.target.host.data(), buffer.data());
    EXPECT_EQ(other.target.port, 7003);
    EXPECT_EQ(other.target.expected_node_id, 3u);

    // Even with TLS, neither a host name nor a 65-character run of digits is taken; both rotate.
    const std::string long_host(65, '1');
    for (std::string_view host : {std::string_view("localhost"), std::string_view(long_host)})
        EXPECT_EQ(resolveLeaderRedirect(configured.list, true, 3, host, 7003, buffer).kind,
                  Redirect::Kind::rotate)
            << host;
}

// Each test gets its own runtime and test PKI. The client presents the admin credentials, and the
// three server contexts let fake members present node 1, node 2 or the admin name. The 32-byte
// secret is shared by client transports and members for the pre-shared key.
class ClientTest : public ::testing::Test {
  protected:
    io::Runtime rt;
    support::Pki pki;
    tls::Context client_tls;
    tls::Context node1_tls;
    tls::Context node2_tls;
    tls::Context admin_tls;
    const std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(32, 0x5a);

    // Every init result is unwrapped with value(), so the contexts exist before any test body
    // opens a TLS connection.
    void SetUp() override {
        client_tls = tls::Context::initClient(pki.config("admin")).value();
        node1_tls = tls::Context::initServer(pki.config("node1")).value();
        node2_tls = tls::Context::initServer(pki.config("node2")).value();
        admin_tls = tls::Context::initServer(pki.config("admin")).value();
    }

    // The first field is the connect timeout in milliseconds (a later test lowers it through
    // connect_timeout_ms), the second the optional pre-shared key, and the third the TLS context,
    // or null for none.
    Transport plain() { return Transport{5000, std::nullopt, nullptr}; }
    Transport withTls() { return Transport{5000, std::nullopt, &client_tls}; }
    Transport withKey() { return Transport{5000, std::span<const std::uint8_t>(secret), nullptr}; }

    // The text is stored in text_ before parsing because the endpoint keeps views into it and the
    // argument is often a temporary from endpointText(). A later open overwrites text_, so only
    // the latest connection's endpoint stays valid. No deadline is passed, so only the transport's
    // connect timeout bounds the set-up.
    Result<std::unique_ptr<Connection>> open(const std::string& text, const Transport& transport,
                                             std::optional<std::uint32_t> expected = std::nullopt) {
        text_ = text;
        Endpoint endpoint = Endpoint::parse(text_).value();
        endpoint.expected_node_id = expected;
        return Connection::openWithTransportDeadline(rt, endpoint, transport, std::nullopt);
    }

  private:
    std::string text_;
};

// Each case opens one connection and makes three calls. The member must see three identical
// requests on one connection, so the connection is reused rather than reopened per call.
TEST_F(ClientTest, ExchangesOverEveryTransport) {
    support::ScratchDir scratch;
    struct Case {
        const char* what;
        FakeMemberOptions options;
        Transport transport;
    } cases[] = {
        {"plain TCP", {}, plain()},
        {"Unix socket", {.unix_path = scratch.pathOf("m.sock")}, plain()},
        {"TLS", {.tls = &node1_tls}, withTls()},
        {"pre-shared key", {.secret = secret}, withKey()},
        {"TLS and key", {.tls = &node1_tls, .secret = secret}, Transport{5000, secret, &client_tls}},
    };
    for (Case& c : cases) {
        FakeMember member(c.options, {FakeStep::answer("{\"ok\":true,\"n\":1}")});
        // A TLS member presents node 1's name, so node 1 is expected; other transports expect no
        // node.
        auto connection =
            open(member.endpointText(), c.transport, c.options.tls ? std::optional(1u) : std::nullopt);
        ASSERT_TRUE(connection.ok()) << c.what << ": " << errorName(connection.error());
        // Only the first answer is scripted; the later calls get {"ok":true}, the answer the
        // member falls back to once its script is used up.
        for (int i = 0; i < 3; i++) {
            auto answer = connection.value()->call(bytesOf("{\"op\":\"status\"}"));
            ASSERT_TRUE(answer.ok()) << c.what << ": " << errorName(answer.error());
            EXPECT_EQ(textOf(answer.value()), i == 0 ? "{\"ok\":true,\"n\":1}" : "{\"ok\":true}") << c.what;
        }
        EXPECT_EQ(member.received(), std::vector<std::string>(3, "{\"op\":\"status\"}")) << c.what;
        EXPECT_EQ(member.connections(), 1) << c.what;
    }
}

TEST_F(ClientTest, MemberClientParsesAnswers) {
    FakeMember member({}, {FakeStep::answer("{\"ok\":true,\"role\":\"leader\"}")});
    auto client = support::MemberClient::open(member.endpointText(), plain());
    ASSERT_TRUE(client.ok());
    auto answer = client.value()->callJson("{\"op\":\"status\"}");
    ASSERT_TRUE(answer.ok());
    // The member client parses the answer body as JSON, so fields can be read from its root.
    EXPECT_EQ(answer.value().root().find("role")->string().value(), "leader");
}

// The last case shows that an administrator's name is refused even when no node is expected, so
// the check accepts only node names. A refused set-up must send no request to the member.
TEST_F(ClientTest, TheMemberMustBeTheExpectedNode) {
    struct Case {
        const char* what;
        const tls::Context* presented;
        std::optional<std::uint32_t> expected;
        bool ok;
    } cases[] = {
        {"node 1 expected and presented", &node1_tls, 1, true},
        {"any node when none is expected", &node2_tls, std::nullopt, true},
        {"node 2 presented, 1 expected", &node2_tls, 1, false},
        {"an administrator name", &admin_tls, std::nullopt, false},
    };
    for (const Case& c : cases) {
        FakeMember member({.tls = c.presented});
        auto connection = open(member.endpointText(), withTls(), c.expected);
        ASSERT_EQ(connection.ok(), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(connection.error(), Error::TlsPeerUnverified) << c.what;
            EXPECT_EQ(member.requests(), 0) << c.what;
        }
    }
}

// Both set-ups use a member that accepts the connection and then never completes the set-up.
TEST_F(ClientTest, AStalledSetUpTimesOutAndLeavesNothingOpen) {
    struct Case {
        const char* what;
        bool tls;
    } cases[] = {{"TLS", true}, {"pre-shared key", false}};
    for (const Case& c : cases) {
        // Counted before the inner block, so that when the member and the failed result have both
        // been destroyed, equal counts show the client closed its socket on the timeout.
        const int before = openDescriptors();
        {
            FakeMember member({.tls = c.tls ? &node1_tls : nullptr, .stall_setup = true});
            Transport transport = c.tls ? withTls() : withKey();
            transport.connect_timeout_ms = 500;
            const auto start = std::chrono::steady_clock::now();
            auto connection = open(member.endpointText(), transport);
            // The 450 ms floor allows 50 ms of timer slack. Staying under 5000 shows the lowered
            // 500 ms timeout was used rather than the default, and one accepted connection shows
            // the stall was in the set-up, not the connect.
            const std::uint64_t took = elapsedMs(start);
            ASSERT_FALSE(connection.ok()) << c.what;
            EXPECT_EQ(connection.error(), Error::Timeout) << c.what;
            EXPECT_GE(took, 450u) << c.what;
            EXPECT_LT(took, 5000u) << c.what;
            EXPECT_EQ(member.connections(), 1) << c.what;
        }
        EXPECT_EQ(openDescriptors(), before) << c.what;
    }
}

// "localhost:1" parses as an endpoint (the fixture's value() would fail otherwise), so the refusal
// comes when opening: a host name is rejected there instead of being looked up.
TEST_F(ClientTest, HostNamesAreNeverResolved) {
    auto connection = open("localhost:1", plain());
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error(), Error::InvalidEndpoint);
}

// The member answers with a backup_begin frame instead of an answer frame, so the frame kind is
// checked, not just the body.
TEST_F(ClientTest, AnAnswerOfAnotherKindIsInvalidFrame) {
    FakeMember member({}, {FakeStep::answer("{}", wire::FrameKind::backup_begin)});
    auto connection = open(member.endpointText(), plain());
    ASSERT_TRUE(connection.ok());
    auto answer = connection.value()->call(bytesOf("{\"op\":\"status\"}"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), Error::InvalidFrame);
}

// The first call uses a generous deadline and is answered. The second hits the scripted stall and
// times out after 200 ms. The third uses a deadline already one nanosecond in the past and must
// also report Timeout.
TEST_F(ClientTest, ACallWithADeadlineTimesOut) {
    FakeMember member({}, {FakeStep::answer("{\"ok\":true}"), FakeStep::stall()});
    auto connection = open(member.endpointText(), plain());
    ASSERT_TRUE(connection.ok());
    Connection& c = *connection.value();
    auto first = c.callWithDeadline(bytesOf("{\"op\":\"status\"}"), net_deadline::after(rt, 5000));
    ASSERT_TRUE(first.ok());
    auto stalled = c.callWithDeadline(bytesOf("{\"op\":\"status\"}"), net_deadline::after(rt, 200));
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error(), Error::Timeout);
    auto passed = c.callWithDeadline(bytesOf("{\"op\":\"status\"}"), rt.monotonicNanos() - 1);
    ASSERT_FALSE(passed.ok());
    EXPECT_EQ(passed.error(), Error::Timeout);
}

// ---- The cluster client

TEST_F(ClientTest, NoEndpointsIsRefused) {
    // An empty endpoint list fails with NoEndpoints on the first call; the second argument to call
    // says whether redirects are followed.
    Transport transport = plain();
    ClusterConnection cluster(rt, {}, transport);
    auto answer = cluster.call(bytesOf("{}"), true);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), Error::NoEndpoints);
}

TEST_F(ClientTest, KeepsItsConnectionAndRotatesOnALeaderlessNotLeader) {
    // Member a answers not_leader with a null leader, so the client cannot redirect and must
    // rotate to b.
    FakeMember a({}, {FakeStep::answer(notLeader("null"))});
    FakeMember b({}, {FakeStep::answer("{\"ok\":true,\"from\":\"b\"}")});
    Endpoints endpoints({a.endpointText(), b.endpointText()});
    Transport transport = plain();
    ClusterConnection cluster(rt, endpoints.list, transport);

    const auto start = std::chrono::steady_clock::now();
    auto answer = cluster.call(bytesOf("{\"op\":\"exec\"}"), true);
    const std::uint64_t took = elapsedMs(start);
    ASSERT_TRUE(answer.ok()) << errorName(answer.error());
    EXPECT_EQ(textOf(answer.value().body), "{\"ok\":true,\"from\":\"b\"}");
    // The result names the endpoint that answered. owned_endpoint_host stays null because b is a
    // configured endpoint whose host text the caller already owns.
    EXPECT_EQ(answer.value().endpoint.port, b.port());
    EXPECT_EQ(answer.value().owned_endpoint_host, nullptr);
    // Rotating waits at least redirect_pause_ms before trying the next member, and a is asked only
    // once.
    EXPECT_GE(took, redirect_pause_ms);
    EXPECT_EQ(a.requests(), 1);

    // The kept connection carries the next calls.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(cluster.call(bytesOf("{\"op\":\"status\"}"), true).ok());
    // b's four requests are the first exec plus three status calls, all over its single
    // connection.
    EXPECT_EQ(b.connections(), 1);
    EXPECT_EQ(b.requests(), 4);

    // Without following redirects the not_leader answer itself comes back.
    cluster.disconnect();
    FakeMember c({}, {FakeStep::answer(notLeader("null"))});
    Endpoints one({c.endpointText()});
    ClusterConnection direct(rt, one.list, transport);
    // With following off, the not_leader body comes back as a successful answer and the connection
    // stays open.
    auto unfollowed = direct.call(bytesOf("{}"), false);
    ASSERT_TRUE(unfollowed.ok());
    EXPECT_EQ(textOf(unfollowed.value().body), notLeader("null"));
    EXPECT_TRUE(direct.connected());
}

TEST_F(ClientTest, AConfiguredLeaderIsTheNextTargetEvenOutOfTurn) {
    // b has no scripted answer and must never be reached.
    FakeMember c({}, {FakeStep::answer("{\"ok\":true,\"from\":\"c\"}")});
    FakeMember b({});
    FakeMember a({}, {FakeStep::answer(notLeader(leaderAt(3, "127.0.0.1", c.port())))});
    Endpoints endpoints({a.endpointText(), b.endpointText(), c.endpointText()});
    Transport transport = plain();
    ClusterConnection cluster(rt, endpoints.list, transport);
    auto answer = cluster.call(bytesOf("{\"op\":\"exec\"}"), true);
    ASSERT_TRUE(answer.ok()) << errorName(answer.error());
    EXPECT_EQ(textOf(answer.value().body), "{\"ok\":true,\"from\":\"c\"}");
    // a names c (id 3 at c's port), so the client goes straight to c and skips b, which is next in
    // turn. The answering endpoint's host points into the configured list's own text, so the
    // configured entry is reused, not copied.
    EXPECT_EQ(answer.value().endpoint.host.data(), endpoints.list[2].host.data());
    EXPECT_EQ(b.connections(), 0);
}

// Without TLS a leader outside the configured list is never contacted; the client rotates to b
// instead.
TEST_F(ClientTest, WithoutTlsAnUnconfiguredLeaderRotates) {
    FakeMember outsider({});
    FakeMember b({}, {FakeStep::answer("{\"ok\":true,\"from\":\"b\"}")});
    FakeMember a({}, {FakeStep::answer(notLeader(leaderAt(5, "127.0.0.1", outsider.port())))});
    Endpoints endpoints({a.endpointText(), b.endpointText()});
    Transport transport = plain();
    ClusterConnection cluster(rt, endpoints.list, transport);
    auto answer = cluster.call(bytesOf("{\"op\":\"exec\"}"), true);
    ASSERT_TRUE(answer.ok()) << errorName(answer.error());
    EXPECT_EQ(textOf(answer.value().body), "{\"ok\":true,\"from\":\"b\"}");
    EXPECT_EQ(outsider.connections(), 0);
}

// The outsider is shared across both cases, so its connection count is read relative to the start
// of each case; a and b are fresh each time.
TEST_F(ClientTest, WithTlsAnUnconfiguredLeaderMustPresentTheAnnouncedName) {
    // The member at the announced address is node 2.
    FakeMember outsider({.tls = &node2_tls}, {FakeStep::answer("{\"ok\":true,\"from\":\"node2\"}")});
    struct Case {
        std::uint32_t announced;
        const char* answered_by;
    } cases[] = {{2, "node2"}, {3, "b"}};
    // When 2 is announced, the outsider's node 2 name matches and it answers. When 3 is announced,
    // the outsider is still connected once but fails the name check, and the client falls back to
    // b. Across both cases only one request reaches the outsider.
    for (const Case& c : cases) {
        const int outsider_connections = outsider.connections();
        FakeMember b({.tls = &node1_tls}, {FakeStep::answer("{\"ok\":true,\"from\":\"b\"}")});
        FakeMember a({.tls = &node1_tls},
                     {FakeStep::answer(notLeader(leaderAt(c.announced, "127.0.0.1", outsider.port())))});
        Endpoints endpoints({a.endpointText(), b.endpointText()});
        Transport transport = withTls();
        ClusterConnection cluster(rt, endpoints.list, transport);
        auto answer = cluster.call(bytesOf("{\"op\":\"exec\"}"), true);
        ASSERT_TRUE(answer.ok()) << errorName(answer.error());
        EXPECT_EQ(textOf(answer.value().body),
                  "{\"ok\":true,\"from\":\"" + std::string(c.answered_by) + "\"}");
        EXPECT_EQ(outsider.connections(), outsider_connections + 1);
        if (c.announced == 2) {
            // The answering endpoint is no configured one: the result owns its host.
            ASSERT_NE(answer.value().owned_endpoint_host, nullptr);
            EXPECT_EQ(answer.value().endpoint.host, "127.0.0.1");
            EXPECT_EQ(answer.value().endpoint.host.data(), answer.value().owned_endpoint_host.get());
            EXPECT_EQ(answer.value().endpoint.port, outsider.port());
            EXPECT_EQ(answer.value().endpoint.expected_node_id, 2u);
            EXPECT_EQ(b.connections(), 0);
        } else {
            EXPECT_EQ(answer.value().endpoint.port, b.port());
        }
    }
    EXPECT_EQ(outsider.requests(), 1);
}

// No expectation is set on the configured endpoints, but the administrator name is refused anyway,
// as TheMemberMustBeTheExpectedNode shows.
TEST_F(ClientTest, EveryMemberDownIsNoLeaderReachableAfterTwelveOpens) {
    // Both members present a name that is no node's, so every open fails.
    FakeMember a({.tls = &admin_tls});
    FakeMember b({.tls = &admin_tls});
    Endpoints endpoints({a.endpointText(), b.endpointText()});
    Transport transport = withTls();
    ClusterConnection cluster(rt, endpoints.list, transport);
    const auto start = std::chrono::steady_clock::now();
    auto answer = cluster.call(bytesOf("{\"op\":\"exec\"}"), true);
    const std::uint64_t took = elapsedMs(start);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), Error::NoLeaderReachable);
    // Each failed open pauses at least open_failure_pause_ms, so the whole call takes at least
    // max_attempts times that pause.
    EXPECT_GE(took, max_attempts * open_failure_pause_ms);
    a.stop();
    b.stop();
    // The members are stopped first so their counts are final. Six opens each shows the attempts
    // alternate a, b, a, b and so on, totalling twelve, with no request ever sent.
    EXPECT_EQ(a.connections(), 6);
    EXPECT_EQ(b.connections(), 6);
    EXPECT_EQ(a.requests() + b.requests(), 0);
}

// A request over one frame's body is refused before anything is opened, so
// it fails alike whether or not a member is reachable, and never counts as
// sent; on an open connection it is refused unwritten and the connection
// serves on.
TEST_F(ClientTest, ARequestTooLargeForOneFrameIsNeverSent) {
    FakeMember member({}, {FakeStep::answer("{\"ok\":true}")});
    Endpoints endpoints({member.endpointText()});
    struct Case {
        const char* what;
        Transport transport;
        std::size_t size;
    } cases[] = {
        {"plain", plain(), wire::max_body_len + 1},
        {"sealed", withKey(), transport_auth::max_sealed_body + 1},
    };
    // The largest accepted request is one byte under each case's size: wire::max_body_len without
    // a key, transport_auth::max_sealed_body with one. The cluster neither opens a connection nor
    // marks the request sent, and the member sees no connection in either case.
    for (const Case& c : cases) {
        EXPECT_EQ(maxRequestBytes(c.transport), c.size - 1) << c.what;
        ClusterConnection cluster(rt, endpoints.list, c.transport);
        const std::string big(c.size, 'x');
        auto answer = cluster.call(bytesOf(big), true);
        ASSERT_FALSE(answer.ok()) << c.what;
        EXPECT_EQ(answer.error(), Error::RequestTooLarge) << c.what;
        EXPECT_FALSE(cluster.requestSent()) << c.what;
        EXPECT_FALSE(cluster.connected()) << c.what;
    }
    EXPECT_EQ(member.connections(), 0);

    // On an open connection, an oversized call fails without writing anything. The next call is
    // answered normally, and the member receives only the status request.
    auto connection = open(member.endpointText(), plain());
    ASSERT_TRUE(connection.ok());
    auto refused = connection.value()->call(bytesOf(std::string(wire::max_body_len + 1, 'x')));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Error::RequestTooLarge);
    auto answered = connection.value()->call(bytesOf("{\"op\":\"status\"}"));
    ASSERT_TRUE(answered.ok()) << errorName(answered.error());
    EXPECT_EQ(textOf(answered.value()), "{\"ok\":true}");
    EXPECT_EQ(member.received(), std::vector<std::string>{"{\"op\":\"status\"}"});
}

// The member answers once and then closes its end.
TEST_F(ClientTest, AKeptConnectionTheMemberClosedFailsTheNextCall) {
    FakeMember member({}, {FakeStep::answerThenClose("{\"ok\":true}")});
    Endpoints endpoints({member.endpointText()});
    Transport transport = plain();
    ClusterConnection cluster(rt, endpoints.list, transport);
    ASSERT_TRUE(cluster.call(bytesOf("{\"op\":\"status\"}"), true).ok());
    ASSERT_TRUE(cluster.connected());
    // Let the member's close arrive before the next call.
    for (int i = 0; i < 400 && member.closed() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait polls every 5 ms for up to about two seconds, so the close has reached the client
    // before the next call.
    ASSERT_EQ(member.closed(), 1);
    auto failed = cluster.call(bytesOf("{\"op\":\"status\"}"), true);
    ASSERT_FALSE(failed.ok());
    // Either error is accepted for a stream the peer has closed.
    EXPECT_TRUE(failed.error() == Error::EndOfStream || failed.error() == Error::ConnectionAborted)
        << errorName(failed.error());
    EXPECT_FALSE(cluster.connected());
    // The failing call drops the connection without reopening it within that call, since the
    // connection count stays 1. The call after that reconnects.
    EXPECT_EQ(member.connections(), 1);
    // The call after that opens a new connection.
    ASSERT_TRUE(cluster.call(bytesOf("{\"op\":\"status\"}"), true).ok());
    EXPECT_EQ(member.connections(), 2);
}

} // namespace
} // namespace quend::client
