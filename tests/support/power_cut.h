// A power-cut model for a whole member process, attached to its Runtime
// through the fault hook. A process killed with SIGKILL keeps every page it
// wrote in the kernel's cache, so a kill alone never shows what a missing
// fsync costs; `cut()` first undoes every write the process has not synced,
// then kills it, and what is left on disk is one state a power cut may leave.
//
// Before each positional write through the runtime the model saves what the
// write will overwrite: the old bytes in its range and the file's old size,
// read through a duplicate descriptor it keeps per file (so a file closed or
// renamed since is still reached). A successful fsync or fdatasync of the
// same file (by any descriptor: files are told apart by device and inode)
// forgets that file's saved state, and so does a truncation: a device may
// have written the earlier writes by then, and keeping them is one outcome a
// power cut allows, so the model stays sound while it stays simple.
//
// `cut()` restores the saved ranges in reverse order, sizes included, which
// leaves every file as its last sync (or truncation) left it, and ends the
// process with SIGKILL. Directory entries are left as they are: any subset of
// the unsynced entry changes may survive a power cut, and all of them is one.
// Writes that do not pass the runtime (SQLite's own I/O on the image) are
// kept, as if the device had written them.
//
// The hook holds its lock from before a write, sync or truncation to after
// it, so `cut()`, which takes that lock and never gives it back, sees no such
// operation in flight. The saved state is bounded in files, bytes and saved
// writes; a write that would pass a bound counts its file as synced just
// after it (the file's saved state is dropped, and what it wrote so far
// survives the cut), which again is an outcome a power cut allows: the model
// then misses faults in that file, and `overflows()` tells a test so.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/invariant.h"
#include "platform/io.h"

namespace quend::support {

class PowerCut {
  public:
    struct Limits {
        std::size_t max_files = 64;
        std::size_t max_bytes = std::size_t(256) << 20; // old bytes kept, all files together
        std::size_t max_records = 1u << 20;             // saved writes, all files together
    };

    explicit PowerCut(io::Runtime& rt) : PowerCut(rt, Limits{}) {}
    PowerCut(io::Runtime& rt, Limits limits) : rt_(rt), limits_(limits) {
        rt_.setFaultHook({this, &PowerCut::hook});
    }
    // Only a model that never cut detaches: after `cut()` the process is gone.
    ~PowerCut() {
        rt_.setFaultHook({});
        for (File& f : files_)
            ::close(f.fd);
    }
    PowerCut(const PowerCut&) = delete;
    PowerCut& operator=(const PowerCut&) = delete;

    // Undoes every unsynced write and ends the process with SIGKILL.
    [[noreturn]] void cut() {
        mutex_.lock(); // never released: the process ends holding it
        for (std::size_t i = records_.size(); i-- > 0;) {
            const Record& r = records_[i];
            const int fd = files_[r.file].fd;
            std::size_t done = 0;
            while (done < r.old.size()) {
                ssize_t n = ::pwrite(fd, r.old.data() + done, r.old.size() - done, off_t(r.offset + done));
                if (n <= 0) fail("cannot restore a saved range");
                done += std::size_t(n);
            }
            if (::ftruncate(fd, off_t(r.old_size)) != 0) fail("cannot restore a saved size");
        }
        ::kill(::getpid(), SIGKILL);
        for (;;)
            ::pause();
    }

    // Files whose saved state passed a bound and was dropped.
    std::size_t overflows() {
        std::lock_guard<std::mutex> lock(mutex_);
        return overflows_;
    }
    // Saved writes not yet synced.
    std::size_t pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_.size();
    }

  private:
    struct File {
        dev_t dev = 0;
        ino_t ino = 0;
        int fd = -1; // a duplicate of the descriptor first written through
    };
    struct Record {
        std::size_t file = 0; // index into files_
        std::uint64_t offset = 0;
        std::uint64_t old_size = 0;
        std::vector<std::uint8_t> old; // the bytes the write covered that existed before it
    };

    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "power cut: %s\n", what);
        std::abort();
    }

    static bool tracked(io::FileOp op) {
        return op == io::FileOp::write || op == io::FileOp::sync || op == io::FileOp::data_sync ||
               op == io::FileOp::truncate;
    }

    static io::FaultDecision hook(void* ctx, const io::FileOpCall& call) {
        auto* self = static_cast<PowerCut*>(ctx);
        if (!tracked(call.op)) return {};
        if (!call.done) {
            self->mutex_.lock(); // held until the same operation reports back
            if (call.op == io::FileOp::write) self->save(call);
            return {};
        }
        if (call.error == 0 && call.op != io::FileOp::write) self->forget(call.fd);
        self->mutex_.unlock();
        return {};
    }

    // The file's slot, or files_.size() when the file is not tracked.
    std::size_t find(const struct stat& st) const {
        for (std::size_t i = 0; i < files_.size(); i++)
            if (files_[i].dev == st.st_dev && files_[i].ino == st.st_ino) return i;
        return files_.size();
    }

    void save(const io::FileOpCall& call) {
        struct stat st {};
        if (::fstat(call.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        std::size_t at = find(st);
        if (at == files_.size()) {
            if (files_.size() == limits_.max_files) {
                overflows_++;
                return; // counted as synced: its writes survive the cut
            }
            int dup = ::fcntl(call.fd, F_DUPFD_CLOEXEC, 0);
            if (dup < 0) fail("cannot duplicate a descriptor");
            files_.push_back(File{st.st_dev, st.st_ino, dup});
        }
        const std::uint64_t size = std::uint64_t(st.st_size);
        Record r;
        r.file = at;
        r.offset = call.offset;
        r.old_size = size;
        if (call.offset < size) {
            std::size_t n = std::size_t(std::min<std::uint64_t>(call.bytes.size(), size - call.offset));
            if (bytes_ + n > limits_.max_bytes || records_.size() == limits_.max_records) {
                overflows_++;
                forgetAt(at); // counted as synced from here on
                return;
            }
            r.old.resize(n);
            std::size_t done = 0;
            while (done < n) {
                ssize_t got = ::pread(files_[at].fd, r.old.data() + done, n - done, off_t(r.offset + done));
                if (got <= 0) fail("cannot read what a write overwrites");
                done += std::size_t(got);
            }
            bytes_ += n;
        } else if (records_.size() == limits_.max_records) {
            overflows_++;
            forgetAt(at);
            return;
        }
        records_.push_back(std::move(r));
    }

    void forget(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        std::size_t at = find(st);
        if (at != files_.size()) forgetAt(at);
    }

    // Drops a file's saved state and its slot; later slots move down by one.
    void forgetAt(std::size_t at) {
        QD_ASSERT(at < files_.size());
        std::size_t kept = 0;
        for (std::size_t i = 0; i < records_.size(); i++) {
            Record& r = records_[i];
            if (r.file == at) {
                bytes_ -= r.old.size();
                continue;
            }
            if (r.file > at) r.file--;
            if (kept != i) records_[kept] = std::move(r);
            kept++;
        }
        records_.resize(kept);
        ::close(files_[at].fd);
        files_.erase(files_.begin() + std::ptrdiff_t(at));
    }

    io::Runtime& rt_;
    const Limits limits_;
    std::mutex mutex_;
    std::vector<File> files_;
    std::vector<Record> records_;
    std::size_t bytes_ = 0;
    std::size_t overflows_ = 0;
};

} // namespace quend::support
