// LIKE and GLOB against SQLite's own: a local database answers with
// SQLite's matcher, its pattern limit and its index use; a member answers
// through the linear matcher exactly what SQLite answers, for a table of
// ordinary and awkward patterns and for a seeded run of random ones
// (wildcards, escapes, classes, case, multi-byte, broken and NUL bytes),
// up to its own pattern limit.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

#include "sqlite/bounded_builtins.h"
#include "sqlite/builtin_answers.h"

namespace quend::sqlite::bounded_builtins {
namespace {

using namespace builtin_answers;

using LikeMatcher = BuiltinConnections;

// Patterns an application sends every day, longer than the 32 bytes a
// member once allowed.
TEST_F(LikeMatcher, OrdinaryLongPatternsAreAnsweredAsSqliteDoes) {
    // Both strings give patterns well over the length checked below. long_text is 300 'x',
    // "needle" and then 300 'y'. The 200-byte pattern built from it (1 + 100 + 1 + 6 + 1 + 90 + 1
    // bytes) is upper case, so it matches only through LIKE's ASCII case folding.
    const std::string path = "/home/alice/projects/reports/2024/q3/summary.txt";
    const std::string long_text = std::string(300, 'x') + "needle" + std::string(300, 'y');
    // what labels a failure; args bind in order to ?1, ?2 and so on.
    struct Case {
        const char* what;
        const char* sql;
        std::vector<Arg> args;
    };
    const std::vector<Case> cases = {
        {"35-byte path prefix", "select ?1 like '/home/alice/projects/reports/2024/%'", {text(path)}},
        {"36-byte contains", "select ?1 like '%/projects/reports/2024/q3/summary%'", {text(path)}},
        {"ISO date glob",
         "select ?1 glob '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*'",
         {text("2024-07-01T12:00:00Z")}},
        {"ISO date glob, no match",
         "select ?1 glob '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*'",
         {text("2024-7-01T12:00:00Z")}},
        {"200-byte pattern",
         "select ?1 like ?2",
         {text(long_text), text("%" + std::string(100, 'X') + "%NEEDLE%" + std::string(90, 'Y') + "%")}},
    };
    for (const Case& c : cases) {
        // The stock answer comes first so that a case SQLite itself refuses fails here with
        // SQLite's message instead of only being compared.
        const std::string expected = answer(stock, c.sql, c.args);
        // The "ISO date glob, no match" case must pass this too, so the check does not require a
        // match. It rejects answers that do not begin with "1:", such as the "error: ..." form
        // used below.
        ASSERT_EQ(expected.rfind("1:", 0), 0u) << c.what << ": " << expected;
        expectSame(c.sql, c.args, c.what);
    }
}

TEST_F(LikeMatcher, AMemberRefusesOnlyPatternsOverItsLimitAndALocalDatabaseKeepsSqlites) {
    // The text is far longer than any pattern here, so a leading wildcard has to scan all of it.
    const std::string text_of_a(5000, 'a');
    const std::string too_complex = "error: LIKE or GLOB pattern too complex";
    for (const char* op : {"like", "glob"}) {
        // The match-anything wildcard for this operator: '%' for LIKE, '*' for GLOB.
        const char all = std::string(op) == "like" ? '%' : '*';
        // Exactly member_like_pattern_limit bytes: one wildcard, limit − 2 'a' and a final "b".
        // For a limit of 100 that is "%", 98 'a' and "b", which matches only texts ending in 'b'.
        const std::string at_limit = all + std::string(member_like_pattern_limit - 2, 'a') + "b";
        const std::string sql = std::string("select ?1 ") + op + " ?2";
        // At the limit the member must answer as SQLite does for a miss (no 'b') and for a hit.
        expectSame(sql, {text(text_of_a), text(at_limit)}, op);
        expectSame(sql, {text(text_of_a + "b"), text(at_limit)}, op);
        // One byte over its limit, the member refuses with SQLite's own message.
        EXPECT_EQ(answer(member.handle, sql, {text(text_of_a), text(at_limit + "c")}), too_complex) << op;
        // The local database takes the same oversized pattern. The text ends in "cb" and the
        // pattern in "bc", so the answer is "1:0", a miss rather than an error.
        EXPECT_EQ(answer(local.handle, sql, {text(text_of_a + "cb"), text(at_limit + "c")}), "1:0") << op;
        // Past SQLite's own limit both refuse.
        const int sqlite_limit = sqlite3_limit(stock, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
        // The limit is read by passing −1, which queries it without changing it. past is one byte
        // longer and all wildcards, so only its length can cause the refusal.
        const std::string past = std::string(std::size_t(sqlite_limit) + 1, all);
        EXPECT_EQ(answer(local.handle, sql, {text("a"), text(past)}), too_complex) << op;
        EXPECT_EQ(answer(stock, sql, {text("a"), text(past)}), too_complex) << op;
    }
    // The limit is checked before the escape, as SQLite does.
    EXPECT_EQ(answer(member.handle, "select like(?1, 'a', 'xy')", {text(std::string(1001, 'a'))}),
              too_complex);
}

// SQLite's planner turns a LIKE or GLOB prefix into an index range only
// for its own function: a local database keeps that, a member scans.
TEST_F(LikeMatcher, ALocalDatabaseKeepsTheIndexForAPrefix) {
    // t's index uses the default binary collation, which SQLite needs before it turns a GLOB
    // prefix into a range. u's column is NOCASE, which it needs for LIKE because LIKE folds case
    // by default.
    const char* schema = "create table t(x text); create index t_x on t(x);"
                         "create table u(x text collate nocase); create index u_x on u(x);";
    // All three connections get the same schema, so the plans differ only by which LIKE and GLOB
    // they use.
    for (sqlite3* db : {stock, local.handle, member.handle})
        ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK);
    // Each query pairs its operator with the table whose collation allows the range.
    for (const char* query : {"select x from t where x glob 'abc*'", "select x from u where x like 'abc%'"}) {
        const std::string plan = std::string("explain query plan ") + query;
        const std::string expected = rows(stock, plan);
        // Unless stock SQLite searches the index, the comparisons below would show nothing.
        EXPECT_NE(expected.find("SEARCH"), std::string::npos) << expected;
        // The local plan must match the stock plan word for word.
        EXPECT_EQ(rows(local.handle, plan), expected) << query;
        EXPECT_NE(rows(member.handle, plan).find("SCAN"), std::string::npos) << query;
    }
}

TEST_F(LikeMatcher, AwkwardPatternsAnswerAsSqliteDoes) {
    // A one-byte NUL string, so concatenation can embed a NUL that a string literal would end at.
    const std::string nul(1, '\0');
    struct Case {
        const char* what;
        const char* sql;
        std::vector<Arg> args;
    };
    const char* like = "select ?1 like ?2";
    const char* glob = "select ?1 glob ?2";
    // The function form takes the pattern first, so binding ?2 as pattern and ?1 as text keeps
    // every case's arguments in the order text, pattern, escape.
    const char* escape = "select like(?2, ?1, ?3)";
    // Each name states SQLite's behaviour, and nothing is asserted by value. Escape errors, NULL
    // results, blobs, numbers and broken UTF-8 all count as answers the member has to reproduce
    // byte for byte.
    const std::vector<Case> cases = {
        {"case folds ASCII", like, {text("HeLLo"), text("hello")}},
        {"case does not fold é", like, {text("\xc3\xa9"), text("\xc3\x89")}},
        {"glob keeps case", glob, {text("Hello"), text("hello")}},
        {"_ takes one character", like, {text("\xc3\xa9x"), text("_x")}},
        {"_ needs a character", like, {text(""), text("_")}},
        {"%_ needs a character", like, {text(""), text("%_")}},
        {"%_% at the end", like, {text("a"), text("%_%")}},
        {"prefix and suffix may not overlap", like, {text("aba"), text("ab%ba")}},
        {"prefix and suffix meet", like, {text("abba"), text("ab%ba")}},
        {"middle runs in order", like, {text("xaybzc"), text("%a%b%c")}},
        {"middle runs out of order", like, {text("xbyazc"), text("%a%b%c")}},
        {"escape", escape, {text("10%"), text("10!%"), text("!")}},
        {"escaped _ is literal", escape, {text("a_b"), text("a!_b"), text("!")}},
        {"escaped _ does not take any", escape, {text("axb"), text("a!_b"), text("!")}},
        {"escape folds case", escape, {text("A"), text("!a"), text("!")}},
        {"escape at the end", escape, {text("a"), text("a!"), text("!")}},
        {"escape after %", escape, {text("xa"), text("%!"), text("!")}},
        {"escape is %", escape, {text("a%b"), text("a%%b"), text("%")}},
        {"escape is % and _", escape, {text("ab"), text("%_%"), text("%")}},
        {"escape is _", escape, {text("a%"), text("a_%"), text("_")}},
        {"escape is a letter", escape, {text("a%"), text("aa%"), text("a")}},
        {"escape is multi-byte", escape, {text("%"), text("\xc3\xa9%"), text("\xc3\xa9")}},
        {"escape is a broken byte", escape, {text("%"), text("\x80%"), text("\x80")}},
        {"escape of two characters", escape, {text("a"), text("a"), text("ab")}},
        {"escape empty", escape, {text("a"), text("a"), text("")}},
        {"escape NULL", escape, {text("a"), text("a"), none()}},
        {"class", glob, {text("b"), text("[abc]")}},
        {"class range", glob, {text("5"), text("[0-9]")}},
        {"negated class", glob, {text("5"), text("[^0-9]")}},
        {"] first is literal", glob, {text("]"), text("[]a]")}},
        {"]- first", glob, {text("-"), text("[]-a]")}},
        {"- last is literal", glob, {text("-"), text("[a-]")}},
        {"- after a range is literal", glob, {text("-"), text("[a-c-e]")}},
        {"range after a range", glob, {text("d"), text("[a-c-e]")}},
        {"reversed range", glob, {text("b"), text("[c-a]")}},
        {"multi-byte range", glob, {text("\xc3\xa9"), text("[\xc3\xa0-\xc3\xbf]")}},
        {"class never closed", glob, {text("[ab"), text("[ab")}},
        {"class never closed after *", glob, {text("x[ab"), text("*[ab")}},
        {"* then class", glob, {text("xyz5"), text("*[0-9]")}},
        {"* then ?", glob, {text("ab"), text("*??")}},
        {"[ in LIKE is literal", like, {text("[a]"), text("[a]")}},
        {"% in GLOB is literal", glob, {text("%"), text("%")}},
        {"NUL ends the text", like, {text("ab" + nul + "c"), text("ab")}},
        {"NUL ends the pattern", like, {text("ab"), text("ab" + nul + "c")}},
        {"a surrogate reads as U+FFFD", like, {text("\xed\xa0\x80"), text("\xef\xbf\xbd")}},
        {"an overlong form reads as U+FFFD", like, {text("\xc0\x80"), text("\xef\xbf\xbd")}},
        {"extra continuation bytes join a character", like, {text("\xc3\xa9\x80"), text("_")}},
        {"continuation bytes after ASCII stand alone", like, {text("a\x80\x80"), text("a__")}},
        {"a lead byte alone", like, {text("\xc3"), text("_")}},
        {"a broken suffix", like, {text("xa\x80\x80\x80"), text("%\x80\x80")}},
        {"a multi-byte suffix", like, {text("x\xc3\xa9\x80"), text("%\xc3\xa9")}},
        {"blob", like, {blob("abc"), text("a%")}},
        {"number", like, {integer(12345), text("1%5")}},
        {"number pattern", like, {text("12"), integer(12)}},
        {"NULL text", like, {none(), text("%")}},
        {"NULL pattern", like, {text("a"), none()}},
        {"long middle segment",
         like,
         {text(std::string(200, 'a') + "b" + std::string(70, 'a') + "c"),
          text("%" + std::string(70, 'a') + "c%")}},
        {"long middle segment found",
         like,
         {text(std::string(200, 'a') + "b" + std::string(70, 'a') + "cd"),
          text("%b" + std::string(70, '_') + "c%")}},
    };
    // Each case is compared with its name as the failure label.
    for (const Case& c : cases)
        expectSame(c.sql, c.args, c.what);
}

// Short random texts and patterns over an alphabet that meets every rule at
// once; the member's answer, error messages included, must be SQLite's.
TEST_F(LikeMatcher, RandomPatternsAnswerAsSqliteDoes) {
    // '%' is listed twice, so it is drawn twice as often as any other piece. The rest are LIKE and
    // GLOB metacharacters, the '!' escape, class range ends, case pairs, broken and multi-byte
    // UTF-8 pieces, and NUL.
    const std::vector<std::string> pattern_alphabet = {"a",
                                                       "b",
                                                       "A",
                                                       "%",
                                                       "%",
                                                       "_",
                                                       "*",
                                                       "?",
                                                       "[",
                                                       "]",
                                                       "^",
                                                       "-",
                                                       "!",
                                                       "0",
                                                       "9",
                                                       "\xc3\xa9",
                                                       "\xc3\x89",
                                                       "\x80",
                                                       "\xc3",
                                                       "\xff",
                                                       "\xed\xa0\x80",
                                                       "\xef\xbf\xbd",
                                                       "\xe2\x82\xac",
                                                       std::string(1, '\0')};
    // The text alphabet leaves out the GLOB-only metacharacters '*', '?', '[' and '^'. It keeps
    // characters a class or an escape might have to match literally.
    const std::vector<std::string> text_alphabet = {"a",
                                                    "b",
                                                    "A",
                                                    "B",
                                                    "%",
                                                    "_",
                                                    "]",
                                                    "-",
                                                    "!",
                                                    "5",
                                                    "\xc3\xa9",
                                                    "\xc3\x89",
                                                    "\x80",
                                                    "\xc3",
                                                    "\xed\xa0\x80",
                                                    "\xef\xbf\xbd",
                                                    "\xe2\x82\xac",
                                                    std::string(1, '\0')};
    // "ab" and the empty escape are not single characters, so SQLite's escape error messages are
    // compared as well.
    const std::vector<std::string> escapes = {"!", "a", "%", "_", "\xc3\xa9", "\x80", "ab", ""};
    // A fixed seed gives the same sequence on every run, so a reported difference can be
    // reproduced.
    std::mt19937 rng(20240701);
    auto word = [&](const std::vector<std::string>& alphabet, int longest) {
        std::string s;
        // The length counts pieces, not bytes: longest 8 gives 0 to 8 pieces, and since pieces are
        // up to 3 bytes that is up to 24 bytes.
        const int length = int(rng() % unsigned(longest + 1));
        for (int i = 0; i < length; i++)
            s += alphabet[rng() % alphabet.size()];
        return s;
    };
    // The third form binds ?2 as the pattern and ?1 as the text, so one argument list serves all
    // three.
    const char* sqls[] = {"select ?1 like ?2", "select ?1 glob ?2", "select like(?2, ?1, ?3)"};
    sqlite3_stmt* stock_stmts[3] = {};
    sqlite3_stmt* member_stmts[3] = {};
    for (int i = 0; i < 3; i++) {
        // Each form is prepared once per connection and reused for every iteration.
        ASSERT_EQ(sqlite3_prepare_v2(stock, sqls[i], -1, &stock_stmts[i], nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_prepare_v2(member.handle, sqls[i], -1, &member_stmts[i], nullptr), SQLITE_OK);
    }
    int differing = 0;
    // The loop stops after five differences so a broken matcher does not flood the output.
    for (int i = 0; i < 150000 && differing < 5; i++) {
        // The three forms take turns, so each runs 50000 times unless the loop stops early.
        const int op = i % 3;
        const std::vector<Arg> args = {text(word(text_alphabet, 10)), text(word(pattern_alphabet, 8)),
                                       text(escapes[rng() % escapes.size()])};
        const std::string expected = answerOf(stock, stock_stmts[op], args);
        const std::string got = answerOf(member.handle, member_stmts[op], args);
        if (got != expected) {
            differing++;
            // The raw bytes are printed, so NUL and broken bytes show as they are.
            ADD_FAILURE() << sqls[op] << " differs: text '" << args[0].bytes << "' pattern '" << args[1].bytes
                          << "' escape '" << args[2].bytes << "': " << got << " instead of " << expected;
        }
    }
    // The statements are finalized here rather than by the fixture.
    for (int i = 0; i < 3; i++) {
        sqlite3_finalize(stock_stmts[i]);
        sqlite3_finalize(member_stmts[i]);
    }
}

// A constant pattern is compiled once per statement and reused row by row;
// a pattern or escape that changes from row to row is compiled anew.
TEST_F(LikeMatcher, PatternsThatChangeFromRowToRowAnswerAsSqliteDoes) {
    // The pattern and escape differ from row to row. One row keeps "a!%c" but changes the escape
    // to 'x', and the NULL text row answers NULL.
    const char* setup = "create table p(text, pattern, esc);"
                        "insert into p values ('abc', 'a%', '!'), ('abc', 'A_C', '!'), ('a%c', 'a!%c', '!'),"
                        "('a%c', 'a!%c', 'x'), ('abc', 'a%', '%'), ('x', 'a%', '!'), (NULL, 'a', '!')";
    for (sqlite3* db : {stock, member.handle})
        ASSERT_EQ(sqlite3_exec(db, setup, nullptr, nullptr, nullptr), SQLITE_OK);
    // The four queries cover a varying pattern with a varying escape, a constant pattern, a
    // constant pattern with a varying escape, and a varying GLOB pattern. group_concat with an
    // empty separator joins the per-row answers, with 'n' for NULL, into one string.
    for (const char* sql : {"select group_concat(coalesce(like(pattern, text, esc), 'n'), '') from p",
                            "select group_concat(coalesce(text like 'a%', 'n'), '') from p",
                            "select group_concat(coalesce(like('a!%c', text, esc), 'n'), '') from p",
                            "select group_concat(coalesce(text glob pattern, 'n'), '') from p"})
        EXPECT_EQ(rows(member.handle, sql), rows(stock, sql)) << sql;
}

} // namespace
} // namespace quend::sqlite::bounded_builtins
