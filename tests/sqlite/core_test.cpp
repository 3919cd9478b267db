/*
 * Tests for the SQLite wrapper layer: how result codes map to errors, how files and read-only
 * connections open, WAL frame counting and checkpoints, statement preparation and column access,
 * and connection-level helpers such as progress handlers and integrity checks. Most tests open WAL
 * connections through the fixture's helpers and check results against the bytes and sizes of the
 * files on disk. They also use raw SQLite result codes to confirm which error each failure maps
 * to.
 */
#include "sqlite/core.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::sqlite::core {
namespace {

using support::fileExists;
using support::fileSize;
using support::readFile;
using support::ScratchDir;
using test::execOrFail;
using test::firstInt;
using test::firstText;
using test::openOrFail;
using test::openWal;

// SQLite's WAL file starts with a 32-byte header, and each frame adds a 24-byte header in front of
// one page.
constexpr std::uint64_t wal_header_size = 32;
constexpr std::uint64_t wal_frame_header_size = 24;

// Counts whole frames from the log's size. For example, 8272 bytes with 4096-byte pages gives
// (8272 - 32) / 4120 = 2 frames. Anything shorter than the header counts as zero.
std::uint32_t walFrames(const std::string& wal_path, std::uint32_t page_size) {
    std::uint64_t size = fileSize(wal_path);
    if (size < wal_header_size) return 0;
    return static_cast<std::uint32_t>((size - wal_header_size) / (page_size + wal_frame_header_size));
}

// Only the plain codes map to a specific error; every extended variant, even of busy or locked, is
// expected to fall to SqliteError.
TEST(Check, MapsResultCodesWhole) {
    struct Case {
        int rc;
        bool ok;
        Error error;
    };
    const Case cases[] = {
        {SQLITE_OK, true, {}},
        {SQLITE_ROW, true, {}},
        {SQLITE_DONE, true, {}},
        {SQLITE_BUSY, false, Error::SqliteBusy},
        {SQLITE_LOCKED, false, Error::SqliteBusy},
        {SQLITE_INTERRUPT, false, Error::SqliteInterrupted},
        {SQLITE_MISUSE, false, Error::SqliteMisuse},
        {SQLITE_ERROR, false, Error::SqliteError},
        {SQLITE_CONSTRAINT, false, Error::SqliteError},
        {SQLITE_AUTH, false, Error::SqliteError},
        // Extended variants are not the plain code.
        {SQLITE_BUSY_SNAPSHOT, false, Error::SqliteError},
        {SQLITE_BUSY_RECOVERY, false, Error::SqliteError},
        {SQLITE_LOCKED_SHAREDCACHE, false, Error::SqliteError},
        {SQLITE_CONSTRAINT_UNIQUE, false, Error::SqliteError},
        {SQLITE_IOERR_FSYNC, false, Error::SqliteError},
    };
    for (const Case& c : cases) {
        Status s = check(c.rc);
        EXPECT_EQ(s.ok(), c.ok) << c.rc;
        // The error is compared only when failure was both expected and observed, because a
        // mismatch in ok() was already reported above.
        if (!c.ok && !s.ok()) {
            EXPECT_EQ(s.error(), c.error) << c.rc;
        }
    }
}

// Real contention on one file: a second writer gets plain busy; a reader
// whose snapshot went stale gets the busy-snapshot variant, which is not
// plain busy.
TEST(Check, BusyFromContention) {
    // Both connections share one file, so the lock one connection holds is seen by the other.
    ScratchDir dir;
    std::string path = dir.pathOf("c.db");
    Db a = openWal(path);
    Db b = openOrFail(path);
    execOrFail(a, "create table t(x)");

    // a holds the write lock, so b's attempt to take it fails at once with the plain busy code.
    execOrFail(a, "begin immediate");
    Status busy = b.exec("begin immediate");
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(b.extendedErrcode(), SQLITE_BUSY);
    EXPECT_EQ(busy.error(), Error::SqliteBusy);
    execOrFail(a, "rollback");

    // "begin" is deferred, so the count is what opens a's read snapshot. Without it, a would start
    // reading only at its insert and would not be stale.
    execOrFail(a, "begin");
    EXPECT_EQ(firstInt(a, "select count(*) from t"), 0);
    execOrFail(b, "insert into t values (1)");
    // b committed after a's snapshot was taken, so a cannot upgrade to a writer; the busy-snapshot
    // code maps to SqliteError, not SqliteBusy.
    Status stale = a.exec("insert into t values (2)");
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(a.extendedErrcode(), SQLITE_BUSY_SNAPSHOT);
    EXPECT_EQ(stale.error(), Error::SqliteError);
}

TEST(Open, MmapSizeUpToTheLimit) {
    struct Case {
        std::uint64_t mmap_size;
        bool ok;
        std::int64_t effective;
    };
    // The limit itself is accepted, and one byte past it is refused. UINT64_MAX also checks that
    // the value is not wrapped or cast into range.
    const Case cases[] = {
        {0, true, 0},
        {65536, true, 65536},
        {max_mmap_bytes, true, static_cast<std::int64_t>(max_mmap_bytes)},
        {max_mmap_bytes + 1, false, 0},
        {UINT64_MAX, false, 0},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        std::string path = dir.pathOf("m.db");
        auto r = Db::openWithOptions(path.c_str(), c.mmap_size, false);
        ASSERT_EQ(r.ok(), c.ok) << c.mmap_size;
        if (c.ok) {
            EXPECT_EQ(r->effective_mmap_size, c.effective) << c.mmap_size;
            EXPECT_EQ(firstInt(*r, "pragma mmap_size"), c.effective);
        } else {
            EXPECT_EQ(r.error(), Error::SqliteMisuse);
            // A refused size must be rejected before SQLite creates the file.
            EXPECT_FALSE(fileExists(path)) << "nothing may be opened";
        }
    }
}

TEST(Open, FailuresAreSqliteError) {
    ScratchDir dir;
    struct Case {
        std::string path;
        bool read_only;
    };
    // Three failing cases: a missing parent directory, a read-only open of a file that does not
    // exist, and a directory given as the path.
    const Case cases[] = {
        {dir.pathOf("missing/x.db"), false},
        {dir.pathOf("absent.db"), true},
        {dir.path(), false}, // a directory
    };
    for (const Case& c : cases) {
        auto r = Db::openWithOptions(c.path.c_str(), 0, c.read_only);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), Error::SqliteError) << c.path;
    }
    // The read-only attempt must not have created the file.
    EXPECT_FALSE(fileExists(dir.pathOf("absent.db")));
}

