/*
 * Implements the I/O runtime's file, directory, sync, lock and clock calls on Linux's *at system
 * calls, plus Fd's close and the timing behind Mutex and Condition. Calls that change a file or
 * directory consult the fault hook: most go through guarded, while writeAll consults it by hand
 * for each positional write. Every platform call is repeated on EINTR, and errno becomes a
 * program-wide Error through errorFromErrno. copyAll copies in the kernel when it can and
 * otherwise through readAt and writeAll, and always the latter under a hook so that every write is
 * seen. Only sync and dataSync add to the shared sync counter.
 */
#include "platform/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace quend::io {

namespace {

// A null directory becomes AT_FDCWD, so every *at call below resolves the name against the current
// directory.
int dirFd(const Fd* dir) { return dir ? dir->get() : AT_FDCWD; }

// Any non-negative result, or any errno other than EINTR, returns at once, so errno still holds
// the last attempt's error for the caller. This works for both int and ssize_t results.
template <class F> auto retryEintr(F f) {
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Must run straight after the failing call, before anything else can overwrite errno.
Error lastError() { return errorFromErrno(errno); }

// Runs `op` (a platform call returning a negative value and errno on
// failure) between the fault hook's two looks at the call that `describe`
// builds. A refused call fails like a real one, through errno, so that every
// caller maps it to an error name the same way. Without a hook this is one
// branch: the call is not even built.
template <class Describe, class Op> auto guarded(const FaultHook& hook, Describe describe, Op op) {
    if (!hook.fn) return op();
    FileOpCall call = describe();
    FaultDecision d = hook.fn(hook.ctx, call);
    if (d.error != 0) {
        errno = d.error;
        // A -1 of op's own result type (int or ssize_t), so callers test `< 0` the same way for
        // refused and real failures; the hook hears nothing more of a refused call.
        return decltype(op())(-1);
    }
    auto r = op();
    // errno is saved before the second hook call, which may change it, and put back at the end so
    // that the caller's lastError sees the platform call's own error.
    int err = r < 0 ? errno : 0;
    call.done = true;
    call.error = err;
    // The hook learns the new descriptor, so it can tie later descriptor-based calls to the file
    // it opened.
    if (call.op == FileOp::open && r >= 0) call.fd = int(r);
    hook.fn(hook.ctx, call);
    errno = err;
    return r;
}

// Fields not set here keep FileOpCall's defaults (-1, null, 0), so the hook sees only those the
// operation fills.
FileOpCall nameCall(FileOp op, int dir, const char* name) {
    FileOpCall c{op};
    c.dir = dir;
    c.name = name;
    return c;
}

FileOpCall fdCall(FileOp op, int fd) {
    FileOpCall c{op};
    c.fd = fd;
    return c;
}

std::uint64_t clockNanos(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

} // namespace

// Several values fold into one name (ENOSPC and EDQUOT both give NoSpaceLeft), and any errno not
// listed gives Unexpected, so the exact value is lost past this point.
Error errorFromErrno(int err) {
    switch (err) {
    case ENOENT:
        return Error::FileNotFound;
    case EEXIST:
        return Error::PathAlreadyExists;
    case ENOSPC:
    case EDQUOT:
        return Error::NoSpaceLeft;
    case EIO:
        return Error::InputOutput;
    case EACCES:
    case EPERM:
        return Error::AccessDenied;
    case ENOTDIR:
        return Error::NotADirectory;
    case EISDIR:
        return Error::IsADirectory;
    case ENAMETOOLONG:
        return Error::NameTooLong;
    case EBADF:
        return Error::BadFileDescriptor;
    case EAGAIN:
        return Error::WouldBlock;
    case EMFILE:
    case ENFILE:
        return Error::TooManyOpenFiles;
    case EROFS:
        return Error::ReadOnlyFileSystem;
    case EFBIG:
        return Error::FileTooBig;
    case ENOTEMPTY:
        return Error::DirectoryNotEmpty;
    case EXDEV:
        return Error::CrossDevice;
    case ENOMEM:
    case ENOBUFS:
        return Error::SystemResources;
    case EINTR:
        return Error::Interrupted;
    case ETIMEDOUT:
        return Error::Timeout;
    case ECONNREFUSED:
        return Error::ConnectionRefused;
    case ECONNRESET:
    case EPIPE:
        return Error::ConnectionAborted;
    case ENETUNREACH:
    case EHOSTUNREACH:
        return Error::NetworkUnreachable;
    case EADDRINUSE:
        return Error::EndpointInUse;
    default:
        return Error::Unexpected;
    }
}

// Without the self check, reset would close the descriptor and release would then hand back -1,
// leaving the object empty.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) {
        // close is not retried on EINTR: on Linux the descriptor is released
        // either way, and a retry could close a descriptor reused meanwhile.
        ::close(fd_);
        fd_ = -1;
    }
}

