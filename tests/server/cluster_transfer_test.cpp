// State transfer between real member processes on loopback: a standby kept
// down while the voters write past a whole journal segment, anchor and trim
// what it missed can no longer be fed from any journal; once restarted it
// asks for a snapshot, installs the image by transfer and ends with the
// same content as every voter. The members seal a segment after 1,024
// records (--test-segment-records) rather than 16,384: the same seal, anchor,
// trim and transfer follow from about a fifteenth of the synced writes.
//
// With QUEND_TRANSFER_MIB set, the same case fills the image to that many
// MiB first and prints how fast the standby received and installed it (a
// measured run, not a timed assertion).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/process_cluster.h"

namespace quend::server {
namespace {

using namespace std::chrono_literals;
using support::ProcessCluster;

#define QUEND_SKIP_LONG_CASES()                                                                              \
    if (!::quend::builtWithSanitizers()) {                                                                   \
    } else                                                                                                   \
        GTEST_SKIP() << "runs in the optimized build"

std::string exec(const std::string& sql) { return R"({"op":"exec","sql":")" + sql + R"("})"; }

class ClusterTransferTest : public testing::Test {
  protected:
    support::ScratchDir dir_;

    // The content digest of every running member, once all are equal
    // (within 60 s).
    static std::optional<std::string> agreedContent(ProcessCluster& cluster) {
        for (int round = 0; round < 1200; round++) {
            std::optional<std::string> content;
            bool same = true;
            for (std::size_t i = 0; i < cluster.size() && same; i++) {
                auto hash = cluster.callJson(i, R"({"op":"hash"})");
                auto c = hash.ok() ? support::stringField(hash.value(), "content") : std::nullopt;
                same = c && (!content || *content == *c);
                if (c) content = c;
            }
            if (same && content) return content;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
};

TEST_F(ClusterTransferTest, AStandbyBehindATrimInstallsByTransfer) {
    QUEND_SKIP_LONG_CASES();
    const char* mib_text = std::getenv("QUEND_TRANSFER_MIB");
    const int fill_mib = mib_text ? std::atoi(mib_text) : 0;
    constexpr std::uint64_t segment_records = 1024;
    ProcessCluster cluster(dir_, {{1}, {2}, {3}, {4, "standby"}},
                           {"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints",
                            "--retention-slots", "8", "--test-segment-records",
                            std::to_string(segment_records)});
    ASSERT_TRUE(cluster.startAll());
    support::SessionWriter writer(cluster);
    ASSERT_TRUE(
        support::contains(writer.write("create table t(x integer primary key, v blob)"), R"("ok":true)"));
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(
            support::contains(writer.write("insert into t(v) values (randomblob(100))"), R"("ok":true)"));
    ASSERT_TRUE(agreedContent(cluster));

    cluster.kill(3);
    auto leader = cluster.awaitLeader();
    ASSERT_TRUE(leader);
    auto write = [&](const std::string& sql) {
        return support::contains(writer.call(exec(sql)), R"("ok":true)");
    };
    for (int i = 0; i < fill_mib; i++)
        ASSERT_TRUE(write("insert into t(v) values (randomblob(1048000))")) << i;
    // Enough slots to seal a journal segment on every voter (two records
    // or more per slot).
    for (int i = 0; i < int(segment_records * 6 / 10); i++)
        ASSERT_TRUE(write("insert into t(v) values (randomblob(16))")) << i;

    // Anchors on every voter let the leader trim; reclaim then drops the
    // sealed segment on the leader.
    std::uint64_t retained_first = 0;
    for (int round = 0; round < 200 && retained_first <= 100; round++) {
        for (std::size_t i = 0; i < 3; i++)
            (void)cluster.call(i, R"({"op":"anchor"})");
        ASSERT_TRUE(write("insert into t(v) values (1)"));
        // The member the standby will ask: whichever leads now.
        for (std::size_t i = 0; i < 3; i++) {
            auto status = cluster.callJson(i, R"({"op":"status"})");
            if (!status.ok() || support::stringField(status.value(), "role") != "leader") continue;
            retained_first = support::u64Field(status.value(), "retained_first_slot").value_or(0);
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(retained_first, 100u) << "the leader never dropped the slots the standby lacks";

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(cluster.start(3));
    std::string state;
    for (int round = 0; round < 1200 && state != "installed"; round++) {
        auto status = cluster.callJson(3, R"({"op":"status"})");
        if (status.ok()) state = support::stringField(status.value(), "installation_state").value_or("");
        if (state != "installed") std::this_thread::sleep_for(50ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(state, "installed") << cluster.log(3);
    if (fill_mib > 0)
        std::printf("transfer of a %d MiB image: %.2f s from restart to installed, %.1f MiB/s\n", fill_mib,
                    seconds, fill_mib / seconds);
    EXPECT_TRUE(support::contains(cluster.log(0) + cluster.log(1) + cluster.log(2),
                                  "pinning transfer image for peer 4"));
    ASSERT_TRUE(write("insert into t(v) values (2)"));
    auto statusText = [&](std::size_t i) {
        auto text = cluster.call(i, R"({"op":"status"})");
        return text.ok() ? text.value() : std::string("no status");
    };
    EXPECT_TRUE(agreedContent(cluster)) << statusText(3) << "\n" << statusText(0);
    auto integrity = cluster.call(3, R"({"op":"integrity"})");
    ASSERT_TRUE(integrity.ok());
    EXPECT_TRUE(support::contains(*integrity, R"("ok":true)")) << *integrity;
    cluster.stopAll();
}

} // namespace
} // namespace quend::server
