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
// - On three voters alone: a leader deposed while its own write awaits its
//   slot shows only what was chosen, to every kind of read.
//
// Leadership may move on a loaded machine whenever a member misses a few
// ticks: every wait is for a state, bounded by a limit the run's time scale
// stretches, and a request that must reach the leader follows "not_leader"
// a bounded number of times.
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
#include "support/time_scale.h"

namespace quend::server {
namespace {

using namespace std::chrono_literals;
using support::contains;
using support::ProcessCluster;
using support::Relay;

constexpr std::uint8_t envelope_kind = 2;
constexpr std::uint8_t payload_data_kind = 3;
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
    // Voters 1-3 (always the first three), then the learners.
    virtual std::vector<support::ClusterMemberSpec> memberSpecs() const {
        return {{1}, {2}, {3}, {4, "standby"}, {5, "read-replica"}};
    }

    // All behind relays.
    void SetUp() override {
        cluster_ = std::make_unique<ProcessCluster>(
            dir_, memberSpecs(),
            std::vector<std::string>{"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints"});
        ASSERT_TRUE(cluster_->behindRelays());
        ASSERT_TRUE(cluster_->startAll());
        support::SessionWriter writer(*cluster_);
        const std::string created = writer.write("create table t(v text)");
        ASSERT_TRUE(contains(created, R"("ok":true)")) << created;
        // The first state anchors lead to a trim soon after the first
        // writes. It is awaited, and with it a leader whose proposals are
        // all applied, so that no case cuts the leader's links while a
        // proposal of its own is under way: one left unchosen would hold
        // back every read and write at the leader.
        ASSERT_TRUE(support::waitFor(30s, [&] {
            if (!settleLeader()) return false;
            auto status = cluster_->callJson(leader_, R"({"op":"status"})");
            auto trimmed =
                status.ok() ? support::u64Field(status.value(), "trim_decision_slot") : std::nullopt;
            if (!trimmed || *trimmed == 0) return false;
            auto read = cluster_->call(leader_, queryRequest("select count(*) from t", "leader"));
            return read.ok() && contains(read.value(), R"("ok":true)");
        })) << "no settled leader with its first trim";
    }

    // Names the voter every running voter calls leader as `leader_`, and
    // the other two voters as `followers_`.
    bool settleLeader() {
        auto leader = awaitVoterLeader();
        if (!leader) return false;
        leader_ = *leader;
        followers_.clear();
        for (std::size_t i = 0; i < 3; i++)
            if (i != leader_) followers_.push_back(i);
        return true;
    }

