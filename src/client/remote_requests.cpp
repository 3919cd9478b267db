// The JSON requests of the remote client, without white space and with
// their members in a fixed order: exec (single and batch), query, search,
// and the typed-v1 parameter array they share.
//
// A request is built whole before any lane or slot is taken, so a value
// that cannot travel (a NaN, a text that is not UTF-8) fails before any I/O.
// An exec request is built as a prefix; its session and sequence are
// appended once the lane holder knows them, and the finished bytes are
// what a retry or a resolution resends unchanged.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/remote.h"
#include "codec/encoding.h"

namespace quend::remote {

namespace {

using server::JsonBuffer;

// 24 characters hold any 64-bit value (at most 20 digits, or 20 characters with a minus sign), so
// the to_chars result is used without checking for failure.
void appendDecimal(JsonBuffer& out, std::uint64_t n) {
    char text[24];
    const auto written = std::to_chars(text, text + sizeof text, n);
    out.append(std::string_view(text, std::size_t(written.ptr - text)));
}

void appendSigned(JsonBuffer& out, std::int64_t n) {
    char text[24];
    const auto written = std::to_chars(text, text + sizeof text, n);
    out.append(std::string_view(text, std::size_t(written.ptr - text)));
}

// The encoding is staged in a heap buffer and then written quoted; the buffer has at least one
// byte even for an empty blob.
Status appendBase64(JsonBuffer& out, std::span<const std::uint8_t> bytes) {
    const std::size_t n = encoding::base64EncodedSize(bytes.size());
    std::unique_ptr<char[]> text(new (std::nothrow) char[n == 0 ? 1 : n]);
    if (!text) return Error::OutOfMemory;
    encoding::base64Encode(bytes, {text.get(), n});
    out.push('"');
    out.append({text.get(), n});
    out.push('"');
    return okStatus();
}

// Each value is written as a tagged object, for example {"t":"int","i":-3}; a value that cannot be
// sent fails before anything of it is appended.
Status writeValue(JsonBuffer& out, const Value& v) {
    switch (v.tag) {
    case Value::Tag::null_value:
        out.append(R"({"t":"null"})");
        return okStatus();
    case Value::Tag::integer:
        out.append(R"({"t":"int","i":)");
        appendSigned(out, v.integer);
        out.push('}');
        return okStatus();
    case Value::Tag::real:
        // NaN and infinities are refused because JSON has no number for them.
        if (!std::isfinite(v.real)) return Error::NonFiniteReal;
        out.append(R"({"t":"real","r":)");
        server::writeJsonReal(out, v.real);
        out.push('}');
        return okStatus();
    case Value::Tag::text:
        out.append(R"({"t":"text","v":)");
        QD_TRY(server::writeJsonString(out, std::as_bytes(v.bytes)));
        out.push('}');
        return okStatus();
    case Value::Tag::blob:
        out.append(R"({"t":"blob","v":)");
        QD_TRY(appendBase64(out, v.bytes));
        out.push('}');
        return okStatus();
    }
    // Reached only for a tag outside the enumerators handled above.
    return Error::InvalidValueType;
}

// A buffer whose appends ran out of memory reports that here, so the builders do not check after
// each append; the size is read before release hands the text over, and the Free deleter later
// calls std::free on it.
Result<Request> take(JsonBuffer& out) {
    if (out.failed()) return Error::OutOfMemory;
    const std::size_t size = out.text().size();
    char* data = out.release();
    if (data == nullptr) return Error::OutOfMemory;
    Request request;
    request.data.reset(data);
    request.size = size;
    return request;
}

// Writes the closing brace, so it must be the last member of a query or search request; a
// freshness of 0 leaves "freshness_ms" out.
void appendLevel(JsonBuffer& out, Level level, std::uint64_t freshness_ms) {
    out.append(R"(,"level":")");
    out.append(levelName(level));
    out.push('"');
    if (freshness_ms != 0) {
        out.append(R"(,"freshness_ms":)");
        appendDecimal(out, freshness_ms);
    }
    out.push('}');
}

// An absent text writes nothing; a present one is written with a leading comma, so it always
// follows an earlier member.
Status appendOptionalText(JsonBuffer& out, std::string_view name, std::optional<std::string_view> text) {
    if (!text) return okStatus();
    out.append(",\"");
    out.append(name);
    out.append("\":");
    return server::writeJsonString(out, *text);
}

} // namespace

void Request::Free::operator()(char* p) const { std::free(p); }

std::string_view levelName(Level level) {
    switch (level) {
    case Level::any:
        return "any";
    case Level::leader:
        return "leader";
    case Level::linearizable:
        return "linearizable";
    }
    // Every Level is handled above, so this assertion marks a value outside the enum.
    QD_ASSERT(false);
    return "";
}

// Two values, an integer 7 and a null, give [{"t":"int","i":7},{"t":"null"}].
Status writeParamArray(JsonBuffer& out, std::span<const Value> values) {
    out.push('[');
    for (std::size_t i = 0; i < values.size(); i++) {
        if (i != 0) out.push(',');
        QD_TRY(writeValue(out, values[i]));
    }
    out.push(']');
    return out.failed() ? Status(Error::OutOfMemory) : okStatus();
}

// The object is left open, without its closing brace, for finishExecRequest to add the session and
// sequence; an empty parameter list omits "params".
Result<Request> buildExecPrefix(std::string_view sql, std::span<const Value> params) {
    JsonBuffer out;
    out.append(R"({"op":"exec","sql":)");
    QD_TRY(server::writeJsonString(out, sql));
    out.append(R"(,"format":"typed-v1")");
    if (!params.empty()) {
        out.append(R"(,"params":)");
        QD_TRY(writeParamArray(out, params));
    }
    return take(out);
}

Result<Request> buildExecBatchPrefix(std::string_view sql, std::span<const Row> rows) {
    // An empty batch or one over max_batch_rows is refused before anything is built.
    if (rows.empty()) return Error::EmptyBatch;
    if (rows.size() > max_batch_rows) return Error::TooManyStatements;
    JsonBuffer out;
    out.append(R"({"op":"exec","sql":)");
    QD_TRY(server::writeJsonString(out, sql));
    out.append(R"(,"format":"typed-v1","param_batch":[)");
    for (std::size_t i = 0; i < rows.size(); i++) {
        if (i != 0) out.push(',');
        QD_TRY(writeParamArray(out, rows[i]));
    }
    out.push(']');
    return take(out);
}

// For session 5 and sequence 12 this appends ,"session":5,"sequence":12} to the prefix, producing
// a new request and leaving the prefix unchanged.
Result<Request> finishExecRequest(const Request& prefix, std::uint64_t session, std::uint64_t sequence) {
    JsonBuffer out;
    out.append(prefix.text());
    out.append(R"(,"session":)");
    appendDecimal(out, session);
    out.append(R"(,"sequence":)");
    appendDecimal(out, sequence);
    out.push('}');
    return take(out);
}

Result<Request> buildQueryRequest(std::string_view sql, std::span<const Value> params, Level level,
                                  std::uint64_t freshness_ms) {
    JsonBuffer out;
    out.append(R"({"op":"query","sql":)");
    QD_TRY(server::writeJsonString(out, sql));
    out.append(R"(,"format":"typed-v1")");
    if (!params.empty()) {
        out.append(R"(,"params":)");
        QD_TRY(writeParamArray(out, params));
    }
    appendLevel(out, level, freshness_ms);
    return take(out);
}

Result<Request> buildSearchRequest(const SearchRequest& s, Level level, std::uint64_t freshness_ms) {
    JsonBuffer out;
    out.append(R"({"op":"search","format":"typed-v1")");
    QD_TRY(appendOptionalText(out, "fts_table", s.fts_table));
    QD_TRY(appendOptionalText(out, "vec_table", s.vec_table));
    QD_TRY(appendOptionalText(out, "text", s.text));
    if (s.embedding) {
        out.append(R"(,"embedding":)");
        QD_TRY(appendBase64(out, *s.embedding));
    }
    out.append(R"(,"k":)");
    appendDecimal(out, s.k);
    out.append(s.dbsf ? R"(,"fusion":"dbsf")" : R"(,"fusion":"rrf")");
    // The weights are checked only after earlier members are appended; on failure the partly built
    // buffer is discarded with this function's locals.
    if (!std::isfinite(s.text_weight) || !std::isfinite(s.vector_weight)) return Error::InvalidWeight;
    out.append(R"(,"text_weight":)");
    server::writeJsonReal(out, s.text_weight);
    out.append(R"(,"vector_weight":)");
    server::writeJsonReal(out, s.vector_weight);
    // candidate_count is sent only when set, while k and both weights are always sent.
    if (s.candidate_count) {
        out.append(R"(,"candidate_count":)");
        appendDecimal(out, *s.candidate_count);
    }
    QD_TRY(appendOptionalText(out, "metadata_table", s.metadata_table));
    QD_TRY(appendOptionalText(out, "metadata_id_column", s.metadata_id_column));
    if (!s.metadata_columns.empty()) {
        out.append(R"(,"metadata_columns":[)");
        for (std::size_t i = 0; i < s.metadata_columns.size(); i++) {
            if (i != 0) out.push(',');
            QD_TRY(server::writeJsonString(out, s.metadata_columns[i]));
        }
        out.push(']');
    }
    appendLevel(out, level, freshness_ms);
    return take(out);
}

} // namespace quend::remote
