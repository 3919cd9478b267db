// The bounded built-ins against SQLite's own: every connection the system
// opens carries the replacements and the pattern limit, and each
// replacement answers what a plain SQLite connection answers, for a table
// of ordinary and awkward inputs and for a seeded run of random ones (texts
// with multi-byte, broken and NUL bytes, blobs, numbers, NULLs).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sqlite/bounded_builtins.h"
#include "sqlite/core.h"

namespace quend::sqlite::bounded_builtins {
namespace {

// One argument as it is bound.
struct Arg {
    enum Kind { null, text, blob, integer, real } kind = null;
    std::string bytes;
    double number = 0;
};

Arg text(std::string s) { return {Arg::text, std::move(s)}; }
Arg blob(std::string s) { return {Arg::blob, std::move(s)}; }
Arg integer(double v) { return {Arg::integer, {}, v}; }
Arg real(double v) { return {Arg::real, {}, v}; }
Arg none() { return {}; }

// The first column of the first row, typed and with every byte, or the
// error's message.
std::string answer(sqlite3* db, const std::string& sql, const std::vector<Arg>& args) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return std::string("prepare: ") + sqlite3_errmsg(db);
    for (std::size_t i = 0; i < args.size(); i++) {
        const Arg& a = args[i];
        const int at = int(i) + 1;
        switch (a.kind) {
        case Arg::null:
            sqlite3_bind_null(stmt, at);
            break;
        case Arg::text:
            sqlite3_bind_text(stmt, at, a.bytes.data(), int(a.bytes.size()), SQLITE_TRANSIENT);
            break;
        case Arg::blob:
            sqlite3_bind_blob(stmt, at, a.bytes.data(), int(a.bytes.size()), SQLITE_TRANSIENT);
            break;
        case Arg::integer:
            sqlite3_bind_int64(stmt, at, sqlite3_int64(a.number));
            break;
        case Arg::real:
            sqlite3_bind_double(stmt, at, a.number);
            break;
        }
    }
    std::string out;
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        out = std::string("error: ") + sqlite3_errmsg(db);
    } else {
        out = std::to_string(sqlite3_column_type(stmt, 0)) + ":";
        const void* p = sqlite3_column_blob(stmt, 0);
        if (p != nullptr) out.append(static_cast<const char*>(p), std::size_t(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return out;
}

class BoundedBuiltins : public testing::Test {
  protected:
    void SetUp() override {
        auto opened = core::Db::open(":memory:");
        ASSERT_TRUE(opened.ok());
        ours = std::move(opened.value());
        ASSERT_EQ(sqlite3_open(":memory:", &stock), SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(stock); }

    void expectSame(const std::string& sql, const std::vector<Arg>& args, const std::string& what) {
        EXPECT_EQ(answer(ours.handle, sql, args), answer(stock, sql, args)) << what << ": " << sql;
    }

    core::Db ours;
    sqlite3* stock = nullptr;
};

TEST_F(BoundedBuiltins, EveryConnectionRegistersTheReplacements) {
    const char* sql = "select count(*) from pragma_function_list where builtin = 0 and "
                      "((name = 'instr' and narg = 2) or (name = 'replace' and narg = 3) or "
                      "(name in ('trim', 'ltrim', 'rtrim', 'json_patch', 'jsonb_patch') and narg = 2))";
    EXPECT_EQ(answer(ours.handle, sql, {}), "1:7");
    EXPECT_EQ(answer(stock, sql, {}), "1:0");
}

TEST_F(BoundedBuiltins, PatternsLongerThanTheLimitAreRefused) {
    const std::string at_limit = "%" + std::string(like_pattern_limit - 2, 'a') + "b";
    const std::string over = at_limit + "c";
    const std::string text_of_a(1000, 'a');
    for (const char* op : {"like", "glob"}) {
        std::string pattern = at_limit;
        if (std::string(op) == "glob") pattern[0] = '*';
        const std::string sql = std::string("select ?1 ") + op + " ?2";
        EXPECT_EQ(answer(ours.handle, sql, {text(text_of_a), text(pattern)}), "1:0") << op;
        EXPECT_EQ(answer(ours.handle, sql, {text(text_of_a + "b"), text(pattern)}), "1:1") << op;
        EXPECT_EQ(answer(ours.handle, sql, {text(text_of_a), text(pattern + "c")}),
                  "error: LIKE or GLOB pattern too complex")
            << op;
    }
    EXPECT_EQ(answer(ours.handle, "select like(?1, 'a', '!')", {text(over)}),
              "error: LIKE or GLOB pattern too complex");
}

TEST_F(BoundedBuiltins, OrdinaryAndAwkwardInputsAnswerAsSqliteDoes) {
    const std::string e_acute = "\xc3\xa9";
    const std::string euro = "\xe2\x82\xac";
    const std::string nul(1, '\0');
    struct Case {
        const char* what;
        const char* sql;
        std::vector<Arg> args;
    };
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
    };
    for (const Case& c : cases)
        expectSame(c.sql, c.args, c.what);
}

TEST_F(BoundedBuiltins, AMergeTooLargeForOneStepIsRefused) {
    // Two objects of 40,000 members each: SQLite's merge would scan the
    // target once per member of the patch.
    auto object = [](const char* prefix) {
        std::string json = "{";
        for (int i = 0; i < 40000; i++)
            json += std::string(i ? "," : "") + "\"" + prefix + std::to_string(i) + "\":" + std::to_string(i);
        return json + "}";
    };
    const std::string target = object("k"), patch = object("m");
    ASSERT_GT(std::uint64_t(target.size()) * patch.size(), json_patch_work_limit);
    const std::string refused = "error: json_patch: target and patch too large to merge in one step";
    EXPECT_EQ(answer(ours.handle, "select json_patch(?1, ?2)", {text(target), text(patch)}), refused);
    EXPECT_EQ(answer(ours.handle, "select jsonb_patch(?1, ?2)", {text(target), text(patch)}), refused);
    // Within the bound a large target with a small patch merges as before.
    expectSame("select json_patch(?1, ?2)", {text(target), text(R"({"k7":null,"n":1})")}, "large target");
}

// Short random values over an alphabet chosen to meet every rule at once:
// lead bytes alone and with one or two continuation bytes, stray
// continuation bytes, NUL, and the ASCII the patterns are made of.
TEST_F(BoundedBuiltins, RandomInputsAnswerAsSqliteDoes) {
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
    auto value = [&](int longest) {
        std::string s;
        const int length = int(rng() % unsigned(longest + 1));
        for (int i = 0; i < length; i++)
            s += alphabet[rng() % alphabet.size()];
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
        const std::vector<Arg> args = {value(14), value(4), value(4)};
        const std::string expected = answer(stock, sql, args);
        const std::string got = answer(ours.handle, sql, args);
        if (got != expected) {
            differing++;
            ADD_FAILURE() << "case " << i << " " << sql << " differs";
        }
    }
}

} // namespace
} // namespace quend::sqlite::bounded_builtins
