// Linearizability of reads and exactly-once session writes while the
// leader is killed and restarted and the links between members fail, on
// three serve_host members over plain test TCP on 127.0.0.1, each behind a
// relay (clients talk to the members directly).
//
// Writers hold one session each and insert one unique token per attempt;
// an uncertain answer ("ambiguous", "timeout", "unavailable", "retry",
// "not_leader", a lost connection) is retried with the same sequence and a
// fresh token, so whichever attempt landed, the sequence has one row.
// Readers read the whole table at "linearizable" and "leader". A schedule
// drawn from the seed SIGKILLs the leader every 3 to 5 s and restarts it
// after a pause; between kills it cuts a member off (often the leader, whose
// "leader" reads then lag its successor), cuts one link, delays a member's
// frames or drops one frame kind from a member. The schedule's timing
// depends on the cluster's answers, so a seed replays the same choices, not
// the same interleaving; its log is printed with a failure. After healing,
// the history and every member's rows and content digest go to the checker
// of support/linearizability.h, whose own table of good and bad histories
// opens this file.
//
// CI runs a short fixed list of seeds. A soak picks its own:
//   QUEND_LINEARIZABILITY_SEEDS=100-119 QUEND_LINEARIZABILITY_SECONDS=30
//       build/release/tests/linearizability_test --gtest_filter='Linearizability.*'
// (seeds as "a-b" or "a,b,c"; seconds of faults per seed). A failure names
// its seed and the command that reruns it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "support/linearizability.h"
#include "support/process_cluster.h"
#include "transport/net_deadline.h"

namespace quend::server {
namespace {

using namespace std::chrono_literals;
namespace lin = support::linearizability;

// ---- The checker on hand-made histories ----

lin::WriteAttempt attempt(std::uint64_t sequence, std::string token, lin::Nanos invoke, lin::Nanos complete,
                          bool acknowledged) {
    return {1, sequence, std::move(token), invoke, complete, acknowledged};
}
lin::Read read(lin::Level level, lin::Nanos invoke, lin::Nanos complete, std::vector<std::string> tokens) {
    return {level, invoke, complete, std::move(tokens)};
}
std::vector<lin::MemberState> members(std::vector<std::string> tokens, std::string second_content = "h") {
    return {{1, tokens, "h"}, {2, tokens, second_content}, {3, tokens, "h"}};
}

constexpr auto leader = lin::Level::leader;
constexpr auto linearizable = lin::Level::linearizable;

struct HistoryCase {
    const char* name;
    lin::History history;
    std::vector<lin::MemberState> members;
    std::optional<lin::Fault> fault; // none: the history is sound
};

TEST(LinearizabilityChecker, JudgesHandMadeHistories) {
    const std::vector<HistoryCase> cases = {
        {"read after the acknowledgement shows the write",
         {{attempt(1, "a", 0, 10, true)}, {read(linearizable, 20, 30, {"a"})}},
         members({"a"}),
         std::nullopt},
        {"a read overlapping the write may miss it",
         {{attempt(1, "a", 0, 10, true)}, {read(linearizable, 5, 15, {})}},
         members({"a"}),
         std::nullopt},
        {"a retried sequence lands with an earlier attempt's token",
         {{attempt(1, "a1", 0, 10, false), attempt(1, "a2", 12, 20, true)},
          {read(linearizable, 30, 40, {"a1"})}},
         members({"a1"}),
         std::nullopt},
        {"an unacknowledged attempt may vanish",
         {{attempt(1, "a", 0, 10, false)}, {read(linearizable, 20, 30, {})}},
         members({}),
         std::nullopt},
        {"a leader read may lag the acknowledgements",
         {{attempt(1, "a", 0, 10, true)}, {read(leader, 20, 30, {}), read(linearizable, 40, 50, {"a"})}},
         members({"a"}),
         std::nullopt},
        {"a token no attempt wrote",
         {{attempt(1, "a", 0, 10, true)}, {}},
         members({"a", "zz"}),
         lin::Fault::unknown_token},
        {"one token in two rows",
         {{attempt(1, "a", 0, 10, true)}, {}},
         members({"a", "a"}),
         lin::Fault::token_twice},
        {"two attempts of one sequence both applied",
         {{attempt(1, "a1", 0, 10, false), attempt(1, "a2", 12, 20, true)}, {}},
         members({"a1", "a2"}),
         lin::Fault::sequence_twice},
        {"a read returned a row that was then lost",
         {{attempt(1, "a", 0, 10, false)}, {read(leader, 5, 15, {"a"})}},
         members({}),
         lin::Fault::read_token_missing},
        {"an acknowledged write is lost",
         {{attempt(1, "a", 0, 10, true)}, {}},
         members({}),
         lin::Fault::acknowledged_lost},
        {"a linearizable read misses an acknowledged write",
         {{attempt(1, "a", 0, 10, true)}, {read(linearizable, 20, 30, {})}},
         members({"a"}),
         lin::Fault::missed_acknowledged},
        {"a linearizable read goes back behind an earlier leader read",
         {{attempt(1, "a", 0, 100, false)}, {read(leader, 20, 30, {"a"}), read(linearizable, 40, 50, {})}},
         members({"a"}),
         lin::Fault::went_back},
        {"members disagree on the content",
         {{attempt(1, "a", 0, 10, true)}, {}},
         members({"a"}, "other"),
         lin::Fault::content_differs},
    };
    for (const HistoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<lin::Violation> found = lin::check(c.history, c.members);
        if (!c.fault) {
            for (const lin::Violation& v : found)
                ADD_FAILURE() << lin::faultName(v.fault) << ": " << v.detail;
            continue;
        }
        ASSERT_FALSE(found.empty());
        for (const lin::Violation& v : found)
            EXPECT_EQ(v.fault, *c.fault) << lin::faultName(v.fault) << ": " << v.detail;
    }
}

// ---- The driver ----

// What the client threads share with the schedule: the member endpoints
// (fixed for the run), the recorder, the stop flag and the faults found on
// the way. Client threads never touch the ProcessCluster, whose members the
// schedule kills and restarts.
struct Run {
    std::vector<std::string> endpoints;
    std::vector<std::uint32_t> ids;
    client::Transport transport;
    lin::Recorder recorder;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> faults;