TEST(Open, ReadOnlyConnectionReadsAndRefusesWrites) {
    ScratchDir dir;
    std::string path = dir.pathOf("r.db");
    {
        Db rw = openWal(path);
        execOrFail(rw, "create table t(x); insert into t values (41)");
    }
    Db ro = openOrFail(path, 4096, true);
    EXPECT_EQ(ro.effective_mmap_size, 4096);
    EXPECT_EQ(firstInt(ro, "select x from t"), 41);
    Status w = ro.exec("insert into t values (1)");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), Error::SqliteError);
    // The mask keeps the primary code, so any SQLITE_READONLY_* extended variant also passes.
    EXPECT_EQ(ro.extendedErrcode() & 0xff, SQLITE_READONLY);
}

// Every connection carries the vector extension, read-only ones included.
TEST(Open, VectorExtensionOnEveryConnection) {
    // vecVersion writes into the caller's buffer; the view it returns must point into that buffer,
    // as checked below.
    std::array<char, vec_version_capacity> buffer{};
    auto v = vecVersion(buffer);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, "v0.1.9");
    EXPECT_EQ(v->data(), buffer.data());

    ScratchDir dir;
    std::string path = dir.pathOf("v.db");
    Db rw = openWal(path);
    EXPECT_EQ(firstText(rw, "select vec_version()"), "v0.1.9");
    Db ro = openOrFail(path, 0, true);
    EXPECT_EQ(firstText(ro, "select vec_version()"), "v0.1.9");
}

