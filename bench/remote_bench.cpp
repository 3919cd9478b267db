// The remote client against three member-host processes (embedded members
// through the public C interface) on loopback over mutual TLS, each on its
// own data directory on one file system, beside the local library in the
// same run: single-row inserts committed per second with their p50/p99
// latency from 1 thread and from 16 threads (a handle each, since one
// handle admits one write at a time), and linearizable point reads per
// second from 1 thread and from 16 threads sharing one handle; the local
// figures are single-row writes and point reads on one handle. Printed as
// figures and ratios; nothing is asserted.
//
// An embedded member admits 4 x members + 16 connections, so the writers'
// handles are closed before the readers' handle opens its pool.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "capi/capi.h"
#include "support/member_host_cluster.h"
#include "support/test_pki.h"

namespace {

using namespace quend;
using Clock = std::chrono::steady_clock;

constexpr double phase_seconds = 3.0;

struct Figures {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    std::size_t count = 0;
    std::size_t failed = 0; // calls that returned an error, not in the figures
};

Figures summarize(std::vector<double> latencies_ms, double seconds) {
    Figures f;
    f.count = latencies_ms.size();
    if (latencies_ms.empty()) return f;
    std::sort(latencies_ms.begin(), latencies_ms.end());
    f.per_second = double(latencies_ms.size()) / seconds;
    f.p50_ms = latencies_ms[latencies_ms.size() / 2];
    f.p99_ms = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
    return f;
}

void print(const char* name, const Figures& f) {
    std::printf("%-40s %10.0f /s  p50 %7.3f ms  p99 %7.3f ms  (%zu, %zu failed)\n", name, f.per_second,
                f.p50_ms, f.p99_ms, f.count, f.failed);
}

// Runs `op` (returning success) on `threads` threads for the phase time,
// each thread with its own index; the latencies of successful calls.
template <class Op> Figures run(int threads, Op op) {
    std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    std::atomic<std::int64_t> next_key{1};
    std::atomic<std::size_t> failed{0};
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(phase_seconds);
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            while (Clock::now() < until) {
                const std::int64_t key = next_key++;
                const auto begin = Clock::now();
                if (!op(t, key)) {
                    failed++;
                    continue;
                }
                per_thread[std::size_t(t)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            }
        });
    for (auto& t : pool)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : per_thread)
        all.insert(all.end(), v.begin(), v.end());
    Figures f = summarize(std::move(all), seconds);
    f.failed = failed.load();
    return f;
}

quendalog_value integer(std::int64_t n) { return quendalog_value{QUENDALOG_INTEGER, n, 0, nullptr, 0}; }

} // namespace

