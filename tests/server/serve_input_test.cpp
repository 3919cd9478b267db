// Bad input to a running member, over its Unix socket and over loopback TCP
// with mutual TLS: a bad first frame is closed at once without a reply, a
// frame of a kind the client loop does not take is closed from its header
// alone (before a body is allocated), and a malformed request is answered
// "malformed request" with the next request on the same connection served.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "support/member_process.h"
#include "support/scratch_dir.h"
#include "support/test_pki.h"

namespace quend::server {
namespace {

using support::Endpoint;
using support::MemberProcess;
using support::RawClient;
using support::contains;

const std::string malformed = R"({"ok":false,"error":"bad_request","message":"malformed request"})";

// A request nested `levels` deep, the request object itself counting as one.
std::string nested(std::size_t levels) {
    return R"({"op":"status","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

enum class Transport { unix_socket, tls_tcp };

// One member per transport for the whole suite; every test leaves it alive.
class ServeInputTest : public testing::TestWithParam<Transport> {
  protected:
    static void SetUpTestSuite() {
        pki = new support::Pki();
        dir = new support::ScratchDir();
        std::string socket = dir->pathOf("s.sock");
        unix_member = new MemberProcess(QUEND_SERVE_HOST,
                                        {"--node-id", "1", "--dir", dir->pathOf("unix-data"), "--listen",
                                         "unix:" + socket, "--tick-ms", "10"},
                                        dir->path(), {socket});
        tls_dir = new support::ScratchDir();
        std::uint16_t port = support::freeLoopbackPort();
        tls_member =
            new MemberProcess(QUEND_SERVE_HOST,
                              {"--node-id", "1", "--dir", tls_dir->pathOf("data"), "--listen",
                               "127.0.0.1:" + std::to_string(port), "--tls-cert", pki->pem("node1"),
                               "--tls-key", pki->key("node1"), "--tls-ca", pki->pem("ca"), "--tick-ms", "10"},
                              tls_dir->path(), {"", port});
        auto c = tls::Context::initClient(pki->config("admin"));
        ASSERT_TRUE(c.ok());
        client_ctx = new tls::Context(std::move(c.value()));
        ASSERT_TRUE(unix_member->waitReady()) << unix_member->err();
        ASSERT_TRUE(tls_member->waitReady()) << tls_member->err();
    }
    static void TearDownTestSuite() {
        delete client_ctx;
        delete unix_member;
        delete tls_member;
        delete tls_dir;
        delete dir;
        delete pki;
    }

    MemberProcess& member() { return GetParam() == Transport::unix_socket ? *unix_member : *tls_member; }
    std::unique_ptr<RawClient> connect(int timeout_ms = 5000) {
        auto c = std::make_unique<RawClient>(
            member().endpoint(), GetParam() == Transport::tls_tcp ? client_ctx : nullptr, timeout_ms);
        EXPECT_TRUE(c->connected());
        return c;
    }
    // The member still serves a fresh connection.
    void expectAlive() {
        auto c = connect();
        ASSERT_TRUE(c->hello());
        EXPECT_TRUE(contains(c->call(R"({"op":"status"})"), R"("health":"healthy")"));
    }

    static support::Pki* pki;
    static support::ScratchDir* dir;
    static support::ScratchDir* tls_dir;
    static MemberProcess* unix_member;
    static MemberProcess* tls_member;
    static tls::Context* client_ctx;
};

support::Pki* ServeInputTest::pki = nullptr;
support::ScratchDir* ServeInputTest::dir = nullptr;
support::ScratchDir* ServeInputTest::tls_dir = nullptr;
MemberProcess* ServeInputTest::unix_member = nullptr;
MemberProcess* ServeInputTest::tls_member = nullptr;
tls::Context* ServeInputTest::client_ctx = nullptr;

TEST_P(ServeInputTest, BadFirstFramesAreClosedWithoutReply) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"hello of 30 bytes", RawClient::frame(1, RawClient::helloBody().substr(0, 30))},
        {"hello of 32 bytes", RawClient::frame(1, RawClient::helloBody() + std::string(1, '\0'))},
        {"version 9", RawClient::frame(1, RawClient::helloBody(9))},
        {"version 11", RawClient::frame(1, RawClient::helloBody(11))},
        {"connection kind 3", RawClient::frame(1, RawClient::helloBody(10, 3))},
        {"a request first", RawClient::frame(11, R"({"op":"status"})")},
        {"a hello header announcing 64 MiB", RawClient::header(67108864, 1)},
        {"length 67,108,865", RawClient::header(67108865, 1)},
        {"length 0", RawClient::header(0, 1)},
        {"a peer hello", RawClient::frame(1, RawClient::helloBody(10, 0, 2))},
        {"an enrollment hello on a member that is no issuer",
         RawClient::frame(1, RawClient::helloBody(10, 2, 2))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        ASSERT_TRUE(client->sendBytes(c.bytes));
        EXPECT_TRUE(client->closedAtOnce());
    }
    expectAlive();
}

// Only requests are read after the hello; any other kind is refused from
// its header, so a frame announcing 64 MiB and never sending them costs the
// member nothing and is not waited for.
TEST_P(ServeInputTest, OtherKindsAfterTheHelloAreClosedFromTheHeader) {
    for (std::uint8_t kind : {2, 12, 16}) {
        SCOPED_TRACE(int(kind));
        auto client = connect();
        ASSERT_TRUE(client->hello());
        ASSERT_TRUE(client->sendBytes(RawClient::header(67108864, kind)));
        EXPECT_TRUE(client->closedAtOnce());
    }
    expectAlive();
}

TEST_P(ServeInputTest, MalformedRequestsAreAnsweredAndTheNextIsServed) {
    const std::string cases[] = {
        "[1]",
        R"({"op":"status"}{"op":"status"})",
        R"({"op":"status"} x)",
        "",
        "   ",
        R"({"op":"status","op":"status"})",
        R"({"op":"status","x":{"a":1,"a":2}})",
        "{}",
        R"({"op":null})",
        R"({"op":5})",
        R"({"op":"status","node_id":4294967296})",
        R"({"op":"status","session":-1})",
        R"({"op":"status","session":18446744073709551616})",
        R"({"op":"status","leader":"yes"})",
        R"({"op":"status","params":{}})",
        R"({"op":"status","params":[{"i":1}]})",
        R"({"op":"st)" + std::string("\xff") + R"("})",
        R"({"op":"status","x":")" + std::string("\xc3") + R"("})",
        nested(33),
    };
    auto client = connect();
    ASSERT_TRUE(client->hello());
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(client->call(c), malformed);
        EXPECT_TRUE(contains(client->call(R"({"op":"status"})"), R"({"ok":true,"node_id":1,)"));
    }
}

