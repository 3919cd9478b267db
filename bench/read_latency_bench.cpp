// Latency of one read at each level on a three-member loopback cluster of
// serve_host processes: "any" (the baseline: the local image as it is),
// "leader" (waits for the leader's settled proposal frontier) and
// "linearizable" (adds a fence: one round trip to the other voters), each
// from one client connection to the leader, first idle, then while another
// connection writes without pause. Reads and writes follow the leader when
// it moves; a read refused meanwhile is counted as failed. Prints p50 and p99 in microseconds and
// each level's p50 over the baseline's.
//
// Usage: read_latency_bench [reads per level, default 2000]. Every process
// it starts is stopped before it ends; the cluster talks only over
// 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/process_cluster.h"

namespace {

using namespace quend;
using clock_type = std::chrono::steady_clock;

struct Figures {
    double p50_us = 0, p99_us = 0;
    std::size_t failed = 0;
    std::string first_failure;
};

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    std::size_t at = std::size_t(p * double(sorted.size() - 1));
    return sorted[at];
}

// `reads` reads at `level` from one connection to the member that leads; a
// refusal counts as failed and, when leadership moved, the connection
// follows the new leader.
Figures measure(support::ProcessCluster& cluster, const std::string& level, int reads) {
    const std::string request =
        R"({"op":"query","sql":"select v from t where rowid = 1","level":")" + level + "\"}";
    std::vector<double> took;
    took.reserve(std::size_t(reads));
    Figures f;
    std::unique_ptr<support::MemberClient> client;
    for (int i = 0; i < reads; i++) {
        if (!client) {
            auto leader = cluster.findLeader();
            if (!leader) break;
            auto c = support::MemberClient::open(cluster.endpointText(*leader), cluster.transport());
            if (!c.ok()) continue;
            client = std::move(c.value());
        }
        auto start = clock_type::now();
        auto answer = client->call(request);
        auto end = clock_type::now();
        if (!answer.ok() || answer.value().rfind(R"({"ok":true)", 0) != 0) {
            if (f.failed++ == 0) f.first_failure = answer.ok() ? answer.value() : errorName(answer.error());
            if (!answer.ok() || answer.value().find(R"("error":"not_leader")") != std::string::npos)
                client.reset();
            continue;
        }
        took.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(took.begin(), took.end());
    f.p50_us = percentile(took, 0.50);
    f.p99_us = percentile(took, 0.99);
    return f;
}

void report(const char* load, const std::vector<std::string>& levels, const std::vector<Figures>& figures) {
    const double base = figures[0].p50_us > 0 ? figures[0].p50_us : 1;
    for (std::size_t i = 0; i < levels.size(); i++)
        std::printf("%-12s %-13s p50 %8.0f us  p99 %8.0f us  p50/any %5.2f  failed %zu\n", load,
                    levels[i].c_str(), figures[i].p50_us, figures[i].p99_us, figures[i].p50_us / base,
                    figures[i].failed);
    for (std::size_t i = 0; i < levels.size(); i++)
        if (figures[i].failed)
            std::printf("  first failure at %s: %s\n", levels[i].c_str(), figures[i].first_failure.c_str());
}

} // namespace

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    support::ScratchDir dir;
    support::ProcessCluster cluster(dir, {{1}, {2}, {3}},
                                    {"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints"});
    if (!cluster.startAll()) {
        std::fprintf(stderr, "the members did not start: %s\n", cluster.log(0).c_str());
        return 1;
    }
    auto leader = cluster.awaitLeader();
    if (!leader) {
        std::fprintf(stderr, "no leader within 20 s\n");
        cluster.stopAll();
        return 1;
    }
    support::SessionWriter setup(cluster);
    if (setup.write("create table t(v text)").rfind(R"({"ok":true)", 0) != 0 ||
        setup.write("insert into t values ('row')").rfind(R"({"ok":true)", 0) != 0) {
        std::fprintf(stderr, "the table could not be written\n");
        cluster.stopAll();
        return 1;
    }
    const std::vector<std::string> levels = {"any", "leader", "linearizable"};
    std::printf("read latency, 3 data voters on loopback, %d reads per level at the leader\n", reads);
    std::vector<Figures> idle;
    for (const auto& level : levels)
        idle.push_back(measure(cluster, level, reads));
    report("idle", levels, idle);

    // One writer without pause on its own connection, for at most 5 minutes.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> writes{0};
    std::thread writer([&] {
        support::SessionWriter w(cluster);
        const auto until = clock_type::now() + std::chrono::minutes(5);
        while (!stop.load() && clock_type::now() < until) {
            std::string answer = w.call(R"j({"op":"exec","sql":"insert into t values ('more')"})j", 50);
            if (answer.rfind(R"({"ok":true)", 0) == 0) writes.fetch_add(1);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = clock_type::now();
    const std::uint64_t writes_before = writes.load();
    std::vector<Figures> loaded;
    for (const auto& level : levels)
        loaded.push_back(measure(cluster, level, reads));
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    const std::uint64_t written = writes.load() - writes_before;
    stop.store(true);
    writer.join();
    report("under writes", levels, loaded);
    std::printf("writes during the loaded run: %llu (%.0f per second)\n",
                static_cast<unsigned long long>(written), double(written) / seconds);
    cluster.stopAll();
    return 0;
}
