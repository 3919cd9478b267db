// State anchors, trims and reclaim: the checkpoint an anchor forces, the
// trim a lone voter proposes at its anchor, what reclaim drops and what it
// must keep, and a crash at every point of the way.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster_fixture.h"
#include "node_fixture.h"
#include "storage/applied_anchor.h"
#include "support/child.h"
#include "support/crash_model.h"
#include "support/files.h"
#include "support/filling_disk.h"
#include "support/sqlite_syncs.h"

namespace quend::node::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t acknowledged_rows = 6;

std::optional<applied_anchor::Anchor> anchorOf(Node& n) {
    return applied_anchor::select(*n.io, n.journal->directory(), n.identity.database_id);
}

bool payloadExists(const std::string& dir, const Hash& h) {
    return fs::exists(dir + "/payloads/" + std::string(payload_store::PayloadStore::pathOf(h).view()));
}

// The slot and payload of every batch the journal commits.
std::vector<std::pair<std::uint64_t, Hash>> committedBatches(Node& n) {
    std::vector<std::pair<std::uint64_t, Hash>> out;
    auto it = n.journal->iterate(0);
    for (;;) {
        auto w = it.next();
        EXPECT_TRUE(w.ok());
        if (!w.ok() || !w.value()) break;
        const types::Write& write = *w.value();
        if (write.kind != protocol::WriteKind::commit || write.commit.value.isStop() ||
            write.commit.value.command.kind != command::Kind::transaction_batch)
            continue;
        out.emplace_back(write.commit.slot, write.commit.value.command.transaction_batch.payload_hash);
    }
    it.close();
    return out;
}

void appendCommand(Node& n, const command::Command& c) {
    auto slot = n.log->append(*n.effects, c);
    ASSERT_TRUE(slot.ok()) << errorName(slot.error());
    auto consumed = n.consumeEffects();
    ASSERT_TRUE(consumed.ok()) << errorName(consumed.error());
}

void expectIntact(Node& n) {
    auto report = n.integrityCheck();
    ASSERT_TRUE(report.ok()) << errorName(report.error());
    EXPECT_TRUE(report.value().sqlite_ok);
    EXPECT_TRUE(report.value().chain_ok);
    EXPECT_TRUE(report.value().payloads_ok);
}

// The syncs and write-back steps the runtime makes on the image and its
// WAL, in order, and one of them failed on request.
struct WriteBacks {
    struct Seen {
        io::FileOp op;
        std::string file;
    };
    std::vector<Seen> seen;
    io::FileOp fail_op = io::FileOp::sync;
    const char* fail_file = nullptr; // none: nothing fails
    int fail_errno = 0;

    static io::FaultDecision hook(void* ctx, const io::FileOpCall& call) {
        if (call.done || (call.op != io::FileOp::sync && call.op != io::FileOp::sync_range)) return {};
        auto* w = static_cast<WriteBacks*>(ctx);
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", call.fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0) return {};
        const std::string file = fs::path(std::string(target, std::size_t(n))).filename().string();
        if (file != "current.db" && file != "current.db-wal") return {};
        w->seen.push_back({call.op, file});
        if (w->fail_file && call.op == w->fail_op && file == w->fail_file) return {w->fail_errno, SIZE_MAX};
        return {};
    }
    int count(io::FileOp op, const std::string& file) const {
        int n = 0;
        for (const Seen& s : seen)
            n += s.op == op && s.file == file;
        return n;
    }
    std::size_t first(io::FileOp op, const std::string& file) const {
        for (std::size_t i = 0; i < seen.size(); i++)
            if (seen[i].op == op && seen[i].file == file) return i;
        return seen.size();
    }
};

// The hook on a runtime for one scope.
class Watching {
  public:
    Watching(io::Runtime& rt, WriteBacks& w) : rt_(rt) { rt_.setFaultHook({&w, &WriteBacks::hook}); }
    ~Watching() { rt_.setFaultHook({}); }
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

  private:
    io::Runtime& rt_;
};

