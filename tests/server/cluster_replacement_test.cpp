// Voter replacement between real member processes over mutual TLS, from the
// administrator's request to the new member serving: voter 1 is replaced by
// node 4, which enrolls with a token for a certificate of its own, starts
// from a JOIN descriptor, fetches the registry, receives the image and
// announces itself. Then the same with voter 3 down across the change: the
// old configuration it keeps when it returns must leave it harmless (never
// leading, refusing what only a leader may answer) while the others go on.
// Last, a replacement while a client keeps writing, with a read replica:
// no acknowledged write lost, none applied twice. The road itself lives in
// support/fault_replacement.h, which the fault runner calls too.
//
// Every wait is bounded; every process is stopped on every path (the
// cluster's members are killed and reaped by its destructor).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_replacement.h"
#include "support/process_cluster.h"
#include "support/test_pki.h"
#include "support/wait_for.h"

namespace quend::server {
namespace {

using namespace std::chrono_literals;
using support::answerText;
using support::contains;
using support::ProcessCluster;

// Seven processes for about a minute under the sanitizer, and an image
// slowed on purpose on ticks of 5 ms: those cases run in the optimized
// build only.
#define QUEND_SKIP_WINDOW_CASES()                                                                            \
    if (!::quend::builtWithSanitizers()) {                                                                   \
    } else                                                                                                   \
        GTEST_SKIP() << "runs in the optimized build"

// A shell command's exit status and output (at most 4 KiB).
std::pair<int, std::string> run(const std::string& command) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, "popen failed"};
    char out[4096] = {};
    const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
    return {::pclose(p), std::string(out, n)};
}

class ClusterReplacement : public testing::Test {
  protected:
    void SetUp() override {
        auto ctx = tls::Context::initClient(pki_.config("admin"));
        ASSERT_TRUE(ctx.ok());
        admin_tls_.emplace(std::move(ctx.value()));
    }

    // The read-replica cases (at the end of the file).
    void replicaFollowsAcrossTheChange(bool restart_old_voters);

    // Voters 1 to `voters`, then `replicas` read replicas, then `joiners`
    // nodes that may replace a voter, which no member lists at start;
    // member i has id i + 1. Every member may issue enrollment tokens and
    // admits the administrator "ops".
    void makeCluster(std::uint32_t voters, std::uint32_t joiners, std::uint32_t replicas = 0,
                     std::vector<std::string> extra = {}) {
        const std::uint32_t listed = voters + replicas;
        std::vector<support::ClusterMemberSpec> specs;
        for (std::uint32_t id = 1; id <= listed + joiners; id++)
            specs.push_back({id,
                             id <= voters   ? "data-voter"
                             : id <= listed ? "read-replica"
                                            : "data-voter",
                             id <= listed});
        client::Transport transport;
        transport.tls = &*admin_tls_;
        std::vector<std::string> args{"--tick-ms",           "25",           "--admin",           "ops",
                                      "--enrollment-ca-key", pki_.key("ca"), "--retention-slots", "8"};
        args.insert(args.end(), extra.begin(), extra.end());
        cluster_.emplace(dir_, specs, args, transport);
        for (std::uint32_t id = 1; id <= listed; id++) {
            const std::string name = "node" + std::to_string(id);
            if (id > 3) pki_.leaf(name, support::cnSubject("quend-node-" + std::to_string(id)));
            cluster_->setMemberArgs(id - 1, tlsArgs(id));
        }
    }
    std::vector<std::string> tlsArgs(std::uint32_t id) {
        const std::string name = "node" + std::to_string(id);
        return {"--tls-cert", pki_.pem(name), "--tls-key", pki_.key(name), "--tls-ca", pki_.pem("ca")};
    }
    void TearDown() override {
        if (cluster_) cluster_->stopAll();
    }

    ProcessCluster& cluster() { return *cluster_; }

