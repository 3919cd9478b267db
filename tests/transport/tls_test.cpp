// TLS contexts and streams over loopback, the identity names, and issuing
// node certificates. Every credential is made at test time with OpenSSL's
// own API (P-256 keys, and an Ed25519 CA) in a fresh temporary directory.
#include "transport/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/scratch_dir.h"
#include "support/test_pki.h"
#include "support/time_scale.h"
#include "transport/request_strength.h"

namespace quend::tls {
namespace {

using support::cnSubject;
using support::newKey;
using support::Owned;
using support::Pki;
using support::requestPem;
using support::subjectOf;
using support::writeCert;
using support::writeKey;

// Shared by every test through pki(); it is null outside the suite, so pki() may be called only
// between SetUpTestSuite and TearDownTestSuite.
Pki* the_pki = nullptr;

Pki& pki() { return *the_pki; }

// One PKI for every test of a process, removed with its directory at the end.
class TlsTest : public testing::Test {
  protected:
    // Runs once before the first test of the suite, so every test reads the same certificates and
    // keys.
    static void SetUpTestSuite() { the_pki = new Pki(); }
    // Deleting the Pki removes its directory, and resetting the pointer makes any later pki() call
    // fail at once instead of reading freed memory.
    static void TearDownTestSuite() {
        delete the_pki;
        the_pki = nullptr;
    }
};

// ---- Connections ----

struct Link {
    // -1 means the end is not open; a test that closes an end itself sets it back to -1 so the
    // destructor does not close that descriptor again.
    int client = -1;
    int server = -1;
    ~Link() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

// A connected TCP pair on 127.0.0.1.
std::unique_ptr<Link> loopback() {
    // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname below
    // reads that port back before the connect. EXPECT is used instead of ASSERT because gtest's
    // ASSERT macros work only in functions that return void.
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(l, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 1 is enough for the single connection. connect on this same thread completes
    // against the listen queue before accept4 runs, so no second thread is needed.
    EXPECT_EQ(::listen(l, 1), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto link = std::make_unique<Link>();
    link->client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(link->client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    link->server = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(link->server, 0);
    ::close(l);
    // The listener is already closed; only the connected pair lives on, owned by the returned
    // Link.
    return link;
}

// connect is the client side; accept requires a peer certificate; accept_optional goes through
// acceptOptionalPeer, which a client without a certificate can pass.
enum class Role { connect, accept, accept_optional };

// One end of a connection made with this module.
struct End {
    // Empty until run is called. ok() is false while it is empty, but error() and stream() assume
    // run has filled it.
    std::optional<Result<Stream>> result;

    bool ok() const { return result && result->ok(); }
    Error error() const { return result->error(); }
    Stream& stream() { return result->value(); }

    // Runs the handshake; a failing end shuts its socket down so that the
    // other end never waits for it.
    void run(const Context& ctx, int fd, Role role) {
        switch (role) {
        case Role::connect:
            result.emplace(Stream::connect(ctx, fd));
            break;
        case Role::accept:
            result.emplace(Stream::accept(ctx, fd));
            break;
        case Role::accept_optional:
            result.emplace(Stream::acceptOptionalPeer(ctx, fd));
            break;
        }
        // shutdown, not close: the descriptor still belongs to the Link, which closes it exactly
        // once.
        if (!result->ok()) ::shutdown(fd, SHUT_RDWR);
    }
};

// Runs `client` on a thread and `server` on this one, over a fresh link.
void handshake(Link& link, const std::function<void(int)>& client, const std::function<void(int)>& server) {
    // Each side blocks in its own handshake while waiting for the other, so the two ends must run
    // at once. The join makes both results visible to the caller before handshake returns.
    std::thread t(client, link.client);
    server(link.server);
    t.join();
}

// A loopback connection between a client and a server of this module.
struct Connection {
    std::unique_ptr<Link> link;
    std::unique_ptr<End> client;
    std::unique_ptr<End> server;
};

// The lambdas capture by reference, which is sound because handshake joins the client thread
// before returning. The Link travels in the result so that both sockets stay open while the tests
// use the streams.
Connection connectOurs(const Context& client_ctx, const Context& server_ctx,
                       Role server_role = Role::accept) {
    Connection c{loopback(), std::make_unique<End>(), std::make_unique<End>()};
    handshake(
        *c.link, [&](int fd) { c.client->run(client_ctx, fd, Role::connect); },
        [&](int fd) { c.server->run(server_ctx, fd, server_role); });
    return c;
}

// A peer built on OpenSSL directly, for what this module never does: offer
// only TLS 1.2, or come without a certificate.
struct RawPeer {
    // handshake_ok and received are written on run's thread and read only after run has joined it.
    Owned<SSL_CTX> ctx;
    bool handshake_ok = false;
    std::string received;

    // client picks the client or server method. tls12_only caps the version at TLS 1.2. An empty
    // cert leaves the peer without a certificate and ignores key. The trust store is always the
    // suite's "ca".
    RawPeer(bool client, bool tls12_only, const std::string& cert, const std::string& key) {
        ctx.reset(SSL_CTX_new(client ? TLS_client_method() : TLS_server_method()));
        if (tls12_only) SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
        if (!cert.empty()) {
            EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()), 1);
            EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
        }
        // No verify mode is set, so under OpenSSL's default this peer does not reject the other
        // end's certificate. Refusals in these tests therefore come from this module's side.
        EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), pki().pem("ca").c_str(), nullptr), 1);
    }

