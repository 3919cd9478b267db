// Maintenance of a local handle: backups, the integrity check and state
// anchors. The integrity check reports damage as code 3 and records no
// text: which of its checks failed is not part of the interface, and the
// check itself did not fail.
#include "capi/capi.h"

using namespace quend;
using capi::fromC;

extern "C" {

QUENDALOG_API int quendalog_backup(quendalog* db, const char* target_path) {
    if (db == nullptr || target_path == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    if (Status done = h.node->backup(target_path); !done.ok()) return capi::mapError(h, done.error());
    return capi::ok_code;
}

QUENDALOG_API int quendalog_integrity_check(quendalog* db) {
    if (db == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    auto report = h.node->integrityCheck();
    if (!report.ok()) return capi::mapError(h, report.error());
    return report.value().ok() ? capi::ok_code : capi::integrity_code;
}

QUENDALOG_API int quendalog_state_anchor(quendalog* db) {
    if (db == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    if (Status done = h.node->createStateAnchor(); !done.ok()) return capi::mapError(h, done.error());
    return capi::ok_code;
}

} // extern "C"
