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

// The record behind `quendalog_transaction`.
struct TransactionHandle {
    Handle* owner; // borrowed
    prepared::Transaction transaction;
};

namespace {

TransactionHandle* transactionFromC(quendalog_transaction* t) {
    return reinterpret_cast<TransactionHandle*>(t);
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
    if (capi::fromC(db)->owner.elsewhere()) return capi::misuse_code;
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
    if (t.owner->owner.elsewhere()) return capi::misuse_code;
    auto converted = capi::valuesFromC(values, value_count);
    if (!converted.ok()) return capi::refused(t, converted.error());
    prepared::Transaction& batch = t.transaction;
    if (batch.finished) return capi::refused(t, Error::TransactionFinished);
    if (batch.count >= prepared::max_transaction_statements)
        return capi::refused(t, Error::TooManyStatements);
    const std::string_view text(sql);
    const std::uint64_t input = batch.input_bytes + prepared::inputBytes(text, converted.value().span());
    if (input > prepared::max_transaction_input_bytes)
        return capi::refused(t, Error::TransactionInputTooLarge);
    if (Status queued = batch.push(text, converted.value().span()); !queued.ok())
        return capi::refused(t, queued.error());
    batch.input_bytes = input;
    return capi::ok_code;
}

QUENDALOG_API int quendalog_transaction_commit(quendalog_transaction* transaction, int64_t* changes_out) {
    if (changes_out != nullptr) *changes_out = 0;
    if (transaction == nullptr) return capi::misuse_code;
    capi::TransactionHandle& t = *capi::transactionFromC(transaction);
    capi::Handle& owner = *t.owner;
    if (owner.owner.elsewhere()) return capi::misuse_code;
    auto done = owner.node->execTransaction(t.transaction);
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
