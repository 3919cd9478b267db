// Digests and checksums: SHA-256 (one-shot and streaming), HMAC-SHA256 and
// the CRC-32 of journal records.
//
// SHA-256 and HMAC come from OpenSSL's libcrypto, CRC-32 from zlib (the
// IEEE 802.3 polynomial: crc32("123456789") is 0xCBF43926). Every domain
// separated digest of the system starts with a tag from domain_tags.h; the
// functions here add none of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace quend::digest {

using Digest = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Digest sha256(std::span<const std::uint8_t> bytes);

// Streaming SHA-256. Owns its OpenSSL context; move-only.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view s) { update(bytesOf(s)); }
    Digest finish();

  private:
    void* ctx_;
};

// Streaming HMAC-SHA256 over a key of any length.
class HmacSha256 {
  public:
    explicit HmacSha256(std::span<const std::uint8_t> key);
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view s) { update(bytesOf(s)); }
    Digest finish();

  private:
    void* ctx_;
};

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Compares two byte strings in time that depends only on their length.
bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

std::uint32_t crc32(std::span<const std::uint8_t> bytes);
std::uint32_t crc32Update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

} // namespace quend::digest
