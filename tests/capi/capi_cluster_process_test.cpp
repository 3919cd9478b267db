// Three member-host processes on 127.0.0.1 with insecure test TCP: they
// form a cluster, stop with status 0 on SIGTERM, and reopen their
// directories with every row.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/member_host_cluster.h"

namespace quend::capi {
namespace {

TEST(MemberHosts, FormAClusterStopCleanlyAndReopenWithEveryRow) {
    support::ScratchDir dir;
    support::MemberHostCluster cluster(dir, 3);
    ASSERT_TRUE(cluster.startAll()) << cluster.log(0);
    // A write whose answer was lost is sent again, so each one must be
    // harmless to repeat; the primary key still lets no row in twice.
    const std::string created =
        cluster.callLeader(R"j({"op":"exec","sql":"CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY)"})j");
    ASSERT_TRUE(created.starts_with(R"({"ok":true)")) << created;
    std::string expected = "\"rows\":[";
    for (int k = 0; k < 20; ++k) {
        const std::string insert =
            "{\"op\":\"exec\",\"sql\":\"INSERT OR IGNORE INTO t VALUES (" + std::to_string(k) + ")\"}";
        const std::string inserted = cluster.callLeader(insert);
        ASSERT_TRUE(inserted.starts_with(R"({"ok":true)")) << k << ": " << inserted;
        expected += (k ? ",[\"" : "[\"") + std::to_string(k) + "\"]";
    }
    expected += "]";
    const std::string query = R"({"op":"query","sql":"SELECT k FROM t ORDER BY k","level":"linearizable"})";
    const std::string before = cluster.callLeader(query);
    EXPECT_NE(before.find(expected), std::string::npos) << before;
    for (std::size_t i = 0; i < cluster.size(); ++i)
        EXPECT_EQ(cluster.stop(i), std::optional<int>(0)) << "member " << i + 1;

    // Each restart waits for a READY of its own run, not the first run's.
    ASSERT_TRUE(cluster.startAll()) << cluster.log(0);
    const std::string reopened = cluster.callLeader(query);
    EXPECT_NE(reopened.find(expected), std::string::npos) << reopened;
    for (std::size_t i = 0; i < cluster.size(); ++i)
        EXPECT_EQ(cluster.stop(i), std::optional<int>(0)) << "member " << i + 1;
}

} // namespace
} // namespace quend::capi
