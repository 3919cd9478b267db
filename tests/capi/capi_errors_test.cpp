#include <gtest/gtest.h>

#include <set>
#include <string>

#include "capi/capi.h"

namespace quend::capi {
namespace {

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
    {Error::ParameterCountMismatch, 2, 4, "ParameterCountMismatch"},
    {Error::StatementTooLong, 2, 4, "StatementTooLong"},
    {Error::UnknownSession, 1, 8, "UnknownSession"},
    {Error::SequenceGap, 1, 8, "SequenceGap"},
    {Error::ResultExpired, 1, 8, "ResultExpired"},
};

const Error sqlite_errors[] = {Error::SqliteError, Error::SqliteBusy, Error::SqliteInterrupted};

TEST(MapError, NamedErrors) {
    for (const auto& c : named_cases) {
        MappedError m = mapError(c.error, {"a saved message that must not leak", 19});
        EXPECT_EQ(m.code, c.code) << c.text;
        EXPECT_EQ(m.category, c.category) << c.text;
        EXPECT_EQ(m.text, c.text);
    }
}

TEST(MapError, SqliteErrorsCarrySqliteText) {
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
        std::string message = "message " + std::to_string(c.sqlite_code);
        MappedError m = mapError(c.error, {message, c.sqlite_code});
        EXPECT_EQ(m.code, sql_code) << errorName(c.error) << " " << c.sqlite_code;
        EXPECT_EQ(m.category, c.category) << errorName(c.error) << " " << c.sqlite_code;
        EXPECT_EQ(m.text, message);
        EXPECT_EQ(m.text.data(), message.data()) << "the text borrows the caller's message";
        EXPECT_EQ(sqliteCategory(c.error, c.sqlite_code), c.category);
    }
}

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
    std::set<Error> named;
    for (const auto& c : named_cases)
        named.insert(c.error);
    for (Error e : sqlite_errors)
        named.insert(e);

    const Error all[] = {
#define QUEND_ERROR_ENTRY(name) Error::name,
        QUEND_ERRORS(QUEND_ERROR_ENTRY)
#undef QUEND_ERROR_ENTRY
    };
    for (Error e : all) {
        MappedError m = mapError(e);
        EXPECT_GE(m.code, sql_code) << errorName(e);
        EXPECT_LE(m.code, unavailable_code) << errorName(e);
        EXPECT_GE(m.category, category_constraint) << errorName(e);
        EXPECT_LE(m.category, category_validation) << errorName(e);
        EXPECT_FALSE(m.text.empty()) << errorName(e);
        if (!named.count(e)) {
            EXPECT_EQ(m.code, unavailable_code) << errorName(e);
            EXPECT_EQ(m.category, category_availability) << errorName(e);
            EXPECT_EQ(m.text, errorName(e));
        }
    }
}

} // namespace
} // namespace quend::capi
