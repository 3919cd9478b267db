#include "transport/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>
#include <new>

#include "transport/request_strength.h"

namespace quend::tls {

namespace {

using PathBuffer = std::array<char, path_capacity>;

struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T> using Owned = std::unique_ptr<T, Free>;

// OpenSSL asks for a pass phrase through this callback. Answering with none
// makes an encrypted key fail to load; without it OpenSSL would prompt on
// the host application's terminal and wait there.
int noPassphrase(char*, int, int, void*) { return 0; }

enum class PathCopy { ok, too_long, unusable };

// A NUL-terminated copy for OpenSSL. A path with a NUL inside would name a
// different file than the configured one, so it is refused as unusable.
PathCopy copyPath(std::string_view path, PathBuffer& out) {
    if (path.size() >= out.size()) return PathCopy::too_long;
    if (path.find('\0') != std::string_view::npos) return PathCopy::unusable;
    std::copy(path.begin(), path.end(), out.begin());
    out[path.size()] = '\0';
    return PathCopy::ok;
}

// Holds SIGPIPE back for the calling thread while a TLS call may write to a
// socket whose peer is gone, then discards a SIGPIPE that the call raised.
// The write itself fails with EPIPE and is reported as an error; the host
// process is never killed by the signal. A SIGPIPE already pending before
// the call is left alone.
class SigpipeHold {
  public:
    SigpipeHold() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        QD_ASSERT(pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0);
        sigset_t pending;
        sigemptyset(&pending);
        QD_ASSERT(sigpending(&pending) == 0);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHold() {
        if (!was_pending_) {
            int saved = errno;
            sigset_t pending;
            sigemptyset(&pending);
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{};
                while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
            errno = saved;
        }
        QD_ASSERT(pthread_sigmask(SIG_SETMASK, &previous_, nullptr) == 0);
    }
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

  private:
    sigset_t pipe_;
    sigset_t previous_;
    bool was_pending_ = false;
};

// Reads a private key from a PEM file; nothing if the file cannot be read,
// holds no key or holds an encrypted one. The file is read without stdio
// buffering so that no copy of the key is left behind in a freed buffer.
Owned<EVP_PKEY> readPrivateKey(const char* path) {
    Owned<BIO> bio(BIO_new_file(path, "r"));
    if (!bio) return nullptr;
    FILE* fp = nullptr;
    if (BIO_get_fp(bio.get(), &fp) != 1 || fp == nullptr) return nullptr;
    if (setvbuf(fp, nullptr, _IONBF, 0) != 0) return nullptr;
    return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
}

Owned<X509> readCertificate(const char* path) {
    Owned<BIO> bio(BIO_new_file(path, "r"));
    if (!bio) return nullptr;
    return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
}

struct Issuer {
    Owned<X509> certificate;
    Owned<EVP_PKEY> key;
};

// The CA certificate and its key. NameTooLong for a path that does not fit;
// TlsCredentials for anything else, a key that is not the certificate's
// included (X509_check_private_key answers 1 only for a match).
Result<Issuer> loadIssuer(std::string_view ca_cert_path, std::string_view ca_key_path) {
    PathBuffer cert_path{}, key_path{};
    for (auto [path, buf] : {std::pair{ca_cert_path, &cert_path}, std::pair{ca_key_path, &key_path}}) {
        PathCopy c = copyPath(path, *buf);
        if (c == PathCopy::too_long) return Error::NameTooLong;
        if (c == PathCopy::unusable) return Error::TlsCredentials;
    }
    Issuer issuer;
    issuer.certificate = readCertificate(cert_path.data());
    if (!issuer.certificate) return Error::TlsCredentials;
    issuer.key = readPrivateKey(key_path.data());
    if (!issuer.key) return Error::TlsCredentials;
    if (X509_check_private_key(issuer.certificate.get(), issuer.key.get()) != 1) return Error::TlsCredentials;
    return issuer;
}

// The first common name of a subject as a handshake reads it: at most the
// first 63 bytes, as many as there are; -1 when there is none.
int commonNameOf(const X509_NAME* subject, NameBuffer& out) {
    out.fill(0);
    int n = X509_NAME_get_text_by_NID(subject, NID_commonName, out.data(), int(out.size()));
    QD_ASSERT(n < int(out.size()));
    return n;
}

Owned<X509_REQ> readRequest(std::string_view pem) {
    if (pem.empty() || pem.size() > std::size_t(INT_MAX)) return nullptr;
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) return nullptr;
    return Owned<X509_REQ>(PEM_read_bio_X509_REQ(bio.get(), nullptr, noPassphrase, nullptr));
}

bool addCertificateExtension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, v3, nid, value));
    if (!ext) return false;
    return X509_add_ext(cert, ext.get(), -1) == 1;
}

