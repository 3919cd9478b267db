// The search functions through real SQL on an in-memory connection: values,
// the NULL rule, numeric affinity, the exact failure texts with the
// constraint code, and stddev_samp as an aggregate and over moving frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/search_extension.h"

namespace quend::sqlite::search_extension {
namespace {

using Floats = std::vector<float>;

// One result cell: NULL, a number or a text.
struct Cell {
    // SQLite's fundamental type code for the cell; real is filled for every cell that is not text,
    // so NULL reads as 0.
    int type = SQLITE_NULL;
    double real = 0;
    std::string text;
};

// A statement's first column over all its rows, or its failure.
struct Outcome {
    // The first column of each row, in step order; rows read before a failure are kept.
    std::vector<Cell> rows;
    int code = SQLITE_OK; // extended code of a failure
    std::string error;
};

// Each test gets a fresh in-memory connection with the functions registered, closed again in
// TearDown.
class SearchFunctions : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                  SQLITE_OK);
        // Extended result codes are switched on before registration; registerOn must succeed
        // before any SQL here runs.
        sqlite3_extended_result_codes(db_, 1);
        ASSERT_TRUE(registerOn(db_).ok());
    }
    void TearDown() override { sqlite3_close_v2(db_); }

    // Runs `sql` with the vectors bound, in order, as float32 BLOBs.
    Outcome run(const std::string& sql, const std::vector<Floats>& blobs = {}) {
        Outcome out;
        sqlite3_stmt* stmt = nullptr;
        // A prepare failure is recorded as a test failure and returns an Outcome with no rows and
        // code SQLITE_OK.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        // Parameters are numbered from 1, the byte length is element count × 4, and
        // SQLITE_TRANSIENT makes SQLite copy the bytes.
        for (std::size_t i = 0; i < blobs.size(); ++i)
            sqlite3_bind_blob(stmt, int(i + 1), blobs[i].data(), int(blobs[i].size() * sizeof(float)),
                              SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            Cell c;
            c.type = sqlite3_column_type(stmt, 0);
            if (c.type == SQLITE_TEXT)
                c.text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            else
                c.real = sqlite3_column_double(stmt, 0);
            out.rows.push_back(c);
        }
        // Any end other than SQLITE_DONE records the connection's extended code and message.
        if (rc != SQLITE_DONE) {
            out.code = sqlite3_extended_errcode(db_);
            out.error = sqlite3_errmsg(db_);
        }
        sqlite3_finalize(stmt);
        return out;
    }

    // The single value of `sql`: a number, or none for NULL.
    std::optional<double> value(const std::string& sql, const std::vector<Floats>& blobs = {}) {
        Outcome r = run(sql, blobs);
        EXPECT_EQ(r.error, "") << sql;
        EXPECT_EQ(r.rows.size(), 1u) << sql;
        // NULL and a wrong row count both give nullopt; the checks above have already flagged a
        // wrong count.
        if (r.rows.size() != 1 || r.rows[0].type == SQLITE_NULL) return std::nullopt;
        // A number has to come back as REAL, so an integer result fails even when equal.
        EXPECT_EQ(r.rows[0].type, SQLITE_FLOAT) << sql;
        return r.rows[0].real;
    }

    void exec(const char* sql) {
        ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }

    sqlite3* db_ = nullptr;
};

// NAN compares unequal even to itself, so expectValue detects it with isnan.
constexpr double null = NAN; // marks an expected NULL in the tables below

void expectValue(std::optional<double> got, double want, const std::string& sql) {
    if (std::isnan(want)) {
        EXPECT_EQ(got, std::nullopt) << sql;
    } else {
        ASSERT_TRUE(got) << sql;
        EXPECT_NEAR(*got, want, 1e-12) << sql;
    }
}

