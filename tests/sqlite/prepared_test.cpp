/*
 * Exercises the prepared module on in-memory databases. bind puts each Value into a statement's
 * parameters with the matching SQLite storage class, and hands over the caller's bytes rather than
 * a copy. execute runs a list of Statements in order. Each Statement pairs SQL text with a span of
 * Values, and that span must cover exactly the statement's parameter count. A count mismatch, text
 * that goes on past its one statement, or an SQLite failure ends the list with an Error before any
 * later statement runs. Every case opens its own database, so the counts read back reflect only
 * that case.
 */
#include "sqlite/prepared.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace quend::prepared {
namespace {

using sqlite::core::ColumnType;
using sqlite::core::Db;
using sqlite::core::StepOutcome;
using sqlite::test::execOrFail;
using sqlite::test::firstInt;
using sqlite::test::openOrFail;

// The columns have no declared type, so SQLite applies no affinity and each value keeps the
// storage class it was bound with.
Db memoryDbWithTable() {
    Db db = openOrFail(":memory:");
    execOrFail(db, "create table t(a, b)");
    return db;
}

TEST(Bind, EveryValueTypeRoundTrips) {
    // The blob includes both a zero byte and a 0xff byte. The text's NUL sits in the middle and is
    // passed with an explicit length.
    const std::uint8_t blob_bytes[] = {0x00, 0x01, 0xfe, 0xff};
    const char text_with_nul[] = {'a', '\0', 'b'};
    struct Case {
        Value value;
        ColumnType type;
    };
    // The cases cover both int64 extremes and a real that is exactly representable, so == is
    // enough. Multi-byte text, an embedded NUL and the two empties must come back as text or blob,
    // not NULL.
    const Case cases[] = {
        {Value::nullValue(), ColumnType::null},
        {Value::ofInteger(std::numeric_limits<std::int64_t>::min()), ColumnType::integer},
        {Value::ofInteger(std::numeric_limits<std::int64_t>::max()), ColumnType::integer},
        {Value::ofReal(-0.125), ColumnType::real},
        {Value::ofText("h\xc3\xa9llo"), ColumnType::text},
        {Value::ofText(std::string_view(text_with_nul, sizeof text_with_nul)), ColumnType::text},
        {Value::ofText(std::string_view()), ColumnType::text}, // empty, not NULL
        {Value::ofBlob(blob_bytes), ColumnType::blob},
        {Value::ofBlob({}), ColumnType::blob}, // empty, not NULL
    };
    for (const Case& c : cases) {
        // The tag is printed as its number so a failure shows which case it was.
        SCOPED_TRACE(static_cast<int>(c.value.tag));
        // A fresh database per case, so the select below finds only this case's row.
        Db db = memoryDbWithTable();
        // A one-element span around the case's own value.
        const Statement insert{"insert into t(a) values (?)", std::span(&c.value, 1)};
        ASSERT_TRUE(execute(db, std::span(&insert, 1)).ok()) << db.errmsg();

        auto s = db.prepare("select a from t");
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(s->step().value(), StepOutcome::row);
        // The storage class is checked before the value, which is what tells the empty cases apart
        // from NULL.
        ASSERT_EQ(s->columnValueType(0), c.type);
        switch (c.type) {
        case ColumnType::integer:
            EXPECT_EQ(s->columnInt64(0), c.value.integer);
            break;
        case ColumnType::real:
            EXPECT_EQ(s->columnDouble(0), c.value.real);
            break;
        case ColumnType::text:
            EXPECT_EQ(s->columnText(0), c.value.text());
            break;
        case ColumnType::blob: {
            auto b = s->columnBlob(0);
            EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()),
                      std::vector<std::uint8_t>(c.value.bytes.begin(), c.value.bytes.end()));
            break;
        }
        case ColumnType::null:
            break;
        }
    }
}

// The bytes are handed to SQLite as they are, not copied at bind time: what
// the buffer holds when the statement steps is what gets stored.
TEST(Bind, TextIsNotCopied) {
    Db db = memoryDbWithTable();
    std::string text = "before";
    // values holds a view of text's characters, so text must stay alive until the step.
    const Value values[] = {Value::ofText(text)};
    auto s = db.prepare("insert into t(a) values (?)");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(bind(*s, values).ok());
    // A same-length replacement writes into the existing buffer, so the pointer SQLite was given
    // now sees "after!". A longer replacement could reallocate.
    text.replace(0, 6, "after!");
    ASSERT_EQ(s->step().value(), StepOutcome::done);
    EXPECT_EQ(sqlite::test::firstText(db, "select a from t"), "after!");
}

