// Interactive transactions of a local handle. The node holds the
// transaction; these functions check pointers, convert values and hand the
// outcome back. A statement's rows from a RETURNING clause become a result
// handle only when the caller asked for them.
#include "capi/capi.h"

using namespace quend;
using capi::fromC;

namespace {

int finish(capi::Handle& h, Status done) {
    return done.ok() ? capi::ok_code : capi::mapError(h, done.error());
}

} // namespace

extern "C" {

QUENDALOG_API int quendalog_live_begin(quendalog* db) {
    if (db == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    return finish(h, h.node->beginLive());
}

QUENDALOG_API int quendalog_live_exec(quendalog* db, const char* sql, const quendalog_value* values,
                                      size_t value_count, quendalog_exec_result* exec_out,
                                      quendalog_result** out_returning) {
    if (exec_out != nullptr) *exec_out = quendalog_exec_result{0, 0, false, false};
    if (out_returning != nullptr) *out_returning = nullptr;
    if (db == nullptr || sql == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    auto converted = capi::valuesFromC(values, value_count);
    if (!converted.ok()) return capi::valuesFailed(h, converted.error(), capi::category_misuse);
    node::WriteCapture capture;
    // The node fills the capture's rowid as it does for any write, and an
    // open transaction's statement is never a replay.
    auto done = h.node->liveExec(prepared::Statement{sql, converted.value().span()}, capture);
    if (!done.ok()) return capi::mapError(h, done.error());
    return capi::writeDone(done.value(), capture, exec_out, out_returning);
}

QUENDALOG_API int quendalog_live_savepoint(quendalog* db, uint32_t index) {
    if (db == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    return finish(h, h.node->liveSavepoint(index));
}

QUENDALOG_API int quendalog_live_release_savepoint(quendalog* db, uint32_t index) {
    if (db == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    return finish(h, h.node->liveReleaseSavepoint(index));
}

QUENDALOG_API int quendalog_live_rollback_to_savepoint(quendalog* db, uint32_t index) {
    if (db == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    return finish(h, h.node->liveRollbackToSavepoint(index));
}

QUENDALOG_API int quendalog_live_commit(quendalog* db, int64_t* changes_out) {
    if (changes_out != nullptr) *changes_out = 0;
    if (db == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    auto committed = h.node->commitLive();
    if (!committed.ok()) return capi::mapError(h, committed.error());
    if (changes_out != nullptr) *changes_out = committed.value();
    return capi::ok_code;
}

QUENDALOG_API int quendalog_live_rollback(quendalog* db) {
    if (db == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    return finish(h, h.node->rollbackLive());
}

QUENDALOG_API bool quendalog_live_active(const quendalog* db) {
    return db != nullptr && !fromC(db)->owner.elsewhere() && fromC(db)->node->live_transaction;
}

} // extern "C"
