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
#include <vector>

#include "support/process_cluster.h"
#include "support/test_pki.h"

namespace quend::server {
namespace {

using namespace std::chrono_literals;
using support::ProcessCluster;

enum class Link { plain, tls, dev_key };

std::string execRequest(const std::string& sql) { return R"({"op":"exec","sql":")" + sql + R"("})"; }

// How often `part` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

class ClusterTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { pki_ = new support::Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // Three data voters over `link`; `extra` goes to every member.
    std::unique_ptr<ProcessCluster> makeCluster(Link link, std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--tick-ms", "10"});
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
        auto cluster = std::make_unique<ProcessCluster>(
            dir_, std::vector<support::ClusterMemberSpec>{{1}, {2}, {3}}, extra, transport);
        if (link == Link::tls)
            for (std::size_t i = 0; i < 3; i++) {
                std::string name = "node" + std::to_string(i + 1);
                cluster->setMemberArgs(i, {"--tls-cert", pki_->pem(name), "--tls-key", pki_->key(name),
                                           "--tls-ca", pki_->pem("ca")});
            }
        return cluster;
    }

    // Every running member at the leader's applied slot with its chain hash.
    void expectConverged(ProcessCluster& cluster, std::size_t leader) {
        auto applied = cluster.appliedSlot(leader);
        ASSERT_TRUE(applied);
        std::optional<std::string> chain;
        for (std::size_t i = 0; i < cluster.size(); i++) {
            if (!cluster.running(i)) continue;
            ASSERT_TRUE(cluster.awaitApplied(i, *applied)) << "member " << cluster.id(i) << cluster.log(i);
            auto status = cluster.callJson(i, R"({"op":"status"})");
            ASSERT_TRUE(status.ok());
            EXPECT_EQ(support::u64Field(status.value(), "applied_slot"), applied)
                << "member " << cluster.id(i);
            auto c = support::stringField(status.value(), "chain");
            ASSERT_TRUE(c);
            if (!chain) chain = c;
            EXPECT_EQ(*c, *chain) << "member " << cluster.id(i);
        }
    }

