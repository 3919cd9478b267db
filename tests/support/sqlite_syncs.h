// The syncs SQLite makes on its own, which no Runtime sees: a VFS that
// forwards every call to the default one and counts xSync per kind of file
// (main database, WAL). While a counter lives it is the default VFS, so
// every connection opened meanwhile goes through it; connections opened
// before keep theirs. One counter at a time per process.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>

#include "base/invariant.h"

namespace quend::support {

class SqliteSyncs {
  public:
    // Registers a copy of the current default VFS as the new default, with only xOpen replaced;
    // every other VFS call, such as delete or access, still goes straight to the base VFS through
    // the copied pointers.
    SqliteSyncs() {
        QD_ASSERT(current_ == nullptr);
        base_ = sqlite3_vfs_find(nullptr);
        QD_ASSERT(base_ != nullptr);
        vfs_ = *base_;
        vfs_.zName = "quend-sync-count";
        // Each file SQLite allocates for this VFS holds the File header followed by the base VFS's
        // own file object. If the base asks for N bytes, SQLite allocates sizeof(File) + N, and
        // File::real finds the base object at this + 1.
        vfs_.szOsFile = int(sizeof(File)) + base_->szOsFile;
        vfs_.xOpen = &open;
        // The copy carries the base's link in SQLite's list of VFSes; registering this copy links
        // it again.
        vfs_.pNext = nullptr;
        // Set before registering, because the static open reaches the counters only through
        // current_.
        current_ = this;
        QD_ASSERT(sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK);
    }
    // Unregistering this copy and registering the base again as default sends connections opened
    // from now on back to the base VFS.
    ~SqliteSyncs() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
        current_ = nullptr;
    }
    SqliteSyncs(const SqliteSyncs&) = delete;
    SqliteSyncs& operator=(const SqliteSyncs&) = delete;

    int image() const { return image_.load(); }
    int wal() const { return wal_.load(); }
    void reset() {
        image_ = 0;
        wal_ = 0;
    }

  private:
    struct File {
        sqlite3_file base;
        std::atomic<int>* counter; // null: a file whose syncs are not counted
        // The base file object lives directly after this header in the same allocation, because
        // szOsFile was enlarged.
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static sqlite3_file* real(sqlite3_file* f) { return of(f)->real(); }

    // Picks a counter from the open flags: main database files count into image_, WAL files into
    // wal_, and any other file (journals, temporary files) is not counted.
    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
        File* f = of(file);
        // pMethods stays null until the base open has installed methods of its own. A file the
        // base failed to open then never has close forwarded to it.
        f->base.pMethods = nullptr;
        f->counter = (flags & SQLITE_OPEN_MAIN_DB) ? &current_->image_
                     : (flags & SQLITE_OPEN_WAL)   ? &current_->wal_
                                                   : nullptr;
        const int rc = current_->base_->xOpen(current_->base_, name, f->real(), flags, out_flags);
        if (f->real()->pMethods != nullptr) f->base.pMethods = &methods;
        return rc;
    }

    static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
    static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
        return real(f)->pMethods->xRead(real(f), p, n, at);
    }
    static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
        return real(f)->pMethods->xWrite(real(f), p, n, at);
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 size) {
        return real(f)->pMethods->xTruncate(real(f), size);
    }
    // Counts every sync call, whatever the base VFS then returns for it.
    static int sync(sqlite3_file* f, int flags) {
        if (of(f)->counter) of(f)->counter->fetch_add(1);
        return real(f)->pMethods->xSync(real(f), flags);
    }
    static int fileSize(sqlite3_file* f, sqlite3_int64* size) {
        return real(f)->pMethods->xFileSize(real(f), size);
    }
    static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
    static int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
    static int checkReserved(sqlite3_file* f, int* out) {
        return real(f)->pMethods->xCheckReservedLock(real(f), out);
    }
    static int fileControl(sqlite3_file* f, int op, void* arg) {
        return real(f)->pMethods->xFileControl(real(f), op, arg);
    }
    static int sectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
    static int characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
    static int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
    }
    static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    }
    static void shmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
    static int shmUnmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
    // No memory map through the counter: every page is read with xRead.
    static int fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
        *out = nullptr;
        return SQLITE_OK;
    }
    static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

    // Version 3 is the level that has the shared-memory and fetch members; every entry except
    // fetch and unfetch forwards to the base file's own methods.
    static constexpr sqlite3_io_methods methods = {
        .iVersion = 3,
        .xClose = close,
        .xRead = read,
        .xWrite = write,
        .xTruncate = truncate,
        .xSync = sync,
        .xFileSize = fileSize,
        .xLock = lock,
        .xUnlock = unlock,
        .xCheckReservedLock = checkReserved,
        .xFileControl = fileControl,
        .xSectorSize = sectorSize,
        .xDeviceCharacteristics = characteristics,
        .xShmMap = shmMap,
        .xShmLock = shmLock,
        .xShmBarrier = shmBarrier,
        .xShmUnmap = shmUnmap,
        .xFetch = fetch,
        .xUnfetch = unfetch,
    };

    // The one static pointer lets the static open reach the live counter, which is why the
    // constructor asserts that no other counter exists.
    static inline SqliteSyncs* current_ = nullptr;
    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs vfs_{};
    std::atomic<int> image_{0};
    std::atomic<int> wal_{0};
};

} // namespace quend::support