    void fault(std::string what) {
        std::lock_guard<std::mutex> g(mutex);
        faults.push_back(std::move(what));
    }
    bool faulted() {
        std::lock_guard<std::mutex> g(mutex);
        return !faults.empty();
    }
};

// One connection at a time to the member taken for leader: a "not_leader"
// reply moves it to the member named, a lost connection or a reply without
// a name to the next member.
class LeaderClient {
  public:
    LeaderClient(Run& run, std::size_t first) : run_(run), at_(first % run.endpoints.size()) {}

    // The reply text, or nullopt when no answer came (the connection is
    // then dropped and the next member tried on the next call).
    std::optional<std::string> call(const std::string& request) {
        if (!client_) {
            auto c = support::MemberClient::open(run_.endpoints[at_], run_.transport);
            if (!c.ok()) {
                rotate();
                return std::nullopt;
            }
            client_ = std::move(c.value());
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.data());
        auto answer = client_->connection().callWithDeadline({bytes, request.size()},
                                                             net_deadline::after(rt_, call_limit_ms));
        if (!answer.ok()) {
            rotate();
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(answer.value().data.get()), answer.value().size);
    }

    // Follows the leader a "not_leader" reply names.
    void follow(const json::Document& reply) {
        auto named = reply.root().find("leader");
        if (named && !named->isNull())
            if (auto object = named->object(); object.ok())
                if (auto id = object->find("id"); id && id->u32().ok())
                    for (std::size_t i = 0; i < run_.ids.size(); i++)
                        if (run_.ids[i] == id->u32().value() && i != at_) {
                            at_ = i;
                            client_.reset();
                            return;
                        }
        rotate();
    }
    void rotate() {
        client_.reset();
        at_ = (at_ + 1) % run_.endpoints.size();
    }

