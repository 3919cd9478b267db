/*
 * Wraps OpenSSL's SHA-256 and HMAC-SHA256 and zlib's CRC-32 behind span-based calls. The algorithm
 * handles are fetched once into function-local statics and shared by every context. Each Sha256 or
 * HmacSha256 owns one OpenSSL context, kept as void* and cast back by mdCtx and macCtx. A hash
 * goes through construction, any number of update calls, then one finish that fills a 32-byte
 * Digest; the one-shot functions run that same sequence. OpenSSL failures go to QD_ASSERT, not to
 * the caller.
 */
#include "codec/digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

namespace quend::digest {

namespace {

// Fetched once: an implicit fetch per hash costs a provider lookup each time.
const EVP_MD* sha256Md() {
    // As a function-local static this fetch runs once, even under concurrent first calls, and
    // nothing frees it, so the handle lasts for the whole process.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    QD_ASSERT(md != nullptr);
    return md;
}

EVP_MAC* hmacMac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    QD_ASSERT(mac != nullptr);
    return mac;
}

EVP_MD_CTX* mdCtx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
EVP_MAC_CTX* macCtx(void* p) { return static_cast<EVP_MAC_CTX*>(p); }

} // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    QD_ASSERT(ctx_ != nullptr);
    QD_ASSERT(EVP_DigestInit_ex2(mdCtx(ctx_), sha256Md(), nullptr) == 1);
}

Sha256::~Sha256() { EVP_MD_CTX_free(mdCtx(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    QD_ASSERT(EVP_DigestUpdate(mdCtx(ctx_), bytes.data(), bytes.size()) == 1);
}

Digest Sha256::finish() {
    Digest d{};
    unsigned int n = 0;
    QD_ASSERT(EVP_DigestFinal_ex(mdCtx(ctx_), d.data(), &n) == 1);
    QD_ASSERT(n == d.size());
    return d;
}

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) : ctx_(EVP_MAC_CTX_new(hmacMac())) {
    QD_ASSERT(ctx_ != nullptr);
    // A mutable array because the parameter constructor takes a non-const char pointer; params
    // refers to it, so it must outlive EVP_MAC_init.
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is legal for HMAC; OpenSSL wants a non-null pointer.
    static const std::uint8_t empty = 0;
    QD_ASSERT(EVP_MAC_init(macCtx(ctx_), key.empty() ? &empty : key.data(), key.size(), params) == 1);
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(macCtx(ctx_)); }

void HmacSha256::update(std::span<const std::uint8_t> bytes) {
    QD_ASSERT(EVP_MAC_update(macCtx(ctx_), bytes.data(), bytes.size()) == 1);
}

Digest HmacSha256::finish() {
    Digest d{};
    std::size_t n = 0;
    // The context is not initialised again after this, so each object hashes exactly one message.
    QD_ASSERT(EVP_MAC_final(macCtx(ctx_), d.data(), &n, d.size()) == 1);
    QD_ASSERT(n == d.size());
    return d;
}

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    HmacSha256 h(key);
    h.update(data);
    return h.finish();
}

bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Unequal lengths answer at once, so only the length shows in the timing; two empty spans
    // answer true without calling CRYPTO_memcmp.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::uint32_t crc32Update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    // zlib takes a 32-bit length; feed large inputs in pieces.
    std::size_t off = 0;
    while (off < bytes.size()) {
        // A 2.5 GiB span goes in as 1 GiB, 1 GiB and 0.5 GiB, each call continuing from the last
        // crc; an empty span returns `crc` unchanged.
        std::size_t n = std::min<std::size_t>(bytes.size() - off, 1u << 30);
        crc = std::uint32_t(::crc32_z(crc, bytes.data() + off, n));
        off += n;
    }
    return crc;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32Update(0, bytes); }

} // namespace quend::digest