class AnchorTest : public NodeTest {
  protected:
    // A lone voter's directory whose journal has one sealed segment: three
    // rows written in it, then noops until it rotated, then three more rows
    // in the active segment. Built once per process, and on a memory file
    // system: its syncs prove nothing here, and on a disk the sixteen
    // thousand of them were most of each test's time.
    static void SetUpTestSuite() {
        templ = new support::CrashDir;
        OpenOptions o;
        o.directory = templ->pathOf("data");
        auto opened = Node::open(templ->rt, o);
        ASSERT_TRUE(opened.ok()) << errorName(opened.error());
        Node& n = *opened.value();
        write(n, "create table t(a)");
        for (int i = 1; i <= 3; i++)
            write(n, ("insert into t values (" + std::to_string(i) + ")").c_str());
        while (n.journal->segments().empty())
            appendCommand(n, command::Command::noop());
        for (int i = 4; i <= acknowledged_rows; i++)
            write(n, ("insert into t values (" + std::to_string(i) + ")").c_str());
    }
    static void TearDownTestSuite() {
        delete templ;
        templ = nullptr;
    }

    void useTemplate() {
        fs::remove_all(path);
        fs::copy(templ->pathOf("data"), path, fs::copy_options::recursive);
    }

    std::unique_ptr<Node> openWith(const OpenOptions& o) {
        auto n = Node::open(scratch.rt, o);
        EXPECT_TRUE(n.ok()) << errorName(n.error());
        return n.ok() ? std::move(n).value() : nullptr;
    }

    std::string segmentPath(std::uint64_t first_slot) const {
        return path + "/consensus/" + journal::segmentName(first_slot).data();
    }

    static inline support::CrashDir* templ = nullptr;
};

struct LoneAnchorTest : NodeTest {
    // A local node whose table t holds one row under its first anchor.
    std::unique_ptr<Node> openAnchored() {
        auto n = openLocal();
        if (!n) return nullptr;
        write(*n, "create table t(a)");
        write(*n, "insert into t values (1)");
        Status anchored = n->createStateAnchor();
        EXPECT_TRUE(anchored.ok());
        return anchored.ok() ? std::move(n) : nullptr;
    }
};

TEST_F(LoneAnchorTest, AnchorCheckpointsTheImageAndTrimsAtIt) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(a)");
    write(*n, "insert into t values (1), (2)");
    EXPECT_GT(support::fileSize(path + "/current.db-wal"), 0u);
    const std::uint64_t anchored = n->applied_slot;

    ASSERT_TRUE(n->createStateAnchor().ok());
    EXPECT_EQ(support::fileSize(path + "/current.db-wal"), 0u);
    EXPECT_EQ(n->durable_state_slot, anchored);
    EXPECT_EQ(n->durable_data_slot, n->last_data_slot);
    auto anchor = anchorOf(*n);
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->generation, 1u);
    EXPECT_EQ(anchor->global_slot, anchored);
    EXPECT_EQ(anchor->last_chain, n->last_chain);
    EXPECT_EQ(anchor->sqlite_page_count * anchor->sqlite_page_size, support::fileSize(path + "/current.db"));
    // The lone voter trimmed through its anchor, in the slot after it.
    EXPECT_EQ(n->trim_state.through_slot, anchored);
    EXPECT_EQ(n->trim_state.decision_slot, anchored + 1);
    EXPECT_EQ(n->applied_slot, anchored + 1);
    // "current.db" alone holds every row: nothing is left in the WAL.
    const std::string alone = scratch.pathOf("alone.db");
    fs::copy_file(path + "/current.db", alone);
    EXPECT_EQ(scalar(alone, "select count(*) from t"), 2);

    // The trim moved the applied slot, so the next anchor has something new:
    // it anchors at the trim's slot and trims through that.
    ASSERT_TRUE(n->createStateAnchor().ok());
    EXPECT_EQ(n->durable_state_slot, anchored + 1);
    EXPECT_EQ(anchorOf(*n)->generation, 2u);
    EXPECT_EQ(n->trim_state.through_slot, anchored + 1);
    EXPECT_EQ(n->applied_slot, anchored + 2);

    // Writes go on over the emptied WAL, and the image reopens from the anchor.
    write(*n, "insert into t values (3)");
    n.reset();
    n = openLocal();
    ASSERT_TRUE(n);
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 3);
    expectIntact(*n);
}

