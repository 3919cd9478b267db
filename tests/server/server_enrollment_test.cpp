// "issue-enrollment-token" and the enrollment exchange on a server in the
// test's process (one whole enrollment against a member process over mutual
// TLS is in server_enrollment_process_test.cpp, so that this file starts no
// process and runs under the thread sanitizer).
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "node/node.h"
#include "server/enrollment.h"
#include "server/hello_progress.h"
#include "server/server.h"
#include "support/enrollment_client.h"
#include "support/files.h"
#include "support/in_process_server.h"
#include "support/join_descriptor.h"
#include "support/test_pki.h"
#include "support/watching_allocator.h"

namespace quend::server {
namespace {

using support::EnrollmentAnswer;
using support::TokenBytes;

// ---- Watching freed memory

// While armed, every block the process frees is searched for `pattern`
// before it goes back; `seen` counts the blocks that still held it. This
// sees memory the server frees through the C allocator (the JSON reply),
// which no allocator of the server's own can.
struct FreeWatch {
    std::atomic<bool> armed{false};
    std::atomic<int> seen{0};
    char pattern[64] = {};
    std::size_t pattern_len = 0;

    void scan(const void* p, std::size_t n) {
        if (p == nullptr || n < pattern_len) return;
        if (::memmem(p, n, pattern, pattern_len) != nullptr) seen++;
    }
};
FreeWatch free_watch;

} // namespace
} // namespace quend::server

// Every free of the process passes here first; the block then goes on to
// the allocator that would have had it without this definition: the
// sanitizer runtime's when the tests run against the sanitizer build's
// library with that runtime preloaded (its entry point is found at load
// time, weakly), else the C library's. A build with this file under the
// thread sanitizer goes without: that runtime frees memory while it sets
// itself up, before any instrumented function may run.
#ifndef __SANITIZE_THREAD__
extern "C" void __libc_free(void*);
extern "C" void __interceptor_free(void*) __attribute__((weak));
extern "C" void free(void* p) {
    if (p && quend::server::free_watch.armed.load()) quend::server::free_watch.scan(p, malloc_usable_size(p));
    if (__interceptor_free)
        __interceptor_free(p);
    else
        __libc_free(p);
}
#endif

namespace quend::server {
namespace {

using support::WatchingAllocator;

support::Pki* enrollment_pki = nullptr;
const std::string_view admins[] = {"ops"};

std::string token_message = "target must be a non-revoked configured peer and TTL at most 24 hours";

// Bytes a test hands the exchange, and what it answered.
struct MemStream {
    std::string in;
    std::size_t at = 0;
    std::string out;

    static Result<std::size_t> read(void* ctx, std::span<std::uint8_t> buf) {
        auto* s = static_cast<MemStream*>(ctx);
        std::size_t n = std::min(buf.size(), s->in.size() - s->at);
        std::memcpy(buf.data(), s->in.data() + s->at, n);
        s->at += n;
        return n;
    }
    static Status write(void* ctx, std::span<const std::uint8_t> bytes) {
        static_cast<MemStream*>(ctx)->out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return okStatus();
    }
};

const std::string refusal("\x02\x00\x00\x00\x18\x01", 6);

class Enrollment : public testing::Test {
  protected:
    static void SetUpTestSuite() { enrollment_pki = new support::Pki(); }
    static void TearDownTestSuite() {
        delete enrollment_pki;
        enrollment_pki = nullptr;
    }
    support::Pki& pki() { return *enrollment_pki; }

    Enrollment() {
        s.options.tls = pki().config("node1");
        ca_key = pki().key("ca");
        s.options.enrollment_ca_key = ca_key;
        s.options.admin_principals = admins;
        data_dir = s.dir.pathOf("n1");
        s.options.directory = data_dir;
        // Members 1 and 2 vote, 3 is a gateway, 4 a standby that enrolls.
        generation.configuration_id = s.server->membership().configuration_id;
        const std::pair<std::uint32_t, roles::Role> members[] = {{1, roles::Role::data_voter},
                                                                 {2, roles::Role::data_voter},
                                                                 {3, roles::Role::gateway},
                                                                 {4, roles::Role::standby}};
        for (auto [id, role] : members) {
            server_options::PeerAddress& m = generation.members[generation.member_count++];
            EXPECT_TRUE(m.host.set("127.0.0.1").ok());
            m.id = id;
            m.port = std::uint16_t(7000 + id);
            m.role = role;
        }
        s.server->membership_.store(&generation);
    }

