// Crashes at every fail point of the write and apply paths, in child
// processes: the directory reopens, a rebuild from the journal gives the
// same image byte for byte, and an acknowledged write is never lost. And
// power cuts, on the storage crash model, of a data directory that is
// created by its first open and of a follower that writes chosen batches
// into its image.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "cluster_fixture.h"
#include "node_fixture.h"
#include "support/child.h"
#include "support/crash_model.h"
#include "support/files.h"
#include "support/heap_retention.h"

namespace quend::node::testing {
namespace {

namespace fs = std::filesystem;

class NodeCrashTest : public NodeTest {
  protected:
    // Runs `body` in a child with `point` armed; it must die there.
    template <class F> void crashAt(const char* point, F&& body) {
        auto outcome = support::runChild([&] {
            ::setenv("QUEND_FAILPOINT", point, 1);
            body();
            std::_Exit(1); // not reached when the point fired
        });
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 137) << outcome.stderr_text;
        EXPECT_EQ(outcome.stderr_text, std::string("quend: failpoint '") + point + "' hit\n");
    }

    // Reopens, checks the acknowledged rows, closes, and compares the image
    // with a rebuild in a fresh directory.
    void checkRecovered(const std::string& dir, const OpenOptions& base, std::int64_t acknowledged) {
        OpenOptions o = base;
        o.directory = dir;
        {
            auto n = Node::open(scratch.rt, o);
            ASSERT_TRUE(n.ok()) << errorName(n.error());
        }
        EXPECT_GE(scalar(dir + "/current.db", "select count(*) from t"), acknowledged);
        const std::string fresh = scratch.pathOf("rebuild-" + std::to_string(rebuilds_++));
        copyForRebuild(dir, fresh);
        const std::string image = fresh + "/current.db";
        o.directory = fresh;
        {
            auto n = Node::open(scratch.rt, o);
            ASSERT_TRUE(n.ok()) << errorName(n.error());
        }
        EXPECT_EQ(support::readFile(dir + "/current.db"), support::readFile(image));
        fs::remove_all(fresh);
    }