// The long part of an anchor copies into "current.db" only what its
// snapshot held: a write beside it stays in the WAL until the anchor, which
// then leaves the image whole.
TEST_F(LoneAnchorTest, PreparationCopiesOnlyItsSnapshot) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(a)");
    write(*n, "insert into t values (1), (2)");
    Node::AnchorPreparation prep;
    auto begun = n->beginAnchorPreparation(prep);
    ASSERT_TRUE(begun.ok()) << errorName(begun.error());
    ASSERT_TRUE(begun.value());
    EXPECT_EQ(n->preparing_anchor, &prep);
    write(*n, "insert into t values (3)");
    n->runAnchorPreparation(prep);
    EXPECT_GT(prep.copied_frames, 0u);
    // The copy stopped at the snapshot: the frames of the write beside it
    // are still only in the WAL.
    EXPECT_LT(prep.copied_frames, n->committed_frames);
    // The write beside it is still to copy.
    auto left = n->finishAnchorPreparation(prep);
    ASSERT_TRUE(left.ok()) << errorName(left.error());
    EXPECT_GT(left.value(), 0u);
    EXPECT_EQ(n->preparing_anchor, nullptr);
    EXPECT_EQ(n->durable_state_slot, 0u);

    const std::uint64_t anchored = n->applied_slot;
    ASSERT_TRUE(n->createStateAnchor().ok());
    EXPECT_EQ(n->durable_state_slot, anchored);
    EXPECT_EQ(support::fileSize(path + "/current.db-wal"), 0u);
    const std::string whole = scratch.pathOf("anchored.db");
    fs::copy_file(path + "/current.db", whole);
    EXPECT_EQ(scalar(whole, "select count(*) from t"), 3);
    expectIntact(*n);
}

// A member that stops after the long part and before the anchor reopens
// from its previous anchor over an image that already holds later pages of
// applied slots, and replays the journal over them.
TEST_F(LoneAnchorTest, PreparedImageWithoutItsAnchorReopens) {
    auto n = openAnchored();
    ASSERT_TRUE(n);
    write(*n, "insert into t values (2), (3)");
    write(*n, "delete from t where a = 1");
    Node::AnchorPreparation prep;
    auto begun = n->beginAnchorPreparation(prep);
    ASSERT_TRUE(begun.ok() && begun.value());
    write(*n, "insert into t values (4)");
    n->runAnchorPreparation(prep);
    EXPECT_GT(prep.copied_frames, 0u);
    ASSERT_TRUE(n->finishAnchorPreparation(prep).ok());
    n.reset();

    n = openLocal();
    ASSERT_TRUE(n);
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 3);
    EXPECT_EQ(liveScalar(*n, "select sum(a) from t"), 9);
    expectIntact(*n);
}

