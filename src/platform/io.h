// The I/O runtime: the one road by which the system's own file, directory,
// lock, clock, mutex and condition operations reach the platform.
//
// Every handle (local, cluster, remote) creates one Runtime and passes it
// down; nothing below a handle calls the platform for these operations on its
// own. SQLite's I/O on the database file, OpenSSL's reading of PEM files and
// the fail-point crash write stay outside it.
//
// Descriptors are owned by Fd, which closes on destruction and is move-only,
// so a descriptor has exactly one owner on every path, failures included.
// Every call repeats itself on EINTR; other platform errors come back as the
// program-wide error names (FileNotFound, NoSpaceLeft, ...).
//
// A fault hook, set only by tests, sees every operation that changes a file
// or a directory (and every open) before it runs and again after it ran: it
// can fail the call with an errno, which comes back mapped exactly as a real
// failure would, or shorten one positional write, and it can record what
// happened, for a model of what a power cut would leave. Unset, it costs one
// branch per call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/result.h"

namespace quend::io {

// The error name of a platform errno value.
Error errorFromErrno(int err);

// An owned file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

  private:
    int fd_ = -1;
};

// The operations a fault hook is consulted on.
enum class FileOp : std::uint8_t {
    open, // every openFile, openDir, openPath and openTmp (O_TMPFILE in flags)
    make_dir,
    rename,
    link,
    link_tmp, // linkTmp: `fd` gets the name `to_dir`/`to_name`
    unlink,
    remove_dir,
    write,      // one positional write of writeAll
    sync,       // fsync, of a file or a directory
    sync_range, // one step of syncInSteps: `offset` and `length` give its range
    data_sync,  // fdatasync
    truncate,
    change_mode, // changeMode (`fd`) and changeModeAt (`dir`, `name`)
};

// One operation as the hook sees it. Name-based operations give the
// directory descriptor the name is relative to (AT_FDCWD for none);
// descriptor-based ones give `fd`. Names may hold several components.
struct FileOpCall {
    FileOp op;
    bool done = false; // false: consulted before the call; true: reported after it
    int dir = -1;
    const char* name = nullptr;
    int to_dir = -1; // rename, link, link_tmp: where the new name goes
    const char* to_name = nullptr;
    int fd = -1;                         // the file; after a successful open, the new descriptor
    int flags = 0;                       // open
    std::uint64_t offset = 0;            // write, sync_range: the position; truncate: the new length
    std::uint64_t length = 0;            // sync_range: the bytes of the step
    std::span<const std::uint8_t> bytes; // write: the bytes offered; after it, those written
    int error = 0;                       // after the call: 0 or the errno it failed with
};

// The hook's answer before a call: `error` non-zero fails the call with that
// errno without making it; `max_bytes` below the bytes offered makes one
// write a short write (writeAll then offers the rest in a further call).
// Ignored after a call.
struct FaultDecision {
    int error = 0;
    std::size_t max_bytes = SIZE_MAX;
};

using FaultFn = FaultDecision (*)(void* ctx, const FileOpCall& call);

struct FaultHook {
    void* ctx = nullptr;
    FaultFn fn = nullptr; // null: no hook
};

// Called once per entry of a directory listing (never "." or ".."); returning
// false stops the listing early.
using DirEntryFn = bool (*)(void* ctx, const char* name, bool is_dir);

class Runtime {
  public:
    Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Files and directories. `dir` may be null, meaning the current directory;
    // names are relative to it. Every descriptor is opened close-on-exec.
    Result<Fd> openFile(const Fd* dir, const char* name, int flags, mode_t mode = 0);
    Result<Fd> openDir(const Fd* dir, const char* name);
    Result<Fd> openPath(const Fd* dir, const char* name); // O_PATH: for path operations only
    Status makeDir(const Fd* dir, const char* name, mode_t mode);
    Status rename(const Fd* from_dir, const char* from, const Fd* to_dir, const char* to);
    // The rename that never replaces (RENAME_NOREPLACE): PathAlreadyExists
    // when `to` exists, decided atomically by the file system. The fault hook
    // sees it as a rename.
    Status renameNoReplace(const Fd* from_dir, const char* from, const Fd* to_dir, const char* to);
    Status link(const Fd* from_dir, const char* from, const Fd* to_dir, const char* to);
    Status unlink(const Fd* dir, const char* name);
    Status removeDir(const Fd* dir, const char* name);
    Result<bool> exists(const Fd* dir, const char* name);
    Status listDir(const Fd& dir, void* ctx, DirEntryFn fn);

    // An unnamed file in `dir` (O_TMPFILE), given a name later by linkTmp.
    // Fails with an error when the file system offers no unnamed files.
    Result<Fd> openTmp(const Fd& dir, mode_t mode);
    Status linkTmp(const Fd& file, const Fd& dir, const char* name);