    // Handshakes, then sends "ping" and keeps what the other end sends back
    // until it closes. It runs on a thread of its own with SIGPIPE blocked:
    // this peer is plain OpenSSL, without the module's own guard.
    void run(int fd, bool client) {
        // The signal mask is per thread, so blocking SIGPIPE here leaves the test thread's mask
        // untouched. The join makes run synchronous; the thread exists only to hold that mask.
        std::thread t([&] {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            Owned<SSL> ssl(SSL_new(ctx.get()));
            SSL_set_fd(ssl.get(), fd);
            // SSL_connect and SSL_accept return 1 only on a finished handshake; any other value
            // counts as failure here.
            handshake_ok = (client ? SSL_connect(ssl.get()) : SSL_accept(ssl.get())) == 1;
            // A single SSL_read of at most 64 bytes is enough for the 4-byte "pong" that the tests
            // send back.
            if (handshake_ok && SSL_write(ssl.get(), "ping", 4) == 4) {
                char buf[64];
                int n = SSL_read(ssl.get(), buf, sizeof buf);
                if (n > 0) received.assign(buf, std::size_t(n));
            }
            ::shutdown(fd, SHUT_RDWR);
        });
        t.join();
    }
};

// The span aliases the string's bytes without copying, so the string must outlive every use of the
// span.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// name picks the certificate and key in the suite's Pki and ca picks the trust anchor. A failed
// context is reported here with its error name.
Context clientContext(const std::string& name, const std::string& ca = "ca") {
    auto c = Context::initClient(pki().config(name, ca));
    EXPECT_TRUE(c.ok()) << errorName(c.error());
    return std::move(c).value();
}

// enrollment selects initEnrollmentServer, the context that tests pair with Role::accept_optional.
Context serverContext(const std::string& name, bool enrollment = false) {
    auto c = enrollment ? Context::initEnrollmentServer(pki().config(name))
                        : Context::initServer(pki().config(name));
    EXPECT_TRUE(c.ok()) << errorName(c.error());
    return std::move(c).value();
}

// ---- Handshakes ----

TEST_F(TlsTest, MutualHandshakeCapturesNamesAndCarriesData) {
    Context server_ctx = serverContext("node1");
    Context client_ctx = clientContext("node2");
    auto [link, client, server] = connectOurs(client_ctx, server_ctx);
    ASSERT_TRUE(client->ok()) << errorName(client->error());
    ASSERT_TRUE(server->ok()) << errorName(server->error());
    // Each side sees the other's name: node2's certificate gives "quend-node-2" to the server, and
    // node1's gives "quend-node-1" to the client.
    EXPECT_EQ(server->stream().peerCommonName(), "quend-node-2");
    EXPECT_EQ(client->stream().peerCommonName(), "quend-node-1");
    EXPECT_TRUE(server->stream().hasPeerCertificate());

    // Far more than one TLS record.
    std::string big(200'000, '\0');
    // Multiplying by 31 and truncating to char repeats the pattern only every 256 bytes, so a
    // dropped, duplicated or reordered chunk changes the compared text.
    for (std::size_t i = 0; i < big.size(); i++)
        big[i] = char(i * 31);
    // Through the buffered reader and writer: the short write waits in the
    // buffer, the long one goes past it.
    std::thread write_thread([&] {
        // The writer runs on its own thread because 200006 bytes exceed what the socket can hold,
        // so writeAll would block until the reader below drains it.
        std::vector<std::uint8_t> buffer(65536);
        wire::Writer w = writer(client->stream(), buffer);
        ASSERT_TRUE(wire::write(w, bytesOf("hello ")).ok());
        ASSERT_TRUE(wire::write(w, bytesOf(big)).ok());
        ASSERT_TRUE(wire::flush(w).ok());
    });
    std::vector<std::uint8_t> buffer(65536);
    wire::Reader in = reader(server->stream(), buffer);
    std::string got(6 + big.size(), '\0');
    // readExact asks for exactly 6 + 200000 = 200006 bytes, the two writes joined, and fails if
    // the stream ends earlier.
    ASSERT_TRUE(wire::readExact(in, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()}).ok());
    write_thread.join();
    EXPECT_EQ(got, "hello " + big);

    // An orderly close reads as the end of the stream.
    client->stream().deinit();
    // After deinit on the client, the server's next read must report EndOfStream rather than a
    // generic read failure.
    std::uint8_t b;
    auto r = server->stream().readSome({&b, 1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::EndOfStream);
}

// With a 63-byte name the whole name is captured; with 64 bytes only the first 63 survive.
TEST_F(TlsTest, LongCommonNamesAreCutTo63Bytes) {
    Context server_ctx = serverContext("node1");
    struct Case {
        const char* cert;
        std::string captured;
    };
    // Pki::padded(64).substr(0, 63) is what the server must report for the 64-byte certificate,
    // one byte shorter than the name that was sent.
    const Case cases[] = {{"cn63", Pki::padded(63)}, {"cn64", Pki::padded(64).substr(0, 63)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        Context client_ctx = clientContext(c.cert);
        auto [link, client, server] = connectOurs(client_ctx, server_ctx);
        ASSERT_TRUE(server->ok()) << errorName(server->error());
        EXPECT_EQ(server->stream().peerCommonName(), c.captured);
        // Neither padded name parses as a node name, so a cut name cannot pass as a node's
        // identity.
        EXPECT_FALSE(parseNodeCommonName(server->stream().peerCommonName()));
    }
}

// What each side makes of a peer it must refuse.
TEST_F(TlsTest, PeersThatAreRefused) {
    // When client_error is set, only the client's failure is checked and server_error is not
    // examined.
    struct Case {
        const char* name;
        std::string client_cert; // a certificate of this module's client
        std::string server_cert; // ... and of its server
        Role server_role;
        Error server_error;                // the error of our server, if it is ours
        std::optional<Error> client_error; // the error of our client's handshake
    };
    // A foreign server certificate fails the client in the handshake itself, while a server
    // without a common name completes the TLS handshake and then fails the client's name check
    // with TlsPeerUnverified.
    const Case cases[] = {
        {"client certificate from another CA",
         "foreign",
         "node1",
         Role::accept,
         Error::TlsHandshakeFailed,
         {}},
        {"server certificate from another CA", "node2", "foreign", Role::accept, Error::TlsHandshakeFailed,
         Error::TlsHandshakeFailed},
        {"client certificate without a common name",
         "nocn",
         "node1",
         Role::accept,
         Error::TlsPeerUnverified,
         {}},
        {"... also where a certificate is optional",
         "nocn",
         "node1",
         Role::accept_optional,
         Error::TlsPeerUnverified,
         {}},
        {"server certificate without a common name", "node2", "nocn", Role::accept, Error::TlsHandshakeFailed,
         Error::TlsPeerUnverified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Context client_ctx = clientContext(c.client_cert);
        // The enrollment context is built only for the accept_optional case, matching how the
        // server is then run.
        Context server_ctx = serverContext(c.server_cert, c.server_role == Role::accept_optional);
        auto [link, client, server] = connectOurs(client_ctx, server_ctx, c.server_role);
        if (c.client_error) {
            ASSERT_FALSE(client->ok());
            EXPECT_EQ(client->error(), *c.client_error) << errorName(client->error());
            continue;
        }
        ASSERT_FALSE(server->ok());
        EXPECT_EQ(server->error(), c.server_error) << errorName(server->error());
        // In TLS 1.3 the client may finish its handshake before the server
        // refuses it; the refusal then shows at its first read.
        if (client->ok()) {
            std::uint8_t b;
            EXPECT_FALSE(client->stream().readSome({&b, 1}).ok());
        }
    }
}

// The two environment variables are OpenSSL's overrides for its default trust locations. They are
// set before the contexts are made and cleared right after the handshake, so no later test sees
// them.
TEST_F(TlsTest, DefaultTrustStoreIsNeverLoaded) {
    // Point OpenSSL's default locations at the other CA: a context that
    // loaded them would accept the foreign certificate.
    std::string empty_dir = pki().path("certs");
    ::mkdir(empty_dir.c_str(), 0700);
    ::setenv("SSL_CERT_FILE", pki().pem("ca2").c_str(), 1);
    ::setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
    // The server trusts only "ca", so the foreign client must be refused even though "ca2" is now
    // the default trust file.
    Context server_ctx = serverContext("node1");
    Context client_ctx = clientContext("foreign");
    auto [link, client, server] = connectOurs(client_ctx, server_ctx);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    ASSERT_FALSE(server->ok());
    EXPECT_EQ(server->error(), Error::TlsHandshakeFailed);
}

// Each case drives a plain OpenSSL client against this module's server; the last table row shows
// that an enrollment listener lets a certificate-less client through with accept_optional.
TEST_F(TlsTest, RawPeersWithTls12OrWithoutCertificate) {
    struct Case {
        const char* name;
        bool tls12_only;
        bool with_certificate;
        Role role;
        std::optional<Error> error;
    };
    const Case clients[] = {
        {"TLS 1.2 client", true, true, Role::accept, Error::TlsHandshakeFailed},
        {"client without certificate", false, false, Role::accept, Error::TlsHandshakeFailed},
        {"client without certificate, enrollment listener", false, false, Role::accept_optional, {}},
    };
    for (const auto& c : clients) {
        SCOPED_TRACE(c.name);
        Context server_ctx = serverContext("node1", c.role == Role::accept_optional);
        // The key path is passed even when there is no certificate; RawPeer ignores it when cert
        // is empty.
        RawPeer peer(true, c.tls12_only, c.with_certificate ? pki().pem("node2") : "", pki().key("node2"));
        auto link = loopback();
        auto server = std::make_unique<End>();
        handshake(
            *link, [&](int fd) { peer.run(fd, true); },
            [&](int fd) {
                // On success the server reads exactly the 4 bytes of "ping" and answers "pong",
                // which RawPeer then stores in received.
                server->run(server_ctx, fd, c.role);
                if (!server->ok()) return;
                std::array<std::uint8_t, 4> ping{};
                std::array<std::uint8_t, 64> buffer{};
                wire::Reader r = reader(server->stream(), buffer);
                ASSERT_TRUE(wire::readExact(r, ping).ok());
                ASSERT_TRUE(server->stream().writeAll(bytesOf("pong")).ok());
            });
        if (c.error) {
            ASSERT_FALSE(server->ok());
            EXPECT_EQ(server->error(), *c.error) << errorName(server->error());
        } else {
            ASSERT_TRUE(server->ok()) << errorName(server->error());
            // A peer admitted without a certificate has no certificate and an empty common name,
            // so nothing can mistake it for a member.
            EXPECT_FALSE(server->stream().hasPeerCertificate());
            EXPECT_EQ(server->stream().peerCommonName(), "");
            EXPECT_EQ(peer.received, "pong");
        }
    }

    // A member listener that requires a certificate and gets none through
    // an enrollment context still refuses.
    {
        // An enrollment context with Role::accept fails with TlsPeerUnverified, unlike a member
        // context, which fails this peer as TlsHandshakeFailed.
        Context server_ctx = serverContext("node1", true);
        RawPeer peer(true, false, "", "");
        auto link = loopback();
        auto server = std::make_unique<End>();
        handshake(
            *link, [&](int fd) { peer.run(fd, true); },
            [&](int fd) { server->run(server_ctx, fd, Role::accept); });
        ASSERT_FALSE(server->ok());
        EXPECT_EQ(server->error(), Error::TlsPeerUnverified);
    }

    // And a server that speaks only TLS 1.2 is refused by our client.
    {
        // The raw server has a valid node1 certificate, so the only reason for refusal is its TLS
        // 1.2 cap.
        RawPeer peer(false, true, pki().pem("node1"), pki().key("node1"));
        Context client_ctx = clientContext("node2");
        auto link = loopback();
        auto client = std::make_unique<End>();
        handshake(
            *link, [&](int fd) { client->run(client_ctx, fd, Role::connect); },
            [&](int fd) { peer.run(fd, false); });
        ASSERT_FALSE(client->ok());
        EXPECT_EQ(client->error(), Error::TlsHandshakeFailed);
        // The refusal breaks the raw server's handshake too, so neither side reaches the ping
        // exchange.
        EXPECT_FALSE(peer.handshake_ok);
    }
}

// Passing a null set makes pthread_sigmask only report the calling thread's current mask.
bool sigpipeBlocked() {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGPIPE) == 1;
}

// sigpending reports signals pending for the calling thread or the process, so a SIGPIPE raised
// while blocked would show here.
bool sigpipePending() {
    sigset_t p;
    sigpending(&p);
    return sigismember(&p, SIGPIPE) == 1;
}

// The child first shows that writing to a shut-down socket, under SIGPIPE's default action, kills
// a process. This proves that the checks below are able to fail.
TEST_F(TlsTest, WritingToAClosedPeerFailsAndTheProcessLives) {
    // The scenario would kill a process with SIGPIPE's default action.
    auto out = support::runChild([] {
        ::signal(SIGPIPE, SIG_DFL);
        // Writing on an end that has been shut down fails with EPIPE and raises SIGPIPE; (void)!
        // discards the return value without a warning.
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        ::shutdown(sv[0], SHUT_RDWR);
        (void)!::write(sv[0], "x", 1);
    });
    // exited is false and status holds the signal number when the child died by a signal.
    ASSERT_FALSE(out.exited);
    ASSERT_EQ(out.status, SIGPIPE);

    // With SIG_DFL any SIGPIPE that escaped the module would end this test process. The old
    // handler is put back after the loop.
    auto old_handler = ::signal(SIGPIPE, SIG_DFL);
    Context server_ctx = serverContext("node1");
    Context client_ctx = clientContext("node2");
    for (bool local_shutdown : {false, true}) {
        SCOPED_TRACE(local_shutdown ? "socket shut down locally, as a deadline watch does" : "peer closed");
        auto [link, client, server] = connectOurs(client_ctx, server_ctx);
        ASSERT_TRUE(client->ok() && server->ok());
        if (local_shutdown) {
            ::shutdown(link->client, SHUT_RDWR);
        } else {
            // Server side closed for real; -1 stops the Link from closing the descriptor a second
            // time.
            server->stream().deinit();
            ::close(link->server);
            link->server = -1;
        }
        // The first writes may still succeed into kernel buffers before the reset comes back, so
        // up to 200 writes of 16384 bytes (3276800 in all) are tried, 5 ms apart, until one fails.
        std::string chunk(16384, 'z');
        Status st = okStatus();
        for (int i = 0; i < 200 && st.ok(); i++) {
            st = client->stream().writeAll(bytesOf(chunk));
            if (st.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), Error::WriteFailed);
        // After the failed write the thread's mask is as before and no SIGPIPE waits to be
        // delivered, so the write neither killed the process nor left the signal behind.
        EXPECT_FALSE(sigpipeBlocked());
        EXPECT_FALSE(sigpipePending());
        client->stream().deinit(); // no close notification on a failed stream
    }
    ::signal(SIGPIPE, old_handler);
}

// ---- Contexts ----

TEST_F(TlsTest, ContextCredentialFailures) {
    // Every case fails the same way in all three context kinds, so the credential loading they
    // share is checked once per case.
    Pki& p = pki();
    // The limit lies between these lengths: 4096 bytes fails as NameTooLong before any file is
    // opened, while 4095 gets as far as the lookup and fails as TlsCredentials.
    std::string long_path(4096, 'a');
    std::string fits_not_quite(4095, 'a'); // fits the buffer, names no file
    struct Case {
        const char* name;
        std::string cert, key, ca;
        Error error;
    };
    // The path with a NUL inside would name node1's real certificate if it were cut at the NUL;
    // TlsCredentials shows that it is refused instead of cut short.
    const Case cases[] = {
        {"certificate and key do not match", p.pem("node1"), p.key("node2"), p.pem("ca"),
         Error::TlsCredentials},
        {"missing certificate", p.path("none.pem"), p.key("node1"), p.pem("ca"), Error::TlsCredentials},
        {"missing key", p.pem("node1"), p.path("none.key"), p.pem("ca"), Error::TlsCredentials},
        {"missing CA file", p.pem("node1"), p.key("node1"), p.path("none.pem"), Error::TlsCredentials},
        {"CA file is a key", p.pem("node1"), p.key("node1"), p.key("ca"), Error::TlsCredentials},
        {"certificate path of 4096 bytes", long_path, p.key("node1"), p.pem("ca"), Error::NameTooLong},
        {"key path of 4096 bytes", p.pem("node1"), long_path, p.pem("ca"), Error::NameTooLong},
        {"CA path of 4096 bytes", p.pem("node1"), p.key("node1"), long_path, Error::NameTooLong},
        {"path of 4095 bytes", fits_not_quite, p.key("node1"), p.pem("ca"), Error::TlsCredentials},
        {"path with a NUL inside", p.pem("node1") + std::string("\0x", 2), p.key("node1"), p.pem("ca"),
         Error::TlsCredentials},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each init takes a Config built in place as {cert, key, ca}.
        for (auto init : {&Context::initClient, &Context::initServer, &Context::initEnrollmentServer}) {
            auto r = init({c.cert, c.key, c.ca});
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error) << errorName(r.error());
        }
    }
}

// An encrypted key is refused, and OpenSSL never asks for a pass phrase:
// the check runs in a child whose controlling terminal is a pseudo-terminal
// that this test watches.
TEST_F(TlsTest, EncryptedKeyFailsWithoutPrompting) {
    // Both the node key and the CA key are encrypted copies, so the check covers contexts and
    // validateIssuer alike.
    Pki& p = pki();
    std::string cert = p.pem("node2"), key = p.path("node2-encrypted.key"), ca = p.pem("ca");
    Config config{cert, key, ca};
    std::string ca_pem = p.pem("ca"), ca_key = p.path("ca-encrypted.key");

    // O_NOCTTY keeps the pseudo-terminal from becoming this test process's controlling terminal;
    // only the child takes it.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string slave_name = ::ptsname(master);
    // setsid drops the child's old controlling terminal so that TIOCSCTTY can make the slave its
    // new one. Exit code 3 marks a failed terminal setup rather than a failed check.
    auto child = support::Child::start([&] {
        ::setsid();
        int slave = ::open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(3);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        // ok stays true only if all three inits and validateIssuer each fail with TlsCredentials.
        bool ok = true;
        for (auto init : {&Context::initClient, &Context::initServer, &Context::initEnrollmentServer}) {
            auto r = init(config);
            ok = ok && !r.ok() && r.error() == Error::TlsCredentials;
        }
        Status issuer = validateIssuer(ca_pem, ca_key);
        ok = ok && !issuer.ok() && issuer.error() == Error::TlsCredentials;
        ::_exit(ok ? 0 : 1);
    });
    std::string seen;
    std::optional<support::ChildOutcome> out;
    // The deadline is scaled by the suite's time factor; each round waits at most 50 ms for output
    // and then checks whether the child has finished.
    auto deadline = std::chrono::steady_clock::now() + support::scaled(std::chrono::seconds(20));
    while (!out && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 50) > 0) {
            char buf[256];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) seen.append(buf, std::size_t(n));
        }
        // A prompt would contain "phrase"; the loop stops at once so that the child can be killed
        // instead of waiting on a terminal that never answers.
        if (seen.find("phrase") != std::string::npos) break; // it is prompting
        out = child.poll();
    }
    bool exited = out.has_value();
    // A child still running at the deadline, or one caught prompting, is killed so that out is
    // always set below.
    if (!exited) out = child.kill(SIGKILL);
    ::close(master);
    EXPECT_TRUE(exited) << "the child waited on its terminal: " << seen;
    EXPECT_EQ(seen.find("phrase"), std::string::npos) << seen;
    // The EXPECTs above report what was seen first; this ASSERT then stops the test before out's
    // fields would be read for a child that was killed.
    ASSERT_TRUE(exited);
    EXPECT_TRUE(out->exited) << "stopped by signal " << out->status << ": " << seen;
    EXPECT_EQ(out->status, 0) << seen;
}

