// Backups and the integrity check: a backup is an exact copy named by its
// file digest and never overwrites a file; the integrity check tells a
// damaged payload from a broken chain. Every copy of the image ("backup",
// "hash", a follower's scan copy) is refused up front without the room for
// it, and leaves nothing it made behind when it fails.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "cluster_fixture.h"
#include "codec/encoding.h"
#include "node_fixture.h"
#include "storage/chain.h"
#include "support/crash_model.h"
#include "support/files.h"
#include "support/filling_disk.h"

namespace quend::node::testing {
namespace {

namespace fs = std::filesystem;

// Every row of t in one text, in a fixed order.
constexpr const char* rows_sql =
    "select group_concat(a || ':' || quote(b), ',') from (select * from t order by a)";

std::string text(const std::string& db_path, const char* sql) {
    auto db = sqlite::core::Db::open(db_path.c_str());
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return {};
    auto stmt = db.value().prepare(sql);
    EXPECT_TRUE(stmt.ok());
    if (!stmt.ok() || !stmt.value().step().ok()) return {};
    return std::string(stmt.value().columnText(0));
}

std::string sha256sum(const std::string& file) {
    std::string command = "sha256sum '";
    for (char c : file)
        command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
    FILE* p = ::popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return {};
    char out[65] = {};
    EXPECT_EQ(std::fread(out, 1, 64, p), 64u);
    ::pclose(p);
    return std::string(out, 64);
}

std::string hexOf(const Hash& h) {
    std::array<char, 64> out;
    encoding::hexEncode(h, out);
    return std::string(out.data(), out.size());
}

// The batch of the journal's last commit that carries one.
command::TransactionBatch lastBatch(Node& n) {
    command::TransactionBatch last{};
    auto it = n.journal->iterate(0);
    for (;;) {
        auto w = it.next();
        EXPECT_TRUE(w.ok());
        if (!w.ok() || !w.value()) break;
        const Entry& e = w.value()->commit.value;
        if (w.value()->kind == protocol::WriteKind::commit && !e.isStop() &&
            e.command.kind == command::Kind::transaction_batch)
            last = e.command.transaction_batch;
    }
    it.close();
    return last;
}

class BackupTest : public NodeTest {
  protected:
    void SetUp() override {
        n = openLocal();
        ASSERT_TRUE(n);
        write(*n, "create table t(a integer primary key, b)");
        write(*n, "insert into t(b) values ('x'), (x'00ff'), (1.5), (null)");
        write(*n, "update t set b = 'y' where a = 1");
    }

    struct Report {
        bool sqlite_ok = false, chain_ok = false, payloads_ok = false;
        bool operator==(const Report&) const = default;
    };

    Report report() {
        auto r = n->integrityCheck();
        EXPECT_TRUE(r.ok()) << errorName(r.error());
        return r.ok() ? Report{r.value().sqlite_ok, r.value().chain_ok, r.value().payloads_ok} : Report{};
    }

    std::unique_ptr<Node> n;
};

TEST_F(BackupTest, CopyHoldsTheRowsAndIsNamedByItsDigest) {
    // A quote in the name: the path is bound, never part of the statement.
    const std::string target = scratch.pathOf("it's a copy.db");
    ASSERT_TRUE(n->backup(target).ok()) << n->savedError();
    EXPECT_EQ(text(target, rows_sql), text(path + "/current.db", rows_sql));
    EXPECT_EQ(text(target, rows_sql), "1:'y',2:X'00FF',3:1.5,4:NULL");

    auto digest = fileSha256(scratch.rt, scratch.dir, "it's a copy.db");
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(hexOf(digest.value()), sha256sum(target));

    // An existing target is refused and left as it was.
    write(*n, "insert into t(b) values ('later')");
    const auto before = support::readFile(target);
    auto again = n->backup(target);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), Error::SqliteError);
    EXPECT_FALSE(n->savedError().empty());
    EXPECT_EQ(support::readFile(target), before);
}