// retryEintr sits inside guarded, so the hook is consulted once per call, not once per retry. It
// sees the caller's flags without the added O_CLOEXEC.
Result<Fd> Runtime::openFile(const Fd* dir, const char* name, int flags, mode_t mode) {
    int fd = guarded(
        hook_,
        [&] {
            FileOpCall c = nameCall(FileOp::open, dirFd(dir), name);
            c.flags = flags;
            return c;
        },
        [&] { return retryEintr([&] { return ::openat(dirFd(dir), name, flags | O_CLOEXEC, mode); }); });
    if (fd < 0) return lastError();
    return Fd(fd);
}

Result<Fd> Runtime::openDir(const Fd* dir, const char* name) {
    return openFile(dir, name, O_RDONLY | O_DIRECTORY);
}

// O_DIRECTORY makes this fail with NotADirectory when the name is not a directory.
Result<Fd> Runtime::openPath(const Fd* dir, const char* name) {
    return openFile(dir, name, O_PATH | O_DIRECTORY);
}

Status Runtime::makeDir(const Fd* dir, const char* name, mode_t mode) {
    if (guarded(
            hook_, [&] { return nameCall(FileOp::make_dir, dirFd(dir), name); },
            [&] { return retryEintr([&] { return ::mkdirat(dirFd(dir), name, mode); }); }) < 0)
        return lastError();
    return okStatus();
}

Status Runtime::rename(const Fd* from_dir, const char* from, const Fd* to_dir, const char* to) {
    return renameWith(from_dir, from, to_dir, to, 0);
}