int main() {
    support::Pki pki;
    support::ScratchDir dir;

    // ---- The local library.
    quendalog* local = nullptr;
    if (quendalog_open(dir.pathOf("local").c_str(), &local) != 0) {
        std::printf("local open failed\n");
        return 1;
    }
    quendalog_exec(local, "CREATE TABLE kv(k INTEGER PRIMARY KEY, v INTEGER)", nullptr);
    const Figures local_writes = run(1, [&](int, std::int64_t key) {
        const quendalog_value values[] = {integer(key), integer(key)};
        return quendalog_exec_prepared(local, "INSERT INTO kv(k, v) VALUES(?, ?)", values, 2, nullptr) == 0;
    });
    const std::int64_t local_rows = std::int64_t(local_writes.count);
    const Figures local_reads = run(1, [&](int, std::int64_t key) {
        const quendalog_value k = integer(1 + key % std::max<std::int64_t>(local_rows, 1));
        quendalog_result* result = nullptr;
        const bool ok =
            quendalog_query_prepared_result(local, "SELECT v FROM kv WHERE k = ?", &k, 1, &result) == 0;
        quendalog_result_close(result);
        return ok;
    });
    quendalog_close(local);

    // ---- Three members over mutual TLS.
    support::MemberHostCluster cluster(dir, 3);
    if (!cluster.useMutualTls(pki) || !cluster.startAll() || !cluster.awaitLeader()) {
        std::printf("cluster did not start\n");
        cluster.stopAll();
        return 1;
    }
    const std::vector<std::string> seeds = cluster.endpointTexts();
    std::vector<const char*> seed_pointers;
    for (const std::string& s : seeds)
        seed_pointers.push_back(s.c_str());
    const std::string ca = pki.pem("ca"), cert = pki.pem("admin"), key = pki.key("admin");
    const auto openRemote = [&](std::size_t pool_size) {
        quendalog_remote_options o{};
        o.seeds = seed_pointers.data();
        o.seed_count = seed_pointers.size();
        o.tls_ca_path = ca.c_str();
        o.tls_cert_path = cert.c_str();
        o.tls_key_path = key.c_str();
        o.pool_size = pool_size;
        quendalog_remote* r = nullptr;
        return quendalog_remote_open(&o, &r) == 0 ? r : nullptr;
    };

    const auto closeAll = [](std::vector<quendalog_remote*>& open) {
        for (quendalog_remote* r : open)
            quendalog_remote_close(r);
        open.clear();
    };
    std::vector<quendalog_remote*> handles;
    for (int i = 0; i < 16; i++)
        if (quendalog_remote* r = openRemote(0)) handles.push_back(r);
    if (handles.size() != 16) {
        std::printf("remote open failed\n");
        closeAll(handles);
        cluster.stopAll();
        return 1;
    }
    if (quendalog_remote_exec(handles[0], "CREATE TABLE kv(k INTEGER PRIMARY KEY, v INTEGER)", nullptr, 0,
                              nullptr) != 0) {
        std::printf("create failed: %s\n", quendalog_remote_last_error(handles[0]));
        closeAll(handles);
        cluster.stopAll();
        return 1;
    }
    const auto insert = [&](int t, std::int64_t k) {
        const quendalog_value values[] = {integer(k), integer(k)};
        quendalog_remote* r = handles[std::size_t(t)];
        const int code = quendalog_remote_exec(r, "INSERT INTO kv(k, v) VALUES(?, ?)", values, 2, nullptr);
        if (code != 0 && std::string_view(quendalog_remote_last_error(r)).starts_with("write pending"))
            (void)quendalog_remote_resolve_pending(r, nullptr);
        return code == 0;
    };
    // Every handle connected, probed and holding its session first.
    (void)run(16, [&](int t, std::int64_t k) { return insert(t, k + 200000000); });
    const Figures remote_writes_1 = run(1, insert);
    // Keys of the 16-thread phase start far above the first phase's.
    const Figures remote_writes_16 = run(16, [&](int t, std::int64_t k) { return insert(t, k + 100000000); });
    closeAll(handles);

    std::vector<quendalog_remote*> readers;
    if (quendalog_remote* r = openRemote(16)) readers.push_back(r);
    if (readers.empty()) {
        std::printf("remote open failed\n");
        cluster.stopAll();
        return 1;
    }
    const auto point_read = [&](int, std::int64_t k) {
        const quendalog_value kv =
            integer(1 + k % std::max<std::int64_t>(std::int64_t(remote_writes_1.count), 1));
        quendalog_result* result = nullptr;
        const bool ok =
            quendalog_remote_query(readers[0], "SELECT v FROM kv WHERE k = ?", &kv, 1, 2, 0, &result) == 0;
        quendalog_result_close(result);
        return ok;
    };
    // Every read slot connected before the reads are timed.
    (void)run(16, point_read);
    const Figures remote_reads_1 = run(1, point_read);
    const Figures remote_reads_16 = run(16, point_read);
    closeAll(readers);
    cluster.stopAll();

    std::printf("\n");
    print("local single-row writes, 1 thread", local_writes);
    print("local point reads, 1 thread", local_reads);
    print("remote single-row writes, 1 thread", remote_writes_1);
    print("remote single-row writes, 16 threads", remote_writes_16);
    print("remote linearizable point reads, 1 thread", remote_reads_1);
    print("remote linearizable point reads, 16 thr", remote_reads_16);
    std::printf("\nratios against the local library:\n");
    std::printf("  write p50 latency, remote 1 thread / local   %8.2f x\n",
                local_writes.p50_ms > 0 ? remote_writes_1.p50_ms / local_writes.p50_ms : 0.0);
    std::printf("  write throughput, remote 1 thread / local    %8.3f\n",
                local_writes.per_second > 0 ? remote_writes_1.per_second / local_writes.per_second : 0.0);
    std::printf("  write throughput, remote 16 threads / local  %8.3f\n",
                local_writes.per_second > 0 ? remote_writes_16.per_second / local_writes.per_second : 0.0);
    std::printf("  read throughput, remote 1 thread / local     %8.3f\n",
                local_reads.per_second > 0 ? remote_reads_1.per_second / local_reads.per_second : 0.0);
    std::printf("  read throughput, remote 16 threads / local   %8.3f\n",
                local_reads.per_second > 0 ? remote_reads_16.per_second / local_reads.per_second : 0.0);
    return 0;
}