    int rebuilds_ = 0;
};

// The points a single voter's write passes.
TEST_F(NodeCrashTest, WritePathPoints) {
    for (const char* point : {"after_accept_append", "after_accept_sync", "after_commit_sync_before_apply",
                              "before_payload_sync", "after_payload_sync"}) {
        SCOPED_TRACE(point);
        fs::remove_all(path);
        {
            auto n = openLocal();
            ASSERT_TRUE(n);
            write(*n, "create table t(a)");
            write(*n, "insert into t values (1)");
        }
        crashAt(point, [&] {
            auto n = Node::open(scratch.rt, localOptions());
            if (!n.ok()) std::_Exit(2);
            (void)n.value()->exec("insert into t values (2)");
        });
        checkRecovered(path, localOptions(), 1);
        // The node still takes writes after the crash.
        auto n = openLocal();
        ASSERT_TRUE(n);
        write(*n, "insert into t values (3)");
    }
}

// A trim chosen on a single voter stores its TRIM file between the points.
TEST_F(NodeCrashTest, TrimFilePoints) {
    for (const char* point : {"before_trim_file", "after_trim_file"}) {
        SCOPED_TRACE(point);
        fs::remove_all(path);
        {
            auto n = openLocal();
            ASSERT_TRUE(n);
            write(*n, "create table t(a)");
            write(*n, "insert into t values (1)");
        }
        crashAt(point, [&] {
            auto n = Node::open(scratch.rt, localOptions());
            if (!n.ok()) std::_Exit(2);
            Node& node = *n.value();
            command::TrimRecord t{};
            t.through_slot = node.applied_slot;
            t.configuration_id = 1;
            t.history_hash = node.history_hash;
            if (!node.log->append(*node.effects, command::Command::ofTrim(t)).ok()) std::_Exit(3);
            (void)node.consumeEffects();
        });
        checkRecovered(path, localOptions(), 1);
    }
}

// Every file under `dir` with its bytes.
std::map<std::string, support::Bytes> snapshot(const std::string& dir) {
    std::map<std::string, support::Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = support::readFile(e.path());
    return files;
}

// A journal that lost synced records, in each way a directory can lose
// them after 300 acknowledged writes with an anchor after the 200th: every
// open either refuses and changes nothing on disk, or shows every row.
TEST_F(NodeTest, LostJournalNeverErasesAcknowledgedRows) {
    constexpr int acknowledged = 300;
    const std::string templ = scratch.pathOf("template");
    {
        OpenOptions o = localOptions();
        o.directory = templ;
        auto opened = Node::open(scratch.rt, o);
        ASSERT_TRUE(opened.ok()) << errorName(opened.error());
        Node& n = *opened.value();
        write(n, "create table t(a)");
        for (int i = 1; i <= acknowledged; i++) {
            write(n, ("insert into t values (" + std::to_string(i) + ")").c_str());
            if (i == 200) ASSERT_TRUE(n.createStateAnchor().ok());
        }
    }
    auto segment = [](const std::string& dir) {
        return dir + "/consensus/" + journal::segmentName(1).data();
    };
    struct Case {
        const char* name;
        void (*damage)(const std::string& dir, const std::string& segment);
    } cases[] = {
        {"journal directory removed",
         [](const std::string& dir, const std::string&) { fs::remove_all(dir + "/consensus"); }},
        {"active segment emptied",
         [](const std::string&, const std::string& seg) { fs::resize_file(seg, 0); }},
        {"active segment cut below its header",
         [](const std::string&, const std::string& seg) { fs::resize_file(seg, 40); }},
        {"active segment removed", [](const std::string&, const std::string& seg) { fs::remove(seg); }},
        {"active segment cut by 4000 bytes",
         [](const std::string&, const std::string& seg) { fs::resize_file(seg, fs::file_size(seg) - 4000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        fs::copy(templ, path, fs::copy_options::recursive);
        c.damage(path, segment(path));
        for (int attempt = 0; attempt < 2; attempt++) {
            const auto before = snapshot(path);
            ::testing::internal::CaptureStderr();
            auto n = Node::open(scratch.rt, localOptions());
            const std::string log = ::testing::internal::GetCapturedStderr();
            if (n.ok()) {
                EXPECT_EQ(liveScalar(*n.value(), "select count(*) from t"), acknowledged);
                auto report = n.value()->integrityCheck();
                ASSERT_TRUE(report.ok());
                EXPECT_TRUE(report.value().ok());
                continue;
            }
            EXPECT_TRUE(n.error() == Error::CorruptJournal || n.error() == Error::StateMismatch)
                << errorName(n.error());
            EXPECT_NE(log.find("nothing was changed"), std::string::npos) << log;
            EXPECT_TRUE(snapshot(path) == before) << "the refused open changed the directory";
        }
    }
}

// A new application opens a data directory that does not exist yet (nor
// does its parent), creates a table and inserts rows, each acknowledged
// when exec returns. A power cut at any moment after the first
// acknowledgement reopens the same directory with every acknowledged
// statement in it, never a new empty database in its place.
TEST(NodePowerCut, AFreshDirectoryKeepsEveryAcknowledgedWrite) {
    support::CrashDir crash;
    support::CrashModel model(crash.rt, crash.path());
    OpenOptions o;
    o.directory = crash.pathOf("app/data");
    o.node_id = 1;
    const char* statements[] = {"create table t(a)", "insert into t values (1)", "insert into t values (2)"};
    std::vector<std::size_t> acknowledged; // crash points from which each statement must be there
    {
        auto opened = Node::open(crash.rt, o);
        ASSERT_TRUE(opened.ok()) << errorName(opened.error());
        for (const char* sql : statements) {
            auto r = opened.value()->exec(sql);
            ASSERT_TRUE(r.ok()) << sql << ": " << errorName(r.error());
            acknowledged.push_back(model.opCount());
        }
    }
    const std::size_t last = model.opCount();

    support::CaseWatch watch("AFreshDirectoryKeepsEveryAcknowledgedWrite");
    io::Runtime rt;
    const std::uint64_t seeds = support::crashSeeds(4);
    int states = 0, gone = 0;
    for (std::size_t k = acknowledged[0]; k <= last; k++) {
        for (std::uint64_t seed = 0; seed < seeds; seed++) {
            SCOPED_TRACE(::testing::Message() << "crash after " << k << " seed " << seed);
            watch.at(seed);
            support::CrashDir after;
            model.materialize(k, seed, after.path());
            o.directory = after.pathOf("app/data");
            states++;
            if (!support::fileExists(o.directory + "/identity")) {
                gone++; // opening would make a new, empty database
                continue;
            }
            {
                auto opened = Node::open(rt, o);
                ASSERT_TRUE(opened.ok()) << errorName(opened.error());
            }
            std::int64_t rows = 0;
            for (std::size_t i = 1; i < acknowledged.size(); i++)
                rows += acknowledged[i] <= k ? 1 : 0;
            EXPECT_GE(scalar(o.directory + "/current.db", "select count(*) from t"), rows);
        }
    }
    std::printf("%d crash states, the data directory gone in %d\n", states, gone);
    EXPECT_EQ(gone, 0);
}

// A follower writes each chosen batch straight into "current.db", or
// rebuilds the image from its journal when its live connection was open
// (as a read does); neither waits for a sync of the journal, so the image
// may reach the disk ahead of the commits. After an anchor (so that the
// next open builds on the image instead of starting over), a power cut at
// any point must leave a directory that opens, with an image that SQLite
// reads: the journal has to vouch for every slot whose pages the image may
// hold.
TEST(NodePowerCut, AFollowerReopensAfterACutBetweenApplyAndSync) {
    constexpr U128 database_id = 0x5eed;
    const std::vector<std::uint32_t> ids = {1, 2, 3};
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "rebuilt after a live connection" : "applied offline");
        support::CrashDir crash, others;
        support::CrashModel model(crash.rt, crash.path());
        auto open = [&](io::Runtime& rt, const std::string& dir, std::uint32_t id) {
            auto n = Node::open(rt, memberOptions(dir, id, ids, database_id));
            EXPECT_TRUE(n.ok()) << errorName(n.error());
            return n.ok() ? std::move(n).value() : nullptr;
        };
        auto a = open(others.rt, others.pathOf("n1"), 1);
        auto b = open(crash.rt, crash.pathOf("n2"), 2);
        auto c = open(others.rt, others.pathOf("n3"), 3);
        ASSERT_TRUE(a && b && c);
        const std::vector<Node*> nodes = {a.get(), b.get(), c.get()};
        elect(nodes);
        ASSERT_TRUE(a->bootstrapSchemaIfMissing().ok());
        deliver(nodes);
        auto leaderWrite = [&](int row, bool rebuild) {
            if (rebuild) ASSERT_TRUE(b->openLiveDatabase().ok());
            const std::string sql =
                row < 0 ? "create table t(a, b)"
                        : "insert into t values (" + std::to_string(row) + ", zeroblob(3000))";
            auto r = a->exec(sql.c_str());
            ASSERT_TRUE(r.ok()) << errorName(r.error());
            deliver(nodes);
            ASSERT_EQ(b->applied_slot, a->applied_slot);
            ASSERT_EQ(b->needs_resync, rebuild);
            if (rebuild) ASSERT_TRUE(b->resyncImage().ok());
        };
        for (int row = -1; row < 3; row++)
            leaderWrite(row, false);
        ASSERT_TRUE(b->createStateAnchor().ok());
        const std::size_t first = model.opCount();
        for (int row = 3; row < 6; row++)
            leaderWrite(row, live);
        const std::size_t last = model.opCount();

        support::CaseWatch watch("AFollowerReopensAfterACutBetweenApplyAndSync");
        io::Runtime rt;
        // Each crash state opens a member, whose tables would otherwise be
        // faulted in afresh every time.
        support::keepFreedMemoryResident();
        // Under the sanitizers every crash point still runs, each with one
        // of the seeds in turn rather than all of them.
        const std::uint64_t seeds = support::crashSeeds(2);
        const bool every_seed = !builtWithSanitizers();
        for (std::size_t k = first; k <= last; k++) {
            for (std::uint64_t seed = every_seed ? 0 : k % seeds; seed < seeds;
                 seed += every_seed ? 1 : seeds) {
                SCOPED_TRACE(::testing::Message() << "crash after " << k << " seed " << seed);
                watch.at(seed);
                support::CrashDir after;
                model.materialize(k, seed, after.path());
                auto reopened = Node::open(rt, memberOptions(after.pathOf("n2"), 2, ids, database_id));
                ASSERT_TRUE(reopened.ok()) << errorName(reopened.error());
                auto report = reopened.value()->integrityCheck();
                ASSERT_TRUE(report.ok()) << errorName(report.error());
                EXPECT_TRUE(report.value().sqlite_ok);
                EXPECT_GE(scalar(after.pathOf("n2/current.db"), "select count(*) from t"), 3);
            }
        }
    }
}

} // namespace
} // namespace quend::node::testing
