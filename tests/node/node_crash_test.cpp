// Crashes at every fail point of the write and apply paths, in child
// processes: the directory reopens, a rebuild from the journal gives the
// same image byte for byte, and an acknowledged write is never lost.
#include <cstdlib>
#include <filesystem>

#include "node_fixture.h"
#include "support/child.h"
#include "support/files.h"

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

} // namespace
} // namespace quend::node::testing