TEST_P(ServeInputTest, LenientRequestsAreServed) {
    const std::string cases[] = {
        R"({"op":"status","session":18446744073709551615})",
        R"({"op":"status","sql":null,"session":null,"params":null})",
        R"({"op":"status","unknown":{"deep":[1,2,{"x":null}]},"other":"é"})",
        " \n{\"op\":\"status\"}\t ",
        nested(32),
    };
    auto client = connect();
    ASSERT_TRUE(client->hello());
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(contains(client->call(c), R"({"ok":true,"node_id":1,)"));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ServeInputTest,
                         testing::Values(Transport::unix_socket, Transport::tls_tcp), [](const auto& info) {
                             return info.param == Transport::unix_socket ? "Unix" : "Tls";
                         });

// The largest request a frame can carry is served, and 1 MiB of "[" is
// refused as too deep without taking the member down: a million levels,
// more than any parser that recursed without the depth limit could survive
// on its stack, while the frame's size limit is the first request's to show.
TEST_P(ServeInputTest, LargestRequestIsServedAndDeepInputRefused) {
    std::string head = R"({"op":"status","x":")";
    std::string big = head + std::string(67108863 - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(big.size(), 67108863u);
    auto client = connect(30000);
    ASSERT_TRUE(client->hello());
    EXPECT_TRUE(contains(client->call(big), R"({"ok":true,"node_id":1,)"));
    big.assign(std::size_t(1) << 20, '[');
    EXPECT_EQ(client->call(big), malformed);
    EXPECT_TRUE(contains(client->call(R"({"op":"status"})"), R"({"ok":true,"node_id":1,)"));
}

// A TLS client without a certificate never gets to its first request.
TEST(ServeTlsTest, ClientWithoutCertificateIsClosed) {
    support::Pki pki;
    support::ScratchDir dir;
    std::uint16_t port = support::freeLoopbackPort();
    MemberProcess member(QUEND_SERVE_HOST,
                         {"--node-id", "1", "--dir", dir.pathOf("data"), "--listen",
                          "127.0.0.1:" + std::to_string(port), "--tls-cert", pki.pem("node1"), "--tls-key",
                          pki.key("node1"), "--tls-ca", pki.pem("ca")},
                         dir.path(), {"", port});
    ASSERT_TRUE(member.waitReady()) << member.err();
    int fd = member.endpoint().connectRaw();
    ASSERT_GE(fd, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    support::Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), pki.pem("ca").c_str(), nullptr), 1);
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    std::string hello =
        RawClient::frame(1, RawClient::helloBody()) + RawClient::frame(11, R"({"op":"status"})");
    char b[16];
    bool got_reply = SSL_connect(ssl) == 1 && SSL_write(ssl, hello.data(), int(hello.size())) > 0 &&
                     SSL_read(ssl, b, sizeof b) > 0;
    EXPECT_FALSE(got_reply);
    SSL_free(ssl);
    ::close(fd);
}

} // namespace
} // namespace quend::server
