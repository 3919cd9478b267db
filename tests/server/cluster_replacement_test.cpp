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

#if defined(__SANITIZE_ADDRESS__)
#define QUEND_SKIP_WINDOW_CASES() GTEST_SKIP() << "runs in the optimized build"
#else
#define QUEND_SKIP_WINDOW_CASES() (void)0
#endif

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
    // Voters 1-3 (indices 0-2) and the nodes that may replace them (4 and 5,
    // indices 3 and 4), which no voter lists at start. Every member may
    // issue enrollment tokens and admits the administrator "ops".
    void SetUp() override {
        auto ctx = tls::Context::initClient(pki_.config("admin"));
        ASSERT_TRUE(ctx.ok());
        admin_tls_.emplace(std::move(ctx.value()));
        client::Transport transport;
        transport.tls = &*admin_tls_;
        cluster_.emplace(dir_,
                         std::vector<support::ClusterMemberSpec>{
                             {1}, {2}, {3}, {4, "data-voter", false}, {5, "data-voter", false}},
                         std::vector<std::string>{"--tick-ms", "25", "--admin", "ops", "--enrollment-ca-key",
                                                  pki_.key("ca"), "--retention-slots", "8"},
                         transport);
        for (std::size_t i = 0; i < 3; i++) {
            const std::string name = "node" + std::to_string(i + 1);
            cluster_->setMemberArgs(
                i, {"--tls-cert", pki_.pem(name), "--tls-key", pki_.key(name), "--tls-ca", pki_.pem("ca")});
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
    QUEND_SKIP_WINDOW_CASES();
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

} // namespace
} // namespace quend::server
