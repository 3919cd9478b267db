// A leader's own upkeep beside its duties, on three serve_host members: a
// state anchor, "hash" and "integrity" each have a long part (copying and
// syncing the image, scanning it), and the member must go on answering and
// replicating while that part runs. The members run with the test hold:
// the long part waits for the file "maintenance-release" in the member's
// data directory, after creating "maintenance-held" there, so a test can
// look at the member in the middle of it without guessing how long it
// takes.
//
// - An anchor held in its long part: the leader answers "status" and a write
//   is committed; once released, the anchor is durable and the image checks.
// - "hash" and "integrity" held in their scan, on the leader and on a
//   follower: the member answers "status" and a write is applied on it; the
//   hash names the slot its image was taken at, and its digest equals
//   another member's at that slot.
// - Without room on the disk for a copy of the image: a follower's "hash"
//   and "integrity", which copy it, are refused as a full disk, and the
//   follower goes on applying.
//
// Every wait is for a state, bounded by a limit the run's time scale
// stretches; every process is stopped on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/process_cluster.h"
#include "support/time_scale.h"
#include "support/wait_for.h"

namespace quend::server {
namespace {

using namespace std::chrono_literals;
using support::ProcessCluster;

const std::string status_request = R"({"op":"status"})";

bool fileExists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

void touch(const std::string& path) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
}

std::string heldPath(ProcessCluster& cluster, std::size_t i) {
    return cluster.dataDir(i) + "/maintenance-held";
}
std::string releasePath(ProcessCluster& cluster, std::size_t i) {
    return cluster.dataDir(i) + "/maintenance-release";
}

void releaseAll(ProcessCluster& cluster) {
    for (std::size_t i = 0; i < cluster.size(); i++)
        touch(releasePath(cluster, i));
}

// Holds the next long part of member `i` again.
void holdAgain(ProcessCluster& cluster, std::size_t i) {
    std::remove(releasePath(cluster, i).c_str());
    std::remove(heldPath(cluster, i).c_str());
}

std::optional<std::uint64_t> statusField(ProcessCluster& cluster, std::size_t i, const char* name) {
    auto status = cluster.callJson(i, status_request);
    if (!status.ok()) return std::nullopt;
    return support::u64Field(status.value(), name);
}

bool answeredOk(const std::string& text) { return text.rfind(R"({"ok":true)", 0) == 0; }

class ClusterMaintenance : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.startAll()) << cluster.log(0);
        auto found = cluster.awaitLeader();
        ASSERT_TRUE(found.has_value());
        leader = *found;
        // A call the member cannot answer while it is held must not hang
        // the test: it fails once this bound has passed.
        cluster.setCallLimit(std::uint64_t(support::scaled(15000ms).count()));
    }
    void TearDown() override {
        releaseAll(cluster);
        cluster.stopAll();
    }

    // The member's "status" answered while its long part is held: the
    // answer's applied slot, or nullopt when it did not answer.
    std::optional<std::uint64_t> appliedWhileHeld() { return appliedWhileHeld(leader); }
    std::optional<std::uint64_t> appliedWhileHeld(std::size_t member) {
        EXPECT_TRUE(support::waitFor(20000ms, [&] { return fileExists(heldPath(cluster, member)); }));
        auto applied = statusField(cluster, member, "applied_slot");
        EXPECT_TRUE(applied.has_value()) << "the held member did not answer \"status\"";
        EXPECT_TRUE(fileExists(heldPath(cluster, member)) && !fileExists(releasePath(cluster, member)));
        return applied;
    }

    support::ScratchDir dir;
    ProcessCluster cluster{
        dir, {{1}, {2}, {3}}, {"--insecure-test-tcp", "--enable-failpoints", "--maintenance-hold"}};
    std::size_t leader = 0;
};