// ---- Names ----

TEST_F(TlsTest, NodeNames) {
    NameBuffer buf;
    // Node names are "quend-node-" followed by the decimal id; for the largest id that is 11 + 10
    // = 21 characters.
    EXPECT_EQ(nodeCommonName(buf, 1), "quend-node-1");
    EXPECT_EQ(nodeCommonName(buf, 4294967295u), "quend-node-4294967295");
    EXPECT_EQ(nodeCommonName(buf, 4294967295u).size(), 21u);

    struct Case {
        std::string name;
        std::optional<std::uint32_t> id;
    };
    // The parser accepts ids from 1 to 4294967295. A leading '+', '_' between digits and leading
    // zeros are accepted, while 0, overflow, a trailing or leading '_', signs alone, spaces, hex,
    // an embedded NUL and a wrong-case prefix are all refused.
    const Case cases[] = {
        {"quend-node-", {}},
        {"quend-node-0", {}},
        {"quend-node-1", 1},
        {"quend-node-4294967295", 4294967295u},
        {"quend-node-4294967296", {}},
        {"quend-node-99999999999999999999", {}},
        {"quend-node-+7", 7},
        {"quend-node-1_000", 1000},
        {"quend-node-007", 7},
        {"quend-node-+", {}},
        {"quend-node-_1", {}},
        {"quend-node-1_", {}},
        {"quend-node-+_1", {}},
        {"quend-node--1", {}},
        {"quend-node- 1", {}},
        {"quend-node-1x", {}},
        {"quend-node-0x10", {}},
        {std::string("quend-node-1\0", 13), {}},
        {"Quend-node-1", {}},
        {"quend-admin-1", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseNodeCommonName(c.name), c.id);
    }
}

