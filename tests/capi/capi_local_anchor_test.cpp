// A local handle anchors, trims and reclaims on its own, after a write and
// never inside the caller's transaction, so that a caller who never asks
// for an anchor still has a bounded directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "capi/capi.h"
#include "support/crash_model.h"

namespace quend::capi {
namespace {

// The bytes the files under `dir` take on their file system, as du counts.
std::uint64_t directoryBytes(const std::string& dir) {
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += std::uint64_t(st.st_blocks) * 512;
    }
    return total;
}

class LocalSelfAnchor : public ::testing::Test {
  protected:
    // On a memory file system: the syncs of forty thousand writes would
    // prove nothing here, and on a disk they were all of the time.
    support::CrashDir scratch;
    std::string path = scratch.pathOf("data");
    quendalog* db = nullptr;

    void SetUp() override {
        ASSERT_EQ(quendalog_open(path.c_str(), &db), 0);
        ASSERT_EQ(quendalog_exec(db, "create table t(k integer primary key, v text)", nullptr), 0);
    }
    void TearDown() override { quendalog_close(db); }

    node::Node& node() { return *fromC(db)->node; }
    void exec(const std::string& sql) { ASSERT_EQ(quendalog_exec(db, sql.c_str(), nullptr), 0) << sql; }
};

// Forty thousand one-row updates without a single call for an anchor: the
// directory stays under 300 MiB at every point (it kept every write before,
// 646 MiB at the end), and the rows are all there after a reopen.
TEST_F(LocalSelfAnchor, OneRowUpdatesKeepTheDirectoryBounded) {
    constexpr int updates = 40000;
    constexpr int rows = 1000;
    constexpr std::uint64_t bound = std::uint64_t(300) << 20;
    exec("with recursive c(i) as (select 1 union all select i + 1 from c where i < " + std::to_string(rows) +
         ") insert into t select i, 'start' from c");
    std::uint64_t largest = 0;
    for (int i = 1; i <= updates; i++) {
        exec("update t set v = 'update " + std::to_string(i) + "' where k = " + std::to_string(i % rows + 1));
        if (i % 500 != 0) continue;
        const std::uint64_t bytes = directoryBytes(path);
        largest = std::max(largest, bytes);
        ASSERT_LT(bytes, bound) << "after " << i << " updates";
    }
    std::printf("largest directory: %.1f MiB\n", double(largest) / (1 << 20));
    EXPECT_GE(node().durable_state_slot, std::uint64_t(updates - int(node::Node::anchor_slot_distance)));

    quendalog_close(db);
    db = nullptr;
    ASSERT_EQ(quendalog_open(path.c_str(), &db), 0);
    char* json = nullptr;
    ASSERT_EQ(quendalog_query_json(
                  db, "select count(*), (select v from t where k = 1) from t where v != 'start'", &json),
              0);
    EXPECT_NE(std::string(json).find(R"([["1000","update 40000"]])"), std::string::npos) << json;
    quendalog_free(json);
    EXPECT_EQ(quendalog_integrity_check(db), 0);
}

// An anchor that falls due while the caller's transaction is open waits for
// its commit; a plain write takes one at once, and a write with none due
// takes none.
TEST_F(LocalSelfAnchor, AnAnchorDueWaitsForTheOpenTransactionToCommit) {
    node::Node& n = node();
    const std::uint64_t anchored = n.durable_state_slot;
    ASSERT_GT(anchored, 0u); // the first batch of a new database anchors at once

    ASSERT_EQ(quendalog_live_begin(db), 0);
    // The interval since the last anchor passed long ago.
    n.last_anchor_ns = 1;
    ASSERT_EQ(quendalog_live_exec(db, "insert into t values (1, 'a')", nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(quendalog_live_exec(db, "insert into t values (2, 'b')", nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(n.durable_state_slot, anchored);
    ASSERT_EQ(quendalog_live_commit(db, nullptr), 0);
    EXPECT_GT(n.durable_state_slot, anchored);
    EXPECT_EQ(n.durable_data_slot, n.last_data_slot);

    const std::uint64_t second = n.durable_state_slot;
    n.last_anchor_ns = 1;
    exec("insert into t values (3, 'c')");
    EXPECT_GT(n.durable_state_slot, second);
    EXPECT_EQ(n.durable_data_slot, n.last_data_slot);

    const std::uint64_t third = n.durable_state_slot;
    exec("insert into t values (4, 'd')");
    EXPECT_EQ(n.durable_state_slot, third);
    EXPECT_LT(n.durable_data_slot, n.last_data_slot);
    // The explicit call still anchors what is left.
    ASSERT_EQ(quendalog_state_anchor(db), 0);
    EXPECT_EQ(n.durable_data_slot, n.last_data_slot);
}

} // namespace
} // namespace quend::capi