    // The whole road of one replacement, in one bounded call (60 s,
    // stretched by the run's factor); a failed step is reported with the
    // road's log and the new node's own.
    support::ReplacementResult replace(std::size_t old_index, std::size_t new_index,
                                       std::uint64_t operation) {
        std::string log;
        support::ReplacementResult r =
            support::replaceVoter(cluster(), pki_, old_index, new_index, operation, 60s, log);
        EXPECT_TRUE(r.ok) << r.failed_step << ": " << r.last_answer << "\n"
                          << log << cluster().log(new_index);
        if (r.ok) expectNodeCertificate(r, cluster().id(new_index));
        return r;
    }

    // The enrolled certificate chains to the cluster CA and names the node.
    void expectNodeCertificate(const support::ReplacementResult& r, std::uint32_t id) {
        auto [verify_status, verify_out] =
            run("openssl verify -CAfile '" + pki_.pem("ca") + "' '" + r.certificate + "'");
        EXPECT_EQ(verify_status, 0) << verify_out;
        auto [subject_status, subject] = run("openssl x509 -noout -subject -in '" + r.certificate + "'");
        EXPECT_EQ(subject_status, 0);
        EXPECT_TRUE(contains(subject, "CN = quend-node-" + std::to_string(id))) << subject;
    }

    std::string membershipField(std::size_t i, std::string_view name) {
        return support::membershipField(cluster(), i, name);
    }
    bool awaitPhase(std::size_t i, std::string_view phase) {
        return support::awaitPhase(cluster(), i, phase,
                                   std::chrono::steady_clock::now() + support::scaled(30s));
    }
    // What a member that never reached its phase was doing: every member's
    // phase, and the tail of its own log.
    std::string phaseReport(std::size_t i) {
        const std::string log = cluster().log(i);
        return support::phases(cluster()) + "\nlog of node " + std::to_string(cluster().id(i)) + ":\n" +
               log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    std::optional<std::string> agreedContent(const std::vector<std::size_t>& members) {
        return support::agreedContent(cluster(), members);
    }

    // A write accepted by whichever of `members` leads (any running member
    // when empty), exactly once: the test's
    // one session numbers every write, so an uncertain answer ("ambiguous",
    // a time-out, a lost connection) is asked again under the same sequence
    // and a write that had landed is answered from its stored result rather
    // than applied twice.
    bool write(const std::vector<std::size_t>& members, const std::string& sql, std::string* last = nullptr) {
        if (!writer_) writer_.emplace(cluster());
        writer_->askOnly(members);
        const std::string answer = writer_->write(sql);
        if (support::answeredOk(answer)) return true;
        if (last) *last = answer;
        ADD_FAILURE() << sql << ": " << answer;
        return false;
    }
    bool write(const std::string& sql, std::string* last = nullptr) { return write({}, sql, last); }

    std::optional<std::uint64_t> statusNumber(std::size_t i, std::string_view name) {
        auto status = cluster().callJson(i, R"({"op":"status"})");
        return status.ok() ? support::u64Field(status.value(), name) : std::nullopt;
    }
    std::string statusText(std::size_t i) { return answerText(cluster().call(i, R"({"op":"status"})")); }

    support::Pki pki_;
    support::ScratchDir dir_;
    std::optional<tls::Context> admin_tls_;
    std::optional<ProcessCluster> cluster_;
    std::optional<support::SessionWriter> writer_;
};

TEST_F(ClusterReplacement, VoterOneReplacedByAnEnrolledNode) {
    makeCluster(3, 1);
    for (std::size_t i = 0; i < 3; i++)
        ASSERT_TRUE(cluster().start(i)) << cluster().log(i);
    ASSERT_TRUE(cluster().awaitLeader());
    ASSERT_TRUE(write("create table t(a)"));
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(write("insert into t values (" + std::to_string(i) + ")"));

    // The new member fetches the registry, installs the image and announces
    // itself: every member of the new configuration reads "complete".
    const support::ReplacementResult r = replace(0, 3, 1);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.accepted, R"({"ok":true,"operation":1,"phase":"proposed","next_configuration_id":2})");
    EXPECT_EQ(membershipField(1, "installation_state"), "active");
    // The image reaches node 4 by a transfer or, when a new leader's journal
    // still holds every slot, by the log from the first; either way the
    // content checks below hold it to the voters' rows.
    // The registry came first and rebuilt the transport; the image arrived
    // after it, and only a later rebuild would turn "installed" to "active".
    const std::string installed = membershipField(3, "installation_state");
    EXPECT_TRUE(installed == "installed" || installed == "active") << installed;
    EXPECT_EQ(
        answerText(cluster().call(2, support::replaceVoterRequest(1, 1, 1, 4, cluster().endpointText(3)))),
        R"({"ok":true,"operation":1,"phase":"complete","configuration_id":2})");
    for (std::size_t i : {1u, 2u, 3u}) {
        auto membership = answerText(cluster().call(i, R"({"op":"membership"})"));
        EXPECT_TRUE(contains(membership, R"("configuration_id":2)")) << membership;
        EXPECT_TRUE(contains(
            membership, R"("nodes":[{"id":2,"role":"data-voter","endpoint":")" + cluster().endpointText(1) +
                            R"("},{"id":3,"role":"data-voter",)"
                            R"("endpoint":")" +
                            cluster().endpointText(2) + R"("},{"id":4,"role":"data-voter","endpoint":")" +
                            cluster().endpointText(3) + "\"}]"))
            << membership;
    }
    EXPECT_TRUE(awaitPhase(0, "retired")) << phaseReport(0);
    EXPECT_TRUE(agreedContent({0, 1, 2, 3}));

    // The new configuration takes writes, and node 4 has them.
    ASSERT_TRUE(write({1, 2, 3}, "insert into t values (100)"));
    EXPECT_TRUE(agreedContent({1, 2, 3}));
}