// The long part of an anchor writes the WAL and then the image back 1 MiB
// at a time, and syncs each once, after its steps: the WAL before the image
// takes its pages, as SQLite orders it. SQLite itself syncs neither file
// inside it, or a whole file would go to the disk at once ahead of the
// steps.
TEST_F(LoneAnchorTest, PreparationWritesBothFilesBackInStepsThenSyncsEachOnce) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(a)");
    write(*n, "with recursive c(i) as (select 1 union all select i + 1 from c where i < 4000) "
              "insert into t select randomblob(1000) from c");
    const std::uint64_t wal_bytes = support::fileSize(path + "/current.db-wal");
    ASSERT_GT(wal_bytes, 3u << 20);

    support::SqliteSyncs sqlite_syncs;
    WriteBacks w;
    Node::AnchorPreparation prep;
    {
        auto begun = n->beginAnchorPreparation(prep);
        ASSERT_TRUE(begun.ok() && begun.value());
        ASSERT_TRUE(prep.copier.isOpen());
        Watching watching(scratch.rt, w);
        n->runAnchorPreparation(prep);
    }
    EXPECT_EQ(sqlite_syncs.image(), 0);
    EXPECT_EQ(sqlite_syncs.wal(), 0);
    EXPECT_EQ(prep.copied_frames, n->committed_frames);
    const auto steps = [](std::uint64_t bytes) { return int((bytes + (1u << 20) - 1) >> 20); };
    const std::uint64_t image_bytes = support::fileSize(path + "/current.db");
    EXPECT_GT(image_bytes, 3u << 20);
    EXPECT_EQ(w.count(io::FileOp::sync_range, "current.db-wal"), steps(wal_bytes));
    EXPECT_EQ(w.count(io::FileOp::sync_range, "current.db"), steps(image_bytes));
    // Two whole-file syncs in all, one per file, each after its steps.
    EXPECT_EQ(w.count(io::FileOp::sync, "current.db-wal"), 1);
    EXPECT_EQ(w.count(io::FileOp::sync, "current.db"), 1);
    EXPECT_EQ(w.seen.size(), std::size_t(steps(wal_bytes) + steps(image_bytes) + 2));
    EXPECT_LT(w.first(io::FileOp::sync, "current.db-wal"), w.first(io::FileOp::sync_range, "current.db"));
    EXPECT_EQ(w.seen.back().op, io::FileOp::sync);
    EXPECT_EQ(w.seen.back().file, "current.db");

    auto left = n->finishAnchorPreparation(prep);
    ASSERT_TRUE(left.ok()) << errorName(left.error());
    EXPECT_EQ(left.value(), 0u);
    ASSERT_TRUE(n->createStateAnchor().ok());
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 4000);
    expectIntact(*n);
}

// A write-back the disk refused in the long part of an anchor, at whichever
// step, fails the node as a failed journal sync does: the kernel reports
// it once, so a later sync of the image would find it clean. The anchor
// fails (also one that was waiting for the preparation), nothing is
// published, and the directory reopens from the previous anchor with every
// row.
TEST_F(LoneAnchorTest, FailedWriteBackFailsTheAnchorAndPublishesNothing) {
    struct Case {
        const char* name;
        io::FileOp op;
        const char* file;
        int err;
        Error expected;
        bool anchor_waits; // the anchor is asked for while the preparation runs
    };
    const Case cases[] = {
        {"a step of the WAL", io::FileOp::sync_range, "current.db-wal", EIO, Error::InputOutput, false},
        {"the sync of the WAL", io::FileOp::sync, "current.db-wal", EIO, Error::InputOutput, false},
        {"a step of the image", io::FileOp::sync_range, "current.db", EIO, Error::InputOutput, false},
        {"the sync of the image", io::FileOp::sync, "current.db", ENOSPC, Error::NoSpaceLeft, false},
        {"a step of the image, an anchor waiting", io::FileOp::sync_range, "current.db", EIO,
         Error::InputOutput, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        auto n = openAnchored();
        ASSERT_TRUE(n);
        const std::uint64_t generation = anchorOf(*n)->generation;
        write(*n, "insert into t values (2), (3)");

        WriteBacks w;
        w.fail_op = c.op;
        w.fail_file = c.file;
        w.fail_errno = c.err;
        Node::AnchorPreparation prep;
        {
            auto begun = n->beginAnchorPreparation(prep);
            ASSERT_TRUE(begun.ok() && begun.value());
            Watching watching(scratch.rt, w);
            if (c.anchor_waits) {
                std::thread runner([&] { n->runAnchorPreparation(prep); });
                Status anchored = n->createStateAnchor();
                runner.join();
                ASSERT_FALSE(anchored.ok());
                EXPECT_EQ(anchored.error(), c.expected);
            } else {
                n->runAnchorPreparation(prep);
            }
            auto finished = n->finishAnchorPreparation(prep);
            ASSERT_FALSE(finished.ok());
            EXPECT_EQ(finished.error(), c.expected);
        }
        EXPECT_TRUE(n->fatal_storage_error);
        Status again = n->createStateAnchor();
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(), Error::StorageFailed);
        EXPECT_EQ(anchorOf(*n)->generation, generation);
        EXPECT_EQ(n->durable_state_slot, anchorOf(*n)->global_slot);

        n.reset();
        n = openLocal();
        ASSERT_TRUE(n);
        EXPECT_EQ(anchorOf(*n)->generation, generation);
        EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 3);
        expectIntact(*n);
    }
}

