/*
 * Tests the tree reader and the server's JSON writers. Document must accept one well-formed object
 * of at most 32 levels and refuse anything else with MalformedJson. It types numbers as int64,
 * uint64 or real, with range-checked accessors, and lets only one big body be parsed at a time.
 * writeJsonString escapes minimally and refuses bad UTF-8 without writing.
 * writeJsonStringReplacing substitutes U+FFFD instead. writeJsonReal always reads back as a real,
 * and JsonBuffer hands over its text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"

namespace quend::json {
namespace {

// nested(32) is {"a": followed by 31 '[' and 31 ']' and then }.
std::string nested(std::size_t levels) {
    // The top object is the first level.
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(JsonReader, RefusesAnythingButOneWellFormedObject) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"white space only", " \n\t"},
        {"an array", "[]"},
        {"a number", "5"},
        {"a string", "\"op\""},
        {"null", "null"},
        {"two objects", "{}{}"},
        {"trailing bytes", "{\"op\":\"status\"} x"},
        {"a repeated name", "{\"op\":\"status\",\"op\":\"stop\"}"},
        {"a repeated name, not adjacent", "{\"op\":1,\"a\":2,\"op\":3}"},
        {"a repeated name in a nested object", "{\"p\":[{\"t\":\"int\",\"i\":1,\"t\":\"null\"}]}"},
        {"a repeated escaped name", "{\"a\":1,\"\\u0061\":2}"},
        {"33 levels", nested(33)},
        {"an integer past 64 bits", "{\"session\":18446744073709551616}"},
        {"a negative integer past 64 bits", "{\"i\":-9223372036854775809}"},
        {"a lone 0xC3 in a string", "{\"sql\":\"\xc3\"}"},
        {"a lone 0xC3 in a name", "{\"\xc3\":1}"},
        {"an overlong encoding", "{\"sql\":\"\xc0\xaf\"}"},
        {"a lone surrogate escape", "{\"sql\":\"\\ud800\"}"},
        {"an unterminated object", "{\"op\":\"status\""},
    };
    for (const Case& c : cases) {
        auto parsed = Document::parseText(c.text);
        ASSERT_FALSE(parsed.ok()) << c.what;
        EXPECT_EQ(parsed.error(), Error::MalformedJson) << c.what;
    }
}

TEST(JsonReader, ServesThirtyTwoLevelsAndWhiteSpaceAround) {
    // Exactly 32 levels are accepted, as is a body surrounded by spaces, tabs and CR LF.
    for (const std::string& text : {nested(32), std::string(" \n{\"op\":\"status\"}\r\n ")}) {
        auto parsed = Document::parseText(text);
        EXPECT_TRUE(parsed.ok()) << text;
    }
}

// A repeat must be found among 1001 names, even when the two copies lie far apart.
TEST(JsonReader, FindsRepeatsAmongManyNames) {
    std::string text = "{";
    for (int i = 0; i < 1000; i++)
        text += "\"n" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"last\":0}";
    auto parsed = Document::parseText(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().root().size(), 1001u);
    auto n999 = parsed.value().root().find("n999");
    ASSERT_TRUE(n999.has_value());
    EXPECT_EQ(n999->u64().value(), 999u);

    // Adds a second "n500" just before the closing brace, far from the first.
    text.insert(text.size() - 1, ",\"n500\":1");
    auto repeated = Document::parseText(text);
    ASSERT_FALSE(repeated.ok());
    EXPECT_EQ(repeated.error(), Error::MalformedJson);
}

TEST(JsonReader, RefusesSixtyFourMebibytesOfOpeningBrackets) {
    // Parsed in place from a padded buffer, as the server reads a body.
    const std::size_t length = std::size_t(64) << 20;
    // Every byte, including the padding past length, is a bracket, so parse must stop at length.
    // The bracket depth is far past the limit and must be refused.
    std::vector<std::byte> buffer(length + padding, std::byte{'['});
    buffer[0] = std::byte{'{'};
    auto parsed = Document::parse(buffer, length);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), Error::MalformedJson);
}

// Non-negative integers beyond int64 are uint64, and "-0" is int64 zero. u32 refuses 2^32, while
// real() accepts the integer -1 as -1.0. A mismatched accessor returns an error rather than
// converting.
TEST(JsonReader, ReadsIntegersExactlyAndChecksRanges) {
    auto parsed = Document::parseText("{\"max\":18446744073709551615,\"min\":-9223372036854775808,"
                                      "\"zero\":-0,\"big32\":4294967296,\"neg\":-1,\"r\":2.5,"
                                      "\"s\":\"x\",\"t\":true,\"n\":null,\"o\":{\"k\":[1,\"two\",null]}}");
    ASSERT_TRUE(parsed.ok());
    const Object root = parsed.value().root();
    auto get = [&](const char* name) {
        auto v = root.find(name);
        EXPECT_TRUE(v.has_value()) << name;
        return *v;
    };
    EXPECT_EQ(get("max").u64().value(), UINT64_MAX);
    EXPECT_EQ(get("max").kind(), Kind::uint64);
    EXPECT_FALSE(get("max").i64().ok());
    EXPECT_EQ(get("min").i64().value(), INT64_MIN);
    EXPECT_FALSE(get("min").u64().ok());
    EXPECT_EQ(get("zero").kind(), Kind::int64);
    EXPECT_EQ(get("zero").i64().value(), 0);
    EXPECT_EQ(get("zero").u64().value(), 0u);
    EXPECT_FALSE(get("big32").u32().ok());
    EXPECT_EQ(get("big32").u64().value(), 4294967296u);
    EXPECT_FALSE(get("neg").u64().ok());
    EXPECT_FALSE(get("r").u64().ok());
    EXPECT_EQ(get("r").real().value(), 2.5);
    EXPECT_EQ(get("neg").real().value(), -1.0);
    EXPECT_FALSE(get("s").u64().ok());
    EXPECT_EQ(get("s").string().value(), "x");
    EXPECT_FALSE(get("t").string().ok());
    EXPECT_TRUE(get("t").boolean().value());
    EXPECT_TRUE(get("n").isNull());
    EXPECT_FALSE(get("n").object().ok());
    EXPECT_FALSE(root.find("absent").has_value());

    std::vector<std::string> names;
    // Members are iterated in document order.
    for (Object::Member member : root)
        names.emplace_back(member.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"max", "min", "zero", "big32", "neg", "r", "s", "t", "n", "o"}));
    for (Object::Member member : root)
        if (member.name == "s") EXPECT_EQ(member.value.string().value(), "x");

    auto inner = get("o").object();
    ASSERT_TRUE(inner.ok());
    auto list = inner.value().find("k")->array();
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list.value().size(), 3u);
    std::vector<Kind> kinds;
    for (Value v : list.value())
        kinds.push_back(v.kind());
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::int64, Kind::string, Kind::null_value}));
}

// While the first big document lives, a second big parse on another thread waits, but a small body
// does not. Destroying the first lets the second finish. The 100 ms sleep only shows that the
// second has not finished yet.
TEST(JsonReader, BigBodiesAreParsedOneAtATime) {
    std::string big = "{\"sql\":\"" + std::string(big_body_bytes, 'x') + "\"}";
    auto first = Document::parseText(big);
    ASSERT_TRUE(first.ok());
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        auto parsed = Document::parseText(big);
        EXPECT_TRUE(parsed.ok());
        second_done = true;
    });
    // Small bodies never wait for the big-body lock.
    EXPECT_TRUE(Document::parseText("{\"op\":\"status\"}").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(second_done.load());
    { auto released = std::move(first.value()); }
    second.join();
    EXPECT_TRUE(second_done.load());
}

// A cut never ends inside a character: an incomplete last sequence is
// dropped, a whole one kept.
TEST(Utf8Prefix, NeverEndsInsideACharacter) {
    struct Case {
        std::string_view text;
        std::size_t limit;
        std::size_t prefix;
    };
    // A limit that falls inside a multi-byte character drops the whole character. A 4-byte
    // character with limit 3 gives 0.
    const Case cases[] = {
        {"abc", 10, 3},
        {"abc", 2, 2},
        {"a\xc3\xa9", 2, 1}, // inside a 2-byte character
        {"a\xc3\xa9", 3, 3},
        {"\xe2\x82\xac\xe2\x82\xac", 5, 3}, // inside the second 3-byte character
        {"\xf0\x9f\x98\x80", 3, 0},
        {"\xf0\x9f\x98\x80", 4, 4},
        {"", 4, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8Prefix(c.text, c.limit), c.prefix) << c.limit;
}

} // namespace
} // namespace quend::json

namespace quend::server {
namespace {

// Writes bytes as one JSON string into a fresh buffer. A refusal is recorded as a test failure.
std::string written(std::string_view bytes) {
    JsonBuffer out;
    EXPECT_TRUE(writeJsonString(out, bytes).ok());
    return std::string(out.text());
}

TEST(WriteJsonString, EscapesOnlyControlBytesQuoteAndBackslash) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\t\n\r", "\"\\t\\n\\r\""},
        {"\"\\", "\"\\\"\\\\\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f\xc3\xa9\xf0\x9f\x98\x80", "\"\x7f\xc3\xa9\xf0\x9f\x98\x80\""},
        {"/ \b\f", "\"/ \\u0008\\u000c\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(written(c.in), c.out);
}

// A refusal reports InvalidUtf8 and leaves the buffer at "[", so no partial string is written.
// json::isUtf8 must agree.
TEST(WriteJsonString, RefusesBytesThatAreNotUtf8AndWritesNothing) {
    const char* bad[] = {"\xc3", "ok\xc3", "\x80", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const char* bytes : bad) {
        JsonBuffer out;
        out.append("[");
        auto status = writeJsonString(out, bytes);
        ASSERT_FALSE(status.ok()) << bytes;
        EXPECT_EQ(status.error(), Error::InvalidUtf8);
        EXPECT_EQ(out.text(), "[");
        EXPECT_FALSE(json::isUtf8(std::string_view(bytes)));
    }
}

// Each maximal invalid part is one U+FFFD; valid characters around it, and
// the escapes, are as writeJsonString writes them. The result always parses.
TEST(WriteJsonString, ReplacingWriterPutsOneReplacementPerInvalidPart) {
    // r is U+FFFD encoded as three UTF-8 bytes.
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"ok \xc3\xa9", "\"ok \xc3\xa9\""},
        {"\xc3", "\"" + r + "\""},
        {"a\xc3"
         "b",
         "\"a" + r + "b\""},
        {"\xe2\x82x", "\"" + r + "x\""},                   // a lead byte and the continuation it had
        {"\xf0\x9f\x98", "\"" + r + "\""},                 // cut at the end
        {"\x80\xbf", "\"" + r + r + "\""},                 // stray continuations, one each
        {"\xc0\xaf", "\"" + r + r + "\""},                 // an overlong form: no lead byte takes it
        {"\xed\xa0\x80", "\"" + r + r + r + "\""},         // a surrogate
        {"\xf4\x90\x80\x80", "\"" + r + r + r + r + "\""}, // above U+10FFFF
        {"\xff\x01\"", "\"" + r + "\\u0001\\\"\""},
        {"\xf0\x9f\x98\x80\xc3", "\"\xf0\x9f\x98\x80" + r + "\""},
    };
    for (const Case& c : cases) {
        JsonBuffer out;
        out.append("{\"m\":");
        writeJsonStringReplacing(out, c.in);
        // substr(5) skips the 5-character `{"m":` prefix.
        EXPECT_EQ(out.text().substr(5), c.out);
        out.push('}');
        EXPECT_TRUE(json::Document::parseText(out.text()).ok()) << out.text();
    }
}

// Quotes, backslashes, control bytes (including NUL) and accented text must all parse back to the
// same bytes.
TEST(WriteJsonString, StringsParseBackByteForByte) {
    const std::string texts[] = {
        "host\"with\\quote", std::string("\x01\0\x1f", 3), "\xc3\xa9t\xc3\xa9", "tab\there", "\\\\\"\"",
    };
    for (const std::string& text : texts) {
        JsonBuffer out;
        out.append("{\"host\":");
        ASSERT_TRUE(writeJsonString(out, text).ok());
        out.push('}');
        auto parsed = json::Document::parseText(out.text());
        ASSERT_TRUE(parsed.ok()) << out.text();
        EXPECT_EQ(parsed.value().root().find("host")->string().value(), text);
    }
    EXPECT_EQ(written("\x01"), "\"\\u0001\"");
}

TEST(WriteJsonReal, ReadsBackBitForBitAndNeverAsAnInteger) {
    struct Case {
        double value;
        // A null text means only the round trip is checked, since the exact spelling of the
        // largest double is not fixed.
        const char* text; // nullptr: any text that reads back
    } cases[] = {
        {-0.0, "-0.0"},
        {5.0, "5.0"},
        {1.2345678901234568e20, "123456789012345683968.0"},
        {18446744073709551616.0, "18446744073709551616.0"},
        {5e-324, "5e-324"},
        {0.1, "0.1"},
        {std::numeric_limits<double>::max(), nullptr},
        {-123456789.0, "-123456789.0"},
    };
    for (const Case& c : cases) {
        JsonBuffer out;
        out.append("{\"r\":");
        writeJsonReal(out, c.value);
        out.push('}');
        // Drops the 5-character `{"r":` and the closing brace, leaving only the number.
        const std::string_view number = out.text().substr(5, out.text().size() - 6);
        if (c.text != nullptr) EXPECT_EQ(number, c.text);
        auto parsed = json::Document::parseText(out.text());
        ASSERT_TRUE(parsed.ok()) << out.text();
        auto value = parsed.value().root().find("r");
        // Whole values such as 5.0 are written with ".0", so they read back as real and never as
        // an integer.
        EXPECT_EQ(value->kind(), json::Kind::real) << out.text();
        EXPECT_EQ(std::bit_cast<std::uint64_t>(value->real().value()), std::bit_cast<std::uint64_t>(c.value))
            << out.text();
    }
}

TEST(JsonBuffer, ReleasesOneNulTerminatedText) {
    JsonBuffer out;
    const std::string long_text(5000, 'q');
    out.append("[");
    ASSERT_TRUE(writeJsonString(out, long_text).ok());
    out.push(']');
    // release hands over a NUL-terminated copy that the caller frees with std::free, and it leaves
    // the buffer empty.
    char* text = out.release();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "[\"" + long_text + "\"]");
    std::free(text);
    EXPECT_TRUE(out.text().empty());
}

} // namespace
} // namespace quend::server
