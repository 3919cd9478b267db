// The small files of a data directory that the node itself reads and writes:
// "identity" (written only here, always by the durable replace), "JOIN"
// (read here, written by whatever prepares a joining member), and the
// key-value text reader both share with "PENDING-OP".
//
// "identity" is exactly five lines, each ended by a newline:
//   format=3 / node_id=<decimal> / database_id=<32 lowercase hex digits>
//   / configuration_id=<decimal> / role=<role name>
// A value that does not parse is refused rather than defaulted: a member
// that misreads its identity would join the wrong database.
#include <fcntl.h>

#include <charconv>
#include <cstdio>

#include "codec/encoding.h"
#include "node/node.h"
#include "storage/durability.h"

namespace quend::node {

namespace {

std::string_view trim(std::string_view s) {
    auto junk = [](char c) { return c == ' ' || c == '\r'; };
    while (!s.empty() && junk(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && junk(s.back()))
        s.remove_suffix(1);
    return s;
}

// 1 to 32 hexadecimal digits, either case.
std::optional<U128> parseHex128(std::string_view s) {
    if (s.empty() || s.size() > 32) return std::nullopt;
    U128 v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = (v << 4) | U128(d);
    }
    return v;
}

} // namespace

std::optional<std::string_view> manifestValue(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const std::size_t eq = line.find('=');
        if (line.empty() || eq == std::string_view::npos) continue;
        if (line.substr(0, eq) == key) return trim(line.substr(eq + 1));
    }
    return std::nullopt;
}

std::array<char, 32> idHex(U128 id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::array<char, 32> out;
    for (int i = 31; i >= 0; i--) {
        out[std::size_t(i)] = digits[unsigned(id & 0xf)];
        id >>= 4;
    }
    return out;
}

std::array<char, 32> batchIdHex(U128 id) {
    std::array<std::uint8_t, 16> bytes;
    for (auto& b : bytes) {
        b = std::uint8_t(id);
        id >>= 8;
    }
    std::array<char, 32> out;
    encoding::hexEncode(bytes, out);
    return out;
}

std::string identityText(const Identity& identity) {
    const auto hex = idHex(identity.database_id);
    std::string text = "format=3\nnode_id=" + std::to_string(identity.node_id) + "\ndatabase_id=";
    text.append(hex.data(), hex.size());
    text += "\nconfiguration_id=" + std::to_string(identity.configuration_id) + "\nrole=";
    text += identity.role.name();
    text += "\n";
    return text;
}

Status writeIdentity(io::Runtime& rt, const io::Fd& dir, const Identity& identity) {
    const std::string text = identityText(identity);
    return atomicWriteFile(rt, dir, identity_name,
                           {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Result<Identity> parseIdentity(std::string_view text) {
    auto format = manifestValue(text, "format");
    if (!format) return Error::CorruptIdentity;
    if (*format != "3") return Error::UnsupportedIdentityVersion;
    auto node_id = manifestValue(text, "node_id");
    auto database_id = manifestValue(text, "database_id");
    auto configuration_id = manifestValue(text, "configuration_id");
    auto role = manifestValue(text, "role");
    if (!node_id || !database_id || !configuration_id || !role) return Error::CorruptIdentity;
    Identity out;
    auto n = parseDecimal<std::uint32_t>(*node_id);
    auto d = parseHex128(*database_id);
    auto c = parseDecimal<std::uint64_t>(*configuration_id);
    auto r = roles::Role::parse(*role);
    if (!n || !d || !c || !r.ok()) return Error::CorruptIdentity;
    out.node_id = *n;
    out.database_id = *d;
    out.configuration_id = *c;
    out.role = r.value();
    return out;
}

Result<JoinDescriptor> parseJoin(std::string_view text) {
    auto format = manifestValue(text, "format");
    auto database_id = manifestValue(text, "database_id");
    auto configuration_id = manifestValue(text, "configuration_id");
    auto digest = manifestValue(text, "registry_digest");
    if (!format || *format != "1" || !database_id || !configuration_id || !digest)
        return Error::CorruptJoinDescriptor;
    JoinDescriptor out;
    auto d = parseHex128(*database_id);
    auto c = parseDecimal<std::uint64_t>(*configuration_id);
    if (!d || !c || digest->size() != 64 || !encoding::hexDecode(*digest, out.registry_digest))
        return Error::CorruptJoinDescriptor;
    out.database_id = *d;
    out.configuration_id = *c;
    return out;
}

Result<std::optional<std::string>> readSmallFile(io::Runtime& rt, const io::Fd& dir, const char* name,
                                                 std::size_t limit, Error too_long) {
    auto f = rt.openFile(&dir, name, O_RDONLY);
    if (!f.ok()) {
        if (f.error() == Error::FileNotFound) return std::optional<std::string>();
        return f.error();
    }
    // One byte past the limit tells a file that is too long from one that
    // fills it exactly; cut at the limit it would parse as something else.
    std::string text(limit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        auto span = std::span(reinterpret_cast<std::uint8_t*>(text.data()) + got, text.size() - got);
        const std::size_t n = QD_TRY_VALUE(rt.readAt(f.value(), span, got));
        if (n == 0) break;
        got += n;
    }
    if (got > limit) return too_long;
    text.resize(got);
    return std::optional<std::string>(std::move(text));
}

Status atomicWriteFile(io::Runtime& rt, const io::Fd& dir, const char* name,
                       std::span<const std::uint8_t> bytes) {
    return durability::atomicWriteFile(rt, dir, name, bytes);
}

Status durableDeleteFile(io::Runtime& rt, const io::Fd& dir, const char* name) {
    return durability::durableDeleteFile(rt, dir, name);
}

} // namespace quend::node
