// Requests as the server reads them, typed-v1 values, and typed result
// cells read back by the system's own JSON reader.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "server/server.h"
#include "support/wait_for.h"

namespace quend::server {
namespace {

// Views the text's bytes in place, without copying them, so string literals can go to
// parseRequest's byte-span form.
Result<std::unique_ptr<ParsedRequest>> parse(std::string_view text) {
    return parseRequest(std::span{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(ServerRequest, MembersOfTheirTypesAndNullsAsAbsent) {
    // Each numeric member sits at the top of its range: session at 2^64-1 and node_id at 2^32-1
    // still parse, while one past either is refused in MalformedRequests. The null sequence and
    // the unknown member with its nested array must not stop the read.
    auto r = parse(R"({"op":"exec","session":18446744073709551615,"sql":"select 1","sequence":null,)"
                   R"("node_id":4294967295,"leader":true,"text_weight":0.5,"format":"typed-v1",)"
                   R"("params":[{"t":"int","i":-3},{"t":"null"}],"param_batch":[[],[{"t":"text","v":"x"}]],)"
                   R"("metadata_columns":["a","b"],"unknown":{"x":[1,2]}})");
    ASSERT_TRUE(r.ok()) << errorName(r.error());
    const Request& q = r.value()->request;
    EXPECT_EQ(q.op, "exec");
    EXPECT_EQ(q.session, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(q.sql, "select 1");
    // A member given as null reads as unset, not as zero.
    EXPECT_FALSE(q.sequence);
    EXPECT_EQ(q.node_id, 4294967295u);
    EXPECT_EQ(q.leader, true);
    EXPECT_EQ(q.text_weight, 0.5);
    ASSERT_TRUE(q.params);
    ASSERT_EQ(q.params->size(), 2u);
    EXPECT_EQ((*q.params)[0].type, WireParam::Type::integer);
    EXPECT_EQ((*q.params)[0].i, -3);
    ASSERT_TRUE(q.param_batch);
    ASSERT_EQ(q.param_batch->size(), 2u);
    // Batch rows are resolved through q.row; the empty first row resolves to no values at all.
    EXPECT_TRUE(q.row((*q.param_batch)[0]).empty());
    EXPECT_EQ(q.row((*q.param_batch)[1])[0].text(), "x");
    ASSERT_TRUE(q.metadata_columns);
    EXPECT_EQ((*q.metadata_columns)[1], "b");
}

TEST(ServerRequest, MalformedRequests) {
    // Every case must fail as MalformedJson: a non-object root, text after the object, empty
    // input, a repeated key, a missing or non-string op, numbers out of range, signed or
    // fractional where an unsigned integer is read, a quoted number for k, params without a type
    // or not objects, a null column name, batch rows that are not arrays, and a trailing comma.
    const char* cases[] = {
        "[]",
        R"({"op":"a"}{"op":"b"})",
        R"({"op":"a"}x)",
        "",
        R"({"op":"a","op":"b"})",
        R"({"sql":"x"})",
        R"({"op":5})",
        R"({"op":"a","node_id":4294967296})",
        R"({"op":"a","session":-1})",
        R"({"op":"a","session":1.5})",
        R"({"op":"a","k":"3"})",
        R"({"op":"a","params":[{"i":1}]})",
        R"({"op":"a","params":[5]})",
        R"({"op":"a","metadata_columns":[null]})",
        R"({"op":"a","param_batch":[5]})",
        R"({"op":"a","param_batch":[[],[5]]})",
        R"({"op":"a","param_batch":[{"t":"null"}]})",
        R"({"op":"a","param_batch":[[{"t":"null"}],]})",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        auto r = parse(c);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::MalformedJson);
        // The quick op check must agree with the full reader, even where the text holds "op":"a":
        // no body the reader refuses counts as that operation.
        EXPECT_FALSE(isOperation({reinterpret_cast<const std::uint8_t*>(c), std::strlen(c)}, "a"));
    }
}

TEST(ServerRequest, BatchRowsKeepTheirValuesInOrder) {
    // The third row's text holds a bracket, an escaped quote, a comma and a bracket, so row
    // boundaries have to come from the JSON structure, not from scanning characters. The expected
    // rows show order kept within and across rows, the empty row included.
    auto r = parse(R"({"op":"exec","param_batch":[[{"t":"int","i":1},{"t":"int","i":2}],[],)"
                   R"([{"t":"text","v":"]\",["}],[{"t":"int","i":3},{"t":"null"},{"t":"int","i":4}]]})");
    ASSERT_TRUE(r.ok());
    const Request& q = r.value()->request;
    ASSERT_TRUE(q.param_batch);
    std::vector<std::string> rows;
    for (const WireRow& row : *q.param_batch) {
        std::string text;
        for (const WireParam& p : q.row(row))
            text += p.type == WireParam::Type::integer ? std::to_string(p.i)
                    : p.type == WireParam::Type::text  ? std::string(p.text())
                                                       : std::string("null");
        rows.push_back(text + ";");
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"12;", ";", "]\",[;", "3null4;"}));
}

