// The bounded built-ins against SQLite's own, on values as large as a
// member lets a statement build (64 MB): replace with dense matches of a
// short needle, LIKE and GLOB on ordinary and on the worst patterns, and
// json_patch on a cheap merge into a large document and on the costliest
// merges a member still runs. Each case runs on a plain SQLite connection
// (the baseline) and on one with a member's replacements, in the same run;
// where SQLite's own would run for minutes it is left out and only the
// member's time is shown. An argument keeps only the cases whose name holds
// it.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sqlite/bounded_builtins.h"

namespace {

using quend::sqlite::bounded_builtins::registerMemberBounds;
using quend::sqlite::bounded_builtins::registerOn;

struct Case {
    const char* name;
    std::string values; // a query whose one row gives the values bound as ?1, ?2, ...
    std::string sql;    // timed; its first column is printed
    bool stock = true;  // whether SQLite's own can run it in reasonable time
};

// The values of one row, each with its type.
struct Values {
    std::vector<std::string> bytes;
    std::vector<int> types;
};

Values valuesOf(sqlite3* db, const std::string& sql) {
    Values out;
    if (sql.empty()) return out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(stmt); i++) {
            const void* p = sqlite3_column_blob(stmt, i);
            out.bytes.emplace_back(static_cast<const char*>(p), std::size_t(sqlite3_column_bytes(stmt, i)));
            out.types.push_back(sqlite3_column_type(stmt, i));
        }
    else
        std::fprintf(stderr, "values: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return out;
}

// The fastest of three runs: the values are bound without copying, so
// only the function's own work and the statement around it are timed.
double runMs(sqlite3* db, const std::string& sql, const Values& values, std::string& answer) {
    double best = 0;
    for (int run = 0; run < 3; run++) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            answer = std::string("prepare: ") + sqlite3_errmsg(db);
            return 0;
        }
        for (std::size_t i = 0; i < values.bytes.size(); i++) {
            const std::string& v = values.bytes[i];
            if (values.types[i] == SQLITE_BLOB)
                sqlite3_bind_blob64(stmt, int(i) + 1, v.data(), v.size(), SQLITE_STATIC);
            else
                sqlite3_bind_text(stmt, int(i) + 1, v.c_str(), -1,
                                  SQLITE_STATIC); // NUL-terminated: not copied
        }
        const auto begin = std::chrono::steady_clock::now();
        const int rc = sqlite3_step(stmt);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        if (rc == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            answer =
                text == nullptr ? "NULL" : std::string(reinterpret_cast<const char*>(text)).substr(0, 40);
        } else {
            answer = std::string("error: ") + sqlite3_errmsg(db);
        }
        sqlite3_finalize(stmt);
        best = run == 0 ? ms : std::min(best, ms);
    }
    return best;
}

std::string objectOf(int members, const char* prefix, const char* value) {
    return "(with recursive c(x) as (select 1 union all select x + 1 from c where x < " +
           std::to_string(members) + ") select json_group_object('" + prefix + "' || x, " + value +
           ") from c)";
}

