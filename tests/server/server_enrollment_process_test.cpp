// One whole enrollment against a member process over mutual TLS: an
// administrator issues a token over the member's client port, a node
// presents it and gets a certificate the CA verifies, and the spent token is
// refused. The exchange's cases on a server in the test's own process are in
// server_enrollment_test.cpp.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "node/node.h"
#include "server/enrollment.h"
#include "support/enrollment_client.h"
#include "support/files.h"
#include "support/join_descriptor.h"
#include "support/member_process.h"
#include "support/test_pki.h"

namespace quend::server {
namespace {

// The refusal frame of the exchange: six bytes, whatever was wrong.
const std::string spent_token_refusal("\x02\x00\x00\x00\x18\x01", 6);

TEST(EnrollmentOverTls, WholeEnrollmentAgainstAMemberProcess) {
    support::Pki pki_files;
    auto pki = [&]() -> support::Pki& { return pki_files; };
    support::ScratchDir dir;
    const std::uint16_t port = support::freeLoopbackPort();
    const std::uint16_t port4 = support::freeLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string data = dir.pathOf("data");
    support::MemberProcess member(QUEND_SERVE_HOST,
                                  {"--node-id",
                                   "1",
                                   "--dir",
                                   data,
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port),
                                   "--member",
                                   "1:127.0.0.1:" + std::to_string(port),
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
                                   "10"},
                                  dir.path(), support::Endpoint{"", port});
    ASSERT_TRUE(member.waitReady()) << member.err();

    // A node's certificate may not ask; the administrator may.
    auto client_as = [&](const std::string& name) {
        auto c = tls::Context::initClient(pki().config(name));
        EXPECT_TRUE(c.ok());
        return std::move(c.value());
    };
    tls::Context node_ctx = client_as("node2");
    support::RawClient as_node(member.endpoint(), &node_ctx);
    ASSERT_TRUE(as_node.connected() && as_node.hello());
    EXPECT_EQ(
        as_node.call(R"({"op":"issue-enrollment-token","node_id":4})"),
        R"({"ok":false,"error":"unauthorized","message":"membership operations require a quend-admin certificate"})");

    tls::Context admin_ctx = client_as("admin");
    support::RawClient as_admin(member.endpoint(), &admin_ctx);
    ASSERT_TRUE(as_admin.connected() && as_admin.hello());
    const std::string status = as_admin.call(R"({"op":"status"})");
    const auto db_at = status.find(R"("database_id":")");
    ASSERT_NE(db_at, std::string::npos) << status;
    U128 db = 0;
    for (char ch : status.substr(db_at + 15, 32))
        db = db << 4 | U128(std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : ch - 'a' + 10);
    const std::string reply = as_admin.call(R"({"op":"issue-enrollment-token","node_id":4})");
    const auto at = reply.find(R"("token":")");
    ASSERT_NE(at, std::string::npos) << reply;
    auto token = support::tokenFromHex(reply.substr(at + 9, 64));
    ASSERT_TRUE(token);

    auto request = support::nodeRequest(4);
    auto answer = support::enrollOverTls(port, pki().pem("ca"), *token, 4, db, request.csr_pem);
    ASSERT_TRUE(answer) << member.err();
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
    EXPECT_FALSE(support::contains(member.err(), hex));
    EXPECT_FALSE(support::contains(member.out(), hex));
}

} // namespace
} // namespace quend::server
