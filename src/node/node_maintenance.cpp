// Backups and the integrity check: the two ways an operator reads the image
// whole, and the digest of a file that backups and transfers are named by.
//
// A backup is SQLite's "vacuum into" with the target path bound as a value,
// so no path can change the statement; SQLite refuses a target that already
// holds data, so a backup never overwrites anything. A backup reports
// success only once the file and the directory entry naming it are synced.
// It first makes sure the target's file system has room for the whole
// image, and a failed one leaves nothing it made behind: not the target,
// not the bytes it wrote into an empty one it was given, not SQLite's
// journal beside it.
//
// The integrity check reports and never repairs: it runs SQLite's own check
// of the image, then walks the batch chain over the journal from the newest
// applied anchor, slot by slot, loading and validating every payload on the
// way. A damaged image, chain or payload is a false flag in the report, not
// an error; only a node that can no longer trust its storage fails, and a
// follower without room for the copy it checks refuses. Offered
// the caller's lock, the check keeps it only for the chain walk: SQLite's
// check runs on a snapshot of the image taken under the lock (without the
// live connection, on a copy of the image taken under it), and the
// payloads are loaded without it; one that is gone by then is looked for
// again under the lock, where only a payload of a slot the journal still
// keeps counts as missing (a trim may have let the others go meanwhile).
//
// Side connections (an anchor's checkpoint, the snapshots of "hash" and
// "integrity") run without the caller's lock, so they live only while the
// image changes through SQLite alone, that is while the live connection is
// open: before it closes, every side connection is interrupted and closed,
// since a resync or an install may then delete the WAL or rewrite the image
// under them. Each is closed under the registry's mutex, so an interrupt
// never meets a closed handle.
#include <fcntl.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/digest.h"
#include "node/node.h"
#include "storage/applied_anchor.h"
#include "storage/chain.h"
#include "storage/durability.h"
#include "storage/wal.h"

namespace quend::node {

namespace {

constexpr std::size_t sha_chunk_bytes = 65536;

// A short-lived connection of the node's own over "current.db".
Result<sqlite::core::Db> openOwn(const Node& n) {
    return sqlite::core::Db::openWithOptions(n.db_path.c_str(), n.mmap_size, false);
}

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// fsync of the file at `path` and of the directory that names it.
Status syncBackup(io::Runtime& rt, const std::string& path) {
    {
        io::Fd file = QD_TRY_VALUE(rt.openFile(nullptr, path.c_str(), O_RDONLY));
        QD_TRY(rt.sync(file));
    }
    io::Fd directory = QD_TRY_VALUE(rt.openDir(nullptr, parentOf(path).c_str()));
    return durability::directoryFsync(rt, directory);
}

inline constexpr std::uint64_t side_interrupt_ns = 5'000'000;

// A batch whose payload the check loads without the lock.
struct PayloadCheck {
    std::uint64_t slot = 0;
    command::TransactionBatch batch;
};

} // namespace

Status beginReadSnapshot(sqlite::core::Db& conn) {
    QD_TRY(conn.exec("begin"));
    // The read transaction starts with the first read.
    return conn.exec("select count(*) from sqlite_schema");
}

Result<sqlite::core::Db> Node::openSideConnection() {
    QD_ASSERT(db_open);
    {
        io::LockGuard g(side.mutex);
        if (side.count == side.capacity) return Error::SqliteBusy;
    }
    sqlite::core::Db conn = QD_TRY_VALUE(openOwn(*this));
    io::LockGuard g(side.mutex);
    if (side.count == side.capacity) return Error::SqliteBusy;
    side.open[side.count++] = conn.handle;
    return conn;
}

void Node::closeSideConnection(sqlite::core::Db& conn) {
    if (!conn.isOpen()) return;
    io::LockGuard g(side.mutex);
    for (std::size_t i = 0; i < side.count; i++) {
        if (side.open[i] != conn.handle) continue;
        side.open[i] = side.open[--side.count];
        break;
    }
    conn.close();
    side.changed.broadcast();
}

void Node::settleSideConnections() {
    io::LockGuard g(side.mutex);
    // A statement that starts after an interrupt clears it: the interrupt
    // is repeated until every connection is closed.
    while (side.count > 0) {
        for (std::size_t i = 0; i < side.count; i++)
            sqlite3_interrupt(side.open[i]);
        (void)side.changed.waitUntil(side.mutex, io->monotonicNanos() + side_interrupt_ns);
    }
}

bool Node::sideConnectionsOpen() {
    io::LockGuard g(side.mutex);
    return side.count > 0;
}

Result<Hash> fileSha256(io::Runtime& rt, const io::Fd& directory, const char* name) {
    io::Fd file = QD_TRY_VALUE(rt.openFile(&directory, name, O_RDONLY));
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[sha_chunk_bytes]);
    if (!chunk) return Error::OutOfMemory;
    digest::Sha256 sha;
    for (std::uint64_t offset = 0;;) {
        const std::size_t got = QD_TRY_VALUE(rt.readAt(file, {chunk.get(), sha_chunk_bytes}, offset));
        if (got == 0) break;
        sha.update({chunk.get(), got});
        offset += got;
    }
    return sha.finish();
}

