// The small pieces every reply of the server is written with. Member names
// and the server's own texts (roles, phases, states, error names) are fixed
// ASCII, so writing them cannot fail; client texts go through
// `writeJsonString` instead.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/invariant.h"
#include "server/server.h"

namespace quend::server::reply {

inline void appendU64(JsonBuffer& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append({buf, std::size_t(r.ptr - buf)});
}

inline void appendI64(JsonBuffer& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append({buf, std::size_t(r.ptr - buf)});
}

inline void appendBool(JsonBuffer& out, bool v) { out.append(v ? "true" : "false"); }

inline void appendOptionalU64(JsonBuffer& out, std::optional<std::uint64_t> v) {
    if (v)
        appendU64(out, *v);
    else
        out.append("null");
}

// A text of this system's own: always ASCII.
inline void fixedText(JsonBuffer& out, std::string_view text) {
    Status written = writeJsonString(out, text);
    QD_ASSERT(written.ok());
}

inline void fixedError(JsonBuffer& out, std::string_view code, std::string_view message) {
    Status written = writeErrorResponse(out, code, message);
    QD_ASSERT(written.ok());
}

// An error's name, or null.
inline void appendOptionalErrorName(JsonBuffer& out, std::optional<Error> error) {
    if (error)
        fixedText(out, errorName(*error));
    else
        out.append("null");
}

// ,"name": for a member after the first.
inline void key(JsonBuffer& out, std::string_view name) {
    out.push(',');
    out.push('"');
    out.append(name);
    out.append("\":");
}

} // namespace quend::server::reply