  private:
    // Past every wait of the server (10 s), so a member that answers is
    // never cut short; a member that stops answering is left after it.
    static constexpr std::uint64_t call_limit_ms = 15000;
    Run& run_;
    io::Runtime rt_;
    std::size_t at_;
    std::unique_ptr<support::MemberClient> client_;
};

std::optional<std::string> errorOf(const json::Document& reply) {
    return support::stringField(reply, "error");
}
bool okOf(const json::Document& reply) {
    auto ok = reply.root().find("ok");
    return ok && ok->boolean().ok() && ok->boolean().value();
}

// How a client reacts to an answer that is not a success; false for an
// answer this run never expects (a fault).
bool retryable(LeaderClient& client, const json::Document& reply) {
    auto error = errorOf(reply);
    if (!error) return false;
    if (*error == "not_leader") {
        client.follow(reply);
        return true;
    }
    if (*error == "unavailable") {
        client.rotate();
        return true;
    }
    return *error == "ambiguous" || *error == "timeout" || *error == "retry";
}

// Each sequence is retried until acknowledged, at most this long.
constexpr auto sequence_limit = 45s;

void writerLoop(Run& run, std::size_t index) {
    LeaderClient client(run, index);
    std::optional<std::uint64_t> session;
    auto give_up = std::chrono::steady_clock::now() + sequence_limit;
    while (!session && std::chrono::steady_clock::now() < give_up && !run.stop) {
        auto reply = client.call(R"({"op":"session"})");
        if (reply) {
            auto doc = json::Document::parseText(*reply);
            if (!doc.ok()) return run.fault("unreadable reply: " + *reply);
            if (okOf(doc.value())) {
                session = support::u64Field(doc.value(), "session_id");
                continue;
            }
            if (!retryable(client, doc.value())) return run.fault("session refused: " + *reply);
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!session) {
        if (!run.stop) run.fault("writer " + std::to_string(index) + " opened no session");
        return;
    }
    for (std::uint64_t sequence = 1; !run.stop; sequence++) {
        give_up = std::chrono::steady_clock::now() + sequence_limit;
        bool acknowledged = false;
        // Stopping abandons a sequence in flight: its attempts may or may
        // not have landed, and the checker allows either.
        for (std::uint64_t try_ = 1; !acknowledged && !run.stop; try_++) {
            if (std::chrono::steady_clock::now() > give_up)
                return run.fault("session " + std::to_string(*session) + " sequence " +
                                 std::to_string(sequence) + " not acknowledged within 45 s");
            std::string token =
                "s" + std::to_string(*session) + "q" + std::to_string(sequence) + "a" + std::to_string(try_);
            std::string request = "{\"op\":\"exec\",\"sql\":\"insert into t(token) values ('" + token +
                                  "')\",\"session\":" + std::to_string(*session) +
                                  ",\"sequence\":" + std::to_string(sequence) + "}";
            lin::WriteAttempt attempt{*session, sequence, token, run.recorder.now(), 0, false};
            auto reply = client.call(request);
            attempt.complete = run.recorder.now();
            if (reply) {
                auto doc = json::Document::parseText(*reply);
                if (!doc.ok()) return run.fault("unreadable reply: " + *reply);
                acknowledged = okOf(doc.value());
                attempt.acknowledged = acknowledged;
                if (!acknowledged && !retryable(client, doc.value())) {
                    run.recorder.add(std::move(attempt));
                    return run.fault("write refused: " + *reply);
                }
            }
            run.recorder.add(std::move(attempt));
            if (!acknowledged) std::this_thread::sleep_for(20ms);
        }
    }
}

// The tokens of a read reply's rows.
std::optional<std::vector<std::string>> tokensOf(const json::Document& reply) {
    auto rows = reply.root().find("rows");
    if (!rows) return std::nullopt;
    auto list = rows->array();
    if (!list.ok()) return std::nullopt;
    std::vector<std::string> tokens;
    for (json::Value row : list.value()) {
        auto cells = row.array();
        if (!cells.ok() || cells->size() != 1) return std::nullopt;
        auto cell = (*cells->begin()).string();
        if (!cell.ok()) return std::nullopt;
        tokens.emplace_back(cell.value());
    }
    return tokens;
}

void readerLoop(Run& run, std::size_t index, std::uint64_t seed) {
    LeaderClient client(run, index);
    std::mt19937_64 rng(seed);
    while (!run.stop) {
        lin::Level level = rng() % 2 ? lin::Level::linearizable : lin::Level::leader;
        std::string request = std::string(R"({"op":"query","sql":"select token from t","level":")") +
                              (level == lin::Level::leader ? "leader" : "linearizable") + R"("})";
        lin::Nanos invoke = run.recorder.now();
        auto reply = client.call(request);
        lin::Nanos complete = run.recorder.now();
        if (reply) {
            auto doc = json::Document::parseText(*reply);
            if (!doc.ok()) return run.fault("unreadable reply: " + *reply);
            if (okOf(doc.value())) {
                auto tokens = tokensOf(doc.value());
                if (!tokens) return run.fault("unreadable rows: " + *reply);
                run.recorder.add(lin::Read{level, invoke, complete, std::move(*tokens)});
            } else if (!retryable(client, doc.value())) {
                return run.fault("read refused: " + *reply);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
    }
}

// Client threads stopped and joined on every path out of a run.
struct Clients {
    Run& run;
    std::vector<std::thread> threads;
    ~Clients() { join(); }
    void join() {
        run.stop = true;
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
};

// Sleeps until `until` in short steps, ending early once a client found a
// fault.
void pauseUntil(Run& run, std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until && !run.faulted())
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(50ms, until - std::chrono::steady_clock::now()));
}
void pause(Run& run, std::chrono::milliseconds span) {
    pauseUntil(run, std::chrono::steady_clock::now() + span);
}

struct Counts {
    std::size_t kills = 0, link_faults = 0;
    std::size_t attempts = 0, acknowledged = 0;
    std::size_t linearizable_reads = 0, leader_reads = 0;
};

// The faults of one run, drawn from the seed's generator, with a log of
// what was done when (printed with a failure).
struct Schedule {
    support::ProcessCluster& cluster;
    Run& run;
    std::mt19937_64& rng;
    Counts& counts;
    std::string log;