// Without the live connection the backup reads through a connection of its
// own; a node that has no image yet has nothing to back up.
TEST_F(BackupTest, WithoutLiveConnectionAndWithoutImage) {
    n->closeLiveDatabase();
    const std::string target = scratch.pathOf("offline.db");
    ASSERT_TRUE(n->backup(target).ok()) << n->savedError();
    EXPECT_EQ(text(target, rows_sql), "1:'y',2:X'00FF',3:1.5,4:NULL");

    std::string d1 = scratch.pathOf("n1"), d2 = scratch.pathOf("n2");
    auto a = Node::open(scratch.rt, memberOptions(d1, 1, {1, 2}, 0x5eed));
    auto b = Node::open(scratch.rt, memberOptions(d2, 2, {1, 2}, 0x5eed));
    ASSERT_TRUE(a.ok() && b.ok());
    elect({a.value().get(), b.value().get()});
    EXPECT_EQ(b.value()->backup(scratch.pathOf("none.db")).error(), Error::NoDatabaseImage);
    EXPECT_FALSE(fs::exists(scratch.pathOf("none.db")));
}

// A backup reported made is there after a power cut at any point from then
// on: its directory entry was synced. (SQLite writes the bytes behind the
// model's back, so the model holds the name and sees the syncs.)
TEST(BackupPowerCut, ReportedBackupSurvives) {
    support::CrashDir crash;
    const std::string dir = crash.pathOf("data");
    OpenOptions o;
    o.directory = dir;
    auto opened = Node::open(crash.rt, o);
    ASSERT_TRUE(opened.ok()) << errorName(opened.error());
    Node& n = *opened.value();
    for (const char* sql : {"create table t(a)", "insert into t values (1)"})
        ASSERT_TRUE(n.exec(sql).ok());
    support::CrashModel model(crash.rt, crash.path());
    ASSERT_TRUE(n.backup(crash.pathOf("copy.db")).ok()) << n.savedError();
    const std::size_t reported = model.opCount();
    ASSERT_TRUE(n.exec("insert into t values (2)").ok()); // more operations after the report
    const std::size_t last = model.opCount();

    const std::uint64_t seeds = support::crashSeeds(16);
    for (std::size_t k = reported; k <= last; k++) {
        for (std::uint64_t seed = 0; seed < seeds; seed++) {
            SCOPED_TRACE(::testing::Message() << "crash after " << k << " seed " << seed);
            support::CrashDir after;
            model.materialize(k, seed, after.path());
            EXPECT_TRUE(fs::exists(after.pathOf("copy.db")));
        }
    }
}

TEST_F(BackupTest, IntegrityFlagsTheDamagedPart) {
    EXPECT_EQ(report(), (Report{true, true, true}));

    // One flipped byte in the payload of the last batch.
    const Hash payload = lastBatch(*n).payload_hash;
    const std::string file =
        path + "/payloads/" + std::string(payload_store::PayloadStore::pathOf(payload).view());
    auto bytes = support::readFile(file);
    const auto original = bytes;
    bytes[bytes.size() / 2] ^= 0x01;
    support::writeFile(file, bytes);
    EXPECT_EQ(report(), (Report{true, true, false}));
    support::writeFile(file, original);
    EXPECT_EQ(report(), (Report{true, true, true}));

    // A commit in the journal whose batch, valid on its own, does not continue
    // the chain: same payload, a base chain hash that is not the applied one.
    command::TransactionBatch forged = lastBatch(*n);
    forged.base_data_slot = n->last_data_slot;
    forged.base_chain_hash[0] ^= 0x01;
    forged.result_chain_hash = chain::chainStep(forged.base_chain_hash, forged);
    const types::Write w =
        types::Write::ofCommit(Entry::ofCommand(command::Command::ofBatch(forged)), n->applied_slot + 1);
    ASSERT_TRUE(n->journal->appendWrites({&w, 1}).ok());
    ASSERT_TRUE(n->journal->sync().ok());
    EXPECT_EQ(report(), (Report{true, false, true}));
}

// A member that was opened and has been delivered nothing has no image and
// nothing that needs one.
TEST_F(BackupTest, EmptyMemberWithoutImageIsIntact) {
    auto m = Node::open(scratch.rt, memberOptions(scratch.pathOf("m"), 1, {1, 2}, 0x5eed));
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE(fs::exists(scratch.pathOf("m") + "/current.db"));
    auto r = m.value()->integrityCheck();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().ok());
}