// Copies a memory BIO's whole content out in one read; the size must fit an
// enrollment answer.
Result<CertificatePem> bioAlloc(BIO* bio) {
    std::size_t size = BIO_ctrl_pending(bio);
    if (size < 1 || size > max_certificate_pem) return Error::OutOfMemory;
    CertificatePem pem;
    pem.bytes.reset(new (std::nothrow) char[size]);
    if (!pem.bytes) return Error::OutOfMemory;
    if (BIO_read(bio, pem.bytes.get(), int(size)) != int(size)) return Error::OutOfMemory;
    pem.len = size;
    return pem;
}

Result<CertificatePem> signNodeCertificate(std::string_view csr_pem, const Issuer& ca, std::uint64_t serial) {
    Owned<X509_REQ> req = readRequest(csr_pem);
    if (!req) return Error::CertificateIssueFailed;
    Owned<EVP_PKEY> public_key(X509_REQ_get_pubkey(req.get()));
    if (!public_key) return Error::CertificateIssueFailed;

    Owned<X509> cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Error::CertificateIssueFailed;
    Owned<ASN1_INTEGER> serial_number(ASN1_INTEGER_new());
    if (!serial_number || ASN1_INTEGER_set_uint64(serial_number.get(), serial == 0 ? 1 : serial) != 1 ||
        X509_set_serialNumber(cert.get(), serial_number.get()) != 1)
        return Error::CertificateIssueFailed;
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -certificate_backdate_seconds) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), certificate_validity_seconds))
        return Error::CertificateIssueFailed;
    const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (!subject || X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.certificate.get())) != 1 ||
        X509_set_subject_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), public_key.get()) != 1)
        return Error::CertificateIssueFailed;

    // Only these three, in this order: nothing a request asks for is copied.
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, ca.certificate.get(), cert.get(), nullptr, nullptr, 0);
    if (!addCertificateExtension(cert.get(), &v3, NID_basic_constraints, "critical,CA:FALSE") ||
        !addCertificateExtension(cert.get(), &v3, NID_key_usage, "critical,digitalSignature") ||
        !addCertificateExtension(cert.get(), &v3, NID_ext_key_usage, "serverAuth,clientAuth"))
        return Error::CertificateIssueFailed;

    EVP_PKEY* ca_key = ca.key.get();
    bool pure_signature = EVP_PKEY_is_a(ca_key, "ED25519") || EVP_PKEY_is_a(ca_key, "ED448");
    if (X509_sign(cert.get(), ca_key, pure_signature ? nullptr : EVP_sha256()) <= 0)
        return Error::CertificateIssueFailed;

    Owned<BIO> out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return Error::CertificateIssueFailed;
    return bioAlloc(out.get());
}

} // namespace

// ---- Contexts ----

Context& Context::operator=(Context&& o) noexcept {
    if (this != &o) {
        deinit();
        ctx_ = o.ctx_;
        o.ctx_ = nullptr;
    }
    return *this;
}

void Context::deinit() {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
}

Result<Context> Context::initClient(const Config& config) {
    return initCommon(TLS_client_method(), config, true);
}

Result<Context> Context::initServer(const Config& config) {
    return initCommon(TLS_server_method(), config, true);
}

Result<Context> Context::initEnrollmentServer(const Config& config) {
    return initCommon(TLS_server_method(), config, false);
}

