// What a member's own upkeep costs its cluster: three serve_host members on
// loopback; one client writes the given size (1 GiB by default) in requests
// of 2 MiB (32 rows of 64 KiB), which makes the leader take a state anchor
// every 64 MiB of its WAL, and then asks the leader for "hash" and
// "integrity" ten times each while a second client writes one small row
// every 100 ms. Throughout, a third client asks the leader for "status"
// without pause.
//
// Per phase it prints the leader changes seen (a change of the leading
// member or of its ballot), the writes answered "ambiguous" or "not_leader"
// (each is sent again with its session sequence, so none lands twice), and
// the leader's "status" latency: median, p99 and max, over the answers of a
// member that names itself leader (a call every 2 ms). The baseline is the
// same run's idle phase, before any write.
//
// Usage: maintenance_bench [MiB to write, default 1024] [calls per
// maintenance operation, default 10]. Every process it starts is stopped
// before it ends; the cluster talks only over 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process_cluster.h"

namespace {

using namespace quend;
using clock_type = std::chrono::steady_clock;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

struct Phase {
    const char* name;
    std::vector<double> status_ms;
    std::uint64_t leader_changes = 0;
    std::uint64_t ambiguous = 0;
    std::uint64_t not_leader = 0;
    std::uint64_t writes = 0;
    std::uint64_t status_failures = 0;
};

// Everything the three clients count, per phase, under one lock.
struct Tally {
    std::mutex m;
    std::vector<Phase> phases;
    std::size_t current = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> leader; // (node, ballot round)

    Phase& now() { return phases[current]; }
};

// The leader as the members report it, and a connection to it.
struct LeaderLink {
    support::ProcessCluster& cluster;
    std::unique_ptr<support::MemberClient> client;

    bool connect() {
        client.reset();
        auto leader = cluster.findLeader(std::chrono::milliseconds(20000));
        if (!leader) return false;
        auto c = support::MemberClient::open(cluster.endpointText(*leader), cluster.transport());
        if (!c.ok()) return false;
        client = std::move(c.value());
        return true;
    }
};

// One write under a session, sent again after every uncertain answer with
// the same sequence until it has its final answer; counts the uncertain
// ones in the current phase.
class Writer {
  public:
    Writer(support::ProcessCluster& cluster, Tally& tally) : link_{cluster, nullptr}, tally_(tally) {}

