// Sessions on a local handle: exactly-once writes. A retried sequence gets
// the stored outcome of its first run back, marked replayed, and its SQL is
// not run again; the session refusing a sequence is an SQL-level failure
// (code 1, category 8) so that callers treat it like a failed statement.
#include "capi/capi.h"

using namespace quend;
using capi::fromC;

extern "C" {

QUENDALOG_API int quendalog_session_open(quendalog* db, uint64_t* session_out) {
    if (session_out == nullptr) return capi::misuse_code;
    *session_out = 0;
    if (db == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    auto opened = h.node->openSession();
    if (!opened.ok()) return capi::mapError(h, opened.error());
    *session_out = opened.value();
    return capi::ok_code;
}

QUENDALOG_API int quendalog_exec_idempotent(quendalog* db, uint64_t session, uint64_t sequence,
                                            const char* sql, int64_t* changes_out, bool* replayed_out) {
    if (changes_out != nullptr) *changes_out = 0;
    if (replayed_out != nullptr) *replayed_out = false;
    if (db == nullptr || sql == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    auto done = h.node->execIdempotent(sql, session, sequence);
    if (!done.ok()) return capi::mapError(h, done.error());
    if (changes_out != nullptr) *changes_out = done.value().changes;
    if (replayed_out != nullptr) *replayed_out = done.value().replayed;
    return capi::ok_code;
}

QUENDALOG_API int quendalog_expire_sessions(quendalog* db, uint64_t retain, int64_t* expired_out) {
    if (expired_out != nullptr) *expired_out = 0;
    if (db == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    auto done = h.node->expireSessions(retain);
    if (!done.ok()) return capi::mapError(h, done.error());
    if (expired_out != nullptr) *expired_out = done.value().changes;
    return capi::ok_code;
}

} // extern "C"
