// The remote C interface against a real cluster: three member-host
// processes (embedded members through the public C interface) on loopback
// over mutual TLS, four writers (a handle each) inserting their (client,
// seq) rows exactly once while four readers share one handle for
// linearizable reads, and the leader killed with SIGKILL and restarted three
// times. Afterwards every member, read alone once caught up, holds each
// client's rows 1..N exactly once, and no successful linearizable read saw
// a client's count go down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capi/capi.h"
#include "support/member_host_cluster.h"
#include "support/test_pki.h"
#include "support/time_scale.h"

namespace quend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int writers = 4;
constexpr int readers = 4;

class RemoteClusterTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster_.useMutualTls(pki_));
        ca_ = pki_.pem("ca");
        cert_ = pki_.pem("admin");
        key_ = pki_.key("admin");
    }
    void TearDown() override { cluster_.stopAll(); }

    quendalog_remote* open(std::vector<std::string> seeds) {
        std::vector<const char*> pointers;
        for (const std::string& s : seeds)
            pointers.push_back(s.c_str());
        quendalog_remote_options o{};
        o.seeds = pointers.data();
        o.seed_count = pointers.size();
        o.tls_ca_path = ca_.c_str();
        o.tls_cert_path = cert_.c_str();
        o.tls_key_path = key_.c_str();
        o.operation_timeout_ms = std::uint64_t(support::scaled(std::chrono::milliseconds(3000)).count());
        o.connect_timeout_ms = std::uint64_t(support::scaled(std::chrono::milliseconds(5000)).count());
        quendalog_remote* r = nullptr;
        EXPECT_EQ(quendalog_remote_open(&o, &r), 0);
        return r;
    }
    std::vector<std::string> seeds() { return cluster_.endpointTexts(); }

    support::Pki pki_;
    support::ScratchDir dir_;
    support::MemberHostCluster cluster_{dir_, 3};
    std::string ca_, cert_, key_;
};

