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

#include "cluster_watch.h"

using namespace quend;
using bench::clock_type;
using bench::LeaderLink;
using bench::Phase;
using bench::Tally;
using bench::Writer;

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::max(2ll, std::atoll(argv[1])) : 1024;
    const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const std::uint64_t requests = mib / 2;

    support::ScratchDir dir;
    support::ProcessCluster cluster(dir, {{1}, {2}, {3}}, {"--insecure-test-tcp", "--enable-failpoints"});
    if (!bench::startWithLeader(cluster)) return 1;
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
    std::thread watcher([&] { bench::watchStatus(cluster, tally, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(2));

    tally.enter(1);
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
        tally.enter(std::size_t(2 + o));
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

    bench::report(tally);
    std::printf("written %llu of %llu requests in %.1f s (%.1f MiB/s); hash %.2f s per call (%d failed), "
                "integrity %.2f s per call (%d failed)\n",
                (unsigned long long)written, (unsigned long long)requests, write_s,
                double(written) * 2 / std::max(write_s, 1e-9), op_s[0] / calls, op_failed[0], op_s[1] / calls,
                op_failed[1]);
    cluster.stopAll();
    return 0;
}