// A caller's lock that is nothing: handed off, the node scans as a member's
// "hash" and "integrity" do (on a snapshot, or on a copy of the image).
LockHandoff lockNobodyHolds() {
    return {nullptr, [](void*) {}, [](void*) {}};
}

std::uint64_t sizeOrZero(const std::string& file) {
    std::error_code ignored;
    const auto size = fs::file_size(file, ignored);
    return ignored ? 0 : size;
}

// The scratch copies in the data directory, and what SQLite made beside them.
std::vector<std::string> scratchCopiesIn(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        for (const char* prefix : {remote_backup_prefix, scan_copy_prefix, content_hash_prefix})
            if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
}

// One way to copy the image, on a node with the live connection open (a
// leader's) or without it (a follower's, which copies the file first).
struct CopyCase {
    const char* purpose;
    bool live;
    std::uint64_t copies; // of the image, on the data directory's disk
};
constexpr CopyCase copy_cases[] = {
    {"backup", true, 1}, {"hash", true, 1}, {"hash", false, 2}, {"integrity", false, 1}};

class ImageCopyTest : public BackupTest {
  protected:
    void SetUp() override {
        BackupTest::SetUp();
        // A few hundred KiB of image, larger than any limit below.
        write(*n, "create table big(b blob)");
        write(*n, "with recursive c(i) as (select 1 union all select i + 1 from c where i < 400) "
                  "insert into big select randomblob(1000) from c");
    }

    Status copy(const CopyCase& c) {
        if (std::strcmp(c.purpose, "backup") == 0) return n->backup(target);
        if (std::strcmp(c.purpose, "hash") == 0) {
            auto hash = n->contentHash(lockNobodyHolds());
            return hash.ok() ? okStatus() : Status(hash.error());
        }
        auto report = n->integrityCheck(lockNobodyHolds());
        if (report.ok()) {
            EXPECT_TRUE(report.value().ok());
        }
        return report.ok() ? okStatus() : Status(report.error());
    }

    // The node as each case wants it; then what a copy of its image takes.
    std::uint64_t prepare(const CopyCase& c) {
        if (!c.live) {
            // As a follower holds it: every applied page in "current.db".
            EXPECT_TRUE(n->createStateAnchor().ok());
            n->closeLiveDatabase();
        }
        EXPECT_EQ(n->db_open, c.live);
        return sizeOrZero(path + "/current.db") + sizeOrZero(path + "/current.db-wal");
    }

    // Nothing failed the node: it writes on, and left no copy behind.
    void expectUnharmed() {
        EXPECT_FALSE(n->fatal_storage_error);
        EXPECT_TRUE(scratchCopiesIn(path).empty());
        write(*n, "insert into t(b) values ('after')");
    }

    std::string target = scratch.pathOf("copy.db");
};

// The room asked for is the copies' bytes and the headroom of the data
// directory's disk: one byte less is refused before anything is written,
// with a text that names the disk and the bytes; exactly that much copies.
TEST_F(ImageCopyTest, RefusedWithoutRoomForTheCopiesAndTheHeadroom) {
    for (const CopyCase& c : copy_cases) {
        SCOPED_TRACE(std::string(c.purpose) + (c.live ? " with the live connection" : " from a copy"));
        const std::uint64_t needs = c.copies * prepare(c) + scratch_headroom_bytes;
        const std::string where = std::strcmp(c.purpose, "backup") == 0 ? scratch.path() : path;
        n->test_free_space_bytes = needs - 1;
        Status refused = copy(c);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), Error::NoSpaceLeft);
        EXPECT_EQ(n->savedError(), "not enough free space for " + std::string(c.purpose) + " in " + where +
                                       ": needs " + std::to_string(needs) + " bytes, " +
                                       std::to_string(needs - 1) + " free");
        EXPECT_FALSE(fs::exists(target));
        expectUnharmed();

        const std::uint64_t needs_now = c.copies * prepare(c) + scratch_headroom_bytes;
        n->test_free_space_bytes = needs_now;
        EXPECT_TRUE(copy(c).ok()) << n->savedError();
        n->test_free_space_bytes.reset();
        fs::remove(target);
        expectUnharmed();
    }
}

