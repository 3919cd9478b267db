// The mapping of errors onto C codes, categories and texts. Anything not
// named here is "unavailable": a new error is safe by default and only moves
// to a finer code when a caller can act on it differently.
#include "capi/capi.h"

namespace quend::capi {

namespace {

constexpr int sqlite_busy = 5;
constexpr int sqlite_locked = 6;
constexpr int sqlite_interrupt = 9;
constexpr int sqlite_corrupt = 11;
constexpr int sqlite_constraint = 19;

MappedError named(Error error, int code, int category) { return {code, category, errorName(error)}; }

} // namespace

int sqliteCategory(Error error, int sqlite_code) {
    if (error == Error::SqliteBusy) return category_busy;
    if (error == Error::SqliteInterrupted) return category_interrupt;
    switch (sqlite_code & 0xff) {
    case sqlite_busy:
    case sqlite_locked:
        return category_busy;
    case sqlite_interrupt:
        return category_interrupt;
    case sqlite_corrupt:
        return category_integrity;
    case sqlite_constraint:
        return category_constraint;
    default:
        return category_sql_other;
    }
}

MappedError mapError(Error error, SqliteDetail sqlite) {
    switch (error) {
    // An invalid search request.
    case Error::InvalidWeight:
    case Error::NoRetriever:
    case Error::MissingText:
    case Error::MissingEmbedding:
    case Error::InvalidIdentifier:
    case Error::InvalidK:
    case Error::InvalidCandidateCount:
    case Error::InvalidEmbedding:
    case Error::InvalidMetadata:
        return named(error, misuse_code, category_validation);

    // A transaction used in the wrong state or beyond its limits.
    case Error::TooManyStatements:
    case Error::TransactionOpen:
    case Error::TransactionFinished:
    case Error::EmptyTransaction:
    case Error::TransactionInputTooLarge:
    case Error::NoTransaction:
    case Error::ClusterTransactionUnsupported:
    case Error::ParameterCountMismatch:
    case Error::StatementTooLong:
        return named(error, misuse_code, category_misuse);

    case Error::WriteInReadQuery:
        return {misuse_code, category_misuse, "statement is not read-only"};

    // SQLite's misuse reaches a caller only for a text without a statement.
    case Error::SqliteMisuse:
        return {misuse_code, category_misuse, sqlite::core::no_statement_text};

    case Error::StorageFailed:
        return named(error, unavailable_code, category_storage);

    case Error::SqliteError:
    case Error::SqliteBusy:
    case Error::SqliteInterrupted:
        return {sql_code, sqliteCategory(error, sqlite.code), sqlite.message};

    case Error::UnknownSession:
    case Error::SequenceGap:
    case Error::ResultExpired:
        return named(error, sql_code, category_session);

    default:
        return named(error, unavailable_code, category_availability);
    }
}

} // namespace quend::capi
