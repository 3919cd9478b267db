// Long client statements at the leader of three member processes on
// loopback. A statement holds the member's mutex for as long as it runs, up
// to its time limit, and so does a write's own work after its SQL; the
// leader keeps its place all the while:
//
// - A read of about 1.5 s at each level, a write whose SQL runs as long and
//   a read as long on a follower move no ballot; a short write from another
//   client sent beside each is answered ok, and "status" at the leader is
//   answered throughout.
// - A follower reading a large frame from its leader, which arrives slowly,
//   does not campaign while its bytes flow.
// - A leader whose journal sync stalls is stuck, not busy: the followers
//   elect another within the statement limit plus two seconds.
//
// The statements' length comes from a recursive count whose rate is
// measured on the leader first, so a slower machine runs fewer steps, not
// longer statements. A loaded machine may still cost an election for
// reasons of its own (a member starved of its ticks), so a round that saw
// one is run again, at most three rounds in all; a leader that cannot keep
// its place through a statement loses it in every round.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "support/process_cluster.h"
#include "support/time_scale.h"

namespace quend::server::long_statement {

using namespace std::chrono_literals;
using support::contains;
using support::ProcessCluster;

// The leader and ballot a member names in "status".
struct View {
    std::uint64_t leader = 0;
    std::uint64_t round = 0;
    std::string role;
    bool operator==(const View&) const = default;
};

std::optional<View> viewOf(ProcessCluster& cluster, std::size_t i) {
    auto status = cluster.callJson(i, R"({"op":"status"})");
    if (!status.ok()) return std::nullopt;
    View v;
    v.leader = support::u64Field(status.value(), "leader").value_or(0);
    v.role = support::stringField(status.value(), "role").value_or("");
    if (auto ballot = status->root().find("ballot"))
        if (auto object = ballot->object(); object.ok())
            if (auto r = object->find("round"); r && r->u64().ok()) v.round = r->u64().value();
    return v;
}

std::string countTo(std::uint64_t n) {
    return "with recursive c(i) as (select 1 union all select i + 1 from c where i < " + std::to_string(n) +
           ") select count(*) from c";
}

std::string query(const std::string& sql, const std::string& level) {
    return R"({"op":"query","sql":")" + sql + R"(","level":")" + level + R"("})";
}

class LongStatementTest : public ::testing::Test {
  protected:
    // Three members with `extra` arguments, a leader, and the table w.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints"};
        args.insert(args.end(), extra.begin(), extra.end());
        cluster_ = std::make_unique<ProcessCluster>(
            dir_, std::vector<support::ClusterMemberSpec>{{1}, {2}, {3}}, args);
        ASSERT_TRUE(cluster_->startAll()) << cluster_->log(0);
        ASSERT_TRUE(cluster_->awaitLeader());
        support::SessionWriter writer(*cluster_);
        ASSERT_TRUE(contains(writer.write("create table w(n integer, v blob)"), R"("ok":true)"));
    }
    void TearDown() override {
        if (cluster_) cluster_->stopAll();
    }

    // Steps of the count that run about `seconds` at member i, measured on
    // a count of a million; nullopt when the member did not answer.
    std::optional<std::uint64_t> stepsFor(std::size_t i, double seconds) {
        const std::uint64_t probe = 1'000'000;
        const auto start = std::chrono::steady_clock::now();
        auto answer = cluster_->call(i, query(countTo(probe), "any"));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!answer.ok() || !contains(answer.value(), R"("ok":true)")) return std::nullopt;
        return std::uint64_t(double(probe) * seconds / std::max(took, 1e-3));
    }

    // One long request at member `at` with a short write from another
    // client and "status" calls at the leader beside it. Empty when every
    // answer was ok and no member's view of the leader and ballot moved;
    // else what went wrong.
    std::string runBeside(std::size_t leader, std::size_t at, const std::string& request) {
        std::vector<std::optional<View>> before;
        for (std::size_t i = 0; i < cluster_->size(); i++)
            before.push_back(viewOf(*cluster_, i));
        if (!before[leader] || before[leader]->role != "leader")
            return "member " + std::to_string(leader) + " does not lead";

        std::atomic<bool> done{false};
        std::string long_answer;
        std::thread runner([&] {
            auto answer = cluster_->call(at, request);
            long_answer = answer.ok() ? answer.value() : std::string("<") + errorName(answer.error()) + ">";
            done.store(true);
        });
        // Sent once, without a session: "ok" is the only answer that passes,
        // and nothing here ever sends it again.
        std::string short_answer;
        std::thread short_writer([&] {
            auto answer = cluster_->call(leader, R"j({"op":"exec","sql":"insert into w(n) values (-1)"})j");
            short_answer = answer.ok() ? answer.value() : std::string("<") + errorName(answer.error()) + ">";
        });
        std::string status_failure;
        int status_answers = 0;
        const auto end = std::chrono::steady_clock::now() + support::scaled(60s);
        while (!done.load() && std::chrono::steady_clock::now() < end) {
            auto v = viewOf(*cluster_, leader);
            if (!v || v->role != "leader")
                status_failure = "status at the leader: " + std::string(v ? v->role : "no answer");
            else
                status_answers++;
            std::this_thread::sleep_for(20ms);
        }
        runner.join();
        short_writer.join();

        std::string trouble;
        if (!contains(long_answer, R"("ok":true)")) trouble += " long request: " + long_answer.substr(0, 200);
        if (!contains(short_answer, R"("ok":true)"))
            trouble += " short write: " + short_answer.substr(0, 200);
        if (!status_failure.empty()) trouble += " " + status_failure;
        if (status_answers == 0) trouble += " no status answer";
        for (std::size_t i = 0; i < cluster_->size(); i++) {
            const auto after = viewOf(*cluster_, i);
            if (!after || !before[i] || after->leader != before[i]->leader ||
                after->round != before[i]->round)
                trouble += " member " + std::to_string(cluster_->id(i)) + " moved from leader " +
                           std::to_string(before[i] ? before[i]->leader : 0) + " round " +
                           std::to_string(before[i] ? before[i]->round : 0) + " to leader " +
                           std::to_string(after ? after->leader : 0) + " round " +
                           std::to_string(after ? after->round : 0);
        }
        return trouble;
    }

    support::ScratchDir dir_;
    std::unique_ptr<ProcessCluster> cluster_;
};