// Closing the last connection must leave the log alone: without the
// no-checkpoint-on-close option SQLite copies the frames into the image and
// deletes the log, and this test fails.
TEST(Close, LeavesTheLogUncheckpointed) {
    ScratchDir dir;
    std::string path = dir.pathOf("k.db");
    std::string wal = path + "-wal";
    std::vector<std::uint8_t> image_before;
    {
        Db db = openWal(path);
        execOrFail(db, "create table t(x)");
        // Truncating here puts the table's creation into the image, so the insert that follows
        // exists only in the log.
        ASSERT_EQ(db.checkpointTruncate().ok(), true);
        image_before = readFile(path);
        execOrFail(db, "insert into t values (7)");
        ASSERT_GT(walFrames(wal, 4096), 0u);
    }
    ASSERT_TRUE(fileExists(wal));
    EXPECT_GT(walFrames(wal, 4096), 0u);
    EXPECT_EQ(readFile(path), image_before) << "the image changed on close";

    Db again = openOrFail(path);
    EXPECT_EQ(firstInt(again, "select x from t"), 7);
}

TEST(Wal, FrameCounterAndTruncatingCheckpoint) {
    ScratchDir dir;
    std::string path = dir.pathOf("f.db");
    std::string wal = path + "-wal";
    Db db = openWal(path);
    ASSERT_EQ(db.pageSize().value(), 4096u);
    // The counter is seeded with a nonsense value, so a hook that never writes to it cannot pass
    // the comparison.
    std::uint32_t frames = 12345;
    db.trackCommittedFrames(&frames);

    execOrFail(db, "create table t(x)");
    // After each commit, the hook's count must equal the frames actually in the log file.
    EXPECT_EQ(frames, walFrames(wal, 4096));
    std::uint32_t after_create = frames;
    execOrFail(db, "with recursive s(v) as (select 1 union all select v + 1 from s where v < 2000) "
                   "insert into t select v from s");
    EXPECT_EQ(frames, walFrames(wal, 4096));
    EXPECT_GT(frames, after_create);
    EXPECT_TRUE(db.frameHookIs(&frames));

    // Setting automatic checkpoints replaces the WAL hook.
    execOrFail(db, "pragma wal_autocheckpoint = 0");
    EXPECT_FALSE(db.frameHookIs(&frames));
    EXPECT_TRUE(db.frameHookIs(&frames)) << "the hook was reinstalled";
    std::uint32_t other = 0;
    EXPECT_FALSE(db.frameHookIs(&other));
    db.setWalHook(&frames);

    // A truncating checkpoint empties the log to zero bytes without losing any rows.
    ASSERT_TRUE(db.checkpointTruncate().ok());
    EXPECT_EQ(fileSize(wal), 0u);
    EXPECT_EQ(firstInt(db, "select count(*) from t"), 2000);
    execOrFail(db, "insert into t values (0)");
    EXPECT_EQ(frames, walFrames(wal, 4096));
    // With the log emptied, one single-row insert is expected to write exactly one frame.
    EXPECT_EQ(frames, 1u);
}

// A passive checkpoint copies the main database's log only: a database
// attached beside it keeps its frames in its own log and its image as it was.
TEST(Wal, PassiveCheckpointCopiesTheMainDatabaseOnly) {
    ScratchDir dir;
    const std::string path = dir.pathOf("m.db");
    const std::string other = dir.pathOf("a.db");
    {
        Db a = openWal(other);
        execOrFail(a, "create table t(x)");
        // Truncating the attached file first fixes its image, so any later change to it would show
        // in the byte comparison.
        ASSERT_TRUE(a.checkpointTruncate().ok());
    }
    const std::vector<std::uint8_t> other_before = readFile(other);
    Db db = openWal(path);
    execOrFail(db, "create table t(x)");
    execOrFail(db, ("attach '" + other + "' as aux").c_str());
    execOrFail(db, "insert into aux.t values (1)");
    ASSERT_GT(walFrames(other + "-wal", 4096), 0u);

    auto copied = db.checkpointPassive();
    ASSERT_TRUE(copied.ok());
    // The returned count covers the main log only, and here it equals all of that log's frames.
    EXPECT_EQ(copied.value(), walFrames(path + "-wal", 4096));
    EXPECT_EQ(readFile(other), other_before) << "the attached database was checkpointed";
}

TEST(Prepare, TextsWithoutAStatementAreMisuse) {
    Db db = openOrFail(":memory:");
    // Each text holds no statement at all: empty, blank, only comments, or only separators. These
    // are misuse, while a misspelled statement (below) is an ordinary SqliteError.
    for (const char* sql : {"", "   ", "-- only a comment", "/* c */ ;", ";"}) {
        auto r = db.prepare(sql);
        ASSERT_FALSE(r.ok()) << "'" << sql << "'";
        EXPECT_EQ(r.error(), Error::SqliteMisuse) << "'" << sql << "'";
    }
    auto bad = db.prepare("selec 1");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), Error::SqliteError);
}