Status Runtime::renameNoReplace(const Fd* from_dir, const char* from, const Fd* to_dir, const char* to) {
    return renameWith(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

// Both renames go through the fault hook as one operation: a test that
// fails renames fails either kind.
Status Runtime::renameWith(const Fd* from_dir, const char* from, const Fd* to_dir, const char* to,
                           unsigned flags) {
    // flags 0 behaves as a plain rename that may replace `to`; RENAME_NOREPLACE makes an existing
    // `to` fail with EEXIST, which maps to PathAlreadyExists. The FileOpCall carries no flags.
    if (guarded(
            hook_,
            [&] {
                FileOpCall c = nameCall(FileOp::rename, dirFd(from_dir), from);
                c.to_dir = dirFd(to_dir);
                c.to_name = to;
                return c;
            },
            [&] {
                return retryEintr(
                    [&] { return ::renameat2(dirFd(from_dir), from, dirFd(to_dir), to, flags); });
            }) < 0)
        return lastError();
    return okStatus();
}

Status Runtime::link(const Fd* from_dir, const char* from, const Fd* to_dir, const char* to) {
    if (guarded(
            hook_,
            [&] {
                FileOpCall c = nameCall(FileOp::link, dirFd(from_dir), from);
                c.to_dir = dirFd(to_dir);
                c.to_name = to;
                return c;
            },
            [&] {
                // Flags 0: a symbolic link named by `from` is linked itself, not followed.
                return retryEintr([&] { return ::linkat(dirFd(from_dir), from, dirFd(to_dir), to, 0); });
            }) < 0)
        return lastError();
    return okStatus();
}

Status Runtime::unlink(const Fd* dir, const char* name) {
    if (guarded(
            hook_, [&] { return nameCall(FileOp::unlink, dirFd(dir), name); },
            [&] { return retryEintr([&] { return ::unlinkat(dirFd(dir), name, 0); }); }) < 0)
        return lastError();
    return okStatus();
}

Status Runtime::removeDir(const Fd* dir, const char* name) {
    if (guarded(
            hook_, [&] { return nameCall(FileOp::remove_dir, dirFd(dir), name); },
            [&] { return retryEintr([&] { return ::unlinkat(dirFd(dir), name, AT_REMOVEDIR); }); }) < 0)
        return lastError();
    return okStatus();
}

// Makes no change, so no hook is consulted. AT_SYMLINK_NOFOLLOW counts a dangling symbolic link as
// existing. Only ENOENT gives false; EACCES or ENOTDIR come back as errors.
Result<bool> Runtime::exists(const Fd* dir, const char* name) {
    struct stat st {};
    if (retryEintr([&] { return ::fstatat(dirFd(dir), name, &st, AT_SYMLINK_NOFOLLOW); }) == 0) return true;
    if (errno == ENOENT) return false;
    return lastError();
}

Status Runtime::listDir(const Fd& dir, void* ctx, DirEntryFn fn) {
    // fdopendir takes over the descriptor it is given, so hand it a duplicate
    // and keep the caller's open.
    int dup_fd = retryEintr([&] { return ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dup_fd < 0) return lastError();
    // When fdopendir fails it has not taken the descriptor, so it is closed here.
    DIR* d = ::fdopendir(dup_fd);
    if (!d) {
        Error e = lastError();
        ::close(dup_fd);
        return e;
    }
    for (;;) {
        // readdir returns null both at the end and on an error; errno, cleared first, is what
        // tells them apart.
        errno = 0;
        dirent* ent = ::readdir(d);
        if (!ent) {
            int err = errno;
            ::closedir(d);
            if (err != 0) return errorFromErrno(err);
            return okStatus();
        }
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        bool is_dir = ent->d_type == DT_DIR;
        // Some file systems leave d_type unknown; fstatat against the caller's directory settles
        // it. If that fails too, the entry is reported as not a directory.
        if (ent->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir.get(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                is_dir = S_ISDIR(st.st_mode);
        }
        // A callback that stops the listing early still yields success.
        if (!fn(ctx, ent->d_name, is_dir)) {
            ::closedir(d);
            return okStatus();
        }
    }
}

Result<Fd> Runtime::openTmp(const Fd& dir, mode_t mode) {
    // "." in `dir` is where the unnamed file lives. The hook sees this as an open with O_TMPFILE
    // in its flags.
    return openFile(&dir, ".", O_TMPFILE | O_RDWR, mode);
}

Status Runtime::linkTmp(const Fd& file, const Fd& dir, const char* name) {
    auto describe = [&] {
        FileOpCall c = fdCall(FileOp::link_tmp, file.get());
        c.to_dir = dir.get();
        c.to_name = name;
        return c;
    };
    auto link = [&] {
        char path[64];
        // "/proc/self/fd/" plus at most 11 characters of an int fits in 64 bytes.
        // AT_SYMLINK_FOLLOW links the open file the link points to, not the link.
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", file.get());
        int r = retryEintr([&] { return ::linkat(AT_FDCWD, path, dir.get(), name, AT_SYMLINK_FOLLOW); });
        // Only ENOENT, read as /proc not being mounted, leads to the second attempt; any other
        // error is returned as it is.
        if (r == 0 || errno != ENOENT) return r;
        // Without /proc mounted, AT_EMPTY_PATH names the file by its
        // descriptor (it needs CAP_DAC_READ_SEARCH, which a root process has).
        return retryEintr([&] { return ::linkat(file.get(), "", dir.get(), name, AT_EMPTY_PATH); });
    };
    if (guarded(hook_, describe, link) < 0) return lastError();
    return okStatus();
}

Status Runtime::writeAll(const Fd& f, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t len = bytes.size() - done;
        FileOpCall call{FileOp::write};
        if (hook_.fn) {
            call.fd = f.get();
            call.offset = offset + done;
            call.bytes = bytes.subspan(done);
            FaultDecision d = hook_.fn(hook_.ctx, call);
            // A refused write returns at once: nothing is written and the hook gets no report
            // after it.
            if (d.error != 0) return errorFromErrno(d.error);
            // The hook may shorten this round. Example: 10 bytes with max_bytes 4 writes 4, and
            // the next round offers the other 6 at offset + 4.
            len = std::min(len, d.max_bytes);
        }
        ssize_t n =
            retryEintr([&] { return ::pwrite(f.get(), bytes.data() + done, len, off_t(offset + done)); });
        int err = n < 0 ? errno : 0;
        if (hook_.fn) {
            call.done = true;
            call.error = err;
            // After the write the hook sees only the prefix actually written, or nothing on
            // failure.
            call.bytes = bytes.subspan(done, n < 0 ? 0 : std::size_t(n));
            hook_.fn(hook_.ctx, call);
        }
        if (n < 0) return errorFromErrno(err);
        // A zero-byte write would loop forever; it becomes InputOutput. This includes a hook
        // max_bytes of 0.
        if (n == 0) return Error::InputOutput;
        done += std::size_t(n);
    }
    return okStatus();
}

// Loops over short reads and stops at end of file, returning the count so far. An error after a
// partial read discards that count.
Result<std::size_t> Runtime::readAt(const Fd& f, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = retryEintr(
            [&] { return ::pread(f.get(), out.data() + done, out.size() - done, off_t(offset + done)); });
        if (n < 0) return lastError();
        if (n == 0) break;
        done += std::size_t(n);
    }
    return done;
}

Result<std::uint64_t> Runtime::copyAll(const Fd& from, const Fd& to, std::uint64_t length) {
    std::uint64_t done = 0;
    // Under a hook the kernel copy is skipped so that each write passes writeAll, and the hook
    // with it.
    bool in_kernel = hook_.fn == nullptr;
    while (in_kernel && done < length) {
        // Explicit offsets, both equal to done, copy position N of `from` to position N of `to`
        // and leave both files' own offsets untouched.
        loff_t in = loff_t(done), out = loff_t(done);
        const ssize_t n = retryEintr([&] {
            return ::copy_file_range(from.get(), &in, to.get(), &out, std::size_t(length - done), 0);
        });
        if (n > 0) {
            done += std::uint64_t(n);
            continue;
        }
        // Zero means `from` ended; the copy returns short.
        if (n == 0) return done;
        // Files the kernel cannot copy between are copied below.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return lastError();
        // The buffered copy picks up at done, keeping what the kernel already copied.
        in_kernel = false;
    }
    // At most 1 MiB (1u << 20). A 3 MiB copy takes three rounds; a 100-byte one gets a 100-byte
    // buffer; with nothing left the buffer is empty and the loop never runs.
    std::vector<std::uint8_t> buffer(std::size_t(std::min<std::uint64_t>(length - done, 1u << 20)));
    while (done < length) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(length - done, buffer.size()));
        const std::size_t got = QD_TRY_VALUE(readAt(from, {buffer.data(), want}, done));
        // A short read means `from` ended; the total copied so far is returned.
        if (got == 0) break;
        QD_TRY(writeAll(to, {buffer.data(), got}, done));
        done += got;
    }
    return done;
}