// The rrf values fit weight / (k + rank) with k 60 and weight 1 by default: rrf(2, '10', 0.5) is
// 0.5 / 12. The dbsf values fit weight × (0.5 + (score − mean) / (6 × stddev)), and stddev 0 gives
// 0.5: dbsf(11, 5, 1) is 0.5 + 6 / 6 = 1.5. Numeric text is accepted, and a NULL argument gives
// NULL before any other check.
TEST_F(SearchFunctions, FusionValues) {
    struct Case {
        const char* sql;
        double want;
    } cases[] = {
        {"select rrf(1)", 1.0 / 61},           {"select rrf(1, 60, 2)", 2.0 / 61},
        {"select rrf('3')", 1.0 / 63},         {"select rrf(2, '10', 0.5)", 0.5 / 12},
        {"select rrf(1, 60, -0.0)", 0.0},      {"select rrf(NULL, 60, 1)", null},
        {"select rrf(1.5, NULL)", null}, // NULL wins over a bad rank
        {"select dbsf(5, 5, 0)", 0.5},         {"select dbsf(11, 5, 1)", 1.5},
        {"select dbsf(-1, 5, 1)", -0.5},       {"select dbsf('8', 5, 1, 2)", 2.0},
        {"select dbsf(NULL, 'x', 'y')", null}, {"select dbsf(1, 2, -1, NULL)", null},
    };
    for (const auto& c : cases)
        expectValue(value(c.sql), c.want, c.sql);
}

// The order of the messages shows how rrf checks its arguments. The rank's integer type is checked
// first: 1.0, 1.5, text and blob all fail. Then each argument's type is checked, so rrf(0, 'x')
// reports k. Ranges come last in argument order, so rrf(1, 0, -1) reports k. 9e999 parses to
// infinity.
TEST_F(SearchFunctions, FailuresCarryTheirMessageAndTheConstraintCode) {
    struct Case {
        const char* sql;
        const char* message;
    } cases[] = {
        {"select rrf(0)", "rrf: rank must be a positive integer"},
        {"select rrf(-4, 60, 1)", "rrf: rank must be a positive integer"},
        {"select rrf(1.5)", "rrf: rank must be a positive integer"},
        {"select rrf(1.0)", "rrf: rank must be a positive integer"},
        {"select rrf('abc')", "rrf: rank must be a positive integer"},
        {"select rrf(X'01')", "rrf: rank must be a positive integer"},
        {"select rrf(1.5, 'x')", "rrf: rank must be a positive integer"},
        {"select rrf(0, 'x')", "rrf: k must be numeric"},
        {"select rrf(0, 60, 'w')", "rrf: weight must be numeric"},
        {"select rrf(1, 0)", "rrf: k must be finite and greater than zero"},
        {"select rrf(1, 9e999)", "rrf: k must be finite and greater than zero"},
        {"select rrf(1, 0, -1)", "rrf: k must be finite and greater than zero"},
        {"select rrf(1, 60, -1)", "rrf: weight must be finite and nonnegative"},
        {"select rrf(1, 60, 9e999)", "rrf: weight must be finite and nonnegative"},
        {"select dbsf('a', 'b', 'c')", "dbsf: score must be numeric"},
        {"select dbsf(1, 'b', -1)", "dbsf: mean must be numeric"},
        {"select dbsf(1, 2, X'00')", "dbsf: stddev must be numeric"},
        {"select dbsf(9e999, 2, -1, 'w')", "dbsf: weight must be numeric"},
        {"select dbsf(9e999, 2, -1)", "dbsf: score and mean must be finite"},
        {"select dbsf(1, -9e999, 1)", "dbsf: score and mean must be finite"},
        {"select dbsf(1, 2, -1)", "dbsf: stddev must be finite and nonnegative"},
        {"select dbsf(1, 2, 9e999, -1)", "dbsf: stddev must be finite and nonnegative"},
        {"select dbsf(1, 2, 1, -1)", "dbsf: weight must be finite and nonnegative"},
        {"select quend_vec_distance_cosine('abc', X'0000803f')",
         "quend_vec_distance_cosine: arguments must be float32 BLOBs"},
        {"select quend_vec_distance_cosine(X'0000803f', 1)",
         "quend_vec_distance_cosine: arguments must be float32 BLOBs"},
        {"select quend_vec_distance_cosine(X'0000803f', X'')",
         "quend_vec_distance_cosine: dimension mismatch"},
        {"select quend_vec_distance_cosine(X'', X'')", "quend_vec_distance_cosine: empty vector"},
        {"select quend_vec_distance_cosine(X'000000', X'000000')",
         "quend_vec_distance_cosine: blob length is not a multiple of four bytes"},
        {"select quend_vec_distance_cosine(X'0000c07f', X'0000803f')",
         "quend_vec_distance_cosine: non-finite element"},
        {"select quend_vec_distance_cosine(X'00000000', X'0000803f')",
         "quend_vec_distance_cosine: zero-magnitude vector"},
        {"select stddev_samp(x) from (select 1 as x union all select 'abc')",
         "stddev_samp: value must be numeric"},
        {"select stddev_samp(X'01')", "stddev_samp: value must be numeric"},
        {"select stddev_samp(9e999)", "stddev_samp: value must be finite"},
    };
    // Every refusal of a caller's argument also carries SQLITE_CONSTRAINT as its code.
    for (const auto& c : cases) {
        Outcome r = run(c.sql);
        EXPECT_EQ(r.error, c.message) << c.sql;
        EXPECT_EQ(r.code, SQLITE_CONSTRAINT) << c.sql;
    }
}

