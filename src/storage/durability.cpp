#include "storage/durability.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "platform/planted.h"
#include "platform/random.h"

namespace quend::durability {

namespace {

constexpr char temp_prefix[] = ".qd-tmp-";

// A temporary file in `dir` that is removed on every path unless it was
// given its final name. Prefers an unnamed file, which leaves nothing behind
// even after a crash; falls back to a random name on file systems that do
// not offer unnamed files.
struct TempFile {
    io::Runtime& rt;
    const io::Fd& dir;
    io::Fd fd;
    char name[40] = {};
    bool named = false;

    TempFile(io::Runtime& r, const io::Fd& d) : rt(r), dir(d) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    ~TempFile() {
        if (named) (void)rt.unlink(&dir, name);
    }

    Status open(mode_t mode) {
        auto tmp = rt.openTmp(dir, mode);
        if (tmp.ok()) {
            fd = std::move(tmp.value());
            return okStatus();
        }
        QD_TRY(pickName());
        fd = QD_TRY_VALUE(rt.openFile(&dir, name, O_RDWR | O_CREAT | O_EXCL, mode));
        named = true;
        return okStatus();
    }

    Status pickName() {
        std::uint8_t r[8];
        QD_TRY(random::fill(r));
        std::snprintf(name, sizeof name, "%s%02x%02x%02x%02x%02x%02x%02x%02x", temp_prefix, r[0], r[1], r[2],
                      r[3], r[4], r[5], r[6], r[7]);
        return okStatus();
    }

    Status writeAndSync(std::span<const std::uint8_t> bytes) {
        QD_TRY(rt.writeAll(fd, bytes, 0));
        return rt.sync(fd);
    }

    // Gives the file `final_name`: a rename over it, or a link beside it.
    Status publish(const char* final_name, bool replace) {
        if (named) {
            if (replace) {
                QD_TRY(rt.rename(&dir, name, &dir, final_name));
                named = false;
                return okStatus();
            }
            return rt.link(&dir, name, &dir, final_name); // the destructor drops the temporary name
        }
        if (!replace) return rt.linkTmp(fd, dir, final_name);
        // An unnamed file cannot be renamed over a name; link it under a
        // random temporary name first. Only a crash between the link and the
        // rename can leave that name behind.
        QD_TRY(pickName());
        QD_TRY(rt.linkTmp(fd, dir, name));
        named = true;
        QD_TRY(rt.rename(&dir, name, &dir, final_name));
        named = false;
        return okStatus();
    }
};

} // namespace

Status directoryFsync(io::Runtime& rt, const io::Fd& dir) {
    auto synced = rt.sync(dir);
    if (synced.ok()) return okStatus();
    if (synced.error() != Error::BadFileDescriptor) return Error::DirectorySyncFailed;
    // A path-only handle cannot be synced itself; sync the directory it names.
    auto reopened = rt.openDir(&dir, ".");
    if (!reopened.ok() || !rt.sync(reopened.value()).ok()) return Error::DirectorySyncFailed;
    return okStatus();
}

Status syncFile(io::Runtime& rt, const io::Fd& file) { return rt.sync(file); }

Status syncDirectory(io::Runtime& rt, const io::Fd& dir) { return directoryFsync(rt, dir); }

Status syncPathnameTransition(io::Runtime& rt, const io::Fd& dir) { return directoryFsync(rt, dir); }

Status syncChildDirectory(io::Runtime& rt, const io::Fd& dir, const char* child) {
    io::Fd fd = QD_TRY_VALUE(rt.openDir(&dir, child));
    return directoryFsync(rt, fd);
}

Status syncChildDirectoryBeforeBarrier(io::Runtime& rt, const io::Fd& dir, const char* child) {
    return syncChildDirectory(rt, dir, child);
}

Status atomicWriteFile(io::Runtime& rt, const io::Fd& dir, const char* name,
                       std::span<const std::uint8_t> bytes) {
    TempFile tmp(rt, dir);
    QD_TRY(tmp.open(replace_file_mode));
    QD_TRY(tmp.writeAndSync(bytes));
    QD_TRY(tmp.publish(name, true));
    return directoryFsync(rt, dir);
}

Status durableCreateFile(io::Runtime& rt, const io::Fd& dir, const char* fanout, const char* name,
                         std::span<const std::uint8_t> bytes) {
    auto made = rt.makeDir(&dir, fanout, fanout_dir_mode);
    if (made.ok()) {
        QD_TRY(directoryFsync(rt, dir));
    } else if (made.error() != Error::PathAlreadyExists) {
        return made.error();
    }
    io::Fd fan = QD_TRY_VALUE(rt.openDir(&dir, fanout));
    {
        TempFile tmp(rt, fan);
        QD_TRY(tmp.open(create_file_mode));
        if (planted::active(planted::Fault::skip_payload_sync))
            QD_TRY(rt.writeAll(tmp.fd, bytes, 0));
        else
            QD_TRY(tmp.writeAndSync(bytes));
        auto linked = tmp.publish(name, false);
        // The name is the digest of the content: an existing file holds the
        // same bytes, so there is nothing to replace.
        if (!linked.ok() && linked.error() != Error::PathAlreadyExists) return linked.error();
    }
    return directoryFsync(rt, fan);
}

Status durableDeleteFile(io::Runtime& rt, const io::Fd& dir, const char* name) {
    (void)rt.unlink(&dir, tombstone_name); // left by an earlier crash, if any
    auto renamed = rt.rename(&dir, name, &dir, tombstone_name);
    if (!renamed.ok()) {
        if (renamed.error() == Error::FileNotFound) return okStatus();
        return renamed.error();
    }
    QD_TRY(directoryFsync(rt, dir));
    if (!rt.unlink(&dir, tombstone_name).ok()) return okStatus(); // harmless; removed next time
    return directoryFsync(rt, dir);
}

Status sweepTemporaries(io::Runtime& rt, const io::Fd& dir) {
    struct Ctx {
        io::Runtime& rt;
        const io::Fd& dir;
        bool removed;
        Status status;
    } ctx{rt, dir, false, okStatus()};
    auto visit = [](void* p, const char* name, bool is_dir) -> bool {
        auto* c = static_cast<Ctx*>(p);
        if (is_dir || std::strncmp(name, temp_prefix, sizeof temp_prefix - 1) != 0) return true;
        auto r = c->rt.unlink(&c->dir, name);
        if (r.ok())
            c->removed = true;
        else if (r.error() != Error::FileNotFound)
            c->status = r;
        return c->status.ok();
    };
    QD_TRY(rt.listDir(dir, &ctx, visit));
    QD_TRY(ctx.status);
    if (ctx.removed) return directoryFsync(rt, dir);
    return okStatus();
}

} // namespace quend::durability
