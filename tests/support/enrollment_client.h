// An enrolling node as the tests play it: a fresh P-256 key and a
// certificate request for "quend-node-<id>", an enrollment request body,
// and one exchange with a member over TLS without a client certificate
// (the member's certificate checked against the cluster CA): the hello of
// kind enrollment, the request, the one answer frame; and an enrollment
// connection that sends its hello and then goes quiet.
//
// Every read has a receive time-out, so an exchange never waits forever.
// Assertions report through GoogleTest, so only tests include this.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "codec/digest.h"
#include "support/test_pki.h"

namespace quend::support {

using TokenBytes = std::array<std::uint8_t, 32>;

// The token of a reply's 64 hex digits.
inline std::optional<TokenBytes> tokenFromHex(const std::string& hex) {
    if (hex.size() != 64) return std::nullopt;
    TokenBytes t{};
    for (std::size_t i = 0; i < 32; i++) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        t[i] = std::uint8_t(hi << 4 | lo);
    }
    return t;
}

// A node's new key and its certificate request, for `common_name` (by
// default the node's own name), signed by that key.
struct NodeRequest {
    Owned<EVP_PKEY> key;
    std::string csr_pem;
};
inline NodeRequest nodeRequest(std::uint32_t node_id, std::string common_name = "") {
    if (common_name.empty()) common_name = "quend-node-" + std::to_string(node_id);
    NodeRequest r;
    r.key = newKey();
    r.csr_pem = requestPem(cnSubject(common_name).get(), r.key.get(), r.key.get());
    return r;
}

template <class T> void appendLe(std::string& out, T value, std::size_t width = sizeof(T)) {
    for (std::size_t i = 0; i < width; i++)
        out.push_back(char(std::uint8_t(value >> (8 * i))));
}

// The enrollment request body: token, node id, database id, length, PEM.
inline std::string enrollmentRequestBody(const TokenBytes& token, std::uint32_t node_id,
                                         unsigned __int128 database_id, const std::string& csr_pem) {
    std::string b(token.begin(), token.end());
    appendLe(b, node_id);
    appendLe(b, database_id, 16);
    appendLe(b, std::uint32_t(csr_pem.size()));
    return b + csr_pem;
}

// A whole frame: 4-byte length (kind byte + body), kind, body.
inline std::string frameBytes(std::uint8_t kind, const std::string& body) {
    std::string f;
    appendLe(f, std::uint32_t(body.size() + 1));
    f.push_back(char(kind));
    return f + body;
}

// The 31-byte hello of an enrolling node.
inline std::string enrollmentHello(std::uint32_t node_id, unsigned __int128 database_id) {
    std::string b;
    appendLe(b, std::uint16_t(10));
    b.push_back(char(2));
    appendLe(b, node_id);
    appendLe(b, database_id, 16);
    appendLe(b, std::uint64_t(0));
    return frameBytes(1, b);
}

// The member's answer.
struct EnrollmentAnswer {
    bool refused = true;
    std::string raw; // the whole frame as received
    std::uint32_t node_id = 0;
    unsigned __int128 database_id = 0;
    std::uint64_t configuration_id = 0;
    digest::Digest registry_digest{};
    std::string certificate_pem;
};

// Reads an answer frame from its bytes; none when they are no answer.
inline std::optional<EnrollmentAnswer> parseEnrollmentAnswer(const std::string& frame) {
    if (frame.size() < 6 || std::uint8_t(frame[4]) != 24) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; i++)
        length |= std::uint32_t(std::uint8_t(frame[i])) << (8 * i);
    if (length + 4 != frame.size()) return std::nullopt;
    EnrollmentAnswer a;
    a.raw = frame;
    const std::string body = frame.substr(5);
    if (body == std::string(1, '\x01')) return a;
    if (body.size() <= 61 || body[0] != 0) return std::nullopt;
    auto le = [&](std::size_t at, std::size_t width) {
        unsigned __int128 v = 0;
        for (std::size_t i = 0; i < width; i++)
            v |= (unsigned __int128)std::uint8_t(body[at + i]) << (8 * i);
        return v;
    };
    a.refused = false;
    a.node_id = std::uint32_t(le(1, 4));
    a.database_id = le(5, 16);
    a.configuration_id = std::uint64_t(le(21, 8));
    for (std::size_t i = 0; i < 32; i++)
        a.registry_digest[i] = std::uint8_t(body[29 + i]);
    a.certificate_pem = body.substr(61);
    return a;
}

