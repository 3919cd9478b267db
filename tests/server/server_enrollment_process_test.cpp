// One whole enrollment against a member process over mutual TLS: an
// administrator issues a token over the member's client port, a request for
// a key the members could not use is refused with the rule in the member's
// log, a node presents the token and gets a certificate the CA verifies, and
// the spent token is refused. An enrollment connection, which needs no
// certificate, that goes quiet after its hello is closed at the handshake
// deadline, and forty of them reopened as fast as they are closed neither
// lock an administrator out nor stop a real enrollment. The exchange's
// cases on a server in the test's own process are in
// server_enrollment_test.cpp.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "node/node.h"
#include "server/enrollment.h"
#include "support/enrollment_client.h"
#include "support/files.h"
#include "support/join_descriptor.h"
#include "support/member_process.h"
#include "support/silent_flood.h"
#include "support/test_pki.h"
#include "support/wait_for.h"
#include "transport/request_strength.h"

namespace quend::server {
namespace {

using namespace std::chrono_literals;

// The refusal frame of the exchange: six bytes, whatever was wrong.
const std::string spent_token_refusal("\x02\x00\x00\x00\x18\x01", 6);

// An issuer: member 1 with the CA key, over TLS on 127.0.0.1, with node 4
// a standby that may enroll and the administrator "ops".
class EnrollmentOverTls : public testing::Test {
  protected:
    static void SetUpTestSuite() { pki_ = new support::Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    support::Pki& pki() { return *pki_; }

    std::unique_ptr<support::MemberProcess> startIssuer(std::vector<std::string> extra = {}) {
        port_ = support::freeLoopbackPort();
        const std::uint16_t port4 = support::freeLoopbackPort();
        EXPECT_NE(port_, 0);
        std::vector<std::string> args = {"--node-id",
                                         "1",
                                         "--dir",
                                         dir_.pathOf("data"),
                                         "--listen",
                                         "127.0.0.1:" + std::to_string(port_),
                                         "--member",
                                         "1:127.0.0.1:" + std::to_string(port_),
                                         "--member",
                                         "4:127.0.0.1:" + std::to_string(port4) + ":standby",
                                         "--tls-cert",
                                         pki().pem("node1"),
                                         "--tls-key",
                                         pki().key("node1"),
                                         "--tls-ca",
                                         pki().pem("ca"),
                                         "--enrollment-ca-key",
                                         pki().key("ca"),
                                         "--admin",
                                         "ops",
                                         "--tick-ms",
                                         "10"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto member = std::make_unique<support::MemberProcess>(QUEND_SERVE_HOST, args, dir_.path(),
                                                               support::Endpoint{"", port_});
        EXPECT_TRUE(member->waitReady()) << member->err();
        auto admin = tls::Context::initClient(pki().config("admin"));
        EXPECT_TRUE(admin.ok());
        admin_ctx_ = std::move(admin.value());
        return member;
    }

    // One call on a new administrator connection; "" when it was not
    // answered within `timeout_ms`. A connection closed before its
    // handshake finished is opened again, as a client's pool does, up to
    // `connects` times in all.
    std::string adminCall(const support::MemberProcess& member, const std::string& json,
                          int timeout_ms = 5000, int connects = 1) {
        for (int attempt = 0; attempt < connects; attempt++) {
            support::RawClient admin(member.endpoint(), &admin_ctx_, timeout_ms);
            if (!admin.connected()) continue;
            return admin.hello() ? admin.call(json) : "";
        }
        return "";
    }

    static U128 databaseIdOf(const std::string& status) {
        const auto at = status.find(R"("database_id":")");
        EXPECT_NE(at, std::string::npos) << status;
        U128 db = 0;
        if (at == std::string::npos) return db;
        for (char ch : status.substr(at + 15, 32))
            db = db << 4 | U128(std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : ch - 'a' + 10);
        return db;
    }

    static support::Pki* pki_;
    support::ScratchDir dir_;
    std::uint16_t port_ = 0;
    tls::Context admin_ctx_;
};

support::Pki* EnrollmentOverTls::pki_ = nullptr;

TEST_F(EnrollmentOverTls, WholeEnrollmentAgainstAMemberProcess) {
    auto member = startIssuer();
    const std::uint16_t port = port_;
    support::ScratchDir& dir = dir_;

    // A node's certificate may not ask; the administrator may.
    auto client_as = [&](const std::string& name) {
        auto c = tls::Context::initClient(pki().config(name));
        EXPECT_TRUE(c.ok());
        return std::move(c.value());
    };
    tls::Context node_ctx = client_as("node2");
    support::RawClient as_node(member->endpoint(), &node_ctx);
    ASSERT_TRUE(as_node.connected() && as_node.hello());
    EXPECT_EQ(
        as_node.call(R"({"op":"issue-enrollment-token","node_id":4})"),
        R"({"ok":false,"error":"unauthorized","message":"membership operations require a quend-admin certificate"})");

    support::RawClient as_admin(member->endpoint(), &admin_ctx_);
    ASSERT_TRUE(as_admin.connected() && as_admin.hello());
    const U128 db = databaseIdOf(as_admin.call(R"({"op":"status"})"));
    const std::string reply = as_admin.call(R"({"op":"issue-enrollment-token","node_id":4})");
    const auto at = reply.find(R"("token":")");
    ASSERT_NE(at, std::string::npos) << reply;
    auto token = support::tokenFromHex(reply.substr(at + 9, 64));
    ASSERT_TRUE(token);

    // A key the members would refuse: the token stays, and the log says why.
    auto weak_key = support::keyOfKind("rsa:1024");
    const std::string weak =
        support::requestPemSigned(support::cnSubject("quend-node-4").get(), weak_key.get(), {"SHA256"});
    auto refused = support::enrollOverTls(port, pki().pem("ca"), *token, 4, db, weak);
    ASSERT_TRUE(refused) << member->err();
    EXPECT_EQ(refused->raw, spent_token_refusal);
    EXPECT_TRUE(support::waitFor(10s, [&] {
        return support::contains(member->err(),
                                 "enrollment of node 4 refused (WeakCertificateKey): " +
                                     std::string(tls::requestStrengthRule(Error::WeakCertificateKey)));
    })) << member->err();

    auto request = support::nodeRequest(4);
    auto answer = support::enrollOverTls(port, pki().pem("ca"), *token, 4, db, request.csr_pem);
    ASSERT_TRUE(answer) << member->err();
    ASSERT_FALSE(answer->refused);
    EXPECT_EQ(answer->node_id, 4u);
    EXPECT_EQ(answer->database_id, db);

    const std::string cert_path = dir.pathOf("node4.pem");
    support::writeFile(cert_path, answer->certificate_pem);
    const std::string verify = "openssl verify -CAfile '" + pki().pem("ca") + "' '" + cert_path + "' 2>&1";
    FILE* p = ::popen(verify.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[512] = {};
    std::size_t n = std::fread(out, 1, sizeof out - 1, p);
    EXPECT_EQ(::pclose(p), 0) << std::string(out, n);
    const std::string subject_cmd = "openssl x509 -noout -subject -in '" + cert_path + "' 2>&1";
    p = ::popen(subject_cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    n = std::fread(out, 1, sizeof out - 1, p);
    ::pclose(p);
    EXPECT_TRUE(support::contains(std::string(out, n), "CN = quend-node-4")) << std::string(out, n);

    // The token is spent; the answer describes what a JOIN file needs.
    auto again = support::enrollOverTls(port, pki().pem("ca"), *token, 4, db, request.csr_pem);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->refused);
    EXPECT_EQ(again->raw, spent_token_refusal);

    const std::string joiner = dir.pathOf("joiner");
    ASSERT_TRUE(support::writeJoinDescriptor(joiner, *answer));
    auto join = node::parseJoin(support::readFile<std::string>(joiner + "/JOIN"));
    ASSERT_TRUE(join.ok());
    EXPECT_EQ(join->database_id, db);
    EXPECT_EQ(join->configuration_id, answer->configuration_id);
    EXPECT_EQ(join->registry_digest, answer->registry_digest);

    // The token never reached the member's output.
    const std::string hex = reply.substr(at + 9, 64);
    EXPECT_FALSE(support::contains(member->err(), hex));
    EXPECT_FALSE(support::contains(member->out(), hex));
}

// Whether the member closed the connection: what it sent (TLS records the
// test never reads) is drained, then the end of the stream or an error
// shows. False while it is still open.
bool closedByMember(int fd) {
    char buf[4096];
    for (int i = 0; i < 64; i++) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        return true;
    }
    return false;
}

// An enrollment connection needs no certificate, so its hello proves
// nothing: one that then goes quiet, before its request or partway through
// it, is closed at the handshake deadline, as a connection that stalls
// before its hello is.
TEST_F(EnrollmentOverTls, AnEnrollmentThatGoesQuietIsClosedAtTheHandshakeDeadline) {
    auto member = startIssuer({"--handshake-timeout-ms", "1000"});
    auto ctx = support::enrollmentClientContext(pki().pem("ca"));
    ASSERT_TRUE(ctx);
    const std::string request =
        support::frameBytes(23, support::enrollmentRequestBody({}, 4, 1, support::nodeRequest(4).csr_pem));
    struct Case {
        const char* what;
        std::string more;
    };
    const Case cases[] = {
        {"the hello alone", ""},
        {"the request's header", request.substr(0, 5)},
        {"half the request", request.substr(0, request.size() / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = support::openEnrollmentHello(ctx.get(), port_, 4, 1, c.more);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(support::waitFor(10s, [&] { return closedByMember(fd); }));
        ::close(fd);
    }
}

struct FloodTarget {
    SSL_CTX* ctx;
    std::uint16_t port;
};

int openQuietEnrollment(void* ctx) {
    auto* target = static_cast<FloodTarget*>(ctx);
    return support::openEnrollmentHello(target->ctx, target->port, 4, 1, "", 2000);
}

// Forty enrollment connections that send their hello and then nothing, each
// reopened as soon as the member closes it, are more than the member's
// connection limit (4 x 2 members + 16). They count as connections past no
// hello, so the member closes the quietest of them to make room: an
// administrator's calls, each on a new connection, are answered within a
// bounded window, and a real enrollment still gets its certificate. No
// handshake deadline is set, so only that rule can make the room. A client
// is exposed to that rule itself for the moment between its connect and
// its first record, so each call may connect again, as a pool does.
TEST_F(EnrollmentOverTls, QuietEnrollmentConnectionsLockNoOneOut) {
    auto member = startIssuer();
    const U128 db = databaseIdOf(adminCall(*member, R"({"op":"status"})"));
    auto ctx = support::enrollmentClientContext(pki().pem("ca"));
    ASSERT_TRUE(ctx);
    FloodTarget target{ctx.get(), port_};
    support::SilentFlood flood(40, {&target, openQuietEnrollment});
    // The flood has opened (or tried) each of its connections twice over.
    ASSERT_TRUE(support::waitFor(10s, [&] { return flood.attempts() >= 80; })) << flood.attempts();

    const auto window_end = std::chrono::steady_clock::now() + support::scaled(6s);
    int served = 0;
    for (int call = 0; call < 20; call++) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            window_end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (support::contains(adminCall(*member, R"({"op":"status"})", int(left.count()), 3), R"("ok":true)"))
            served++;
    }
    std::printf("during the flood: %d of 20 administrator calls answered; %d quiet connections closed\n",
                served, flood.reopened());
    EXPECT_GE(served, 18);

    // A real enrollment: the token and the exchange each on a connection
    // of their own, asked again (as a client would) only when no answer
    // came back.
    std::optional<support::TokenBytes> token;
    for (int attempt = 0; attempt < 5 && !token; attempt++) {
        const std::string reply = adminCall(*member, R"({"op":"issue-enrollment-token","node_id":4})");
        const auto at = reply.find(R"("token":")");
        if (at != std::string::npos) token = support::tokenFromHex(reply.substr(at + 9, 64));
    }
    ASSERT_TRUE(token);
    auto request = support::nodeRequest(4);
    std::optional<support::EnrollmentAnswer> answer;
    for (int attempt = 0; attempt < 5 && !answer; attempt++)
        answer = support::enrollOverTls(port_, pki().pem("ca"), *token, 4, db, request.csr_pem);
    ASSERT_TRUE(answer) << member->err();
    EXPECT_FALSE(answer->refused);
    EXPECT_GT(flood.held(), 0);
}

} // namespace
} // namespace quend::server