    static Principal admin(std::string_view name = "ops") {
        Principal p;
        p.kind = Principal::Kind::admin;
        p.admin = *AdminName::from(name);
        return p;
    }
    static Principal nodePrincipal(std::uint32_t id) {
        Principal p;
        p.kind = Principal::Kind::node;
        p.node_id = id;
        return p;
    }

    std::string issue(const std::string& json, const Principal& who = admin()) {
        JsonBuffer out;
        auto done =
            s.server->dispatch({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}, who, out);
        if (!done.ok()) return std::string("error: ") + errorName(done.error());
        return std::string(out.text());
    }
    // The token of a reply that issued one.
    TokenBytes issueFor(std::uint32_t node) {
        std::string reply =
            issue(R"({"op":"issue-enrollment-token","node_id":)" + std::to_string(node) + "}");
        auto at = reply.find(R"("token":")");
        EXPECT_NE(at, std::string::npos) << reply;
        auto token = support::tokenFromHex(at == std::string::npos ? "" : reply.substr(at + 9, 64));
        EXPECT_TRUE(token.has_value()) << reply;
        return token.value_or(TokenBytes{});
    }

    U128 databaseId() const { return s.server->node->identity.database_id; }

    // One exchange on the server's own code, from the hello on.
    // With `consumed`, the reader is unbuffered and counts what it took;
    // otherwise it reads through a buffer, which must come back wiped.
    std::string exchange(const std::string& request_frame, std::uint32_t hello_node, U128 hello_db,
                         std::size_t* consumed = nullptr) {
        MemStream m;
        m.in = request_frame;
        std::vector<std::uint8_t> buffer(consumed ? 0 : 65536);
        wire::Reader reader = wire::makeReader(&m, MemStream::read, buffer);
        wire::Writer writer = wire::makeWriter(&m, MemStream::write, {});
        wire::Hello hello;
        hello.kind = wire::ConnectionKind::enrollment;
        hello.node_id = hello_node;
        hello.database_id = hello_db;
        s.server->enrollmentExchange(-1, reader, writer, hello);
        if (consumed) *consumed = m.at;
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), std::ptrdiff_t(buffer.size()));
        return m.out;
    }
    std::string requestFrame(const TokenBytes& token, std::uint32_t node, U128 db, const std::string& csr) {
        return support::frameBytes(23, support::enrollmentRequestBody(token, node, db, csr));
    }
    std::string enroll(const TokenBytes& token, std::uint32_t node = 4) {
        return exchange(requestFrame(token, node, databaseId(), support::nodeRequest(node).csr_pem), node,
                        databaseId());
    }

    std::string tokensDir() const { return data_dir + "/enrollment-tokens"; }

    support::InProcessServer s{1};
    std::string ca_key;
    std::string data_dir;
    MemberGeneration generation;
};

// ---- issue-enrollment-token

