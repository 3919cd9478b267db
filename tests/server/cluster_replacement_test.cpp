// Voter replacement between real member processes over mutual TLS, from the
// administrator's request to the new member serving: voter 1 is replaced by
// node 4, which enrolls with a token for a certificate of its own, starts
// from a JOIN descriptor, fetches the registry, receives the image and
// announces itself. Then the same with voter 3 down across the change: the
// old configuration it keeps when it returns must leave it harmless (never
// leading, refusing what only a leader may answer) while the others go on.
//
// Every wait is bounded; every process is stopped on every path (the
// cluster's members are killed and reaped by its destructor).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/enrollment_client.h"
#include "support/files.h"
#include "support/join_descriptor.h"
#include "support/process_cluster.h"
#include "support/test_pki.h"

namespace quend::server {
namespace {

using namespace std::chrono_literals;
using support::contains;
using support::ProcessCluster;

// Seven processes for about a minute under the sanitizer: that case runs in
// the optimized build only.
#define QUEND_SKIP_WINDOW_CASES()                                                                                    \
    if (!::quend::builtWithSanitizers()) {                                                                  \
    } else                                                                                                   \
        GTEST_SKIP() << "runs in the optimized build"

using U128 = unsigned __int128;

std::string answerText(const Result<std::string>& r) { return r.ok() ? r.value() : errorName(r.error()); }

// A shell command's exit status and output (at most 4 KiB).
std::pair<int, std::string> run(const std::string& command) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, "popen failed"};
    char out[4096] = {};
    const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
    return {::pclose(p), std::string(out, n)};
}

std::optional<U128> idFromHex(const std::string& hex) {
    if (hex.size() != 32) return std::nullopt;
    U128 id = 0;
    for (char c : hex) {
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) return std::nullopt;
        id = id << 4 | U128(v);
    }
    return id;
}

class ClusterReplacement : public testing::Test {
  protected:
    void SetUp() override {
        auto ctx = tls::Context::initClient(pki_.config("admin"));
        ASSERT_TRUE(ctx.ok());
        admin_tls_.emplace(std::move(ctx.value()));
    }

    // Voters 1 to `voters` and `joiners` nodes after them that may replace
    // them, which no voter lists at start; member i has id i + 1. Every
    // member may issue enrollment tokens and admits the administrator "ops".
    void makeCluster(std::uint32_t voters, std::uint32_t joiners) {
        std::vector<support::ClusterMemberSpec> specs;
        for (std::uint32_t id = 1; id <= voters + joiners; id++)
            specs.push_back({id, "data-voter", id <= voters});
        client::Transport transport;
        transport.tls = &*admin_tls_;
        cluster_.emplace(dir_, specs,
                         std::vector<std::string>{"--tick-ms", "25", "--admin", "ops", "--enrollment-ca-key",
                                                  pki_.key("ca"), "--retention-slots", "8"},
                         transport);
        for (std::uint32_t id = 1; id <= voters; id++) {
            const std::string name = "node" + std::to_string(id);
            if (id > 3) pki_.leaf(name, support::cnSubject("quend-node-" + std::to_string(id)));
            cluster_->setMemberArgs(id - 1, {"--tls-cert", pki_.pem(name), "--tls-key", pki_.key(name),
                                             "--tls-ca", pki_.pem("ca")});
        }
    }
    void TearDown() override {
        if (cluster_) cluster_->stopAll();
    }

    ProcessCluster& cluster() { return *cluster_; }

