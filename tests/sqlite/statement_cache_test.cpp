// The statement cache of a connection: what keys an entry, that a kept
// statement holds no transaction and no caller's bytes, the bound on what it
// keeps, and that closing the connection finalizes what it kept.
#include "sqlite/statement_cache.h"

#include <string>

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "sqlite/core.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::sqlite::statement_cache {
namespace {

using support::ScratchDir;

class CacheTest : public ::testing::Test {
  protected:
    ScratchDir tmp;
    std::string path = tmp.pathOf("c.db");
    core::Db db = test::openWal(path);

    void SetUp() override {
        ASSERT_TRUE(db.isOpen());
        test::execOrFail(db, "create table t(a); insert into t values (1), (2)");
    }

    sqlite3_stmt* prepare(std::string_view sql) {
        sqlite3_stmt* h = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db.handle, sql.data(), int(sql.size()), &h, nullptr), SQLITE_OK) << sql;
        return h;
    }
};

TEST_F(CacheTest, AStatementIsHandedOutOnlyForTheSameBytesAndScope) {
    StatementCache& cache = db.statements;
    const std::string sql = "select a from t where a = ?1";
    sqlite3_stmt* h = prepare(sql);
    cache.keep(1, sql, h);
    struct Case {
        const char* name;
        std::uint8_t scope;
        std::string sql;
    } misses[] = {
        {"other scope", 0, sql},
        {"a trailing blank", 1, sql + " "},
        {"other letter case", 1, "SELECT a from t where a = ?1"},
        {"a prefix", 1, sql.substr(0, sql.size() - 1)},
    };
    for (const Case& c : misses) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cache.take(c.scope, c.sql), nullptr);
    }
    EXPECT_EQ(cache.reuses, 0u);
    // The caller's text is a different buffer with the same bytes.
    const std::string same(sql);
    EXPECT_EQ(cache.take(1, same), h);
    EXPECT_EQ(cache.reuses, 1u);
    // On loan it is out of the cache: a second user prepares its own.
    EXPECT_EQ(cache.take(1, sql), nullptr);
    cache.keep(1, sql, h);
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(CacheTest, AKeptStatementIsResetAndUnbound) {
    const std::string sql = "select a from t where ?1 is not null";
    sqlite3_stmt* h = prepare(sql);
    std::string bound = "1";
    ASSERT_EQ(sqlite3_bind_text(h, 1, bound.data(), int(bound.size()), SQLITE_STATIC), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(h), SQLITE_ROW);
    // Stopped in the middle of its rows: it holds a read transaction.
    EXPECT_TRUE(sqlite3_stmt_busy(h));
    EXPECT_EQ(sqlite3_txn_state(db.handle, nullptr), SQLITE_TXN_READ);
    db.statements.keep(1, sql, h);
    EXPECT_FALSE(sqlite3_stmt_busy(h));
    EXPECT_EQ(sqlite3_txn_state(db.handle, nullptr), SQLITE_TXN_NONE);
    // No pointer to the caller's bytes is left behind.
    char* expanded = sqlite3_expanded_sql(h);
    EXPECT_STREQ(expanded, "select a from t where NULL is not null");
    sqlite3_free(expanded);
}

TEST_F(CacheTest, KeepsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
    StatementCache& cache = db.statements;
    auto text = [](std::size_t i) { return "select " + std::to_string(i); };
    for (std::size_t i = 0; i <= StatementCache::capacity; i++) {
        if (i == StatementCache::capacity) {
            // Statement 0 used again: statement 1 is now the oldest.
            sqlite3_stmt* first = cache.take(0, text(0));
            ASSERT_NE(first, nullptr);
            cache.keep(0, text(0), first);
        }
        cache.keep(0, text(i), prepare(text(i)));
    }
    EXPECT_EQ(cache.size(), StatementCache::capacity);
    EXPECT_EQ(cache.take(0, text(1)), nullptr);
    for (std::size_t i : {std::size_t(0), std::size_t(2), StatementCache::capacity}) {
        sqlite3_stmt* h = cache.take(0, text(i));
        EXPECT_NE(h, nullptr) << i;
        if (h != nullptr) cache.keep(0, text(i), h);
    }
    // A text too long to key is finalized instead of kept.
    const std::string long_sql = "select '" + std::string(StatementCache::max_sql_bytes, 'x') + "'";
    cache.keep(0, long_sql, prepare(long_sql));
    EXPECT_EQ(cache.take(0, long_sql), nullptr);
    EXPECT_EQ(cache.size(), StatementCache::capacity);
}

TEST_F(CacheTest, ClosingTheConnectionFinalizesWhatItKept) {
    const std::string sql = "select count(*) from t";
    db.statements.keep(1, sql, prepare(sql));
    ASSERT_EQ(support::descriptorsOpenOn(path), 1u);
    // Moving the connection carries its statements along.
    core::Db moved = std::move(db);
    EXPECT_EQ(db.statements.size(), 0u);
    EXPECT_EQ(moved.statements.size(), 1u);
    moved.close();
    EXPECT_EQ(moved.statements.size(), 0u);
    // A statement left alive would have kept the connection, and its file.
    EXPECT_EQ(support::descriptorsOpenOn(path), 0u);
}

} // namespace
} // namespace quend::sqlite::statement_cache