TEST_F(Enrollment, IssueRefusals) {
    struct Case {
        const char* what;
        std::string request;
        Principal who;
        std::string reply;
    };
    const std::string unauthorized =
        R"({"ok":false,"error":"unauthorized","message":"membership operations require a quend-admin certificate"})";
    const std::string refused = R"({"ok":false,"error":"bad_request","message":")" + token_message + R"("})";
    const std::string op = R"({"op":"issue-enrollment-token")";
    const Case cases[] = {
        {"anonymous caller", op + R"(,"node_id":4})", Principal{}, unauthorized},
        {"a node's certificate", op + R"(,"node_id":4})", nodePrincipal(2), unauthorized},
        {"the target's own certificate", op + R"(,"node_id":4})", nodePrincipal(4), unauthorized},
        {"administrator not listed", op + R"(,"node_id":4})", admin("intruder"),
         R"({"ok":false,"error":"unauthorized","message":"administrator is not in this server's allow-list"})"},
        {"no node_id", op + "}", admin(),
         R"({"ok":false,"error":"bad_request","message":"node_id is required"})"},
        {"ttl 0", op + R"(,"node_id":4,"ttl_seconds":0})", admin(), refused},
        {"ttl 86401", op + R"(,"node_id":4,"ttl_seconds":86401})", admin(), refused},
        {"own id", op + R"(,"node_id":1})", admin(), refused},
        {"a gateway", op + R"(,"node_id":3})", admin(), refused},
        {"not a member", op + R"(,"node_id":9})", admin(), refused},
        {"revoked", op + R"(,"node_id":2})", admin(), refused},
    };
    s.locked([&] {
        s.server->revoked_nodes[0] = 2;
        s.server->revoked_count = 1;
        return 0;
    });
    for (const auto& c : cases)
        EXPECT_EQ(issue(c.request, c.who), c.reply) << c.what;
    // None of them left a token behind.
    EXPECT_TRUE(!support::fileExists(tokensDir()) || std::filesystem::is_empty(tokensDir()));

    s.options.enrollment_ca_key.reset();
    EXPECT_EQ(
        issue(op + R"(,"node_id":4})"),
        R"({"ok":false,"error":"enrollment_disabled","message":"this node is not an enrollment issuer"})");
    s.options.tls.reset();
    EXPECT_EQ(
        issue(op + R"(,"node_id":4})"),
        R"({"ok":false,"error":"enrollment_disabled","message":"this node is not an enrollment issuer"})");
}

TEST_F(Enrollment, IssueReplyAndTokenFile) {
    io::Runtime rt;
    const std::uint64_t before = rt.realtimeNanos() / 1'000'000'000;
    const std::string reply = issue(R"({"op":"issue-enrollment-token","node_id":4,"ttl_seconds":86400})");
    const std::uint64_t after = rt.realtimeNanos() / 1'000'000'000;

    const auto id_hex = node::idHex(databaseId());
    const std::string head = R"({"ok":true,"node_id":4,"issuer_node_id":1,"database_id":")" +
                             std::string(id_hex.data(), id_hex.size()) + R"(","expires_unix_seconds":)";
    ASSERT_EQ(reply.substr(0, head.size()), head) << reply;
    std::uint64_t expires = 0;
    std::size_t at = head.size();
    while (at < reply.size() && std::isdigit(static_cast<unsigned char>(reply[at])))
        expires = expires * 10 + std::uint64_t(reply[at++] - '0');
    EXPECT_GE(expires, before + 86400);
    EXPECT_LE(expires, after + 86400);
    ASSERT_EQ(reply.substr(at, 10), R"(,"token":")");
    auto token = support::tokenFromHex(reply.substr(at + 10, 64));
    ASSERT_TRUE(token);
    EXPECT_EQ(reply.substr(at + 74), R"("})");

    const auto name = enrollment::tokenName(enrollment::secretHash(*token), enrollment::TokenState::pending);
    EXPECT_TRUE(support::fileExists(tokensDir() + "/" + name.data()));
}

// The reply carries the token, and the buffer that held it goes back wiped.
TEST_F(Enrollment, IssueReplyBufferIsWiped) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "frees are not watched under the thread sanitizer";
#endif
    std::string reply;
    std::memcpy(free_watch.pattern, R"("token":")", 9);
    free_watch.pattern_len = 9;
    free_watch.seen = 0;
    {
        const std::string json = R"({"op":"issue-enrollment-token","node_id":4})";
        free_watch.armed = true;
        {
            JsonBuffer out;
            ASSERT_TRUE(s.server
                            ->dispatch({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()},
                                       admin(), out)
                            .ok());
            free_watch.armed = false;
            reply.assign(out.text());
            free_watch.armed = true;
        }
        free_watch.armed = false;
    }
    EXPECT_NE(reply.find(R"("token":")"), std::string::npos) << reply;
    EXPECT_EQ(free_watch.seen.load(), 0);

    // The watch itself sees a buffer that is not wiped.
    free_watch.armed = true;
    {
        JsonBuffer plain;
        plain.append(R"({"token":"00"})");
    }
    free_watch.armed = false;
    EXPECT_EQ(free_watch.seen.load(), 1);
}

// ---- the exchange