TEST_F(LongStatementTest, ReadsAndWritesOfSecondsCostTheLeaderNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string rounds;
    for (int round = 0; round < 3; round++) {
        const auto leader = cluster_->findLeader(20000ms);
        ASSERT_TRUE(leader);
        ASSERT_TRUE(cluster_->awaitLeader());
        const auto steps = stepsFor(*leader, 1.5);
        ASSERT_TRUE(steps);
        const std::size_t follower = (*leader + 1) % cluster_->size();
        const std::string sql = countTo(*steps);
        struct Case {
            const char* name;
            std::size_t at;
            std::string request;
        };
        const std::vector<Case> cases = {
            {"leader read", *leader, query(sql, "leader")},
            {"linearizable read", *leader, query(sql, "linearizable")},
            {"any read", *leader, query(sql, "any")},
            {"write", *leader, R"j({"op":"exec","sql":"insert into w(n) select * from ()j" + sql + ")\"}"},
            {"read at a follower", follower, query(sql, "any")},
        };
        std::string failed;
        for (const Case& c : cases) {
            const std::string trouble = runBeside(*leader, c.at, c.request);
            if (!trouble.empty()) failed += std::string(" [") + c.name + ":" + trouble + "]";
        }
        if (failed.empty()) return;
        rounds += "\nround " + std::to_string(round + 1) + ":" + failed;
    }
    FAIL() << "every round lost the leader or an answer:" << rounds;
}

// Every member sends its frames in pieces of 32 bytes, each flushed, so the
// payload of an 8 MiB write takes far longer than a follower's election
// timeout to arrive, its bytes flowing all along, with the accept and every
// heartbeat queued behind it. A follower hearing those bytes has heard from
// its leader.
TEST_F(LongStatementTest, AFollowerReadingItsLeadersLargeFrameDoesNotCampaign) {
    ASSERT_NO_FATAL_FAILURE(start({"--fragment-bytes", "32"}));
    std::string rounds;
    for (int round = 0; round < 3; round++) {
        const auto leader = cluster_->findLeader(20000ms);
        ASSERT_TRUE(leader);
        ASSERT_TRUE(cluster_->awaitLeader());
        const std::string trouble =
            runBeside(*leader, *leader,
                      R"j({"op":"exec","sql":"insert into w(n, v) values (1, randomblob(8388608))"})j");
        if (trouble.empty()) return;
        rounds += "\nround " + std::to_string(round + 1) + ":" + trouble;
    }
    FAIL() << "every round lost the leader or an answer:" << rounds;
}

// The fault: the leader's next journal sync sleeps, with the mutex held,
// well past the bound below. Its heartbeats stop once the hold passes the
// statement limit by a second, so the others elect one of themselves long
// before the sync returns; a leader that went on sending would keep its
// place until then.
TEST_F(LongStatementTest, AStuckLeaderLosesItsPlaceAfterTheStatementLimit) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto leader = cluster_->findLeader(20000ms);
    ASSERT_TRUE(leader);
    ASSERT_TRUE(cluster_->awaitLeader());
    const auto old_view = viewOf(*cluster_, *leader);
    ASSERT_TRUE(old_view);
    // The limit itself is the member's own; only the margin stretches.
    const auto bound = std::chrono::milliseconds(statement_time_limit_ms) + support::scaled(2s);
    const auto stall = bound + 10s;
    auto armed = cluster_->call(*leader, R"({"op":"test-storage-delay","delay_ms":)" +
                                             std::to_string(stall.count()) + "}");
    ASSERT_TRUE(armed.ok() && contains(armed.value(), R"("ok":true)")) << (armed.ok() ? armed.value() : "");

    // The write reaches its journal sync and stays there; its answer, once
    // the member is gone, is of no interest.
    std::thread stuck(
        [&] { (void)cluster_->call(*leader, R"j({"op":"exec","sql":"insert into w(n) values (1)"})j"); });
    const auto end = std::chrono::steady_clock::now() + bound;
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < cluster_->size(); i++)
        if (i != *leader) others.push_back(i);
    std::optional<std::size_t> next;
    while (!next && std::chrono::steady_clock::now() < end) {
        next = cluster_->findLeader(100ms, others);
        if (!next) std::this_thread::sleep_for(20ms);
    }
    // The stalled member is not asked to stop: its sync would hold a clean
    // stop for the rest of the stall.
    cluster_->kill(*leader);
    stuck.join();
    ASSERT_TRUE(next) << "no other member led within " << bound.count() << " ms";
    const auto new_view = viewOf(*cluster_, *next);
    ASSERT_TRUE(new_view);
    EXPECT_GT(new_view->round, old_view->round);
}

} // namespace quend::server::long_statement
