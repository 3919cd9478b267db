// The in-place reader against the tree reader: both must accept the same
// texts and read the same values from them, escapes and numbers included.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/json_scan.h"

namespace quend::json {
namespace {

// Reads every value of `text` in place, as a request reader does.
Status scanWhole(std::string text) {
    // The text is taken by value, so the scanner works on its own copy of the bytes.
    Scanner s({text.data(), text.size()});
    QD_TRY(s.open());
    std::string_view name;
    // nextMember yields true while members remain. Each value is skipped unread, and any step's
    // failure becomes the result.
    while (QD_TRY_VALUE(s.nextMember(name)))
        QD_TRY(s.skip());
    return s.close();
}

// n levels counting the top object, the innermost holding `inner`.
std::string levels(std::size_t n, std::string_view inner = "") {
    // levels(3) gives {"a":[[]]}. levels(3, "1") gives {"a":[[1]]}.
    return "{\"a\":" + std::string(n - 1, '[') + std::string(inner) + std::string(n - 1, ']') + "}";
}

TEST(JsonScanner, AcceptsExactlyWhatTheTreeReaderAccepts) {
    // The texts cover the document shape, white space and a BOM, separators, repeated names
    // (escaped, nested, or within array elements, with the same name allowed in sibling objects),
    // depth at 32 and 33, number grammar and range, literals, strings and escapes, invalid UTF-8,
    // and embedded NUL bytes.
    const std::string texts[] = {
        "",
        " ",
        "[]",
        "5",
        "\"a\"",
        "null",
        "{}",
        " \r\n\t{} \n",
        "{}{}",
        "{} x",
        "{}\x0b",
        "\xef\xbb\xbf{}",
        "{\"a\":1}",
        "{\"a\" : 1 , \"b\" : [ 1 , 2 ] }",
        "{\"a\":1,}",
        "{,\"a\":1}",
        "{\"a\":[1,]}",
        "{\"a\":[,1]}",
        "{\"a\":[1 2]}",
        "{\"a\" 1}",
        "{\"a\":}",
        "{\"a\":1",
        "{\"a\":[1}",
        "{\"a\":{]}",
        "{1:2}",
        "{\"a\":1,\"a\":2}",
        "{\"a\":1,\"b\":2,\"a\":3}",
        "{\"a\":1,\"\\u0061\":2}",
        "{\"a\":{\"b\":1,\"b\":1}}",
        "{\"a\":[{\"t\":1,\"t\":2}]}",
        "{\"a\":{\"b\":1},\"c\":{\"b\":1}}",
        levels(32),
        levels(33),
        // Only an empty container may lie on the 32nd level.
        levels(31, "1"),
        levels(32, "1"),
        levels(32, " "),
        levels(31, "{ }"),
        levels(31, "{\"b\":1}"),
        levels(31, "[{}]"),
        "{\"a\":" + std::string(100000, '[') + "}",
        // numbers
        "{\"a\":0}",
        "{\"a\":-0}",
        "{\"a\":-0.0}",
        "{\"a\":01}",
        "{\"a\":-01}",
        "{\"a\":00}",
        "{\"a\":1.}",
        "{\"a\":.5}",
        "{\"a\":+1}",
        "{\"a\":-}",
        "{\"a\":2e}",
        "{\"a\":1.5e}",
        "{\"a\":1e5}",
        "{\"a\":1E+2}",
        "{\"a\":0e0}",
        "{\"a\":1e-400}",
        "{\"a\":1e400}",
        "{\"a\":-1e-400}",
        "{\"a\":1x}",
        "{\"a\":1-2}",
        "{\"a\":9223372036854775807}",
        "{\"a\":9223372036854775808}",
        "{\"a\":-9223372036854775808}",
        "{\"a\":-9223372036854775809}",
        "{\"a\":18446744073709551615}",
        "{\"a\":18446744073709551616}",
        "{\"a\":123456789012345678}",
        "{\"a\":1234567890123456789}",
        "{\"a\":1.0e-320}",
        "{\"a\":1" + std::string(400, '0') + ".0}",
        // literals
        "{\"a\":true}",
        "{\"a\":false}",
        "{\"a\":null}",
        "{\"a\":tru}",
        "{\"a\":truex}",
        "{\"a\":nulll}",
        "{\"a\":True}",
        "{\"a\":true1}",
        // strings
        "{\"a\":\"\\ud83d\\ude00\"}",
        "{\"a\":\"\\ud800\"}",
        "{\"a\":\"\\udc00\"}",
        "{\"a\":\"\\ud800\\u0041\"}",
        "{\"a\":\"\\uD800\\uDBFF\"}",
        "{\"a\":\"\\u0000\"}",
        "{\"a\":\"\\uZZZZ\"}",
        "{\"a\":\"\\u12\"}",
        "{\"a\":\"\\x\"}",
        "{\"a\":\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"}",
        "{\"a\":\"\x01\"}",
        "{\"a\":\"\x1f\"}",
        "{\"a\":\"\x7f\"}",
        "{\"a\":\"\xc3\"}",
        "{\"a\":\"\xc0\xaf\"}",
        "{\"a\":\"\xed\xa0\x80\"}",
        "{\"\xc3\":1}",
        "{\"a\":\"abc}",
        "{\"a\":\"abc\\\"}",
        std::string("{\"a\":1}\0", 8),
        std::string("{\"a\":\"\0\"}", 9),
    };
    for (const std::string& text : texts) {
        // The trace is cut to 60 characters because one text is 100000 brackets long.
        SCOPED_TRACE(text.substr(0, 60));
        const auto tree = Document::parseText(text);
        const Status scanned = scanWhole(text);
        // Both readers must agree on acceptance, and any refusal must be MalformedJson, not some
        // other error.
        EXPECT_EQ(tree.ok(), scanned.ok());
        if (!tree.ok()) {
            EXPECT_EQ(tree.error(), Error::MalformedJson);
        }
        if (!scanned.ok()) {
            EXPECT_EQ(scanned.error(), Error::MalformedJson);
        }
    }
}

TEST(JsonScanner, ReadsTheSameNumbersAndStrings) {
    const std::string values[] = {
        "0",
        "-0",
        "7",
        "-7",
        "123456789012345678",
        "-123456789012345678",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775808",
        "18446744073709551615",
        "-0.0",
        "0.1",
        "2.5e-3",
        "1e-400",
        "-1e-400",
        "1.7976931348623157e308",
        "4.9406564584124654e-324",
        "0.1000000000000000055511151231257827021181583404541015625",
        "1E+2",
        "\"\"",
        "\"plain\"",
        "\"h\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ \\/ \\b\\f\\n\\r\\t \\u0000 end\"",
        "\"caf\xc3\xa9\"",
    };
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        const std::string text = "{\"a\":" + v + "}";
        auto tree = Document::parseText(text);
        ASSERT_TRUE(tree.ok());
        // The tree reader's value is the reference the scanner must match.
        const Value expected = *tree->root().find("a");

        // The scanner reads over a separate copy of the text.
        std::string buffer = text;
        Scanner s({buffer.data(), buffer.size()});
        ASSERT_TRUE(s.open().ok());
        std::string_view name;
        ASSERT_TRUE(s.nextMember(name).value());
        EXPECT_EQ(name, "a");
        // The tree reader's kind decides whether string() or number() is called, and which
        // Number::Type is expected.
        if (expected.kind() == Kind::string) {
            auto got = s.string();
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(got.value(), expected.string().value());
            // Followed by a NUL where it lies.
            EXPECT_EQ(got.value().data()[got.value().size()], '\0');
        } else {
            auto got = s.number();
            ASSERT_TRUE(got.ok());
            switch (expected.kind()) {
            case Kind::int64:
                EXPECT_EQ(got->type, Scanner::Number::Type::int64);
                EXPECT_EQ(got->i, expected.i64().value());
                break;
            case Kind::uint64:
                EXPECT_EQ(got->type, Scanner::Number::Type::uint64);
                EXPECT_EQ(got->u, expected.u64().value());
                break;
            // Reals include 1e-400, which underflows, and values with more digits than a double
            // holds; the bits must still match.
            default:
                EXPECT_EQ(got->type, Scanner::Number::Type::real);
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got->r),
                          std::bit_cast<std::uint64_t>(expected.real().value()));
            }
        }
        // The single member is the last one, and close must then succeed.
        EXPECT_FALSE(s.nextMember(name).value());
        EXPECT_TRUE(s.close().ok());
    }
}

