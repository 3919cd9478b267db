// The SQL wrappers of the search functions: argument conversion, the NULL
// rule and the mapping of each failure to its message. Type checks of all
// arguments come before any value check, so "rrf(0, 'x')" names k, not rank.
#include "sqlite/search_extension.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "base/invariant.h"
#include "sqlite/fusion.h"
#include "sqlite/vector.h"

namespace quend::sqlite::search_extension {

namespace {

// Every wrapper calls this first, so a NULL anywhere gives NULL before any type check: rrf(NULL,
// 'x') is NULL, not an error.
bool anyNull(int argc, sqlite3_value** argv) {
    for (int i = 0; i < argc; ++i)
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return true;
    return false;
}

// The value as a double when numeric affinity makes it an integer or a float.
std::optional<double> numericDouble(sqlite3_value* v) {
    // Numeric affinity turns the text '3' into INTEGER and '2.5' into FLOAT, while 'abc' stays
    // TEXT and gives nullopt here.
    int type = sqlite3_value_numeric_type(v);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
    return sqlite3_value_double(v);
}

// The message must be set before the code: setting the code first would
// fill in SQLite's generic text for it.
void resultContractError(sqlite3_context* ctx, const char* message) {
    // A length of -1 makes SQLite read the message up to its NUL.
    sqlite3_result_error(ctx, message, -1);
    sqlite3_result_error_code(ctx, SQLITE_CONSTRAINT);
}

// Only the three failures rrf can report have a message; any other failure panics.
const char* rrfMessage(fusion::Failure f) {
    switch (f) {
    case fusion::Failure::RankNotPositive:
        return "rrf: rank must be a positive integer";
    case fusion::Failure::KNotPositive:
        return "rrf: k must be finite and greater than zero";
    case fusion::Failure::WeightInvalid:
        return "rrf: weight must be finite and nonnegative";
    default:
        QD_PANIC("search_extension: rrf failed without a message");
    }
}

const char* dbsfMessage(fusion::Failure f) {
    switch (f) {
    case fusion::Failure::ScoreOrMeanNotFinite:
        return "dbsf: score and mean must be finite";
    case fusion::Failure::StddevInvalid:
        return "dbsf: stddev must be finite and nonnegative";
    case fusion::Failure::WeightInvalid:
        return "dbsf: weight must be finite and nonnegative";
    default:
        QD_PANIC("search_extension: dbsf failed without a message");
    }
}

// On failure only the error is set, and no double is returned.
void resultScored(sqlite3_context* ctx, fusion::Scored s, const char* (*message)(fusion::Failure)) {
    if (!s.ok()) return resultContractError(ctx, message(s.failure));
    sqlite3_result_double(ctx, s.value);
}

void rrfFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (anyNull(argc, argv)) return sqlite3_result_null(ctx);
    // Only the type is checked here. A REAL such as 3.0 is rejected while the text '3' passes;
    // positivity is left to fusion::rrf after k and weight have passed their type checks.
    if (sqlite3_value_numeric_type(argv[0]) != SQLITE_INTEGER)
        return resultContractError(ctx, "rrf: rank must be a positive integer");
    std::int64_t rank = sqlite3_value_int64(argv[0]);
    // The defaults stand for any argument the call leaves out, since rrf is registered with one,
    // two or three arguments.
    double k = fusion::rrf_default_k;
    double weight = fusion::default_weight;
    if (argc >= 2) {
        auto v = numericDouble(argv[1]);
        if (!v) return resultContractError(ctx, "rrf: k must be numeric");
        k = *v;
    }
    if (argc >= 3) {
        auto v = numericDouble(argv[2]);
        if (!v) return resultContractError(ctx, "rrf: weight must be numeric");
        weight = *v;
    }
    resultScored(ctx, fusion::rrf(rank, k, weight), rrfMessage);
}

void dbsfFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // The messages are indexed by argument position. dbsf is registered only with three or four
    // arguments, so argc never exceeds four.
    static constexpr const char* not_numeric[] = {"dbsf: score must be numeric", "dbsf: mean must be numeric",
                                                  "dbsf: stddev must be numeric",
                                                  "dbsf: weight must be numeric"};
    if (anyNull(argc, argv)) return sqlite3_result_null(ctx);
    // With three arguments, the weight keeps its default.
    double args[4] = {0.0, 0.0, 0.0, fusion::default_weight};
    // All arguments pass their type check before fusion::dbsf checks any value.
    for (int i = 0; i < argc; ++i) {
        auto v = numericDouble(argv[i]);
        if (!v) return resultContractError(ctx, not_numeric[i]);
        args[i] = *v;
    }
    resultScored(ctx, fusion::dbsf(args[0], args[1], args[2], args[3]), dbsfMessage);
}

// Failure::None and any value not listed leave the switch and reach the panic.
const char* vectorMessage(vector::Failure f) {
    switch (f) {
    case vector::Failure::DimensionMismatch:
        return "quend_vec_distance_cosine: dimension mismatch";
    case vector::Failure::EmptyVector:
        return "quend_vec_distance_cosine: empty vector";
    case vector::Failure::LengthNotMultipleOfFour:
        return "quend_vec_distance_cosine: blob length is not a multiple of four bytes";
    case vector::Failure::NonFiniteElement:
        return "quend_vec_distance_cosine: non-finite element";
    case vector::Failure::ZeroMagnitude:
        return "quend_vec_distance_cosine: zero-magnitude vector";
    case vector::Failure::None:
        break;
    }
    QD_PANIC("search_extension: cosine failed without a message");
}

