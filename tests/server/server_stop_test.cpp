// Who may stop a member with the "stop" request. Over mutual TLS every
// client holds a certificate, so a stop takes the administrator's right,
// refused with the same codes and texts as "replace-voter"; the owner-only
// Unix socket, the loopback development key and insecure test TCP serve the
// machine's own processes and obey any client. First on an in-process
// server with the caller named directly, then on serve_host processes over
// each transport.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "support/in_process_server.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"
#include "support/test_pki.h"

namespace quend::server {
namespace {

// The exact success reply; each case compares replies byte for byte, and `stopped_reply` also
// decides whether the server's shutdown flag must have been set.
constexpr char stopped_reply[] = R"({"ok":true})";
// The refusal expected for a node's certificate and for a caller that has no certificate at all.
constexpr char no_admin_certificate[] =
    R"({"ok":false,"error":"unauthorized","message":"membership operations require a quend-admin certificate"})";

// Hands the stop straight to `dispatch` with the caller's principal, so no connection is involved.
// A failed `Status` becomes "error: " plus the error's name, text that can never equal a JSON
// reply, so the comparison fails and shows the error.
std::string stopAs(support::InProcessServer& s, const Principal& principal) {
    constexpr std::string_view request = R"({"op":"stop"})";
    JsonBuffer out;
    Status done = s.server->dispatch({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()},
                                     principal, out);
    if (!done.ok()) return std::string("error: ") + errorName(done.error());
    return std::string(out.text());
}

// Each case builds its own server, so a stop accepted in one case cannot leave the shutdown flag
// set for the next.
TEST(StopRight, OverMutualTlsOnlyAnAllowedAdministratorStops) {
    // "quend-admin-ops" passes this list. The expected replies show "quend-admin-else" is taken as
    // an administrator but refused as absent from the list, with its own message.
    const std::string_view allowed[] = {"ops"};
    struct StopCase {
        const char* what;
        bool tls;
        Principal principal;
        std::string reply;
    } cases[] = {
        {"a node certificate", true, Principal::fromCommonName("quend-node-2"), no_admin_certificate},
        {"no certificate", true, Principal{}, no_admin_certificate},
        {"an administrator not allowed here", true, Principal::fromCommonName("quend-admin-else"),
         R"({"ok":false,"error":"unauthorized","message":"administrator is not in this server's allow-list"})"},
        {"an allowed administrator", true, Principal::fromCommonName("quend-admin-ops"), stopped_reply},
        {"any caller without TLS", false, Principal{}, stopped_reply},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        support::InProcessServer s(1);
        if (c.tls) s.options.tls = tls::Config{}; // only its presence is read here
        s.options.admin_principals = allowed;
        EXPECT_EQ(stopAs(s, c.principal), c.reply);
        // The flag must be set exactly when the reply is the success text: every refusal leaves
        // the server running.
        EXPECT_EQ(s.server->shutdown_flag.load(), c.reply == stopped_reply);
    }
}

// ---- Members as their own processes

std::span<const std::uint8_t> stopRequestBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string stopAnswerText(const wire::Bytes& bytes) {
    // Copies `size` bytes of the answer into a string for comparison with the expected JSON.
    return std::string(reinterpret_cast<const char*>(bytes.data.get()), bytes.size);
}

// One exchange on a fresh connection over `transport`; the error's name
// when there is no answer.
std::string callOnFreshConnection(io::Runtime& rt, const std::string& address,
                                  const client::Transport& transport, std::string_view request) {
    // A failed parse, open or call returns only the error's name, so the test's comparison fails
    // instead of the test crashing.
    auto endpoint = client::Endpoint::parse(address);
    if (!endpoint.ok()) return errorName(endpoint.error());
    auto connection =
        client::Connection::openWithTransportDeadline(rt, endpoint.value(), transport, std::nullopt);
    if (!connection.ok()) return errorName(connection.error());
    // Each call uses a new connection, so a refused request cannot spoil the connection used for
    // the next one.
    auto answer = connection.value()->call(stopRequestBytes(request));
    if (!answer.ok()) return errorName(answer.error());
    return stopAnswerText(answer.value());
}

// `start` records the member's address in `address_` and `where_`; `call` then always reaches the
// member started last.
class StopOverTransport : public testing::Test {
  protected:
    // A member on a free loopback port (or a Unix socket) with `args`.
    std::unique_ptr<support::MemberProcess> start(std::vector<std::string> args, bool unix_socket = false) {
        if (unix_socket) {
            // The socket lives in the test's scratch directory; port 0 goes with a Unix path.
            where_ = {dir_.pathOf("m.sock"), 0};
            address_ = "unix:" + where_.unix_path;
        } else {
            where_ = {"", support::freeLoopbackPort()};
            address_ = "127.0.0.1:" + std::to_string(where_.port);
        }
        // Every member gets these arguments. The case's own flags are appended after them, so they
        // add a transport or a key to this base.
        std::vector<std::string> all = {"--node-id", "1",  "--dir",    dir_.pathOf("data"),
                                        "--tick-ms", "10", "--listen", address_};
        all.insert(all.end(), args.begin(), args.end());
        auto member = std::make_unique<support::MemberProcess>(QUEND_SERVE_HOST, all, dir_.path(), where_);
        // `EXPECT` rather than `ASSERT`, because the helper must still return the member; on
        // failure the member's stderr is printed.
        EXPECT_TRUE(member->waitReady()) << member->err();
        return member;
    }
    std::string call(const client::Transport& transport, std::string_view request) {
        return callOnFreshConnection(rt_, address_, transport, request);
    }

    io::Runtime rt_;
    support::ScratchDir dir_;
    support::Endpoint where_;
    std::string address_;
};

TEST_F(StopOverTransport, MutualTlsRefusesAClientCertificateAndObeysAnAdministrator) {
    support::Pki pki;
    // The member serves node1's certificate under the shared CA and allows the administrator name
    // "ops".
    auto member = start({"--tls-cert", pki.pem("node1"), "--tls-key", pki.key("node1"), "--tls-ca",
                         pki.pem("ca"), "--admin", "ops"});
    auto client_ctx = tls::Context::initClient(pki.config("node2"));
    auto admin_ctx = tls::Context::initClient(pki.config("admin"));
    ASSERT_TRUE(client_ctx.ok() && admin_ctx.ok());
    client::Transport as_client;
    as_client.tls = &client_ctx.value();
    client::Transport as_admin;
    // Each `Transport` holds only a pointer to its context, and both contexts live until the test
    // ends.
    as_admin.tls = &admin_ctx.value();

    // A certificate from the same CA that is not an administrator's is refused.
    EXPECT_EQ(call(as_client, R"({"op":"stop"})"), no_admin_certificate);
    // A later request on a new connection is still answered, so the refused stop left the member
    // running.
    const std::string status = call(as_client, R"({"op":"status"})");
    EXPECT_TRUE(support::contains(status, R"("health":"healthy")")) << status;
    // A zero wait checks, without blocking, that the process has not exited.
    EXPECT_FALSE(member->exited(std::chrono::milliseconds(0)));

    EXPECT_EQ(call(as_admin, R"({"op":"stop"})"), stopped_reply);
    // An accepted stop ends the process with exit status 0.
    EXPECT_EQ(member->waitExit(), 0) << member->err();
}

TEST_F(StopOverTransport, LocalTransportsStopForAnyClient) {
    // `key` is the secret both in the file and on the client side; `transport.secret` below is a
    // span over it and stays valid for the whole test.
    const std::vector<std::uint8_t> key(40, 'k');
    const std::string key_path = dir_.pathOf("member.key");
    std::ofstream(key_path) << std::string(key.begin(), key.end());
    // The key file is made owner-only before any member reads it.
    ASSERT_EQ(::chmod(key_path.c_str(), 0600), 0);
    struct LocalCase {
        const char* what;
        std::vector<std::string> args;
        bool unix_socket;
        bool with_key;
    } cases[] = {
        {"development key", {"--auth-file", key_path, "--dev-psk"}, false, true},
        {"insecure test TCP", {"--insecure-test-tcp", "--enable-failpoints"}, false, false},
        {"owner-only Unix socket", {}, true, false},
    };
    for (const LocalCase& c : cases) {
        SCOPED_TRACE(c.what);
        // `start` overwrites the address, so each call reaches this case's member; the previous
        // member has already exited.
        auto member = start(c.args, c.unix_socket);
        client::Transport transport;
        // Only the development-key case presents the secret; the other two transports take a
        // client without one.
        if (c.with_key) transport.secret = std::span<const std::uint8_t>(key);
        EXPECT_EQ(call(transport, R"({"op":"stop"})"), stopped_reply);
        EXPECT_EQ(member->waitExit(), 0) << member->err();
    }
}

} // namespace
} // namespace quend::server
