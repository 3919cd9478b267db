// Statement batches: statements queued on the caller's side and committed
// as one write, one batch, all or nothing.
//
// A batch keeps deep copies of everything it was given (SQL text, value
// array, text and blob bytes) in one arena released with the batch, so the
// caller's buffers are free again as soon as each exec returns. Its size is
// bounded twice: 1024 statements and 64 MiB of input, counted as the SQL
// lengths plus each text or blob's length and 24 for any other value. A
// refused statement leaves the batch exactly as it was. A commit marks the
// batch finished before it runs anything, so a failed commit is never
// retried by accident. Every error is recorded on the handle that owns the
// batch, which must outlive it.
#include <cstdlib>
#include <cstring>
#include <new>

#include "capi/capi.h"

namespace quend::capi {

namespace {

constexpr std::size_t max_batch_statements = 1024;
constexpr std::uint64_t max_batch_input_bytes = 67108864;
constexpr std::uint64_t scalar_input_bytes = 24;

// The queued statements of one batch; every byte they show is in `arena`.
struct Transaction {
    node::Arena arena;
    std::span<prepared::Statement> statements; // room; the first `count` are queued
    std::size_t count = 0;
    std::uint64_t input_bytes = 0;
    bool finished = false;
};

} // namespace

// The record behind `quendalog_transaction`.
struct TransactionHandle {
    Handle* owner; // borrowed
    Transaction transaction;
};

namespace {

TransactionHandle* transactionFromC(quendalog_transaction* t) {
    return reinterpret_cast<TransactionHandle*>(t);
}

std::uint64_t inputBytes(std::string_view sql, std::span<const prepared::Value> values) {
    std::uint64_t total = sql.size();
    for (const prepared::Value& v : values) {
        const bool sized = v.tag == prepared::Value::Tag::text || v.tag == prepared::Value::Tag::blob;
        total += sized ? v.bytes.size() : scalar_input_bytes;
    }
    return total;
}

// Copies the statement into the batch's arena and queues it. On OutOfMemory
// the queue is unchanged; what was copied stays unused in the arena.
Status enqueue(Transaction& t, std::string_view sql, std::span<const prepared::Value> values) {
    if (t.count == t.statements.size()) {
        const std::size_t room = t.statements.empty() ? 16 : t.statements.size() * 2;
        auto grown = QD_TRY_VALUE(t.arena.array<prepared::Statement>(std::min(room, max_batch_statements)));
        std::copy_n(t.statements.begin(), t.count, grown.begin());
        t.statements = grown;
    }
    auto sql_copy =
        QD_TRY_VALUE(t.arena.copy({reinterpret_cast<const std::uint8_t*>(sql.data()), sql.size()}));
    auto value_copy = QD_TRY_VALUE(t.arena.array<prepared::Value>(values.size()));
    for (std::size_t i = 0; i < values.size(); i++) {
        value_copy[i] = values[i];
        value_copy[i].bytes = QD_TRY_VALUE(t.arena.copy(values[i].bytes));
    }
    t.statements[t.count++] =
        prepared::Statement{{reinterpret_cast<const char*>(sql_copy.data()), sql_copy.size()}, value_copy};
    return okStatus();
}

// Records a batch error on the owner: its name, category 0, code 2.
int refused(TransactionHandle& t, Error error) {
    t.owner->setError(errorName(error));
    return misuse_code;
}

} // namespace

} // namespace quend::capi

using namespace quend;

extern "C" {

QUENDALOG_API int quendalog_transaction_begin(quendalog* db, quendalog_transaction** out_transaction) {
    if (db == nullptr || out_transaction == nullptr) return capi::misuse_code;
    *out_transaction = nullptr;
    void* memory = std::malloc(sizeof(capi::TransactionHandle));
    if (memory == nullptr) return capi::unavailable_code;
    auto* t = new (memory) capi::TransactionHandle{capi::fromC(db), {}};
    *out_transaction = reinterpret_cast<quendalog_transaction*>(t);
    return capi::ok_code;
}

QUENDALOG_API int quendalog_transaction_exec(quendalog_transaction* transaction, const char* sql,
                                             const quendalog_value* values, size_t value_count) {
    if (transaction == nullptr || sql == nullptr) return capi::misuse_code;
    capi::TransactionHandle& t = *capi::transactionFromC(transaction);
    auto converted = capi::valuesFromC(values, value_count);
    if (!converted.ok()) return capi::refused(t, converted.error());
    capi::Transaction& batch = t.transaction;
    if (batch.finished) return capi::refused(t, Error::TransactionFinished);
    if (batch.count >= capi::max_batch_statements) return capi::refused(t, Error::TooManyStatements);
    const std::string_view text(sql);
    const std::uint64_t input = batch.input_bytes + capi::inputBytes(text, converted.value().span());
    if (input > capi::max_batch_input_bytes) return capi::refused(t, Error::TransactionInputTooLarge);
    if (Status queued = capi::enqueue(batch, text, converted.value().span()); !queued.ok())
        return capi::refused(t, queued.error());
    batch.input_bytes = input;
    return capi::ok_code;
}

QUENDALOG_API int quendalog_transaction_commit(quendalog_transaction* transaction, int64_t* changes_out) {
    if (changes_out != nullptr) *changes_out = 0;
    if (transaction == nullptr) return capi::misuse_code;
    capi::TransactionHandle& t = *capi::transactionFromC(transaction);
    capi::Handle& owner = *t.owner;
    capi::Transaction& batch = t.transaction;
    if (!owner.node->capabilities.serves_writes) return capi::mapError(owner, Error::RoleCannotWrite);
    if (batch.finished) return capi::mapError(owner, Error::TransactionFinished);
    if (batch.count == 0) return capi::mapError(owner, Error::EmptyTransaction);
    batch.finished = true;
    auto done = owner.node->writePreparedTransaction(
        guard::Scope::application, batch.statements.first(batch.count), nullptr, std::nullopt);
    if (!done.ok()) return capi::mapError(owner, done.error());
    if (changes_out != nullptr) *changes_out = done.value().changes;
    return capi::ok_code;
}

QUENDALOG_API void quendalog_transaction_close(quendalog_transaction* transaction) {
    if (transaction == nullptr) return;
    capi::TransactionHandle* t = capi::transactionFromC(transaction);
    t->~TransactionHandle();
    std::free(t);
}

} // extern "C"