Status Runtime::syncInSteps(const Fd& f, std::uint64_t step) {
    // step 0 skips both the size and the steps, going straight to fsync. Example: 10 MiB with a 4
    // MiB step syncs ranges at 0, 4 and 8 MiB, the last one running past the end.
    const std::uint64_t length = step == 0 ? 0 : QD_TRY_VALUE(size(f));
    for (std::uint64_t at = 0; at < length; at += step) {
        const int r = guarded(
            hook_,
            [&] {
                FileOpCall c = fdCall(FileOp::sync_range, f.get());
                c.offset = at;
                c.length = step;
                return c;
            },
            [&] {
                return retryEintr([&] {
                    return ::sync_file_range(f.get(), off_t(at), off_t(step),
                                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                 SYNC_FILE_RANGE_WAIT_AFTER);
                });
            });
        if (r == 0) continue;
        // No stepped write-back here: the fsync below writes it all.
        if (errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == ESPIPE) break;
        return lastError();
    }
    return sync(f);
}

Status Runtime::sync(const Fd& f) {
    if (guarded(
            hook_, [&] { return fdCall(FileOp::sync, f.get()); },
            [&] {
                // Counted inside op, so a call the hook refuses is never counted, while a failed
                // fsync is.
                syncs_.fetch_add(1, std::memory_order_relaxed);
                return retryEintr([&] { return ::fsync(f.get()); });
            }) < 0)
        return lastError();
    return okStatus();
}

