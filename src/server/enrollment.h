// The enrollment token store: one small file per issued token under
// "enrollment-tokens" in the data directory, holding a digest of the token
// and never the token itself.
//
// Token: 32 random bytes, shown to the client once as 64 lowercase hex
// digits. Its secret hash is SHA-256 over the 29-byte domain tag
// (domain_tags::enrollment_secret) and the 32 bytes; the hash names the file.
//
// Record, exactly 70 bytes, little-endian:
//   0 magic "QDER" | 4 version u16 = 1 | 6 node_id u32 | 10 issuer_node_id u32
//   | 14 database_id u128 | 30 expires_unix_seconds u64 | 38 secret_hash 32
// Valid only at that length, magic and version with all four numbers
// non-zero.
//
// Life of a file: ".issue-<16 hex>.tmp" (mode 0600, created exclusively,
// written and fsynced) -> "<hash hex>.pending" (issued) -> "<hash hex>.used"
// (consumed). Both moves are renames that never replace (RENAME_NOREPLACE)
// followed by an fsync of the token directory, so a token is issued at most
// once under a name and consumed at most once: two consumers race on the
// rename and exactly one wins. Nothing removes pending or used files; a
// refused or expired pending file stays where it is. A temporary file is
// removed on every failure after it was created.
//
// Never: the token's bytes reach the disk, a log line or an error; an
// IssuedToken is released without its secret wiped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/cursor.h"
#include "base/result.h"
#include "codec/digest.h"
#include "platform/io.h"

namespace quend::enrollment {

inline constexpr char tokens_dir_name[] = "enrollment-tokens";
inline constexpr mode_t tokens_dir_mode = 0700;
inline constexpr mode_t token_file_mode = 0600;
inline constexpr std::size_t record_size = 70;
inline constexpr std::array<std::uint8_t, 4> record_magic = {'Q', 'D', 'E', 'R'};
inline constexpr std::uint16_t record_version = 1;
inline constexpr std::size_t secret_size = 32;
inline constexpr std::uint64_t default_ttl_seconds = 600;
inline constexpr std::uint64_t max_ttl_seconds = 86400;

using Secret = std::array<std::uint8_t, secret_size>;

// The token file's content.
struct Record {
    std::uint32_t node_id = 0;
    std::uint32_t issuer_node_id = 0;
    U128 database_id = 0;
    std::uint64_t expires_unix_seconds = 0;
    digest::Digest secret_hash{};

    std::array<std::uint8_t, record_size> encode() const;
    // InvalidToken unless `bytes` is one valid record.
    static Result<Record> decode(std::span<const std::uint8_t> bytes);
};

// SHA-256 over the domain tag and the token.
digest::Digest secretHash(std::span<const std::uint8_t, secret_size> token);

// "<64 hex>.pending" or "<64 hex>.used", NUL-terminated.
using TokenName = std::array<char, 64 + 8 + 1>;
enum class TokenState : std::uint8_t { pending, used };
TokenName tokenName(const digest::Digest& secret_hash, TokenState state);

// A freshly issued token. Move-only; the secret is wiped when the record is
// released or moved from.
struct IssuedToken {
    std::uint64_t expires_unix_seconds = 0;
    Secret secret{};

    IssuedToken() = default;
    IssuedToken(IssuedToken&& o) noexcept;
    IssuedToken& operator=(IssuedToken&& o) noexcept;
    IssuedToken(const IssuedToken&) = delete;
    IssuedToken& operator=(const IssuedToken&) = delete;
    ~IssuedToken();
};

// Overwrites `bytes` with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);

// Creates the pending file of a new token for `node_id` issued by
// `issuer_node_id`, valid for `ttl_seconds` from `now_unix_seconds`.
// InvalidToken for a zero id, a zero clock or an expiry past 64 bits, and
// when the pending name exists already; file errors pass through.
Result<IssuedToken> issueTokenAt(io::Runtime& rt, std::string_view directory, std::uint32_t node_id,
                                 std::uint32_t issuer_node_id, U128 database_id, std::uint64_t ttl_seconds,
                                 std::uint64_t now_unix_seconds);
// The same at the real-time clock's whole seconds.
Result<IssuedToken> issueToken(io::Runtime& rt, std::string_view directory, std::uint32_t node_id,
                               std::uint32_t issuer_node_id, U128 database_id, std::uint64_t ttl_seconds);

// Checks `token` presented for `node_id` against its pending file and marks
// it used. Errors in this order: InvalidToken (no token directory, no file,
// an invalid record, another hash), TokenUsed (the used file exists, or
// another consumer renamed it first), TokenIdentityMismatch (node, issuer or
// database differ), TokenExpired (clock zero or at or past the expiry);
// other file errors pass through.
Status consumeTokenAt(io::Runtime& rt, std::string_view directory,
                      std::span<const std::uint8_t, secret_size> token, std::uint32_t node_id,
                      std::uint32_t own_node_id, U128 database_id, std::uint64_t now_unix_seconds);
Status consumeToken(io::Runtime& rt, std::string_view directory,
                    std::span<const std::uint8_t, secret_size> token, std::uint32_t node_id,
                    std::uint32_t own_node_id, U128 database_id);

} // namespace quend::enrollment