    void note(const std::string& what) {
        log += std::to_string(run.recorder.now() / 1000000) + " ms: " + what + "\n";
    }
    std::string name(std::size_t i) const { return "member " + std::to_string(cluster.id(i)); }

    void killLeader() {
        auto leader = cluster.findLeader(2s);
        if (!leader) return note("no leader to kill");
        cluster.kill(*leader);
        counts.kills++;
        note("killed " + name(*leader));
        pause(run, std::chrono::milliseconds(rng() % 1501));
        if (!cluster.start(*leader)) return run.fault(name(*leader) + " did not restart");
        note("restarted " + name(*leader));
    }

    // One fault on the relays: a member (the leader or any) cut off both
    // ways, one link cut one way, a member's outgoing frames delayed, or one
    // frame kind dropped on the links from one member.
    void linkFault() {
        // Consensus envelopes, payloads, fence requests and acknowledgements,
        // payload acknowledgements.
        static constexpr std::uint8_t kinds[] = {2, 3, 5, 6, 13};
        const std::size_t n = cluster.size();
        std::size_t from = rng() % n;
        std::size_t to = (from + 1 + rng() % (n - 1)) % n;
        counts.link_faults++;
        switch (rng() % 5) {
        case 0:
            if (auto leader = cluster.findLeader(1s)) from = *leader;
            [[fallthrough]];
        case 1:
            for (std::size_t other = 0; other < n; other++)
                if (other != from) {
                    cluster.setLink(from, other, {true, 0, 0});
                    cluster.setLink(other, from, {true, 0, 0});
                }
            return note(name(from) + " cut off");
        case 2:
            cluster.setLink(from, to, {true, 0, 0});
            return note("link " + name(from) + " to " + name(to) + " cut");
        case 3: {
            const std::uint32_t delay = 20 + std::uint32_t(rng() % 181);
            for (std::size_t other = 0; other < n; other++)
                if (other != from) cluster.setLink(from, other, {false, delay, 0});
            return note(name(from) + " delayed " + std::to_string(delay) + " ms");
        }
        default: {
            const std::uint8_t kind = kinds[rng() % std::size(kinds)];
            for (std::size_t other = 0; other < n; other++)
                if (other != from) cluster.setLink(from, other, {false, 0, kind});
            return note(name(from) + " drops frames of kind " + std::to_string(kind));
        }
        }
    }
};

std::string rerun(std::uint64_t seed, std::chrono::seconds faults) {
    return "QUEND_LINEARIZABILITY_SEEDS=" + std::to_string(seed) +
           " QUEND_LINEARIZABILITY_SECONDS=" + std::to_string(faults.count()) +
           " build/release/tests/linearizability_test --gtest_filter='Linearizability.*'";
}

constexpr std::size_t writer_count = 3;
constexpr std::size_t reader_count = 2;

// One run of the schedule drawn from `seed` for `faults` of faults; adds a
// failure naming the seed for each fault found.
Counts runSeed(std::uint64_t seed, std::chrono::seconds faults) {
    SCOPED_TRACE("seed " + std::to_string(seed) + "; rerun with: " + rerun(seed, faults));
    Counts counts;
    support::ScratchDir dir;
    support::ProcessCluster cluster(dir, {{1}, {2}, {3}},
                                    {"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints"});
    if (!cluster.behindRelays() || !cluster.startAll()) {
        ADD_FAILURE() << "members did not start";
        return counts;
    }
    {
        support::SessionWriter setup(cluster);
        std::string created = setup.write("create table t(token text not null)");
        if (!support::contains(created, R"("ok":true)")) {
            ADD_FAILURE() << "table not created: " << created;
            return counts;
        }
    }

    Run run;
    for (std::size_t i = 0; i < cluster.size(); i++) {
        run.endpoints.push_back(cluster.endpointText(i));
        run.ids.push_back(cluster.id(i));
    }
    run.transport = cluster.transport();
    std::mt19937_64 rng(seed);
    Clients clients{run, {}};
    for (std::size_t w = 0; w < writer_count; w++)
        clients.threads.emplace_back(writerLoop, std::ref(run), w);
    for (std::size_t r = 0; r < reader_count; r++)
        clients.threads.emplace_back(readerLoop, std::ref(run), r, rng());

    // The schedule: every 3 to 5 s the leader is killed and brought back
    // after up to 1.5 s; between kills one link fault holds for 0.5 to
    // 2.5 s.
    Schedule schedule{cluster, run, rng, counts, {}};
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + faults;
    const auto capped = [&](std::chrono::milliseconds span) { return std::min(clock::now() + span, end); };
    while (clock::now() < end && !run.faulted()) {
        const auto cycle_end = capped(std::chrono::milliseconds(3000 + rng() % 2001));
        pauseUntil(run, capped(std::chrono::milliseconds(rng() % 1000)));
        schedule.linkFault();
        pauseUntil(run, capped(std::chrono::milliseconds(500 + rng() % 2001)));
        cluster.passAllLinks();
        schedule.note("links healed");
        pauseUntil(run, cycle_end);
        if (clock::now() >= end || run.faulted()) break;
        schedule.killLeader();
    }

    // Heal: every member up, the clients on a while against a healthy
    // cluster, then stopped before the members are compared.
    cluster.passAllLinks();
    for (std::size_t i = 0; i < cluster.size(); i++)
        if (!cluster.running(i) && !cluster.start(i))
            run.fault("member " + std::to_string(cluster.id(i)) + " did not restart");
    pause(run, 1500ms);
    clients.join();
    schedule.note("clients stopped");

    std::vector<lin::MemberState> members;
    if (!cluster.awaitLeader(30s))
        run.fault("no leader after healing");
    else if (auto diverged = cluster.awaitConverged(30s))
        run.fault(*diverged);
    else
        for (std::size_t i = 0; i < cluster.size(); i++) {
            lin::MemberState m{cluster.id(i), {}, {}};
            auto rows = cluster.callJson(i, R"({"op":"query","sql":"select token from t","level":"any"})");
            auto hash = cluster.callJson(i, R"({"op":"hash"})");
            auto tokens = rows.ok() ? tokensOf(rows.value()) : std::nullopt;
            auto content = hash.ok() ? support::stringField(hash.value(), "content") : std::nullopt;
            if (!tokens || !content) {
                run.fault("member " + std::to_string(m.id) + " answered no rows or hash");
                break;
            }
            m.tokens = std::move(*tokens);
            m.content = *content;
            members.push_back(std::move(m));
        }
    schedule.note("members compared");
    cluster.stopAll();
    schedule.note("members stopped");

    lin::History history = run.recorder.take();
    std::vector<lin::Violation> violations;
    if (members.size() == cluster.size()) violations = lin::check(history, members);
    for (const lin::WriteAttempt& w : history.writes) {
        counts.attempts++;
        counts.acknowledged += w.acknowledged;
    }
    for (const lin::Read& r : history.reads)
        (r.level == lin::Level::linearizable ? counts.linearizable_reads : counts.leader_reads)++;
    if (!run.faults.empty() || !violations.empty()) ADD_FAILURE() << "schedule:\n" << schedule.log;
    for (const std::string& f : run.faults)
        ADD_FAILURE() << f;
    for (const lin::Violation& v : violations)
        ADD_FAILURE() << lin::faultName(v.fault) << ": " << v.detail;
    std::printf("seed %llu: %lld s of faults, %zu leader kills, %zu link faults, %zu write attempts "
                "(%zu acknowledged), %zu linearizable and %zu leader reads\n",
                static_cast<unsigned long long>(seed), static_cast<long long>(faults.count()), counts.kills,
                counts.link_faults, counts.attempts, counts.acknowledged, counts.linearizable_reads,
                counts.leader_reads);
    std::fflush(stdout);
    return counts;
}

// The seeds from QUEND_LINEARIZABILITY_SEEDS ("a-b" or "a,b,c"), else
// `fallback`.
std::vector<std::uint64_t> seeds(std::vector<std::uint64_t> fallback) {
    const char* text = std::getenv("QUEND_LINEARIZABILITY_SEEDS");
    if (!text || !*text) return fallback;
    std::string s(text);
    std::vector<std::uint64_t> out;
    if (auto dash = s.find('-'); dash != std::string::npos) {
        std::uint64_t first = std::strtoull(s.substr(0, dash).c_str(), nullptr, 10);
        std::uint64_t last = std::strtoull(s.substr(dash + 1).c_str(), nullptr, 10);
        for (std::uint64_t seed = first; seed <= last && out.size() < 10000; seed++)
            out.push_back(seed);
        return out;
    }
    std::size_t at = 0;
    while (at <= s.size() && out.size() < 10000) {
        std::size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        out.push_back(std::strtoull(s.substr(at, comma - at).c_str(), nullptr, 10));
        at = comma + 1;
    }
    return out;
}

std::chrono::seconds faultSeconds(std::chrono::seconds fallback) {
    const char* text = std::getenv("QUEND_LINEARIZABILITY_SECONDS");
    if (!text || !*text) return fallback;
    return std::chrono::seconds(std::strtoull(text, nullptr, 10));
}

// Under the sanitizers one short seed; the optimized build runs two.
const std::vector<std::uint64_t> ci_seeds =
    builtWithSanitizers() ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{1, 2};
const std::chrono::seconds ci_faults = builtWithSanitizers() ? 8s : 10s;

TEST(Linearizability, HoldsWhileTheLeaderIsKilledAndRestarted) {
    const auto faults = faultSeconds(ci_faults);
    Counts total;
    auto started = std::chrono::steady_clock::now();
    for (std::uint64_t seed : seeds(ci_seeds)) {
        Counts c = runSeed(seed, faults);
        total.kills += c.kills;
        total.link_faults += c.link_faults;
        total.attempts += c.attempts;
        total.acknowledged += c.acknowledged;
        total.linearizable_reads += c.linearizable_reads;
        total.leader_reads += c.leader_reads;
        if (HasFailure()) break;
    }
    std::printf("all seeds: %lld s, %zu leader kills, %zu link faults, %zu write attempts (%zu "
                "acknowledged), %zu linearizable "
                "and %zu leader reads\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()),
                total.kills, total.link_faults, total.attempts, total.acknowledged, total.linearizable_reads,
                total.leader_reads);
}

} // namespace
} // namespace quend::server
