/*
 * Checks how the C API turns each internal Error into what a C caller sees, and how each handle
 * keeps its last error. mapError takes an Error and, optionally, a saved SQLite message with its
 * extended code, and returns a MappedError of code, category and text; tables of expected rows
 * drive loops over it. The SQLite errors take their text from the saved message, and every error
 * outside the tables must fall to one default. A final test has local, cluster and remote handles
 * fail in turn and checks that each last-error pointer keeps its text until that same handle fails
 * again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "capi/capi.h"
#include "capi/cluster_fixture.h"
#include "support/scratch_dir.h"

namespace quend::capi {
namespace {

// One expected mapping row; text is compared with m.text, and for most rows equals the error's
// name, but WriteInReadQuery and SqliteMisuse carry a fixed sentence instead.
struct Case {
    Error error;
    int code;
    int category;
    std::string text;
};

// Every error the mapping names, with what a C caller must see.
const Case named_cases[] = {
    {Error::InvalidWeight, 2, 10, "InvalidWeight"},
    {Error::NoRetriever, 2, 10, "NoRetriever"},
    {Error::MissingText, 2, 10, "MissingText"},
    {Error::MissingEmbedding, 2, 10, "MissingEmbedding"},
    {Error::InvalidIdentifier, 2, 10, "InvalidIdentifier"},
    {Error::InvalidK, 2, 10, "InvalidK"},
    {Error::InvalidCandidateCount, 2, 10, "InvalidCandidateCount"},
    {Error::InvalidEmbedding, 2, 10, "InvalidEmbedding"},
    {Error::InvalidMetadata, 2, 10, "InvalidMetadata"},
    {Error::TooManyStatements, 2, 4, "TooManyStatements"},
    {Error::TransactionOpen, 2, 4, "TransactionOpen"},
    {Error::TransactionFinished, 2, 4, "TransactionFinished"},
    {Error::EmptyTransaction, 2, 4, "EmptyTransaction"},
    {Error::TransactionInputTooLarge, 2, 4, "TransactionInputTooLarge"},
    {Error::NoTransaction, 2, 4, "NoTransaction"},
    {Error::ClusterTransactionUnsupported, 2, 4, "ClusterTransactionUnsupported"},
    {Error::StorageFailed, 4, 5, "StorageFailed"},
    {Error::WriteInReadQuery, 2, 4, "statement is not read-only"},
    {Error::SqliteMisuse, 2, 4, "the SQL text holds no statement"},
    {Error::ParameterCountMismatch, 2, 4, "ParameterCountMismatch"},
    {Error::StatementTooLong, 2, 4, "StatementTooLong"},
    {Error::UnknownSession, 1, 8, "UnknownSession"},
    {Error::SequenceGap, 1, 8, "SequenceGap"},
    {Error::ResultExpired, 1, 8, "ResultExpired"},
};

// The three errors whose text and category come from the saved SQLite message and code;
// EveryErrorMaps adds them to its named set so they are kept out of the default check.
const Error sqlite_errors[] = {Error::SqliteError, Error::SqliteBusy, Error::SqliteInterrupted};

// Every row is given a saved message and code 19, yet m.text must equal the row's own text, so
// none of these errors may show the saved message.
TEST(MapError, NamedErrors) {
    for (const auto& c : named_cases) {
        MappedError m = mapError(c.error, {"a saved message that must not leak", 19});
        EXPECT_EQ(m.code, c.code) << c.text;
        EXPECT_EQ(m.category, c.category) << c.text;
        EXPECT_EQ(m.text, c.text);
    }
}

TEST(MapError, SqliteErrorsCarrySqliteText) {
    // Worked codes: 5 | (2 << 8) is 517, whose low 8 bits are 5, so busy; 4 << 8 is 1024, whose
    // low 8 bits are 0, so sql_other.
    struct SqliteCase {
        Error error;
        int sqlite_code;
        int category;
    } cases[] = {
        // Busy and Interrupted are classified by name, whatever code was saved.
        {Error::SqliteBusy, 0, category_busy},
        {Error::SqliteBusy, 19, category_busy},
        {Error::SqliteInterrupted, 0, category_interrupt},
        {Error::SqliteInterrupted, 11, category_interrupt},
        // SqliteError by the primary code, the low 8 bits of the extended code.
        {Error::SqliteError, 5, category_busy},
        {Error::SqliteError, 5 | (2 << 8), category_busy}, // busy snapshot
        {Error::SqliteError, 6, category_busy},
        {Error::SqliteError, 9, category_interrupt},
        {Error::SqliteError, 11, category_integrity},
        {Error::SqliteError, 11 | (1 << 8), category_integrity}, // corrupt vtab
        {Error::SqliteError, 19, category_constraint},
        {Error::SqliteError, 19 | (8 << 8), category_constraint}, // unique constraint
        {Error::SqliteError, 0, category_sql_other},
        {Error::SqliteError, 1, category_sql_other},
        {Error::SqliteError, 21, category_sql_other},
        {Error::SqliteError, 10 | (10 << 8), category_sql_other}, // I/O error: still an SQL failure
        {Error::SqliteError, 4 << 8, category_sql_other},         // primary 0, however large
    };
    for (const auto& c : cases) {
        // A message that differs per case, so a text from another case could not pass.
        std::string message = "message " + std::to_string(c.sqlite_code);
        MappedError m = mapError(c.error, {message, c.sqlite_code});
        EXPECT_EQ(m.code, sql_code) << errorName(c.error) << " " << c.sqlite_code;
        EXPECT_EQ(m.category, c.category) << errorName(c.error) << " " << c.sqlite_code;
        EXPECT_EQ(m.text, message);
        // The pointer check means m.text views the caller's string rather than a copy, so message
        // must outlive m.
        EXPECT_EQ(m.text.data(), message.data()) << "the text borrows the caller's message";
        // sqliteCategory must pick the same category as mapError for the same pair.
        EXPECT_EQ(sqliteCategory(c.error, c.sqlite_code), c.category);
    }
}

// With no saved message every SQLite error gets the fixed text, and the category falls back to one
// chosen by the error alone.
TEST(MapError, SqliteErrorsWithoutConnection) {
    for (Error e : sqlite_errors) {
        MappedError m = mapError(e);
        EXPECT_EQ(m.code, sql_code) << errorName(e);
        EXPECT_EQ(m.text, "no live database connection");
    }
    EXPECT_EQ(mapError(Error::SqliteError).category, category_sql_other);
    EXPECT_EQ(mapError(Error::SqliteBusy).category, category_busy);
    EXPECT_EQ(mapError(Error::SqliteInterrupted).category, category_interrupt);
}

// Every error in the set maps to a code a caller can see, and only the named
// rows leave the default; a new error added to the set lands there too.
TEST(MapError, EveryErrorMaps) {
    // Collects every error that has a non-default mapping, from both tables.
    std::set<Error> named;
    for (const auto& c : named_cases)
        named.insert(c.error);
    for (Error e : sqlite_errors)
        named.insert(e);

    // The QUEND_ERRORS X-macro expands to one entry per Error, so any error added to that list
    // joins this loop without touching the test.
    const Error all[] = {
#define QUEND_ERROR_ENTRY(name) Error::name,
        QUEND_ERRORS(QUEND_ERROR_ENTRY)
#undef QUEND_ERROR_ENTRY
    };
    for (Error e : all) {
        MappedError m = mapError(e);
        // Every code must lie from sql_code to unavailable_code and every category from
        // category_constraint to category_validation, and no text may be empty.
        EXPECT_GE(m.code, sql_code) << errorName(e);
        EXPECT_LE(m.code, unavailable_code) << errorName(e);
        EXPECT_GE(m.category, category_constraint) << errorName(e);
        EXPECT_LE(m.category, category_validation) << errorName(e);
        EXPECT_FALSE(m.text.empty()) << errorName(e);
        // Anything not named must map to unavailable_code, category_availability and the error's
        // own name.
        if (!named.count(e)) {
            EXPECT_EQ(m.code, unavailable_code) << errorName(e);
            EXPECT_EQ(m.category, category_availability) << errorName(e);
            EXPECT_EQ(m.text, errorName(e));
        }
    }
}

// ---- Each handle's last error is its own

// One handle that can be made to fail, with a text of its own, and its
// last error.
struct FailingHandle {
    std::string name;
    // Runs one failing call and returns its result code, which must be nonzero.
    std::function<int()> fail;
    // Returns the handle's current last-error pointer.
    std::function<const char*()> last_error;
};

// Two handles of each kind fail in turn on one thread: every pointer handed
// out keeps its handle's text until that handle fails again, whatever the
// others do meanwhile.
TEST(HandleLastError, EachPointerKeepsItsOwnHandlesText) {
    support::ScratchDir dir;
    quendalog* locals[2] = {nullptr, nullptr};
    std::vector<support::ClusterPtr> clusters;
    quendalog_remote* remotes[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; i++) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(quendalog_open(dir.pathOf("local" + n).c_str(), &locals[i]), 0);
        support::ClusterSpec spec;
        spec.directory = dir.pathOf("member" + n);
        // Each member is a one-voter cluster listening on its own unix socket inside the scratch
        // directory.
        spec.add(1, "unix:" + dir.pathOf("m" + n + ".sock"));
        quendalog_cluster_options_v2 o = spec.options();
        quendalog_cluster* c = nullptr;
        ASSERT_EQ(quendalog_cluster_open_v2(&o, &c), 0);
        clusters.emplace_back(c);
        // The remote client is seeded with the address the spec just recorded for member 1.
        const char* seeds[] = {spec.addresses[0].c_str()};
        quendalog_remote_options ro{};
        ro.seeds = seeds;
        ro.seed_count = 1;
        ASSERT_EQ(quendalog_remote_open(&ro, &remotes[i]), 0);
    }
    // Closes the remotes and locals even when an ASSERT returns early; being declared after
    // clusters, it is destroyed first, so the remotes close while their members are still open.
    struct Closer {
        quendalog** locals;
        quendalog_remote** remotes;
        ~Closer() {
            for (int i = 0; i < 2; i++) {
                quendalog_remote_close(remotes[i]);
                quendalog_close(locals[i]);
            }
        }
    } closer{locals, remotes};

    // Frees the JSON output whatever the result and passes back only the result code.
    auto localQuery = [](quendalog* db, const char* sql) {
        char* out = nullptr;
        const int rc = quendalog_query_json(db, sql, &out);
        quendalog_free(out);
        return rc;
    };
    // Closes the result whatever the query returned and passes back only the result code.
    auto remoteQuery = [](quendalog_remote* r, const char* sql) {
        quendalog_result* out = nullptr;
        const int rc = quendalog_remote_query(r, sql, nullptr, 0, 1, 0, &out);
        quendalog_result_close(out);
        return rc;
    };
    // Kinds interleave (local, cluster, remote, twice), and each handle runs different SQL so
    // every handle fails with a text of its own.
    std::vector<FailingHandle> handles = {
        {"local 0", [&] { return localQuery(locals[0], "select * from missing_zero"); },
         [&] { return quendalog_last_error(locals[0]); }},
        {"cluster 0",
         [&] { return int(quendalog_cluster_exec(clusters[0].get(), "SELECT '\xff'", nullptr)); },
         [&] { return quendalog_cluster_last_error(clusters[0].get()); }},
        {"remote 0", [&] { return remoteQuery(remotes[0], "select * from gone_zero"); },
         [&] { return quendalog_remote_last_error(remotes[0]); }},
        {"local 1", [&] { return localQuery(locals[1], "select * from missing_one"); },
         [&] { return quendalog_last_error(locals[1]); }},
        {"cluster 1", [&] { return int(quendalog_cluster_exec(clusters[1].get(), "SELECT nope", nullptr)); },
         [&] { return quendalog_cluster_last_error(clusters[1].get()); }},
        {"remote 1", [&] { return remoteQuery(remotes[1], "select * from gone_one"); },
         [&] { return quendalog_remote_last_error(remotes[1]); }},
    };

    // pointers keeps each pointer as first handed out; texts keeps a copy of what it read then, to
    // compare against later.
    std::vector<const char*> pointers;
    std::vector<std::string> texts;
    std::set<std::string> distinct;
    for (FailingHandle& h : handles) {
        ASSERT_NE(h.fail(), 0) << h.name;
        pointers.push_back(h.last_error());
        texts.emplace_back(pointers.back());
        distinct.insert(texts.back());
    }
    // Distinct texts are needed: if two handles shared a text, a pointer that had been overwritten
    // by another handle could still compare equal.
    ASSERT_EQ(distinct.size(), handles.size()) << "each handle fails with a text of its own";
    for (std::size_t i = 0; i < handles.size(); i++)
        EXPECT_EQ(std::string(pointers[i]), texts[i]) << handles[i].name;

    // Each handle in turn fails again with the same text, and its earlier
    // pointer is read again after every other handle failed once more.
    for (std::size_t i = handles.size(); i-- > 0;) {
        // Failing again in reverse order repeats the same SQL, so the same text must come back.
        ASSERT_NE(handles[i].fail(), 0) << handles[i].name;
        EXPECT_EQ(std::string(handles[i].last_error()), texts[i]) << handles[i].name;
    }
    // The first-round pointers must still read their own texts after every handle has failed once
    // more.
    for (std::size_t i = 0; i < handles.size(); i++)
        EXPECT_EQ(std::string(pointers[i]), texts[i]) << handles[i].name << " after the others failed";

    // A handle whose text changed leaves every other pointer as it was.
    ASSERT_NE(localQuery(locals[0], "select * from another_missing"), 0);
    // The new text replaces locals[0]'s, so the loop below starts at 1 and leaves that one pointer
    // unchecked.
    EXPECT_EQ(std::string(quendalog_last_error(locals[0])), "no such table: another_missing");
    for (std::size_t i = 1; i < handles.size(); i++)
        EXPECT_EQ(std::string(pointers[i]), texts[i]) << handles[i].name;
}

} // namespace
} // namespace quend::capi
