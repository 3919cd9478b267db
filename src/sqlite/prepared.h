// Typed SQL values and statements as callers hand them to the node, and the
// two operations that run them: bind and execute.
//
// A Value never owns its bytes: whoever builds a statement keeps its text and
// blob bytes alive until the statement has run, and binding hands SQLite the
// caller's bytes without copying them (a write's values are never duplicated
// on their way in). The tag numbers are the public value-type numbers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/arena.h"
#include "base/result.h"
#include "sqlite/core.h"

namespace quend::prepared {

struct Value {
    enum class Tag : std::uint8_t { null_value = 0, integer = 1, real = 2, text = 3, blob = 4 };

    Tag tag = Tag::null_value;
    std::int64_t integer = 0;
    double real = 0.0;
    // text (UTF-8, not NUL-terminated) or blob
    std::span<const std::uint8_t> bytes;

    static Value nullValue() { return Value{}; }
    static Value ofInteger(std::int64_t v) { return Value{Tag::integer, v, 0.0, {}}; }
    static Value ofReal(double v) { return Value{Tag::real, 0, v, {}}; }
    static Value ofText(std::string_view v) {
        return Value{Tag::text, 0, 0.0, {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()}};
    }
    static Value ofBlob(std::span<const std::uint8_t> v) { return Value{Tag::blob, 0, 0.0, v}; }

    std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// SQL text and the values bound to its parameters by position (the first
// value to parameter 1).
struct Statement {
    std::string_view sql;
    std::span<const Value> values;
};

// What a checked statement must produce.
struct Expectation {
    enum class Tag : std::uint8_t { any = 0, changes_exactly = 1, rows_exactly = 2, scalar_equals = 3 };

    Tag tag = Tag::any;
    std::uint64_t count = 0; // changes_exactly, rows_exactly
    Value scalar;            // scalar_equals

    static Expectation any() { return Expectation{}; }
    static Expectation changesExactly(std::uint64_t n) { return Expectation{Tag::changes_exactly, n, {}}; }
    static Expectation rowsExactly(std::uint64_t n) { return Expectation{Tag::rows_exactly, n, {}}; }
    static Expectation scalarEquals(Value v) { return Expectation{Tag::scalar_equals, 0, v}; }
};

struct CheckedStatement {
    std::string_view sql;
    std::span<const Value> values;
    Expectation expectation;
};

// Binds `values` to `stmt` by position; ParameterCountMismatch when the
// statement's parameter count differs from their number.
Status bind(sqlite::core::Stmt& stmt, std::span<const Value> values);

// The one statement of a write's text. A text that goes on after its first
// statement with anything SQLite would run fails with MoreStatements: only
// the first would ever run, and a write answered for part of its text would
// pass silently over the rest.
Result<sqlite::core::Stmt> prepareOne(sqlite::core::Db& db, std::string_view sql);

// Runs each statement in order to completion, discarding rows; each text
// holds one statement (prepareOne). Stops at the first failure and returns
// it; the statements before it stay executed (the caller's transaction
// decides what survives). `hooks` run around each statement.
Status execute(sqlite::core::Db& db, std::span<const Statement> statements,
               sqlite::core::StatementHooks hooks = {});

// A statement batch built up before it runs as one write: every SQL text,
// value array and text or blob byte is a deep copy in `arena`, released as
// a whole with the batch.
struct Transaction {
    Arena arena;
    std::span<Statement> statements; // room; the first `count` are queued
    std::size_t count = 0;
    // The sum over queued statements of the SQL length plus, per value, the
    // byte length of a text or blob and 24 for any other value.
    std::uint64_t input_bytes = 0;
    bool finished = false; // a commit was attempted: nothing more is taken

    std::span<const Statement> queued() const { return statements.first(count); }
    // Copies the statement in and queues it; on OutOfMemory the queue is
    // unchanged (what was copied stays unused in the arena). The caller
    // checks the limits first.
    Status push(std::string_view sql, std::span<const Value> values);
};

inline constexpr std::size_t max_transaction_statements = 1024;
inline constexpr std::uint64_t max_transaction_input_bytes = 67108864;
// What one statement adds to a batch's input_bytes.
std::uint64_t inputBytes(std::string_view sql, std::span<const Value> values);

} // namespace quend::prepared
