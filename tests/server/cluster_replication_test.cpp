// Replication between real member processes on loopback: three serve_host
// members elect one leader, commit writes by quorum, bring back a member
// that missed more than a window of slots, elect a new leader when the old
// one is killed, and apply every session write once while their senders
// drop, duplicate, reorder and fragment frames. Every case ends with all
// members at the same applied slot and chain hash.
//
// The basic case runs once per transport: plain test TCP, mutual TLS from a
// test CA, and the development key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_cluster.h"
#include "support/test_pki.h"

namespace quend::server {
namespace {

using namespace std::chrono_literals;
using support::ProcessCluster;

enum class Link { plain, tls, dev_key };

// The cases that write past a whole window of slots (thousands of synced
// writes) run in the optimized build only: under the sanitizers they add
// minutes and no code path the shorter cases do not already run there.
#define QUEND_SKIP_WINDOW_CASES()                                                                            \
    if (!::quend::builtWithSanitizers()) {                                                                   \
    } else                                                                                                   \
        GTEST_SKIP() << "runs in the optimized build"

std::string execRequest(const std::string& sql) { return R"({"op":"exec","sql":")" + sql + R"("})"; }

class ClusterTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { pki_ = new support::Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // Three data voters over `link`; `extra` goes to every member.
    std::unique_ptr<ProcessCluster> makeCluster(Link link, std::vector<std::string> extra = {},
                                                std::vector<support::ClusterMemberSpec> specs = {
                                                    {1}, {2}, {3}}) {
        extra.insert(extra.begin(), {"--tick-ms", "25"}); // a test's own value comes later and wins
        client::Transport transport;
        switch (link) {
        case Link::plain:
            extra.insert(extra.end(), {"--insecure-test-tcp", "--enable-failpoints"});
            break;
        case Link::tls: {
            auto context = tls::Context::initClient(pki_->config("admin"));
            EXPECT_TRUE(context.ok());
            client_tls_ = std::move(context.value());
            transport.tls = &client_tls_;
            break;
        }
        case Link::dev_key: {
            key_.assign(40, 0);
            for (std::size_t i = 0; i < key_.size(); i++)
                key_[i] = std::uint8_t('a' + i % 26);
            const std::string key_path = dir_.pathOf("member.key");
            std::ofstream(key_path) << std::string(key_.begin(), key_.end());
            EXPECT_EQ(::chmod(key_path.c_str(), 0600), 0);
            extra.insert(extra.end(), {"--auth-file", key_path, "--dev-psk"});
            transport.secret = std::span<const std::uint8_t>(key_);
            break;
        }
        }
        auto cluster = std::make_unique<ProcessCluster>(dir_, specs, extra, transport);
        if (link == Link::tls)
            for (std::size_t i = 0; i < 3; i++) {
                std::string name = "node" + std::to_string(i + 1);
                cluster->setMemberArgs(i, {"--tls-cert", pki_->pem(name), "--tls-key", pki_->key(name),
                                           "--tls-ca", pki_->pem("ca")});
            }
        return cluster;
    }