TEST(Bind, ParameterCountMustMatch) {
    const Value one = Value::ofInteger(1);
    const Value two[] = {Value::ofInteger(1), Value::ofInteger(2)};
    const Value three[] = {Value::ofInteger(1), Value::ofInteger(2), Value::ofInteger(3)};
    struct Case {
        const char* sql;
        std::span<const Value> values;
        bool ok;
    };
    // The cases give too few, too many and no values, plus literal SQL that needs an empty span.
    // The numbered cases count to the highest number or to distinct names: ?2 twice needs two
    // values, :x twice needs one.
    const Case cases[] = {
        {"insert into t values (?, ?)", two, true},
        {"insert into t values (?, ?)", std::span(&one, 1), false},
        {"insert into t values (?, ?)", three, false},
        {"insert into t values (?, ?)", {}, false},
        {"insert into t values (1, 2)", {}, true},
        {"insert into t values (1, 2)", std::span(&one, 1), false},
        // Numbered parameters count up to the highest number.
        {"insert into t values (?2, ?2)", two, true},
        {"insert into t values (:x, :x)", std::span(&one, 1), true},
    };
    for (const Case& c : cases) {
        Db db = memoryDbWithTable();
        const Statement st{c.sql, c.values};
        Status s = execute(db, std::span(&st, 1));
        EXPECT_EQ(s.ok(), c.ok) << c.sql << " with " << c.values.size();
        // A mismatch must be caught before stepping, so the table stays empty.
        if (!c.ok) {
            EXPECT_EQ(s.error(), Error::ParameterCountMismatch);
            EXPECT_EQ(firstInt(db, "select count(*) from t"), 0) << "stepped despite the mismatch";
        }
    }
}

// A text holds one statement; blanks, comments and empty statements after
// it are no more. Anything else after it is refused before any runs.
TEST(Execute, ATextThatGoesOnAfterItsStatementRunsNothing) {
    struct Case {
        const char* sql;
        // true when the whole text counts as a single statement and runs.
        bool one;
    };
    // A second statement is refused even if it is a select. Repeated semicolons, line and block
    // comments, and a block comment that never closes all count as nothing more.
    const Case cases[] = {
        {"insert into t values (1, 1); insert into t values (2, 2)", false},
        {"insert into t values (1, 1); select 1", false},
        {"insert into t values (1, 1);;", true},
        {"insert into t values (1, 1); -- done\n/* and done */ ;", true},
        {"insert into t values (1, 1) /* open comment", true},
    };
    for (const Case& c : cases) {
        Db db = memoryDbWithTable();
        const Statement st{c.sql, {}};
        const Status ran = execute(db, std::span(&st, 1));
        EXPECT_EQ(ran.ok(), c.one) << c.sql;
        if (!ran.ok()) EXPECT_EQ(ran.error(), Error::MoreStatements) << c.sql;
        // A row count of 0 on refusal shows that the first statement did not run either.
        EXPECT_EQ(firstInt(db, "select count(*) from t"), c.one ? 1 : 0) << c.sql;
    }
}

TEST(Execute, RunsInOrderAndStopsAtTheFirstFailure) {
    struct Case {
        const char* failing_sql;
        Error error;
    };
    // Each failing text is the third statement. Empty or comment-only text is SqliteMisuse, a
    // missing table or a constraint is SqliteError, and a missing value is ParameterCountMismatch.
    const Case cases[] = {
        {"", Error::SqliteMisuse},
        {"  -- nothing", Error::SqliteMisuse},
        {"insert into nowhere values (1)", Error::SqliteError},
        {"insert into u values (1)", Error::SqliteError}, // unique constraint
        {"insert into t values (?, 0)", Error::ParameterCountMismatch},
    };
    for (const Case& c : cases) {
        Db db = memoryDbWithTable();
        // u already holds key 1, so inserting 1 again breaks the primary key.
        execOrFail(db, "create table u(k primary key); insert into u values (1)");
        const Value v = Value::ofInteger(5);
        // The bound insert of 5 and the select run first. The insert of 6 after the failing
        // statement must never run.
        const Statement statements[] = {
            {"insert into t values (?, 0)", std::span(&v, 1)},
            {"select * from t", {}}, // rows are discarded
            {c.failing_sql, {}},
            {"insert into t values (6, 0)", {}},
        };
        Status s = execute(db, statements);
        ASSERT_FALSE(s.ok()) << c.failing_sql;
        EXPECT_EQ(s.error(), c.error) << c.failing_sql;
        // Only the row from the first insert may remain; had the fourth statement run,
        // group_concat would also include 6.
        EXPECT_EQ(firstInt(db, "select group_concat(a) from t"), 5) << c.failing_sql;
    }
}

TEST(Execute, EmptyListSucceeds) {
    Db db = memoryDbWithTable();
    // An empty list runs nothing and reports success.
    EXPECT_TRUE(execute(db, {}).ok());
}

} // namespace
} // namespace quend::prepared
