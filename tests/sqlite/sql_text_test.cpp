#include "sqlite/sql_text.h"

#include <gtest/gtest.h>

namespace quend::sql_text {
namespace {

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
    for (const Case& c : cases)
        EXPECT_EQ(isInsert(c.sql), c.insert) << c.sql;
}

} // namespace
} // namespace quend::sql_text