TEST_F(Enrollment, ExchangeIssuesACertificateForTheNode) {
    const TokenBytes token = issueFor(4);
    auto request = support::nodeRequest(4);
    const std::string frame =
        exchange(requestFrame(token, 4, databaseId(), request.csr_pem), 4, databaseId());
    auto answer = support::parseEnrollmentAnswer(frame);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->refused);
    EXPECT_EQ(answer->node_id, 4u);
    EXPECT_EQ(answer->database_id, databaseId());
    s.locked([&] {
        const auto& decided = s.server->node->decided_registry;
        if (decided) {
            EXPECT_EQ(answer->configuration_id, decided->configuration_id);
            EXPECT_EQ(answer->registry_digest, decided->digest());
        } else {
            EXPECT_EQ(answer->configuration_id, s.server->node->identity.configuration_id);
            EXPECT_EQ(answer->registry_digest, digest::Digest{});
        }
        return 0;
    });

    support::Owned<BIO> bio(
        BIO_new_mem_buf(answer->certificate_pem.data(), int(answer->certificate_pem.size())));
    support::Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(cert);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "quend-node-4");
    EXPECT_EQ(X509_verify(cert.get(), pki().keys["ca"].get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), request.key.get()), 1);

    // The same token again: the 6-byte refusal, and nothing else.
    EXPECT_EQ(enroll(token), refusal);
}

// The exchange's ends of a socket pair: the member's end is tracked as an
// admitted connection, so the deadlines act on it as on a real one.
struct SocketStream {
    static Result<std::size_t> read(void* ctx, std::span<std::uint8_t> buf) {
        const ssize_t n = ::recv(*static_cast<int*>(ctx), buf.data(), buf.size(), 0);
        if (n < 0) return Error::Closed;
        return std::size_t(n);
    }
    static Status write(void* ctx, std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(*static_cast<int*>(ctx), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return Error::Closed;
            bytes = bytes.subspan(std::size_t(n));
        }
        return okStatus();
    }
};

// Once the whole request is in, the rest is the member's own work, which
// may wait for the server mutex behind a long statement. The test holds
// that mutex from before the request is read until the handshake deadline
// has passed and the tick's closing of expired connections has run: a
// connection still under its handshake deadline would be shut then, its
// token spent and its certificate never delivered.
TEST_F(Enrollment, AnswerOutlivesTheHandshakeDeadlineOnceTheRequestIsIn) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    int member_end = ends[0];
    const int client_end = ends[1];
    s.options.handshake_timeout_ms = 1;
    s.options.idle_timeout_ms = 3'600'000;
    s.server->active_connections.reserve(s.server->connectionLimit() + closing_room);
    ASSERT_TRUE(s.server->noteHandlerStarted(member_end).ok());
    const std::uint64_t handshake_deadline = s.server->active_connections[0].handshake_deadline_ms;
    const std::string frame = requestFrame(issueFor(4), 4, databaseId(), support::nodeRequest(4).csr_pem);
    ASSERT_EQ(::send(client_end, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));

    std::thread handler;
    {
        io::LockGuard held(s.server->mutex);
        handler = std::thread([&] {
            std::vector<std::uint8_t> buffer(65536);
            wire::Reader reader = wire::makeReader(&member_end, SocketStream::read, buffer);
            wire::Writer writer = wire::makeWriter(&member_end, SocketStream::write, {});
            wire::Hello hello;
            hello.kind = wire::ConnectionKind::enrollment;
            hello.node_id = 4;
            hello.database_id = databaseId();
            s.server->enrollmentExchange(member_end, reader, writer, hello);
        });
        // The request is in once the connection holds its place.
        EXPECT_TRUE(support::waitFor(std::chrono::seconds(10), [&] {
            io::LockGuard g(s.server->connections_mutex);
            return s.server->active_connections[0].hello_done;
        }));
        EXPECT_TRUE(support::waitFor(std::chrono::seconds(10),
                                     [&] { return s.server->connectionNowMs() > handshake_deadline; }));
        s.server->closeExpiredConnections();
    }
    handler.join();
    s.server->noteHandlerClosing(member_end);
    s.server->noteHandlerFinished();
    ::close(member_end);

    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(client_end, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        answer.append(buf, std::size_t(n));
    ::close(client_end);
    auto parsed = support::parseEnrollmentAnswer(answer);
    ASSERT_TRUE(parsed) << answer.size() << " bytes answered";
    EXPECT_FALSE(parsed->refused);
    EXPECT_EQ(parsed->node_id, 4u);
}