// A peer link names the node it dialled: only that node's exact name passes,
// not the spellings parseNodeCommonName tolerates for the same id.
TEST_F(TlsTest, PeerNodeCheckIsByteExact) {
    struct Case {
        std::string name;
        std::uint32_t id;
        bool ok;
    };
    // Only the exact decimal text of the id passes; padding, signs, separators, a trailing space
    // or NUL, and other prefixes all fail, each with TlsPeerUnverified.
    const Case cases[] = {
        {"quend-node-7", 7, true},
        {"quend-node-4294967295", 4294967295u, true},
        {"quend-node-8", 7, false},
        {"quend-node-70", 7, false},
        {"quend-node-1", 12, false},
        {"quend-node-", 7, false},
        {"quend-node-+7", 7, false},
        {"quend-node-1_2", 12, false},
        {"quend-node-007", 7, false},
        {"quend-node-7 ", 7, false},
        {std::string("quend-node-7\0", 13), 7, false},
        {"Quend-node-7", 7, false},
        {"quend-admin-7", 7, false},
        {"", 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status s = verifyPeerNode(c.name, c.id);
        EXPECT_EQ(s.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(s.error(), Error::TlsPeerUnverified);
        }
    }
    // The variants above are refused although the parser names the same id.
    EXPECT_EQ(parseNodeCommonName("quend-node-+7"), 7u);
    EXPECT_EQ(parseNodeCommonName("quend-node-1_2"), 12u);
    EXPECT_EQ(parseNodeCommonName("quend-node-007"), 7u);
}

TEST_F(TlsTest, AdminNames) {
    struct Case {
        std::string name;
        std::optional<std::string_view> admin;
    };
    // 32 characters is the longest suffix accepted here and 33 the first that is refused.
    const std::string name32(32, 'a'), name33(33, 'a');
    // The accepted suffixes in these cases use lowercase letters, digits and '-'. An empty suffix,
    // an uppercase letter, '_', a space, '.', and any other prefix all give nullopt.
    const Case cases[] = {
        {"quend-admin-", {}},           {"quend-admin-ops", "ops"},
        {"quend-admin-ops-2", "ops-2"}, {"quend-admin-" + name32, name32},
        {"quend-admin-" + name33, {}},  {"quend-admin-Ops", {}},
        {"quend-admin-o_s", {}},        {"quend-admin-o s", {}},
        {"quend-admin-o.s", {}},        {"quend-node-1", {}},
        {"xquend-admin-ops", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseAdminCommonName(c.name), c.admin);
    }
}

// ---- Issuing ----

TEST_F(TlsTest, CertificateRequestChecks) {
    // requestPem takes the subject, the key whose public half goes into the request, and the key
    // that signs it; using different keys in the last two places makes a request its own key
    // cannot verify.
    auto key = newKey(), other = newKey(), ed = newKey(true);
    struct Case {
        const char* name;
        std::string pem;
        bool ok;
    };
    // Every rejected case fails with the same InvalidCertificateRequest. The id in the name must
    // be spelled exactly ("quend-node-07" fails for node 7), and the subject must carry exactly
    // one common name.
    const Case cases[] = {
        {"the node's own request", requestPem(cnSubject("quend-node-7").get(), key.get(), key.get()), true},
        {"with an organisation too",
         requestPem(subjectOf({{NID_organizationName, "x"}, {NID_commonName, "quend-node-7"}}).get(),
                    key.get(), key.get()),
         true},
        {"another node", requestPem(cnSubject("quend-node-8").get(), key.get(), key.get()), false},
        {"same id, other spelling", requestPem(cnSubject("quend-node-07").get(), key.get(), key.get()),
         false},
        {"two common names",
         requestPem(subjectOf({{NID_commonName, "quend-node-7"}, {NID_commonName, "quend-node-7"}}).get(),
                    key.get(), key.get()),
         false},
        {"a second, different common name",
         requestPem(subjectOf({{NID_commonName, "quend-node-7"}, {NID_commonName, "quend-admin-root"}}).get(),
                    key.get(), key.get()),
         false},
        {"no common name", requestPem(subjectOf({{NID_organizationName, "x"}}).get(), key.get(), key.get()),
         false},
        {"signed by another key", requestPem(cnSubject("quend-node-7").get(), key.get(), other.get()), false},
        // Verification then fails with -1 rather than 0.
        {"signed by a key of another type", requestPem(cnSubject("quend-node-7").get(), key.get(), ed.get()),
         false},
        {"empty text", "", false},
        {"not PEM", "quend-node-7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is validated against node 7, so the name check reads "quend-node-7" as the
        // only match.
        Status s = validateNodeCsr(c.pem, 7);
        EXPECT_EQ(s.ok(), c.ok);
        if (!s.ok()) {
            EXPECT_EQ(s.error(), Error::InvalidCertificateRequest);
        }
    }
    // A request cut short.
    std::string good = requestPem(cnSubject("quend-node-7").get(), key.get(), key.get());
    // Half of a valid request: the PEM is cut mid-body and must not parse.
    EXPECT_EQ(validateNodeCsr(good.substr(0, good.size() / 2), 7).error(), Error::InvalidCertificateRequest);
    // A certificate's PEM is not a request.
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // The memory BIO's data is not NUL-terminated, so the view below is built from the pointer and
    // length that BIO_get_mem_data returns.
    PEM_write_bio_X509(bio.get(), pki().certs["node1"].get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    EXPECT_EQ(validateNodeCsr(std::string_view(data, std::size_t(n)), 1).error(),
              Error::InvalidCertificateRequest);
}

// Only keys the members can use, with a request signed by a sound digest,
// pass; each refusal is the error of the rule it broke, which has words for
// the issuer's log.
TEST_F(TlsTest, CertificateRequestStrength) {
    struct Case {
        const char* key;
        support::RequestSigning how;
        std::optional<Error> refused;
    };
    // The key is checked before the digest: rsa:1024 signed with MD5 fails as WeakCertificateKey,
    // not WeakRequestDigest. The two EdDSA kinds carry no digest choice, so their RequestSigning
    // is left empty.
    const Case cases[] = {
        {"rsa:512", {"SHA256"}, Error::WeakCertificateKey},
        {"rsa:1024", {"SHA256"}, Error::WeakCertificateKey},
        {"rsa:2047", {"SHA256"}, Error::WeakCertificateKey},
        {"dsa:1024", {"SHA256"}, Error::WeakCertificateKey},
        {"ec:secp112r1", {"SHA256"}, Error::WeakCertificateKey},
        {"ec:sect113r1", {"SHA256"}, Error::WeakCertificateKey},
        {"ec:secp256k1", {"SHA256"}, Error::WeakCertificateKey},
        {"ec:brainpoolP256r1", {"SHA256"}, Error::WeakCertificateKey},
        {"rsa:2048", {"MD5"}, Error::WeakRequestDigest},
        {"rsa:2048", {"SHA1"}, Error::WeakRequestDigest},
        {"rsa:2048", {"SHA224"}, Error::WeakRequestDigest},
        {"rsa:2048", {"SHA1", true}, Error::WeakRequestDigest},
        {"ec:P-256", {"SHA1"}, Error::WeakRequestDigest},
        {"rsa:1024", {"MD5"}, Error::WeakCertificateKey},
        {"rsa:2048", {"SHA256"}, {}},
        {"rsa:2048", {"SHA256", true}, {}},
        {"rsa:2048", {"SHA3-256"}, {}},
        {"ec:P-256", {"SHA256"}, {}},
        {"ec:P-384", {"SHA384"}, {}},
        {"ec:P-521", {"SHA512"}, {}},
        {"ed25519", {}, {}},
        {"ed448", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.how.digest + (c.how.pss ? " PSS" : ""));
        auto key = support::keyOfKind(c.key);
        ASSERT_NE(key, nullptr);
        Status s =
            validateNodeCsr(support::requestPemSigned(cnSubject("quend-node-7").get(), key.get(), c.how), 7);
        if (!c.refused) {
            EXPECT_TRUE(s.ok()) << errorName(s.error());
            continue;
        }
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), *c.refused) << errorName(s.error());
        // Each strength refusal has a rule text for the log; the plain parse error below has none.
        EXPECT_FALSE(requestStrengthRule(s.error()).empty());
    }
    EXPECT_TRUE(requestStrengthRule(Error::InvalidCertificateRequest).empty());
}

// Returns openssl verify's exit status, with stdout discarded; 127 means exec failed, and -1 means
// the child was ended by a signal.
int runOpensslVerify(const std::string& ca, const std::string& cert) {
    auto out = support::runChild([&] {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execlp("openssl", "openssl", "verify", "-CAfile", ca.c_str(), cert.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    });
    return out.exited ? out.status : -1;
}

Owned<X509> parseCert(std::string_view pem) {
    // The BIO only reads pem's bytes, and the returned certificate is null if they do not parse.
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

TEST_F(TlsTest, IssuedCertificates) {
    Pki& p = pki();
    auto key = newKey();
    // The subject has an organisation as well as the common name, and the issued certificate must
    // carry both unchanged.
    auto subject = subjectOf({{NID_organizationName, "quend"}, {NID_commonName, "quend-node-5"}});
    // The request asks for CA powers; nothing of it may be copied.
    std::string csr = requestPem(subject.get(), key.get(), key.get(), /*ask_for_ca=*/true);
    // The key is saved so the end of this test can build a client context from the issued
    // certificate.
    writeKey(p.key("issued"), key.get());

    struct Case {
        const char* ca;
        std::uint64_t serial;
        std::uint64_t expected_serial;
    };
    // A requested serial of 0 comes out as 1, the largest 64-bit value is kept as it is, and
    // "caed" checks issuing with the other CA.
    const Case cases[] = {
        {"ca", 0, 1}, {"ca", 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull}, {"caed", 42, 42}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ca);
        auto pem = issueNodeCertificate(csr, 5, p.pem(c.ca), p.key(c.ca), c.serial);
        ASSERT_TRUE(pem.ok()) << errorName(pem.error());
        ASSERT_TRUE(pem->text().starts_with("-----BEGIN CERTIFICATE-----"));
        Owned<X509> cert = parseCert(pem->text());
        ASSERT_NE(cert, nullptr);

        EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
        std::uint64_t serial = 0;
        // ASN1_INTEGER_get_uint64 returns 1 only when the serial fits in 64 bits and is not
        // negative.
        ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert.get())), 1);
        EXPECT_EQ(serial, c.expected_serial);
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), subject.get()), 0);
        EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(p.certs[c.ca].get())),
                  0);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);

        int days = 0, secs = 0;
        ASSERT_EQ(
            ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
        // The validity spans 365 days and 60 seconds. notBefore is set about a minute in the past,
        // so the 60 extra seconds keep the full 365 days after the issue time.
        EXPECT_EQ(days, 365);
        EXPECT_EQ(secs, 60);
        ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert.get())), 1);
        EXPECT_EQ(days, 0);
        // Measured from now, notBefore is about -60 s: for example secs = -58 gives |2| <= 5,
        // which allows for a slow test.
        EXPECT_LE(std::abs(secs + 60), 5);

        // Exactly three extensions, in this order, so the CA extension asked for in the request
        // was not copied.
        ASSERT_EQ(X509_get_ext_count(cert.get()), 3);
        const int nids[] = {NID_basic_constraints, NID_key_usage, NID_ext_key_usage};
        const int critical[] = {1, 1, 0};
        for (int i = 0; i < 3; i++) {
            X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
            EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), nids[i]);
            EXPECT_EQ(X509_EXTENSION_get_critical(ext), critical[i]);
        }
        // X509_check_ca returns 0 for a certificate that cannot act as a CA.
        EXPECT_EQ(X509_check_ca(cert.get()), 0);
        EXPECT_EQ(X509_get_key_usage(cert.get()), std::uint32_t(KU_DIGITAL_SIGNATURE));
        EXPECT_EQ(X509_get_extended_key_usage(cert.get()), std::uint32_t(XKU_SSL_SERVER | XKU_SSL_CLIENT));

        std::string path = p.path("issued.pem");
        writeCert(path, cert.get());
        // The certificate chains only to its own issuer: verification succeeds against it and
        // fails against "ca2".
        EXPECT_EQ(runOpensslVerify(p.pem(c.ca), path), 0);
        EXPECT_NE(runOpensslVerify(p.pem("ca2"), path), 0);
    }

    // The issued certificate and the request's key make a member that other
    // members accept under its name.
    auto pem = issueNodeCertificate(csr, 5, p.pem("ca"), p.key("ca"), 9);
    ASSERT_TRUE(pem.ok());
    writeCert(p.path("issued.pem"), parseCert(pem->text()).get());
    Context server_ctx = serverContext("node1");
    auto client_ctx = Context::initClient({p.path("issued.pem"), p.key("issued"), p.pem("ca")});
    ASSERT_TRUE(client_ctx.ok()) << errorName(client_ctx.error());
    auto [link, client, server] = connectOurs(*client_ctx, server_ctx);
    ASSERT_TRUE(server->ok()) << errorName(server->error());
    EXPECT_EQ(parseNodeCommonName(server->stream().peerCommonName()), 5u);
}