    // "replace-voter" sent to every running member in turn until one
    // accepts it (leadership may move): the accepted answer, else the last.
    std::string replaceVoter(std::uint64_t operation, std::uint64_t expected_config, std::uint32_t old_node,
                             std::size_t new_index) {
        const std::string request = replaceRequest(operation, expected_config, old_node, new_index);
        std::string answer;
        for (int round = 0; round < 200; round++) {
            for (std::size_t i = 0; i < cluster().size(); i++) {
                if (!cluster().running(i)) continue;
                answer = answerText(cluster().call(i, request));
                if (answer.rfind(R"({"ok":true)", 0) == 0) return answer;
            }
            std::this_thread::sleep_for(50ms);
        }
        return answer;
    }
    std::string replaceRequest(std::uint64_t operation, std::uint64_t expected_config, std::uint32_t old_node,
                               std::size_t new_index) {
        return R"({"op":"replace-voter","operation":)" + std::to_string(operation) +
               R"(,"expected_config":)" + std::to_string(expected_config) + R"(,"old_node":)" +
               std::to_string(old_node) + R"(,"new_node":)" + std::to_string(cluster().id(new_index)) +
               R"(,"endpoint":")" + cluster().endpointText(new_index) + "\"}";
    }

    std::string membershipField(std::size_t i, std::string_view name) {
        auto reply = cluster().callJson(i, R"({"op":"membership"})");
        if (!reply.ok()) return "";
        return support::stringField(reply.value(), name).value_or("");
    }
    bool awaitPhase(std::size_t i, std::string_view phase) {
        for (int round = 0; round < 600; round++) {
            if (membershipField(i, "phase") == phase) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The administrator has member `issuer` issue a token for the node at
    // `index`, which enrolls with it at `issuer`, checks its certificate
    // with openssl, gets a JOIN descriptor and starts, listing `peers` (by
    // index) and itself.
    void enrollAndStart(std::size_t index, std::size_t issuer, std::vector<std::size_t> peers) {
        const std::uint32_t id = cluster().id(index);
        auto issued = cluster().callJson(issuer, R"({"op":"issue-enrollment-token","node_id":)" +
                                                     std::to_string(id) + "}");
        ASSERT_TRUE(issued.ok());
        auto token_hex = support::stringField(issued.value(), "token");
        ASSERT_TRUE(token_hex) << answerText(cluster().call(issuer, R"({"op":"membership"})"));
        auto token = support::tokenFromHex(*token_hex);
        ASSERT_TRUE(token);
        auto db = idFromHex(support::stringField(issued.value(), "database_id").value_or(""));
        ASSERT_TRUE(db);

        auto request = support::nodeRequest(id);
        auto answer =
            support::enrollOverTls(cluster().port(issuer), pki_.pem("ca"), *token, id, *db, request.csr_pem);
        ASSERT_TRUE(answer) << cluster().log(issuer);
        ASSERT_FALSE(answer->refused);
        EXPECT_EQ(answer->node_id, id);
        EXPECT_EQ(answer->database_id, *db);

        const std::string name = "enrolled" + std::to_string(id);
        const std::string cert = pki_.pem(name), key = pki_.key(name);
        support::writeFile(cert, answer->certificate_pem);
        support::writeKey(key, request.key.get());
        auto [verify_status, verify_out] =
            run("openssl verify -CAfile '" + pki_.pem("ca") + "' '" + cert + "'");
        EXPECT_EQ(verify_status, 0) << verify_out;
        auto [subject_status, subject] = run("openssl x509 -noout -subject -in '" + cert + "'");
        EXPECT_EQ(subject_status, 0);
        EXPECT_TRUE(contains(subject, "CN = quend-node-" + std::to_string(id))) << subject;
        EXPECT_FALSE(contains(cluster().log(issuer), *token_hex));

        ::mkdir(cluster().logDir(index).c_str(), 0700);
        ASSERT_TRUE(support::writeJoinDescriptor(cluster().dataDir(index), *answer));
        std::vector<std::string> args = {"--tls-cert", cert, "--tls-key", key, "--tls-ca", pki_.pem("ca")};
        peers.push_back(index);
        for (std::size_t p : peers)
            args.insert(args.end(),
                        {"--member", std::to_string(cluster().id(p)) + ":" + cluster().endpointText(p)});
        cluster().setMemberArgs(index, args);
        ASSERT_TRUE(cluster().start(index)) << cluster().log(index);
    }

    // The content digest every member in `members` reports, once all agree
    // (within 60 s); nullopt when they never did.
    std::optional<std::string> agreedContent(const std::vector<std::size_t>& members) {
        for (int round = 0; round < 1200; round++) {
            std::optional<std::string> content;
            bool same = true;
            for (std::size_t i : members) {
                auto hash = cluster().callJson(i, R"({"op":"hash"})");
                auto c = hash.ok() ? support::stringField(hash.value(), "content") : std::nullopt;
                same = same && c && (!content || *content == *c);
                if (c) content = c;
            }
            if (same && content) return content;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // A write accepted by whichever of `members` leads, within 30 s.
    bool write(const std::vector<std::size_t>& members, const std::string& sql, std::string* last = nullptr) {
        const std::string request = R"({"op":"exec","sql":")" + sql + R"("})";
        std::string answer;
        for (int round = 0; round < 300; round++) {
            for (std::size_t i : members) {
                answer = answerText(cluster().call(i, request));
                if (answer.rfind(R"({"ok":true)", 0) == 0) return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        if (last) *last = answer;
        return false;
    }

    std::optional<std::uint64_t> statusNumber(std::size_t i, std::string_view name) {
        auto status = cluster().callJson(i, R"({"op":"status"})");
        return status.ok() ? support::u64Field(status.value(), name) : std::nullopt;
    }
    std::string statusText(std::size_t i) { return answerText(cluster().call(i, R"({"op":"status"})")); }

    support::Pki pki_;
    support::ScratchDir dir_;
    std::optional<tls::Context> admin_tls_;
    std::optional<ProcessCluster> cluster_;
};

TEST_F(ClusterReplacement, VoterOneReplacedByAnEnrolledNode) {
    makeCluster(3, 1);
    for (std::size_t i = 0; i < 3; i++)
        ASSERT_TRUE(cluster().start(i)) << cluster().log(i);
    ASSERT_TRUE(cluster().awaitLeader());
    ASSERT_TRUE(write({0, 1, 2}, "create table t(a)"));
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(write({0, 1, 2}, "insert into t values (" + std::to_string(i) + ")"));

    EXPECT_EQ(replaceVoter(1, 1, 1, 3),
              R"({"ok":true,"operation":1,"phase":"proposed","next_configuration_id":2})");
    for (std::size_t i : {1u, 2u})
        ASSERT_TRUE(awaitPhase(i, "active-degraded")) << i << ": " << membershipField(i, "phase");

    enrollAndStart(3, 1, {1, 2});
    if (HasFatalFailure()) return;

    // The new member fetches the registry, installs the image and announces
    // itself: every member of the new configuration reads "complete".
    for (std::size_t i : {3u, 1u, 2u})
        ASSERT_TRUE(awaitPhase(i, "complete")) << i << ": " << membershipField(i, "phase") << "\n"
                                               << statusText(3) << "\n"
                                               << cluster().log(3);
    EXPECT_EQ(membershipField(1, "installation_state"), "active");
    EXPECT_TRUE(contains(cluster().log(1) + cluster().log(2), "pinning transfer image for peer 4"));
    // The registry came first and rebuilt the transport; the image arrived
    // after it, and only a later rebuild would turn "installed" to "active".
    const std::string installed = membershipField(3, "installation_state");
    EXPECT_TRUE(installed == "installed" || installed == "active") << installed;
    EXPECT_EQ(answerText(cluster().call(2, replaceRequest(1, 1, 1, 3))),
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
    EXPECT_TRUE(awaitPhase(0, "retired")) << membershipField(0, "phase");
    EXPECT_TRUE(agreedContent({0, 1, 2, 3}));

    // The new configuration takes writes, and node 4 has them.
    ASSERT_TRUE(write({1, 2, 3}, "insert into t values (100)"));
    EXPECT_TRUE(agreedContent({1, 2, 3}));
}

// Voter 3 is down from before voter 1's replacement until after it: it
// comes back in the old configuration, whose other voters are gone or have
// moved on. It must stay harmless and healthy: never leading, refusing
// writes and the reads only a leader may answer, while the new
// configuration goes on writing. Its frontier holds every later trim back
// until it is replaced in turn.
//
// Five voters: a new node must find a majority of its configuration's
// voters confirming the image's history before it installs it, and does
// not count itself; with three voters and one of them down that majority
// cannot form.
TEST_F(ClusterReplacement, AVoterDownAcrossTheChangeFailsSafe) {
    QUEND_SKIP_WINDOW_CASES();
    makeCluster(5, 2);
    const std::vector<std::size_t> first = {0, 1, 2, 3, 4};
    for (std::size_t i : first)
        ASSERT_TRUE(cluster().start(i)) << cluster().log(i);
    ASSERT_TRUE(cluster().awaitLeader());
    ASSERT_TRUE(write(first, "create table t(a)"));
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(write(first, "insert into t values (" + std::to_string(i) + ")"));

    cluster().kill(2);
    EXPECT_EQ(replaceVoter(1, 1, 1, 5),
              R"({"ok":true,"operation":1,"phase":"proposed","next_configuration_id":2})");
    ASSERT_TRUE(awaitPhase(1, "active-degraded")) << membershipField(1, "phase");
    enrollAndStart(5, 1, {1, 2, 3, 4});
    if (HasFatalFailure()) return;
    const std::vector<std::size_t> second = {1, 3, 4, 5};
    for (std::size_t i : second)
        ASSERT_TRUE(awaitPhase(i, "complete")) << i << ": " << membershipField(i, "phase") << "\n"
                                               << statusText(5);
    EXPECT_TRUE(awaitPhase(0, "retired")) << membershipField(0, "phase");
    EXPECT_EQ(cluster().stop(0), 0);

    std::string last;
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(write(second, "insert into t values (" + std::to_string(100 + i) + ")", &last)) << last;

    ASSERT_TRUE(cluster().start(2)) << cluster().log(2);
    const std::string not_leader = R"("error":"not_leader")";
    const std::vector<std::string> refused = {
        R"x({"op":"exec","sql":"insert into t values (-1)"})x",
        R"x({"op":"query","sql":"select count(*) from t","level":"leader"})x",
        R"x({"op":"query","sql":"select count(*) from t","level":"linearizable"})x",
    };
    // Ten seconds of the new configuration writing while voter 3 runs: it
    // never leads, no other member names it leader, every member stays
    // healthy.
    const auto watch_end = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; std::chrono::steady_clock::now() < watch_end; i++) {
        ASSERT_TRUE(write(second, "insert into t values (" + std::to_string(200 + i) + ")", &last)) << last;
        for (const std::string& request : refused) {
            const std::string answer = answerText(cluster().call(2, request));
            EXPECT_TRUE(contains(answer, not_leader)) << request << ": " << answer;
        }
        for (std::size_t m : {1u, 2u, 3u, 4u, 5u}) {
            auto status = cluster().callJson(m, R"({"op":"status"})");
            ASSERT_TRUE(status.ok()) << m;
            EXPECT_EQ(support::stringField(status.value(), "health"), "healthy") << statusText(m);
            // Voter 3 campaigns in its old configuration and, while
            // preparing, names its own ballot; it must never get further.
            if (m == 2)
                EXPECT_NE(support::stringField(status.value(), "role"), "leader") << statusText(m);
            else
                EXPECT_NE(support::u64Field(status.value(), "leader"), std::optional<std::uint64_t>(3))
                    << statusText(m);
        }
        if (HasFailure()) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(agreedContent(second));

    // Anchors on every member of the new configuration do not trim: voter
    // 3's frontier is missing.
    auto anchorAndWrite = [&](const std::vector<std::size_t>& members, int n) {
        for (std::size_t m : members)
            (void)cluster().call(m, R"({"op":"anchor"})");
        for (int i = 0; i < n; i++)
            if (!write(members, "insert into t values (0)", &last)) return false;
        return true;
    };
    const std::uint64_t held = statusNumber(1, "trim_decision_slot").value_or(0);
    for (int round = 0; round < 10; round++)
        ASSERT_TRUE(anchorAndWrite(second, 5)) << last;
    EXPECT_EQ(statusNumber(1, "trim_decision_slot").value_or(0), held) << statusText(1);

    // Replacing voter 3 lets trims resume.
    EXPECT_EQ(replaceVoter(2, 2, 3, 6),
              R"({"ok":true,"operation":2,"phase":"proposed","next_configuration_id":3})");
    ASSERT_TRUE(awaitPhase(1, "active-degraded")) << membershipField(1, "phase");
    enrollAndStart(6, 1, {1, 3, 4, 5});
    if (HasFatalFailure()) return;
    const std::vector<std::size_t> third = {1, 3, 4, 5, 6};
    for (std::size_t i : third)
        ASSERT_TRUE(awaitPhase(i, "complete")) << i << ": " << membershipField(i, "phase");
    std::uint64_t trimmed = held;
    for (int round = 0; round < 100 && trimmed <= held; round++) {
        ASSERT_TRUE(anchorAndWrite(third, 2)) << last;
        trimmed = statusNumber(1, "trim_decision_slot").value_or(0);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(trimmed, held) << statusText(1);
    EXPECT_TRUE(agreedContent(third));
    auto status = cluster().callJson(2, R"({"op":"status"})");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(support::stringField(status.value(), "health"), "healthy") << statusText(2);
    EXPECT_NE(support::stringField(status.value(), "role"), "leader") << statusText(2);
}

} // namespace
} // namespace quend::server
