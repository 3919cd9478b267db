/*
 * Tests the SQL text helpers against tables of statements and their expected answers. isInsert
 * must find INSERT or REPLACE as the statement's leading verb past blanks, comments and a WITH
 * clause, but not inside strings or quoted names. firstNameWithPrefix must return the first name
 * that begins with the prefix, unquoted and as written, including string literals that SQLite
 * reads as names. onlyBlanksAndComments is checked twice per case, once directly and once through
 * SQLite's own preparer, so its table cannot drift from how SQLite reads the text.
 */
#include "sqlite/sql_text.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

namespace quend::sql_text {
namespace {

// The false cases include keywords that appear only as a CTE name, inside a string or inside a
// comment, and truncated or unterminated text; all of these must read as not an insert.
TEST(SqlText, IsInsert) {
    struct Case {
        const char* sql;
        bool insert;
    } cases[] = {
        {"insert into t values (1)", true},
        {"  INSERT OR REPLACE INTO t VALUES (1)", true},
        {"replace into t values (1)", true},
        {"-- a comment\n/* another */ insert into t values (1)", true},
        {"with x(n) as (select 1) insert into t select n from x", true},
        {"WITH RECURSIVE x(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM x WHERE n < 3), "
         "y AS MATERIALIZED (SELECT ')' || n FROM x) REPLACE INTO t SELECT * FROM y",
         true},
        {"with \"insert\" as (select 1) select * from \"insert\"", false},
        {"with replace as (select 1) select * from replace", false},
        {"with x as (select 'insert') update t set a = 1", false},
        {"select 'insert into t'", false},
        {"update t set a = 1", false},
        {"delete from t", false},
        {"/* insert */ select 1", false},
        {"insertx into t", false},
        {"", false},
        {"with", false},
        {"with x as (select 1", false},
        {"/* unterminated insert", false},
        {"'insert", false},
    };
    // The SQL is streamed into the failure message so a failing row names itself.
    for (const Case& c : cases)
        EXPECT_EQ(isInsert(c.sql), c.insert) << c.sql;
}

// A definition names the prefix only through a name that begins with it;
// a string literal is a name only where SQLite reads a string as one.
TEST(SqlText, FirstNameWithPrefix) {
    struct Case {
        const char* sql;
        const char* named; // "" when the definition names no such name
    } cases[] = {
        // values that merely hold the prefix
        {"CREATE TABLE c(n text check (n <> '__quend_meta'))", ""},
        {"CREATE TABLE d(a default 'prefix __QUEND_ reserved')", ""},
        {"CREATE INDEX i ON t(a) WHERE a != '__quend_x'", ""},
        {"CREATE VIEW v AS SELECT '__quend_meta' AS label, a FROM t WHERE a IN ('x', '__quend_y')", ""},
        {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES ('__quend_meta'); "
         "UPDATE t SET a = '__quend_z' WHERE a = coalesce(new.a, '__quend_w'); END",
         ""},
        {"CREATE TABLE e(x__quend_y, \"a__QUEND_b\", [c__quend_], _quend_x, __quendx)", ""},
        {"CREATE TABLE f AS SELECT coalesce(a, '__quend_x') AS a FROM t", ""},
        {"CREATE TABLE g(a) -- __quend_meta\n", ""},
        {"CREATE TABLE h(a /* references __quend_meta */)", ""},
        {"CREATE TABLE i(a blob default x'5f5f')", ""},
        // names, however quoted
        {"CREATE TABLE c(k references __quend_meta(key))", "__quend_meta"},
        {"CREATE TABLE c(k, foreign key (k) references \"__QUEND_META\"(key))", "__QUEND_META"},
        {"CREATE VIEW v AS SELECT * FROM [__Quend_sessions]", "__Quend_sessions"},
        {"CREATE VIEW v AS SELECT * FROM `__quend_meta`", "__quend_meta"},
        {"CREATE TABLE b(__quend_x)", "__quend_x"},
        // strings SQLite reads as names
        {"CREATE TABLE c(k references '__quend_meta'(key))", "__quend_meta"},
        {"CREATE VIEW v AS SELECT * FROM '__quend_meta'", "__quend_meta"},
        {"CREATE VIEW v AS SELECT * FROM t, '__quend_meta'", "__quend_meta"},
        {"CREATE VIEW v AS SELECT * FROM (SELECT 1), '__quend_meta'", "__quend_meta"},
        {"CREATE VIEW v AS SELECT * FROM t JOIN '__quend_meta' ON 1", "__quend_meta"},
        {"CREATE VIEW v AS SELECT '__quend_meta'.key FROM t", "__quend_meta"},
        {"CREATE VIEW v AS SELECT 1 AS '__quend_a'", "__quend_a"},
        {"CREATE VIEW v('__quend_a') AS SELECT 1", "__quend_a"},
        {"CREATE TABLE t2(a, '__quend_b' int)", "__quend_b"},
        {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM '__quend_sessions'; END", "__quend_sessions"},
        {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO '__quend_meta' VALUES (1, 2); END",
         "__quend_meta"},
        {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE '__quend_meta' SET value = 1; END",
         "__quend_meta"},
        {"CREATE VIRTUAL TABLE f USING fts5(a, content='__quend_meta')", "__quend_meta"},
        {"CREATE VIRTUAL TABLE f USING fts5(a, content = \"__quend_meta\")", "__quend_meta"},
        // unterminated text ends the scan
        {"CREATE TABLE c(a default '__quend_", ""},
    };
    // The cases show the match ignores letter case ("__QUEND_META", "__Quend_sessions"), while the
    // returned name keeps its own case and loses its quotes or brackets.
    for (const Case& c : cases)
        EXPECT_EQ(firstNameWithPrefix(c.sql, "__quend_"), c.named) << c.sql;
}

// Whether SQLite runs nothing and refuses nothing in `rest`: every statement
// it prepares from the text is empty.
bool sqliteRunsNothing(sqlite3* db, std::string_view rest) {
    // The text is walked statement by statement, as sqlite3_exec would, so a later statement after
    // an empty one is still seen.
    const char* at = rest.data();
    const char* const end = rest.data() + rest.size();
    while (at < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        // The byte count bounds the read, so `rest` need not be NUL-terminated; `tail` is set to
        // where this statement's text ended.
        const int rc = sqlite3_prepare_v2(db, at, int(end - at), &stmt, &tail);
        // The handle is finalized before it is tested so a real statement is never leaked;
        // sqlite3_finalize accepts a null handle.
        sqlite3_finalize(stmt);
        // A prepare error means SQLite refuses the text, and a non-null handle means it found
        // something to run; either way the answer is no.
        if (rc != SQLITE_OK || stmt != nullptr) return false;
        // If SQLite consumed no bytes, the loop stops here instead of repeating the same prepare
        // forever.
        if (tail == at) break;
        at = tail;
    }
    // Reaching the end with only null handles means every piece was blanks, comments or
    // semicolons.
    return true;
}

// The vertical tab cases show that SQLite treats '\v' as blank only after another blank has
// started the run. So " \v" and "\n\v\t" are empty, but a leading "\v", or one after a semicolon
// or a closed block comment, is not.
TEST(SqlText, OnlyBlanksAndCommentsReadsAsSqliteDoes) {
    struct Case {
        std::string rest;
        bool only;
    } cases[] = {
        {"", true},
        {" \t\n\f\r", true},
        {" ; ;;", true},
        {"-- comment", true},
        {"-- comment\n;", true},
        {"/* comment */", true},
        {"/* left open", true},
        {"/*/", true},
        // A "/*" that ends the text is a division and a multiplication.
        {"/*", false},
        {" /*", false},
        // A vertical tab only continues a run of blanks.
        {"\v", false},
        {"\v ", false},
        {" \v", true},
        {"\n\v\t", true},
        {"-- comment\n\v", true},
        {"/* comment */\v", false},
        {";\v", false},
        {"\x85", false},
        {"- ", false},
        {"select 1", false},
        {"-- comment\nselect 1", false},
        {"/* comment */ select 1", false},
    };
    // An in-memory database is enough because it is used only to prepare statements, never to run
    // them.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    for (const Case& c : cases) {
        EXPECT_EQ(onlyBlanksAndComments(c.rest), c.only) << "\"" << c.rest << "\"";
        // The table itself is checked against SQLite.
        EXPECT_EQ(sqliteRunsNothing(db, c.rest), c.only) << "\"" << c.rest << "\"";
    }
    // The connection is closed only after every case is prepared and finalized, so no statement is
    // left open on it.
    sqlite3_close(db);
}

} // namespace
} // namespace quend::sql_text