TEST_F(ClusterMaintenance, AnchorLeavesTheLeaderAnsweringAndCommitting) {
    support::SessionWriter writer(cluster);
    // The first batch makes every member's first anchor due.
    ASSERT_TRUE(answeredOk(writer.write("create table t(k integer primary key, v text)")));
    auto applied = appliedWhileHeld();
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(statusField(cluster, leader, "durable_state_slot"), std::optional<std::uint64_t>(0));

    // Consensus goes on beside the held anchor: a write is chosen and
    // applied on the member whose anchor is held.
    ASSERT_TRUE(answeredOk(writer.write("insert into t(v) values ('beside the anchor')")));
    EXPECT_TRUE(support::waitFor(20000ms, [&] {
        auto now = statusField(cluster, leader, "applied_slot");
        return now && *now > *applied;
    }));
    EXPECT_EQ(statusField(cluster, leader, "durable_state_slot"), std::optional<std::uint64_t>(0));

    releaseAll(cluster);
    std::uint64_t durable = 0;
    EXPECT_TRUE(support::waitFor(20000ms, [&] {
        durable = statusField(cluster, leader, "durable_state_slot").value_or(0);
        return durable > *applied;
    }));
    auto integrity = cluster.call(leader, R"({"op":"integrity"})");
    ASSERT_TRUE(integrity.ok());
    EXPECT_EQ(integrity.value(), R"({"ok":true,"sqlite_ok":true,"chain_ok":true,"payloads_ok":true})");
}

TEST_F(ClusterMaintenance, HashAndIntegrityScanBesideWrites) {
    releaseAll(cluster);
    support::SessionWriter writer(cluster);
    ASSERT_TRUE(answeredOk(writer.write("create table t(k integer primary key, v text)")));
    // Enough rows that the copy of "hash" runs past SQLite's progress
    // interval, where it lets the lock go.
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(answeredOk(writer.write("with recursive c(i) as (select 1 union all select i + 1 from c "
                                            "where i < 1000) insert into t(v) select 'row ' || i from c")));
    const std::size_t follower = (leader + 1) % cluster.size();

    // On the leader the scan reads a snapshot of its live connection; on a
    // follower, which applies batches to the image directly, a copy of the
    // image taken under the lock, while the batches go on landing.
    struct Case {
        const char* request;
        const char* write;
        bool hash;
        bool on_follower;
    };
    const Case cases[] = {
        {R"({"op":"hash"})", "insert into t(v) values ('beside the hash')", true, false},
        {R"({"op":"integrity"})", "insert into t(v) values ('beside the check')", false, false},
        {R"({"op":"hash"})", "insert into t(v) values ('beside a follower''s hash')", true, true},
        {R"({"op":"integrity"})", "insert into t(v) values ('beside a follower''s check')", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + (c.on_follower ? " on a follower" : " on the leader"));
        const std::size_t member = c.on_follower ? follower : leader;
        // Another member that applied the last batch holds the content the
        // scan must show: only batches change the image and the chain, and
        // no batch is written until the scan's image is taken.
        const std::size_t other = c.on_follower ? leader : follower;
        const std::uint64_t last_batch = statusField(cluster, leader, "applied_slot").value_or(0);
        ASSERT_TRUE(support::waitFor(20000ms, [&] {
            return statusField(cluster, member, "applied_slot").value_or(0) >= last_batch &&
                   statusField(cluster, other, "applied_slot").value_or(0) >= last_batch;
        }));
        auto expected = cluster.callJson(other, R"({"op":"hash"})");
        ASSERT_TRUE(expected.ok());
        holdAgain(cluster, member);
        std::atomic<bool> answered{false};
        Result<std::string> answer = Error::Unexpected;
        std::thread scan([&] {
            answer = cluster.call(member, c.request);
            answered.store(true);
        });
        ASSERT_TRUE(appliedWhileHeld(member).has_value());
        // A write lands beside the held scan and is applied on its member.
        auto written = json::Document::parseText(writer.write(c.write));
        const auto write_slot = written.ok() ? support::u64Field(written.value(), "slot") : std::nullopt;
        EXPECT_TRUE(write_slot.has_value());
        EXPECT_TRUE(support::waitFor(20000ms, [&] {
            return statusField(cluster, member, "applied_slot").value_or(0) >= write_slot.value_or(0);
        }));
        EXPECT_FALSE(answered.load()) << "the scan ended while it was held";
        releaseAll(cluster);
        scan.join();
        ASSERT_TRUE(answer.ok());
        if (c.hash) {
            auto doc = json::Document::parseText(answer.value());
            ASSERT_TRUE(doc.ok()) << answer.value();
            const std::uint64_t at = support::u64Field(doc.value(), "applied_slot").value_or(0);
            EXPECT_GE(at, last_batch);
            EXPECT_LT(at, write_slot.value_or(0));
            EXPECT_EQ(support::stringField(doc.value(), "content"),
                      support::stringField(expected.value(), "content"));
            EXPECT_EQ(support::stringField(doc.value(), "chain"),
                      support::stringField(expected.value(), "chain"));
        } else {
            EXPECT_EQ(answer.value(), R"({"ok":true,"sqlite_ok":true,"chain_ok":true,"payloads_ok":true})");
        }
    }
}