// Every refusal is the same six bytes. Requests that fail on who asks are
// refused before the token is looked at, so the token still enrolls.
TEST_F(Enrollment, ExchangeRefusals) {
    s.locked([&] {
        s.server->revoked_nodes[0] = 2;
        s.server->revoked_count = 1;
        return 0;
    });
    const TokenBytes token = issueFor(4);
    const U128 db = databaseId();
    const std::string csr = support::nodeRequest(4).csr_pem;
    TokenBytes wrong = token;
    wrong[0] ^= 1;
    struct Case {
        const char* what;
        std::string frame;
        std::uint32_t hello_node;
        U128 hello_db;
    };
    const Case cases[] = {
        {"hello names another node", requestFrame(token, 4, db, csr), 5, db},
        {"request names another node", requestFrame(token, 2, db, support::nodeRequest(2).csr_pem), 4, db},
        {"hello names another database", requestFrame(token, 4, db, csr), 4, db + 1},
        {"another database", requestFrame(token, 4, db + 1, csr), 4, db + 1},
        {"a node that is no member", requestFrame(token, 9, db, support::nodeRequest(9).csr_pem), 9, db},
        {"a gateway", requestFrame(token, 3, db, support::nodeRequest(3).csr_pem), 3, db},
        {"a revoked node", requestFrame(token, 2, db, support::nodeRequest(2).csr_pem), 2, db},
        {"a request for another name",
         requestFrame(token, 4, db, support::nodeRequest(4, "quend-node-5").csr_pem), 4, db},
        {"an rpc request", support::frameBytes(11, "{}"), 4, db},
        {"a short body", requestFrame(token, 4, db, csr).substr(0, 100), 4, db},
        {"no frame", "", 4, db},
        {"a wrong token", requestFrame(wrong, 4, db, csr), 4, db},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange(c.frame, c.hello_node, c.hello_db), refusal) << c.what;

    auto answer = support::parseEnrollmentAnswer(enroll(token));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->refused) << "the token survived every refusal";
}

// A request for a key the members could not use, or signed with a broken
// digest, is refused before the token is looked at: each one leaves the
// token pending, and the same token then enrolls a sound request.
TEST_F(Enrollment, WeakRequestsAreRefusedBeforeTheTokenIsSpent) {
    const TokenBytes token = issueFor(4);
    const U128 db = databaseId();
    const auto name = enrollment::tokenName(enrollment::secretHash(token), enrollment::TokenState::pending);
    struct Case {
        const char* key;
        const char* digest;
    };
    const Case cases[] = {
        {"rsa:512", "SHA256"},      {"rsa:1024", "SHA256"},     {"dsa:1024", "SHA256"},
        {"ec:secp112r1", "SHA256"}, {"ec:sect113r1", "SHA256"}, {"rsa:2048", "MD5"},
        {"rsa:2048", "SHA1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.digest);
        auto key = support::keyOfKind(c.key);
        ASSERT_NE(key, nullptr);
        const std::string csr =
            support::requestPemSigned(support::cnSubject("quend-node-4").get(), key.get(), {c.digest});
        EXPECT_EQ(exchange(requestFrame(token, 4, db, csr), 4, db), refusal);
        EXPECT_TRUE(support::fileExists(tokensDir() + "/" + name.data()));
    }
    auto answer = support::parseEnrollmentAnswer(enroll(token));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->refused) << "the token survived every weak request";
}

// An expired token is refused and its pending file stays.
TEST_F(Enrollment, ExpiredTokenIsRefusedAndKept) {
    io::Runtime rt;
    const std::uint64_t now = rt.realtimeNanos() / 1'000'000'000;
    auto issued = enrollment::issueTokenAt(rt, s.options.directory, 4, 1, databaseId(), 60, now - 61);
    ASSERT_TRUE(issued.ok());
    TokenBytes token{};
    std::copy(issued->secret.begin(), issued->secret.end(), token.begin());
    EXPECT_EQ(enroll(token), refusal);
    const auto name = enrollment::tokenName(enrollment::secretHash(token), enrollment::TokenState::pending);
    EXPECT_TRUE(support::fileExists(tokensDir() + "/" + name.data()));
}

