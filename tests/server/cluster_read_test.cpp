// Reads, fences and streamed backups between real member processes: three
// data voters, a standby and a read replica run as serve_host processes
// behind relays, which delay, drop or cut the frames between them.
//
// - Slow followers: linearizable reads and backups pass their fences on the
//   voters' answers, whatever the learners answer first.
// - A leader cut from its followers' envelopes (fence frames passing) learns
//   from the fence that they elected another leader: "retry".
// - A leader cut off entirely times its fence out.
// - A write that cannot be chosen (its accepts never reach a follower) is
//   seen by no "leader" or "linearizable" read, backup or hash of the
//   leader, and the next leader never has it.
//
// Every case ends with no open fence and no waiter on any member, read from
// the test control's answer, and every process is stopped on every path.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/byte_builder.h"
#include "support/process_cluster.h"

namespace quend::server {
namespace {

using namespace std::chrono_literals;
using support::contains;
using support::ProcessCluster;
using support::Relay;

constexpr std::uint8_t envelope_kind = 2;
const std::string retry_fence = R"({"ok":false,"error":"retry","message":"leadership changed during fence"})";
const std::string fence_timeout = R"({"ok":false,"error":"timeout","message":"fence timed out"})";
const std::string no_waiters = R"({"ok":true,"open_fences":0,"wait_waiters":0})";

std::string queryRequest(const std::string& sql, const std::string& level) {
    return R"({"op":"query","sql":")" + sql + R"(","level":")" + level + R"("})";
}

// A streamed backup: the image, or the refusal's text in `refusal`.
struct Backup {
    std::optional<std::string> image;
    std::string refusal;
};

using support::u64At;

// The rows of `sql` (one text column) in a database image.
std::vector<std::string> imageRows(const support::ScratchDir& dir, const std::string& image,
                                   const std::string& sql) {
    const std::string path = dir.pathOf("image-" + std::to_string(::getpid()) + ".db");
    std::vector<std::string> rows;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return rows;
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            sqlite3_finalize(stmt);
        } else {
            rows.push_back("cannot read the image");
        }
    }
    sqlite3_close(db);
    ::unlink(path.c_str());
    return rows;
}

class ClusterReadTest : public testing::Test {
  protected:
    // Voters 1-3, standby 4, read replica 5, all behind relays.
    void SetUp() override {
        cluster_ = std::make_unique<ProcessCluster>(
            dir_, std::vector<support::ClusterMemberSpec>{{1}, {2}, {3}, {4, "standby"}, {5, "read-replica"}},
            std::vector<std::string>{"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints"});
        ASSERT_TRUE(cluster_->behindRelays());
        ASSERT_TRUE(cluster_->startAll());
        support::SessionWriter writer(*cluster_);
        const std::string created = writer.write("create table t(v text)");
        ASSERT_TRUE(contains(created, R"("ok":true)")) << created;
        auto leader = awaitVoterLeader();
        ASSERT_TRUE(leader);
        leader_ = *leader;
        for (std::size_t i = 0; i < 3; i++)
            if (i != leader_) followers_.push_back(i);
    }

    void TearDown() override {
        if (!cluster_) return;
        for (std::size_t i = 0; i < cluster_->size(); i++) {
            if (!cluster_->running(i)) continue;
            auto answer = cluster_->call(i, R"({"op":"test-vote-delay","delay_ms":0})");
            ASSERT_TRUE(answer.ok()) << "member " << cluster_->id(i);
            EXPECT_EQ(answer.value(), no_waiters) << "member " << cluster_->id(i);
        }
        cluster_->stopAll();
    }

    // Both ways between the leader and each follower.
    void setLeaderLinks(Relay::Rule rule) {
        for (std::size_t f : followers_) {
            cluster_->setLink(leader_, f, rule);
            cluster_->setLink(f, leader_, rule);
        }
    }

