// The client request as the server reads it: one JSON object whose members
// have fixed types, typed-v1 parameter values, and typed result cells.
//
// Parsing is strict where the protocol is: exactly one object, no repeated
// member name, nesting at most 32 levels, valid UTF-8, integers exact and in
// their member's range, every listed member of its listed type, "op"
// required. Members not listed are ignored and a JSON null counts as
// absent.
//
// A request may be as large as a frame, so it is read in a single pass over
// the body it arrived in, without a parsed tree beside it: its strings are
// unescaped in place and used where they lie (NUL-terminated there, so the
// SQL text runs without a copy), and only its arrays take memory of their
// own: 16 bytes per typed value, 8 per batch row, and no more column names
// than the search planner takes. Those arrays are sized by a count read
// ahead, which is checked first against the bytes the array spans: a body
// of empty or foreign elements never buys more memory than valid values.
//
// A finite real cell is written so that it reads back to the same double.
// Infinities and NaN have no JSON number and travel as the
// 16 hexadecimal digits of their bits.
#include <charconv>
#include <cmath>
#include <cstring>

#include "codec/encoding.h"
#include "codec/json.h"
#include "codec/json_scan.h"
#include "search/search_api.h"
#include "server/server.h"

namespace quend::server {

namespace {

using json::Scanner;
using server::JsonBuffer;

// Each reader leaves `out` as it is for a null and fails with MalformedJson
// for a value of another type or out of range.
Status readString(Scanner& s, std::optional<std::string_view>& out) {
    if (QD_TRY_VALUE(s.peek()) == Scanner::Kind::null_value) return s.null();
    out = QD_TRY_VALUE(s.string());
    return okStatus();
}

// The number of a member that is not null, or nothing for a null.
Result<std::optional<Scanner::Number>> readNumber(Scanner& s) {
    if (QD_TRY_VALUE(s.peek()) == Scanner::Kind::null_value) {
        QD_TRY(s.null());
        return std::optional<Scanner::Number>();
    }
    return std::optional<Scanner::Number>(QD_TRY_VALUE(s.number()));
}

Status readU64(Scanner& s, std::optional<std::uint64_t>& out) {
    const auto n = QD_TRY_VALUE(readNumber(s));
    if (!n) return okStatus();
    if (n->type == Scanner::Number::Type::uint64) {
        out = n->u;
    } else {
        if (n->type != Scanner::Number::Type::int64 || n->i < 0) return Error::MalformedJson;
        out = std::uint64_t(n->i);
    }
    return okStatus();
}

Status readU32(Scanner& s, std::optional<std::uint32_t>& out) {
    std::optional<std::uint64_t> wide;
    QD_TRY(readU64(s, wide));
    if (!wide) return okStatus();
    if (*wide > UINT32_MAX) return Error::MalformedJson;
    out = std::uint32_t(*wide);
    return okStatus();
}

Status readI64(Scanner& s, std::optional<std::int64_t>& out) {
    const auto n = QD_TRY_VALUE(readNumber(s));
    if (!n) return okStatus();
    // An integer read as uint64 lies above the signed range.
    if (n->type != Scanner::Number::Type::int64) return Error::MalformedJson;
    out = n->i;
    return okStatus();
}

// Any number; a real is read bit for bit, an integer converted.
Status readReal(Scanner& s, std::optional<double>& out) {
    const auto n = QD_TRY_VALUE(readNumber(s));
    if (!n) return okStatus();
    switch (n->type) {
    case Scanner::Number::Type::int64:
        out = double(n->i);
        break;
    case Scanner::Number::Type::uint64:
        out = double(n->u);
        break;
    case Scanner::Number::Type::real:
        out = n->r;
        break;
    }
    return okStatus();
}

Status readBool(Scanner& s, std::optional<bool>& out) {
    if (QD_TRY_VALUE(s.peek()) == Scanner::Kind::null_value) return s.null();
    out = QD_TRY_VALUE(s.boolean());
    return okStatus();
}

WireParam::Type typeNamed(std::string_view t) {
    if (t == "null") return WireParam::Type::null_value;
    if (t == "int") return WireParam::Type::integer;
    if (t == "real") return WireParam::Type::real;
    if (t == "text") return WireParam::Type::text;
    if (t == "blob") return WireParam::Type::blob;
    return WireParam::Type::unknown;
}

Result<WireParam> readParam(Scanner& s) {
    QD_TRY(s.beginObject());
    std::optional<std::string_view> t, v;
    std::optional<std::int64_t> i;
    std::optional<double> r;
    std::string_view name;
    while (QD_TRY_VALUE(s.nextMember(name))) {
        if (name == "t") {
            QD_TRY(readString(s, t));
        } else if (name == "i") {
            QD_TRY(readI64(s, i));
        } else if (name == "r") {
            QD_TRY(readReal(s, r));
        } else if (name == "v") {
            QD_TRY(readString(s, v));
        } else {
            QD_TRY(s.skip());
        }
    }
    if (!t) return Error::MalformedJson;
    WireParam p;
    p.type = typeNamed(*t);
    switch (p.type) {
    case WireParam::Type::integer:
        p.present = i.has_value();
        p.i = i.value_or(0);
        break;
    case WireParam::Type::real:
        p.present = r.has_value();
        p.r = r.value_or(0);
        break;
    case WireParam::Type::text:
    case WireParam::Type::blob:
        p.present = v.has_value();
        p.v = v ? v->data() : nullptr;
        p.bytes = v ? std::uint32_t(v->size()) : 0;
        break;
    case WireParam::Type::null_value:
    case WireParam::Type::unknown:
        break;
    }
    return p;
}

// The fewest bytes a typed value takes ({"t":""}) and a row of them ([]).
constexpr std::size_t min_param_bytes = 8;
constexpr std::size_t min_row_bytes = 2;

// Whether an array's length can hold its counted elements, each at least
// `element_bytes` long and followed by a separator (a comma, or the closing
// bracket after the last), after the opening bracket, and its inner values
// at least `inner_bytes` each inside them. Counts that come from separators
// alone ("[0,,,,]") or from elements that can never be typed values
// ("[0,0,0]", "[{},{}]") fail here before any memory is sized by them, so
// the arrays of a request take at most 8 bytes per 3 of its body.
bool countsFit(const Scanner::Counts& c, std::size_t element_bytes, std::size_t inner_bytes) {
    return 1 + c.elements * (element_bytes + 1) + c.inner * inner_bytes <= c.bytes;
}

Result<std::span<const WireParam>> readParams(Scanner& s, Arena& arena) {
    if (QD_TRY_VALUE(s.peek()) != Scanner::Kind::array) return Error::MalformedJson;
    const Scanner::Counts counts = QD_TRY_VALUE(s.countElements());
    if (!countsFit(counts, min_param_bytes, 0)) return Error::MalformedJson;
    const std::size_t n = counts.elements;
    auto params = QD_TRY_VALUE(arena.array<WireParam>(n));
    QD_TRY(s.beginArray());
    std::size_t i = 0;
    while (QD_TRY_VALUE(s.nextElement())) {
        if (i == n) return Error::MalformedJson;
        params[i++] = QD_TRY_VALUE(readParam(s));
    }
    if (i != n) return Error::MalformedJson;
    return std::span<const WireParam>(params);
}

// The rows of "param_batch", their values in one array of the request.
Result<std::span<const WireRow>> readBatch(Scanner& s, Arena& arena, Request& r) {
    const Scanner::Counts counts = QD_TRY_VALUE(s.countElements());
    if (!countsFit(counts, min_row_bytes, min_param_bytes)) return Error::MalformedJson;
    const std::size_t row_count = counts.elements;
    const std::size_t value_count = counts.inner;
    auto rows = QD_TRY_VALUE(arena.array<WireRow>(row_count));
    auto values = QD_TRY_VALUE(arena.array<WireParam>(value_count));
    QD_TRY(s.beginArray());
    std::size_t i = 0, next = 0;
    while (QD_TRY_VALUE(s.nextElement())) {
        if (i == row_count || QD_TRY_VALUE(s.peek()) != Scanner::Kind::array) return Error::MalformedJson;
        const std::size_t first = next;
        QD_TRY(s.beginArray());
        while (QD_TRY_VALUE(s.nextElement())) {
            if (next == value_count) return Error::MalformedJson;
            values[next++] = QD_TRY_VALUE(readParam(s));
        }
        rows[i++] = {std::uint32_t(first), std::uint32_t(next - first)};
    }
    if (i != row_count || next != value_count) return Error::MalformedJson;
    r.batch_params = values;
    return std::span<const WireRow>(rows);
}

// The first metadata_column_limit + 1 strings of "metadata_columns", every
// one of them checked to be a string.
Result<std::span<const std::string_view>> readColumns(Scanner& s, Arena& arena) {
    const std::size_t count = QD_TRY_VALUE(s.countElements()).elements;
    const std::size_t kept = std::min(count, search_api::metadata_column_limit + 1);
    auto columns = QD_TRY_VALUE(arena.array<std::string_view>(kept));
    QD_TRY(s.beginArray());
    std::size_t i = 0;
    while (QD_TRY_VALUE(s.nextElement())) {
        if (i == count) return Error::MalformedJson;
        const std::string_view column = QD_TRY_VALUE(s.string());
        if (i < kept) columns[i] = column;
        i++;
    }
    if (i != count) return Error::MalformedJson;
    return std::span<const std::string_view>(columns);
}

// An array member that may be null.
template <class T, class Read>
Status readOptionalArray(Scanner& s, std::optional<std::span<const T>>& out, Read read) {
    const auto kind = QD_TRY_VALUE(s.peek());
    if (kind == Scanner::Kind::null_value) return s.null();
    if (kind != Scanner::Kind::array) return Error::MalformedJson;
    out = QD_TRY_VALUE(read());
    return okStatus();
}

Status readMember(Scanner& s, Arena& arena, std::string_view name, Request& r,
                  std::optional<std::string_view>& op) {
    if (name == "op") return readString(s, op);
    if (name == "session") return readU64(s, r.session);
    if (name == "sql") return readString(s, r.sql);
    if (name == "level") return readString(s, r.level);
    if (name == "applied") return readU64(s, r.applied);
    if (name == "sequence") return readU64(s, r.sequence);
    if (name == "leader") return readBool(s, r.leader);
    if (name == "delay_ms") return readU64(s, r.delay_ms);
    if (name == "timeout_ms") return readU64(s, r.timeout_ms);
    if (name == "freshness_ms") return readU64(s, r.freshness_ms);
    if (name == "retain") return readU64(s, r.retain);
    if (name == "name") return readString(s, r.name);
    if (name == "node_id") return readU32(s, r.node_id);
    if (name == "ttl_seconds") return readU64(s, r.ttl_seconds);
    if (name == "operation") return readU64(s, r.operation);
    if (name == "expected_config") return readU64(s, r.expected_config);
    if (name == "old_node") return readU32(s, r.old_node);
    if (name == "new_node") return readU32(s, r.new_node);
    if (name == "endpoint") return readString(s, r.endpoint);
    if (name == "fts_table") return readString(s, r.fts_table);
    if (name == "vec_table") return readString(s, r.vec_table);
    if (name == "text") return readString(s, r.text);
    if (name == "embedding") return readString(s, r.embedding);
    if (name == "k") return readU32(s, r.k);
    if (name == "candidate_count") return readU32(s, r.candidate_count);
    if (name == "fusion") return readString(s, r.fusion);
    if (name == "text_weight") return readReal(s, r.text_weight);
    if (name == "vector_weight") return readReal(s, r.vector_weight);
    if (name == "metadata_table") return readString(s, r.metadata_table);
    if (name == "metadata_id_column") return readString(s, r.metadata_id_column);
    if (name == "format") return readString(s, r.format);
    if (name == "metadata_columns")
        return readOptionalArray(s, r.metadata_columns, [&] { return readColumns(s, arena); });
    if (name == "params") return readOptionalArray(s, r.params, [&] { return readParams(s, arena); });
    if (name == "param_batch")
        return readOptionalArray(s, r.param_batch, [&] { return readBatch(s, arena, r); });
    return s.skip();
}

Status readRequest(Scanner& s, Arena& arena, Request& r) {
    QD_TRY(s.open());
    std::optional<std::string_view> op;
    std::string_view name;
    while (QD_TRY_VALUE(s.nextMember(name)))
        QD_TRY(readMember(s, arena, name, r, op));
    QD_TRY(s.close());
    if (!op) return Error::MalformedJson;
    r.op = *op;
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

Result<std::unique_ptr<ParsedRequest>> parseRequest(wire::Bytes body) {
    auto parsed = std::unique_ptr<ParsedRequest>(new (std::nothrow) ParsedRequest);
    if (!parsed) return Error::OutOfMemory;
    parsed->body = std::move(body);
    json::Scanner scanner({reinterpret_cast<char*>(parsed->body.data.get()), parsed->body.size});
    QD_TRY(readRequest(scanner, parsed->arena, parsed->request));
    return parsed;
}

Result<std::unique_ptr<ParsedRequest>> parseRequest(std::span<const std::uint8_t> body) {
    wire::Bytes copy = QD_TRY_VALUE(wire::allocBytes(body.size()));
    if (!body.empty()) std::memcpy(copy.data.get(), body.data(), body.size());
    copy.size = body.size();
    return parseRequest(std::move(copy));
}

bool isOperation(std::span<const std::uint8_t> body, std::string_view name) {
    auto parsed = parseRequest(body);
    return parsed.ok() && parsed.value()->request.op == name;
}

Result<std::vector<prepared::Value>> decodeWireParams(Arena& arena, std::span<const WireParam> params) {
    if (params.size() > max_bound_params) return Error::ParameterCountMismatch;
    std::vector<prepared::Value> values;
    values.reserve(params.size());
    for (const WireParam& p : params) {
        switch (p.type) {
        case WireParam::Type::null_value:
            values.push_back(prepared::Value::nullValue());
            break;
        case WireParam::Type::integer:
            if (!p.present) return Error::BadParam;
            values.push_back(prepared::Value::ofInteger(p.i));
            break;
        case WireParam::Type::real:
            if (!p.present) return Error::BadParam;
            values.push_back(prepared::Value::ofReal(p.r));
            break;
        case WireParam::Type::text:
            if (!p.present) return Error::BadParam;
            values.push_back(prepared::Value::ofText(p.text()));
            break;
        case WireParam::Type::blob: {
            if (!p.present || p.bytes % 4 != 0) return Error::BadParam;
            auto out = QD_TRY_VALUE(arena.array<std::uint8_t>(encoding::base64DecodedMaxSize(p.bytes)));
            auto n = encoding::base64Decode(p.text(), out);
            if (!n) return Error::BadParam;
            values.push_back(prepared::Value::ofBlob(out.first(*n)));
            break;
        }
        case WireParam::Type::unknown:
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