    // Every running member at one applied slot with one chain hash, within
    // 30 s (a leader may still add a slot of its own after the last write,
    // such as a write it recovered from the old leader's ballot), and at that
    // point the same rows (the image's digest) and a passing integrity check.
    // Slot, chain and digest come from one "hash" answer each: a leader's
    // "hash" waits for its own proposals first, so a "status" taken before
    // it may already be a slot behind.
    void expectConverged(ProcessCluster& cluster) {
        std::string last;
        for (int round = 0; round < 600 * support::timeScale(); round++) {
            struct Seen {
                std::uint64_t applied;
                std::string chain;
                std::string content;
                std::uint32_t id;
            };
            std::vector<Seen> seen;
            bool answered = true;
            last.clear();
            for (std::size_t i = 0; i < cluster.size() && answered; i++) {
                if (!cluster.running(i)) continue;
                auto hash = cluster.callJson(i, R"({"op":"hash"})");
                answered = hash.ok();
                if (!answered) break;
                auto applied = support::u64Field(hash.value(), "applied_slot");
                auto chain = support::stringField(hash.value(), "chain");
                auto content = support::stringField(hash.value(), "content");
                answered = applied && chain && content;
                if (!answered) break;
                last += " member " + std::to_string(cluster.id(i)) + " at " + std::to_string(*applied);
                seen.push_back({*applied, *chain, *content, cluster.id(i)});
            }
            bool same = answered && !seen.empty();
            for (const Seen& s : seen)
                same = same && s.applied == seen[0].applied && s.chain == seen[0].chain;
            if (same) {
                for (const Seen& s : seen)
                    EXPECT_EQ(s.content, seen[0].content) << "member " << s.id << " at slot " << s.applied;
                expectIntegrity(cluster);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "members did not converge:" << last;
    }

    void expectIntegrity(ProcessCluster& cluster) {
        for (std::size_t i = 0; i < cluster.size(); i++) {
            if (!cluster.running(i)) continue;
            auto integrity = cluster.call(i, R"({"op":"integrity"})");
            ASSERT_TRUE(integrity.ok());
            EXPECT_EQ(integrity.value(), R"({"ok":true,"sqlite_ok":true,"chain_ok":true,"payloads_ok":true})")
                << "member " << cluster.id(i);
        }
    }

    static support::Pki* pki_;
    support::ScratchDir dir_;
    tls::Context client_tls_;
    std::vector<std::uint8_t> key_;
};

support::Pki* ClusterTest::pki_ = nullptr;

// The leader lines a member logged, in order.
std::vector<std::string> leaderLines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (support::contains(line, ": became leader;") || support::contains(line, ": leader is node ") ||
            support::contains(line, ": leader lost;"))
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

class ClusterLinkTest : public ClusterTest, public testing::WithParamInterface<Link> {};

TEST_P(ClusterLinkTest, OneLeaderCommitsByQuorumAndFollowersRefuseWrites) {
    auto cluster = makeCluster(GetParam());
    ASSERT_TRUE(cluster->startAll());
    support::SessionWriter writer(*cluster);
    ASSERT_TRUE(
        support::contains(writer.write("create table t(x integer primary key, v text)"), R"("ok":true)"));
    for (int i = 0; i < 20; i++) {
        std::string answer = writer.write("insert into t(v) values ('" + std::to_string(i) + "')");
        ASSERT_TRUE(support::contains(answer, R"("ok":true)")) << answer;
    }
    // Leadership may move between naming the leader and asking a follower:
    // a member that took the write led by then, so a follower is asked
    // again, a bounded number of times.
    std::string refused;
    for (int attempt = 0; attempt < 5; attempt++) {
        auto leader = cluster->awaitLeader();
        ASSERT_TRUE(leader);
        auto answer = cluster->call((*leader + 1) % 3, execRequest("insert into t(v) values ('no')"));
        ASSERT_TRUE(answer.ok());
        refused = answer.value();
        if (!support::contains(refused, R"("ok":true)")) break;
    }
    EXPECT_TRUE(support::contains(refused, R"("error":"not_leader")")) << refused;
    expectConverged(*cluster);

    // A leader is reported once it held for three ticks, and each change
    // once: never the same line twice in a row; the last names the leader
    // (each member logs it in its own time, so within a bound).
    auto lastLine = [&](std::size_t i, std::size_t leader) {
        return i == leader
                   ? std::string(": became leader; writes are ready")
                   : ": leader is node " + std::to_string(cluster->id(leader)) + "; follower is ready";
    };
    auto namedByEveryLog = [&](std::size_t leader) {
        for (std::size_t i = 0; i < 3; i++) {
            std::vector<std::string> lines = leaderLines(cluster->log(i));
            if (lines.empty() || !support::contains(lines.back(), lastLine(i, leader))) return false;
        }
        return true;
    };
    std::optional<std::size_t> leader;
    const auto end = std::chrono::steady_clock::now() + support::scaled(10s);
    do {
        leader = cluster->awaitLeader();
        ASSERT_TRUE(leader);
        if (namedByEveryLog(*leader)) break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    for (std::size_t i = 0; i < 3; i++) {
        std::vector<std::string> lines = leaderLines(cluster->log(i));
        ASSERT_FALSE(lines.empty()) << cluster->log(i);
        for (std::size_t l = 1; l < lines.size(); l++)
            EXPECT_NE(lines[l], lines[l - 1]) << cluster->log(i);
        EXPECT_TRUE(support::contains(lines.back(), lastLine(i, *leader))) << cluster->log(i);
    }
    cluster->stopAll();
}

INSTANTIATE_TEST_SUITE_P(Links, ClusterLinkTest, testing::Values(Link::plain, Link::tls, Link::dev_key),
                         [](const testing::TestParamInfo<Link>& info) {
                             switch (info.param) {
                             case Link::plain:
                                 return "Plain";
                             case Link::tls:
                                 return "MutualTls";
                             case Link::dev_key:
                                 return "DevelopmentKey";
                             }
                             return "Unknown";
                         });

TEST_F(ClusterTest, AFollowerThatMissedMoreThanAWindowCatchesUp) {
    QUEND_SKIP_WINDOW_CASES();
    auto cluster = makeCluster(Link::plain);
    ASSERT_TRUE(cluster->startAll());
    support::SessionWriter writer(*cluster);
    ASSERT_TRUE(
        support::contains(writer.write("create table t(x integer primary key, v text)"), R"("ok":true)"));
    auto leader = cluster->awaitLeader();
    ASSERT_TRUE(leader);
    std::size_t follower = (*leader + 1) % 3;
    cluster->kill(follower);

    // More slots than the consensus window holds, each its own write.
    for (int i = 0; i < 2100; i++) {
        std::string answer = writer.write("insert into t(v) values ('" + std::to_string(i) + "')");
        ASSERT_TRUE(support::contains(answer, R"("ok":true)")) << i << ": " << answer;
    }
    ASSERT_TRUE(cluster->start(follower));
    leader = cluster->awaitLeader();
    ASSERT_TRUE(leader);
    expectConverged(*cluster);
    cluster->stopAll();
}

TEST_F(ClusterTest, KillingTheLeaderElectsAnotherAndTheOldOneRejoins) {
    auto cluster = makeCluster(Link::plain);
    ASSERT_TRUE(cluster->startAll());
    support::SessionWriter writer(*cluster);
    ASSERT_TRUE(
        support::contains(writer.write("create table t(x integer primary key, v text)"), R"("ok":true)"));
    ASSERT_TRUE(support::contains(writer.write("insert into t(v) values ('before')"), R"("ok":true)"));
    auto first = cluster->awaitLeader();
    ASSERT_TRUE(first);

    cluster->kill(*first);
    auto second = cluster->awaitLeader();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    std::string answer = writer.write("insert into t(v) values ('after')");
    EXPECT_TRUE(support::contains(answer, R"("ok":true)")) << answer;

    ASSERT_TRUE(cluster->start(*first));
    auto now = cluster->awaitLeader();
    ASSERT_TRUE(now);
    expectConverged(*cluster);
    // Every write once: the first, "before" and "after".
    std::string counted = writer.write("update t set v = v");
    EXPECT_TRUE(support::contains(counted, R"("changes":2,)")) << counted;
    cluster->stopAll();
}

// Session writes retried on every uncertain answer land exactly once while
// every member's senders drop, duplicate, reorder and fragment frames.
TEST_F(ClusterTest, SessionWritesLandOnceUnderSenderFaults) {
    auto cluster = makeCluster(Link::plain, {"--drop-every", "7", "--duplicate-every", "5", "--reorder-pairs",
                                             "--fragment-bytes", "61"});
    ASSERT_TRUE(cluster->startAll());
    support::SessionWriter writer(*cluster);
    ASSERT_TRUE(
        support::contains(writer.write("create table t(x integer primary key, v text)"), R"("ok":true)"));
    constexpr int writes = 40;
    for (int seq = 1; seq <= writes; seq++) {
        std::string answer = writer.write("insert into t(v) values ('s" + std::to_string(seq) + "')");
        ASSERT_TRUE(support::contains(answer, R"("ok":true)")) << seq << ": " << answer;
    }
    // One more write whose "changes" counts every row: each sequence once.
    std::string counted = writer.write("update t set v = v");
    EXPECT_TRUE(support::contains(counted, R"("changes":)" + std::to_string(writes) + ",")) << counted;
    auto at = cluster->awaitLeader();
    ASSERT_TRUE(at);
    expectConverged(*cluster);
    cluster->stopAll();
}

// A standby is fed by the leader while writes go on, and again after it was
// down for more than a window of slots.
TEST_F(ClusterTest, AStandbyFollowsWritesAndCatchesUpAfterARestart) {
    QUEND_SKIP_WINDOW_CASES();
    auto cluster = makeCluster(Link::plain, {}, {{1}, {2}, {3}, {4, "standby"}});
    ASSERT_TRUE(cluster->startAll());
    support::SessionWriter writer(*cluster);
    ASSERT_TRUE(
        support::contains(writer.write("create table t(x integer primary key, v text)"), R"("ok":true)"));
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(support::contains(writer.write("insert into t(v) values ('a')"), R"("ok":true)"));
    expectConverged(*cluster);

    cluster->kill(3);
    for (int i = 0; i < 2100; i++) {
        std::string answer = writer.write("insert into t(v) values ('" + std::to_string(i) + "')");
        ASSERT_TRUE(support::contains(answer, R"("ok":true)")) << i << ": " << answer;
    }
    ASSERT_TRUE(cluster->start(3));
    expectConverged(*cluster);
    cluster->stopAll();
}

// The leader answers a write only after a quorum made it durable: with every
// member's syncs delayed, no write answers sooner than the delay. A leader
// killed inside its delayed sync had its accepts reach the followers first,
// so the next leader chooses that batch. Ticks are long enough that a
// delayed sync never looks like a dead leader.
TEST_F(ClusterTest, WritesWaitForDurableFollowersAndSurviveALeaderKilledInItsSync) {
    constexpr int delay_ms = 400;
    auto cluster =
        makeCluster(Link::plain, {"--tick-ms", "100", "--storage-delay-ms", std::to_string(delay_ms)});
    ASSERT_TRUE(cluster->startAll());
    support::SessionWriter writer(*cluster);
    ASSERT_TRUE(
        support::contains(writer.write("create table t(x integer primary key, v text)"), R"("ok":true)"));
    for (int i = 0; i < 3; i++) {
        auto started = std::chrono::steady_clock::now();
        std::string answer = writer.write("insert into t(v) values ('slow')");
        ASSERT_TRUE(support::contains(answer, R"("ok":true)")) << answer;
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(delay_ms));
    }

    auto leader = cluster->awaitLeader();
    ASSERT_TRUE(leader);
    auto client = support::MemberClient::open(cluster->endpointText(*leader), {});
    ASSERT_TRUE(client.ok());
    const std::string doomed_write = R"x({"op":"exec","sql":"insert into t(v) values ('k')"})x";
    std::thread doomed([&] { (void)client.value()->call(doomed_write); });
    std::this_thread::sleep_for(150ms);
    cluster->kill(*leader);
    doomed.join();
    ASSERT_TRUE(cluster->awaitLeader(60s));
    expectConverged(*cluster);
    std::string counted = writer.write("update t set v = v where v = 'k'");
    EXPECT_TRUE(support::contains(counted, R"("changes":1,)")) << counted;
    for (std::size_t i = 0; i < 3; i++)
        if (cluster->running(i)) {
            EXPECT_FALSE(support::contains(cluster->log(i), "paxos: ")) << cluster->log(i);
        }
    cluster->stopAll();
}

// Each test names the program its members run: a default cluster runs
// serve_host (the instrumented one under the sanitizers), and one given the
// planted build runs that. The default lives in a header that every source
// of a test program shares, so no source may change it for itself.
TEST(ClusterProgramTest, MembersRunTheProgramTheyAreGiven) {
    const char* const programs[] = {nullptr, QUEND_SERVE_HOST_PLANTED};
    for (const char* program : programs) {
        SCOPED_TRACE(program ? program : "default");
        support::ScratchDir dir;
        ProcessCluster cluster(dir, {{1}}, {"--insecure-test-tcp", "--enable-failpoints"});
        if (program) cluster.setProgram(program);
        ASSERT_TRUE(cluster.start(0)) << cluster.log(0);
        char expected[PATH_MAX];
        ASSERT_NE(::realpath(program ? program : QUEND_SERVE_HOST, expected), nullptr);
        EXPECT_EQ(cluster.process(0)->runningProgram(), expected);
        cluster.stopAll();
    }
}

} // namespace
} // namespace quend::server
