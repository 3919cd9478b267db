// The local handle from the inside: what the public program cannot see
// (batches in the log, the sources of an SQLite error's text, a backup read
// back with SQLite, the last error under two failing threads) and the
// helpers the exported functions share.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "capi/capi.h"
#include "codec/json.h"
#include "support/scratch_dir.h"

namespace quend::capi {
namespace {

// A cell whose type field holds `number`, as a C caller may store it.
quendalog_value cellOfType(int number) {
    // Starts from a NULL cell and overwrites the type's bytes with memcpy, so an out-of-range
    // number such as 7 or -1 is stored without an enum conversion.
    quendalog_value v{QUENDALOG_NULL, 0, 0.0, nullptr, 0};
    std::memcpy(&v.type, &number, sizeof number);
    return v;
}

// Each test gets a fresh handle on a scratch directory with table t(k, v).
class LocalHandle : public ::testing::Test {
  protected:
    support::ScratchDir scratch;
    quendalog* db = nullptr;

    void SetUp() override {
        ASSERT_EQ(quendalog_open(scratch.pathOf("data").c_str(), &db), 0);
        ASSERT_EQ(quendalog_exec(db, "create table t(k integer primary key, v text)", nullptr), 0);
    }
    void TearDown() override { quendalog_close(db); }

