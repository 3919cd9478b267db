// The enrollment token store (the format and rules are in enrollment.h).
#include "server/enrollment.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "codec/domain_tags.h"
#include "codec/encoding.h"
#include "platform/random.h"
#include "storage/durability.h"

namespace quend::enrollment {

namespace {

// ".issue-" + 16 hex digits + ".tmp" and a NUL.
using TempName = std::array<char, 7 + 16 + 4 + 1>;

// One byte past a record tells a longer file from a valid one.
inline constexpr std::size_t read_limit = record_size + 1;

// Fields of a record whose length is already checked: a short read is a
// broken invariant, not bad input.
template <class T> T must(Result<T> r) {
    QD_ASSERT(r.ok());
    return std::move(r).value();
}

Result<TempName> freshTempName() {
    std::array<std::uint8_t, 8> random_bytes{};
    QD_TRY(random::fill(random_bytes));
    TempName name{};
    constexpr std::string_view prefix = ".issue-", suffix = ".tmp";
    std::copy(prefix.begin(), prefix.end(), name.begin());
    encoding::hexEncode(random_bytes, std::span<char>(name.data() + prefix.size(), 16));
    std::copy(suffix.begin(), suffix.end(), name.begin() + prefix.size() + 16);
    name.back() = '\0';
    return name;
}

// Writes, syncs and closes the temporary file; the caller removes it on a
// failure.
Status writeTempFile(io::Runtime& rt, const io::Fd& dir, const char* name, const Record& record) {
    io::Fd file = QD_TRY_VALUE(
        rt.openFile(&dir, name, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW, token_file_mode));
    const auto bytes = record.encode();
    QD_TRY(rt.writeAll(file, bytes, 0));
    QD_TRY(rt.sync(file));
    return okStatus();
}

// The pending file's bytes, at most read_limit of them; FileNotFound when
// there is none. Anything but a regular file is read as nothing valid.
Result<std::size_t> readPending(io::Runtime& rt, const io::Fd& dir, const char* name,
                                std::span<std::uint8_t, read_limit> out) {
    io::Fd file = QD_TRY_VALUE(rt.openFile(&dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st = QD_TRY_VALUE(rt.status(file));
    if (!S_ISREG(st.st_mode)) return std::size_t(0);
    std::size_t filled = 0;
    // Each pass reads at least one byte or stops: at most read_limit passes.
    while (filled < out.size()) {
        std::size_t n = QD_TRY_VALUE(rt.readAt(file, std::span(out).subspan(filled), filled));
        if (n == 0) break;
        filled += n;
    }
    return filled;
}

} // namespace

std::array<std::uint8_t, record_size> Record::encode() const {
    QD_ASSERT(node_id != 0 && issuer_node_id != 0 && database_id != 0 && expires_unix_seconds != 0);
    std::array<std::uint8_t, record_size> out{};
    types::Cursor c(out);
    c.bytes(record_magic);
    c.int_<std::uint16_t>(record_version);
    c.int_<std::uint32_t>(node_id);
    c.int_<std::uint32_t>(issuer_node_id);
    c.int_<U128>(database_id);
    c.int_<std::uint64_t>(expires_unix_seconds);
    c.bytes(secret_hash);
    QD_ASSERT(c.offset == record_size);
    return out;
}

Result<Record> Record::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != record_size) return Error::InvalidToken;
    types::ReadCursor in(bytes);
    auto magic = must(in.take(record_magic.size()));
    if (!std::equal(magic.begin(), magic.end(), record_magic.begin())) return Error::InvalidToken;
    if (must(in.int_<std::uint16_t>()) != record_version) return Error::InvalidToken;
    Record r;
    r.node_id = must(in.int_<std::uint32_t>());
    r.issuer_node_id = must(in.int_<std::uint32_t>());
    r.database_id = must(in.int_<U128>());
    r.expires_unix_seconds = must(in.int_<std::uint64_t>());
    auto hash = must(in.take(r.secret_hash.size()));
    std::copy(hash.begin(), hash.end(), r.secret_hash.begin());
    QD_ASSERT(in.remaining() == 0);
    if (r.node_id == 0 || r.issuer_node_id == 0 || r.database_id == 0 || r.expires_unix_seconds == 0)
        return Error::InvalidToken;
    return r;
}

digest::Digest secretHash(std::span<const std::uint8_t, secret_size> token) {
    static_assert(domain_tags::enrollment_secret.size() == 29);
    digest::Sha256 h;
    h.update(domain_tags::enrollment_secret);
    h.update(token);
    return h.finish();
}

TokenName tokenName(const digest::Digest& secret_hash, TokenState state) {
    TokenName name{};
    encoding::hexEncode(secret_hash, std::span<char>(name.data(), 64));
    std::string_view suffix = state == TokenState::pending ? ".pending" : ".used";
    std::copy(suffix.begin(), suffix.end(), name.begin() + 64);
    name[64 + suffix.size()] = '\0';
    return name;
}

void wipe(std::span<std::uint8_t> bytes) {
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

IssuedToken::IssuedToken(IssuedToken&& o) noexcept
    : expires_unix_seconds(o.expires_unix_seconds), secret(o.secret) {
    wipe(o.secret);
}

IssuedToken& IssuedToken::operator=(IssuedToken&& o) noexcept {
    if (this != &o) {
        expires_unix_seconds = o.expires_unix_seconds;
        secret = o.secret;
        wipe(o.secret);
    }
    return *this;
}

IssuedToken::~IssuedToken() { wipe(secret); }

Result<IssuedToken> issueTokenAt(io::Runtime& rt, std::string_view directory, std::uint32_t node_id,
                                 std::uint32_t issuer_node_id, U128 database_id, std::uint64_t ttl_seconds,
                                 std::uint64_t now_unix_seconds) {
    // 1. Nothing to bind a token to, or no usable clock.
    if (node_id == 0 || issuer_node_id == 0 || database_id == 0 || now_unix_seconds == 0 ||
        ttl_seconds > UINT64_MAX - now_unix_seconds)
        return Error::InvalidToken;

    // 2. The token directory, owner-only on every issue whatever it was.
    const std::string path(directory);
    io::Fd data_dir = QD_TRY_VALUE(rt.openDir(nullptr, path.c_str()));
    Status made = rt.makeDir(&data_dir, tokens_dir_name, tokens_dir_mode);
    if (!made.ok() && made.error() != Error::PathAlreadyExists) return made.error();
    // A directory made now is durable only once its parent is synced.
    if (made.ok()) QD_TRY(durability::directoryFsync(rt, data_dir));
    io::Fd dir = QD_TRY_VALUE(rt.openDir(&data_dir, tokens_dir_name));
    QD_TRY(rt.changeMode(dir, tokens_dir_mode));

    // 3. The secret and the name it gives.
    IssuedToken issued;
    QD_TRY(random::fill(issued.secret));
    issued.expires_unix_seconds = now_unix_seconds + ttl_seconds;
    Record record;
    record.node_id = node_id;
    record.issuer_node_id = issuer_node_id;
    record.database_id = database_id;
    record.expires_unix_seconds = issued.expires_unix_seconds;
    record.secret_hash = secretHash(issued.secret);
    const TokenName pending = tokenName(record.secret_hash, TokenState::pending);

    // 4-5. The record under a temporary name of its own.
    const TempName temp = QD_TRY_VALUE(freshTempName());
    if (Status written = writeTempFile(rt, dir, temp.data(), record); !written.ok()) {
        // Created or not (O_EXCL may have met a stranger's file of that
        // name, which is then no concern of ours and stays).
        if (written.error() != Error::PathAlreadyExists) (void)rt.unlink(&dir, temp.data());
        return written.error();
    }

    // 6. Into place, never over an existing token file.
    if (Status moved = rt.renameNoReplace(&dir, temp.data(), &dir, pending.data()); !moved.ok()) {
        (void)rt.unlink(&dir, temp.data());
        return moved.error() == Error::PathAlreadyExists ? Error::InvalidToken : moved.error();
    }

    // 7. Durable before the token is handed out.
    QD_TRY(durability::directoryFsync(rt, dir));
    return issued;
}

Result<IssuedToken> issueToken(io::Runtime& rt, std::string_view directory, std::uint32_t node_id,
                               std::uint32_t issuer_node_id, U128 database_id, std::uint64_t ttl_seconds) {
    return issueTokenAt(rt, directory, node_id, issuer_node_id, database_id, ttl_seconds,
                        rt.realtimeNanos() / 1'000'000'000);
}

Status consumeTokenAt(io::Runtime& rt, std::string_view directory,
                      std::span<const std::uint8_t, secret_size> token, std::uint32_t node_id,
                      std::uint32_t own_node_id, U128 database_id, std::uint64_t now_unix_seconds) {
    // 1. The names the presented token gives.
    const digest::Digest hash = secretHash(token);
    const TokenName pending = tokenName(hash, TokenState::pending);
    const TokenName used = tokenName(hash, TokenState::used);

    // 2. No token directory: nothing was ever issued here.
    const std::string path(directory);
    io::Fd data_dir = QD_TRY_VALUE(rt.openDir(nullptr, path.c_str()));
    auto opened = rt.openDir(&data_dir, tokens_dir_name);
    if (!opened.ok()) return opened.error() == Error::FileNotFound ? Error::InvalidToken : opened.error();
    io::Fd dir = std::move(opened.value());

    // 3. The pending file.
    std::array<std::uint8_t, read_limit> bytes{};
    auto read = readPending(rt, dir, pending.data(), bytes);
    if (!read.ok()) {
        if (read.error() != Error::FileNotFound) return read.error();
        auto was_used = rt.exists(&dir, used.data());
        return was_used.ok() && *was_used ? Error::TokenUsed : Error::InvalidToken;
    }

    // 4-5. A valid record for this very token, all 32 bytes compared.
    const Record record = QD_TRY_VALUE(Record::decode(std::span(bytes).first(*read)));
    if (!digest::equalConstantTime(record.secret_hash, hash)) return Error::InvalidToken;

    // 6-7. Issued here, for this node and cluster, and not expired.
    if (record.node_id != node_id || record.issuer_node_id != own_node_id ||
        record.database_id != database_id)
        return Error::TokenIdentityMismatch;
    if (now_unix_seconds == 0 || now_unix_seconds >= record.expires_unix_seconds) return Error::TokenExpired;

    // 8. One consumer wins the rename; the other finds the name taken or the
    // pending file gone.
    if (Status moved = rt.renameNoReplace(&dir, pending.data(), &dir, used.data()); !moved.ok()) {
        if (moved.error() == Error::PathAlreadyExists || moved.error() == Error::FileNotFound)
            return Error::TokenUsed;
        return moved.error();
    }

    // 9.
    return durability::directoryFsync(rt, dir);
}

Status consumeToken(io::Runtime& rt, std::string_view directory,
                    std::span<const std::uint8_t, secret_size> token, std::uint32_t node_id,
                    std::uint32_t own_node_id, U128 database_id) {
    return consumeTokenAt(rt, directory, token, node_id, own_node_id, database_id,
                          rt.realtimeNanos() / 1'000'000'000);
}

} // namespace quend::enrollment
