// What a statement answers, for comparing the bounded built-ins with
// SQLite's own: three in-memory connections (a plain SQLite one, a local
// database's, which carries the replacements every connection gets, and a
// member's, which also carries a member's LIKE, GLOB and json_patch), and
// the first value of a statement's first row with its type and every byte,
// or the error's message.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "sqlite/bounded_builtins.h"
#include "sqlite/core.h"

namespace quend::sqlite::builtin_answers {

// One argument as it is bound.
struct Arg {
    enum Kind { null, text, blob, integer, real } kind = null;
    std::string bytes;
    double number = 0;
};

inline Arg text(std::string s) { return {Arg::text, std::move(s)}; }
inline Arg blob(std::string s) { return {Arg::blob, std::move(s)}; }
inline Arg integer(double v) { return {Arg::integer, {}, v}; }
inline Arg real(double v) { return {Arg::real, {}, v}; }
inline Arg none() { return {}; }

inline void bind(sqlite3_stmt* stmt, const std::vector<Arg>& args) {
    for (std::size_t i = 0; i < args.size(); i++) {
        const Arg& a = args[i];
        const int at = int(i) + 1;
        switch (a.kind) {
        case Arg::null:
            sqlite3_bind_null(stmt, at);
            break;
        case Arg::text:
            sqlite3_bind_text64(stmt, at, a.bytes.data(), a.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        case Arg::blob:
            sqlite3_bind_blob64(stmt, at, a.bytes.data(), a.bytes.size(), SQLITE_TRANSIENT);
            break;
        case Arg::integer:
            sqlite3_bind_int64(stmt, at, sqlite3_int64(a.number));
            break;
        case Arg::real:
            sqlite3_bind_double(stmt, at, a.number);
            break;
        }
    }
}

// The first value of the prepared statement's first row, then resets it.
inline std::string answerOf(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Arg>& args) {
    bind(stmt, args);
    std::string out;
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        out = std::string("error: ") + sqlite3_errmsg(db);
    } else {
        out = std::to_string(sqlite3_column_type(stmt, 0)) + ":";
        const void* p = sqlite3_column_blob(stmt, 0);
        if (p != nullptr) out.append(static_cast<const char*>(p), std::size_t(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return out;
}

inline std::string answer(sqlite3* db, const std::string& sql, const std::vector<Arg>& args) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return std::string("prepare: ") + sqlite3_errmsg(db);
    std::string out = answerOf(db, stmt, args);
    sqlite3_finalize(stmt);
    return out;
}

// Every row of a statement's first column, one per line.
inline std::string rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return std::string("prepare: ") + sqlite3_errmsg(db);
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(stmt, sqlite3_column_count(stmt) - 1);
        out += t == nullptr ? "NULL" : reinterpret_cast<const char*>(t);
        out += "\n";
    }
    sqlite3_finalize(stmt);
    return out;
}

class BuiltinConnections : public testing::Test {
  protected:
    void SetUp() override {
        auto opened = core::Db::open(":memory:");
        ASSERT_TRUE(opened.ok());
        local = std::move(opened.value());
        opened = core::Db::open(":memory:");
        ASSERT_TRUE(opened.ok());
        member = std::move(opened.value());
        ASSERT_TRUE(bounded_builtins::registerMemberBounds(member.handle).ok());
        ASSERT_EQ(sqlite3_open(":memory:", &stock), SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(stock); }

    // Both the local and the member connection answer as SQLite does.
    void expectSame(const std::string& sql, const std::vector<Arg>& args, const std::string& what) {
        const std::string expected = answer(stock, sql, args);
        EXPECT_EQ(answer(local.handle, sql, args), expected) << what << " (local): " << sql;
        EXPECT_EQ(answer(member.handle, sql, args), expected) << what << " (member): " << sql;
    }

    core::Db local;
    core::Db member;
    sqlite3* stock = nullptr;
};

} // namespace quend::sqlite::builtin_answers