// Every kind of key the issuer signs makes a certificate that a member
// accepts from a client and presents as a server, over TLS 1.3.
TEST_F(TlsTest, MembersUseEveryKindOfKeyTheIssuerSigns) {
    Pki& p = pki();
    Context member_server = serverContext("node1");
    Context member_client = clientContext("node1");
    // Each kind gets a fresh key and a certificate for node 5. kind.pem and kind.key are
    // overwritten on every pass, so each context reads only the current kind.
    for (const char* kind : {"rsa:2048", "ec:P-256", "ec:P-384", "ec:P-521", "ed25519", "ed448"}) {
        SCOPED_TRACE(kind);
        auto key = support::keyOfKind(kind);
        ASSERT_NE(key, nullptr);
        auto pem = issueNodeCertificate(requestPem(cnSubject("quend-node-5").get(), key.get(), key.get()), 5,
                                        p.pem("ca"), p.key("ca"), 9);
        ASSERT_TRUE(pem.ok()) << errorName(pem.error());
        writeCert(p.path("kind.pem"), parseCert(pem->text()).get());
        writeKey(p.key("kind"), key.get());
        auto as_client = Context::initClient({p.path("kind.pem"), p.key("kind"), p.pem("ca")});
        ASSERT_TRUE(as_client.ok()) << errorName(as_client.error());
        auto as_server = Context::initServer({p.path("kind.pem"), p.key("kind"), p.pem("ca")});
        ASSERT_TRUE(as_server.ok()) << errorName(as_server.error());
        {
            // The inner block ends this connection before the reverse direction reuses the names
            // link, client and server.
            auto [link, client, server] = connectOurs(*as_client, member_server);
            ASSERT_TRUE(server->ok()) << errorName(server->error());
            EXPECT_EQ(parseNodeCommonName(server->stream().peerCommonName()), 5u);
        }
        auto [link, client, server] = connectOurs(member_client, *as_server);
        ASSERT_TRUE(client->ok()) << errorName(client->error());
        EXPECT_EQ(parseNodeCommonName(client->stream().peerCommonName()), 5u);
    }
}