Result<Context> Context::initCommon(const ssl_method_st* method, const Config& config,
                                    bool require_peer_certificate) {
    ERR_clear_error();
    Context c;
    c.ctx_ = SSL_CTX_new(method);
    if (!c.ctx_) return Error::TlsInit;
    if (SSL_CTX_set_min_proto_version(c.ctx_, TLS1_3_VERSION) != 1) return Error::TlsInit;
    SSL_CTX_set_default_passwd_cb(c.ctx_, noPassphrase);

    PathBuffer path{};
    auto copy = [&](std::string_view p) -> Status {
        PathCopy r = copyPath(p, path);
        if (r == PathCopy::too_long) return Error::NameTooLong;
        if (r == PathCopy::unusable) return Error::TlsCredentials;
        return okStatus();
    };
    QD_TRY(copy(config.cert_path));
    if (SSL_CTX_use_certificate_chain_file(c.ctx_, path.data()) != 1) return Error::TlsCredentials;
    QD_TRY(copy(config.key_path));
    Owned<EVP_PKEY> key = readPrivateKey(path.data());
    if (!key || SSL_CTX_use_PrivateKey(c.ctx_, key.get()) != 1) return Error::TlsCredentials;
    if (SSL_CTX_check_private_key(c.ctx_) != 1) return Error::TlsCredentials;
    // The CA file alone is trusted: the system's default store is never
    // loaded, so a certificate from any other authority is refused.
    QD_TRY(copy(config.ca_path));
    if (SSL_CTX_load_verify_locations(c.ctx_, path.data(), nullptr) != 1) return Error::TlsCredentials;
    SSL_CTX_set_verify(
        c.ctx_, SSL_VERIFY_PEER | (require_peer_certificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    return c;
}

// ---- Streams ----

Stream::Stream(Stream&& o) noexcept
    : ssl_(o.ssl_), failed_(o.failed_), peer_name_(o.peer_name_), peer_name_len_(o.peer_name_len_) {
    o.ssl_ = nullptr;
}

Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        deinit();
        new (this) Stream(std::move(o));
    }
    return *this;
}

Result<Stream> Stream::connect(const Context& context, int socket) {
    return handshake(context, socket, true, true);
}

void releaseThreadState() { OPENSSL_thread_stop(); }

Result<Stream> Stream::accept(const Context& context, int socket) {
    return handshake(context, socket, false, true);
}

Result<Stream> Stream::acceptOptionalPeer(const Context& context, int socket) {
    return handshake(context, socket, false, false);
}

Result<Stream> Stream::handshake(const Context& context, int socket, bool client, bool require_peer) {
    QD_ASSERT(context.raw() != nullptr);
    ERR_clear_error();
    Stream s;
    // Until the peer is accepted, dropping the stream frees the connection
    // without a close notification.
    s.failed_ = true;
    s.ssl_ = SSL_new(context.raw());
    if (!s.ssl_) return Error::TlsInit;
    if (SSL_set_fd(s.ssl_, socket) != 1) return Error::TlsInit;
    int rc;
    {
        SigpipeHold hold;
        rc = client ? SSL_connect(s.ssl_) : SSL_accept(s.ssl_);
    }
    if (rc != 1) return Error::TlsHandshakeFailed;
    if (SSL_get_verify_result(s.ssl_) != X509_V_OK) return Error::TlsPeerUnverified;

    Owned<X509> peer(SSL_get1_peer_certificate(s.ssl_));
    if (!peer) {
        if (require_peer) return Error::TlsPeerUnverified;
    } else {
        const X509_NAME* subject = X509_get_subject_name(peer.get());
        if (!subject) return Error::TlsPeerUnverified;
        int n = commonNameOf(subject, s.peer_name_);
        if (n <= 0) return Error::TlsPeerUnverified;
        s.peer_name_len_ = std::size_t(n);
    }
    s.failed_ = false;
    return s;
}

Result<std::size_t> Stream::readSome(std::span<std::uint8_t> out) {
    QD_ASSERT(ssl_ != nullptr);
    if (out.empty()) return std::size_t(0);
    ERR_clear_error();
    int want = int(std::min<std::size_t>(out.size(), INT_MAX));
    int n, err;
    {
        // A read may answer the peer (a key update), so it may write too.
        SigpipeHold hold;
        n = SSL_read(ssl_, out.data(), want);
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
    }
    if (n > 0) return std::size_t(n);
    if (err == SSL_ERROR_ZERO_RETURN) return Error::EndOfStream;
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) failed_ = true;
    return Error::ReadFailed;
}

Status Stream::writeAll(std::span<const std::uint8_t> bytes) {
    QD_ASSERT(ssl_ != nullptr);
    ERR_clear_error();
    SigpipeHold hold;
    while (!bytes.empty()) {
        int chunk = int(std::min<std::size_t>(bytes.size(), INT_MAX));
        int n = SSL_write(ssl_, bytes.data(), chunk);
        if (n <= 0) {
            failed_ = true;
            return Error::WriteFailed;
        }
        bytes = bytes.subspan(std::size_t(n));
    }
    return okStatus();
}

