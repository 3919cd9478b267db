// A power-cut model of the file system under one directory tree, attached to
// a Runtime through its fault hook, for the storage crash tests. A killed
// process keeps every page it wrote in the kernel's cache; a power cut does
// not, and only this model shows what a missing fsync costs.
//
// While attached, the model records every operation that succeeded on a file
// or directory of the tree, in order: writes (offset and bytes), truncations,
// entry changes (create, link, rename, unlink, mkdir, rmdir) and syncs.
// Everything in the tree when it attached counts as durable. A crash after
// the first K recorded operations leaves, by the rules a POSIX file system
// promises and nothing more:
//   - a write or truncation followed (before K) by a sync of its file is
//     there. Of the later ones, a file keeps either a prefix in order, up to
//     a write that is torn, or any subset as a device can leave it: the
//     device writes each sector whole from the page cache, so of the
//     unsynced writes to one sector those that arrive are the first ones, in
//     order, while different sectors (and files) are independent; a write
//     across sectors can thus arrive in part and a later sector survive an
//     earlier one. Sectors are 512 or 4096 bytes of the file, drawn per
//     crash, and a torn write at a prefix's cut loses or keeps each of its
//     sectors on its own. The file's size may also have grown over a write
//     whose bytes never arrived (zeros). Truncations are kept or lost whole;
//   - an entry change followed by a sync of a directory it touched is there;
//     of the later ones a prefix or any subset survives (a rename as one
//     unit).
// Every choice comes from a seed, so a failing crash reruns exactly.
//
// The recorded history is a prefix of one run: a workload that is the same
// for the same seed performs the same first K operations whether or not it is
// cut after them, so one run serves every crash point, and `materialize`
// builds the crash state for any K into a fresh directory for the test to
// open. The model also fails chosen operations (EIO, ENOSPC, a short write)
// for the fault tests; a failed operation changes nothing and is not recorded.
//
// Operations outside the tree pass unrecorded. The hook holds a mutex from
// before an operation to after it, so the record's order is the real order.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/io.h"

namespace quend::support {

// The number of crash seeds a test runs: QUEND_CRASH_SEEDS when set (a soak
// run raises it), else `fallback`, sized for the sanitizer build in CI.
inline std::uint64_t crashSeeds(std::uint64_t fallback) {
    const char* v = std::getenv("QUEND_CRASH_SEEDS");
    if (!v || !*v) return fallback;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    return end && *end == '\0' && n > 0 ? n : fallback;
}

// Names the crash case under way when the process aborts inside it (an
// assertion of the code under test), which gtest alone would not report.
class CaseWatch {
  public:
    explicit CaseWatch(const char* test) {
        std::snprintf(label(), label_size, "%s", test);
        struct sigaction sa {};
        sa.sa_handler = onAbort;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGABRT, &sa, &previous_);
    }
    ~CaseWatch() { ::sigaction(SIGABRT, &previous_, nullptr); }
    CaseWatch(const CaseWatch&) = delete;
    CaseWatch& operator=(const CaseWatch&) = delete;

    void at(std::uint64_t seed) {
        // A label cut short still names the seed's test; the line may be too.
        int n = std::snprintf(line(), label_size, "%.100s: aborted at seed %llu\n", label(),
                              static_cast<unsigned long long>(seed));
        QD_ASSERT(n > 0);
    }

  private:
    static constexpr std::size_t label_size = 160;
    static char* label() {
        static char text[label_size];
        return text;
    }
    static char* line() {
        static char text[label_size];
        return text;
    }
    static void onAbort(int) {
        (void)!::write(2, line(), std::strlen(line()));
        ::signal(SIGABRT, SIG_DFL);
        ::raise(SIGABRT);
    }
    struct sigaction previous_ {};
};

