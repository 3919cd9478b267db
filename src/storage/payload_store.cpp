#include "storage/payload_store.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/saturating.h"
#include "codec/encoding.h"
#include "storage/durability.h"
#include "storage/stored_file.h"

namespace quend::payload_store {

namespace {

constexpr mode_t payloads_dir_mode = 0777;

// The fan-out directory and file name of a digest, NUL-terminated.
struct SplitName {
    char fanout[fanout_length + 1];
    char name[file_name_length + 1];
};

SplitName splitOf(const Digest& digest) {
    char hex[64];
    encoding::hexEncode(digest, hex);
    SplitName s;
    std::memcpy(s.fanout, hex, fanout_length);
    s.fanout[fanout_length] = '\0';
    std::memcpy(s.name, hex + fanout_length, file_name_length);
    s.name[file_name_length] = '\0';
    return s;
}

std::uint64_t subSaturating(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

// Opens a payload for reading; anything but a regular file at its name is a
// damaged payload.
Result<io::Fd> openPayload(io::Runtime& rt, const io::Fd& dir, const char* path) {
    return stored_file::openRegular(rt, dir, path, O_RDONLY, Error::PayloadCorrupt);
}

// Names the listings below collect: a fan-out directory holds at most a few
// thousand files, but the names are gathered first so that deleting never
// races the directory stream.
struct NameList {
    std::unique_ptr<char[][file_name_length + 1]> names;
    std::size_t count = 0;
    std::size_t capacity = 0;
    bool out_of_memory = false;

    bool add(const char* name) {
        if (count == capacity) {
            std::size_t grown = capacity == 0 ? 64 : capacity * 2;
            std::unique_ptr<char[][file_name_length + 1]> bigger(
                new (std::nothrow) char[grown][file_name_length + 1]);
            if (!bigger) {
                out_of_memory = true;
                return false;
            }
            if (count != 0) std::memcpy(bigger.get(), names.get(), count * (file_name_length + 1));
            names = std::move(bigger);
            capacity = grown;
        }
        std::memcpy(names[count], name, std::strlen(name) + 1);
        count++;
        return true;
    }
};

// Lists the entries of `dir` that are directories (want_dirs) or other
// entries, whose name has exactly `length` characters.
Status listNames(io::Runtime& rt, const io::Fd& dir, bool want_dirs, std::size_t length, NameList& out) {
    struct Ctx {
        bool want_dirs;
        std::size_t length;
        NameList* out;
    } ctx{want_dirs, length, &out};
    QD_TRY(rt.listDir(dir, &ctx, [](void* p, const char* name, bool is_dir) {
        auto* c = static_cast<Ctx*>(p);
        if (is_dir != c->want_dirs || std::strlen(name) != c->length) return true;
        return c->out->add(name);
    }));
    if (out.out_of_memory) return Error::OutOfMemory;
    return okStatus();
}

// Calls fn(ctx, fanout_dir, fanout_name, file_name) for every file with a
// 62-character name in every 2-character subdirectory; subdirectories that
// cannot be opened or listed are skipped.
template <class Fn> Status forEachPayloadFile(io::Runtime& rt, const io::Fd& dir, Fn&& fn) {
    NameList fanouts;
    QD_TRY(listNames(rt, dir, true, fanout_length, fanouts));
    for (std::size_t i = 0; i < fanouts.count; i++) {
        const char* fanout = fanouts.names[i];
        auto sub = rt.openDir(&dir, fanout);
        if (!sub.ok()) continue;
        NameList files;
        auto listed = listNames(rt, sub.value(), false, file_name_length, files);
        if (!listed.ok()) {
            if (listed.error() == Error::OutOfMemory) return listed.error();
            continue;
        }
        for (std::size_t j = 0; j < files.count; j++)
            fn(sub.value(), fanout, files.names[j]);
    }
    return okStatus();
}

// Stores bytes already known to hash to `digest`: put hashes them once, to
// learn their name, and putNamed once, to check it.
Result<Digest> storeHashed(PayloadStore& store, const Digest& digest, std::span<const std::uint8_t> bytes) {
    QD_ASSERT(store.rt != nullptr && store.dir.valid());
    io::Runtime& rt = *store.rt;
    auto existing = store.verify(digest);
    if (existing.ok()) {
        // Already stored and sound: never written twice. Its bytes were
        // synced before the link; its name is durable unless the link was
        // never followed by a sync of the fan-out directory that this store
        // saw succeed.
        if (store.synced_fanouts.test(digest[0])) return digest;
        SplitName s = splitOf(digest);
        io::Fd fan = QD_TRY_VALUE(rt.openDir(&store.dir, s.fanout));
        QD_TRY(durability::directoryFsync(rt, fan));
        store.synced_fanouts.set(digest[0]);
        return digest;
    }
    if (existing.error() == Error::PayloadCorrupt) {
        auto removed = store.remove(digest);
        if (!removed.ok() && removed.error() != Error::FileNotFound) return removed.error();
    } else if (existing.error() != Error::PayloadMissing) {
        return existing.error();
    }
    // The durable create makes the fan-out directory (syncing "payloads"
    // when it made it), links without replacing and syncs the fan-out.
    SplitName s = splitOf(digest);
    auto created = durability::durableCreateFile(rt, store.dir, s.fanout, s.name, bytes);
    // The create ends with the fan-out directory's sync; a failure before it
    // may have left a name linked there that is not durable.
    store.synced_fanouts.set(digest[0], created.ok());
    // verify found no sound file just now and callers serialise the store, so
    // a file under the name now is this create's: count it even when the
    // create failed after linking it (the directory sync), since a retry
    // finds it present and does not count it again.
    if (created.ok() || store.verify(digest).ok())
        store.retained_bytes = addSaturating(store.retained_bytes, bytes.size());
    if (!created.ok()) return created.error();
    return digest;
}

} // namespace

Result<PayloadStore> PayloadStore::init(io::Runtime& rt, const io::Fd& data_dir) {
    auto made = rt.makeDir(&data_dir, directory_name, payloads_dir_mode);
    if (!made.ok() && made.error() != Error::PathAlreadyExists) return made.error();
    PayloadStore store;
    store.rt = &rt;
    store.dir = QD_TRY_VALUE(rt.openDir(&data_dir, directory_name));
    QD_TRY(durability::syncDirectory(rt, data_dir));
    QD_TRY(durability::syncDirectory(rt, store.dir));
    store.retained_bytes = QD_TRY_VALUE(store.measureRetainedBytes());
    return store;
}

Digest PayloadStore::hashOf(std::span<const std::uint8_t> bytes) { return digest::sha256(bytes); }

Path PayloadStore::pathOf(const Digest& digest) {
    SplitName s = splitOf(digest);
    Path p;
    std::memcpy(p.text.data(), s.fanout, fanout_length);
    p.text[fanout_length] = '/';
    std::memcpy(p.text.data() + fanout_length + 1, s.name, file_name_length);
    p.text[path_length] = '\0';
    return p;
}

Result<Digest> PayloadStore::put(std::span<const std::uint8_t> bytes) {
    return storeHashed(*this, hashOf(bytes), bytes);
}

Result<Digest> PayloadStore::putNamed(const Digest& digest, std::span<const std::uint8_t> bytes) {
    if (hashOf(bytes) != digest) return Error::PayloadHashMismatch;
    return storeHashed(*this, digest, bytes);
}

Result<Bytes> PayloadStore::load(const Digest& digest) {
    QD_ASSERT(rt != nullptr && dir.valid());
    Path path = pathOf(digest);
    auto opened = openPayload(*rt, dir, path.c_str());
    if (!opened.ok()) return opened.error() == Error::FileNotFound ? Error::PayloadMissing : opened.error();
    io::Fd file = std::move(opened.value());
    std::uint64_t size = QD_TRY_VALUE(rt->size(file));
    if (size > SIZE_MAX) return Error::OutOfMemory;
    Bytes out;
    out.size = std::size_t(size);
    out.data.reset(new (std::nothrow) std::uint8_t[out.size == 0 ? 1 : out.size]);
    if (!out.data) return Error::OutOfMemory;
    std::size_t got = QD_TRY_VALUE(rt->readAt(file, {out.data.get(), out.size}, 0));
    if (got != out.size) return Error::PayloadCorrupt;
    if (hashOf(out.span()) != digest) return Error::PayloadCorrupt;
    return out;
}

Result<bool> PayloadStore::contains(const Digest& digest) {
    QD_ASSERT(rt != nullptr && dir.valid());
    Path path = pathOf(digest);
    return rt->exists(&dir, path.c_str());
}

Status PayloadStore::verify(const Digest& digest) {
    QD_ASSERT(rt != nullptr && dir.valid());
    Path path = pathOf(digest);
    auto opened = openPayload(*rt, dir, path.c_str());
    if (!opened.ok()) return opened.error() == Error::FileNotFound ? Error::PayloadMissing : opened.error();
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[verify_chunk_bytes]);
    if (!chunk) return Error::OutOfMemory;
    digest::Sha256 sha;
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t got = QD_TRY_VALUE(rt->readAt(opened.value(), {chunk.get(), verify_chunk_bytes}, offset));
        if (got == 0) break;
        sha.update({chunk.get(), got});
        offset += got;
    }
    if (sha.finish() != digest) return Error::PayloadCorrupt;
    return okStatus();
}