Result<std::size_t> Stream::streamImpl(void* stream, std::span<std::uint8_t> out) {
    return static_cast<Stream*>(stream)->readSome(out);
}

Status Stream::drainImpl(void* stream, std::span<const std::uint8_t> bytes) {
    return static_cast<Stream*>(stream)->writeAll(bytes);
}

wire::Reader reader(Stream& stream, std::span<std::uint8_t> buffer) {
    return wire::makeReader(&stream, Stream::streamImpl, buffer);
}

wire::Writer writer(Stream& stream, std::span<std::uint8_t> buffer) {
    return wire::makeWriter(&stream, Stream::drainImpl, buffer);
}

void Stream::deinit() {
    if (!ssl_) return;
    if (!failed_) {
        ERR_clear_error();
        SigpipeHold hold;
        (void)SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
}

// ---- Names ----

std::string_view nodeCommonName(NameBuffer& buffer, std::uint32_t node_id) {
    std::copy(node_name_prefix.begin(), node_name_prefix.end(), buffer.begin());
    char* start = buffer.data() + node_name_prefix.size();
    auto [end, ec] = std::to_chars(start, buffer.data() + buffer.size(), node_id);
    QD_ASSERT(ec == std::errc());
    return {buffer.data(), std::size_t(end - buffer.data())};
}

Status verifyPeerNode(std::string_view common_name, std::uint32_t node_id) {
    NameBuffer expected{};
    if (nodeCommonName(expected, node_id) != common_name) return Error::TlsPeerUnverified;
    return okStatus();
}

std::optional<std::uint32_t> parseNodeCommonName(std::string_view name) {
    if (name.size() <= node_name_prefix.size() || !name.starts_with(node_name_prefix)) return std::nullopt;
    std::string_view digits = name.substr(node_name_prefix.size());
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : digits) {
        if (ch == '_') continue;
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + std::uint64_t(ch - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return std::uint32_t(value);
}

std::optional<std::string_view> parseAdminCommonName(std::string_view name) {
    if (name.size() <= admin_name_prefix.size() || name.size() > admin_name_prefix.size() + max_admin_name ||
        !name.starts_with(admin_name_prefix))
        return std::nullopt;
    std::string_view admin = name.substr(admin_name_prefix.size());
    for (char ch : admin) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
        if (!ok) return std::nullopt;
    }
    return admin;
}

// ---- Enrollment certificates ----

Status validateIssuer(std::string_view ca_cert_path, std::string_view ca_key_path) {
    ERR_clear_error();
    QD_TRY(loadIssuer(ca_cert_path, ca_key_path));
    return okStatus();
}

Status validateNodeCsr(std::string_view csr_pem, std::uint32_t node_id) {
    ERR_clear_error();
    Owned<X509_REQ> req = readRequest(csr_pem);
    if (!req) return Error::InvalidCertificateRequest;
    Owned<EVP_PKEY> key(X509_REQ_get_pubkey(req.get()));
    // X509_REQ_verify answers 1 for a good signature, 0 for a bad one and
    // -1 for an error: only 1 is acceptance.
    if (!key || X509_REQ_verify(req.get(), key.get()) != 1) return Error::InvalidCertificateRequest;
    const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (!subject) return Error::InvalidCertificateRequest;
    // A second common name could be read as the identity by another reader
    // of the certificate: exactly one is allowed.
    int first = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (first < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, first) >= 0)
        return Error::InvalidCertificateRequest;
    NameBuffer name{}, expected{};
    int n = commonNameOf(subject, name);
    if (n <= 0 || std::string_view(name.data(), std::size_t(n)) != nodeCommonName(expected, node_id))
        return Error::InvalidCertificateRequest;
    return checkRequestStrength(req.get(), key.get());
}

Result<CertificatePem> issueNodeCertificate(std::string_view csr_pem, std::uint32_t node_id,
                                            std::string_view ca_cert_path, std::string_view ca_key_path,
                                            std::uint64_t serial) {
    QD_TRY(validateNodeCsr(csr_pem, node_id));
    Result<Issuer> ca = loadIssuer(ca_cert_path, ca_key_path);
    if (!ca) return ca.error() == Error::NameTooLong ? Error::NameTooLong : Error::CertificateIssueFailed;
    Result<CertificatePem> pem = signNodeCertificate(csr_pem, ca.value(), serial);
    ERR_clear_error();
    return pem;
}

} // namespace quend::tls