TEST(Prepare, TailIsTheTextAfterTheFirstStatement) {
    Db db = openOrFail(":memory:");
    struct Case {
        std::string_view sql;
        std::string_view tail;
    };
    const Case cases[] = {
        {"select 1", ""},
        {"select 1;", ""},
        {"select 1; select 2", " select 2"},
        {std::string_view("select 1;xx", 9), ""}, // the length bounds the text
    };
    for (const Case& c : cases) {
        auto r = db.prepareWithTail(c.sql);
        ASSERT_TRUE(r.ok()) << c.sql;
        EXPECT_EQ(r->tail, c.tail) << c.sql;
        // The tail always ends where the input ends, even when the tail is empty.
        EXPECT_EQ(r->tail.data() + r->tail.size(), c.sql.data() + c.sql.size());
    }
}

TEST(Stmt, ColumnsOfEveryType) {
    Db db = openOrFail(":memory:");
    // The text column holds a two-byte UTF-8 sequence, to show that text bytes pass through
    // unchanged.
    auto s = db.prepare("select 7 as i, 2.5 as r, 'h\xc3\xa9llo' as t, x'00ff' as b, null as n");
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->step().value(), StepOutcome::row);
    ASSERT_EQ(s->columnCount(), 5);
    struct Case {
        const char* name;
        int sqlite_type;
        ColumnType type;
    };
    const Case cases[] = {
        {"i", SQLITE_INTEGER, ColumnType::integer}, {"r", SQLITE_FLOAT, ColumnType::real},
        {"t", SQLITE_TEXT, ColumnType::text},       {"b", SQLITE_BLOB, ColumnType::blob},
        {"n", SQLITE_NULL, ColumnType::null},
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(s->columnName(i), cases[i].name);
        EXPECT_EQ(s->columnType(i), cases[i].sqlite_type);
        EXPECT_EQ(s->columnValueType(i), cases[i].type);
        EXPECT_EQ(s->isColumnNull(i), cases[i].type == ColumnType::null);
    }
    EXPECT_EQ(s->columnInt64(0), 7);
    EXPECT_EQ(s->columnDouble(1), 2.5);
    EXPECT_EQ(s->columnText(2), "h\xc3\xa9llo");
    std::vector<std::uint8_t> blob(s->columnBlob(3).begin(), s->columnBlob(3).end());
    EXPECT_EQ(blob, (std::vector<std::uint8_t>{0x00, 0xff}));
    // A null column reads as empty text and an empty blob, not as a failure.
    EXPECT_TRUE(s->columnText(4).empty());
    EXPECT_TRUE(s->columnBlob(4).empty());
    EXPECT_EQ(s->step().value(), StepOutcome::done);
}

TEST(Stmt, DescribesParametersAndReadOnly) {
    Db db = openOrFail(":memory:");
    execOrFail(db, "create table t(a, b, c)");
    // The bare "?" after "?2" takes index 3 and has no name, so its name is null.
    auto ins = db.prepare("insert into t values (:a, ?2, ?)");
    ASSERT_TRUE(ins.ok());
    EXPECT_EQ(ins->parameterCount(), 3);
    EXPECT_STREQ(ins->parameterName(1), ":a");
    EXPECT_STREQ(ins->parameterName(2), "?2");
    EXPECT_EQ(ins->parameterName(3), nullptr);
    EXPECT_FALSE(ins->isReadOnly());
    auto sel = db.prepare("select * from t");
    ASSERT_TRUE(sel.ok());
    EXPECT_EQ(sel->parameterCount(), 0);
    EXPECT_TRUE(sel->isReadOnly());
}