TEST_F(TlsTest, IssuingFailures) {
    Pki& p = pki();
    auto key = newKey();
    std::string csr = requestPem(cnSubject("quend-node-5").get(), key.get(), key.get());
    std::string long_path(4096, 'a');
    struct Case {
        const char* name;
        std::string csr;
        std::uint32_t node;
        std::string ca_cert, ca_key;
        Error issue_error;
        // Problems with the issuer's files fail issuing as CertificateIssueFailed but fail
        // validateIssuer as TlsCredentials. Over-long paths are NameTooLong in both. Request
        // problems leave the issuer files valid.
        std::optional<Error> validate_error; // of validateIssuer on the same files, none when fine
    };
    const Case cases[] = {
        {"CA key of another CA", csr, 5, p.pem("ca"), p.key("ca2"), Error::CertificateIssueFailed,
         Error::TlsCredentials},
        {"CA key is a node's", csr, 5, p.pem("ca"), p.key("node1"), Error::CertificateIssueFailed,
         Error::TlsCredentials},
        {"missing CA key", csr, 5, p.pem("ca"), p.path("none.key"), Error::CertificateIssueFailed,
         Error::TlsCredentials},
        {"missing CA certificate", csr, 5, p.path("none.pem"), p.key("ca"), Error::CertificateIssueFailed,
         Error::TlsCredentials},
        {"encrypted CA key", csr, 5, p.pem("ca"), p.path("ca-encrypted.key"), Error::CertificateIssueFailed,
         Error::TlsCredentials},
        {"CA certificate path of 4096 bytes", csr, 5, long_path, p.key("ca"), Error::NameTooLong,
         Error::NameTooLong},
        {"CA key path of 4096 bytes", csr, 5, p.pem("ca"), long_path, Error::NameTooLong, Error::NameTooLong},
        {"request for another node", csr, 6, p.pem("ca"), p.key("ca"), Error::InvalidCertificateRequest, {}},
        {"request not signed by its key",
         requestPem(cnSubject("quend-node-5").get(), key.get(), p.keys["node1"].get()),
         5,
         p.pem("ca"),
         p.key("ca"),
         Error::InvalidCertificateRequest,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Serial 1 is arbitrary; every case must fail before a serial matters.
        auto r = issueNodeCertificate(c.csr, c.node, c.ca_cert, c.ca_key, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.issue_error) << errorName(r.error());
        Status v = validateIssuer(c.ca_cert, c.ca_key);
        if (c.validate_error) {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error(), *c.validate_error) << errorName(v.error());
        } else {
            EXPECT_TRUE(v.ok());
        }
    }
    // The other CA's certificate and key also pass validateIssuer, matching the issuing that
    // succeeded with it above.
    EXPECT_TRUE(validateIssuer(p.pem("caed"), p.key("caed")).ok());
}

} // namespace
} // namespace quend::tls