// A fresh directory, removed with its content at the end, for a workload
// under the model or for a rebuilt crash state. It is made on a memory file
// system when there is one: the model, not the disk, decides what survives a
// cut, so real syncs would only cost time.
class CrashDir {
  public:
    CrashDir() {
        struct stat st {};
        const char* env = std::getenv("TMPDIR");
        std::string base =
            ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0
                ? "/dev/shm"
            : env && *env ? env
                          : "/var/tmp";
        std::string tmpl = base + "/quend-crash-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::fprintf(stderr, "cannot make a directory from %s\n", tmpl.c_str());
            std::abort();
        }
        path_ = tmpl;
        auto d = rt.openDir(nullptr, path_.c_str());
        if (!d.ok()) {
            std::fprintf(stderr, "cannot open %s\n", path_.c_str());
            std::abort();
        }
        dir = std::move(d.value());
    }
    ~CrashDir() {
        dir.reset();
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    CrashDir(const CrashDir&) = delete;
    CrashDir& operator=(const CrashDir&) = delete;

    const std::string& path() const { return path_; }
    std::string pathOf(const std::string& rel) const { return path_ + "/" + rel; }

    io::Runtime rt;
    io::Fd dir;

  private:
    std::string path_;
};

class CrashModel {
  public:
    // A failure to inject: the `nth` operation of kind `op` (counted among
    // those that match `path_part` and `target`) fails with `error`. With
    // `short_to` set, that write is cut to so many bytes instead, and the
    // write that continues it fails with `error` (0: it goes through), as
    // when a disk fills up in the middle of a write.
    enum class Target { any, file, dir };
    struct Fault {
        io::FileOp op;
        std::string path_part; // a part of the name, or of the descriptor's path; empty: any
        int nth = 1;
        int error = EIO;
        std::size_t short_to = SIZE_MAX;
        Target target = Target::any;
    };