    // Positional I/O. writeAll writes every byte or fails; readAt returns the
    // number of bytes read, short only at end of file.
    Status writeAll(const Fd& f, std::span<const std::uint8_t> bytes, std::uint64_t offset);
    Result<std::size_t> readAt(const Fd& f, std::span<std::uint8_t> out, std::uint64_t offset);
    // The first `length` bytes of `from` into `to` from offset 0, in the
    // kernel where it can (copy_file_range), else through a buffer (and
    // always so under a fault hook, which then sees every write). Short
    // only where `from` is.
    Result<std::uint64_t> copyAll(const Fd& from, const Fd& to, std::uint64_t length);
    Status sync(const Fd& f); // fsync
    // fsync, after writing the file's dirty pages back `step` bytes at a
    // time, each waited for: a large write-back then never fills the
    // device's queue at once, so the small syncs of other files (a
    // journal's) are not queued behind all of it. A fault hook sees each
    // step (sync_range) and then the sync. A step that fails fails the
    // whole: the fsync after it would no longer report a write-back error
    // the step already took. Where the file system offers no stepped
    // write-back, the fsync alone writes everything.
    Status syncInSteps(const Fd& f, std::uint64_t step);
    Status dataSync(const Fd& f); // fdatasync
    // The fsync and fdatasync calls this runtime made (files and directories
    // alike, failed ones included; not those a fault hook refused): what the
    // system's durable writes cost, as the benchmarks print it. SQLite's own
    // syncs of the image do not pass here.
    std::uint64_t syncCount() const { return syncs_.load(std::memory_order_relaxed); }
    Result<std::uint64_t> size(const Fd& f);
    // The status of an open descriptor (fstat): reads no path, so nothing can
    // change between an open and this check.
    Result<struct stat> status(const Fd& f);
    // Bytes an unprivileged writer may still allocate on the file system
    // holding the open file or directory (io_paths.cpp).
    Result<std::uint64_t> freeBytes(const Fd& f);
    // Whether `path` names, or would create, a file inside `dir` at any
    // depth, resolved as an open of it would be: every symbolic link (a
    // dangling last one included) and every ".." followed, directories
    // compared by device and inode (io_paths.cpp).
    Result<bool> pathInside(const char* path, const Fd& dir);
    Status truncate(const Fd& f, std::uint64_t length);
    // Permission bits of an open descriptor (fchmod; on a socket not yet
    // bound, the bits its file will be created with) or of a path.
    Status changeMode(const Fd& f, mode_t mode);
    Status changeModeAt(const Fd* dir, const char* name, mode_t mode);

    // Advisory whole-file lock; `wait` false fails at once with WouldBlock
    // when another open file description holds it.
    Status lockExclusive(const Fd& f, bool wait);

    // Clocks and sleeping.
    std::uint64_t monotonicNanos();
    std::uint64_t realtimeNanos();
    void sleepMillis(std::uint64_t ms);

    // Tests only: the hook consulted on every later file operation of this
    // runtime; a default FaultHook removes it.
    void setFaultHook(const FaultHook& hook) { hook_ = hook; }

  private:
    Status renameWith(const Fd* from_dir, const char* from, const Fd* to_dir, const char* to, unsigned flags);
    FaultHook hook_{};
    std::atomic<std::uint64_t> syncs_{0};
};

// A mutex and a condition of the system's own, waited on with a monotonic
// deadline so that a clock change never stretches a wait.
//
// A watched mutex also publishes when its current hold began, so that a
// thread kept waiting can tell a holder that is busy from one that is stuck
// without taking the lock. Condition waits release and retake it through
// lock and unlock, so each hold is measured on its own.
class Mutex {
  public:
    void lock() {
        m_.lock();
        noteHeld();
    }
    void unlock() {
        if (watched_) held_since_.store(0, std::memory_order_relaxed);
        m_.unlock();
    }
    bool tryLock() {
        if (!m_.try_lock()) return false;
        noteHeld();
        return true;
    }
    // Set once, before the mutex is shared.
    void watchHolds() { watched_ = true; }
    // The monotonic time (Runtime::monotonicNanos) at which the current
    // hold of a watched mutex began; 0 while it is free.
    std::uint64_t heldSinceNanos() const { return held_since_.load(std::memory_order_relaxed); }

  private:
    friend class Condition;
    void noteHeld();
    std::mutex m_;
    bool watched_ = false;
    std::atomic<std::uint64_t> held_since_{0};
};

class Condition {
  public:
    void wait(Mutex& m);
    // Returns false when the deadline (Runtime::monotonicNanos) passed.
    bool waitUntil(Mutex& m, std::uint64_t deadline_nanos);
    void signal() { c_.notify_one(); }
    void broadcast() { c_.notify_all(); }

  private:
    std::condition_variable_any c_;
};

class LockGuard {
  public:
    explicit LockGuard(Mutex& m) : m_(m) { m_.lock(); }
    ~LockGuard() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    Mutex& m_;
};

} // namespace quend::io
