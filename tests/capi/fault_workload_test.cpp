// The fault run's workload against a real cluster: three member-host
// processes on loopback over mutual TLS, the workload's writers, readers and
// register clients each on its own remote client, and the leader killed
// with SIGKILL and restarted once mid-run. The history must hold ok writes,
// reads at every level and register operations; stop must return within its
// bound; and every member, read alone once caught up, holds each
// acknowledged write's token exactly once and no token twice. Against a
// scripted fake member, each answer a write can get is recorded with the
// outcome it proves.
//
// It lives with the C interface's tests because its members are the
// member_host program on the shared library; the workload itself uses only
// the remote client.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_member.h"
#include "support/fault_workload.h"
#include "support/member_host_cluster.h"
#include "support/test_pki.h"
#include "support/time_scale.h"

namespace quend {
namespace {

using namespace support::fault;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t resolve_ms = 5000;

class FaultWorkloadTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(cluster_.useMutualTls(pki_)); }
    void TearDown() override { cluster_.stopAll(); }

    WorkloadOptions options() {
        WorkloadOptions o;
        o.seeds = cluster_.endpointTexts();
        o.cert_path = pki_.pem("admin");
        o.key_path = pki_.key("admin");
        o.ca_path = pki_.pem("ca");
        o.seed = 7;
        return o;
    }

    // Every token on member m alone, read at "any"; nullopt when it did not
    // answer.
    std::optional<std::vector<std::string>> memberTokens(std::size_t m) {
        const WorkloadOptions o = options();
        const std::vector<std::string> alone = {cluster_.endpointText(m)};
        RemoteHolder holder;
        if (!holder
                 .open({&alone, o.cert_path, o.key_path, o.ca_path},
                       Clock::now() + support::scaled(std::chrono::seconds(20)))
                 .ok())
            return std::nullopt;
        auto request = remote::buildQueryRequest(member_tokens_sql, {}, remote::Level::any, 0);
        if (!request.ok()) return std::nullopt;
        remote::ServerError server;
        auto answer = holder.remote->query(request.value(), remote::Level::any, server);
        if (!answer.ok()) return std::nullopt;
        std::vector<std::string> tokens;
        for (const remote::Row& row : answer->rows) {
            if (row.size() != 1 || row[0].tag != remote::Value::Tag::text) return std::nullopt;
            tokens.emplace_back(reinterpret_cast<const char*>(row[0].bytes.data()), row[0].bytes.size());
        }
        return tokens;
    }

    support::Pki pki_;
    support::ScratchDir dir_;
    support::MemberHostCluster cluster_{dir_, 3};
};

using support::session_answer;
using support::write_ok;
constexpr char unsettled[] = R"({"ok":false,"error":"not_yet","message":"undecided"})";