    void TearDown() override {
        if (writer_.joinable()) writer_.join();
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

    std::optional<std::string> statusText(std::size_t i, std::string_view field) {
        auto status = cluster_->callJson(i, R"({"op":"status"})");
        return status.ok() ? support::stringField(status.value(), field) : std::nullopt;
    }

    // A follower that reports itself leader.
    std::optional<std::size_t> awaitFollowerLeads() {
        std::optional<std::size_t> leads;
        support::waitFor(20s, [&] {
            for (std::size_t f : followers_)
                if (statusText(f, "role") == "leader") leads = f;
            return leads.has_value();
        });
        return leads;
    }

    // The voter that every running voter names leader. The learners are
    // not asked: they name whichever leader fed them last.
    std::optional<std::size_t> awaitVoterLeader() {
        std::optional<std::size_t> agreed_on;
        support::waitFor(20s, [&] {
            std::optional<std::uint64_t> named;
            bool agreed = true;
            for (std::size_t i = 0; i < 3 && agreed; i++) {
                if (!cluster_->running(i)) continue;
                auto status = cluster_->callJson(i, R"({"op":"status"})");
                auto leader = status.ok() ? support::u64Field(status.value(), "leader") : std::nullopt;
                agreed = leader && (!named || *named == *leader);
                named = leader;
            }
            if (!agreed || !named) return false;
            auto at = cluster_->indexOf(std::uint32_t(*named));
            if (at && *at < 3 && cluster_->running(*at)) agreed_on = at;
            return agreed_on.has_value();
        });
        return agreed_on;
    }

    struct HashAnswer {
        std::uint64_t applied_slot = 0;
        std::string content;
    };

    // Member i's "hash", when it answers ok.
    std::optional<HashAnswer> hashOf(std::size_t i) {
        auto hash = cluster_->callJson(i, R"({"op":"hash"})");
        if (!hash.ok()) return std::nullopt;
        return hashFrom(hash.value());
    }
    static std::optional<HashAnswer> hashFrom(const json::Document& hash) {
        auto applied = support::u64Field(hash, "applied_slot");
        auto content = support::stringField(hash, "content");
        if (!applied || !content) return std::nullopt;
        return HashAnswer{*applied, *content};
    }

    // Compares `own`, member i's "hash", with another voter's at the same
    // applied slot, waiting for one to reach it. A voter that leads is not
    // asked (its "hash" first waits for its own proposals); when a voter
    // has gone past `own` (a trim chosen since, say), member i is asked
    // again. Whether a comparison was made.
    bool hashMatchesAVoter(std::size_t i, HashAnswer own) {
        bool compared = false;
        support::waitFor(30s, [&] {
            for (std::size_t voter = 0; voter < 3 && !compared; voter++) {
                if (voter == i || !cluster_->running(voter) || statusText(voter, "role") == "leader")
                    continue;
                auto hash = hashOf(voter);
                if (!hash) continue;
                if (hash->applied_slot == own.applied_slot) {
                    EXPECT_EQ(own.content, hash->content)
                        << "member " << cluster_->id(i) << " and member " << cluster_->id(voter)
                        << " at slot " << own.applied_slot;
                    compared = true;
                } else if (hash->applied_slot > own.applied_slot) {
                    if (auto again = hashOf(i)) own = *again;
                }
            }
            return compared;
        });
        return compared;
    }

    void setVoteDelay(std::size_t i, std::uint64_t ms) {
        auto answer = cluster_->call(i, R"({"op":"test-vote-delay","delay_ms":)" + std::to_string(ms) + "}");
        ASSERT_TRUE(answer.ok() && contains(answer.value(), R"("ok":true)")) << "member " << cluster_->id(i);
    }

    // Commits a row holding `token` on the leader's live connection while
    // `rule`, on the links from the leader to its followers, keeps the
    // batch from being chosen. True once the row shows at level "any" on
    // the leader, with `writer_` still waiting for the write's answer,
    // which it puts in `write_answer_`. A leader that loses its place
    // before the row shows (the write refused, or given up at once) starts
    // the attempt over at the next leader, at most 5 times, each with a
    // token of its own in `token`: a write answered uncertainly may still
    // be chosen later, and its row must not pass for the next attempt's.
    bool commitUnchosen(Relay::Rule rule, const std::string& base, std::string& token) {
        for (int attempt = 0; attempt < 5; attempt++) {
            token = base + "-" + std::to_string(attempt);
            const std::string exec = R"j({"op":"exec","sql":"insert into t values (')j" + token + R"j(')"})j";
            if (writer_.joinable()) writer_.join();
            if (attempt > 0) {
                cluster_->passAllLinks();
                if (!settleLeader()) return false;
            }
            for (std::size_t f : followers_)
                cluster_->setLink(leader_, f, rule);
            write_answered_ = false;
            const std::size_t leader = leader_;
            writer_ = std::thread([this, leader, exec] {
                auto a = cluster_->call(leader, exec);
                write_answer_ = a.ok() ? a.value() : "connection lost";
                write_answered_ = true;
            });
            bool visible = false;
            support::waitFor(10s, [&] {
                auto any = cluster_->call(leader, queryRequest("select v from t", "any"));
                visible = any.ok() && contains(any.value(), token);
                return visible || write_answered_.load();
            });
            if (visible) return true;
        }
        if (writer_.joinable()) writer_.join();
        return false;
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
    // The write of commitUnchosen, joined at the latest by TearDown.
    std::thread writer_;
    std::string write_answer_;
    std::atomic<bool> write_answered_{false};
};

// Three voters alone: no learner answers a fence or is fed by the leader.
class ClusterReadVotersTest : public ClusterReadTest {
  protected:
    std::vector<support::ClusterMemberSpec> memberSpecs() const override { return {{1}, {2}, {3}}; }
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
    constexpr int reader_count = 4, reads_each = 50, moves_allowed = 20;
    std::vector<std::string> failures(reader_count);
    std::vector<std::thread> readers;
    for (int r = 0; r < reader_count; r++)
        readers.emplace_back([&, r] {
            std::unique_ptr<support::MemberClient> client;
            int moves = 0;
            for (int i = 0; i < reads_each;) {
                if (!client) {
                    auto leader = cluster_->findLeader(support::scaled(5s));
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
        auto leader = cluster_->findLeader(support::scaled(5s));
        ASSERT_TRUE(leader);
        Backup b = backup(*leader);
        if (!b.image && contains(b.refusal, R"("error":"not_leader")") && ++moves <= moves_allowed) continue;
        ASSERT_TRUE(b.image) << b.refusal;
        EXPECT_EQ(imageRows(dir_, *b.image, "select count(*) from t"), std::vector<std::string>{"20"});
        i++;
    }

    // "hash" on the leader answers once its frontier settles, with the
    // image the other voters reach.
    std::optional<HashAnswer> leader_hash;
    std::size_t answered_by = 0;
    ASSERT_TRUE(support::waitFor(30s, [&] {
        auto reply = cluster_->callLeader(R"({"op":"hash"})");
        if (!reply) return false;
        answered_by = reply->member;
        auto doc = json::Document::parseText(reply->text);
        if (doc.ok()) leader_hash = hashFrom(doc.value());
        return leader_hash.has_value();
    }));
    EXPECT_TRUE(hashMatchesAVoter(answered_by, *leader_hash));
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
    // The followers electing another leader shows that the cut holds: no
    // fence frame can still pass.
    ASSERT_TRUE(awaitFollowerLeads());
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
    std::string token;
    ASSERT_TRUE(commitUnchosen(Relay::Rule{false, 0, envelope_kind}, "dirty-token", token))
        << "the write never reached the leader's live connection: " << write_answer_;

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
    writer_.join();
    // The relays did drop the leader's accepts.
    for (std::size_t f : followers_)
        EXPECT_GT(cluster_->relay(f).dropped(cluster_->id(leader_), envelope_kind), 0u);
    EXPECT_FALSE(contains(write_answer_, R"("ok":true)")) << write_answer_;
    EXPECT_FALSE(contains(linearizable, token)) << linearizable;
    EXPECT_FALSE(contains(leader_read, token)) << leader_read;
    if (copy.image) {
        EXPECT_EQ(imageRows(dir_, *copy.image, "select v from t where v = '" + token + "'").size(), 0u);
    }
    // A hash of the leader's image, if it answers at all, is the chosen
    // state's, which a follower reaches.
    if (contains(hash, R"("ok":true)")) {
        auto doc = json::Document::parseText(hash);
        ASSERT_TRUE(doc.ok());
        auto own = hashFrom(doc.value());
        ASSERT_TRUE(own) << hash;
        EXPECT_TRUE(hashMatchesAVoter(leader_, *own)) << "no voter reached slot " << own->applied_slot;
    }

    // The leader dies; the next one fills the slot with something else.
    const std::size_t old_leader = leader_;
    cluster_->kill(old_leader);
    cluster_->passAllLinks();
    ASSERT_TRUE(awaitVoterLeader());
    support::SessionWriter w(*cluster_);
    const std::string after = w.write("insert into t values ('after')");
    ASSERT_TRUE(contains(after, R"("ok":true)")) << after;
    auto reply = cluster_->callLeader(queryRequest("select v from t", "linearizable"));
    ASSERT_TRUE(reply) << "no leader";
    const std::string& read = reply->text;
    EXPECT_TRUE(contains(read, "after")) << read;
    EXPECT_FALSE(contains(read, token)) << read;

    // Back again, the old leader learns what was chosen in its place.
    ASSERT_TRUE(cluster_->start(old_leader));
    auto after_doc = json::Document::parseText(after);
    ASSERT_TRUE(after_doc.ok());
    auto after_slot = support::u64Field(after_doc.value(), "slot");
    ASSERT_TRUE(after_slot) << after;
    ASSERT_TRUE(cluster_->awaitApplied(old_leader, *after_slot, support::scaled(30s)));
    for (std::size_t i = 0; i < cluster_->size(); i++) {
        auto any = cluster_->call(i, queryRequest("select v from t", "any"));
        ASSERT_TRUE(any.ok());
        EXPECT_FALSE(contains(any.value(), token)) << "member " << cluster_->id(i) << ": " << any.value();
    }
}

// A leader deposed while its own write awaits its slot. The followers hear
// its heartbeats but never get the write's payload, so they cannot take its
// accepts; once the row is on the leader's live connection their votes are
// held, so that the next leader chooses nothing the old one could learn
// from, and the leader is cut off: a follower takes over, and its prepare
// deposes the old leader. Nothing then tells the old leader what becomes of
// its slot, so it must show only what was chosen: its "hash" is a
// follower's at the same slot, level "any" lacks the row, and the write is
// answered "ambiguous". Once the links heal and the votes flow, the next
// leader fills the slot and the old leader follows.
TEST_F(ClusterReadVotersTest, DeposedLeaderShowsOnlyWhatWasChosen) {
    std::string token;
    ASSERT_TRUE(commitUnchosen(Relay::Rule{false, 0, payload_data_kind}, "deposed-token", token))
        << "the write never reached the leader's live connection: " << write_answer_;

    const std::size_t old_leader = leader_;
    for (std::size_t f : followers_)
        ASSERT_NO_FATAL_FAILURE(setVoteDelay(f, 3'600'000));
    for (std::size_t f : followers_)
        cluster_->setLink(old_leader, f, Relay::Rule{true, 0, 0});
    ASSERT_TRUE(support::waitFor(20s, [&] {
        auto status = cluster_->callJson(old_leader, R"({"op":"status"})");
        if (!status.ok() || support::stringField(status.value(), "role") == "leader") return false;
        auto named = support::u64Field(status.value(), "leader");
        return named && *named != cluster_->id(old_leader);
    })) << "the old leader never heard of a newer one";
    writer_.join();
    EXPECT_TRUE(contains(write_answer_, R"("error":"ambiguous")")) << write_answer_;

    auto own = hashOf(old_leader);
    ASSERT_TRUE(own);
    EXPECT_TRUE(hashMatchesAVoter(old_leader, *own)) << "no voter reached slot " << own->applied_slot;
    auto any = cluster_->call(old_leader, queryRequest("select v from t", "any"));
    ASSERT_TRUE(any.ok());
    EXPECT_TRUE(contains(any.value(), R"("ok":true)")) << any.value();
    EXPECT_FALSE(contains(any.value(), token)) << any.value();
    // A streamed backup is a leader's alone; should the old leader lead
    // again by now, its copy lacks the row as well.
    Backup copy = backup(old_leader);
    if (copy.image)
        EXPECT_EQ(imageRows(dir_, *copy.image, "select v from t where v = '" + token + "'").size(), 0u);
    else
        EXPECT_TRUE(contains(copy.refusal, R"("error":"not_leader")")) << copy.refusal;

    cluster_->passAllLinks();
    for (std::size_t i = 0; i < 3; i++)
        ASSERT_NO_FATAL_FAILURE(setVoteDelay(i, 0));
    support::SessionWriter w(*cluster_);
    const std::string after = w.write("insert into t values ('after')");
    ASSERT_TRUE(contains(after, R"("ok":true)")) << after;
    auto after_doc = json::Document::parseText(after);
    ASSERT_TRUE(after_doc.ok());
    auto after_slot = support::u64Field(after_doc.value(), "slot");
    ASSERT_TRUE(after_slot) << after;
    ASSERT_TRUE(cluster_->awaitApplied(old_leader, *after_slot, support::scaled(30s)));
    any = cluster_->call(old_leader, queryRequest("select v from t", "any"));
    ASSERT_TRUE(any.ok());
    EXPECT_TRUE(contains(any.value(), "after")) << any.value();
    EXPECT_FALSE(contains(any.value(), token)) << any.value();
    own = hashOf(old_leader);
    ASSERT_TRUE(own);
    EXPECT_TRUE(hashMatchesAVoter(old_leader, *own)) << "no voter reached slot " << own->applied_slot;
}

} // namespace
} // namespace quend::server