// A header that announces too much, or the wrong kind, is refused after its
// five bytes, with nothing allocated for a body.
TEST_F(Enrollment, OversizeHeaderRefusedBeforeAllocation) {
    WatchingAllocator watch;
    s.server->enrollment_allocator = watch.allocator();
    struct Case {
        const char* what;
        std::uint32_t length; // kind byte + body
        std::uint8_t kind;
    };
    const Case cases[] = {
        {"16441 bytes", 16441 + 1, 23},
        {"64 MiB", 67108864, 23},
        {"kind 11", 100, 11},
    };
    for (const auto& c : cases) {
        std::string frame;
        support::appendLe(frame, c.length);
        frame.push_back(char(c.kind));
        frame += std::string(200, 'x');
        std::size_t consumed = 0;
        EXPECT_EQ(exchange(frame, 4, databaseId(), &consumed), refusal) << c.what;
        EXPECT_EQ(consumed, 5u) << c.what;
    }
    EXPECT_EQ(watch.allocated, 0);
    s.server->enrollment_allocator = configuration::heapAllocator();
}

// Every buffer that held a token went back wiped, on success and failure.
TEST_F(Enrollment, RequestBuffersAreWiped) {
    WatchingAllocator watch;
    s.server->enrollment_allocator = watch.allocator();
    const TokenBytes token = issueFor(4);
    const U128 db = databaseId();
    const std::string csr = support::nodeRequest(4).csr_pem;
    TokenBytes wrong = token;
    wrong[5] ^= 1;
    EXPECT_EQ(exchange(requestFrame(token, 4, db, csr), 5, db), refusal);
    EXPECT_EQ(exchange(requestFrame(token, 4, db, csr).substr(0, 200), 4, db), refusal);
    EXPECT_EQ(exchange(requestFrame(wrong, 4, db, csr), 4, db), refusal);
    EXPECT_FALSE(support::parseEnrollmentAnswer(exchange(requestFrame(token, 4, db, csr), 4, db))->refused);
    EXPECT_EQ(exchange(requestFrame(token, 4, db, csr), 4, db), refusal);
    EXPECT_EQ(watch.allocated, 5);
    EXPECT_TRUE(watch.live.empty());
    EXPECT_EQ(watch.released_dirty, 0);
    s.server->enrollment_allocator = configuration::heapAllocator();
}

// Two exchanges racing with one token: exactly one certificate.
TEST_F(Enrollment, RacingExchangesGiveOneCertificate) {
    const std::string csr = support::nodeRequest(4).csr_pem;
    for (int run = 0; run < 20; run++) {
        const TokenBytes token = issueFor(4);
        const std::string frame = requestFrame(token, 4, databaseId(), csr);
        std::string answers[2];
        std::thread a([&] { answers[0] = exchange(frame, 4, databaseId()); });
        std::thread b([&] { answers[1] = exchange(frame, 4, databaseId()); });
        a.join();
        b.join();
        int certificates = 0;
        for (const auto& answer : answers) {
            auto parsed = support::parseEnrollmentAnswer(answer);
            ASSERT_TRUE(parsed) << run;
            if (!parsed->refused) {
                certificates++;
            } else {
                EXPECT_EQ(answer, refusal);
            }
        }
        EXPECT_EQ(certificates, 1) << run;
    }
}

// A configuration move rewrites the node's identity under the server mutex
// (as completing a membership change does) while tokens are issued and
// presented on another thread. Reading the identity without that mutex is
// a data race the thread sanitizer reports from this test.
TEST_F(Enrollment, IssueAndExchangeReadTheIdentityUnderTheMutex) {
    const U128 db = databaseId();
    const std::string csr = support::nodeRequest(4).csr_pem;
    std::atomic<bool> done{false};
    std::thread mover([&] {
        for (int i = 0; i < 1'000'000 && !done.load(); i++) {
            s.locked([&] {
                node::Identity moved = s.server->node->identity;
                moved.configuration_id++;
                s.server->node->identity = moved;
                return 0;
            });
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 10; round++) {
        const TokenBytes token = issueFor(4);
        auto answer = support::parseEnrollmentAnswer(exchange(requestFrame(token, 4, db, csr), 4, db));
        EXPECT_TRUE(answer && !answer->refused && answer->database_id == db) << round;
    }
    done = true;
    mover.join();
}

} // namespace
} // namespace quend::server