// The first write's answer decides its record: a refusal that proves it did
// not run is failed; a "session" refusal may hide a commit, so unknown; an
// unsettled answer is resolved by resending the same request, ok once a
// resend succeeds and unknown when none does before the stop's deadline.
TEST(FaultWorkloadOutcomes, EachAnswerIsRecordedAsTheOutcomeItProves) {
    support::ScratchDir dir;
    support::Pki pki;
    auto member_tls = tls::Context::initServer(pki.config("node1"));
    ASSERT_TRUE(member_tls.ok());
    struct Case {
        const char* name;
        std::vector<support::FakeStep> first_write; // after the two table creations
        std::string later;                          // every answer after the script
        Outcome outcome;
        bool resent;
    };
    const Case cases[] = {
        {"sql",
         {support::FakeStep::answer(R"({"ok":false,"error":"sql","message":"no"})")},
         write_ok,
         Outcome::failed,
         false},
        {"too_large",
         {support::FakeStep::answer(R"({"ok":false,"error":"too_large"})")},
         write_ok,
         Outcome::failed,
         false},
        {"session",
         {support::FakeStep::answer(R"({"ok":false,"error":"session"})")},
         write_ok,
         Outcome::unknown,
         false},
        {"settled by a resend",
         {support::FakeStep::answer(unsettled), support::FakeStep::answer(unsettled)},
         write_ok,
         Outcome::ok,
         true},
        {"never settled", {}, unsettled, Outcome::unknown, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::FakeMemberOptions o;
        o.tls = &member_tls.value();
        o.status_answer = R"({"ok":true,"node_id":1,"database_id":"000000000000000000000000000000aa",)"
                          R"("typed_v1":true})";
        o.session_answer = session_answer;
        o.concurrent = true;
        o.default_answer = c.later;
        std::vector<support::FakeStep> script = {support::FakeStep::answer(write_ok),
                                                 support::FakeStep::answer(write_ok)};
        script.insert(script.end(), c.first_write.begin(), c.first_write.end());
        support::FakeMember member(o, script);

        WorkloadOptions options;
        options.seeds = {member.endpointText()};
        options.cert_path = pki.pem("admin");
        options.key_path = pki.key("admin");
        options.ca_path = pki.pem("ca");
        options.writers = 1;
        options.readers = 0;
        options.register_clients = 0;
        options.registers = 0;
        Recorder recorder;
        Workload workload(options, recorder);
        ASSERT_TRUE(workload.start(std::uint64_t(support::scaled(std::chrono::seconds(10)).count())))
            << workload.failure();
        // Until the first write was resent, or settled and the next one sent.
        const auto sentTimes = [&](std::string_view token) {
            std::size_t n = 0;
            for (const std::string& request : member.received())
                n += request.find("\"" + std::string(token) + "\"") != std::string::npos;
            return n;
        };
        const auto until = Clock::now() + support::scaled(std::chrono::seconds(10));
        while ((c.outcome == Outcome::unknown && c.resent ? sentTimes("c1-1") < 2 : sentTimes("c1-2") == 0) &&
               Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto stopping = Clock::now();
        workload.stop(300);
        EXPECT_LE(Clock::now() - stopping, std::chrono::milliseconds(300 + client_operation_timeout_ms) +
                                               support::scaled(std::chrono::milliseconds(1000)));
        EXPECT_EQ(workload.failure(), "");

        const History history = recorder.take();
        ASSERT_FALSE(history.writes.empty());
        std::size_t first_records = 0;
        for (const Write& w : history.writes) {
            if (w.token != "c1-1") continue;
            first_records++;
            EXPECT_EQ(w.outcome, c.outcome);
            EXPECT_LT(w.invoke, w.complete);
        }
        EXPECT_EQ(first_records, 1u);
        std::vector<std::string> sent;
        for (const std::string& request : member.received())
            if (request.find("\"c1-1\"") != std::string::npos) sent.push_back(request);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.size() > 1, c.resent);
        for (const std::string& request : sent)
            EXPECT_EQ(request, sent[0]) << "a resend that is not the same request";
        // A client that settled its first write goes on with fresh tokens.
        if (c.outcome != Outcome::unknown || !c.resent) {
            EXPECT_GT(history.writes.size(), 1u);
        } else {
            EXPECT_EQ(history.writes.size(), 1u);
        }
    }
}

TEST_F(FaultWorkloadTest, RecordsEveryKindAcrossALeaderKillAndAcknowledgedWritesLandOnce) {
    ASSERT_TRUE(cluster_.startAll());
    ASSERT_TRUE(cluster_.awaitLeader());
    Recorder recorder;
    Workload workload(options(), recorder);
    ASSERT_TRUE(workload.start(std::uint64_t(support::scaled(std::chrono::seconds(60)).count())))
        << workload.failure();

    // Each phase (every member up, the leader down, the member back) lasts
    // until the cluster has taken a run of the workload's writes in it,
    // however slow the machine. A failure here still stops the workload
    // before it is reported.
    const auto progressed = [&](const char* phase) -> std::string {
        const auto from = cluster_.highestApplied();
        if (!from) return std::string("no member answered ") + phase;
        return cluster_.awaitAnyApplied(*from + 20) ? "" : std::string("no progress ") + phase;
    };
    std::string kill_failure = progressed("before the kill");
    std::optional<std::size_t> leader;
    if (kill_failure.empty() && !(leader = cluster_.findLeader(std::chrono::milliseconds(30000))))
        kill_failure = "no leader to kill";
    if (kill_failure.empty()) {
        cluster_.kill(*leader);
        kill_failure = progressed("with the leader down");
    }
    if (kill_failure.empty() && !cluster_.start(*leader))
        kill_failure = "member did not restart: " + cluster_.log(*leader);
    if (kill_failure.empty()) kill_failure = progressed("after the restart");
    const auto stopping = Clock::now();
    workload.stop(resolve_ms);
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count();
    ASSERT_EQ(kill_failure, "");
    EXPECT_EQ(workload.failure(), "");
    // A call in flight ends within its operation timeout, then a pending
    // write is resolved until the deadline, its last attempt included.
    EXPECT_LE(std::uint64_t(stop_ms), resolve_ms + 2 * client_operation_timeout_ms +
                                          std::uint64_t(support::scaled(std::chrono::seconds(2)).count()));

    const History history = recorder.take();
    std::map<std::string, Outcome> written;
    std::size_t ok_writes = 0;
    for (const Write& w : history.writes) {
        EXPECT_TRUE(written.emplace(w.token, w.outcome).second) << "token recorded twice: " << w.token;
        EXPECT_LE(w.invoke, w.complete);
        ok_writes += w.outcome == Outcome::ok;
    }
    EXPECT_GT(ok_writes, 0u);
    std::size_t per_level[3] = {};
    for (const Read& r : history.reads)
        per_level[std::size_t(r.level)]++;
    EXPECT_GT(per_level[std::size_t(Level::any)], 0u);
    EXPECT_GT(per_level[std::size_t(Level::leader)], 0u);
    EXPECT_GT(per_level[std::size_t(Level::linearizable)], 0u);
    std::size_t ok_registers = 0;
    for (const RegisterOp& op : history.registers)
        ok_registers += op.outcome == Outcome::ok;
    EXPECT_GT(ok_registers, 0u);
    EXPECT_EQ(history.register_initial.size(), options().registers);

    // Every member alone, once each has applied what any of them has.
    ASSERT_TRUE(cluster_.awaitCaughtUp());
    for (std::size_t m = 0; m < cluster_.size(); m++) {
        const auto tokens = memberTokens(m);
        ASSERT_TRUE(tokens) << "member " << m + 1;
        std::map<std::string, int> rows;
        for (const std::string& t : *tokens)
            rows[t]++;
        for (const auto& [token, count] : rows) {
            EXPECT_EQ(count, 1) << "member " << m + 1 << " token " << token;
            const auto at = written.find(token);
            EXPECT_TRUE(at != written.end() && at->second != Outcome::failed)
                << "member " << m + 1 << " token " << token;
        }
        for (const auto& [token, outcome] : written)
            if (outcome == Outcome::ok) {
                EXPECT_EQ(rows[token], 1) << "member " << m + 1 << " token " << token;
            }
    }
}

} // namespace
} // namespace quend