Status Runtime::dataSync(const Fd& f) {
    if (guarded(
            hook_, [&] { return fdCall(FileOp::data_sync, f.get()); },
            [&] {
                syncs_.fetch_add(1, std::memory_order_relaxed);
                return retryEintr([&] { return ::fdatasync(f.get()); });
            }) < 0)
        return lastError();
    return okStatus();
}

// Reads st_size with fstat. It is not retried on EINTR and no hook is consulted.
Result<std::uint64_t> Runtime::size(const Fd& f) {
    struct stat st {};
    if (::fstat(f.get(), &st) < 0) return lastError();
    return std::uint64_t(st.st_size);
}

Result<struct stat> Runtime::status(const Fd& f) {
    struct stat st {};
    if (::fstat(f.get(), &st) < 0) return lastError();
    return st;
}

Status Runtime::changeMode(const Fd& f, mode_t mode) {
    if (guarded(
            hook_, [&] { return fdCall(FileOp::change_mode, f.get()); },
            [&] { return retryEintr([&] { return ::fchmod(f.get(), mode); }); }) < 0)
        return lastError();
    return okStatus();
}

Status Runtime::changeModeAt(const Fd* dir, const char* name, mode_t mode) {
    if (guarded(
            hook_, [&] { return nameCall(FileOp::change_mode, dirFd(dir), name); },
            [&] { return retryEintr([&] { return ::fchmodat(dirFd(dir), name, mode, 0); }); }) < 0)
        return lastError();
    return okStatus();
}

Status Runtime::truncate(const Fd& f, std::uint64_t length) {
    if (guarded(
            hook_,
            [&] {
                FileOpCall c = fdCall(FileOp::truncate, f.get());
                // offset carries the new length, as FileOpCall documents for truncate.
                c.offset = length;
                return c;
            },
            [&] { return retryEintr([&] { return ::ftruncate(f.get(), off_t(length)); }); }) < 0)
        return lastError();
    return okStatus();
}

Status Runtime::lockExclusive(const Fd& f, bool wait) {
    int op = LOCK_EX | (wait ? 0 : LOCK_NB);
    // With LOCK_NB a held lock fails with EWOULDBLOCK, the same value as EAGAIN on Linux, so it
    // maps to WouldBlock.
    if (retryEintr([&] { return ::flock(f.get(), op); }) < 0) return lastError();
    return okStatus();
}

std::uint64_t Runtime::monotonicNanos() { return clockNanos(CLOCK_MONOTONIC); }

std::uint64_t Runtime::realtimeNanos() { return clockNanos(CLOCK_REALTIME); }

void Runtime::sleepMillis(std::uint64_t ms) {
    // Example: 1500 ms becomes {1 s, 500000000 ns}. nanosleep writes the time remaining back into
    // ts, so a wake on EINTR sleeps only what is left.
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

void Mutex::noteHeld() {
    // 0 means free: a hold that began at the clock's origin reads as 1.
    if (watched_)
        held_since_.store(std::max<std::uint64_t>(clockNanos(CLOCK_MONOTONIC), 1), std::memory_order_relaxed);
}

// condition_variable_any releases and retakes the hold through Mutex::unlock and lock, so each
// wake stamps a fresh hold time.
void Condition::wait(Mutex& m) { c_.wait(m); }

bool Condition::waitUntil(Mutex& m, std::uint64_t deadline_nanos) {
    // steady_clock is CLOCK_MONOTONIC on Linux, the clock of monotonicNanos.
    auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_nanos));
    // A spurious or early wake also returns true, so callers must recheck their condition.
    return c_.wait_until(m, deadline) == std::cv_status::no_timeout;
}

} // namespace quend::io