// Reading a request costs little beyond its body, so large requests are
// read side by side: none waits while another large body is held parsed.
TEST(ServerRequest, LargeRequestsAreReadSideBySide) {
    // One byte past json::big_body_bytes, so the body counts as large. The held document stays
    // parsed while the reader thread parses the same text, and the wait gives it 10 s to finish on
    // its own.
    const std::string big = R"({"op":"exec","sql":")" + std::string(json::big_body_bytes + 1, 'x') + R"("})";
    auto held = json::Document::parseText(big);
    ASSERT_TRUE(held.ok());
    std::atomic<bool> read{false};
    std::thread reader([&] {
        auto r = parse(big);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.value()->request.sql->size(), json::big_body_bytes + 1);
        read = true;
    });
    EXPECT_TRUE(support::waitFor(std::chrono::seconds(10), [&] { return read.load(); }));
    { auto released = std::move(held.value()); }
    reader.join();
}

// The values of the "params" of `json`, decoded.
Result<std::vector<prepared::Value>> decoded(Arena& arena, std::string_view json) {
    // A request that fails to parse fails the test and passes its error on.
    auto r = parse(json);
    EXPECT_TRUE(r.ok()) << json;
    if (!r.ok()) return r.error();
    // The request's strings live in the parsed body: keep it with the values.
    static std::vector<std::unique_ptr<ParsedRequest>> kept;
    kept.push_back(std::move(r.value()));
    return decodeWireParams(arena, *kept.back()->request.params);
}

TEST(ServerRequest, WireParams) {
    Arena arena;
    auto values =
        decoded(arena, R"({"op":"exec","params":[{"t":"null","i":3},{"t":"int","i":7},)"
                       R"({"t":"real","r":2.5},{"v":"h\u00e9","t":"text"},{"t":"blob","v":"AAEC","i":1},)"
                       R"({"t":"real","r":-9223372036854775808}]})");
    ASSERT_TRUE(values.ok());
    ASSERT_EQ(values->size(), 6u);
    EXPECT_EQ((*values)[0].tag, prepared::Value::Tag::null_value);
    EXPECT_EQ((*values)[1].integer, 7);
    EXPECT_EQ((*values)[2].real, 2.5);
    EXPECT_EQ((*values)[3].text(), "hé");
    ASSERT_EQ((*values)[4].bytes.size(), 3u);
    EXPECT_EQ((*values)[4].bytes[2], 2);
    EXPECT_EQ((*values)[5].real, -9223372036854775808.0);

    // Each fails decoding, not parsing: a base64 length not a multiple of 4, too much padding, the
    // unknown type name "integer", int with r, real with i, text with no v or a null v, blob with
    // no v, and an escaped spelling that decodes to the same unknown name.
    const char* bad[] = {
        R"({"t":"blob","v":"AAE"})", R"({"t":"blob","v":"A==="})", R"({"t":"integer","i":1})",
        R"({"t":"int","r":1.0})",    R"({"t":"real","i":1})",      R"({"t":"text"})",
        R"({"t":"text","v":null})",  R"({"t":"blob","i":4})",      R"({"t":"\u0069nteger","i":1})",
    };
    for (const char* p : bad) {
        SCOPED_TRACE(p);
        auto r = decoded(arena, std::string(R"({"op":"exec","params":[)") + p + "]}");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::BadParam);
    }
}