// A copy that the disk fills part way is answered as a full disk and leaves
// nothing it made: no target or scratch copy, no journal SQLite left beside
// it, no bytes in the empty target it was given; and the node goes on.
TEST_F(ImageCopyTest, ACopyTheDiskFillsLeavesNothingItMade) {
    // Larger than SQLite's page cache, so the copy spills pages into the
    // file, behind a journal, before it commits.
    write(*n, "with recursive c(i) as (select 1 union all select i + 1 from c where i < 4000) "
              "insert into big select randomblob(1000) from c");
    for (bool given_empty : {false, true}) {
        SCOPED_TRACE(given_empty ? "an empty target given" : "a new target");
        if (given_empty) support::writeFile(target, "");
        {
            support::FillingDisk disk("copy.db", 64 * 1024);
            n->closeLiveDatabase(); // the next write opens it under the filling disk
            write(*n, "insert into t(b) values ('before')");
            support::FillingDisk::filled = false;
            Status done = n->backup(target);
            EXPECT_TRUE(support::FillingDisk::filled);
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.error(), Error::NoSpaceLeft);
            EXPECT_EQ(n->savedError(), "the disk holding " + scratch.path() + " is full");
            n->closeLiveDatabase();
        }
        EXPECT_EQ(fs::exists(target), given_empty);
        if (given_empty) {
            EXPECT_EQ(fs::file_size(target), 0u);
        }
        EXPECT_FALSE(fs::exists(target + "-journal"));
        EXPECT_FALSE(fs::exists(target + "-wal"));
        fs::remove(target);
        expectUnharmed();
    }
    for (bool live : {true, false}) {
        SCOPED_TRACE(live ? "hash with the live connection" : "hash from a copy");
        {
            support::FillingDisk disk(std::string(content_hash_prefix) + "1.db", 64 * 1024);
            n->closeLiveDatabase();
            write(*n, "insert into t(b) values ('before')");
            prepare({"hash", live, live ? 1u : 2u});
            support::FillingDisk::filled = false;
            auto hash = n->contentHash(lockNobodyHolds());
            EXPECT_TRUE(support::FillingDisk::filled);
            ASSERT_FALSE(hash.ok());
            EXPECT_EQ(hash.error(), Error::NoSpaceLeft);
            n->closeLiveDatabase();
        }
        expectUnharmed();
    }
}

// A follower's scan copy that meets a full disk: the hash answers that the
// disk is full, the partial copy is gone, and nothing failed the node.
struct FullDiskForScanCopy {
    int copy_fd = -1;
    bool failed = false;
    static io::FaultDecision hook(void* ctx, const io::FileOpCall& call) {
        auto* self = static_cast<FullDiskForScanCopy*>(ctx);
        if (call.op == io::FileOp::open && call.done && call.error == 0 && call.name &&
            std::strncmp(call.name, scan_copy_prefix, std::strlen(scan_copy_prefix)) == 0)
            self->copy_fd = call.fd;
        if (call.op != io::FileOp::write || call.done || call.fd != self->copy_fd) return {};
        // The first page lands; the disk is full after it.
        if (call.offset == 0) return {0, 4096};
        self->failed = true;
        return {ENOSPC, SIZE_MAX};
    }
};

TEST_F(ImageCopyTest, AFullDiskDuringAScanCopyIsAnsweredAsSuch) {
    prepare({"hash", false, 2});
    FullDiskForScanCopy full;
    scratch.rt.setFaultHook({&full, &FullDiskForScanCopy::hook});
    auto hash = n->contentHash(lockNobodyHolds());
    scratch.rt.setFaultHook({});
    EXPECT_TRUE(full.failed);
    ASSERT_FALSE(hash.ok());
    EXPECT_EQ(hash.error(), Error::NoSpaceLeft);
    expectUnharmed();
}

} // namespace
} // namespace quend::node::testing