TEST_F(SearchFunctions, CosineDistance) {
    Floats v(17);
    Floats w(17);
    Floats opposite(17);
    // v mixes signs with no zero element, w is a sine sequence, and opposite is v negated, so its
    // distance from v is 2.
    for (int i = 0; i < 17; ++i) {
        v[i] = float(i % 5) - 1.75f + 0.01f * float(i);
        w[i] = std::sin(float(i) * 0.7f);
        opposite[i] = -v[i];
    }
    // The reference is 1 − dot / (|v| × |w|), computed in double from the same float values. 17
    // elements is not a multiple of 4 or 8.
    double dot = 0, nv = 0, nw = 0;
    for (int i = 0; i < 17; ++i) {
        dot += double(v[i]) * w[i];
        nv += double(v[i]) * v[i];
        nw += double(w[i]) * w[i];
    }
    struct Case {
        const char* name;
        Floats a, b;
        double want;
    } cases[] = {
        {"itself", v, v, 0.0},
        {"opposite", v, opposite, 2.0},
        {"orthogonal", {1, 0}, {0, 1}, 1.0},
        {"17 elements", v, w, 1.0 - dot / std::sqrt(nv * nw)},
    };
    for (const auto& c : cases) {
        auto got = value("select quend_vec_distance_cosine(?1, ?2)", {c.a, c.b});
        ASSERT_TRUE(got) << c.name;
        // The tolerance is looser than expectValue's, allowing for float arithmetic inside the
        // function.
        EXPECT_NEAR(*got, c.want, 1e-6) << c.name;
    }
    // A NULL argument gives NULL even though the other argument is not a blob.
    EXPECT_EQ(value("select quend_vec_distance_cosine(NULL, 'abc')"), std::nullopt);
}

TEST_F(SearchFunctions, DebugText) {
    Outcome r = run("select quend_search_debug()");
    ASSERT_EQ(r.rows.size(), 1u);
    // The exact text is required.
    EXPECT_EQ(r.rows[0].text, "simd=sse128");
}

TEST_F(SearchFunctions, StddevSampAsAggregate) {
    exec("create table t(x)");
    // An empty table gives NULL.
    EXPECT_EQ(value("select stddev_samp(x) from t"), std::nullopt);
    exec("insert into t values (NULL)");
    // NULLs are skipped, so a table of only NULL still gives NULL.
    EXPECT_EQ(value("select stddev_samp(x) from t"), std::nullopt);
    exec("insert into t values (3)");
    // A single value gives 0.0, not NULL, and it must be REAL.
    EXPECT_EQ(value("select stddev_samp(x) from t"), 0.0);
    exec("delete from t where x = 3; insert into t values (1), (2), ('3'), (4.0)");
    // NULL plus 1, 2, '3' and 4.0 gives mean 2.5 and squared deviations 2.25 + 0.25 + 0.25 + 2.25
    // = 5, divided by 4 − 1, so sqrt(5/3). The text '3' counts as a number.
    expectValue(value("select stddev_samp(x) from t"), std::sqrt(5.0 / 3.0), "1..4 with a NULL");
}

