#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quend::support {

// A disk that fills under SQLite: while this lives, every connection opened
// is given a VFS over the default one under which the file named `name`
// takes `room` bytes and a write past them fails with SQLITE_FULL, as the
// default VFS answers a write the disk has no room for (ENOSPC). Files of
// other names pass through untouched.
class FillingDisk {
  public:
    FillingDisk(std::string name, sqlite3_int64 room) {
        name_ = std::move(name);
        room_ = room;
        base_ = sqlite3_vfs_find(nullptr);
        vfs_ = *base_;
        vfs_.zName = "filling-disk";
        vfs_.pNext = nullptr;
        vfs_.xOpen = open;
        EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
    }
    ~FillingDisk() {
        sqlite3_vfs_register(base_, 1);
        sqlite3_vfs_unregister(&vfs_);
    }
    static inline bool filled = false;

  private:
    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
        const int rc = base_->xOpen(base_, name, file, flags, out);
        if (rc != SQLITE_OK || name == nullptr || file->pMethods == nullptr ||
            std::filesystem::path(name).filename() != name_)
            return rc;
        methods_ = *file->pMethods;
        write_ = methods_.xWrite;
        methods_.xWrite = write;
        file->pMethods = &methods_;
        return rc;
    }
    static int write(sqlite3_file* file, const void* bytes, int amount, sqlite3_int64 offset) {
        if (offset + amount <= room_) return write_(file, bytes, amount, offset);
        filled = true;
        return SQLITE_FULL;
    }
    static inline std::string name_;
    static inline sqlite3_int64 room_ = 0;
    static inline sqlite3_vfs* base_ = nullptr;
    static inline sqlite3_vfs vfs_{};
    static inline sqlite3_io_methods methods_{};
    static inline int (*write_)(sqlite3_file*, const void*, int, sqlite3_int64) = nullptr;
};

} // namespace quend::support
