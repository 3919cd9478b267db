// Reading members' answers: the typed-v1 result of a query or search, the
// identity in a status answer, and the refusal a call keeps.
//
// Answers go through the JSON reader, which refuses text that is not UTF-8,
// so a text cell is either the member's exact bytes or InvalidResponse;
// nothing is ever repaired. Every name and cell is copied into the result's
// one arena before the parsed document is dropped.
#include <bit>
#include <cstring>

#include "client/remote.h"
#include "codec/encoding.h"

namespace quend::remote {

namespace {

// Views the body's bytes as characters without copying, so the view is valid only while the body
// is alive.
std::string_view textOf(std::span<const std::uint8_t> body) {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// Copies text into the arena so the returned view stays valid after the parsed JSON document that
// held the original text is gone; an arena failure is passed on unchanged.
Result<std::string_view> copyText(Arena& arena, std::string_view text) {
    const auto bytes =
        QD_TRY_VALUE(arena.copy({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// One cell; InvalidResponse for any shape the protocol does not write.
Result<Value> decodeTypedCell(Arena& arena, const json::Value& cell) {
    // A JSON null cell becomes a default Value; every other cell must be an object carrying a
    // string "t" tag.
    if (cell.isNull()) return Value{};
    auto object = cell.object();
    if (!object.ok()) return Error::InvalidResponse;
    const auto tag_member = object.value().find("t");
    if (!tag_member) return Error::InvalidResponse;
    const auto tag = tag_member->string();
    if (!tag.ok()) return Error::InvalidResponse;
    Value v;
    // An integer cell needs an "i" member that reads as a signed 64-bit number; a missing member
    // or a fractional or out-of-range value is InvalidResponse.
    if (tag.value() == "i") {
        const auto i = object.value().find("i");
        if (!i) return Error::InvalidResponse;
        const auto n = i->i64();
        if (!n.ok()) return Error::InvalidResponse;
        v.tag = Value::Tag::integer;
        v.integer = n.value();
        return v;
    }
    // A real arrives either as a JSON number "r" or as exactly 16 hex digits "x" holding its 8
    // bytes; "r" is preferred when both are present.
    if (tag.value() == "r") {
        v.tag = Value::Tag::real;
        if (const auto r = object.value().find("r")) {
            const auto d = r->real();
            if (!d.ok()) return Error::InvalidResponse;
            v.real = d.value();
            return v;
        }
        const auto x = object.value().find("x");
        if (!x) return Error::InvalidResponse;
        const auto hex = x->string();
        std::array<std::uint8_t, 8> bits{};
        if (!hex.ok() || hex.value().size() != 16 || !encoding::hexDecode(hex.value(), bits))
            return Error::InvalidResponse;
        // The bytes are folded first-to-last into the high-to-low end of the word, so the first
        // hex pair becomes the top byte of the double's bit pattern.
        std::uint64_t word = 0;
        for (std::uint8_t b : bits)
            word = (word << 8) | b;
        v.real = std::bit_cast<double>(word);
        return v;
    }
    if (tag.value() == "t" || tag.value() == "b") {
        const auto member = object.value().find("v");
        if (!member) return Error::InvalidResponse;
        const auto text = member->string();
        if (!text.ok()) return Error::InvalidResponse;
        // Text is kept byte for byte in the arena, while a blob's "v" is base64 and is decoded
        // below.
        if (tag.value() == "t") {
            v.tag = Value::Tag::text;
            const std::string_view copied = QD_TRY_VALUE(copyText(arena, text.value()));
            v.bytes = {reinterpret_cast<const std::uint8_t*>(copied.data()), copied.size()};
            return v;
        }
        v.tag = Value::Tag::blob;
        // The arena array is sized for the largest possible decoding, and only the first *decoded
        // bytes are kept as the cell; a decode failure is InvalidResponse.
        const std::size_t most = encoding::base64DecodedMaxSize(text.value().size());
        std::span<std::uint8_t> out = QD_TRY_VALUE(arena.array<std::uint8_t>(most));
        const auto decoded = encoding::base64Decode(text.value(), out);
        if (!decoded) return Error::InvalidResponse;
        v.bytes = out.first(*decoded);
        return v;
    }
    return Error::InvalidResponse;
}

} // namespace

void ServerError::record(std::string_view code_text, std::optional<std::string_view> message_text) {
    // Both texts are cut to their fixed buffers, so an over-long code or message is kept truncated
    // rather than refused.
    code_len = std::min(code_text.size(), code_buffer.size());
    if (code_len != 0) std::memcpy(code_buffer.data(), code_text.data(), code_len);
    // Without a message, the code text is stored as the message too, so a refusal coded "sql" with
    // no message reads "sql" in both places.
    const std::string_view m = message_text ? *message_text : code_text;
    message_len = std::min(m.size(), message_buffer.size());
    if (message_len != 0) std::memcpy(message_buffer.data(), m.data(), message_len);
}

Result<TypedResult> parseTypedQuery(std::span<const std::uint8_t> body, ServerError& server) {
    auto parsed = json::Document::parseText(textOf(body));
    // Out-of-memory is kept distinct; every other parse failure becomes InvalidResponse.
    if (!parsed.ok())
        return parsed.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidResponse;
    const json::Object answer = parsed.value().root();
    const auto ok = answer.find("ok");
    if (!ok) return Error::InvalidResponse;
    const auto ok_value = ok->boolean();
    // An "ok" that is false or not a boolean counts as a refusal, which must carry an "error"
    // string or the whole answer is InvalidResponse.
    if (!ok_value.ok() || !ok_value.value()) {
        const auto error = answer.find("error");
        if (!error || !error->string().ok()) return Error::InvalidResponse;
        std::optional<std::string_view> message;
        if (const auto m = answer.find("message"); m && m->string().ok()) message = m->string().value();
        server.record(error->string().value(), message);
        return Error::ServerRejected;
    }

    TypedResult result;
    const auto columns_member = answer.find("columns");
    const auto rows_member = answer.find("rows");
    if (!columns_member || !rows_member) return Error::InvalidResponse;
    const auto columns = columns_member->array();
    const auto rows = rows_member->array();
    if (!columns.ok() || !rows.ok()) return Error::InvalidResponse;

    // Every row is later required to have exactly as many cells as there are column names.
    const std::size_t width = columns.value().size();
    std::span<std::string_view> names = QD_TRY_VALUE(result.arena.array<std::string_view>(width));
    std::size_t at = 0;
    for (const json::Value column : columns.value()) {
        const auto name = column.string();
        if (!name.ok()) return Error::InvalidResponse;
        names[at++] = QD_TRY_VALUE(copyText(result.arena, name.value()));
    }
    std::span<Row> out_rows = QD_TRY_VALUE(result.arena.array<Row>(rows.value().size()));
    at = 0;
    for (const json::Value row_value : rows.value()) {
        const auto row = row_value.array();
        // A row that is not an array or has the wrong cell count fails the whole result; no
        // partial rows are returned.
        if (!row.ok() || row.value().size() != width) return Error::InvalidResponse;
        std::span<Value> cells = QD_TRY_VALUE(result.arena.array<Value>(width));
        std::size_t c = 0;
        for (const json::Value cell : row.value())
            cells[c++] = QD_TRY_VALUE(decodeTypedCell(result.arena, cell));
        out_rows[at++] = cells;
    }
    // The columns and rows are attached only after every cell has decoded, so a failure never
    // leaves a half-filled result.
    result.columns = names;
    result.rows = out_rows;
    return result;
}

Result<U128> statusIdentity(std::span<const std::uint8_t> body) {
    auto parsed = json::Document::parseText(textOf(body));
    // Unlike parseTypedQuery, any parse failure here, out-of-memory included, is InvalidResponse.
    if (!parsed.ok()) return Error::InvalidResponse;
    const json::Object answer = parsed.value().root();
    const auto flag = [&](std::string_view name) {
        const auto member = answer.find(name);
        if (!member) return false;
        const auto value = member->boolean();
        return value.ok() && value.value();
    };
    if (!flag("ok")) return Error::InvalidResponse;
    const auto id_member = answer.find("database_id");
    if (!id_member) return Error::InvalidResponse;
    const auto hex = id_member->string();
    // The identity is 1 to 32 hex digits, which is at most 128 bits, so the shifts below cannot
    // overflow.
    if (!hex.ok() || hex.value().empty() || hex.value().size() > 32) return Error::InvalidResponse;
    U128 id = 0;
    for (char c : hex.value()) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return Error::InvalidResponse;
        // Digits accumulate most significant first: "1f" gives 1, then 0x10 | 0xf = 31.
        id = (id << 4) | digit;
    }
    // typed_v1 is checked only after the identity parses, so a malformed id reports
    // InvalidResponse even from a member without typed-v1.
    if (!flag("typed_v1")) return Error::TypedV1Unsupported;
    return id;
}

} // namespace quend::remote