// A cell written and read back through the JSON reader.
std::string cell(const prepared::Value& v) {
    // Writes the one cell into a fresh buffer and expects the write to succeed.
    JsonBuffer out;
    EXPECT_TRUE(writeTypedCell(out, v).ok());
    return std::string(out.text());
}

TEST(ServerRequest, RealCellsReadBackBitForBit) {
    // Negative zero, 2^64, the smallest subnormal, 0.1 (not exact in binary) and a tiny negative
    // all have to survive text and back. Bits are compared, since == would take -0.0 for 0.0.
    const double reals[] = {-0.0, 5.0, 1.2345678901234568e20, 18446744073709551616.0, 5e-324, 0.1, -1.5e-300};
    for (double d : reals) {
        SCOPED_TRACE(d);
        std::string text = cell(prepared::Value::ofReal(d));
        auto doc = json::Document::parseText(text);
        ASSERT_TRUE(doc.ok()) << text;
        EXPECT_EQ(doc->root().find("t")->string().value(), "r");
        auto back = doc->root().find("r")->real();
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back.value()), std::bit_cast<std::uint64_t>(d)) << text;
    }
}

TEST(ServerRequest, OtherCells) {
    // Null is written bare. The lowest int64 is written in full. Infinity and NaN have no JSON
    // number, so they go under "x" as 16 hex digits of their bits, which keeps even the NaN
    // payload 1. Control bytes, quotes and backslashes are escaped; the blob 0, 1, 2, 0xff is
    // base64 "AAEC/w==".
    EXPECT_EQ(cell(prepared::Value::nullValue()), "null");
    EXPECT_EQ(cell(prepared::Value::ofInteger(-9223372036854775807 - 1)),
              R"({"t":"i","i":-9223372036854775808})");
    EXPECT_EQ(cell(prepared::Value::ofReal(std::numeric_limits<double>::infinity())),
              R"({"t":"r","x":"7ff0000000000000"})");
    double nan = std::bit_cast<double>(std::uint64_t(0x7ff8000000000001));
    EXPECT_EQ(cell(prepared::Value::ofReal(nan)), R"({"t":"r","x":"7ff8000000000001"})");
    EXPECT_EQ(cell(prepared::Value::ofText("a\x01\"\\")), R"({"t":"t","v":"a\u0001\"\\"})");
    const std::uint8_t blob[] = {0, 1, 2, 0xff};
    EXPECT_EQ(cell(prepared::Value::ofBlob(blob)), R"({"t":"b","v":"AAEC/w=="})");
    // A text that is not UTF-8 has no JSON form: refused, never written.
    JsonBuffer out;
    // 0xc3 opens a two-byte UTF-8 sequence that never ends.
    auto refused = writeTypedCell(out, prepared::Value::ofText("\xc3"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), Error::InvalidUtf8);
}

// A member's host is written as a JSON string, so even a host text holding
// a quote and a backslash reads back as itself.
TEST(ServerRequest, ErrorEnvelopeAndHostTextsParseBack) {
    JsonBuffer out;
    // Both the parsed-back message and the exact bytes are checked, which also fixes the member
    // order ok, error, message.
    ASSERT_TRUE(writeErrorResponse(out, "bad_request", "a \"quoted\" \\ host").ok());
    auto doc = json::Document::parseText(out.text());
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->root().find("message")->string().value(), "a \"quoted\" \\ host");
    EXPECT_EQ(out.text(), R"({"ok":false,"error":"bad_request","message":"a \"quoted\" \\ host"})");
}

} // namespace
} // namespace quend::server