    // Reaches the node behind the handle, so tests can read and set its slots, saved error and
    // connection directly.
    node::Node& node() { return *fromC(db)->node; }
    std::string lastError() const { return quendalog_last_error(db); }
};

// applied_slot counts applied batches. A three-insert transaction adds one. The failing
// transaction adds none: row 4 is dropped along with the duplicate key 1, and the commit returns
// 1. A live transaction with a savepoint adds one more, for before + 2, and a rolled-back one adds
// nothing.
TEST_F(LocalHandle, EveryCommitIsOneBatchAndAFailedOneNone) {
    const std::uint64_t before = node().applied_slot;
    quendalog_transaction* t = nullptr;
    ASSERT_EQ(quendalog_transaction_begin(db, &t), 0);
    for (int i = 1; i <= 3; i++) {
        const std::string sql = "insert into t values (" + std::to_string(i) + ", 'x')";
        ASSERT_EQ(quendalog_transaction_exec(t, sql.c_str(), nullptr, 0), 0);
    }
    ASSERT_EQ(quendalog_transaction_commit(t, nullptr), 0);
    quendalog_transaction_close(t);
    EXPECT_EQ(node().applied_slot, before + 1);

    ASSERT_EQ(quendalog_transaction_begin(db, &t), 0);
    ASSERT_EQ(quendalog_transaction_exec(t, "insert into t values (4, 'y')", nullptr, 0), 0);
    ASSERT_EQ(quendalog_transaction_exec(t, "insert into t values (1, 'dup')", nullptr, 0), 0);
    EXPECT_EQ(quendalog_transaction_commit(t, nullptr), 1);
    quendalog_transaction_close(t);
    EXPECT_EQ(node().applied_slot, before + 1);

    ASSERT_EQ(quendalog_live_begin(db), 0);
    ASSERT_EQ(quendalog_live_exec(db, "insert into t values (10, 'a')", nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(quendalog_live_savepoint(db, 1), 0);
    ASSERT_EQ(quendalog_live_exec(db, "insert into t values (11, 'b')", nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(quendalog_live_commit(db, nullptr), 0);
    EXPECT_EQ(node().applied_slot, before + 2);

    ASSERT_EQ(quendalog_live_begin(db), 0);
    ASSERT_EQ(quendalog_live_exec(db, "insert into t values (12, 'c')", nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(quendalog_live_rollback(db), 0);
    EXPECT_EQ(node().applied_slot, before + 2);
}

// Clearing `single` makes the node look like one member of a larger configuration. live_begin is
// then refused with code 2 as misuse, and no live transaction starts.
TEST_F(LocalHandle, AMemberOfALargerConfigurationRefusesInteractiveTransactions) {
    node().single = false;
    EXPECT_EQ(quendalog_live_begin(db), 2);
    EXPECT_EQ(lastError(), "ClusterTransactionUnsupported");
    EXPECT_EQ(quendalog_last_error_category(db), category_misuse);
    EXPECT_FALSE(quendalog_live_active(db));
}

// mapError takes the text from the saved message first; here the saved code 19 is reported with
// category_constraint.
TEST_F(LocalHandle, SqliteErrorTextComesFromTheSavedErrorThenTheConnection) {
    node::Node& n = node();
    n.saveMessage("saved text", 19);
    EXPECT_EQ(mapError(*fromC(db), Error::SqliteError), sql_code);
    EXPECT_EQ(lastError(), "saved text");
    EXPECT_EQ(quendalog_last_error_category(db), category_constraint);

    // With the saved length at 0, the text falls back to the live connection's own error message,
    // here from the failed select on a missing table.
    n.saved_error_len = 0;
    ASSERT_TRUE(n.db_open);
    ASSERT_FALSE(n.db.exec("select * from nowhere").ok());
    EXPECT_EQ(mapError(*fromC(db), Error::SqliteError), sql_code);
    EXPECT_EQ(lastError(), "no such table: nowhere");
    EXPECT_EQ(quendalog_last_error_category(db), category_sql_other);

    // With no live connection, SqliteBusy maps to a fixed text and category_busy.
    n.closeLiveDatabase();
    EXPECT_EQ(mapError(*fromC(db), Error::SqliteBusy), sql_code);
    EXPECT_EQ(lastError(), "no live database connection");
    EXPECT_EQ(quendalog_last_error_category(db), category_busy);
}

// A 600-byte text is kept as its first 511 bytes. setError, which takes no category, resets the
// category to category_none.
TEST_F(LocalHandle, LongErrorTextsAreCutTo511Bytes) {
    const std::string long_text(600, 'e');
    fromC(db)->setCategorizedError(long_text, category_storage);
    EXPECT_EQ(lastError(), long_text.substr(0, 511));
    fromC(db)->setError("short");
    EXPECT_EQ(lastError(), "short");
    EXPECT_EQ(quendalog_last_error_category(db), category_none);
}

// With the live connection closed, describe still answers, through a connection it does not leave
// open: db_open stays false afterwards.
TEST_F(LocalHandle, DescribeWorksWithoutTheLiveConnection) {
    node().closeLiveDatabase();
    quendalog_statement_info info{};
    ASSERT_EQ(quendalog_statement_describe(db, "select v from t where k = ?1 and v = :v", &info), 0);
    EXPECT_EQ(info.parameter_count, 2u);
    EXPECT_EQ(info.column_count, 1u);
    EXPECT_TRUE(info.read_only);
    EXPECT_FALSE(node().db_open);
    // The guard is on the temporary connection too.
    EXPECT_EQ(quendalog_statement_describe(db, "select * from __quend_meta", &info), 1);
    EXPECT_EQ(quendalog_statement_describe(db, "  -- nothing\n", &info), misuse_code);
    EXPECT_EQ(lastError(), sqlite::core::no_statement_text);
}

// A write runs its text's one statement or nothing: a text that goes on is
// refused whole by every write, and statements after blanks, semicolons and
// comments only are still one.
TEST_F(LocalHandle, AWriteWhoseTextGoesOnIsRefusedAndRunsNothing) {
    // Two statements in one text; each case below must refuse it whole.
    const char* two = "insert into t values (1, 'a'); insert into t values (2, 'b')";
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    // Each entry returns the code of the write that meets `two`, running whatever setup that path
    // needs first.
    const Case cases[] = {
        {"exec_prepared", [&] { return quendalog_exec_prepared(db, two, nullptr, 0, nullptr); }},
        {"exec_prepared_result",
         [&] { return quendalog_exec_prepared_result(db, two, nullptr, 0, nullptr, nullptr); }},
        {"live_exec",
         [&] {
             // After the refused statement the live transaction is still open and is rolled back,
             // so the next case starts clean.
             EXPECT_EQ(quendalog_live_begin(db), 0);
             const int rc = quendalog_live_exec(db, two, nullptr, 0, nullptr, nullptr);
             EXPECT_TRUE(quendalog_live_active(db));
             EXPECT_EQ(quendalog_live_rollback(db), 0);
             return rc;
         }},
        {"transaction",
         [&] {
             // The refusal comes at commit. The queued insert of 3 is dropped with it, as the zero
             // count below shows.
             quendalog_transaction* t = nullptr;
             EXPECT_EQ(quendalog_transaction_begin(db, &t), 0);
             EXPECT_EQ(quendalog_transaction_exec(t, "insert into t values (3, 'c')", nullptr, 0), 0);
             EXPECT_EQ(quendalog_transaction_exec(t, two, nullptr, 0), 0);
             const int rc = quendalog_transaction_commit(t, nullptr);
             quendalog_transaction_close(t);
             return rc;
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), sql_code) << c.name;
        EXPECT_EQ(quendalog_last_error_category(db), category_sql_other) << c.name;
        // Every refusal's text names exec_script.
        EXPECT_NE(lastError().find("exec_script"), std::string::npos) << c.name << ": " << lastError();
    }
    char* json = nullptr;
    ASSERT_EQ(quendalog_query_json(db, "select count(*) from t", &json), 0);
    // No case left a row behind: the count is 0 after all four.
    EXPECT_STREQ(json, R"j({"columns":["count(*)"],"rows":[["0"]]})j");
    quendalog_free(json);
    std::int64_t changes = 0;
    // Trailing semicolons, blanks and comments do not count as a second statement, so this runs as
    // one insert.
    EXPECT_EQ(quendalog_exec_prepared(db, "insert into t values (4, 'd') ; -- done\n/* and */ ;", nullptr, 0,
                                      &changes),
              0)
        << lastError();
    EXPECT_EQ(changes, 1);
    // quendalog_exec is not among the refusing writes: it runs both statements, 2 changes.
    EXPECT_EQ(quendalog_exec(db, two, &changes), 0);
    EXPECT_EQ(changes, 2);
}

// The name is a colon followed by 300 two-byte characters, 601 bytes in all. The expected 255
// bytes are the colon and 127 whole characters, so no character is split, even though the buffer
// holds 512.
TEST_F(LocalHandle, AParameterNameIsCutBetweenCharacters) {
    std::string name = ":";
    for (int i = 0; i < 300; i++)
        name += "\xc3\xa9";
    const std::string sql = "select " + name;
    char buffer[512];
    ASSERT_EQ(quendalog_statement_parameter_name(db, sql.c_str(), 1, buffer, sizeof buffer), 0)
        << lastError();
    EXPECT_EQ(std::string(buffer), name.substr(0, 255));
}

// The copy is opened with SQLite directly and must list the same rows, NULL included, as the
// node's live connection.
TEST_F(LocalHandle, BackupOpensInSqliteWithTheSameRows) {
    ASSERT_EQ(quendalog_exec(db, "insert into t values (1, 'one'), (2, null), (3, 'three')", nullptr), 0);
    const std::string target = scratch.pathOf("copy.db");
    ASSERT_EQ(quendalog_backup(db, target.c_str()), 0);

    // Renders each row as "k=v;", with a NULL shown as <null>, so two connections can be compared
    // as strings.
    auto rows = [](sqlite::core::Db& conn) {
        std::string out;
        auto stmt = conn.prepare("select k, coalesce(v, '<null>') from t order by k");
        EXPECT_TRUE(stmt.ok());
        while (stmt.ok() && stmt.value().step().value() == sqlite::core::StepOutcome::row)
            out += std::to_string(stmt.value().columnInt64(0)) + "=" +
                   std::string(stmt.value().columnText(1)) + ";";
        return out;
    };
    auto copy = sqlite::core::Db::open(target.c_str());
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(rows(copy.value()), "1=one;2=<null>;3=three;");
    EXPECT_EQ(rows(copy.value()), rows(node().db));
}

// A backup goes nowhere inside the data directory, however the path is
// spelled: a copy there would be one of the node's own files (the WAL an
// anchor left empty, the journal open deletes) or sit among them. What the
// path resolves to stays untouched; targets outside are copied.
TEST_F(LocalHandle, BackupTargetsInsideTheDataDirectoryAreRefused) {
    namespace fs = std::filesystem;
    // The anchor leaves current.db-wal present and empty, so a refused backup can be seen to have
    // left it at size 0.
    const std::string data = scratch.pathOf("data");
    const std::string out = scratch.pathOf("out");
    fs::create_directories(out);
    ASSERT_EQ(quendalog_exec(db, "insert into t values (1, 'one')", nullptr), 0);
    ASSERT_EQ(quendalog_state_anchor(db), 0);
    ASSERT_TRUE(fs::exists(data + "/current.db-wal"));
    ASSERT_EQ(fs::file_size(data + "/current.db-wal"), 0u);
    // A directory link to the data directory, a dangling link to a file the data directory does
    // not have yet, and a link to the WAL.
    fs::create_directory_symlink(data, scratch.pathOf("link-to-data"));
    fs::create_symlink(data + "/new.db", out + "/dangling");
    fs::create_symlink(data + "/current.db-wal", out + "/wal-link");

    struct Case {
        std::string target;
        bool inside;
        std::string lands; // the file the target would make or fill
    };
    // `lands` is where each target resolves, through "..", symlinks and dangling links. Only
    // "data/../beside.db" and out/copy.db resolve outside the data directory.
    const Case cases[] = {
        {data + "/current.db-wal", true, data + "/current.db-wal"},
        {data + "/current.db-journal", true, data + "/current.db-journal"},
        {data + "/payloads/../x.db", true, data + "/x.db"},
        {out + "/../data/x.db", true, data + "/x.db"},
        {scratch.pathOf("link-to-data") + "/x.db", true, data + "/x.db"},
        {out + "/dangling", true, data + "/new.db"},
        {out + "/wal-link", true, data + "/current.db-wal"},
        {data + "/../beside.db", false, scratch.pathOf("beside.db")},
        {out + "/copy.db", false, out + "/copy.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Records whether the resolved file existed before, so a refusal can be shown to have
        // neither created it nor filled it.
        const bool existed = fs::exists(c.lands);
        const int rc = quendalog_backup(db, c.target.c_str());
        if (c.inside) {
            EXPECT_EQ(rc, misuse_code);
            EXPECT_EQ(lastError(), "backup target is inside the data directory");
            EXPECT_EQ(quendalog_last_error_category(db), category_validation);
            EXPECT_EQ(fs::exists(c.lands), existed);
            if (existed) {
                EXPECT_EQ(fs::file_size(c.lands), 0u);
            }
        } else {
            EXPECT_EQ(rc, ok_code) << lastError();
            EXPECT_GT(fs::file_size(c.lands), 0u);
        }
    }
    // After all the attempts the node still writes and passes its integrity check.
    ASSERT_EQ(quendalog_exec(db, "insert into t values (2, 'two')", nullptr), 0);
    EXPECT_EQ(quendalog_integrity_check(db), 0);
}

// Two threads fail calls on one handle at once, each with its own text and
// category; whatever the interleaving, the handle ends with one whole pair.
TEST_F(LocalHandle, ConcurrentFailuresLeaveOneWholeLastError) {
    // A type number no cell type has, used to make one thread's call fail.
    const quendalog_value bad_type = cellOfType(7);
    // 5000 rounds to give the two threads many chances to interleave.
    for (int round = 0; round < 5000; round++) {
        std::atomic<int> ready{0};
        // Each thread spins until both have started, so the two failing calls overlap as closely
        // as possible.
        auto run = [&](bool typed) {
            ready++;
            while (ready.load() < 2)
                std::this_thread::yield();
            // A null value array with a count of 1 gives NullValues with category_misuse. The
            // other thread's bad type gives InvalidValueType with category_none.
            quendalog_result* r = nullptr;
            if (typed)
                EXPECT_EQ(quendalog_query_prepared_result(db, "select 1", nullptr, 1, &r),
                          2); // NullValues, 4
            else
                EXPECT_EQ(quendalog_exec_prepared(db, "select ?1", &bad_type, 1, nullptr), 2); // category 0
        };
        std::thread a(run, true);
        std::thread b(run, false);
        a.join();
        b.join();
        const std::string text = lastError();
        const int category = quendalog_last_error_category(db);
        // Only the text and category of the same failure may appear together; any mixed pair fails
        // the round.
        const bool whole = (text == "NullValues" && category == category_misuse) ||
                           (text == "InvalidValueType" && category == category_none);
        ASSERT_TRUE(whole) << "round " << round << ": \"" << text << "\" with category " << category;
    }
}

// Readers of the last error while another thread keeps failing: each gets a
// whole text, never the start of one and the end of the other.
TEST_F(LocalHandle, ReadersOfTheLastErrorGetWholeTexts) {
    // The texts differ in letter and in length (511 and 97 bytes), so a torn read shows up as a
    // mixed or wrongly sized text.
    const std::string texts[2] = {std::string(511, 'a'), std::string(97, 'b')};
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    // The writer alternates the two texts until the reader is done, or for at most 20 million
    // rounds.
    std::thread writer([&] {
        started = true;
        for (int i = 0; i < 20000000 && !stop.load(); i++)
            fromC(db)->setCategorizedError(texts[i % 2], category_misuse);
    });
    while (!started.load())
        std::this_thread::yield();
    int torn = 0;
    std::string seen;
    for (int i = 0; i < 1000000 && torn == 0; i++) {
        const std::string text = quendalog_last_error(db);
        // An empty text is allowed, since the reader may run before the first write lands.
        if (text != texts[0] && text != texts[1] && !text.empty()) {
            torn++;
            seen = text;
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0) << "read \"" << seen.substr(0, 40) << "...\" (" << seen.size() << " bytes)";
}

// A blob holding valid UTF-8 converts to valid JSON; the lone byte x'c3' does not.
TEST_F(LocalHandle, CellsThatAreNotUtf8FailTheJsonQueryNamingTheColumn) {
    ASSERT_EQ(quendalog_exec(db, "create table b(k integer primary key, payload blob)", nullptr), 0);
    ASSERT_EQ(quendalog_exec(db, "insert into b values (1, 'caf\xc3\xa9'), (2, x'c3')", nullptr), 0);

    char* out = nullptr;
    ASSERT_EQ(quendalog_query_json(db, "select payload from b where k = 1", &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(json::Document::parseText(out).ok()) << out;
    quendalog_free(out);

    struct Case {
        const char* sql;
        const char* column;
    } cases[] = {
        {"select k, payload from b", "payload"},
        {"select k, cast(x'ff41' as text) as t from b", "t"},
        {"select x'80' as \"raw\"", "raw"},
    };
    for (const Case& c : cases) {
        // A non-null sentinel shows that a failed query resets `out` to nullptr.
        out = reinterpret_cast<char*>(1);
        EXPECT_EQ(quendalog_query_json(db, c.sql, &out), 1) << c.sql;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(quendalog_last_error_category(db), category_sql_other);
        const std::string text = lastError();
        // The error text quotes the failing column's name and suggests hex() of it, using the
        // alias where one is given.
        EXPECT_NE(text.find("\"" + std::string(c.column) + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("hex(" + std::string(c.column) + ")"), std::string::npos) << text;
    }
}

// valuesFromC checks its input in a fixed order, and the first failure wins. A count of 0 passes
// whatever the pointer. A null array comes next, then the cell's type, then the size, which is
// judged before a null byte pointer. An empty blob passes even with a pointer set.
TEST(ValuesFromC, ChecksInOrder) {
    static const char byte = 'x';
    const quendalog_value bad = cellOfType(-1);
    const quendalog_value huge_null{QUENDALOG_TEXT, 0, 0.0, nullptr, max_value_bytes + 1};
    const quendalog_value null_bytes{QUENDALOG_BLOB, 0, 0.0, nullptr, 1};
    const quendalog_value empty_blob{QUENDALOG_BLOB, 0, 0.0, &byte, 0};
    struct Case {
        const char* name;
        const quendalog_value* values;
        std::size_t count;
        std::optional<Error> error;
    } cases[] = {
        {"nothing, whatever the pointer", &bad, 0, std::nullopt},
        {"a NULL array", nullptr, 1, Error::NullValues},
        {"a bad type", &bad, 1, Error::InvalidValueType},
        {"too large before NULL bytes", &huge_null, 1, Error::ValueTooLarge},
        {"NULL bytes", &null_bytes, 1, Error::NullValueBytes},
        {"an empty blob ignores its pointer", &empty_blob, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = valuesFromC(c.values, c.count);
        if (c.error) {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(got.ok()) << c.name;
        }
    }
    auto empty = valuesFromC(&empty_blob, 1);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().span()[0].tag, prepared::Value::Tag::blob);
    EXPECT_TRUE(empty.value().span()[0].bytes.empty());

    // The count is judged before any cell.
    std::vector<quendalog_value> many(max_values + 1, bad);
    // max_values + 1 bad cells fail on the count alone; exactly max_values bad cells reach the
    // cell check and fail on the type.
    auto counted = valuesFromC(many.data(), many.size());
    ASSERT_FALSE(counted.ok());
    EXPECT_EQ(counted.error(), Error::TooManyValues);
    auto cells = valuesFromC(many.data(), max_values);
    ASSERT_FALSE(cells.ok());
    EXPECT_EQ(cells.error(), Error::InvalidValueType);
}

} // namespace
} // namespace quend::capi