Status PayloadStore::remove(const Digest& digest) {
    QD_ASSERT(rt != nullptr && dir.valid());
    Path path = pathOf(digest);
    bool size_known = false;
    std::uint64_t size = 0;
    if (auto f = openPayload(*rt, dir, path.c_str()); f.ok()) {
        if (auto sz = rt->size(f.value()); sz.ok()) {
            size = sz.value();
            size_known = true;
        }
    }
    QD_TRY(rt->unlink(&dir, path.c_str()));
    if (size_known) retained_bytes = subSaturating(retained_bytes, size);
    return okStatus();
}

Status PayloadStore::sweepUnreachable(std::span<const Digest> keep) {
    QD_ASSERT(rt != nullptr && dir.valid());
    // A sorted copy of the keep set, so each file costs one binary search.
    std::unique_ptr<Digest[]> sorted(new (std::nothrow) Digest[keep.empty() ? 1 : keep.size()]);
    if (!sorted) return Error::OutOfMemory;
    std::copy(keep.begin(), keep.end(), sorted.get());
    std::sort(sorted.get(), sorted.get() + keep.size());
    return forEachPayloadFile(*rt, dir, [&](const io::Fd& sub, const char* fanout, const char* name) {
        char hex[64];
        std::memcpy(hex, fanout, fanout_length);
        std::memcpy(hex + fanout_length, name, file_name_length);
        Digest d;
        if (!encoding::hexDecode({hex, sizeof hex}, d)) return;
        if (std::binary_search(sorted.get(), sorted.get() + keep.size(), d)) return;
        bool size_known = false;
        std::uint64_t size = 0;
        if (auto f = openPayload(*rt, sub, name); f.ok()) {
            if (auto sz = rt->size(f.value()); sz.ok()) {
                size = sz.value();
                size_known = true;
            }
        }
        if (!rt->unlink(&sub, name).ok()) return; // left for the next sweep
        if (size_known) retained_bytes = subSaturating(retained_bytes, size);
    });
}

Result<std::uint64_t> PayloadStore::measureRetainedBytes() {
    QD_ASSERT(rt != nullptr && dir.valid());
    std::uint64_t total = 0;
    QD_TRY(forEachPayloadFile(*rt, dir, [&](const io::Fd& sub, const char*, const char* name) {
        auto f = openPayload(*rt, sub, name);
        if (!f.ok()) return;
        if (auto sz = rt->size(f.value()); sz.ok()) total = addSaturating(total, sz.value());
    }));
    return total;
}

void PayloadStore::deinit() {
    dir.reset();
    rt = nullptr;
}

} // namespace quend::payload_store