// A checkpoint the disk has no room for is refused before it writes
// anything back, and loses nothing: the WAL keeps every page. The anchor
// fails as a full disk, the node goes on, and anchors once there is room.
TEST_F(LoneAnchorTest, AnchorWithoutRoomFailsAndTheNodeGoesOn) {
    auto n = openAnchored();
    ASSERT_TRUE(n);
    const std::uint64_t generation = anchorOf(*n)->generation;
    {
        // The image may not grow: the checkpoint of the rows below must.
        support::FillingDisk disk("current.db", sqlite3_int64(support::fileSize(path + "/current.db")));
        n->closeLiveDatabase();
        write(*n, "insert into t select randomblob(2000) from (with recursive c(i) as "
                  "(select 1 union all select i + 1 from c where i < 200) select i from c)");
        support::FillingDisk::filled = false;
        Status anchored = n->createStateAnchor();
        EXPECT_TRUE(support::FillingDisk::filled);
        ASSERT_FALSE(anchored.ok());
        EXPECT_EQ(anchored.error(), Error::NoSpaceLeft);
        EXPECT_FALSE(n->fatal_storage_error);
        EXPECT_EQ(anchorOf(*n)->generation, generation);
        n->closeLiveDatabase();
    }
    write(*n, "insert into t values (2)");
    ASSERT_TRUE(n->createStateAnchor().ok());
    EXPECT_EQ(anchorOf(*n)->generation, generation + 1);
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), 202);
    expectIntact(*n);
}

// An anchor asked for while a preparation runs waits for it, so no other
// checkpoint (nor a transfer pin's copy after it) meets the preparation's.
TEST_F(LoneAnchorTest, AnchorWaitsForARunningPreparation) {
    auto n = openLocal();
    ASSERT_TRUE(n);
    write(*n, "create table t(a)");
    write(*n, "insert into t values (1)");
    Node::AnchorPreparation prep;
    auto begun = n->beginAnchorPreparation(prep);
    ASSERT_TRUE(begun.ok() && begun.value());
    // A second preparation does not begin beside the first.
    Node::AnchorPreparation second;
    auto again = n->beginAnchorPreparation(second);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value());
    std::thread runner([&] { n->runAnchorPreparation(prep); });
    ASSERT_TRUE(n->createStateAnchor().ok());
    {
        io::LockGuard g(n->side.mutex);
        EXPECT_TRUE(prep.done);
    }
    runner.join();
    ASSERT_TRUE(n->finishAnchorPreparation(prep).ok());
    expectIntact(*n);
}

// An image rebuilt from genesis while older anchors stay on disk: the next
// anchor outranks them, so after the trim and reclaim through it the
// directory opens again from that anchor with every row.
TEST_F(LoneAnchorTest, AnchorAfterARebuildOutranksOlderOnes) {
    std::int64_t rows = 0;
    auto insert = [&](Node& n) {
        write(n, ("insert into t values (" + std::to_string(++rows) + ")").c_str());
    };
    {
        auto n = openLocal();
        ASSERT_TRUE(n);
        write(*n, "create table t(a)");
        for (int i = 0; i < 2; i++) {
            insert(*n);
            ASSERT_TRUE(n->createStateAnchor().ok());
        }
        ASSERT_EQ(anchorOf(*n)->generation, 2u);
    }
    fs::remove(path + "/current.db");
    auto n = openLocal();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->durable_state_slot, 0u); // rebuilt from genesis
    // Enough to seal the first segment, so that a trim through the next
    // anchor drops slots the older anchors name.
    while (n->journal->segments().empty())
        appendCommand(*n, command::Command::noop());
    const std::uint64_t sealed_last = n->journal->segments()[0].last_slot;
    insert(*n);
    ASSERT_TRUE(n->createStateAnchor().ok());
    EXPECT_EQ(anchorOf(*n)->generation, 3u);
    EXPECT_EQ(anchorOf(*n)->global_slot, n->durable_state_slot);
    EXPECT_GT(n->journal->retainedFirstSlot(), sealed_last);
    n.reset();

    n = openLocal();
    ASSERT_TRUE(n);
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), rows);
    expectIntact(*n);
}

