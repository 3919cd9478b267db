// What the cluster benchmarks share: the member that leads and a connection
// to it, a writer that sends each write exactly once under a session, and a
// watcher that asks the leader for "status" without pause and sees every
// change of the leader or its ballot. Every count lands in the current
// phase of one tally, under its lock.
//
// An uncertain answer ("ambiguous", "timeout", "retry", "unavailable") is
// counted and the write is sent again with the same session sequence, so
// none lands twice; "not_leader" is counted and sent to the next leader.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process_cluster.h"

namespace quend::bench {

using clock_type = std::chrono::steady_clock;

inline bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

struct Phase {
    std::string name;
    std::vector<double> status_ms;
    std::uint64_t leader_changes = 0;
    std::uint64_t ambiguous = 0;
    std::uint64_t not_leader = 0;
    std::uint64_t writes = 0;
    std::uint64_t status_failures = 0;
};

struct Tally {
    std::mutex m;
    std::vector<Phase> phases;
    std::size_t current = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> leader; // (node, ballot round)

    Phase& now() { return phases[current]; }
    void enter(std::size_t phase) {
        std::lock_guard g(m);
        current = phase;
    }
    void count(std::uint64_t Phase::*field) {
        std::lock_guard g(m);
        now().*field += 1;
    }
};

// Starts every member and waits for a leader; says why not, stopping what
// started, when either fails.
inline bool startWithLeader(support::ProcessCluster& cluster) {
    if (!cluster.startAll()) {
        std::fprintf(stderr, "the members did not start: %s\n", cluster.log(0).c_str());
        return false;
    }
    if (!cluster.awaitLeader()) {
        std::fprintf(stderr, "no leader within 20 s\n");
        cluster.stopAll();
        return false;
    }
    return true;
}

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
// the same sequence until it has its final answer.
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
                tally_.count(&Phase::not_leader);
                link_.client.reset();
                continue;
            }
            if (contains(text, R"("error":"ambiguous")") || contains(text, R"("error":"timeout")") ||
                contains(text, R"("error":"retry")") || contains(text, R"("error":"unavailable")")) {
                tally_.count(&Phase::ambiguous);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (text.rfind(R"({"ok":true)", 0) != 0) {
                std::fprintf(stderr, "write refused: %s\n", text.c_str());
                return false;
            }
            tally_.count(&Phase::writes);
            return true;
        }
        return false;
    }

  private:
    LeaderLink link_;
    Tally& tally_;
    std::optional<std::uint64_t> session_;
    std::uint64_t sequence_ = 0;
};

inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::size_t(p * double(sorted.size() - 1))];
}

// "status" at the leader without pause until `stop`: its latency, and every
// change of the leader or its ballot.
inline void watchStatus(support::ProcessCluster& cluster, Tally& tally, std::atomic<bool>& stop) {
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

inline void report(Tally& tally) {
    std::lock_guard g(tally.m);
    for (Phase& p : tally.phases) {
        std::sort(p.status_ms.begin(), p.status_ms.end());
        std::printf("%-16s leader changes %3llu  writes %5llu  ambiguous %3llu  not_leader %3llu  status "
                    "n %6zu  median %7.2f ms  p99 %8.2f ms  max %8.2f ms  status failures %llu\n",
                    p.name.c_str(), (unsigned long long)p.leader_changes, (unsigned long long)p.writes,
                    (unsigned long long)p.ambiguous, (unsigned long long)p.not_leader, p.status_ms.size(),
                    percentile(p.status_ms, 0.5), percentile(p.status_ms, 0.99),
                    p.status_ms.empty() ? 0.0 : p.status_ms.back(), (unsigned long long)p.status_failures);
    }
}

} // namespace quend::bench
