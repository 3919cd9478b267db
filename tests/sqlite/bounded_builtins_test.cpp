// The bounded built-ins against SQLite's own: every connection the system
// opens carries the replacements and the pattern limit, and each
// replacement answers what a plain SQLite connection answers, for a table
// of ordinary and awkward inputs and for a seeded run of random ones (texts
// with multi-byte, broken and NUL bytes, blobs, numbers, NULLs).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sqlite/bounded_builtins.h"
#include "sqlite/builtin_answers.h"
#include "sqlite/core.h"

namespace quend::sqlite::bounded_builtins {
namespace {

using namespace builtin_answers;

using BoundedBuiltins = BuiltinConnections;

// The query lists only functions the application registered (builtin = 0), one "name/argument
// count" pair per row, sorted so the joined answer is stable. A local connection carries the five
// text replacements, and a member adds glob, like (two and three arguments) and the two JSON
// merges. The plain connection registered nothing, so group_concat over no rows is NULL; the
// leading 3 and 5 match SQLite's type codes for text and NULL.
TEST_F(BoundedBuiltins, EveryConnectionRegistersTheReplacementsAndAMemberItsOwnMatching) {
    const char* sql = "select group_concat(name || '/' || narg, ' ') from (select name, narg from "
                      "pragma_function_list where builtin = 0 and name in ('instr', 'replace', 'trim', "
                      "'ltrim', 'rtrim', 'json_patch', 'jsonb_patch', 'like', 'glob') order by name, narg)";
    // Local connections get instr, ltrim, replace, rtrim and trim, but not like, glob or the JSON
    // merges.
    EXPECT_EQ(answer(local.handle, sql, {}), "3:instr/2 ltrim/2 replace/3 rtrim/2 trim/2");
    EXPECT_EQ(answer(member.handle, sql, {}),
              "3:glob/2 instr/2 json_patch/2 jsonb_patch/2 like/2 like/3 ltrim/2 replace/3 rtrim/2 trim/2");
    // No rows: group_concat answers NULL, shown as "5:" with nothing after the colon.
    EXPECT_EQ(answer(stock, sql, {}), "5:");
    // A local database keeps SQLite's own pattern limit; a member has its own.
    EXPECT_EQ(sqlite3_limit(local.handle, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1),
              sqlite3_limit(stock, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1));
    // A member's pattern limit is the constant from the header, not whatever SQLite would default
    // to.
    EXPECT_EQ(sqlite3_limit(member.handle, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1), member_like_pattern_limit);
}

// Each row pairs a label with a query and its bound arguments; the label is handed to expectSame
// alongside them so a mismatch names its case.
TEST_F(BoundedBuiltins, OrdinaryAndAwkwardInputsAnswerAsSqliteDoes) {
    // Two- and three-byte UTF-8 characters, so character counts and byte counts differ; for
    // example instr of "x" in é€xé is 3 by characters, while the x starts at byte 6.
    const std::string e_acute = "\xc3\xa9";
    const std::string euro = "\xe2\x82\xac";
    // Built with a length because a NUL inside a string literal would end it when converted to
    // std::string.
    const std::string nul(1, '\0');
    struct Case {
        const char* what;
        const char* sql;
        std::vector<Arg> args;
    };
    // Several rows split characters on purpose: a lone continuation byte as needle, as first byte,
    // or as part of a trim set, so that the replacement must walk characters the way SQLite does
    // even on broken UTF-8.
    const std::vector<Case> cases = {
        {"instr found", "select instr(?1, ?2)", {text("hello world"), text("o w")}},
        {"instr absent", "select instr(?1, ?2)", {text("hello"), text("z")}},
        {"instr empty needle", "select instr(?1, ?2)", {text(""), text("")}},
        {"instr empty needle, blob", "select instr(?1, ?2)", {blob("abc"), blob("")}},
        {"instr null haystack", "select instr(?1, ?2)", {none(), text("a")}},
        {"instr null needle", "select instr(?1, ?2)", {text("a"), none()}},
        {"instr counts characters",
         "select instr(?1, ?2)",
         {text(e_acute + euro + "x" + e_acute), text("x")}},
        {"instr of a character", "select instr(?1, ?2)", {text("ab" + euro + e_acute), text(e_acute)}},
        {"instr needle inside a character", "select instr(?1, ?2)", {text(e_acute + e_acute), text("\xa9")}},
        {"instr continuation at 0",
         "select instr(?1, ?2)",
         {text("\xa9"
               "abc"),
          text("\xa9"
               "a")}},
        {"instr leading continuation skipped",
         "select instr(?1, ?2)",
         {text("\xa9\xa9"
               "bc"),
          text("b")}},
        {"instr blobs count bytes", "select instr(?1, ?2)", {blob(e_acute + "x"), blob("x")}},
        {"instr blob in text", "select instr(?1, ?2)", {blob(e_acute + "x"), text("x")}},
        {"instr text in blob", "select instr(?1, ?2)", {text(e_acute + "x"), blob("x")}},
        {"instr numbers", "select instr(?1, ?2)", {integer(123456), integer(45)}},
        {"instr real", "select instr(?1, ?2)", {real(1.5), text(".5")}},
        {"instr across NUL", "select instr(?1, ?2)", {text("a" + nul + "b"), text(nul + "b")}},
        {"instr needle longer", "select instr(?1, ?2)", {text("ab"), text("abc")}},
        {"instr at the end", "select instr(?1, ?2)", {text("aaab"), text("ab")}},
        {"replace", "select replace(?1, ?2, ?3)", {text("a-b-c"), text("-"), text("+=")}},
        {"replace not overlapping", "select replace(?1, ?2, ?3)", {text("aaaa"), text("aa"), text("b")}},
        {"replace empty pattern", "select replace(?1, ?2, ?3)", {text("abc"), text(""), text("x")}},
        {"replace empty pattern, null replacement",
         "select replace(?1, ?2, ?3)",
         {text("abc"), text(""), none()}},
        {"replace pattern starting with NUL",
         "select replace(?1, ?2, ?3)",
         {text("a" + nul + "b"), text(nul + "b"), text("x")}},
        {"replace NUL inside",
         "select replace(?1, ?2, ?3)",
         {text("a" + nul + "b"), text("a" + nul), text("x")}},
        {"replace null string", "select replace(?1, ?2, ?3)", {none(), text("a"), text("b")}},
        {"replace null pattern", "select replace(?1, ?2, ?3)", {text("a"), none(), text("b")}},
        {"replace null replacement", "select replace(?1, ?2, ?3)", {text("a"), text("a"), none()}},
        {"replace in a blob gives text",
         "select typeof(replace(?1, ?2, ?3)) || replace(?1, ?2, ?3)",
         {blob("xyx"), text("y"), blob("zz")}},
        {"replace numbers", "select replace(?1, ?2, ?3)", {integer(1001), integer(0), real(2.5)}},
        {"replace inside a character",
         "select replace(?1, ?2, ?3)",
         {text(e_acute + euro), text("\xa9\xe2"), text("-")}},
        {"replace to empty", "select replace(?1, ?2, ?3)", {text("aaa"), text("a"), text("")}},
        {"replace shorter than pattern", "select replace(?1, ?2, ?3)", {text("a"), text("ab"), text("x")}},
        {"trim", "select trim(?1, ?2)", {text("xxhixx"), text("x")}},
        {"ltrim", "select ltrim(?1, ?2)", {text("xyxhix"), text("yx")}},
        {"rtrim", "select rtrim(?1, ?2)", {text("xhixyx"), text("xy")}},
        {"trim empty set", "select trim(?1, ?2)", {text(" a "), text("")}},
        {"trim null set", "select trim(?1, ?2)", {text(" a "), none()}},
        {"trim null text", "select trim(?1, ?2)", {none(), text("a")}},
        {"trim multi-byte",
         "select trim(?1, ?2)",
         {text(e_acute + "a" + euro + e_acute), text(euro + e_acute)}},
        {"trim lead byte alone first",
         "select trim(?1, ?2)",
         {text("\xc3\xa9\xa9"
               "a\xc3\xa9"),
          text("\xc3 \xc3\xa9\xa9 \xa9")}},
        {"trim longer character first",
         "select rtrim(?1, ?2)",
         {text("a\xc3\xa9\xa9"), text("\xc3\xa9\xa9\xa9 \xc3\xa9\xa9 \xa9 \xc3")}},
        {"trim set cut at NUL", "select trim(?1, ?2)", {text("bab"), text("a" + nul + "b")}},
        {"trim NUL in text", "select trim(?1, ?2)", {text(nul + "a" + nul), text("a")}},
        {"trim a blob gives text", "select typeof(trim(?1, ?2)) || trim(?1, ?2)", {blob("aba"), text("a")}},
        {"trim numbers", "select trim(?1, ?2)", {integer(1002001), integer(1)}},
        {"rtrim of a real", "select rtrim(?1, ?2)", {real(2.5), text("5.")}},
        {"json_patch",
         "select json_patch(?1, ?2)",
         {text(R"({"a":1,"b":{"c":2,"x":[1,2]}})"), text(R"({"b":{"c":null,"d":3},"e":[1],"a":{"z":1}})")}},
        {"json_patch keeps the JSON subtype",
         "select json_array(json_patch(?1, ?2), json_patch(?1, ?2) -> '$.a')",
         {text(R"({"a":[1]})"), text(R"({"b":2})")}},
        {"json_patch of a non-object", "select json_patch(?1, ?2)", {text("[1,2]"), text("3")}},
        {"json_patch of numbers", "select json_patch(?1, ?2)", {integer(1), real(2.5)}},
        {"json_patch malformed", "select json_patch(?1, ?2)", {text("{"), text("{}")}},
        {"json_patch malformed patch", "select json_patch(?1, ?2)", {text("{}"), text("{\"a\"")}},
        {"json_patch null target", "select json_patch(?1, ?2)", {none(), text("{}")}},
        {"json_patch null patch", "select json_patch(?1, ?2)", {text("{}"), none()}},
        {"json_patch of JSONB",
         "select json_patch(jsonb(?1), jsonb(?2))",
         {text(R"({"a":1})"), text(R"({"b":2})")}},
        {"json_patch of a bad blob", "select json_patch(?1, ?2)", {blob("\x01\x02"), text("{}")}},
        {"jsonb_patch",
         "select hex(jsonb_patch(?1, ?2)) || typeof(jsonb_patch(?1, ?2))",
         {text(R"({"a":1,"b":2})"), text(R"({"b":null,"c":"x"})")}},
        {"jsonb_patch malformed", "select jsonb_patch(?1, ?2)", {text("{]"), text("{}")}},
        // SQLite hands a zero-length blob over as a null pointer; it is still
        // a blob, neither a failed allocation nor NULL.
        {"json_patch of an empty blob", "select json_patch(x'', ?1)", {text("{}")}},
        {"json_patch with an empty blob patch", "select json_patch(?1, x'')", {text("{}")}},
        {"json_patch of an empty blob and a malformed patch", "select json_patch(x'', ?1)", {text("{")}},
        {"json_patch of two empty blobs", "select json_patch(x'', x'')", {}},
        {"jsonb_patch of an empty blob", "select jsonb_patch(x'', ?1)", {text("{}")}},
        {"jsonb_patch with an empty blob patch", "select jsonb_patch(jsonb(?1), x'')", {text("{}")}},
    };
    // Cases run in order and a failing one does not stop the rest.
    for (const Case& c : cases)
        expectSame(c.sql, c.args, c.what);
}

// An object of `members` members "<prefix><number>" with the values
// `value(i)`, built here so that its size is known.
template <class Value> std::string objectOf(int members, const char* prefix, int first, Value value) {
    // Each label is zero-padded to six digits, so every label has the same width below a million:
    // with prefix "key", member 7 is "key000007" in quotes plus a colon, 12 bytes.
    std::string json = "{";
    for (int i = first; i < first + members; i++) {
        // 32 bytes hold the short prefixes used here plus six digits, two quotes, a colon and the
        // terminator.
        char label[32];
        std::snprintf(label, sizeof label, "\"%s%06d\":", prefix, i);
        // The comma is left out only before the first member, so the object stays valid JSON for
        // any `first`.
        json += std::string(i == first ? "" : ",") + label + value(i);
    }
    return json + "}";
}

// Patch keys 40000..40299 all exist in the target, so the merge only replaces 300 values. Patch
// size: 300 members of a 12-byte label, a four-digit value and a comma, less one comma, plus
// braces, is 5101 bytes.
TEST_F(BoundedBuiltins, ACheapMergeIntoALargeDocumentIsAnsweredOnAMember) {
    // About 1.25 MB of target and a 4.8 kB patch of 300 members: SQLite
    // merges it in milliseconds.
    const std::string target =
        objectOf(66300, "key", 0, [](int i) { return "\"v" + std::to_string(i % 1000) + "\""; });
    const std::string patch = objectOf(300, "key", 40000, [](int i) { return std::to_string(1000 + i % 7); });
    // The asserts pin the sizes the comment above states, so the test keeps measuring a document
    // that large.
    ASSERT_GT(target.size(), 1250000u);
    ASSERT_GE(patch.size(), 4800u);
    const std::string merged = answer(stock, "select json_patch(?1, ?2)", {text(target), text(patch)});
    // rfind at position 0 is a prefix test: SQLite itself must answer a text object, not an error.
    ASSERT_EQ(merged.rfind("3:{", 0), 0u);
    const std::string got = answer(member.handle, "select json_patch(?1, ?2)", {text(target), text(patch)});
    // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing megabytes; only the first
    // 200 characters are shown.
    EXPECT_TRUE(got == merged) << got.substr(0, 200);
    // The binary form goes through hex so it can be compared as text.
    expectSame("select hex(jsonb_patch(?1, ?2))", {text(target), text(patch)}, "jsonb_patch");
}

// Merges whose cost a member counts level by level, not by their bytes:
// each is cheap for SQLite and answered as SQLite answers it.
TEST_F(BoundedBuiltins, MergesCheapPerLevelAreAnsweredOnAMember) {
    // The target holds a 60000-member object under "large" and 100 small objects o0..o99, each
    // with members k000000..k000039.
    auto numbers = [](int i) { return std::to_string(i); };
    // Many small objects beside one large one: the patch reaches only
    // small ones.
    std::string target = "{\"large\":" + objectOf(60000, "k", 0, numbers);
    std::string patch = "{";
    for (int i = 0; i < 100; i++) {
        target += ",\"o" + std::to_string(i) + "\":" + objectOf(40, "k", 0, numbers);
        // Each patch object names k000020..k000059: the first twenty overlap the target, the next
        // twenty are new, and every member whose number is a multiple of 3 is null, which removes
        // an existing member or adds nothing. "large" is never named, so its size must not count
        // against the merge.
        patch += std::string(i ? "," : "") + "\"o" + std::to_string(i) + "\":" +
                 objectOf(40, "k", 20, [](int j) { return j % 3 == 0 ? std::string("null") : "[1]"; });
    }
    target += "}";
    patch += "}";
    struct Case {
        const char* what;
        std::string target;
        std::string patch;
    };
    const std::vector<Case> cases = {
        {"small objects beside a large one", target, patch},
        {"one level, 3000 into 3000", objectOf(3000, "k", 0, numbers), objectOf(3000, "k", 1500, numbers)},
        {"a deep path", R"({"a":{"b":{"c":{"d":[1,2],"e":1}}},"z":1})",
         R"({"a":{"b":{"c":{"d":null,"f":{"g":1}}}}})"},
    };
    // Each case is compared with the plain connection's answer, successes and errors alike.
    for (const Case& c : cases) {
        const std::string expected =
            answer(stock, "select json_patch(?1, ?2)", {text(c.target), text(c.patch)});
        const std::string got =
            answer(member.handle, "select json_patch(?1, ?2)", {text(c.target), text(c.patch)});
        EXPECT_TRUE(got == expected) << c.what << ": " << got.substr(0, 200);
    }
}

// 8000 patch labels all differ from the target's ("m" against "k"), so every one is appended after
// scanning roughly 8000 to 16000 members.
TEST_F(BoundedBuiltins, AMergeCostlierThanTheBoundIsRefusedOnAMemberOnly) {
    auto numbers = [](int i) { return std::to_string(i); };
    // Eight million bytes placed after the object whose members are removed.
    const std::string big_value(8000000, 'x');
    struct Case {
        const char* what;
        std::string target;
        std::string patch;
    };
    const std::vector<Case> cases = {
        // Each patch member scans all target members and those added.
        {"8000 new members into 8000", objectOf(8000, "k", 0, numbers), objectOf(8000, "m", 0, numbers)},
        // Each removal moves the 8 MB after it.
        {"1500 removals before 8 MB",
         "{\"a\":" + objectOf(1500, "k", 0, numbers) + ",\"z\":\"" + big_value + "\"}",
         "{\"a\":" + objectOf(1500, "k", 0, [](int) { return std::string("null"); }) + "}"},
    };
    // The same message is expected from jsonb_patch too.
    const std::string refused = "error: json_patch: target and patch too large to merge in one step";
    for (const Case& c : cases) {
        // The second query converts only the target to JSONB first; the patch stays text.
        for (const char* sql : {"select json_patch(?1, ?2)", "select jsonb_patch(jsonb(?1), ?2)"}) {
            const std::string got = answer(member.handle, sql, {text(c.target), text(c.patch)});
            EXPECT_TRUE(got == refused) << c.what << ": " << sql << ": " << got.substr(0, 100);
        }
    }
    // A local database merges it as SQLite does.
    const Case& first = cases[0];
    const std::string merged =
        answer(stock, "select json_patch(?1, ?2)", {text(first.target), text(first.patch)});
    // The plain connection must produce an object, so a refusal on a member is the bound at work
    // and not a failure of SQLite itself.
    ASSERT_EQ(merged.rfind("3:{", 0), 0u);
    // A local connection has no json_patch replacement registered, so it merges what a member
    // refuses.
    EXPECT_TRUE(answer(local.handle, "select json_patch(?1, ?2)", {text(first.target), text(first.patch)}) ==
                merged);
}

// Small random documents whose labels collide, repeat, carry escapes and
// JSON5 forms, in text and in the binary form: a member's merge answers
// what SQLite's does.
TEST_F(BoundedBuiltins, RandomMergesAnswerAsSqliteDoes) {
    const std::vector<std::string> labels = {"\"a\"",         "\"b\"",      "\"\\u0061\"", "\"a\\u0000x\"",
                                             "\"a\\u0000y\"", "\"\\\"\"",   "'a'",         "b",
                                             "\"\xc3\xa9\"",  "\"\\u00e9\""};
    // A fixed seed makes every run draw the same documents.
    std::mt19937 rng(424242);
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        // Below depth 3 there are six choices, two of which build an object; from depth 3 on only
        // the four leaf forms remain, so nesting ends there.
        switch (rng() % (depth > 2 ? 4 : 6)) {
        case 0:
            return "null";
        case 1:
            return std::to_string(int(rng() % 100));
        case 2:
            return "[1,{\"a\":2}]";
        case 3:
            return "\"s\"";
        default: {
            std::string o = "{";
            // Zero to four members, drawn with replacement, so an object may repeat a label.
            const int n = int(rng() % 5);
            for (int i = 0; i < n; i++)
                o += std::string(i ? "," : "") + labels[rng() % labels.size()] + ":" + value(depth + 1);
            return o + "}";
        }
        }
    };
    // Text into text, binary out shown in hex, binary into binary, and text target with a binary
    // patch; the loop cycles through them.
    const char* sqls[] = {"select json_patch(?1, ?2)", "select hex(jsonb_patch(?1, ?2))",
                          "select json_patch(jsonb(?1), jsonb(?2))", "select json_patch(?1, jsonb(?2))"};
    int differing = 0;
    // Stops after five differences so a broken merge cannot flood the log.
    for (int i = 0; i < 4000 && differing < 5; i++) {
        const std::string sql = sqls[i % 4];
        // The two documents are drawn left to right, as a braced initializer list guarantees, so
        // target and patch come out in the same order on every run.
        const std::vector<Arg> args = {text(value(0)), text(value(0))};
        if (answer(member.handle, sql, args) != answer(stock, sql, args)) {
            differing++;
            ADD_FAILURE() << sql << " differs for " << args[0].bytes << " and " << args[1].bytes;
        }
    }
}

// Short random values over an alphabet chosen to meet every rule at once:
// lead bytes alone and with one or two continuation bytes, stray
// continuation bytes, NUL, and the ASCII the patterns are made of.
TEST_F(BoundedBuiltins, RandomInputsAnswerAsSqliteDoes) {
    // Pieces: ASCII and a space for patterns, a lead byte alone, continuation bytes, a byte never
    // valid in UTF-8, whole characters of two, three and four bytes, and NUL.
    const std::vector<std::string> alphabet = {"a",
                                               "b",
                                               " ",
                                               "\xc3",
                                               "\xa9",
                                               "\x80",
                                               "\xbf",
                                               "\xff",
                                               "\xc3\xa9",
                                               "\xe2\x82\xac",
                                               "\xf0\x9f\x98\x80",
                                               std::string(1, '\0')};
    std::mt19937 rng(20261216);
    // `longest` counts pieces, not bytes; a four-byte character is one piece.
    auto value = [&](int longest) {
        std::string s;
        // Length is 0 through `longest` inclusive, so empty values are drawn too.
        const int length = int(rng() % unsigned(longest + 1));
        for (int i = 0; i < length; i++)
            s += alphabet[rng() % alphabet.size()];
        // One in ten NULL, one in ten an integer in -1000..999, two in ten a blob, the rest text.
        // The string is built before the choice, so the random sequence does not depend on which
        // kind wins.
        switch (rng() % 10) {
        case 0:
            return none();
        case 1:
            return integer(double(int(rng() % 2000) - 1000));
        case 2:
        case 3:
            return blob(s);
        default:
            return text(s);
        }
    };
    const char* sqls[] = {"select instr(?1, ?2)", "select replace(?1, ?2, ?3)", "select trim(?1, ?2)",
                          "select ltrim(?1, ?2)", "select rtrim(?1, ?2)"};
    int differing = 0;
    for (int i = 0; i < 20000 && differing < 5; i++) {
        const std::string sql = sqls[i % 5];
        // A haystack of up to 14 pieces and patterns of up to 4. All three values are drawn for
        // every query, though only replace binds the third, which keeps the sequence the same
        // whichever query runs.
        const std::vector<Arg> args = {value(14), value(4), value(4)};
        const std::string expected = answer(stock, sql, args);
        // The local connection is enough here: it carries all five text replacements.
        const std::string got = answer(local.handle, sql, args);
        if (got != expected) {
            differing++;
            // Only the case number is reported, since values may hold NUL and broken bytes; with
            // the fixed seed that number finds the case again.
            ADD_FAILURE() << "case " << i << " " << sql << " differs";
        }
    }
}

} // namespace
} // namespace quend::sqlite::bounded_builtins
