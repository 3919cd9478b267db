// The planted faults of serve_host_planted each take effect, shown on the
// smallest cluster of member processes that exposes them; the fault test's
// checker must then catch them in whole histories. Without --plant the same
// executable behaves as the shipped member does. Every cluster here is given
// that executable by name.
//
// - no-session-check: the identical request of an applied session write,
//   sent again, inserts a second row.
// - no-fence: a leader cut off by the relays answers a "linearizable" read
//   from its own stale state while the others elect and write.
// - early-ack: a write is acknowledged, both followers lose power and the
//   leader is killed; the followers restart, elect, and the write is gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process_cluster.h"
#include "support/wait_for.h"

namespace quend::support {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> plain = {"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints"};

std::vector<std::string> withArgs(std::vector<std::string> more) {
    std::vector<std::string> a = plain;
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

std::string execRequest(const std::string& sql, std::uint64_t session, std::uint64_t sequence) {
    return R"({"op":"exec","sql":")" + sql + R"(","session":)" + std::to_string(session) + R"(,"sequence":)" +
           std::to_string(sequence) + "}";
}

std::string countRequest(const std::string& level) {
    return R"({"op":"query","sql":"select count(*) from t","level":")" + level + R"("})";
}

std::string countReply(int n) {
    return R"j({"ok":true,"columns":["count(*)"],"rows":[[")j" + std::to_string(n) + R"j("]]})j";
}

// The start of a count reply, whatever else a level adds.
bool countIs(const std::string& reply, int n) {
    return reply.rfind(countReply(n).substr(0, countReply(n).size() - 1), 0) == 0;
}

TEST(PlantedFaultTest, NoSessionCheckRunsAnAppliedWriteAgain) {
    if (builtWithSanitizers()) GTEST_SKIP() << "runs in the optimized build";
    struct Case {
        std::vector<std::string> plant;
        int rows_after_resend;
    };
    const Case cases[] = {{{}, 1}, {{"--plant", "no-session-check"}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plant.empty() ? "unplanted" : "planted");
        ScratchDir dir;
        ProcessCluster cluster(dir, {{1}}, withArgs(c.plant));
        cluster.setProgram(QUEND_SERVE_HOST_PLANTED);
        ASSERT_TRUE(cluster.start(0)) << cluster.log(0);
        ASSERT_TRUE(cluster.awaitLeader());
        auto opened = cluster.callJson(0, R"({"op":"session"})");
        ASSERT_TRUE(opened.ok());
        auto session = u64Field(opened.value(), "session_id");
        ASSERT_TRUE(session);
        auto created = cluster.call(0, execRequest("create table t(v text)", *session, 1));
        ASSERT_TRUE(created.ok() && contains(created.value(), R"("ok":true)"));
        const std::string insert = execRequest("insert into t values ('once')", *session, 2);
        for (int send = 0; send < 2; send++) {
            auto answer = cluster.call(0, insert);
            ASSERT_TRUE(answer.ok() && contains(answer.value(), R"("ok":true)")) << answer.value();
        }
        auto counted = cluster.call(0, countRequest("leader"));
        ASSERT_TRUE(counted.ok());
        EXPECT_TRUE(countIs(counted.value(), c.rows_after_resend)) << counted.value();
        cluster.stopAll();
    }
}

// Three voters behind relays; the leader is cut off both ways.
class PlantedClusterTest : public testing::Test {
  protected:
    void SetUp() override {
        // The switches are the same code in every build; the races these
        // cases set up between processes are timed for the optimized one.
        if (builtWithSanitizers()) GTEST_SKIP() << "runs in the optimized build";
    }

    // A fresh cluster on fresh directories.
    void startCluster(std::vector<std::string> extra, bool relays) {
        cluster_.reset();
        followers_.clear();
        dir_ = std::make_unique<ScratchDir>();
        cluster_ = std::make_unique<ProcessCluster>(*dir_, std::vector<ClusterMemberSpec>{{1}, {2}, {3}},
                                                    std::move(extra));
        cluster_->setProgram(QUEND_SERVE_HOST_PLANTED);
        if (relays) {
            ASSERT_TRUE(cluster_->behindRelays());
        }
        ASSERT_TRUE(cluster_->startAll());
        SessionWriter writer(*cluster_);
        ASSERT_TRUE(contains(writer.write("create table t(v text)"), R"("ok":true)"));
        auto leader = cluster_->awaitLeader();
        ASSERT_TRUE(leader);
        leader_ = *leader;
        for (std::size_t i = 0; i < 3; i++)
            if (i != leader_) followers_.push_back(i);
        ASSERT_FALSE(cluster_->awaitConverged());
    }

    void TearDown() override {
        if (cluster_) cluster_->stopAll();
    }

    // A follower that reports itself leader, within 20 s (stretched).
    std::optional<std::size_t> awaitFollowerLeads() {
        std::optional<std::size_t> led;
        support::waitFor(
            20s,
            [&] {
                for (std::size_t f : followers_) {
                    auto status = cluster_->callJson(f, R"({"op":"status"})");
                    if (status.ok() && stringField(status.value(), "role") == "leader") led = f;
                }
                return led.has_value();
            },
            50ms);
        return led;
    }

    std::unique_ptr<ScratchDir> dir_; // outlives the cluster on it
    std::unique_ptr<ProcessCluster> cluster_;
    std::size_t leader_ = 0;
    std::vector<std::size_t> followers_;
};

// The shipped member answers "retry" or "timeout" here (cluster_read_test).
//
// Planted, a leader cut off with a proposal of its own still in flight (its
// inherited slots after a re-election on a loaded machine, a proposal of
// its own) answers "retry" for good, which is not the fault shown here: that
// attempt is run again, at most three times, and one must show the stale
// answer.
TEST_F(PlantedClusterTest, NoFenceAnswersALinearizableReadFromACutOffLeader) {
    std::string last;
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; attempt++) {
        ASSERT_NO_FATAL_FAILURE(startCluster(withArgs({"--plant", "no-fence"}), true));
        for (std::size_t f : followers_) {
            cluster_->setLink(leader_, f, Relay::Rule{true, 0, 0});
            cluster_->setLink(f, leader_, Relay::Rule{true, 0, 0});
        }
        auto next = awaitFollowerLeads();
        ASSERT_TRUE(next);
        auto written = cluster_->call(*next, R"j({"op":"exec","sql":"insert into t values ('new')"})j");
        ASSERT_TRUE(written.ok() && contains(written.value(), R"("ok":true)")) << written.value();

        auto stale = cluster_->call(leader_, countRequest("linearizable"));
        ASSERT_TRUE(stale.ok());
        last = stale.value();
        shown = countIs(last, 0);
        cluster_->passAllLinks();
        if (!shown) {
            EXPECT_TRUE(contains(last, R"("error":"retry")")) << last;
        }
    }
    EXPECT_TRUE(shown) << last;
}

// Each case: the write is acknowledged, both followers lose power (the model
// undoes what they did not sync), the leader is killed, and the followers
// restart and elect. The shipped member keeps the write.
//
// Planted, a follower that applied the write before its cut can hold it in
// its image while its journal lost the accept (it skips the sync a follower
// otherwise makes before writing its image); such a member fails to reopen
// ("SqliteError"), which is not the fault shown here, so that attempt is run
// again, at most three times.
TEST_F(PlantedClusterTest, EarlyAckLosesAnAcknowledgedWriteToAPowerCut) {
    struct Case {
        std::vector<std::string> plant;
        int rows_after;
    };
    const Case cases[] = {{{}, 1}, {{"--plant", "early-ack"}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plant.empty() ? "unplanted" : "planted");
        std::vector<std::string> extra = withArgs({"--power-cut-model"});
        extra.insert(extra.end(), c.plant.begin(), c.plant.end());
        // Planted, the loss needs the cut to land before the follower pays
        // its owed sync, which a loaded machine can delay past: the fault
        // must show in one of the attempts. Unplanted, the write must
        // survive every attempt that reopens.
        bool reopened = false, shown = false;
        for (int attempt = 0; attempt < 3 && !shown; attempt++) {
            ASSERT_NO_FATAL_FAILURE(startCluster(extra, false));
            auto written =
                cluster_->call(leader_, R"j({"op":"exec","sql":"insert into t values ('acked')"})j");
            ASSERT_TRUE(written.ok() && contains(written.value(), R"("ok":true)")) << written.value();
            for (std::size_t f : followers_)
                cluster_->process(f)->signal(SIGUSR1);
            for (std::size_t f : followers_)
                ASSERT_EQ(cluster_->process(f)->waitExit(), -1) << cluster_->log(f);
            cluster_->kill(leader_);
            reopened = true;
            for (std::size_t f : followers_) {
                if (cluster_->start(f)) continue;
                ASSERT_TRUE(contains(cluster_->log(f), "SqliteError")) << cluster_->log(f);
                reopened = false;
            }
            if (!reopened) continue;
            std::string counted = SessionWriter(*cluster_).call(countRequest("linearizable"));
            if (c.plant.empty()) EXPECT_TRUE(countIs(counted, c.rows_after)) << counted;
            shown = countIs(counted, c.rows_after);
            cluster_->stopAll();
        }
        EXPECT_TRUE(reopened) << "the followers never reopened";
        EXPECT_TRUE(shown) << "the acknowledged write was never lost";
    }
}

} // namespace
} // namespace quend::support
