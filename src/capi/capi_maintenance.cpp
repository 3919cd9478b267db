// Maintenance of a local handle: backups, the integrity check and state
// anchors. The integrity check reports damage as code 3 and records no
// text: which of its checks failed is not part of the interface, and the
// check itself did not fail.
//
// A backup never goes inside the data directory, by any spelling of the
// path (links, ".."): a name there is one of the node's own files or a
// file it deletes or overwrites as a matter of course ("current.db-wal"
// empties at an anchor and fills at the next write, "current.db-journal"
// is removed at open), so a copy there would be lost without a word. A
// path that cannot be resolved is left to SQLite to refuse.
#include "capi/capi.h"

using namespace quend;
using capi::fromC;

extern "C" {

QUENDALOG_API int quendalog_backup(quendalog* db, const char* target_path) {
    if (db == nullptr || target_path == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    if (auto inside = h.rt.pathInside(target_path, h.node->dir); inside.ok() && inside.value()) {
        h.setCategorizedError("backup target is inside the data directory", capi::category_validation);
        return capi::misuse_code;
    }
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