// Writes one row exactly once: a write left pending is resolved before
// anything else; a write that certainly did not run is tried again.
bool writeRow(quendalog_remote* r, int client, std::int64_t seq, Clock::time_point until) {
    const quendalog_value values[] = {{QUENDALOG_INTEGER, client, 0, nullptr, 0},
                                      {QUENDALOG_INTEGER, seq, 0, nullptr, 0}};
    while (Clock::now() < until) {
        int code = quendalog_remote_exec(r, "INSERT INTO rows(client, seq) VALUES(?, ?)", values, 2, nullptr);
        if (code == 0) return true;
        while (code != 0 && std::string_view(quendalog_remote_last_error(r)).starts_with("write pending") &&
               Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            code = quendalog_remote_resolve_pending(r, nullptr);
        }
        if (code == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// client -> the largest seq, from a successful read.
std::map<std::int64_t, std::int64_t> readCounts(quendalog_remote* r, int level, bool& ok) {
    std::map<std::int64_t, std::int64_t> counts;
    quendalog_result* result = nullptr;
    ok = quendalog_remote_query(r, "SELECT client, max(seq) FROM rows GROUP BY client", nullptr, 0, level, 0,
                                &result) == 0;
    if (!ok) return counts;
    for (std::size_t row = 0; row < quendalog_result_row_count(result); row++) {
        quendalog_value client{}, seq{};
        EXPECT_EQ(quendalog_result_value(result, row, 0, &client), 0);
        EXPECT_EQ(quendalog_result_value(result, row, 1, &seq), 0);
        counts[client.integer] = seq.integer;
    }
    quendalog_result_close(result);
    return counts;
}

TEST_F(RemoteClusterTest, WritesLandOnceAndLinearizableReadsNeverGoBackAcrossLeaderKills) {
    ASSERT_TRUE(cluster_.startAll());
    ASSERT_TRUE(cluster_.awaitLeader());
    quendalog_remote* setup = open(seeds());
    ASSERT_NE(setup, nullptr);
    const auto deadline = Clock::now() + support::scaled(std::chrono::seconds(120));
    {
        bool created = false;
        while (!created && Clock::now() < deadline) {
            created = quendalog_remote_exec(setup, "CREATE TABLE rows(client INTEGER, seq INTEGER)", nullptr,
                                            0, nullptr) == 0;
            if (!created && std::string_view(quendalog_remote_last_error(setup)).starts_with("write pending"))
                created = quendalog_remote_resolve_pending(setup, nullptr) == 0;
            if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(created) << quendalog_remote_last_error(setup);
    }
    quendalog_remote_close(setup);
    // Opened before any thread starts, so that no assertion below can leave
    // a thread running.
    quendalog_remote* shared = open(seeds());
    ASSERT_NE(shared, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> went_back{0};
    std::atomic<int> reads_ok{0};
    std::atomic<std::int64_t> written[writers] = {};
    std::atomic<bool> writer_failed[writers] = {};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++)
        threads.emplace_back([&, w] {
            quendalog_remote* r = open(seeds());
            if (r == nullptr) {
                writer_failed[w] = true;
                return;
            }
            for (std::int64_t seq = 1; !stop.load(); seq++) {
                if (!writeRow(r, w + 1, seq, deadline)) {
                    writer_failed[w] = true;
                    break;
                }
                written[w] = seq;
            }
            quendalog_remote_close(r);
        });
    for (int i = 0; i < readers; i++)
        threads.emplace_back([&] {
            std::map<std::int64_t, std::int64_t> seen;
            while (!stop.load()) {
                bool ok = false;
                const auto counts = readCounts(shared, 2, ok);
                if (!ok) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                reads_ok++;
                for (const auto& [client, seq] : counts) {
                    if (seq < seen[client]) went_back++;
                    seen[client] = seq;
                }
            }
        });

    // Each phase (every member up, the leader down, the member back) lasts
    // until every writer has landed rows of its own in it and a read has
    // succeeded, however slow the machine; a writer that gave up ends it.
    const auto progressed = [&](const char* phase) -> std::string {
        std::int64_t from[writers];
        for (int w = 0; w < writers; w++)
            from[w] = written[w].load();
        const int reads_from = reads_ok.load();
        const auto until = Clock::now() + support::scaled(std::chrono::seconds(30));
        for (;;) {
            bool all = reads_ok.load() > reads_from;
            for (int w = 0; w < writers; w++) {
                if (writer_failed[w].load()) return std::string("writer failed ") + phase;
                all = all && written[w].load() >= from[w] + 3;
            }
            if (all) return "";
            if (Clock::now() >= until) return std::string("no progress ") + phase;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    // A failure here still stops and joins every thread before it is
    // reported.
    std::string kill_failure;
    for (int kill = 0; kill < 3 && kill_failure.empty(); kill++) {
        const std::string round = " (kill " + std::to_string(kill + 1) + ")";
        kill_failure = progressed(("before the kill" + round).c_str());
        if (!kill_failure.empty()) break;
        auto leader = cluster_.findLeader(std::chrono::milliseconds(20000));
        if (!leader) {
            kill_failure = "no leader" + round;
            break;
        }
        cluster_.kill(*leader);
        kill_failure = progressed(("with the leader down" + round).c_str());
        if (!kill_failure.empty()) break;
        if (!cluster_.start(*leader))
            kill_failure =
                "member " + std::to_string(*leader + 1) + " did not restart: " + cluster_.log(*leader);
    }
    if (kill_failure.empty()) kill_failure = progressed("after the last restart");
    stop = true;
    for (auto& t : threads)
        t.join();
    quendalog_remote_close(shared);
    ASSERT_EQ(kill_failure, "");
    for (int w = 0; w < writers; w++) {
        EXPECT_FALSE(writer_failed[w].load()) << "writer " << w + 1;
        EXPECT_GT(written[w].load(), 0);
    }
    EXPECT_EQ(went_back.load(), 0);
    EXPECT_GT(reads_ok.load(), 0);

    // Every member alone, once each has applied what any of them has.
    ASSERT_TRUE(cluster_.awaitCaughtUp());
    for (std::size_t m = 0; m < 3; m++) {
        quendalog_remote* alone = open({cluster_.endpointText(m)});
        ASSERT_NE(alone, nullptr);
        quendalog_result* result = nullptr;
        ASSERT_EQ(quendalog_remote_query(
                      alone,
                      "SELECT client, seq, count(*) FROM rows GROUP BY client, seq ORDER BY client, seq",
                      nullptr, 0, 0, 0, &result),
                  0)
            << quendalog_remote_last_error(alone);
        std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> rows;
        for (std::size_t row = 0; row < quendalog_result_row_count(result); row++) {
            quendalog_value client{}, seq{}, count{};
            quendalog_result_value(result, row, 0, &client);
            quendalog_result_value(result, row, 1, &seq);
            quendalog_result_value(result, row, 2, &count);
            rows[client.integer].push_back({seq.integer, count.integer});
        }
        quendalog_result_close(result);
        for (int w = 0; w < writers; w++) {
            const auto& got = rows[w + 1];
            const std::int64_t landed = written[w].load();
            ASSERT_EQ(std::int64_t(got.size()), landed) << "member " << m + 1 << " client " << w + 1;
            for (std::int64_t s = 1; s <= landed; s++) {
                EXPECT_EQ(got[std::size_t(s - 1)].first, s);
                EXPECT_EQ(got[std::size_t(s - 1)].second, 1) << "member " << m + 1 << " client " << w + 1;
            }
        }
        quendalog_remote_close(alone);
    }
}

} // namespace
} // namespace quend