TEST(Db, ChangesRowIdsAndTransactionState) {
    Db db = openOrFail(":memory:");
    execOrFail(db, "create table t(x)");
    EXPECT_FALSE(db.inTransaction());
    execOrFail(db, "begin");
    EXPECT_TRUE(db.inTransaction());
    execOrFail(db, "insert into t values (1), (2), (3)");
    // The table is new, so the three rows get row ids 1 to 3.
    EXPECT_EQ(db.lastInsertRowId(), 3);
    EXPECT_EQ(db.totalChanges64(), 3);
    execOrFail(db, "commit");
    EXPECT_FALSE(db.inTransaction());
    Status s = db.exec("insert into nowhere values (1)");
    ASSERT_FALSE(s.ok());
    // A missing table is the generic error code, and the message names the table.
    EXPECT_EQ(db.extendedErrcode(), SQLITE_ERROR);
    EXPECT_NE(std::string(db.errmsg()).find("nowhere"), std::string::npos);
}

// A statement that outlives its connection keeps it until finalized.
TEST(Db, StatementMayOutliveClose) {
    // The statement starts empty and takes over the prepared one. It is then stepped after its Db
    // has gone out of scope.
    Stmt s;
    {
        Db db = openOrFail(":memory:");
        s = std::move(db.prepare("select 1").value());
    }
    ASSERT_EQ(s.step().value(), StepOutcome::row);
    EXPECT_EQ(s.columnInt64(0), 1);
    s.finalize();
    // A second finalize must do nothing.
    s.finalize();
}

struct ProgressCount {
    int calls = 0;
    int stop_after = 0;
};

// Lets the first stop_after calls continue. Any later call returns nonzero, which makes SQLite
// interrupt the statement.
int countProgress(void* context) {
    auto* p = static_cast<ProgressCount*>(context);
    return ++p->calls > p->stop_after ? 1 : 0;
}

TEST(Db, ProgressHandlerInterrupts) {
    Db db = openOrFail(":memory:");
    const char* long_query = "with recursive s(v) as (select 1 union all select v + 1 from s where v < "
                             "1000000) select count(*) from s";
    ProgressCount progress{0, 3};
    db.setProgressHandler(&countProgress, &progress);
    auto s = db.prepare(long_query);
    ASSERT_TRUE(s.ok());
    auto r = s->step();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::SqliteInterrupted);
    // Three calls continued and the fourth stopped the query, so the count is 4.
    EXPECT_EQ(progress.calls, 4);

    // Clearing the handler lets the same query run to the end.
    db.setProgressHandler(nullptr, nullptr);
    EXPECT_EQ(firstInt(db, long_query), 1000000);
}

TEST(Db, IntegrityCheck) {
    ScratchDir dir;
    std::string path = dir.pathOf("i.db");
    {
        Db db = openWal(path);
        execOrFail(db, "create table t(a, b); create index i on t(a);"
                       "with recursive s(v) as (select 1 union all select v + 1 from s where v < 50) "
                       "insert into t select v, -v from s");
        EXPECT_TRUE(db.integrityCheckOk().value());
        // The index's recorded definition no longer matches its entries.
        execOrFail(db, "pragma writable_schema = on;"
                       "update sqlite_schema set sql = 'create index i on t(b)' where name = 'i'");
    }
    // A fresh connection loads the rewritten schema, which the check then finds inconsistent.
    Db db = openOrFail(path);
    EXPECT_FALSE(db.integrityCheckOk().value());
}

TEST(Format, RealsInSqliteFormat) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1.0"},        {-2.5, "-2.5"},
        {0.1, "0.1"},        {1.0 / 3.0, "0.333333333333333"},
        {1e300, "1.0e+300"}, {123456789012345678.0, "1.23456789012346e+17"},
        {0.0, "0.0"},
    };
    for (const Case& c : cases) {
        // A fresh buffer for each case; the returned view must point into it.
        std::array<char, real_text_capacity> buffer{};
        std::string_view text = formatReal(c.value, buffer);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(text.data(), buffer.data());
    }
}

TEST(Format, CompileOptions) {
    // Options are named without the SQLITE_ prefix. The expected results show that FTS5 and DQS=0
    // are built in, while extension loading and the authorizer are not omitted.
    EXPECT_TRUE(compileOptionUsed("ENABLE_FTS5"));
    EXPECT_TRUE(compileOptionUsed("DQS=0"));
    EXPECT_FALSE(compileOptionUsed("OMIT_LOAD_EXTENSION"));
    EXPECT_FALSE(compileOptionUsed("OMIT_AUTHORIZATION"));
}

} // namespace
} // namespace quend::sqlite::core