    // A follower that reports itself leader, within 20 s.
    std::optional<std::size_t> awaitFollowerLeads() {
        for (int round = 0; round < 400; round++) {
            for (std::size_t f : followers_) {
                auto status = cluster_->callJson(f, R"({"op":"status"})");
                if (status.ok() && support::stringField(status.value(), "role") == "leader") return f;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // The voter that every running voter names leader, within 20 s. The
    // learners are not asked: they name whichever leader fed them last.
    std::optional<std::size_t> awaitVoterLeader() {
        for (int round = 0; round < 400; round++) {
            std::optional<std::uint64_t> named;
            bool agreed = true;
            for (std::size_t i = 0; i < 3 && agreed; i++) {
                if (!cluster_->running(i)) continue;
                auto status = cluster_->callJson(i, R"({"op":"status"})");
                auto leader = status.ok() ? support::u64Field(status.value(), "leader") : std::nullopt;
                agreed = leader && (!named || *named == *leader);
                named = leader;
            }
            if (agreed && named) {
                auto at = cluster_->indexOf(std::uint32_t(*named));
                if (at && *at < 3 && cluster_->running(*at)) return at;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    Backup backup(std::size_t i) {
        Backup b;
        support::RawClient client(cluster_->process(i)->endpoint(), nullptr, 20000);
        if (!client.hello() || !client.request(R"({"op":"backup"})")) {
            b.refusal = "no connection";
            return b;
        }
        auto begin = client.readFrame();
        if (!begin) {
            b.refusal = "closed";
            return b;
        }
        if (begin->kind != 16) {
            b.refusal = begin->body;
            return b;
        }
        const std::uint64_t size = u64At(begin->body, 0);
        std::string image;
        for (int chunk = 0; chunk < 1024; chunk++) {
            auto f = client.readFrame();
            if (!f) break;
            if (f->kind == 18) {
                if (image.size() == size)
                    b.image = std::move(image);
                else
                    b.refusal = "short image";
                return b;
            }
            image += f->body.substr(8);
        }
        b.refusal = "unfinished stream";
        return b;
    }

    support::ScratchDir dir_;
    std::unique_ptr<ProcessCluster> cluster_;
    std::size_t leader_ = 0;
    std::vector<std::size_t> followers_;
};

// Frames into the followers arrive 50 ms late, so the learners answer each
// fence first: they are not asked, and would prove nothing. Every read sees
// every write acknowledged before it was sent.
TEST_F(ClusterReadTest, SlowFollowersStillServeLinearizableReadsAndBackups) {
    for (std::size_t f : followers_)
        for (std::size_t from = 0; from < cluster_->size(); from++)
            if (from != f) cluster_->setLink(from, f, Relay::Rule{false, 50, 0});

    std::atomic<std::uint64_t> acknowledged{0};
    std::string write_failure;
    std::thread writer([&] {
        support::SessionWriter w(*cluster_);
        for (int i = 0; i < 20; i++) {
            std::string answer = w.write("insert into t values ('w" + std::to_string(i) + "')");
            if (!contains(answer, R"("ok":true)")) {
                write_failure = answer;
                break;
            }
            acknowledged.fetch_add(1);
        }
    });

    // A loaded machine may still move leadership now and then: a read or
    // backup refused with "not_leader" goes to the new leader, a bounded
    // number of times. Any other refusal fails the case.
    constexpr int reader_count = 4, reads_each = 50, moves_allowed = 5;
    std::vector<std::string> failures(reader_count);
    std::vector<std::thread> readers;
    for (int r = 0; r < reader_count; r++)
        readers.emplace_back([&, r] {
            std::unique_ptr<support::MemberClient> client;
            int moves = 0;
            for (int i = 0; i < reads_each;) {
                if (!client) {
                    auto leader = cluster_->findLeader();
                    auto c = leader ? support::MemberClient::open(cluster_->endpointText(*leader),
                                                                  cluster_->transport())
                                    : Result<std::unique_ptr<support::MemberClient>>(Error::NotLeader);
                    if (!c.ok()) {
                        failures[r] = "no connection to a leader";
                        return;
                    }
                    client = std::move(c.value());
                }
                const std::uint64_t before = acknowledged.load();
                auto answer = client->call(queryRequest("select count(*) from t", "linearizable"));
                if (!answer.ok()) {
                    failures[r] = "connection lost";
                    return;
                }
                const std::string& text = answer.value();
                if (contains(text, R"("error":"not_leader")") && ++moves <= moves_allowed) {
                    client.reset();
                    continue;
                }
                const std::string prefix = R"j({"ok":true,"columns":["count(*)"],"rows":[[")j";
                if (text.rfind(prefix, 0) != 0) {
                    failures[r] = text;
                    return;
                }
                const std::uint64_t seen = std::stoull(text.substr(prefix.size()));
                if (seen < before) {
                    failures[r] = "saw " + std::to_string(seen) + " rows after " + std::to_string(before) +
                                  " acknowledged writes";
                    return;
                }
                i++;
            }
        });
    for (auto& t : readers)
        t.join();
    writer.join();
    EXPECT_EQ(write_failure, "");
    for (const std::string& f : failures)
        EXPECT_EQ(f, "");

    int moves = 0;
    for (int i = 0; i < 20;) {
        auto leader = cluster_->findLeader();
        ASSERT_TRUE(leader);
        Backup b = backup(*leader);
        if (!b.image && contains(b.refusal, R"("error":"not_leader")") && ++moves <= moves_allowed) continue;
        ASSERT_TRUE(b.image) << b.refusal;
        EXPECT_EQ(imageRows(dir_, *b.image, "select count(*) from t"), std::vector<std::string>{"20"});
        i++;
    }

    // "hash" on the leader answers once its frontier settles, with the
    // image the other voters reach.
    auto leader = awaitVoterLeader();
    ASSERT_TRUE(leader);
    auto leader_hash = cluster_->callJson(*leader, R"({"op":"hash"})");
    ASSERT_TRUE(leader_hash.ok());
    auto content = support::stringField(leader_hash.value(), "content");
    auto applied = support::u64Field(leader_hash.value(), "applied_slot");
    ASSERT_TRUE(content && applied);
    for (std::size_t voter = 0; voter < 3; voter++) {
        if (voter == *leader) continue;
        ASSERT_TRUE(cluster_->awaitApplied(voter, *applied));
        auto hash = cluster_->callJson(voter, R"({"op":"hash"})");
        ASSERT_TRUE(hash.ok());
        if (support::u64Field(hash.value(), "applied_slot") == applied) {
            EXPECT_EQ(support::stringField(hash.value(), "content"), content)
                << "member " << cluster_->id(voter);
        }
    }
}

// The followers stop hearing the leader and elect another; the old leader,
// hearing nothing either, still believes it leads, but its fence reaches
// voters that promised a higher ballot.
TEST_F(ClusterReadTest, DeposedLeaderLearnsFromItsFenceAndAnswersRetry) {
    setLeaderLinks(Relay::Rule{false, 0, envelope_kind});
    auto next = awaitFollowerLeads();
    ASSERT_TRUE(next);
    for (int i = 0; i < 3; i++) {
        auto answer = cluster_->call(leader_, queryRequest("select count(*) from t", "linearizable"));
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(answer.value(), retry_fence);
    }
    cluster_->passAllLinks();
    ASSERT_TRUE(awaitVoterLeader());
}

// With both followers cut off, nobody answers the fence: after 10 s the read
// times out. The learners still answer, and their answers do not count.
TEST_F(ClusterReadTest, FenceWithoutVotersTimesOut) {
    setLeaderLinks(Relay::Rule{true, 0, 0});
    auto answer = cluster_->call(leader_, queryRequest("select count(*) from t", "linearizable"));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value(), fence_timeout);
    cluster_->passAllLinks();
    ASSERT_TRUE(awaitVoterLeader());
}

// The leader's accepts never reach a follower, while fence frames and its
// payloads do: a write commits on the leader's live connection and waits
// for a quorum it never gets. Only level "any" may show its row there.
TEST_F(ClusterReadTest, UnchosenWriteIsNeverRead) {
    cluster_->setLink(leader_, followers_[0], Relay::Rule{false, 0, envelope_kind});
    cluster_->setLink(leader_, followers_[1], Relay::Rule{false, 0, envelope_kind});
    const std::string token = "dirty-token";
    std::string write_answer;
    std::thread writer([&] {
        auto answer =
            cluster_->call(leader_, R"j({"op":"exec","sql":"insert into t values ('dirty-token')"})j");
        write_answer = answer.ok() ? answer.value() : "connection lost";
    });
    bool visible = false;
    for (int i = 0; i < 200 && !visible; i++) {
        auto any = cluster_->call(leader_, queryRequest("select v from t", "any"));
        visible = any.ok() && contains(any.value(), token);
        if (!visible) std::this_thread::sleep_for(10ms);
    }
    if (!visible) {
        writer.join();
        FAIL() << "the write never reached the leader's live connection";
    }

    // At once, while the leader still leads: each waits for a quorum the
    // write never gets, until leadership moves or 10 s pass.
    std::string linearizable, leader_read, hash;
    Backup copy;
    {
        std::vector<std::thread> calls;
        calls.emplace_back([&] {
            auto a = cluster_->call(leader_, R"({"op":"hash"})");
            hash = a.ok() ? a.value() : "connection lost";
        });
        calls.emplace_back([&] {
            auto a = cluster_->call(leader_, queryRequest("select v from t", "linearizable"));
            linearizable = a.ok() ? a.value() : "connection lost";
        });
        calls.emplace_back([&] {
            auto a = cluster_->call(leader_, queryRequest("select v from t", "leader"));
            leader_read = a.ok() ? a.value() : "connection lost";
        });
        calls.emplace_back([&] { copy = backup(leader_); });
        for (auto& t : calls)
            t.join();
    }
    writer.join();
    // The relays did drop the leader's accepts.
    for (std::size_t f : followers_)
        EXPECT_GT(cluster_->relay(f).dropped(cluster_->id(leader_), envelope_kind), 0u);
    EXPECT_FALSE(contains(write_answer, R"("ok":true)")) << write_answer;
    EXPECT_FALSE(contains(linearizable, token)) << linearizable;
    EXPECT_FALSE(contains(leader_read, token)) << leader_read;
    if (copy.image) {
        EXPECT_EQ(imageRows(dir_, *copy.image, "select v from t where v = 'dirty-token'").size(), 0u);
    }
    // A hash of the leader's image, if it answers at all, is the chosen
    // state's, which a follower holds.
    if (contains(hash, R"("ok":true)")) {
        auto follower = cluster_->callJson(followers_[0], R"({"op":"hash"})");
        ASSERT_TRUE(follower.ok());
        auto doc = json::Document::parseText(hash);
        ASSERT_TRUE(doc.ok());
        EXPECT_EQ(support::stringField(doc.value(), "content"),
                  support::stringField(follower.value(), "content"));
    }

    // The leader dies; the next one fills the slot with something else.
    const std::size_t old_leader = leader_;
    cluster_->kill(old_leader);
    cluster_->passAllLinks();
    auto next = awaitVoterLeader();
    ASSERT_TRUE(next);
    support::SessionWriter w(*cluster_);
    ASSERT_TRUE(contains(w.write("insert into t values ('after')"), R"("ok":true)"));
    auto read = cluster_->call(*next, queryRequest("select v from t", "linearizable"));
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(contains(read.value(), "after")) << read.value();
    EXPECT_FALSE(contains(read.value(), token)) << read.value();

    // Back again, the old leader learns what was chosen in its place.
    ASSERT_TRUE(cluster_->start(old_leader));
    auto applied = cluster_->appliedSlot(*next);
    ASSERT_TRUE(applied);
    ASSERT_TRUE(cluster_->awaitApplied(old_leader, *applied));
    for (std::size_t i = 0; i < cluster_->size(); i++) {
        auto any = cluster_->call(i, queryRequest("select v from t", "any"));
        ASSERT_TRUE(any.ok());
        EXPECT_FALSE(contains(any.value(), token)) << "member " << cluster_->id(i) << ": " << any.value();
    }
}

} // namespace
} // namespace quend::server