// An image that streams for longer than 400 ticks installs, and once:
// while it arrives the new node asks no other member and takes no other
// image. Nodes 2 and 3, which the new node asks in turn, send every peer
// frame in pieces of 32 bytes, each flushed (the test fault
// --fragment-bytes), from after the rows are written: one TLS record per
// piece streams the image of about 8 MB in a few seconds on an idle
// machine, longer than the 2 s of 400 ticks. Until the image is installed
// the new node cannot vote, and no other member reads "complete" for it.
TEST_F(ClusterReplacement, AnImageSlowerThan400TicksInstallsOnceBeforeTheChangeReadsComplete) {
    QUEND_SKIP_WINDOW_CASES();
    // --tick-ms 5: 400 ticks are 2 s.
    makeCluster(3, 1, 0, {"--tick-ms", "5", "--enable-failpoints"});
    for (std::size_t i = 0; i < 3; i++)
        ASSERT_TRUE(cluster().start(i)) << cluster().log(i);
    ASSERT_TRUE(cluster().awaitLeader());
    ASSERT_TRUE(write("create table t(v)"));
    // Eight rows of 1 MB, each written once however often leadership moves
    // on ticks this short: the image is as large as intended.
    for (int i = 0; i < 8; i++)
        ASSERT_TRUE(write("insert into t values (randomblob(1000000))"));
    for (std::size_t i : {1u, 2u}) {
        cluster().kill(i);
        std::vector<std::string> args = tlsArgs(cluster().id(i));
        args.insert(args.end(), {"--fragment-bytes", "32"});
        cluster().setMemberArgs(i, args);
        ASSERT_TRUE(cluster().start(i)) << cluster().log(i);
    }
    ASSERT_TRUE(write("insert into t values (1)"));

    // Node 4's installation state, then member 2's phase, then node 4's
    // again: with both reads "transferring", member 2 read its phase while
    // node 4 was still receiving.
    std::atomic<bool> done{false};
    std::atomic<int> transferring{0};
    std::atomic<int> complete_early{0};
    std::optional<std::chrono::steady_clock::time_point> first_seen, last_seen;
    std::thread watch([&] {
        auto field = [&](std::size_t i, const char* name) {
            auto status = cluster().callJson(i, R"({"op":"status"})");
            return status.ok() ? support::stringField(status.value(), name).value_or("") : std::string();
        };
        // Outlasts the replacement's own bound; the test ends it sooner.
        const auto end = std::chrono::steady_clock::now() + support::scaled(90s);
        while (!done.load() && std::chrono::steady_clock::now() < end) {
            const std::string before = field(3, "installation_state");
            const std::string phase = field(1, "phase");
            const std::string after = field(3, "installation_state");
            if (before == "transferring" && after == "transferring") {
                transferring++;
                last_seen = std::chrono::steady_clock::now();
                if (!first_seen) first_seen = last_seen;
                if (phase == "complete") complete_early++;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const support::ReplacementResult r = replace(0, 3, 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    done.store(true);
    watch.join();
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(first_seen) << "the image arrived before it could be watched";
    const double streamed = std::chrono::duration<double>(*last_seen - *first_seen).count();
    std::printf("replacement with a slow image: %.1f s from the request to complete, image seen arriving for "
                "%.1f s\n",
                seconds, streamed);
    EXPECT_EQ(complete_early.load(), 0);
    std::string logs;
    for (std::size_t i = 0; i < 4; i++)
        logs += cluster().log(i);
    std::size_t pins = 0;
    for (std::size_t at = logs.find("pinning transfer image for peer 4"); at != std::string::npos;
         at = logs.find("pinning transfer image for peer 4", at + 1))
        pins++;
    EXPECT_EQ(pins, 1u) << cluster().log(3);
    EXPECT_FALSE(contains(cluster().log(3), "TransferDigestMismatch")) << cluster().log(3);
    EXPECT_TRUE(agreedContent({1, 2, 3}));
    const std::string counted =
        answerText(cluster().call(3, R"({"op":"query","sql":"select count(*) from t","level":"any"})"));
    EXPECT_TRUE(contains(counted, R"("rows":[["9"]])")) << counted;
}

// Voter 3 is down from before voter 1's replacement until after it: it
// comes back in the old configuration, whose leader is gone and whose other
// voters have moved on. A member that moved on answers its requests for the
// slots up to the stop sign it missed; it applies them and follows into the
// new configuration, never leading on the way: it then holds what the
// others hold, takes writes with them, and its frontier lets trims go on.
//
// Five voters: a new node must find a majority of its configuration's
// voters confirming the image's history before it installs it, and does
// not count itself; with three voters and one of them down that majority
// cannot form.
TEST_F(ClusterReplacement, AVoterDownAcrossTheChangeFollowsIntoTheNextConfiguration) {
    QUEND_SKIP_WINDOW_CASES();
    makeCluster(5, 2);
    for (std::size_t i : {0u, 1u, 2u, 3u, 4u})
        ASSERT_TRUE(cluster().start(i)) << cluster().log(i);
    ASSERT_TRUE(cluster().awaitLeader());
    ASSERT_TRUE(write("create table t(a)"));
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(write("insert into t values (" + std::to_string(i) + ")"));

    cluster().kill(2);
    const support::ReplacementResult r = replace(0, 5, 1);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.accepted, R"({"ok":true,"operation":1,"phase":"proposed","next_configuration_id":2})");
    const std::vector<std::size_t> second = {1, 3, 4, 5};
    EXPECT_TRUE(awaitPhase(0, "retired")) << phaseReport(0);
    EXPECT_EQ(cluster().stop(0), 0);

    std::string last;
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(write(second, "insert into t values (" + std::to_string(100 + i) + ")", &last)) << last;

    ASSERT_TRUE(cluster().start(2)) << cluster().log(2);
    std::optional<std::uint64_t> configuration;
    bool answered = true, led = false;
    support::waitFor(
        30s,
        [&] {
            auto status = cluster().callJson(2, R"({"op":"status"})");
            answered = status.ok();
            if (!answered) return true;
            configuration = support::u64Field(status.value(), "configuration_id");
            if (configuration == 2u) return true;
            led = support::stringField(status.value(), "role") == "leader";
            return led;
        },
        50ms);
    ASSERT_TRUE(answered);
    ASSERT_FALSE(led) << statusText(2);
    ASSERT_EQ(configuration, 2u) << statusText(2);

    const std::vector<std::size_t> all = {1, 2, 3, 4, 5};
    ASSERT_TRUE(write(all, "insert into t values (300)", &last)) << last;
    EXPECT_TRUE(agreedContent(all));
    const std::uint64_t held = statusNumber(1, "trim_decision_slot").value_or(0);
    std::uint64_t trimmed = held;
    bool wrote = true;
    support::waitFor(
        30s,
        [&] {
            for (std::size_t m : all)
                (void)cluster().call(m, R"({"op":"anchor"})");
            for (int i = 0; i < 2 && wrote; i++)
                wrote = write(all, "insert into t values (0)", &last);
            trimmed = statusNumber(1, "trim_decision_slot").value_or(0);
            return !wrote || trimmed > held;
        },
        100ms);
    ASSERT_TRUE(wrote) << last;
    EXPECT_GT(trimmed, held) << statusText(1);
    EXPECT_TRUE(agreedContent(all));
    auto status = cluster().callJson(2, R"({"op":"status"})");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(support::stringField(status.value(), "health"), "healthy") << statusText(2);
}

// One client writing exactly once in a loop on its own thread: a session,
// a sequence per row, every uncertain answer asked again with the same
// sequence at the member the refusal names (else the next one). It reads
// only what the cluster never changes after construction (endpoints, ids),
// so it may run while the test starts members. Rows are 0, 1, 2, ...; the
// rows acknowledged and every answer that was neither ok nor retryable
// are kept for the test.
class ContinuousWriter {
  public:
    explicit ContinuousWriter(ProcessCluster& cluster) : cluster_(cluster) {}
    ~ContinuousWriter() { stop(); }

    void start() {
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Read after stop().
    const std::vector<std::int64_t>& acknowledged() const { return acknowledged_; }
    const std::vector<std::string>& errors() const { return errors_; }
    std::size_t acknowledgedSoFar() const { return acknowledged_count_; }

  private:
    // Each write is asked at most this many times (stretched by the run's
    // factor), each call within the server's own waits; 25 ms apart that is
    // under a minute per write on an idle machine.
    static constexpr int attempts_per_write = 2000;
    static constexpr int max_writes = 100000;

    static bool retryable(const std::string& answer) {
        for (std::string_view code : {"not_leader", "unavailable", "ambiguous", "timeout", "retry"})
            if (contains(answer, "\"error\":\"" + std::string(code) + "\"")) return true;
        return false;
    }

    // The final answer to `request`, or nullopt after every attempt was
    // uncertain (or the test stopped the writer).
    std::optional<std::string> call(const std::string& request) {
        for (int attempt = 0; attempt < attempts_per_write * support::timeScale() && !stop_; attempt++) {
            if (!client_) {
                auto c = support::MemberClient::open(cluster_.endpointText(at_), cluster_.transport());
                if (!c.ok()) {
                    rotate();
                    continue;
                }
                client_ = std::move(c.value());
            }
            auto answer = client_->call(request);
            if (!answer.ok()) {
                rotate();
                continue;
            }
            if (!retryable(answer.value())) return answer.value();
            if (contains(answer.value(), R"("error":"not_leader")")) {
                auto named = support::namedLeader(cluster_, answer.value());
                if (named && *named != at_)
                    at_ = *named, client_.reset();
                else
                    rotate();
            }
            std::this_thread::sleep_for(25ms);
        }
        return std::nullopt;
    }
    void rotate() {
        client_.reset();
        at_ = (at_ + 1) % cluster_.size();
        std::this_thread::sleep_for(25ms);
    }

    void loop() {
        auto opened = call(R"({"op":"session"})");
        auto doc = opened ? json::Document::parseText(*opened) : Result<json::Document>(Error::MalformedJson);
        auto session = doc.ok() ? support::u64Field(doc.value(), "session_id") : std::nullopt;
        if (!session) {
            errors_.push_back("session: " + opened.value_or("no answer"));
            return;
        }
        for (std::int64_t row = 0; row < max_writes && !stop_; row++) {
            const std::string request = R"x({"op":"exec","sql":"insert into t values ()x" +
                                        std::to_string(row) + R"x()","session":)x" +
                                        std::to_string(*session) + R"x(,"sequence":)x" +
                                        std::to_string(row + 1) + "}";
            auto answer = call(request);
            if (!answer) {
                if (!stop_) errors_.push_back("row " + std::to_string(row) + ": no certain answer");
                return;
            }
            if (!support::answeredOk(*answer)) {
                errors_.push_back("row " + std::to_string(row) + ": " + *answer);
                return;
            }
            acknowledged_.push_back(row);
            acknowledged_count_ = acknowledged_.size();
        }
    }

    ProcessCluster& cluster_;
    std::size_t at_ = 0;
    std::unique_ptr<support::MemberClient> client_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> acknowledged_count_{0};
    std::vector<std::int64_t> acknowledged_;
    std::vector<std::string> errors_;
    std::thread thread_;
};

// The rows of "select a from t" at member i (any level), sorted; nullopt
// when it did not answer with rows of one integer (cells come as text).
std::optional<std::vector<std::int64_t>> rowsAt(ProcessCluster& cluster, std::size_t i) {
    auto reply = cluster.callJson(i, R"({"op":"query","sql":"select a from t order by a","level":"any"})");
    if (!reply.ok()) return std::nullopt;
    auto rows = reply->root().find("rows");
    if (!rows || !rows->array().ok()) return std::nullopt;
    std::vector<std::int64_t> values;
    for (json::Value row : rows->array().value()) {
        auto cells = row.array();
        if (!cells.ok() || cells->size() != 1) return std::nullopt;
        auto text = (*cells->begin()).string();
        std::int64_t value = 0;
        if (!text.ok() || std::from_chars(text->data(), text->data() + text->size(), value).ptr !=
                              text->data() + text->size())
            return std::nullopt;
        values.push_back(value);
    }
    return values;
}

// Five voters and a read replica serve a client writing without pause
// while voter 2 is replaced by node 7: the client never sees more than
// retryable refusals, and once the change is complete every member of the
// new configuration, the replica included, holds every acknowledged row
// and the same image.
TEST_F(ClusterReplacement, VoterReplacedWhileAClientKeepsWriting) {
    QUEND_SKIP_WINDOW_CASES();
    makeCluster(5, 1, 1);
    for (std::size_t i = 0; i < 6; i++)
        ASSERT_TRUE(cluster().start(i)) << cluster().log(i);
    ASSERT_TRUE(cluster().awaitLeader());
    ASSERT_TRUE(write("create table t(a integer)"));

    ContinuousWriter writer(cluster());
    writer.start();
    // Some rows before the change, so the image the new node receives holds
    // acknowledged writes and others follow it through the log.
    support::waitFor(
        5s, [&] { return writer.acknowledgedSoFar() >= 20; }, 25ms);
    const std::size_t before_change = writer.acknowledgedSoFar();
    const support::ReplacementResult r = replace(1, 6, 1);
    const std::size_t at_complete = writer.acknowledgedSoFar();
    // When the replaced voter led, the new configuration elects first; a
    // loaded machine may take some seconds for it.
    support::waitFor(
        30s, [&] { return writer.acknowledgedSoFar() >= at_complete + 20; }, 25ms);
    writer.stop();
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(writer.errors().empty()) << writer.errors().front();
    EXPECT_GE(before_change, 20u);
    EXPECT_GT(at_complete, before_change) << "no write was acknowledged during the change";
    EXPECT_GE(writer.acknowledged().size(), at_complete + 20);

    // The old voter retires by itself; it was never stopped.
    EXPECT_TRUE(cluster().running(1));
    EXPECT_TRUE(awaitPhase(1, "retired")) << phaseReport(1);
    const std::vector<std::size_t> members = {0, 2, 3, 4, 5, 6};
    auto content = agreedContent(members);
    if (!content) {
        for (std::size_t i : members)
            ADD_FAILURE() << "member " << cluster().id(i) << ": "
                          << answerText(cluster().call(i, R"({"op":"hash"})")) << "\n"
                          << statusText(i) << "\n"
                          << membershipField(i, "phase");
        FAIL() << "writer acknowledged " << writer.acknowledged().size();
    }
    for (std::size_t i : members) {
        auto rows = rowsAt(cluster(), i);
        ASSERT_TRUE(rows) << "member " << cluster().id(i);
        for (std::int64_t row : writer.acknowledged())
            ASSERT_TRUE(std::binary_search(rows->begin(), rows->end(), row))
                << "member " << cluster().id(i) << " lacks acknowledged row " << row;
        // Exactly once: no row twice.
        EXPECT_EQ(std::adjacent_find(rows->begin(), rows->end()), rows->end())
            << "member " << cluster().id(i);
    }
}

// A read replica down across the change comes back to a leader that has
// moved on. Only the slots up to the stop sign, under the configuration
// that chose them, can carry it across: it takes nothing the new
// configuration names, its image included. It then follows the new leader
// and holds every row. The old voters may have restarted meanwhile: what
// names those slots survives a restart.
void ClusterReplacement::replicaFollowsAcrossTheChange(bool restart_old_voters) {
    makeCluster(3, 1, 1); // voters 1-3, read replica 4, node 5 replaces voter 2
    for (std::size_t i = 0; i < 4; i++)
        ASSERT_TRUE(cluster().start(i)) << cluster().log(i);
    ASSERT_TRUE(cluster().awaitLeader());
    ASSERT_TRUE(write("create table t(a integer)"));
    ASSERT_TRUE(write("insert into t values(1)"));
    ASSERT_TRUE(agreedContent({0, 1, 2, 3}));

    cluster().kill(3);
    ASSERT_TRUE(replace(1, 4, 1).ok);
    ASSERT_TRUE(write({0, 2, 4}, "insert into t values(2)"));
    // The retired voter follows no leader: stopped, it stays out of the
    // leader checks below.
    cluster().kill(1);
    if (restart_old_voters) {
        // One at a time, so that the new configuration keeps its quorum.
        for (std::size_t i : {0, 2}) {
            ASSERT_TRUE(agreedContent({0, 2, 4}));
            cluster().kill(i);
            ASSERT_TRUE(cluster().start(i)) << cluster().log(i);
        }
        ASSERT_TRUE(cluster().awaitLeader());
    }
    // The replica's old member list does not name node 5, so it is carried
    // across only by a leader it knows: while node 5 leads, it is stopped
    // until voter 1 or 3 leads (a replica fed by a new node is not covered).
    const auto leader = cluster().findLeader();
    ASSERT_TRUE(leader);
    const bool new_node_led = *leader == 4;
    if (new_node_led) {
        cluster().kill(4);
        const auto old_voter = cluster().awaitLeader();
        ASSERT_TRUE(old_voter && *old_voter != 4);
    }
    ASSERT_TRUE(cluster().start(3)) << cluster().log(3);
    if (new_node_led) {
        ASSERT_TRUE(cluster().start(4)) << cluster().log(4);
    }

    const std::vector<std::size_t> members = {0, 2, 3, 4};
    if (!agreedContent(members)) {
        for (std::size_t i : members)
            ADD_FAILURE() << "member " << cluster().id(i) << ": " << statusText(i);
        FAIL() << "the replica did not follow into the new configuration";
    }
    EXPECT_EQ(statusNumber(3, "configuration_id"), statusNumber(0, "configuration_id")) << statusText(3);
    auto rows = rowsAt(cluster(), 3);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(ClusterReplacement, ReadReplicaDownAcrossTheChangeFollowsIntoTheNewConfiguration) {
    QUEND_SKIP_WINDOW_CASES();
    replicaFollowsAcrossTheChange(false);
}

TEST_F(ClusterReplacement, ReadReplicaFollowsOldVotersThatRestartedAfterTheChange) {
    QUEND_SKIP_WINDOW_CASES();
    replicaFollowsAcrossTheChange(true);
}

} // namespace
} // namespace quend::server