class AnchorClusterTest : public NodeTest {
  protected:
    std::string dir1 = scratch.pathOf("n1"), dir2 = scratch.pathOf("n2");
    std::unique_ptr<Node> a, b;
    std::vector<Node*> nodes;

    void SetUp() override {
        for (std::uint32_t id : {1u, 2u}) {
            auto n = Node::open(scratch.rt, memberOptions(id == 1 ? dir1 : dir2, id, {1, 2}, 0x5eed));
            ASSERT_TRUE(n.ok()) << errorName(n.error());
            (id == 1 ? a : b) = std::move(n).value();
        }
        nodes = {a.get(), b.get()};
        elect(nodes);
    }
};

// A follower that has applied only the leader's noops has no image yet: the
// anchor succeeds and writes nothing. Its first batch makes it anchorable.
TEST_F(AnchorClusterTest, FollowerWithoutImageAnchorsNothing) {
    appendCommand(*a, command::Command::noop());
    deliver(nodes);
    ASSERT_GT(b->applied_slot, 0u);
    ASSERT_EQ(b->last_data_slot, 0u);
    ASSERT_FALSE(fs::exists(dir2 + "/current.db"));
    ASSERT_TRUE(b->createStateAnchor().ok());
    EXPECT_EQ(b->durable_state_slot, 0u);
    EXPECT_FALSE(anchorOf(*b));

    ASSERT_TRUE(a->bootstrapSchemaIfMissing().ok());
    deliver(nodes);
    ASSERT_GT(b->last_data_slot, 0u);
    ASSERT_TRUE(b->createStateAnchor().ok());
    EXPECT_EQ(b->durable_state_slot, b->applied_slot);
    ASSERT_TRUE(anchorOf(*b));
    EXPECT_EQ(anchorOf(*b)->global_slot, b->applied_slot);
}

// In a cluster the anchor proposes no trim, and with nothing newly applied
// a second anchor touches no file.
TEST_F(AnchorClusterTest, MemberAnchorLeavesTrimToTheServer) {
    ASSERT_TRUE(a->bootstrapSchemaIfMissing().ok());
    deliver(nodes);
    ASSERT_TRUE(a->exec("create table t(a)").ok());
    deliver(nodes);
    const std::uint64_t applied = b->applied_slot;
    ASSERT_TRUE(b->createStateAnchor().ok());
    EXPECT_EQ(b->applied_slot, applied);
    EXPECT_EQ(b->trim_state.through_slot, 0u);
    const auto applied0 = support::readFile(dir2 + "/consensus/APPLIED.1");
    const auto mtime = fs::last_write_time(dir2 + "/current.db");
    ASSERT_TRUE(b->createStateAnchor().ok());
    EXPECT_EQ(b->anchor_generation, 1u);
    EXPECT_FALSE(fs::exists(dir2 + "/consensus/APPLIED.0"));
    EXPECT_EQ(support::readFile(dir2 + "/consensus/APPLIED.1"), applied0);
    EXPECT_EQ(fs::last_write_time(dir2 + "/current.db"), mtime);
}

TEST_F(AnchorTest, TrimDropsWholeSegmentsAndSweepsTheirPayloads) {
    useTemplate();
    auto n = openLocal();
    ASSERT_TRUE(n);
    ASSERT_EQ(n->journal->segments().size(), 1u);
    const manifest::SegmentEntry sealed = n->journal->segments()[0];
    const auto batches = committedBatches(*n);
    ASSERT_GE(batches.size(), 8u); // bootstrap, create, six inserts

    ASSERT_TRUE(n->createStateAnchor().ok());
    EXPECT_GT(n->trim_state.through_slot, sealed.last_slot);
    EXPECT_TRUE(n->journal->segments().empty());
    EXPECT_FALSE(fs::exists(segmentPath(sealed.first_slot)));
    for (const auto& [slot, hash] : batches)
        EXPECT_EQ(payloadExists(path, hash), slot > sealed.last_slot) << "slot " << slot;
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), acknowledged_rows);
    expectIntact(*n);

    n.reset();
    n = openLocal();
    ASSERT_TRUE(n);
    EXPECT_EQ(liveScalar(*n, "select count(*) from t"), acknowledged_rows);
    expectIntact(*n);
}