TEST(JsonScanner, CountsArrayElementsWithoutReadingThem) {
    std::string text = R"({"a":[[1,2],{"x":"],"},"\"]",[]],"b":[],"c":[ ],"d":[null]})";
    Scanner s({text.data(), text.size()});
    ASSERT_TRUE(s.open().ok());
    // Elements, and the array's bytes from its bracket to its bracket.
    const std::pair<std::size_t, std::size_t> expected[] = {{4, 27}, {0, 2}, {0, 3}, {1, 6}};
    std::string_view name;
    for (auto [count, bytes] : expected) {
        ASSERT_TRUE(s.nextMember(name).value());
        const Scanner::Counts counts = s.countElements().value();
        EXPECT_EQ(counts.elements, count) << name;
        EXPECT_EQ(counts.bytes, bytes) << name;
        // countElements leaves the scanner where it was, so skip is still needed to pass the
        // value.
        ASSERT_TRUE(s.skip().ok());
    }
    EXPECT_FALSE(s.nextMember(name).value());

    // The values of rows, together.
    std::string rows = R"({"a":[[1,2],[],["],[",{"x":[3,4]}],[[5]]]})";
    Scanner r({rows.data(), rows.size()});
    ASSERT_TRUE(r.open().ok());
    ASSERT_TRUE(r.nextMember(name).value());
    // inner counts the elements of the arrays inside: 2 in [1,2], 0 in [], 2 in ["],[",{...}], and
    // 1 in [[5]], giving 5. The [3,4] inside the object is not counted. A second call on the same
    // value still works.
    EXPECT_EQ(r.countElements().value().inner, 5u);
    EXPECT_EQ(r.countElements().value().elements, 4u);

    // Counts of what is not well formed come from the separators alone;
    // the length is what a reader checks them against.
    std::string empty = R"({"a":[0,,,,]})";
    Scanner e({empty.data(), empty.size()});
    ASSERT_TRUE(e.open().ok());
    ASSERT_TRUE(e.nextMember(name).value());
    EXPECT_EQ(e.countElements().value().elements, 5u);
    EXPECT_EQ(e.countElements().value().bytes, 7u);
}

} // namespace
} // namespace quend::json
