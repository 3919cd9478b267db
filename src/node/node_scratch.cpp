// Scratch copies of the image: the files a backup, a scan or a content hash
// writes into the data directory and deletes when it ends.
//
// Each is as large as the image, so none may outlive its operation or fill
// the disk under the member. Every one is named with a scratch prefix
// (node.h), and the files SQLite makes beside a database carry its name
// plus a suffix, so one prefix covers them too: open, holding "LOCK", deletes
// every file so named, which is all a crash can leave, and each operation
// deletes its own with what SQLite made beside it on every way out.
//
// Before a copy is made the file system that will hold it must have the
// copy's bytes free, and, when it is the data directory's, the headroom the
// member's own writes need meanwhile: a copy that cannot be made whole is
// refused before its first byte rather than left to fill the disk, where
// the next journal write would fail and stop the member. A copy is never
// larger than "current.db" and its WAL together, which is what is asked for.
#include <fcntl.h>
#include <sqlite3.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "node/node.h"

namespace quend::node {

namespace {

constexpr const char* sqlite_suffixes[] = {"", "-journal", "-wal", "-shm"};
constexpr const char* scratch_prefixes[] = {remote_backup_prefix, scan_copy_prefix, content_hash_prefix};

bool isScratch(const char* name) {
    for (const char* prefix : scratch_prefixes)
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

} // namespace

void removeScratch(io::Runtime& rt, const io::Fd* dir, const std::string& name) {
    for (const char* suffix : sqlite_suffixes)
        (void)rt.unlink(dir, (name + suffix).c_str());
}

Status sweepScratch(io::Runtime& rt, const io::Fd& dir) {
    std::vector<std::string> found;
    auto collect = [](void* ctx, const char* name, bool is_dir) {
        if (!is_dir && isScratch(name)) static_cast<std::vector<std::string>*>(ctx)->emplace_back(name);
        return true;
    };
    QD_TRY(rt.listDir(dir, &found, collect));
    for (const std::string& name : found) {
        auto removed = rt.unlink(&dir, name.c_str());
        if (!removed.ok() && removed.error() != Error::FileNotFound) return removed.error();
    }
    return okStatus();
}

Status vacuumInto(sqlite::core::Db& conn, std::string_view path) {
    auto stmt = QD_TRY_VALUE(conn.prepare("vacuum into ?1"));
    QD_TRY(stmt.bindText(1, path));
    for (;;) {
        auto stepped = stmt.step();
        if (!stepped.ok())
            return (conn.extendedErrcode() & 0xff) == SQLITE_FULL ? Error::NoSpaceLeft : stepped.error();
        if (stepped.value() == sqlite::core::StepOutcome::done) return okStatus();
    }
}

Result<std::uint64_t> Node::bytesIfPresent(const char* name) {
    auto file = io->openFile(&dir, name, O_RDONLY | O_CLOEXEC);
    if (!file.ok()) return file.error() == Error::FileNotFound ? Result<std::uint64_t>(0) : file.error();
    return io->size(file.value());
}

Result<std::uint64_t> Node::imageBytes() {
    return QD_TRY_VALUE(bytesIfPresent(image_name)) + QD_TRY_VALUE(bytesIfPresent(image_wal_name));
}

std::string Node::directoryPath() const {
    const std::size_t slash = db_path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : db_path.substr(0, slash);
}

Status Node::ensureRoom(const char* purpose, const io::Fd& at, const std::string& at_path,
                        std::uint64_t image_copies) {
    std::uint64_t needed = image_copies * QD_TRY_VALUE(imageBytes());
    const struct stat there = QD_TRY_VALUE(io->status(at));
    const struct stat data = QD_TRY_VALUE(io->status(dir));
    if (there.st_dev == data.st_dev) needed += scratch_headroom_bytes;
    const std::uint64_t free =
        test_free_space_bytes ? *test_free_space_bytes : QD_TRY_VALUE(io->freeBytes(at));
    if (free >= needed) return okStatus();
    char text[saved_error_capacity];
    const int n = std::snprintf(
        text, sizeof text, "not enough free space for %s in %s: needs %" PRIu64 " bytes, %" PRIu64 " free",
        purpose, at_path.c_str(), needed, free);
    saveMessage({text, std::min(sizeof text - 1, std::size_t(n < 0 ? 0 : n))}, SQLITE_FULL);
    return Error::NoSpaceLeft;
}

} // namespace quend::node
