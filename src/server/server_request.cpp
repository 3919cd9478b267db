// The client request as the server reads it: one JSON object whose members
// have fixed types, typed-v1 parameter values, and typed result cells.
//
// Parsing is strict where the protocol is: exactly one object, no repeated
// member name, nesting at most 32 levels, valid UTF-8, integers exact and in
// their member's range, every listed member of its listed type, "op"
// required. Members not listed are ignored and a JSON null counts as
// absent. Everything the request holds is copied into its own arena, so the
// parser's memory is released before the request is served.
//
// A finite real cell is written so that it reads back to the same double:
// the shortest round-trip text, with ".0" added when it would otherwise read
// as an integer. Infinities and NaN have no JSON number and travel as the
// 16 hexadecimal digits of their bits.
#include <charconv>
#include <cmath>
#include <cstring>

#include "codec/encoding.h"
#include "codec/json.h"
#include "server/server.h"

namespace quend::server {

namespace {

using json::Value;

Result<std::string_view> copyText(Arena& arena, std::string_view text) {
    auto bytes = QD_TRY_VALUE(arena.copy({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Each reader leaves `out` as it is for null and fails with
// MalformedRequest for a value of another type or out of range.
Status readString(Arena& arena, const Value& v, std::optional<std::string_view>& out) {
    if (v.isNull()) return okStatus();
    auto s = v.string();
    if (!s) return Error::MalformedRequest;
    out = QD_TRY_VALUE(copyText(arena, *s));
    return okStatus();
}

template <class T> Status readUnsigned(const Value& v, std::optional<T>& out) {
    if (v.isNull()) return okStatus();
    auto n = v.uint64();
    if (!n || *n > std::numeric_limits<T>::max()) return Error::MalformedRequest;
    out = T(*n);
    return okStatus();
}

Status readInt64(const Value& v, std::optional<std::int64_t>& out) {
    if (v.isNull()) return okStatus();
    auto n = v.int64();
    if (!n) return Error::MalformedRequest;
    out = *n;
    return okStatus();
}

Status readDouble(const Value& v, std::optional<double>& out) {
    if (v.isNull()) return okStatus();
    auto n = v.real();
    if (!n) return Error::MalformedRequest;
    out = *n;
    return okStatus();
}

Status readBool(const Value& v, std::optional<bool>& out) {
    if (v.isNull()) return okStatus();
    auto b = v.boolean();
    if (!b) return Error::MalformedRequest;
    out = *b;
    return okStatus();
}

Result<WireParam> readParam(Arena& arena, const Value& v) {
    if (!v.isObject()) return Error::MalformedRequest;
    WireParam p;
    std::optional<std::string_view> t;
    Status done = v.forEachMember([&](std::string_view name, const Value& member) -> Status {
        if (name == "t") return readString(arena, member, t);
        if (name == "i") return readInt64(member, p.i);
        if (name == "r") return readDouble(member, p.r);
        if (name == "v") return readString(arena, member, p.v);
        return okStatus();
    });
    QD_TRY(done);
    if (!t) return Error::MalformedRequest;
    p.t = *t;
    return p;
}

Result<std::span<const WireParam>> readParams(Arena& arena, const Value& v) {
    std::size_t count = QD_TRY_VALUE(v.arraySize());
    auto params = QD_TRY_VALUE(arena.array<WireParam>(count));
    std::size_t i = 0;
    QD_TRY(v.forEachElement([&](const Value& element) -> Status {
        params[i++] = QD_TRY_VALUE(readParam(arena, element));
        return okStatus();
    }));
    return std::span<const WireParam>(params);
}

Status readMember(Arena& arena, Request& r, std::string_view name, const Value& v, bool& has_op) {
    if (name == "op") {
        std::optional<std::string_view> op;
        QD_TRY(readString(arena, v, op));
        if (op) {
            r.op = *op;
            has_op = true;
        }
        return okStatus();
    }
    if (name == "session") return readUnsigned(v, r.session);
    if (name == "sql") return readString(arena, v, r.sql);
    if (name == "level") return readString(arena, v, r.level);
    if (name == "applied") return readUnsigned(v, r.applied);
    if (name == "sequence") return readUnsigned(v, r.sequence);
    if (name == "leader") return readBool(v, r.leader);
    if (name == "delay_ms") return readUnsigned(v, r.delay_ms);
    if (name == "timeout_ms") return readUnsigned(v, r.timeout_ms);
    if (name == "freshness_ms") return readUnsigned(v, r.freshness_ms);
    if (name == "retain") return readUnsigned(v, r.retain);
    if (name == "name") return readString(arena, v, r.name);
    if (name == "node_id") return readUnsigned(v, r.node_id);
    if (name == "ttl_seconds") return readUnsigned(v, r.ttl_seconds);
    if (name == "operation") return readUnsigned(v, r.operation);
    if (name == "expected_config") return readUnsigned(v, r.expected_config);
    if (name == "old_node") return readUnsigned(v, r.old_node);
    if (name == "new_node") return readUnsigned(v, r.new_node);
    if (name == "endpoint") return readString(arena, v, r.endpoint);
    if (name == "fts_table") return readString(arena, v, r.fts_table);
    if (name == "vec_table") return readString(arena, v, r.vec_table);
    if (name == "text") return readString(arena, v, r.text);
    if (name == "embedding") return readString(arena, v, r.embedding);
    if (name == "k") return readUnsigned(v, r.k);
    if (name == "candidate_count") return readUnsigned(v, r.candidate_count);
    if (name == "fusion") return readString(arena, v, r.fusion);
    if (name == "text_weight") return readDouble(v, r.text_weight);
    if (name == "vector_weight") return readDouble(v, r.vector_weight);
    if (name == "metadata_table") return readString(arena, v, r.metadata_table);
    if (name == "metadata_id_column") return readString(arena, v, r.metadata_id_column);
    if (name == "format") return readString(arena, v, r.format);
    if (v.isNull()) return okStatus();
    if (name == "metadata_columns") {
        std::size_t count = QD_TRY_VALUE(v.arraySize());
        auto columns = QD_TRY_VALUE(arena.array<std::string_view>(count));
        std::size_t i = 0;
        QD_TRY(v.forEachElement([&](const Value& element) -> Status {
            std::optional<std::string_view> s;
            if (element.isNull()) return Error::MalformedRequest;
            QD_TRY(readString(arena, element, s));
            columns[i++] = *s;
            return okStatus();
        }));
        r.metadata_columns = std::span<const std::string_view>(columns);
        return okStatus();
    }
    if (name == "params") {
        r.params = QD_TRY_VALUE(readParams(arena, v));
        return okStatus();
    }
    if (name == "param_batch") {
        std::size_t count = QD_TRY_VALUE(v.arraySize());
        auto rows = QD_TRY_VALUE(arena.array<std::span<const WireParam>>(count));
        std::size_t i = 0;
        QD_TRY(v.forEachElement([&](const Value& element) -> Status {
            rows[i++] = QD_TRY_VALUE(readParams(arena, element));
            return okStatus();
        }));
        r.param_batch = std::span<const std::span<const WireParam>>(rows);
        return okStatus();
    }
    return okStatus();
}

void appendHexBits(json::JsonBuffer& out, double d) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    static constexpr char hex[] = "0123456789abcdef";
    char text[16];
    for (int i = 15; i >= 0; i--, bits >>= 4)
        text[i] = hex[bits & 15];
    out.append({text, sizeof text});
}

} // namespace

Result<std::unique_ptr<ParsedRequest>> parseRequest(std::span<const std::uint8_t> body) {
    auto parsed = std::unique_ptr<ParsedRequest>(new (std::nothrow) ParsedRequest);
    if (!parsed) return Error::OutOfMemory;
    auto document = json::parseObject(body, max_request_depth);
    if (!document.ok())
        return document.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::MalformedRequest;
    bool has_op = false;
    Status read = document->root().forEachMember([&](std::string_view name, const Value& v) -> Status {
        return readMember(parsed->arena, parsed->request, name, v, has_op);
    });
    if (!read.ok()) return read.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::MalformedRequest;
    if (!has_op) return Error::MalformedRequest;
    return parsed;
}

bool isOperation(std::span<const std::uint8_t> body, std::string_view name) {
    auto parsed = parseRequest(body);
    return parsed.ok() && parsed.value()->request.op == name;
}

Result<std::vector<prepared::Value>> decodeWireParams(Arena& arena, std::span<const WireParam> params) {
    std::vector<prepared::Value> values;
    values.reserve(params.size());
    for (const WireParam& p : params) {
        if (p.t == "null") {
            values.push_back(prepared::Value::nullValue());
        } else if (p.t == "int") {
            if (!p.i) return Error::BadParam;
            values.push_back(prepared::Value::ofInteger(*p.i));
        } else if (p.t == "real") {
            if (!p.r) return Error::BadParam;
            values.push_back(prepared::Value::ofReal(*p.r));
        } else if (p.t == "text") {
            if (!p.v) return Error::BadParam;
            values.push_back(prepared::Value::ofText(*p.v));
        } else if (p.t == "blob") {
            if (!p.v || p.v->size() % 4 != 0) return Error::BadParam;
            auto out = QD_TRY_VALUE(arena.array<std::uint8_t>(encoding::base64DecodedMaxSize(p.v->size())));
            auto n = encoding::base64Decode(*p.v, out);
            if (!n) return Error::BadParam;
            values.push_back(prepared::Value::ofBlob(out.first(*n)));
        } else {
            return Error::BadParam;
        }
    }
    return values;
}

void writeTypedCell(json::JsonBuffer& out, const prepared::Value& value) {
    char buf[32];
    switch (value.tag) {
    case prepared::Value::Tag::null_value:
        out.append("null");
        return;
    case prepared::Value::Tag::integer: {
        auto r = std::to_chars(buf, buf + sizeof buf, value.integer);
        out.append("{\"t\":\"i\",\"i\":");
        out.append({buf, std::size_t(r.ptr - buf)});
        out.push('}');
        return;
    }
    case prepared::Value::Tag::real: {
        double d = value.real;
        if (!std::isfinite(d)) {
            out.append("{\"t\":\"r\",\"x\":\"");
            appendHexBits(out, d);
            out.append("\"}");
            return;
        }
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        std::string_view text(buf, std::size_t(r.ptr - buf));
        out.append("{\"t\":\"r\",\"r\":");
        out.append(text);
        if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
        out.push('}');
        return;
    }
    case prepared::Value::Tag::text:
        out.append("{\"t\":\"t\",\"v\":");
        json::writeJsonString(out, value.text());
        out.push('}');
        return;
    case prepared::Value::Tag::blob: {
        auto bytes = value.bytes;
        out.append("{\"t\":\"b\",\"v\":\"");
        // Encoded in pieces through a stack buffer: a blob may be large.
        constexpr std::size_t piece = 3 * 256;
        char text[4 * 256];
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            auto part = bytes.subspan(at, std::min(piece, bytes.size() - at));
            std::size_t m = encoding::base64EncodedSize(part.size());
            encoding::base64Encode(part, {text, m});
            out.append({text, m});
        }
        out.append("\"}");
        return;
    }
    }
}

} // namespace quend::server
