/*
 * Binds positional values to a prepared statement, prepares exactly one statement from a SQL text,
 * runs a list of statements to completion, and queues deep copies of statements in a transaction's
 * arena. execute chains the pieces for each statement in turn: prepareOne, then bind, then the
 * before hook, then stepping until no row is left, and finally the after hook. inputBytes gives
 * the size a statement adds to a batch. Transaction::push grows its statement array by allocating
 * a larger one in the arena and copying the queued entries over.
 */
#include "sqlite/prepared.h"

#include <algorithm>

#include "sqlite/sql_text.h"

namespace quend::prepared {

using sqlite::core::StepOutcome;

Status bind(sqlite::core::Stmt& stmt, std::span<const Value> values) {
    // The count is checked before anything is bound.
    if (static_cast<std::size_t>(stmt.parameterCount()) != values.size())
        return Error::ParameterCountMismatch;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Value& v = values[i];
        // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
        int p = static_cast<int>(i) + 1;
        switch (v.tag) {
        case Value::Tag::null_value:
            QD_TRY(stmt.bindNull(p));
            break;
        case Value::Tag::integer:
            QD_TRY(stmt.bindInt64(p, v.integer));
            break;
        case Value::Tag::real:
            QD_TRY(stmt.bindDouble(p, v.real));
            break;
        case Value::Tag::text:
            QD_TRY(stmt.bindText(p, v.text()));
            break;
        case Value::Tag::blob:
            QD_TRY(stmt.bindBlob(p, v.bytes));
            break;
        default:
            // Only a tag forged by a cast gets here; decoders reject unknown ones.
            return Error::SqliteMisuse;
        }
    }
    return okStatus();
}

Result<sqlite::core::Stmt> prepareOne(sqlite::core::Db& db, std::string_view sql) {
    sqlite::core::StmtWithTail prepared = QD_TRY_VALUE(db.prepareWithTail(sql));
    // The tail is whatever follows the first statement: "SELECT 1; -- done" passes, while "SELECT
    // 1; SELECT 2" fails.
    if (!sql_text::onlyBlanksAndComments(prepared.tail)) return Error::MoreStatements;
    return std::move(prepared.stmt);
}

Status execute(sqlite::core::Db& db, std::span<const Statement> statements,
               sqlite::core::StatementHooks hooks) {
    for (const Statement& st : statements) {
        {
            // The statement finalizes itself on every path out of this block.
            sqlite::core::Stmt stmt = QD_TRY_VALUE(prepareOne(db, st.sql));
            QD_TRY(bind(stmt, st.values));
            QD_TRY(hooks.runBefore(st.sql));
            // Rows are stepped through and dropped; a step error returns at once, so the after
            // hook does not run for that statement.
            while (QD_TRY_VALUE(stmt.step()) == StepOutcome::row) {
            }
        }
        // This runs outside the block, after the statement has been finalized.
        QD_TRY(hooks.runAfter(st.sql));
    }
    return okStatus();
}

std::uint64_t inputBytes(std::string_view sql, std::span<const Value> values) {
    // Every value that is neither text nor blob counts as 24 bytes. For example, 10 bytes of SQL
    // with an integer and a 5-byte text give 10 + 24 + 5 = 39.
    constexpr std::uint64_t scalar_input_bytes = 24;
    std::uint64_t total = sql.size();
    for (const Value& v : values) {
        const bool sized = v.tag == Value::Tag::text || v.tag == Value::Tag::blob;
        total += sized ? v.bytes.size() : scalar_input_bytes;
    }
    return total;
}

Status Transaction::push(std::string_view sql, std::span<const Value> values) {
    QD_ASSERT(count < max_transaction_statements);
    if (count == statements.size()) {
        // Capacity goes 16, 32, 64 and so on, capped at max_transaction_statements; the assert
        // keeps count below that cap, so a full array is never asked to grow past it.
        const std::size_t room = statements.empty() ? 16 : statements.size() * 2;
        auto grown = QD_TRY_VALUE(arena.array<Statement>(std::min(room, max_transaction_statements)));
        // The old array is not freed; it stays unused in the arena until the whole batch is
        // released.
        std::copy_n(statements.begin(), count, grown.begin());
        statements = grown;
    }
    auto sql_copy = QD_TRY_VALUE(arena.copy({reinterpret_cast<const std::uint8_t*>(sql.data()), sql.size()}));
    auto value_copy = QD_TRY_VALUE(arena.array<Value>(values.size()));
    for (std::size_t i = 0; i < values.size(); i++) {
        value_copy[i] = values[i];
        // Each value's bytes are copied into the arena, so the queued statement no longer points
        // at the caller's memory.
        value_copy[i].bytes = QD_TRY_VALUE(arena.copy(values[i].bytes));
    }
    // count advances only after every copy has succeeded, so a failed allocation above leaves the
    // queue as it was.
    statements[count++] =
        Statement{{reinterpret_cast<const char*>(sql_copy.data()), sql_copy.size()}, value_copy};
    return okStatus();
}

} // namespace quend::prepared