    // Attaches to `rt` and takes the tree under `root` as durable.
    CrashModel(io::Runtime& rt, const std::string& root) : rt_(rt) {
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) stop("not a directory", root);
        scan(root, st);
        rt_.setFaultHook({this, &CrashModel::hook});
    }
    ~CrashModel() { rt_.setFaultHook({}); }
    CrashModel(const CrashModel&) = delete;
    CrashModel& operator=(const CrashModel&) = delete;

    // Operations recorded so far: a crash after them is crash point opCount().
    std::size_t opCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_.size();
    }

    void inject(const Fault& fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.push_back({fault, 0, false});
    }
    // How many operations the injected faults failed or shortened.
    int faultsHit() {
        std::lock_guard<std::mutex> lock(mutex_);
        return faults_hit_;
    }
    void clearFaults() {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.clear();
    }

    // How the unsynced operations of one file (and the entry changes) may
    // reach the disk: either way, drawn per file, or only a prefix in order
    // (for a test that wants the states write-back mostly leaves).
    enum class Unsynced { prefix_or_subset, prefix };

    // What a crash state holds beyond an in-order prefix.
    struct Materialized {
        // Some file kept bytes of an unsynced write after losing bytes of an
        // earlier one: a state no prefix leaves.
        bool out_of_order = false;
    };

    // Builds in `dest`, an empty directory, what the tree holds after a power
    // cut once the first `crash_at` recorded operations had run.
    Materialized materialize(std::size_t crash_at, std::uint64_t seed, const std::string& dest,
                             Unsynced unsynced_order = Unsynced::prefix_or_subset) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (crash_at > log_.size()) stop("crash point past the record", dest);
        std::vector<bool> durable = durableOps(crash_at);
        std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15ull + 1);
        auto coin = [&] { return (rng() & 1) != 0; };
        const std::uint64_t sector = coin() ? 512 : 4096;

        // How the unsynced operations reach the disk: a prefix of them in
        // order up to a cut (as write-back and a metadata journal mostly
        // behave), or any subset (all a file system promises, within what a
        // device does to one sector). Decided once for the entry changes and
        // once per file.
        std::vector<std::size_t> unsynced(nodes_.size() + 1, 0); // the last counts entry changes
        for (std::size_t i = 0; i < crash_at; i++)
            if (!durable[i] && log_[i].kind != Kind::sync)
                unsynced[log_[i].kind == Kind::entries ? nodes_.size() : log_[i].node]++;
        std::vector<Fate> fate(nodes_.size() + 1);
        for (std::size_t n = 0; n < fate.size(); n++) {
            fate[n].scatter = coin() && unsynced_order == Unsynced::prefix_or_subset;
            fate[n].cut = std::size_t(rng() % (unsynced[n] + 1));
            fate[n].size_only = rng() % 8 == 0;
        }
        // Any subset of a file's unsynced writes, sector by sector: of the
        // writes to one sector, the first `cut` arrive.
        std::map<std::pair<NodeId, std::uint64_t>, SectorFate> sectors;
        for (std::size_t i = 0; i < crash_at; i++)
            if (!durable[i] && log_[i].kind == Kind::write && fate[log_[i].node].scatter)
                forEachSector(log_[i], sector, [&](std::uint64_t at, std::uint64_t) {
                    sectors[{log_[i].node, at / sector}].count++;
                });
        for (auto& [key, s] : sectors)
            s.cut = std::size_t(rng() % (s.count + 1));
        Materialized result;
        // Whether the next unsynced operation of `who` survives: kept, lost,
        // or (for a write, `tear`) the one at the cut, torn. Writes of a
        // scattered file go sector by sector instead.
        enum class Keep { whole, lost, torn };
        auto next = [&](std::size_t who, bool tear) {
            Fate& f = fate[who];
            std::size_t i = f.seen++;
            if (f.scatter) return coin() ? Keep::whole : Keep::lost;
            if (i < f.cut) return Keep::whole;
            if (i == f.cut && tear) return Keep::torn;
            return Keep::lost;
        };

        std::vector<std::map<std::string, NodeId>> entries(nodes_.size());
        std::vector<Bytes> content(nodes_.size());
        for (NodeId n = 0; n < nodes_.size(); n++) {
            entries[n] = nodes_[n].initial_entries;
            content[n] = nodes_[n].initial;
        }
        for (std::size_t i = 0; i < crash_at; i++) {
            const Op& op = log_[i];
            switch (op.kind) {
            case Kind::entries:
                if (durable[i] || next(nodes_.size(), false) == Keep::whole)
                    for (const Change& c : op.changes) {
                        if (c.target)
                            entries[c.dir][c.name] = *c.target;
                        else
                            entries[c.dir].erase(c.name);
                    }
                break;
            case Kind::truncate:
                if (durable[i] || next(op.node, false) == Keep::whole) content[op.node].resize(op.offset);
                break;
            case Kind::write: {
                Bytes& file = content[op.node];
                std::uint64_t end = op.offset + op.bytes.size();
                Fate& f = fate[op.node];
                if (!durable[i] && f.scatter) {
                    forEachSector(op, sector, [&](std::uint64_t at, std::uint64_t piece_end) {
                        SectorFate& s = sectors[{op.node, at / sector}];
                        if (s.seen++ < s.cut) {
                            put(file, op.offset, op.bytes, at - op.offset, piece_end - at);
                            if (f.first_lost < i) result.out_of_order = true;
                        } else {
                            f.first_lost = std::min(f.first_lost, i);
                        }
                    });
                } else {
                    Keep keep = durable[i] ? Keep::whole : next(op.node, true);
                    if (keep == Keep::whole) {
                        put(file, op.offset, op.bytes, 0, op.bytes.size());
                        break;
                    }
                    // A torn write loses or keeps each of its sectors on its
                    // own, so a later sector can survive an earlier one.
                    if (keep == Keep::torn)
                        forEachSector(op, sector, [&](std::uint64_t at, std::uint64_t piece_end) {
                            if (coin()) put(file, op.offset, op.bytes, at - op.offset, piece_end - at);
                        });
                }
                // The new size may reach the disk without the data: zeros.
                if (fate[op.node].size_only && file.size() < end) file.resize(end);
                break;
            }
            case Kind::sync:
                break;
            }
        }
        std::set<NodeId> open_dirs;
        writeTree(root_node, dest, entries, content, open_dirs);
        return result;
    }

  private:
    using Bytes = std::vector<std::uint8_t>;
    using NodeId = std::uint32_t;
    static constexpr NodeId root_node = 0;
    static constexpr NodeId no_node = UINT32_MAX;

    struct Node {
        bool is_dir = false;
        Bytes initial;                                 // a file's content at attach
        std::map<std::string, NodeId> initial_entries; // a directory's entries at attach
    };
    enum class Kind { write, truncate, sync, entries };
    struct Change {
        NodeId dir;
        std::string name;
        std::optional<NodeId> target; // none: the entry is removed
    };
    struct Op {
        Kind kind;
        NodeId node = no_node; // write, truncate, sync
        std::uint64_t offset = 0;
        Bytes bytes;
        std::vector<Change> changes; // entries
    };
    struct Fate {
        bool scatter = false; // any subset, else a prefix up to `cut`
        std::size_t cut = 0;
        std::size_t seen = 0;
        bool size_only = false;            // the file's size arrived without its lost writes
        std::size_t first_lost = SIZE_MAX; // the first write some of whose bytes were lost
    };
    struct SectorFate {
        std::size_t count = 0; // unsynced writes to the sector
        std::size_t cut = 0;   // of which the first `cut` arrive
        std::size_t seen = 0;
    };
    struct ArmedFault {
        Fault fault;
        int seen;
        bool continuation; // the next match is the rest of a shortened write
    };
    // What `before` learned about the names of the call under way.
    struct Resolved {
        NodeId parent = no_node;
        std::string leaf;
        NodeId to_parent = no_node;
        std::string to_leaf;
        NodeId source = no_node; // rename, link: the node the old name refers to
        bool existed = false;    // open: the name existed before
    };

    [[noreturn]] static void stop(const char* what, const std::string& path) {
        std::fprintf(stderr, "crash model: %s %s\n", what, path.c_str());
        std::abort();
    }

    // Calls fn(at, end) for each piece of a write that one sector holds, in
    // file order.
    template <class Fn> static void forEachSector(const Op& op, std::uint64_t sector, Fn&& fn) {
        const std::uint64_t end = op.offset + op.bytes.size();
        for (std::uint64_t at = op.offset; at < end;) {
            std::uint64_t piece_end = std::min<std::uint64_t>((at / sector + 1) * sector, end);
            fn(at, piece_end);
            at = piece_end;
        }
    }

    static void put(Bytes& file, std::uint64_t offset, const Bytes& bytes, std::size_t from, std::size_t n) {
        if (file.size() < offset + from + n) file.resize(offset + from + n);
        std::copy(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(from + n),
                  file.begin() + std::ptrdiff_t(offset + from));
    }

    // Which of the first `crash_at` operations a later sync made durable.
    std::vector<bool> durableOps(std::size_t crash_at) const {
        std::vector<bool> durable(crash_at, false);
        std::vector<bool> synced_after(nodes_.size(), false);
        for (std::size_t i = crash_at; i-- > 0;) {
            const Op& op = log_[i];
            if (op.kind == Kind::sync) {
                synced_after[op.node] = true;
            } else if (op.kind == Kind::entries) {
                for (const Change& c : op.changes)
                    if (synced_after[c.dir]) durable[i] = true;
            } else {
                durable[i] = synced_after[op.node];
            }
        }
        return durable;
    }

    void writeTree(NodeId dir, const std::string& path,
                   const std::vector<std::map<std::string, NodeId>>& entries,
                   const std::vector<Bytes>& content, std::set<NodeId>& open_dirs) const {
        if (!open_dirs.insert(dir).second) stop("a directory inside itself at", path);
        for (const auto& [name, node] : entries[dir]) {
            std::string child = path + "/" + name;
            if (nodes_[node].is_dir) {
                if (::mkdir(child.c_str(), 0777) != 0) stop("cannot make", child);
                writeTree(node, child, entries, content, open_dirs);
                continue;
            }
            int fd = ::open(child.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) stop("cannot create", child);
            const Bytes& b = content[node];
            bool ok = b.empty() || ::pwrite(fd, b.data(), b.size(), 0) == ssize_t(b.size());
            ::close(fd);
            if (!ok) stop("cannot write", child);
        }
        open_dirs.erase(dir);
    }

    // ---- the tree at attach ----

    NodeId addNode(bool is_dir, const struct stat& st) {
        NodeId id = NodeId(nodes_.size());
        nodes_.push_back(Node{is_dir, {}, {}});
        by_inode_[{st.st_dev, st.st_ino}] = id; // a reused inode number is a new node
        return id;
    }

    void scan(const std::string& path, const struct stat& st) {
        NodeId dir = addNode(true, st);
        DIR* d = ::opendir(path.c_str());
        if (!d) stop("cannot list", path);
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
        for (const std::string& name : names) {
            std::string child = path + "/" + name;
            struct stat cst {};
            if (::lstat(child.c_str(), &cst) != 0) stop("cannot stat", child);
            if (S_ISDIR(cst.st_mode)) {
                NodeId id = NodeId(nodes_.size());
                scan(child, cst);
                nodes_[dir].initial_entries[name] = id;
            } else if (S_ISREG(cst.st_mode)) {
                auto found = by_inode_.find({cst.st_dev, cst.st_ino});
                NodeId id = found != by_inode_.end() ? found->second : addNode(false, cst);
                if (found == by_inode_.end()) nodes_[id].initial = readWhole(child);
                nodes_[dir].initial_entries[name] = id;
            }
        }
    }

    static Bytes readWhole(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) stop("cannot read", path);
        Bytes out;
        std::uint8_t buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) stop("cannot read", path);
            if (n == 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        ::close(fd);
        return out;
    }

    // ---- resolving what a call names ----

    NodeId nodeOf(const struct stat& st) const {
        auto found = by_inode_.find({st.st_dev, st.st_ino});
        return found == by_inode_.end() ? no_node : found->second;
    }

    NodeId nodeOfFd(int fd) const {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return no_node;
        return nodeOf(st);
    }

    NodeId nodeAt(int dir, const char* name) const {
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return no_node;
        return nodeOf(st);
    }

    // The directory a name's last component lives in, and that component.
    std::pair<NodeId, std::string> parentOf(int dir, const char* name) const {
        std::string path(name);
        std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            struct stat st {};
            if (::fstatat(dir, ".", &st, 0) != 0) return {no_node, path};
            return {nodeOf(st), path};
        }
        std::string prefix = path.substr(0, slash);
        struct stat st {};
        if (::fstatat(dir, prefix.empty() ? "/" : prefix.c_str(), &st, 0) != 0) return {no_node, ""};
        return {nodeOf(st), path.substr(slash + 1)};
    }

    // ---- the hook ----

    static io::FaultDecision hook(void* ctx, const io::FileOpCall& call) {
        auto* self = static_cast<CrashModel*>(ctx);
        if (!call.done) {
            self->mutex_.lock();
            io::FaultDecision d = self->decide(call);
            if (d.error != 0)
                self->mutex_.unlock(); // refused: no report follows
            else
                self->resolve(call);
            return d;
        }
        if (call.error == 0) self->record(call);
        self->mutex_.unlock();
        return {};
    }

    static bool mutates(const io::FileOpCall& call) {
        return call.op != io::FileOp::open || (call.flags & (O_CREAT | O_TRUNC)) != 0 ||
               (call.flags & O_TMPFILE) == O_TMPFILE;
    }

    std::string pathOfFd(int fd) const {
        char link[64], out[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = ::readlink(link, out, sizeof out - 1);
        return n < 0 ? std::string() : std::string(out, std::size_t(n));
    }

    bool matches(const Fault& f, const io::FileOpCall& call) const {
        if (f.op != call.op) return false;
        int fd = call.fd >= 0 ? call.fd : -1;
        if (f.target != Target::any) {
            struct stat st {};
            bool got = fd >= 0 ? ::fstat(fd, &st) == 0 : ::fstatat(call.dir, call.name, &st, 0) == 0;
            if (!got || S_ISDIR(st.st_mode) != (f.target == Target::dir)) return false;
        }
        if (f.path_part.empty()) return true;
        auto has = [&](const char* s) { return s && std::strstr(s, f.path_part.c_str()) != nullptr; };
        if (has(call.name) || has(call.to_name)) return true;
        return fd >= 0 && pathOfFd(fd).find(f.path_part) != std::string::npos;
    }

    io::FaultDecision decide(const io::FileOpCall& call) {
        for (ArmedFault& a : faults_) {
            if (!matches(a.fault, call)) continue;
            if (a.continuation) {
                a.continuation = false;
                faults_hit_++;
                return {a.fault.error, SIZE_MAX};
            }
            a.seen++;
            if (a.seen != a.fault.nth) continue;
            faults_hit_++;
            if (a.fault.short_to != SIZE_MAX && call.op == io::FileOp::write) {
                a.continuation = a.fault.error != 0;
                return {0, a.fault.short_to};
            }
            return {a.fault.error, SIZE_MAX};
        }
        return {};
    }

    void resolve(const io::FileOpCall& call) {
        resolved_ = Resolved{};
        if (!mutates(call) || call.op == io::FileOp::write || call.op == io::FileOp::sync ||
            call.op == io::FileOp::sync_range || call.op == io::FileOp::data_sync ||
            call.op == io::FileOp::truncate)
            return;
        if (call.name) {
            auto [parent, leaf] = parentOf(call.dir, call.name);
            resolved_.parent = parent;
            resolved_.leaf = leaf;
            struct stat st {};
            if (call.op == io::FileOp::open)
                resolved_.existed = ::fstatat(call.dir, call.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (call.op == io::FileOp::rename || call.op == io::FileOp::link)
                resolved_.source = nodeAt(call.dir, call.name);
        }
        if (call.to_name) {
            auto [parent, leaf] = parentOf(call.to_dir, call.to_name);
            resolved_.to_parent = parent;
            resolved_.to_leaf = leaf;
        }
    }

    void entryOp(std::vector<Change> changes) {
        Op op{Kind::entries};
        op.changes = std::move(changes);
        log_.push_back(std::move(op));
    }

    void record(const io::FileOpCall& call) {
        const Resolved& r = resolved_;
        switch (call.op) {
        case io::FileOp::open: {
            if ((call.flags & O_TMPFILE) == O_TMPFILE) {
                struct stat st {};
                if (r.parent != no_node && ::fstat(call.fd, &st) == 0) addNode(false, st);
                return;
            }
            if (r.parent == no_node) return;
            if ((call.flags & O_CREAT) && !r.existed) {
                struct stat st {};
                if (::fstat(call.fd, &st) != 0) return;
                NodeId id = addNode(S_ISDIR(st.st_mode), st);
                entryOp({{r.parent, r.leaf, id}});
            } else if (call.flags & O_TRUNC) {
                NodeId id = nodeOfFd(call.fd);
                if (id == no_node) return;
                Op op{Kind::truncate, id, 0};
                log_.push_back(std::move(op));
            }
            return;
        }
        case io::FileOp::make_dir: {
            struct stat st {};
            if (r.parent == no_node || ::fstatat(call.dir, call.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            entryOp({{r.parent, r.leaf, addNode(true, st)}});
            return;
        }
        case io::FileOp::rename: {
            std::vector<Change> changes;
            if (r.parent != no_node) changes.push_back({r.parent, r.leaf, std::nullopt});
            if (r.to_parent != no_node && r.source != no_node)
                changes.push_back({r.to_parent, r.to_leaf, r.source});
            if (!changes.empty()) entryOp(std::move(changes));
            return;
        }
        case io::FileOp::link:
            if (r.to_parent != no_node && r.source != no_node) entryOp({{r.to_parent, r.to_leaf, r.source}});
            return;
        case io::FileOp::link_tmp: {
            NodeId id = nodeOfFd(call.fd);
            if (r.to_parent != no_node && id != no_node) entryOp({{r.to_parent, r.to_leaf, id}});
            return;
        }
        case io::FileOp::unlink:
        case io::FileOp::remove_dir:
            if (r.parent != no_node) entryOp({{r.parent, r.leaf, std::nullopt}});
            return;
        case io::FileOp::write: {
            NodeId id = nodeOfFd(call.fd);
            if (id == no_node || call.bytes.empty()) return;
            Op op{Kind::write, id, call.offset};
            op.bytes.assign(call.bytes.begin(), call.bytes.end());
            log_.push_back(std::move(op));
            return;
        }
        case io::FileOp::truncate: {
            NodeId id = nodeOfFd(call.fd);
            if (id == no_node) return;
            log_.push_back(Op{Kind::truncate, id, call.offset});
            return;
        }
        case io::FileOp::sync:
        case io::FileOp::data_sync: {
            NodeId id = nodeOfFd(call.fd);
            if (id == no_node) return;
            log_.push_back(Op{Kind::sync, id});
            return;
        }
        case io::FileOp::change_mode: // permission bits are no content a crash can lose
            return;
        case io::FileOp::sync_range: // a write-back that promises nothing: only a sync does
            return;
        }
    }

    io::Runtime& rt_;
    std::mutex mutex_;
    std::vector<Node> nodes_;
    std::map<std::pair<dev_t, ino_t>, NodeId> by_inode_;
    std::vector<Op> log_;
    std::vector<ArmedFault> faults_;
    int faults_hit_ = 0;
    Resolved resolved_;
};

} // namespace quend::support