class ClusterWithoutRoom : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.startAll()) << cluster.log(0);
        auto found = cluster.awaitLeader();
        ASSERT_TRUE(found.has_value());
        leader = *found;
    }
    void TearDown() override { cluster.stopAll(); }

    support::ScratchDir dir;
    // Every disk reports 4 KiB free to the checks before a copy.
    ProcessCluster cluster{
        dir, {{1}, {2}, {3}}, {"--insecure-test-tcp", "--enable-failpoints", "--free-space-bytes", "4096"}};
    std::size_t leader = 0;
};

TEST_F(ClusterWithoutRoom, AFollowersScansAreRefusedAndItFollowsOn) {
    support::SessionWriter writer(cluster);
    ASSERT_TRUE(answeredOk(writer.write("create table t(k integer primary key, v text)")));
    ASSERT_TRUE(answeredOk(writer.write("insert into t(v) values ('first')")));
    const std::size_t follower = (leader + 1) % cluster.size();
    const std::uint64_t written = statusField(cluster, leader, "applied_slot").value_or(0);
    ASSERT_TRUE(support::waitFor(
        20000ms, [&] { return statusField(cluster, follower, "applied_slot").value_or(0) >= written; }));
    for (const char* op : {"hash", "integrity"}) {
        SCOPED_TRACE(op);
        auto answer = cluster.call(follower, std::string(R"({"op":")") + op + R"("})");
        ASSERT_TRUE(answer.ok());
        const std::string refusal = std::string(R"({"ok":false,"error":"disk_full","message":"not enough )") +
                                    "free space for " + op + " in " + cluster.dataDir(follower) + ": needs ";
        EXPECT_EQ(answer.value().rfind(refusal, 0), 0u) << answer.value();
    }
    // The leader checks its live connection's snapshot: nothing to copy.
    auto checked = cluster.call(leader, R"({"op":"integrity"})");
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(checked.value(), R"({"ok":true,"sqlite_ok":true,"chain_ok":true,"payloads_ok":true})");

    auto next = json::Document::parseText(writer.write("insert into t(v) values ('after the refusals')"));
    const auto slot = next.ok() ? support::u64Field(next.value(), "slot") : std::nullopt;
    ASSERT_TRUE(slot.has_value());
    EXPECT_TRUE(support::waitFor(
        20000ms, [&] { return statusField(cluster, follower, "applied_slot").value_or(0) >= *slot; }));
    for (std::size_t i = 0; i < cluster.size(); i++)
        EXPECT_TRUE(cluster.running(i)) << i;
}

} // namespace
} // namespace quend::server
