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
// A finite real cell is written so that it reads back to the same double.
// Infinities and NaN have no JSON number and travel as the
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
using server::JsonBuffer;

Result<std::string_view> copyText(Arena& arena, std::string_view text) {
    auto bytes = QD_TRY_VALUE(arena.copy({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Each reader leaves `out` as it is for an absent member or a null and
// fails with MalformedJson for a value of another type or out of range.
Status readString(Arena& arena, const std::optional<Value>& v, std::optional<std::string_view>& out) {
    if (!v || v->isNull()) return okStatus();
    out = QD_TRY_VALUE(copyText(arena, QD_TRY_VALUE(v->string())));
    return okStatus();
}

Status readU64(const std::optional<Value>& v, std::optional<std::uint64_t>& out) {
    if (!v || v->isNull()) return okStatus();
    out = QD_TRY_VALUE(v->u64());
    return okStatus();
}

Status readU32(const std::optional<Value>& v, std::optional<std::uint32_t>& out) {
    if (!v || v->isNull()) return okStatus();
    out = QD_TRY_VALUE(v->u32());
    return okStatus();
}

Status readI64(const std::optional<Value>& v, std::optional<std::int64_t>& out) {
    if (!v || v->isNull()) return okStatus();
    out = QD_TRY_VALUE(v->i64());
    return okStatus();
}

Status readReal(const std::optional<Value>& v, std::optional<double>& out) {
    if (!v || v->isNull()) return okStatus();
    out = QD_TRY_VALUE(v->real());
    return okStatus();
}

Status readBool(const std::optional<Value>& v, std::optional<bool>& out) {
    if (!v || v->isNull()) return okStatus();
    out = QD_TRY_VALUE(v->boolean());
    return okStatus();
}

Result<WireParam> readParam(Arena& arena, const Value& v) {
    json::Object o = QD_TRY_VALUE(v.object());
    WireParam p;
    std::optional<std::string_view> t;
    QD_TRY(readString(arena, o.find("t"), t));
    if (!t) return Error::MalformedJson;
    p.t = *t;
    QD_TRY(readI64(o.find("i"), p.i));
    QD_TRY(readReal(o.find("r"), p.r));
    QD_TRY(readString(arena, o.find("v"), p.v));
    return p;
}

Result<std::span<const WireParam>> readParams(Arena& arena, const Value& v) {
    json::Array a = QD_TRY_VALUE(v.array());
    auto params = QD_TRY_VALUE(arena.array<WireParam>(a.size()));
    std::size_t i = 0;
    for (auto it = a.begin(); it != a.end(); ++it)
        params[i++] = QD_TRY_VALUE(readParam(arena, *it));
    return std::span<const WireParam>(params);
}

Status readRequest(Arena& arena, const json::Object& o, Request& r) {
    std::optional<std::string_view> op;
    QD_TRY(readString(arena, o.find("op"), op));
    if (!op) return Error::MalformedJson;
    r.op = *op;
    QD_TRY(readU64(o.find("session"), r.session));
    QD_TRY(readString(arena, o.find("sql"), r.sql));
    QD_TRY(readString(arena, o.find("level"), r.level));
    QD_TRY(readU64(o.find("applied"), r.applied));
    QD_TRY(readU64(o.find("sequence"), r.sequence));
    QD_TRY(readBool(o.find("leader"), r.leader));
    QD_TRY(readU64(o.find("delay_ms"), r.delay_ms));
    QD_TRY(readU64(o.find("timeout_ms"), r.timeout_ms));
    QD_TRY(readU64(o.find("freshness_ms"), r.freshness_ms));
    QD_TRY(readU64(o.find("retain"), r.retain));
    QD_TRY(readString(arena, o.find("name"), r.name));
    QD_TRY(readU32(o.find("node_id"), r.node_id));
    QD_TRY(readU64(o.find("ttl_seconds"), r.ttl_seconds));
    QD_TRY(readU64(o.find("operation"), r.operation));
    QD_TRY(readU64(o.find("expected_config"), r.expected_config));
    QD_TRY(readU32(o.find("old_node"), r.old_node));
    QD_TRY(readU32(o.find("new_node"), r.new_node));
    QD_TRY(readString(arena, o.find("endpoint"), r.endpoint));
    QD_TRY(readString(arena, o.find("fts_table"), r.fts_table));
    QD_TRY(readString(arena, o.find("vec_table"), r.vec_table));
    QD_TRY(readString(arena, o.find("text"), r.text));
    QD_TRY(readString(arena, o.find("embedding"), r.embedding));
    QD_TRY(readU32(o.find("k"), r.k));
    QD_TRY(readU32(o.find("candidate_count"), r.candidate_count));
    QD_TRY(readString(arena, o.find("fusion"), r.fusion));
    QD_TRY(readReal(o.find("text_weight"), r.text_weight));
    QD_TRY(readReal(o.find("vector_weight"), r.vector_weight));
    QD_TRY(readString(arena, o.find("metadata_table"), r.metadata_table));
    QD_TRY(readString(arena, o.find("metadata_id_column"), r.metadata_id_column));
    QD_TRY(readString(arena, o.find("format"), r.format));
    if (auto v = o.find("metadata_columns"); v && !v->isNull()) {
        json::Array a = QD_TRY_VALUE(v->array());
        auto columns = QD_TRY_VALUE(arena.array<std::string_view>(a.size()));
        std::size_t i = 0;
        for (auto it = a.begin(); it != a.end(); ++it)
            columns[i++] = QD_TRY_VALUE(copyText(arena, QD_TRY_VALUE((*it).string())));
        r.metadata_columns = std::span<const std::string_view>(columns);
    }
    if (auto v = o.find("params"); v && !v->isNull()) r.params = QD_TRY_VALUE(readParams(arena, *v));
    if (auto v = o.find("param_batch"); v && !v->isNull()) {
        json::Array a = QD_TRY_VALUE(v->array());
        auto rows = QD_TRY_VALUE(arena.array<std::span<const WireParam>>(a.size()));
        std::size_t i = 0;
        for (auto it = a.begin(); it != a.end(); ++it)
            rows[i++] = QD_TRY_VALUE(readParams(arena, *it));
        r.param_batch = std::span<const std::span<const WireParam>>(rows);
    }
    return okStatus();
}

void appendHexBits(JsonBuffer& out, double d) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    static constexpr char hex[] = "0123456789abcdef";
    char text[16];
    for (int i = 15; i >= 0; i--, bits >>= 4)
        text[i] = hex[bits & 15];
    out.append({text, sizeof text});
}

} // namespace

Result<std::unique_ptr<ParsedRequest>> parseRequest(std::span<const std::uint8_t> body,
                                                    std::size_t capacity) {
    auto parsed = std::unique_ptr<ParsedRequest>(new (std::nothrow) ParsedRequest);
    if (!parsed) return Error::OutOfMemory;
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // The parse reads past the end of the body: in place when the buffer
    // has the room, else through a padded copy.
    auto document = capacity >= body.size() + json::padding
                        ? json::Document::parse(std::as_bytes(std::span(body.data(), capacity)), body.size())
                        : json::Document::parseText(text);
    if (!document.ok()) return document.error();
    QD_TRY(readRequest(parsed->arena, document->root(), parsed->request));
    return parsed;
}

bool isOperation(std::span<const std::uint8_t> body, std::string_view name) {
    auto parsed = parseRequest(body, body.size());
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

Status writeTypedCell(JsonBuffer& out, const prepared::Value& value) {
    switch (value.tag) {
    case prepared::Value::Tag::null_value:
        out.append("null");
        break;
    case prepared::Value::Tag::integer: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, value.integer);
        out.append("{\"t\":\"i\",\"i\":");
        out.append({buf, std::size_t(r.ptr - buf)});
        out.push('}');
        break;
    }
    case prepared::Value::Tag::real:
        if (!std::isfinite(value.real)) {
            out.append("{\"t\":\"r\",\"x\":\"");
            appendHexBits(out, value.real);
            out.append("\"}");
        } else {
            out.append("{\"t\":\"r\",\"r\":");
            writeJsonReal(out, value.real);
            out.push('}');
        }
        break;
    case prepared::Value::Tag::text:
        out.append("{\"t\":\"t\",\"v\":");
        QD_TRY(writeJsonString(out, value.text()));
        out.push('}');
        break;
    case prepared::Value::Tag::blob: {
        out.append("{\"t\":\"b\",\"v\":\"");
        // Encoded in pieces through a stack buffer: a blob may be large.
        constexpr std::size_t piece = 3 * 256;
        char text[4 * 256];
        for (std::size_t at = 0; at < value.bytes.size(); at += piece) {
            auto part = value.bytes.subspan(at, std::min(piece, value.bytes.size() - at));
            std::size_t n = encoding::base64EncodedSize(part.size());
            encoding::base64Encode(part, {text, n});
            out.append({text, n});
        }
        out.append("\"}");
        break;
    }
    }
    return okStatus();
}

} // namespace quend::server