    bool write(const std::string& sql) {
        if (!session_) {
            for (int i = 0; i < 20 && !session_; i++) {
                if (!link_.client && !link_.connect()) continue;
                auto doc = link_.client->callJson(R"({"op":"session"})");
                if (!doc.ok()) {
                    link_.client.reset();
                    continue;
                }
                session_ = support::u64Field(doc.value(), "session_id");
            }
            if (!session_) return false;
        }
        sequence_++;
        const std::string request = R"({"op":"exec","sql":")" + sql + R"(","session":)" +
                                    std::to_string(*session_) + R"(,"sequence":)" +
                                    std::to_string(sequence_) + "}";
        for (int attempt = 0; attempt < 400; attempt++) {
            if (!link_.client && !link_.connect()) continue;
            auto answer = link_.client->call(request);
            if (!answer.ok()) {
                link_.client.reset();
                continue;
            }
            const std::string& text = answer.value();
            if (contains(text, R"("error":"not_leader")")) {
                count(&Phase::not_leader);
                link_.client.reset();
                continue;
            }
            if (contains(text, R"("error":"ambiguous")") || contains(text, R"("error":"timeout")") ||
                contains(text, R"("error":"retry")") || contains(text, R"("error":"unavailable")")) {
                count(&Phase::ambiguous);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (text.rfind(R"({"ok":true)", 0) != 0) {
                std::fprintf(stderr, "write refused: %s\n", text.c_str());
                return false;
            }
            count(&Phase::writes);
            return true;
        }
        return false;
    }

  private:
    void count(std::uint64_t Phase::*field) {
        std::lock_guard g(tally_.m);
        tally_.now().*field += 1;
    }

    LeaderLink link_;
    Tally& tally_;
    std::optional<std::uint64_t> session_;
    std::uint64_t sequence_ = 0;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::size_t(p * double(sorted.size() - 1))];
}

// "status" at the leader without pause: its latency, and every change of
// the leader or its ballot.
void watchStatus(support::ProcessCluster& cluster, Tally& tally, std::atomic<bool>& stop) {
    LeaderLink link{cluster, nullptr};
    while (!stop.load()) {
        // A pause between calls, so that the watcher does not itself load
        // the leader it measures.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!link.client && !link.connect()) continue;
        const auto start = clock_type::now();
        auto doc = link.client->callJson(R"({"op":"status"})");
        const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        std::lock_guard g(tally.m);
        if (!doc.ok()) {
            tally.now().status_failures++;
            link.client.reset();
            continue;
        }
        // Only the leader's own answers count: a follower's names the
        // leader but not the leader's ballot, and is not the latency asked.
        const auto leader = support::u64Field(doc.value(), "leader");
        if (!leader || support::stringField(doc.value(), "role") != "leader") {
            link.client.reset();
            continue;
        }
        tally.now().status_ms.push_back(ms);
        std::uint64_t round = 0;
        if (auto ballot = doc->root().find("ballot"))
            if (auto object = ballot->object(); object.ok())
                if (auto r = object->find("round"); r && r->u64().ok()) round = r->u64().value();
        const std::pair<std::uint64_t, std::uint64_t> seen{*leader, round};
        if (tally.leader && *tally.leader != seen) tally.now().leader_changes++;
        tally.leader = seen;
    }
}

void report(Tally& tally) {
    std::lock_guard g(tally.m);
    for (Phase& p : tally.phases) {
        std::sort(p.status_ms.begin(), p.status_ms.end());
        std::printf("%-12s leader changes %3llu  writes %5llu  ambiguous %3llu  not_leader %3llu  status "
                    "n %6zu  median %7.2f ms  p99 %8.2f ms  max %8.2f ms  status failures %llu\n",
                    p.name, (unsigned long long)p.leader_changes, (unsigned long long)p.writes,
                    (unsigned long long)p.ambiguous, (unsigned long long)p.not_leader, p.status_ms.size(),
                    percentile(p.status_ms, 0.5), percentile(p.status_ms, 0.99),
                    p.status_ms.empty() ? 0.0 : p.status_ms.back(), (unsigned long long)p.status_failures);
    }
}

void enter(Tally& tally, std::size_t phase) {
    std::lock_guard g(tally.m);
    tally.current = phase;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::max(2ll, std::atoll(argv[1])) : 1024;
    const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const std::uint64_t requests = mib / 2;

    support::ScratchDir dir;
    support::ProcessCluster cluster(dir, {{1}, {2}, {3}}, {"--insecure-test-tcp", "--enable-failpoints"});
    if (!cluster.startAll()) {
        std::fprintf(stderr, "the members did not start: %s\n", cluster.log(0).c_str());
        return 1;
    }
    if (!cluster.awaitLeader()) {
        std::fprintf(stderr, "no leader within 20 s\n");
        cluster.stopAll();
        return 1;
    }
    Tally tally;
    tally.phases = {{"idle", {}}, {"writes", {}}, {"hash", {}}, {"integrity", {}}};
    Writer bulk(cluster, tally);
    if (!bulk.write("create table t(k integer primary key, v blob)")) {
        std::fprintf(stderr, "the table could not be made\n");
        cluster.stopAll();
        return 1;
    }
    std::printf(
        "maintenance, 3 data voters on loopback: %llu MiB in %llu writes of 2 MiB, then %d hash and %d "
        "integrity calls at the leader\n",
        (unsigned long long)mib, (unsigned long long)requests, calls, calls);

    std::atomic<bool> stop{false};
    std::thread watcher([&] { watchStatus(cluster, tally, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(2));

    enter(tally, 1);
    const auto write_start = clock_type::now();
    const std::string rows = "with recursive c(i) as (select 1 union all select i + 1 from c where i < 32) "
                             "insert into t(v) select randomblob(65536) from c";
    std::uint64_t written = 0;
    for (; written < requests; written++)
        if (!bulk.write(rows)) break;
    const double write_s = std::chrono::duration<double>(clock_type::now() - write_start).count();

    // The maintenance calls, with one small write every 100 ms beside them.
    std::atomic<bool> trickle_stop{false};
    std::thread trickle([&] {
        Writer w(cluster, tally);
        while (!trickle_stop.load()) {
            w.write("insert into t(v) values (x'00')");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    double op_s[2] = {0, 0};
    int op_failed[2] = {0, 0};
    const char* ops[2] = {R"({"op":"hash"})", R"({"op":"integrity"})"};
    for (int o = 0; o < 2; o++) {
        enter(tally, std::size_t(2 + o));
        const auto start = clock_type::now();
        LeaderLink link{cluster, nullptr};
        for (int i = 0; i < calls; i++) {
            // Each call goes to the member leading when it is sent: one that
            // lost its place meanwhile is a follower, not the leader.
            if (!link.connect()) continue;
            auto answer = link.client->call(ops[o]);
            if (!answer.ok() || answer.value().rfind(R"({"ok":true)", 0) != 0) {
                if (op_failed[o]++ == 0)
                    std::fprintf(stderr, "%s: %s\n", ops[o],
                                 answer.ok() ? answer.value().c_str() : errorName(answer.error()));
                link.client.reset();
            }
        }
        op_s[o] = std::chrono::duration<double>(clock_type::now() - start).count();
    }
    trickle_stop.store(true);
    trickle.join();
    stop.store(true);
    watcher.join();

    report(tally);
    std::printf("written %llu of %llu requests in %.1f s (%.1f MiB/s); hash %.2f s per call (%d failed), "
                "integrity %.2f s per call (%d failed)\n",
                (unsigned long long)written, (unsigned long long)requests, write_s,
                double(written) * 2 / std::max(write_s, 1e-9), op_s[0] / calls, op_failed[0], op_s[1] / calls,
                op_failed[1]);
    cluster.stopAll();
    return 0;
}
