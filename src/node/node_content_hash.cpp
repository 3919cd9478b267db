// The digest of the image's content, which members compare to show they
// hold the same database: the digest of a backup ("vacuum into") of the
// image as the caller's lock holds it, so no write lands between the copy
// and its digest.
//
// With the live connection open the image changes only through SQLite, and
// the copy runs on a side connection: the statement's own read transaction
// is its snapshot. The caller's lock is released from SQLite's progress
// handler once that transaction holds, so the copy of a large image never
// keeps the member from its other work, and the digest still belongs to
// the slot applied when the lock was given. Without the live connection
// (an image written directly by applies) the image file is first copied
// under the lock (node_scan_copy.cpp) and the backup reads that copy
// without it; where no lock is offered, the backup runs as it is held.
//
// The copy goes to a scratch file of a fixed name per node beside
// "current.db" (node_scratch.cpp) and never outlives the call, nor do the
// files SQLite makes beside it; a crash's leftover is deleted at open and
// by the next call. The room for the copy (and for the copy of the image
// first, without the live connection) is checked under the lock before
// anything is written. The scratch copy is never synced: it is deleted as
// soon as it is read.
#include <cstdio>
#include <string>

#include "node/node.h"

namespace quend::node {

namespace {

struct SnapshotWatch {
    Node* node = nullptr;
    sqlite3* handle = nullptr;
    LockHandoff handoff;
    bool released = false;
};

// SQLite's progress handler during the copy. The copy's read transaction on
// the image begins inside the statement, after it attached the target and
// began its own transaction: from then on the lock may go.
int releaseOnSnapshot(void* context) {
    auto* watch = static_cast<SnapshotWatch*>(context);
    if (watch->released || sqlite3_get_autocommit(watch->handle) != 0 ||
        sqlite3_txn_state(watch->handle, "main") < SQLITE_TXN_READ)
        return 0;
    watch->released = true;
    watch->handoff.release(watch->handoff.context);
    watch->node->holdForTest();
    return 0;
}

// The backup into the scratch file. Without a sync: SQLite would otherwise
// sync the whole copy at its end, the size of the database written back at
// once, and every member's journal sync on the device would wait for it.
// The copy is read once and deleted; a crash leaves a file the next call
// deletes.
Status vacuumIntoScratch(sqlite::core::Db& conn, const std::string& path) {
    QD_TRY(conn.exec("pragma synchronous = off"));
    return vacuumInto(conn, path);
}

} // namespace

Status Node::snapshotCopy(const std::string& path, LockHandoff handoff) {
    sqlite::core::Db conn = QD_TRY_VALUE(openSideConnection());
    SnapshotWatch watch{this, conn.handle, handoff, false};
    conn.setProgressHandler(releaseOnSnapshot, &watch);
    Status done = vacuumIntoScratch(conn, path);
    closeSideConnection(conn);
    return done;
}

Result<Hash> Node::contentHash(LockHandoff handoff) {
    saved_error_len = 0;
    char name[40];
    std::snprintf(name, sizeof name, "%s%u.db", content_hash_prefix, unsigned(identity.node_id));
    const std::string parent = directoryPath();
    const io::Fd& directory = dir;
    removeScratch(*io, &directory, name);
    const std::string path = parent + "/" + name;
    // What SQLite made beside the scratch copy goes on every way out; the
    // copy itself too, when a failure ends the call first.
    struct Removal {
        io::Runtime& rt;
        const io::Fd& directory;
        const char* name;
        ~Removal() { removeScratch(rt, &directory, name); }
    } removal{*io, directory, name};
    if (handoff.offered() && db_open && !fatal_storage_error && !needs_resync) {
        QD_TRY(ensureRoom("hash", directory, parent, 1));
        QD_TRY(snapshotCopy(path, handoff));
    } else if (handoff.offered() && scansCopyTheImage() && QD_TRY_VALUE(imageExists())) {
        // The copy of the image, then the backup of that copy.
        QD_TRY(ensureRoom("hash", directory, parent, 2));
        const std::string copy = QD_TRY_VALUE(copyImageForScan());
        handoff.release(handoff.context);
        holdForTest();
        Status copied = [&]() -> Status {
            sqlite::core::Db conn = QD_TRY_VALUE(sqlite::core::Db::openWithOptions(copy.c_str(), 0, false));
            return vacuumIntoScratch(conn, path);
        }();
        removeScanCopy();
        QD_TRY(copied);
    } else {
        holdForTest();
        QD_TRY(backup(path, "hash"));
    }
    Result<Hash> digest = fileSha256(*io, directory, name);
    Status removed = io->unlink(&directory, name);
    QD_TRY(digest);
    QD_TRY(removed);
    return digest;
}

} // namespace quend::node