// The BLOB's bytes in place; an empty BLOB is a valid, empty span.
std::span<const std::uint8_t> blobBytes(sqlite3_value* v) {
    // The blob pointer is read before the byte count, the order SQLite's API asks for.
    auto data = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
    return {data, static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

void cosineFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (anyNull(argc, argv)) return sqlite3_result_null(ctx);
    // The storage class itself must be BLOB, so no conversion applies: a TEXT argument is rejected
    // even if it holds the same bytes.
    if (sqlite3_value_type(argv[0]) != SQLITE_BLOB || sqlite3_value_type(argv[1]) != SQLITE_BLOB)
        return resultContractError(ctx, "quend_vec_distance_cosine: arguments must be float32 BLOBs");
    // The spans point into SQLite's value memory, which stays valid only during this call.
    vector::Distance d = vector::cosineDistanceBytes(blobBytes(argv[0]), blobBytes(argv[1]));
    if (!d.ok()) return resultContractError(ctx, vectorMessage(d.failure));
    sqlite3_result_double(ctx, d.value);
}

void debugFunc(sqlite3_context* ctx, int, sqlite3_value**) {
    // SQLITE_STATIC fits because debug_text is a string literal with static storage, so SQLite
    // neither copies nor frees it.
    sqlite3_result_text(ctx, debug_text, -1, SQLITE_STATIC);
}

void stddevStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // NULL rows are skipped rather than counted, so a group of only NULLs never creates any state.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    auto x = numericDouble(argv[0]);
    if (!x) return resultContractError(ctx, "stddev_samp: value must be numeric");
    if (!std::isfinite(*x)) return resultContractError(ctx, "stddev_samp: value must be finite");
    // On the first call SQLite allocates zero-filled memory of this size, and later calls return
    // the same block, so the first step extends an all-zero Welford.
    auto* state = static_cast<fusion::Welford*>(sqlite3_aggregate_context(ctx, sizeof(fusion::Welford)));
    if (state == nullptr) return sqlite3_result_error_nomem(ctx);
    state->step(*x);
}

// Skips exactly what the step skipped or refused, so removals mirror steps.
void stddevInverse(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    auto x = numericDouble(argv[0]);
    // A non-numeric value was refused by the step and never reached the state, so removing it must
    // not touch the state either.
    if (!x) return;
    auto* state = static_cast<fusion::Welford*>(sqlite3_aggregate_context(ctx, sizeof(fusion::Welford)));
    if (state == nullptr) return sqlite3_result_error_nomem(ctx);
    // Not a caller's mistake, so not the constraint code.
    if (state->inverse(*x) != fusion::Failure::None)
        sqlite3_result_error(ctx, "stddev_samp: internal state error", -1);
}

// Serves as both final and value: it reads the state without creating it
// and never changes it, so every window row can call it.
void stddevFinal(sqlite3_context* ctx) {
    // A size of 0 returns null when no step ever allocated state, for example over an empty group;
    // that case gives NULL.
    auto* state = static_cast<const fusion::Welford*>(sqlite3_aggregate_context(ctx, 0));
    std::optional<double> v = state == nullptr ? std::nullopt : state->value();
    if (!v) return sqlite3_result_null(ctx);
    sqlite3_result_double(ctx, *v);
}

using ScalarFunc = void (*)(sqlite3_context*, int, sqlite3_value**);

// A non-null xFunc with null step and final makes this a scalar function, with no user data and no
// destructor.
Status scalar(sqlite3* db, const char* name, int argc, ScalarFunc f) {
    if (sqlite3_create_function_v2(db, name, argc, function_flags, nullptr, f, nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        return Error::SqliteError;
    return okStatus();
}

} // namespace

// Registration stops at the first refusal; the functions registered before it stay on the
// connection.
Status registerOn(sqlite3* db) {
    // One registration per argument count: SQLite picks the matching one by argc and itself
    // rejects any other count, such as rrf with four arguments.
    QD_TRY(scalar(db, "rrf", 1, rrfFunc));
    QD_TRY(scalar(db, "rrf", 2, rrfFunc));
    QD_TRY(scalar(db, "rrf", 3, rrfFunc));
    QD_TRY(scalar(db, "dbsf", 3, dbsfFunc));
    QD_TRY(scalar(db, "dbsf", 4, dbsfFunc));
    QD_TRY(scalar(db, "quend_vec_distance_cosine", 2, cosineFunc));
    QD_TRY(scalar(db, "quend_search_debug", 0, debugFunc));
    // Passing stddevInverse makes this a window function that can slide its frame; stddevFinal
    // serves as both xFinal and xValue.
    if (sqlite3_create_window_function(db, "stddev_samp", 1, function_flags, nullptr, stddevStep, stddevFinal,
                                       stddevFinal, stddevInverse, nullptr) != SQLITE_OK)
        return Error::SqliteError;
    return okStatus();
}

} // namespace quend::sqlite::search_extension