    static support::Pki* pki_;
    support::ScratchDir dir_;
    tls::Context client_tls_;
    std::vector<std::uint8_t> key_;
};

support::Pki* ClusterTest::pki_ = nullptr;

class ClusterLinkTest : public ClusterTest, public testing::WithParamInterface<Link> {};

TEST_P(ClusterLinkTest, OneLeaderCommitsByQuorumAndFollowersRefuseWrites) {
    auto cluster = makeCluster(GetParam());
    ASSERT_TRUE(cluster->startAll());
    auto leader = cluster->awaitLeader();
    ASSERT_TRUE(leader) << cluster->log(0) << cluster->log(1) << cluster->log(2);

    auto created = cluster->call(*leader, execRequest("create table t(x integer primary key, v text)"));
    ASSERT_TRUE(created.ok());
    EXPECT_TRUE(support::contains(created.value(), R"("ok":true)")) << created.value();
    for (int i = 0; i < 20; i++) {
        auto w = cluster->call(*leader, execRequest("insert into t(v) values ('" + std::to_string(i) + "')"));
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(support::contains(w.value(), R"("ok":true)")) << w.value();
    }
    std::size_t follower = (*leader + 1) % 3;
    auto refused = cluster->call(follower, execRequest("insert into t(v) values ('no')"));
    ASSERT_TRUE(refused.ok());
    EXPECT_TRUE(support::contains(refused.value(), R"("error":"not_leader")")) << refused.value();
    expectConverged(*cluster, *leader);

    // Each member names the leader once, however many ticks passed.
    std::uint32_t leader_id = cluster->id(*leader);
    for (std::size_t i = 0; i < 3; i++) {
        std::string text = cluster->log(i);
        std::string line = i == *leader
                               ? ": became leader; writes are ready"
                               : ": leader is node " + std::to_string(leader_id) + "; follower is ready";
        EXPECT_EQ(occurrences(text, line), 1u) << text;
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
    auto cluster = makeCluster(Link::plain);
    ASSERT_TRUE(cluster->startAll());
    auto leader = cluster->awaitLeader();
    ASSERT_TRUE(leader);
    ASSERT_TRUE(cluster->call(*leader, execRequest("create table t(x integer primary key, v text)")).ok());
    std::size_t follower = (*leader + 1) % 3;
    cluster->kill(follower);

    // More slots than the consensus window holds, each its own write.
    auto client = support::MemberClient::open(cluster->endpointText(*leader), {});
    ASSERT_TRUE(client.ok());
    for (int i = 0; i < 2100; i++) {
        auto w = client.value()->call(execRequest("insert into t(v) values ('" + std::to_string(i) + "')"));
        ASSERT_TRUE(w.ok()) << i;
        ASSERT_TRUE(support::contains(w.value(), R"("ok":true)")) << i << ": " << w.value();
    }
    ASSERT_TRUE(cluster->start(follower));
    expectConverged(*cluster, *leader);
    cluster->stopAll();
}

TEST_F(ClusterTest, KillingTheLeaderElectsAnotherAndTheOldOneRejoins) {
    auto cluster = makeCluster(Link::plain);
    ASSERT_TRUE(cluster->startAll());
    auto first = cluster->awaitLeader();
    ASSERT_TRUE(first);
    ASSERT_TRUE(cluster->call(*first, execRequest("create table t(x integer primary key, v text)")).ok());
    ASSERT_TRUE(cluster->call(*first, execRequest("insert into t(v) values ('before')")).ok());

    cluster->kill(*first);
    auto second = cluster->awaitLeader();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    auto w = cluster->call(*second, execRequest("insert into t(v) values ('after')"));
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE(support::contains(w.value(), R"("ok":true)")) << w.value();

    ASSERT_TRUE(cluster->start(*first));
    expectConverged(*cluster, *second);
    cluster->stopAll();
}

// Session writes retried on every uncertain answer land exactly once while
// every member's senders drop, duplicate, reorder and fragment frames.
TEST_F(ClusterTest, SessionWritesLandOnceUnderSenderFaults) {
    auto cluster = makeCluster(Link::plain, {"--drop-every", "7", "--duplicate-every", "5", "--reorder-pairs",
                                             "--fragment-bytes", "3"});
    ASSERT_TRUE(cluster->startAll());
    auto leader = cluster->awaitLeader(60s);
    ASSERT_TRUE(leader);

    auto retried = [&](const std::string& request) -> std::string {
        for (int attempt = 0; attempt < 200; attempt++) {
            auto at = cluster->awaitLeader(20s);
            if (!at) continue;
            auto answer = cluster->call(*at, request);
            if (!answer.ok()) continue;
            const std::string& text = answer.value();
            if (support::contains(text, R"("error":"ambiguous")") ||
                support::contains(text, R"("error":"timeout")") ||
                support::contains(text, R"("error":"unavailable")") ||
                support::contains(text, R"("error":"not_leader")") ||
                support::contains(text, R"("error":"retry")"))
                continue;
            return text;
        }
        return "gave up";
    };

    ASSERT_TRUE(support::contains(retried(execRequest("create table t(x integer primary key, v text)")),
                                  R"("ok":true)"));
    std::string opened = retried(R"({"op":"session"})");
    auto session_doc = json::Document::parseText(opened);
    ASSERT_TRUE(session_doc.ok()) << opened;
    auto session = support::u64Field(session_doc.value(), "session_id");
    ASSERT_TRUE(session) << opened;

    constexpr int writes = 40;
    for (int seq = 1; seq <= writes; seq++) {
        std::string request = R"x({"op":"exec","sql":"insert into t(v) values ('s)x" + std::to_string(seq) +
                              R"x(')","session":)x" + std::to_string(*session) +
                              R"x(,"sequence":)x" + std::to_string(seq) + "}";
        std::string answer = retried(request);
        ASSERT_TRUE(support::contains(answer, R"("ok":true)")) << seq << ": " << answer;
    }
    // One more write whose "changes" counts every row: each sequence once.
    std::string counted = retried(execRequest("update t set v = v"));
    EXPECT_TRUE(support::contains(counted, R"("changes":)" + std::to_string(writes) + ",")) << counted;
    auto at = cluster->awaitLeader();
    ASSERT_TRUE(at);
    expectConverged(*cluster, *at);
    cluster->stopAll();
}

} // namespace
} // namespace quend::server
