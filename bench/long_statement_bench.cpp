// What one long client statement costs its cluster: three serve_host
// members on loopback, a table of 1,000,000 rows, then statements of about
// 0.25, 0.5, 1, 2, 5 and 9 s at the leader: a read at each level
// ("leader", "linearizable", "any") and a write whose SQL runs as long,
// while a second client writes one small row every 100 ms and a third asks
// the leader for "status" without pause. Then the everyday long writes:
// updates of 25,000 to 800,000 rows and an index on the whole table; then
// 80 writes of 2 MiB (32 rows of 64 KiB).
//
// Per phase it prints the leader changes seen (a change of the leading
// member or of its ballot), the writes answered "ambiguous" or
// "not_leader" (each sent again with its session sequence, so none lands
// twice), and the leader's "status" latency: median, p99 and max. The
// baseline is the same run's idle phase. At the end the members' content
// hashes are compared.
//
// The statements' length comes from a recursive count whose rate is
// measured once on the leader, so the lengths hold on a slower machine.
//
// Usage: long_statement_bench [longest statement in seconds, default 9].
// Every process it starts is stopped before it ends; the cluster talks only
// over 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

namespace {

std::string countTo(std::uint64_t n) {
    return "with recursive c(i) as (select 1 union all select i + 1 from c where i < " + std::to_string(n) +
           ") select count(*) from c";
}

// One read at the member leading when it is sent; the answer's first bytes
// name what happened. Reads are never sent again.
std::string readAt(support::ProcessCluster& cluster, const std::string& level, const std::string& sql,
                   double& seconds) {
    LeaderLink link{cluster, nullptr};
    if (!link.connect()) return "no leader";
    const auto start = clock_type::now();
    auto answer = link.client->call(R"({"op":"query","sql":")" + sql + R"(","level":")" + level + R"("})");
    seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!answer.ok()) return errorName(answer.error());
    if (answer.value().rfind(R"({"ok":true)", 0) == 0) return "ok";
    return answer.value().substr(0, 120);
}

std::vector<std::string> memberHashes(support::ProcessCluster& cluster) {
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < cluster.size(); i++) {
        auto doc = cluster.callJson(i, R"({"op":"hash"})");
        auto content = doc.ok() ? support::stringField(doc.value(), "content") : std::nullopt;
        hashes.push_back(content ? *content : "?");
    }
    return hashes;
}

} // namespace

int main(int argc, char** argv) {
    const double longest = argc > 1 ? std::max(0.25, std::atof(argv[1])) : 9.0;
    std::vector<double> lengths;
    for (double l : {0.25, 0.5, 1.0, 2.0, 5.0, 9.0})
        if (l <= longest) lengths.push_back(l);

    support::ScratchDir dir;
    support::ProcessCluster cluster(dir, {{1}, {2}, {3}}, {"--insecure-test-tcp", "--enable-failpoints"});
    if (!bench::startWithLeader(cluster)) return 1;
    Tally tally;
    tally.phases.push_back({"idle"});
    tally.phases.push_back({"setup"});
    for (double l : lengths)
        tally.phases.push_back({"statements " + std::to_string(l).substr(0, 4) + " s"});
    tally.phases.push_back({"bulk updates"});
    tally.phases.push_back({"create index"});
    tally.phases.push_back({"80 x 2 MiB"});

    std::atomic<bool> stop{false};
    std::thread watcher([&] { bench::watchStatus(cluster, tally, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(2));

    tally.enter(1);
    Writer main_writer(cluster, tally);
    bool made = main_writer.write("create table t(id integer primary key, a integer, b text)") &&
                main_writer.write("create table w(n integer)") &&
                main_writer.write("create table blobs(k integer primary key, v blob)");
    for (int i = 0; made && i < 20; i++)
        made = main_writer.write(
            "with recursive c(i) as (select 1 union all select i + 1 from c where i < 50000) "
            "insert into t(a, b) select i, hex(randomblob(8)) from c");
    if (!made) {
        std::fprintf(stderr, "the tables could not be made\n");
        stop.store(true);
        watcher.join();
        cluster.stopAll();
        return 1;
    }
    // The count's rate on the leader, from a read of about a second.
    double calibration_s = 0;
    const std::uint64_t calibration_n = 4'000'000;
    readAt(cluster, "any", countTo(calibration_n), calibration_s);
    const double per_second = double(calibration_n) / std::max(calibration_s, 1e-3);
    std::printf("long statements, 3 data voters on loopback: 1,000,000 rows; a count runs %.0f steps/s at "
                "the leader\n",
                per_second);

    std::atomic<bool> trickle_stop{false};
    std::thread trickle([&] {
        Writer w(cluster, tally);
        while (!trickle_stop.load()) {
            w.write("insert into w(n) values (0)");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    std::size_t phase = 2;
    for (double l : lengths) {
        tally.enter(phase++);
        const std::string sql = countTo(std::uint64_t(per_second * l));
        std::printf("%5.2f s:", l);
        for (const char* level : {"leader", "linearizable", "any"}) {
            double s = 0;
            const std::string outcome = readAt(cluster, level, sql, s);
            std::printf("  %s read %s in %.2f s", level, outcome.c_str(), s);
        }
        const auto start = clock_type::now();
        const bool ok = main_writer.write("insert into w(n) select * from (" + sql + ")");
        std::printf("  write %s in %.2f s\n", ok ? "ok" : "failed",
                    std::chrono::duration<double>(clock_type::now() - start).count());
    }

    tally.enter(phase++);
    for (std::uint64_t rows : {25000, 50000, 100000, 200000, 400000, 800000}) {
        const auto start = clock_type::now();
        const bool ok = main_writer.write("update t set a = a + 1 where id <= " + std::to_string(rows));
        std::printf("update of %6llu rows %s in %.2f s\n", (unsigned long long)rows, ok ? "ok" : "failed",
                    std::chrono::duration<double>(clock_type::now() - start).count());
    }
    tally.enter(phase++);
    {
        const auto start = clock_type::now();
        const bool ok = main_writer.write("create index ta on t(a, b)");
        std::printf("create index on 1,000,000 rows %s in %.2f s\n", ok ? "ok" : "failed",
                    std::chrono::duration<double>(clock_type::now() - start).count());
    }
    tally.enter(phase++);
    {
        const auto start = clock_type::now();
        const std::string rows =
            "with recursive c(i) as (select 1 union all select i + 1 from c where i < 32) "
            "insert into blobs(v) select randomblob(65536) from c";
        int written = 0;
        for (; written < 80; written++)
            if (!main_writer.write(rows)) break;
        std::printf("%d writes of 2 MiB in %.2f s\n", written,
                    std::chrono::duration<double>(clock_type::now() - start).count());
    }
    trickle_stop.store(true);
    trickle.join();
    stop.store(true);
    watcher.join();

    bench::report(tally);
    if (!cluster.awaitConverged()) {
        const auto hashes = memberHashes(cluster);
        const bool equal = std::all_of(hashes.begin(), hashes.end(), [&](auto& h) { return h == hashes[0]; });
        std::printf("content hashes %s\n", equal ? "equal on every member" : "DIFFER");
    } else {
        std::printf("the members did not converge\n");
    }
    cluster.stopAll();
    return 0;
}