namespace {

// What a backup may have to undo at `path`: whether it made the file, or
// was given an empty one, and which of SQLite's files beside it were there.
struct BackupLeftovers {
    io::Runtime& rt;
    std::string path;
    bool created = false;
    bool was_empty = false;
    std::array<bool, 2> beside_existed{};
    static constexpr const char* beside[2] = {"-journal", "-wal"};

    void note() {
        for (std::size_t i = 0; i < beside_existed.size(); i++) {
            auto there = rt.exists(nullptr, (path + beside[i]).c_str());
            beside_existed[i] = !there.ok() || there.value();
        }
        // The node makes the file, so that it knows the name is new and its
        // own to remove on failure; SQLite takes an empty file as a target.
        // A name that cannot be made is left for SQLite to refuse in its
        // own words.
        auto made = rt.openFile(nullptr, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        created = made.ok();
        if (created) return;
        auto given = rt.openFile(nullptr, path.c_str(), O_RDONLY);
        if (!given.ok()) return;
        auto st = rt.status(given.value());
        was_empty = st.ok() && S_ISREG(st.value().st_mode) && st.value().st_size == 0;
    }

    void undo() {
        if (created) {
            (void)rt.unlink(nullptr, path.c_str());
        } else if (was_empty) {
            if (auto given = rt.openFile(nullptr, path.c_str(), O_WRONLY); given.ok())
                (void)rt.truncate(given.value(), 0);
        } else {
            // The target held another's data, which SQLite refuses to write
            // over: a file beside it that came since is that owner's.
            return;
        }
        for (std::size_t i = 0; i < beside_existed.size(); i++)
            if (!beside_existed[i]) (void)rt.unlink(nullptr, (path + beside[i]).c_str());
    }
};

} // namespace

Status Node::backup(std::string_view target, const char* purpose) {
    // SQLite takes an empty name for a temporary file it deletes at once.
    if (target.empty()) return Error::BadParam;
    if (fatal_storage_error) return Error::StorageFailed;
    if (needs_resync) QD_TRY(resyncImage());
    saved_error_len = 0;
    sqlite::core::Db own;
    if (!db_open) {
        if (!QD_TRY_VALUE(imageExists())) return Error::NoDatabaseImage;
        own = QD_TRY_VALUE(openOwn(*this));
    }
    const std::string path(target);
    // A directory that cannot be opened is left for SQLite to refuse.
    if (auto parent = io->openDir(nullptr, parentOf(path).c_str()); parent.ok())
        QD_TRY(ensureRoom(purpose, parent.value(), parentOf(path), 1));
    sqlite::core::Db& conn = db_open ? db : own;
    BackupLeftovers leftovers{*io, path};
    leftovers.note();
    Status done = vacuumInto(conn, target);
    if (!done.ok()) {
        if (done.error() == Error::NoSpaceLeft) {
            const std::string text = "the disk holding " + parentOf(path) + " is full";
            saveMessage(text, SQLITE_FULL);
            done = Error::NoSpaceLeft;
        } else {
            saveErrorFrom(conn);
        }
        leftovers.undo();
        return done;
    }
    // A backup reported made survives a power cut: its bytes and its name.
    if (Status synced = syncBackup(*io, path); !synced.ok()) {
        leftovers.undo();
        return synced;
    }
    return okStatus();
}

void Node::holdForTest() {
    if (!test_maintenance_hold) return;
    (void)io->openFile(&dir, "maintenance-held", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    for (int i = 0; i < 12000; i++) {
        auto released = io->exists(&dir, "maintenance-release");
        if (!released.ok() || released.value()) break;
        io->sleepMillis(10);
    }
    (void)io->unlink(&dir, "maintenance-held");
}

Result<IntegrityReport> Node::integrityCheck(LockHandoff handoff) {
    if (fatal_storage_error) return Error::StorageFailed;
    if (needs_resync) QD_TRY(resyncImage());
    IntegrityReport report{false, true, true};

    sqlite::core::Db snapshot;
    // Without the live connection: the image as the lock holds it.
    std::optional<std::string> copy;
    if (handoff.offered() && db_open) {
        if (auto conn = openSideConnection(); conn.ok()) {
            snapshot = std::move(conn.value());
            if (!beginReadSnapshot(snapshot).ok()) closeSideConnection(snapshot);
        }
    } else if (handoff.offered() && scansCopyTheImage()) {
        if (auto exists = imageExists(); exists.ok() && exists.value()) {
            // A copy that does not fit is refused, not left to fill the disk.
            saved_error_len = 0;
            QD_TRY(ensureRoom("integrity", dir, directoryPath(), 1));
            if (auto copied = copyImageForScan(); copied.ok()) copy = std::move(copied.value());
        }
    }
    struct CopyRemoval {
        Node& node;
        std::optional<std::string>& copy;
        ~CopyRemoval() {
            if (copy) node.removeScanCopy();
        }
    } removal{*this, copy};
    if (!snapshot.isOpen() && !copy) {
        holdForTest();
        if (db_open) {
            auto checked = db.integrityCheckOk();
            report.sqlite_ok = checked.ok() && checked.value();
        } else if (auto exists = imageExists(); exists.ok()) {
            if (!exists.value()) {
                report.sqlite_ok = applied_slot == 0;
            } else if (auto own = openOwn(*this); own.ok()) {
                auto checked = own.value().integrityCheckOk();
                report.sqlite_ok = checked.ok() && checked.value();
            }
        }
    }

    std::uint64_t next = 1;
    std::uint64_t base_data_slot = 0;
    Hash running = chain::genesisChain(identity.database_id);
    if (auto anchor = applied_anchor::select(*io, journal->directory(), identity.database_id)) {
        next = anchor->global_slot + 1;
        base_data_slot = anchor->last_data_slot;
        running = anchor->last_chain;
    }
    // The payloads wait for the lock's release when it is offered.
    std::vector<PayloadCheck> later;
    // Commits reach the journal in the order they were learned, not in slot
    // order: each pass takes the slots that continue the walk, until a pass
    // finds none.
    for (bool found = true; found;) {
        found = false;
        auto it = journal->iterate(next);
        for (;;) {
            auto w = it.next();
            if (!w.ok()) {
                report.chain_ok = false;
                closeSideConnection(snapshot);
                return report;
            }
            if (!w.value()) break;
            if (w.value()->kind != protocol::WriteKind::commit || w.value()->commit.slot != next) continue;
            found = true;
            const std::uint64_t slot = next++;
            const Entry& entry = w.value()->commit.value;
            if (entry.isStop() || entry.command.kind != command::Kind::transaction_batch) continue;
            const command::TransactionBatch& batch = entry.command.transaction_batch;
            if (batch.database_id != identity.database_id || batch.base_data_slot != base_data_slot ||
                batch.base_chain_hash != running ||
                batch.result_chain_hash != chain::chainStep(running, batch))
                report.chain_ok = false;
            if (handoff.offered()) {
                later.push_back(PayloadCheck{slot, batch});
            } else {
                wal::PayloadView view{};
                if (!loadBatchPayload(batch, view).ok()) report.payloads_ok = false;
            }
            base_data_slot = slot;
            running = batch.result_chain_hash;
        }
    }
    if (!handoff.offered()) return report;

    const U128 database_id = identity.database_id;
    const std::uint32_t page = page_size;
    handoff.release(handoff.context);
    if (snapshot.isOpen()) {
        holdForTest();
        auto checked = snapshot.integrityCheckOk();
        report.sqlite_ok = checked.ok() && checked.value();
        closeSideConnection(snapshot);
    } else if (copy) {
        holdForTest();
        if (auto own = sqlite::core::Db::openWithOptions(copy->c_str(), 0, false); own.ok()) {
            auto checked = own.value().integrityCheckOk();
            report.sqlite_ok = checked.ok() && checked.value();
        }
        removeScanCopy();
        copy.reset();
    }
    std::vector<const PayloadCheck*> missing;
    for (const PayloadCheck& c : later) {
        auto bytes = store.load(c.batch.payload_hash);
        if (!bytes.ok() || !wal::validateBatchPayload(database_id, page, c.batch, bytes->span()).ok())
            missing.push_back(&c);
    }
    if (missing.empty()) return report;
    handoff.reacquire(handoff.context);
    for (const PayloadCheck* c : missing) {
        if (c->slot <= journal->trimmedThrough()) continue;
        wal::PayloadView view{};
        if (!loadBatchPayload(c->batch, view).ok()) report.payloads_ok = false;
    }
    return report;
}

} // namespace quend::node
