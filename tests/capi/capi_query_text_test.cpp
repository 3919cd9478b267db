// A local read through the C interface runs one statement: a text that goes
// on after it is refused on the JSON and the typed path alike, with the
// cause in the last error, and the rest of the text never runs.
#include <gtest/gtest.h>

#include <string>

#include "capi/capi.h"
#include "support/scratch_dir.h"

namespace quend::capi {
namespace {

class QueryText : public ::testing::Test {
  protected:
    support::ScratchDir scratch;
    quendalog* db = nullptr;

    void SetUp() override {
        ASSERT_EQ(quendalog_open(scratch.pathOf("data").c_str(), &db), 0);
        ASSERT_EQ(quendalog_exec(db, "create table t(a); insert into t values (1), (2)", nullptr), 0);
    }
    void TearDown() override { quendalog_close(db); }

    std::string rowsOfT() {
        char* json = nullptr;
        EXPECT_EQ(quendalog_query_json(db, "select count(*) from t", &json), 0) << quendalog_last_error(db);
        std::string out = json != nullptr ? json : "";
        quendalog_free(json);
        return out;
    }
};

TEST_F(QueryText, MoreThanOneStatementIsRefusedOnEveryReadPath) {
    const std::string before = rowsOfT();
    const std::string cause = "a query runs one statement: the text holds more after its first statement";
    for (const char* sql : {"select 1; delete from t", "select * from t; drop table t", "select 1; select 2;",
                            "select 1; /* c */ insert into t values (3)"}) {
        SCOPED_TRACE(sql);
        char* json = reinterpret_cast<char*>(1);
        EXPECT_NE(quendalog_query_json(db, sql, &json), 0);
        EXPECT_EQ(json, nullptr);
        EXPECT_EQ(std::string(quendalog_last_error(db)), cause);
        quendalog_result* result = reinterpret_cast<quendalog_result*>(1);
        EXPECT_NE(quendalog_query_prepared_result(db, sql, nullptr, 0, &result), 0);
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(std::string(quendalog_last_error(db)), cause);
    }
    EXPECT_EQ(rowsOfT(), before);
    char* json = nullptr;
    ASSERT_EQ(quendalog_query_json(db, "select count(*) from t; -- two rows", &json), 0);
    EXPECT_EQ(std::string(json), before);
    quendalog_free(json);
}

} // namespace
} // namespace quend::capi