// Moving frames make SQLite remove rows through the inverse callback; the
// frames that hold a NULL or a single row check that removals mirror steps.
TEST_F(SearchFunctions, StddevSampAsWindow) {
    exec("create table t(i integer primary key, x)");
    exec("insert into t(x) values (1), (2), (3), (4), (5)");
    // Two consecutive integers each lie 0.5 from their mean, so the squares sum to 0.5; divided by
    // 2 − 1 that gives sqrt(0.5).
    const double half = std::sqrt(0.5);
    // Expected values row by row. The last frame is empty for rows 1 and 2, giving NULL, and holds
    // a single row after that, giving 0.0.
    struct Case {
        const char* frame;
        std::vector<double> want;
    } cases[] = {
        {"rows between 1 preceding and current row", {0.0, half, half, half, half}},
        {"rows between current row and 1 following", {half, half, half, half, 0.0}},
        {"rows between unbounded preceding and current row",
         {0.0, half, 1.0, std::sqrt(5.0 / 3.0), std::sqrt(2.5)}},
        {"rows between 2 preceding and 2 preceding", {null, null, 0.0, 0.0, 0.0}},
    };
    for (const auto& c : cases) {
        std::string sql = std::string("select stddev_samp(x) over (order by i ") + c.frame + ") from t";
        Outcome r = run(sql);
        ASSERT_EQ(r.error, "") << sql;
        ASSERT_EQ(r.rows.size(), c.want.size()) << sql;
        // NULL cells become nullopt so expectValue can match them against null.
        for (std::size_t i = 0; i < c.want.size(); ++i)
            expectValue(r.rows[i].type == SQLITE_NULL ? std::nullopt : std::optional(r.rows[i].real),
                        c.want[i], sql + " row " + std::to_string(i));
    }

    // With row 2 NULL the frames are {1}, {1, NULL}, {NULL, 3}, {3, 4} and {4, 5}, so the expected
    // results are 0, 0, 0, half and half. Adding and removing the NULL must leave the count alone.
    exec("update t set x = NULL where i = 2");
    Outcome r =
        run("select stddev_samp(x) over (order by i rows between 1 preceding and current row) from t");
    ASSERT_EQ(r.error, "");
    std::vector<double> want = {0.0, 0.0, 0.0, half, half};
    ASSERT_EQ(r.rows.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(r.rows[i].real, want[i], 1e-12) << i;
}

// Removing 1 from {1, 1e16} cancels catastrophically and leaves m2 far
// below zero: the window reports the broken state, with SQLite's generic
// code since the caller's arguments were valid.
TEST_F(SearchFunctions, StddevSampWindowReportsABrokenState) {
    // Row 3's frame drops the 1 while adding 0.0 to the 1e16 kept from row 2.
    Outcome r = run("select stddev_samp(x) over (order by i rows between 1 preceding and current row) "
                    "from (select 1 as i, 1.0 as x union all select 2, 1e16 union all select 3, 0.0)");
    EXPECT_EQ(r.error, "stddev_samp: internal state error");
    EXPECT_EQ(r.code, SQLITE_ERROR);
}

// Every function with its argument counts, kind and flags, as SQLite lists
// them; the flags are what let the functions appear in indexes and views.
TEST_F(SearchFunctions, RegisteredWithTheirFlags) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_,
                                 "select name, narg, type, flags from pragma_function_list "
                                 "where name in ('rrf', 'dbsf', 'quend_vec_distance_cosine', "
                                 "'quend_search_debug', 'stddev_samp') order by name, narg",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    std::vector<std::string> got;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        // flags is masked to the two bits that matter, so other flag bits such as the text
        // encoding do not affect the comparison.
        got.push_back(
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "/" +
            std::to_string(sqlite3_column_int(stmt, 1)) + "/" +
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)) + "/" +
            std::to_string(sqlite3_column_int(stmt, 3) & (SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS)));
    }
    sqlite3_finalize(stmt);
    const std::string flags = std::to_string(SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS);
    // Sorted by name and then narg: rrf takes 1 to 3 arguments and dbsf 3 or 4. 's' marks a scalar
    // function and 'w' a window function.
    std::vector<std::string> want = {
        "dbsf/3/s/" + flags,
        "dbsf/4/s/" + flags,
        "quend_search_debug/0/s/" + flags,
        "quend_vec_distance_cosine/2/s/" + flags,
        "rrf/1/s/" + flags,
        "rrf/2/s/" + flags,
        "rrf/3/s/" + flags,
        "stddev_samp/1/w/" + flags,
    };
    EXPECT_EQ(got, want);
}

} // namespace
} // namespace quend::sqlite::search_extension