// A TLS client that presents no certificate and trusts `ca_pem` only.
inline Owned<SSL_CTX> enrollmentClientContext(const std::string& ca_pem) {
    Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(ctx.get(), ca_pem.c_str(), nullptr) != 1)
        return nullptr;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// While it lives, a write by this thread to a connection the member closed
// first fails with EPIPE and the signal it raises is discarded, as the
// member's own TLS writes do: plain OpenSSL writes with write(2), which
// would kill the test process.
struct PipeSignalHeld {
    sigset_t pipe{}, old{};
    PipeSignalHeld() {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
    }
    ~PipeSignalHeld() {
        const timespec none{0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
};

// A TLS connection to 127.0.0.1:`port` whose every read and write gives up
// after `timeout_ms`, with the member's certificate verified.
struct TlsLink {
    int fd = -1;
    Owned<SSL> ssl;

    TlsLink() = default;
    TlsLink(TlsLink&& o) noexcept : fd(std::exchange(o.fd, -1)), ssl(std::move(o.ssl)) {}
    ~TlsLink() {
        ssl.reset();
        if (fd >= 0) ::close(fd);
    }
    bool ok() const { return ssl != nullptr; }
    bool write(const std::string& bytes) {
        PipeSignalHeld held;
        return SSL_write(ssl.get(), bytes.data(), int(bytes.size())) == int(bytes.size());
    }
    // The descriptor, kept open; the TLS state is dropped without a close
    // notification, so the member sees a connection that just goes quiet.
    int release() {
        ssl.reset();
        return std::exchange(fd, -1);
    }
};

inline TlsLink connectTls(SSL_CTX* ctx, std::uint16_t port, int timeout_ms) {
    TlsLink link;
    link.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (link.fd < 0) return link;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(link.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(link.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(link.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return link;
    PipeSignalHeld held;
    Owned<SSL> ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), link.fd) != 1 || SSL_connect(ssl.get()) != 1) return link;
    if (SSL_get_verify_result(ssl.get()) != X509_V_OK) return link;
    link.ssl = std::move(ssl);
    return link;
}

// An enrollment connection that sends its hello, then `more`, and then
// nothing: its descriptor, left open, or -1 when the connection or the
// handshake failed.
inline int openEnrollmentHello(SSL_CTX* ctx, std::uint16_t port, std::uint32_t node_id,
                               unsigned __int128 database_id, const std::string& more = "",
                               int timeout_ms = 5000) {
    TlsLink link = connectTls(ctx, port, timeout_ms);
    if (!link.ok() || !link.write(enrollmentHello(node_id, database_id) + more)) return -1;
    return link.release();
}

// One enrollment over TLS to 127.0.0.1:`port`, trusting `ca_pem` only and
// presenting no certificate.
// None when the connection, the handshake or the answer failed.
inline std::optional<EnrollmentAnswer> enrollOverTls(std::uint16_t port, const std::string& ca_pem,
                                                     const TokenBytes& token, std::uint32_t node_id,
                                                     unsigned __int128 database_id,
                                                     const std::string& csr_pem, int timeout_ms = 5000) {
    Owned<SSL_CTX> ctx = enrollmentClientContext(ca_pem);
    if (!ctx) return std::nullopt;
    TlsLink link = connectTls(ctx.get(), port, timeout_ms);
    if (!link.ok()) return std::nullopt;
    const std::string out = enrollmentHello(node_id, database_id) +
                            frameBytes(23, enrollmentRequestBody(token, node_id, database_id, csr_pem));
    if (!link.write(out)) return std::nullopt;

    // The answer: its header, then as many bytes as it announces (bounded
    // by the largest answer).
    std::string in;
    char buf[16384];
    std::size_t want = 5;
    while (in.size() < want && in.size() < 5 + 61 + 65536) {
        int n = SSL_read(link.ssl.get(), buf, int(std::min<std::size_t>(sizeof buf, want - in.size())));
        if (n <= 0) break;
        in.append(buf, std::size_t(n));
        if (in.size() == 5) {
            std::uint32_t length = 0;
            for (int i = 0; i < 4; i++)
                length |= std::uint32_t(std::uint8_t(in[i])) << (8 * i);
            want = 4 + std::size_t(length);
        }
    }
    {
        PipeSignalHeld held;
        SSL_shutdown(link.ssl.get());
    }
    return parseEnrollmentAnswer(in);
}

} // namespace quend::support
