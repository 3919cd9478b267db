// TLS contexts, blocking TLS streams and the certificate identities of the
// cluster: members and clients authenticate each other with mutual TLS 1.3
// and certificates issued by one cluster CA.
//
// A peer is trusted when its chain verifies against the configured CA file
// and its subject common name is what the caller expects: "quend-node-" and a
// decimal node id for a member, "quend-admin-" and a short name for an
// administrator. No server-name indication, host-name check, ALPN or cipher
// list is involved. The system's default trust store is never loaded, and an
// encrypted private key is refused rather than prompting on a terminal.
//
// A context is created once and shared by every thread that opens
// connections with it. A stream belongs to the thread of its connection; it
// does not own its socket, which the owner closes after the stream is
// dropped. A write on a stream whose peer has gone away fails with an error:
// SIGPIPE is held back for the calling thread around every TLS call that may
// write, so the host process is never killed by it.
//
// Issuing: an enrolling node's certificate request must be signed by the key
// it carries and name exactly that node; the issued certificate takes the
// request's subject and key, the CA as issuer, a 365-day validity and three
// fixed extensions (CA:FALSE, digitalSignature, serverAuth and clientAuth),
// never any extension of the request.
#pragma once

#include <openssl/types.h>

struct ssl_method_st;

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "transport/wire.h"

namespace quend::tls {

// A configured path must fit a 4096-byte buffer with its terminating NUL.
inline constexpr std::size_t path_capacity = 4096;
// A captured common name is 0..63 bytes; longer names are cut to 63.
inline constexpr std::size_t common_name_capacity = 64;
inline constexpr std::string_view node_name_prefix = "quend-node-";
inline constexpr std::string_view admin_name_prefix = "quend-admin-";
inline constexpr std::size_t max_admin_name = 32;
// The largest certificate an enrollment answer can carry.
inline constexpr std::size_t max_certificate_pem = 65'536;
inline constexpr long certificate_validity_seconds = 31'536'000;
inline constexpr long certificate_backdate_seconds = 60;

using NameBuffer = std::array<char, common_name_capacity>;

struct Config {
    std::string_view cert_path; // own certificate chain, PEM
    std::string_view key_path;  // its private key, PEM, unencrypted
    std::string_view ca_path;   // the trusted CA certificates, PEM
};

// One SSL_CTX, TLS 1.3 at least, trusting only `ca_path`.
class Context {
  public:
    // Client side: the server's certificate is required.
    static Result<Context> initClient(const Config& config);
    // Member side: the peer's certificate is required.
    static Result<Context> initServer(const Config& config);
    // Member side with enrollment: a peer may come without a certificate.
    static Result<Context> initEnrollmentServer(const Config& config);

    Context() = default;
    Context(Context&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
    Context& operator=(Context&& o) noexcept;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { deinit(); }

    void deinit();
    SSL_CTX* raw() const { return ctx_; }

  private:
    static Result<Context> initCommon(const ssl_method_st* method, const Config& config,
                                      bool require_peer_certificate);
    SSL_CTX* ctx_ = nullptr;
};

// One blocking TLS connection over an already connected socket, with the
// peer's common name. It buffers nothing itself: tls::reader and tls::writer
// put it under the buffered reader and writer every connection uses (64 KiB
// buffers each).
class Stream {
  public:
    // Client handshake; the server must present a certificate.
    static Result<Stream> connect(const Context& context, int socket);
    // Server handshake; the client must present a certificate.
    static Result<Stream> accept(const Context& context, int socket);
    // Server handshake; a client without a certificate is let in with an
    // empty peer name, but a certificate without a common name is not.
    static Result<Stream> acceptOptionalPeer(const Context& context, int socket);

    Stream() = default;
    Stream(Stream&& o) noexcept;
    Stream& operator=(Stream&& o) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { deinit(); }

    // The peer's common name, 1..63 bytes, or empty when it presented no
    // certificate. The bytes are as the certificate holds them.
    std::string_view peerCommonName() const { return {peer_name_.data(), peer_name_len_}; }
    bool hasPeerCertificate() const { return peer_name_len_ != 0; }

    // Some bytes, at least one: one SSL_read. EndOfStream on an orderly TLS
    // close, ReadFailed on anything else.
    Result<std::size_t> readSome(std::span<std::uint8_t> out);
    // Every byte, or WriteFailed.
    Status writeAll(std::span<const std::uint8_t> bytes);

    // The same two as wire::ReadFn and wire::WriteFn; `stream` is the
    // Stream, which must then stay where it is.
    static Result<std::size_t> streamImpl(void* stream, std::span<std::uint8_t> out);
    static Status drainImpl(void* stream, std::span<const std::uint8_t> bytes);

    // Sends the close notification without waiting for the peer's, then
    // frees the connection. The socket stays open.
    void deinit();

  private:
    static Result<Stream> handshake(const Context& context, int socket, bool client, bool require_peer);

    SSL* ssl_ = nullptr;
    bool failed_ = false; // a fatal error: no close notification may follow
    NameBuffer peer_name_{};
    std::size_t peer_name_len_ = 0;
};

// The stream as the source of a buffered reader and the sink of a buffered
// writer over caller-owned buffers. The stream must stay where it is while
// they are in use.
wire::Reader reader(Stream& stream, std::span<std::uint8_t> buffer);
wire::Writer writer(Stream& stream, std::span<std::uint8_t> buffer);

// "quend-node-" and the decimal id, written into `buffer`.
std::string_view nodeCommonName(NameBuffer& buffer, std::uint32_t node_id);
// A peer link's check: the peer's common name is exactly
// nodeCommonName(node_id), byte for byte, else TlsPeerUnverified.
Status verifyPeerNode(std::string_view common_name, std::uint32_t node_id);
// The node id a common name names, or nothing. After the prefix an optional
// "+" and "_" between digits are tolerated; 0 and values above 2^32-1 are not.
std::optional<std::uint32_t> parseNodeCommonName(std::string_view name);
// The administrator name (after the prefix, 1..32 bytes of a-z, 0-9, "-").
std::optional<std::string_view> parseAdminCommonName(std::string_view name);

// Start-up check of an enrollment issuer: both files readable, the key
// unencrypted and matching the certificate. TlsCredentials otherwise.
// Frees what OpenSSL keeps for the calling thread (its error queue among
// it). A detached thread calls it before it counts itself out: OpenSSL
// would free it only at thread exit, which may come after the process
// has been told everything is done.
void releaseThreadState();

Status validateIssuer(std::string_view ca_cert_path, std::string_view ca_key_path);

// A certificate request signed by the key it carries, with exactly one
// common name, equal to the node's name: InvalidCertificateRequest
// otherwise. Then a key and a signature digest strong enough
// (request_strength.h): WeakCertificateKey or WeakRequestDigest otherwise.
Status validateNodeCsr(std::string_view csr_pem, std::uint32_t node_id);

// The PEM text of an issued certificate, owned by the caller.
struct CertificatePem {
    std::unique_ptr<char[]> bytes;
    std::size_t len = 0;

    std::string_view text() const { return {bytes.get(), len}; }
};

// Signs a node certificate for a valid request. The request's errors pass
// through; a path too long is NameTooLong; every other failure, a CA key that
// does not match its certificate included, is CertificateIssueFailed. A
// serial of 0 becomes 1.
Result<CertificatePem> issueNodeCertificate(std::string_view csr_pem, std::uint32_t node_id,
                                            std::string_view ca_cert_path, std::string_view ca_key_path,
                                            std::uint64_t serial);

} // namespace quend::tls