// Retention and a transfer lease each hold the floor below the sealed
// segment: the trim is adopted but nothing is dropped until the hold goes.
TEST_F(AnchorTest, RetentionAndLeasesHoldTheFloor) {
    struct Case {
        const char* name;
        std::uint64_t retention_slots;
        bool lease;
    };
    for (const Case& c : {Case{"retention", 1'000'000, false}, Case{"lease", 0, true}}) {
        SCOPED_TRACE(c.name);
        useTemplate();
        OpenOptions o = localOptions();
        o.retention_slots = c.retention_slots;
        auto n = openWith(o);
        ASSERT_TRUE(n);
        const manifest::SegmentEntry sealed = n->journal->segments()[0];
        const auto batches = committedBatches(*n);
        command::TransferLease lease{};
        lease.lease_id = 7;
        lease.base_slot = 50;
        lease.configuration_id = 1;
        lease.receiver_id = 2;
        if (c.lease) {
            appendCommand(*n, command::Command::ofTransferLease(lease));
            ASSERT_EQ(n->trim_state.lease_count, 1u);
        }

        ASSERT_TRUE(n->createStateAnchor().ok());
        EXPECT_EQ(n->trim_state.through_slot, n->durable_state_slot);
        ASSERT_EQ(n->journal->segments().size(), 1u);
        EXPECT_TRUE(fs::exists(segmentPath(sealed.first_slot)));
        for (const auto& [slot, hash] : batches)
            EXPECT_TRUE(payloadExists(path, hash)) << "slot " << slot;

        if (c.lease) {
            appendCommand(*n, command::Command::ofLeaseComplete({lease.lease_id}));
        } else {
            n.reset();
            n = openLocal();
            ASSERT_TRUE(n);
        }
        ASSERT_TRUE(n->reclaim().ok());
        EXPECT_TRUE(n->journal->segments().empty());
        for (const auto& [slot, hash] : batches)
            EXPECT_EQ(payloadExists(path, hash), slot > sealed.last_slot) << "slot " << slot;
        expectIntact(*n);
    }
}

// A crash at each point of anchor and reclaim, in a child: the directory
// reopens with every acknowledged row and passes the integrity check, and
// the anchor after the next write completes the reclaim.
TEST_F(AnchorTest, CrashAtEveryPointRecovers) {
    for (const char* point : {"before_db_sync", "after_db_sync", "before_applied_write",
                              "after_applied_barrier", "before_segment_unlink", "after_segment_unlink",
                              "before_payload_gc_publish", "after_payload_gc_publish"}) {
        SCOPED_TRACE(point);
        useTemplate();
        auto outcome = support::runChild([&] {
            ::setenv("QUEND_FAILPOINT", point, 1);
            auto n = Node::open(scratch.rt, localOptions());
            if (!n.ok()) std::_Exit(2);
            (void)n.value()->createStateAnchor();
            std::_Exit(1); // not reached when the point fired
        });
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 137) << outcome.stderr_text;
        EXPECT_EQ(outcome.stderr_text, std::string("quend: failpoint '") + point + "' hit\n");

        auto n = openLocal();
        ASSERT_TRUE(n);
        EXPECT_EQ(liveScalar(*n, "select count(*) from t"), acknowledged_rows);
        expectIntact(*n);
        // An anchor published before the crash leaves nothing new to anchor
        // at reopen; the trim waits for the next write.
        write(*n, "insert into t values (7)");
        ASSERT_TRUE(n->createStateAnchor().ok());
        EXPECT_TRUE(n->journal->segments().empty());
        expectIntact(*n);
    }
}

} // namespace
} // namespace quend::node::testing