std::string runOfA(long bytes) { return "printf('%.*c', " + std::to_string(bytes) + ", 'a')"; }

} // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    sqlite3* stock = nullptr;
    sqlite3* member = nullptr;
    if (sqlite3_open(":memory:", &stock) != SQLITE_OK || sqlite3_open(":memory:", &member) != SQLITE_OK ||
        !registerOn(member).ok() || !registerMemberBounds(member).ok()) {
        std::fprintf(stderr, "cannot open the connections\n");
        return 1;
    }
    const long big = 67000000;
    const std::string pattern_1000 = "'%" + std::string(998, 'a') + "b'";
    const std::string glob_1000 = "'*" + std::string(998, '?') + "b'";
    const std::string dense = "select replace(" + runOfA(big / 3) + ", 'a', 'abc')";
    const std::string run = "select " + runOfA(big);
    // '%' and 497 two-byte characters, each its own interval of code points,
    // then 'b%': every character of the text is looked up among them.
    std::string manyCharacters = "'%";
    for (int c = 0x100; c < 0x100 + 497; c++) {
        manyCharacters += char(0xc0 | (c >> 6));
        manyCharacters += char(0x80 | (c & 0x3f));
    }
    manyCharacters += "b%'";
    const Case cases[] = {
        {"replace 64 MB, dense 'abc'", dense, "select length(replace(?1, 'abc', 'xyz'))"},
        {"replace 64 MB, dense 'ab' to 'xyz'", dense, "select length(replace(?1, 'ab', 'xyz'))"},
        {"replace 64 MB, sparse 'needle'", dense, "select length(replace(?1, 'needle', 'n'))"},
        {"replace 64 MB, 'a' to 'b' everywhere", run, "select length(replace(?1, 'a', 'b'))"},
        {"like 64 MB '%ab' (SQLite's worst at 3 bytes)", run, "select ?1 like '%ab'"},
        {"like 64 MB, 32-byte '%aaa...ab'", run, "select ?1 like '%" + std::string(30, 'a') + "b'", false},
        {"like 64 MB, 1000-byte '%aaa...ab'", run, "select ?1 like " + pattern_1000, false},
        {"glob 64 MB, 1000-byte '*???...b'", run, "select ?1 glob " + glob_1000, false},
        {"like 64 MB, 1000-byte '%___...%b'", run, "select ?1 like '%" + std::string(996, '_') + "%b'",
         false},
        {"like 64 MB, 1000-byte middle '%aaa...ab%'", run,
         "select ?1 like '%" + std::string(997, 'a') + "b%'", false},
        {"glob 64 MB, 1000-byte middle '*???...b*'", run, "select ?1 glob '*" + std::string(997, '?') + "b*'",
         false},
        {"like 64 MB of 'é', 500 distinct others in the middle",
         "select replace(" + runOfA(big / 2) + ", 'a', char(233))", "select ?1 like " + manyCharacters,
         false},
        {"like 100k rows '%99%text%'", "",
         "with recursive c(v) as (select 1 union all select v + 1 from c where v < 100000) "
         "select count(*) from c where printf('row %d has some text in it', v) like '%99%text%'"},
        {"glob 100k rows 'row 1*'", "",
         "with recursive c(v) as (select 1 union all select v + 1 from c where v < 100000) "
         "select count(*) from c where printf('row %d has some text in it', v) glob 'row 1*'"},
        {"json_patch 1.25 MB doc, 300-member patch",
         "select " + objectOf(50000, "key", "'value' || x") + ", " + objectOf(300, "key", "x * 2"),
         "select length(json_patch(?1, ?2))"},
        {"json_patch 1.25 MB doc, 300 members at its end",
         "select " + objectOf(50000, "key", "'value' || x") + ", " +
             "(with recursive c(x) as (select 49701 union all select x + 1 from c where x < 50000) "
             "select json_group_object('key' || x, x * 2) from c)",
         "select length(json_patch(?1, ?2))"},
        {"json_patch 7k members into 7k members",
         "select " + objectOf(7000, "k", "x") + ", " + objectOf(7000, "m", "x"),
         "select length(json_patch(?1, ?2))"},
        {"json_patch 10k members into 10k members",
         "select " + objectOf(10000, "k", "x") + ", " + objectOf(10000, "m", "x"),
         "select length(json_patch(?1, ?2))"},
        {"jsonb_patch 200 deletes before a 60 MB value",
         "select jsonb_object('a', " + objectOf(200, "k", "x") + ", 'z', " + runOfA(60000000) +
             "), jsonb_object('a', " + objectOf(200, "k", "null") + ")",
         "select length(jsonb_patch(?1, ?2))"},
        {"jsonb_patch 2k deletes before a 60 MB value",
         "select jsonb_object('a', " + objectOf(2000, "k", "x") + ", 'z', " + runOfA(60000000) +
             "), jsonb_object('a', " + objectOf(2000, "k", "null") + ")",
         "select length(jsonb_patch(?1, ?2))"},
    };
    std::printf("%-48s %12s %12s %8s\n", "case", "sqlite ms", "member ms", "ratio");
    for (const Case& c : cases) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
        const Values values = valuesOf(stock, c.values);
        std::string ours_answer;
        const double ours = runMs(member, c.sql, values, ours_answer);
        if (!c.stock) {
            std::printf("%-48s %12s %12.1f %8s  %s\n", c.name, "-", ours, "-", ours_answer.c_str());
            continue;
        }
        std::string stock_answer;
        const double base = runMs(stock, c.sql, values, stock_answer);
        std::printf("%-48s %12.1f %12.1f %8.2f  %s%s\n", c.name, base, ours, ours / base, ours_answer.c_str(),
                    ours_answer == stock_answer ? "" : (" (sqlite: " + stock_answer + ")").c_str());
    }
    sqlite3_close(stock);
    sqlite3_close(member);
    return 0;
}
