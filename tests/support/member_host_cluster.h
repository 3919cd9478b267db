// A cluster of embedded members, each run as a member_host process on
// loopback (the member through the public C interface, as an application
// runs one), for the tests and benchmarks that need real processes:
// each member has its own data directory and log directory (kept across
// restarts, logs appended), a fixed port chosen once, and the same member
// list. With `useMutualTls` every member presents its own certificate from
// the test PKI and the helper's own calls present the administrator's;
// without it the members run insecure test TCP.
//
// Readiness is the host's "READY" line: a start counts the lines already in
// the log, so a restart waits for a line of its own run.
//
// Every process is stopped on every path: the members' destructors kill
// and reap them. Every wait is bounded; a helper that gives up says so in
// its result rather than blocking. The bounds given are an idle machine's,
// stretched by the run's factor (support/time_scale.h), and so is each
// member's own startup bound.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "support/member_client.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"
#include "support/test_pki.h"
#include "support/time_scale.h"

namespace quend::support {

class MemberHostCluster {
  public:
    // Members 1..count, listed in that order.
    MemberHostCluster(const ScratchDir& dir, std::size_t count) : dir_(dir) {
        for (std::size_t i = 0; i < count; i++)
            ports_.push_back(freeLoopbackPort());
        members_.resize(count);
        per_member_.resize(count);
        ready_before_.resize(count);
        transport_.connect_timeout_ms = std::uint64_t(scaled(std::chrono::milliseconds(2000)).count());
    }

    // Member i presents "node<i+1>" of `pki`, every peer is checked against
    // its CA, and the helper's own calls present "admin". False when the
    // client context could not be made. Call before the first start.
    bool useMutualTls(Pki& pki) {
        for (std::size_t i = 0; i < size(); i++) {
            const std::string name = "node" + std::to_string(id(i));
            per_member_[i] = {"--tls-cert",  pki.pem(name), "--tls-key",
                              pki.key(name), "--tls-ca",    pki.pem("ca")};
        }
        auto context = tls::Context::initClient(pki.config("admin"));
        if (!context.ok()) return false;
        client_tls_ = std::make_unique<tls::Context>(std::move(context.value()));
        transport_.tls = client_tls_.get();
        return true;
    }

    std::size_t size() const { return ports_.size(); }
    std::uint32_t id(std::size_t i) const { return std::uint32_t(i + 1); }
    std::string dataDir(std::size_t i) const { return dir_.pathOf("m" + std::to_string(id(i)) + "/data"); }
    std::string logDir(std::size_t i) const { return dir_.pathOf("m" + std::to_string(id(i))); }
    std::string endpointText(std::size_t i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }
    std::vector<std::string> endpointTexts() const {
        std::vector<std::string> all;
        for (std::size_t i = 0; i < size(); i++)
            all.push_back(endpointText(i));
        return all;
    }
    const client::Transport& transport() const { return transport_; }

    std::vector<std::string> args(std::size_t i) const {
        std::vector<std::string> a = {"--dir", dataDir(i), "--node-id", std::to_string(id(i))};
        for (std::size_t m = 0; m < size(); m++)
            a.insert(a.end(), {"--member", std::to_string(id(m)) + "=" + endpointText(m)});
        if (!transport_.tls) a.push_back("--insecure-test-tcp");
        a.insert(a.end(), {"--startup-timeout-ms", std::to_string(scaled(std::chrono::seconds(10)).count())});
        a.insert(a.end(), per_member_[i].begin(), per_member_[i].end());
        return a;
    }

    // Starts member i and waits (at most 30 s, scaled) for its READY; false when it
    // ended or did not get there.
    bool start(std::size_t i) {
        launch(i);
        return awaitReady(i);
    }
    // Starts every member before waiting for any: a member's open returns
    // only once it answers, which the others' presence speeds up.
    bool startAll() {
        for (std::size_t i = 0; i < size(); i++)
            launch(i);
        bool ok = true;
        for (std::size_t i = 0; i < size(); i++)
            ok = awaitReady(i) && ok;
        return ok;
    }
    bool running(std::size_t i) const {
        return members_[i] && !members_[i]->exited(std::chrono::milliseconds(0));
    }

    // SIGKILL and reap: what a crash leaves.
    void kill(std::size_t i) { killSlot(members_[i]); }
    // SIGTERM and wait for the exit status (nullopt: it did not end in 20 s,
    // and the process is left for the destructor to kill).
    std::optional<int> stop(std::size_t i) { return stopSlot(members_[i]); }
    void stopAll() { stopSlots(members_); }
    std::string log(std::size_t i) const {
        return readWholeFile(logDir(i) + "/member.out") + readWholeFile(logDir(i) + "/member.err");
    }

    // One request on a fresh connection to member i.
    Result<json::Document> callJson(std::size_t i, std::string_view request) {
        auto c = QD_TRY_VALUE(MemberClient::open(endpointText(i), transport_));
        return c->callJson(request);
    }

    // The index of the member that every running member names as leader,
    // within `limit`.
    std::optional<std::size_t>
    awaitLeader(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        const auto end = std::chrono::steady_clock::now() + scaled(limit);
        while (std::chrono::steady_clock::now() < end) {
            std::optional<std::size_t> leader;
            bool agreed = true;
            for (std::size_t i = 0; i < size() && agreed; i++) {
                if (!members_[i]) continue;
                auto status = callJson(i, R"({"op":"status"})");
                auto named = status.ok() ? u64Of(status->root().find("leader")) : std::nullopt;
                std::optional<std::size_t> at;
                if (named && *named >= 1 && *named <= size()) at = std::size_t(*named - 1);
                agreed = at && (!leader || *leader == *at);
                leader = at;
            }
            if (agreed && leader && members_[*leader]) return leader;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    // A running member that reports itself leader (the highest ballot round
    // when two do), within `limit`; the others need not have heard of it.
    std::optional<std::size_t> findLeader(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto end = std::chrono::steady_clock::now() + scaled(limit);
        while (std::chrono::steady_clock::now() < end) {
            std::optional<std::size_t> best;
            std::uint64_t best_round = 0;
            for (std::size_t i = 0; i < size(); i++) {
                if (!members_[i]) continue;
                auto status = callJson(i, R"({"op":"status"})");
                if (!status.ok() || !isLeader(status.value())) continue;
                const std::uint64_t round = ballotRound(status.value());
                if (!best || round > best_round) best = i, best_round = round;
            }
            if (best) return best;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    // Member i's "applied_slot" from "status", or nullopt.
    std::optional<std::uint64_t> appliedSlot(std::size_t i) {
        auto status = callJson(i, R"({"op":"status"})");
        if (!status.ok()) return std::nullopt;
        return u64Of(status->root().find("applied_slot"));
    }

    // Waits (bounded) until member i has applied `slot`.
    bool awaitApplied(std::size_t i, std::uint64_t slot,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        return waitFor(
            limit,
            [&] {
                auto applied = appliedSlot(i);
                return applied && *applied >= slot;
            },
            std::chrono::milliseconds(50));
    }

    // Waits (bounded) until every running member has applied the highest
    // slot any of them reported at the call: once no client writes, each
    // then holds every acknowledged write, whichever member answered it.
    bool awaitCaughtUp(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        const auto end = std::chrono::steady_clock::now() + scaled(limit);
        std::optional<std::uint64_t> highest;
        while (!(highest = highestApplied(true)) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!highest) return false;
        for (std::size_t i = 0; i < size(); i++)
            if (running(i) && !awaitApplied(i, *highest, limit)) return false;
        return true;
    }

    // The highest "applied_slot" a running member reports; nullopt when
    // none answers, or with `every` when one does not.
    std::optional<std::uint64_t> highestApplied(bool every = false) {
        std::optional<std::uint64_t> highest;
        for (std::size_t i = 0; i < size(); i++) {
            if (!running(i)) continue;
            const auto applied = appliedSlot(i);
            if (applied)
                highest = std::max(highest.value_or(0), *applied);
            else if (every)
                return std::nullopt;
        }
        return highest;
    }

    // Waits (bounded) until some running member has applied `slot`: the
    // cluster took writes up to there.
    bool awaitAnyApplied(std::uint64_t slot,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        return waitFor(
            limit, [&] { return highestApplied().value_or(0) >= slot; }, std::chrono::milliseconds(50));
    }

    // One request to the member that reports itself leader, sent again
    // (within `limit`) while none does or the answer is not "ok":true, since
    // leadership may move between finding the leader and asking it. The
    // last answer, or "" when none came.
    std::string callLeader(std::string_view request,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        const auto end = std::chrono::steady_clock::now() + scaled(limit);
        std::string last;
        while (std::chrono::steady_clock::now() < end) {
            if (auto leader = findLeader(std::chrono::milliseconds(1000))) {
                auto c = MemberClient::open(endpointText(*leader), transport_);
                auto answer = c.ok() ? c.value()->call(request) : Result<std::string>(c.error());
                if (answer.ok()) {
                    last = std::move(answer.value());
                    if (last.rfind(R"({"ok":true)", 0) == 0) return last;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    }

  private:
    template <class Value> static std::optional<std::uint64_t> u64Of(const std::optional<Value>& v) {
        if (!v || !v->u64().ok()) return std::nullopt;
        return v->u64().value();
    }
    static bool isLeader(const json::Document& status) {
        auto role = status.root().find("role");
        return role && role->string().ok() && role->string().value() == "leader";
    }
    static std::uint64_t ballotRound(const json::Document& status) {
        auto ballot = status.root().find("ballot");
        if (!ballot) return 0;
        auto object = ballot->object();
        if (!object.ok()) return 0;
        return u64Of(object->find("round")).value_or(0);
    }

    static std::size_t readyLines(const std::string& out) {
        std::size_t n = 0;
        for (std::size_t at = out.find("READY\n"); at != std::string::npos; at = out.find("READY\n", at + 1))
            n++;
        return n;
    }

    // Spawns member i (its log directory made once), noting how many READY
    // lines its log already holds.
    void launch(std::size_t i) {
        const std::string logs = logDir(i);
        ::mkdir(logs.c_str(), 0700);
        members_[i].reset();
        ready_before_[i] = readyLines(readWholeFile(logs + "/member.out"));
        members_[i] = std::make_unique<MemberProcess>(QUEND_MEMBER_HOST, args(i), logs,
                                                      Endpoint{"", ports_[i]}, std::nullopt, true);
    }

    bool awaitReady(std::size_t i) {
        if (!members_[i]) return false;
        const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(30));
        while (std::chrono::steady_clock::now() < end) {
            if (readyLines(members_[i]->out()) > ready_before_[i]) return true;
            if (members_[i]->exited(std::chrono::milliseconds(25))) return false;
        }
        return false;
    }

    const ScratchDir& dir_;
    std::vector<std::uint16_t> ports_;
    std::vector<std::vector<std::string>> per_member_;
    std::vector<std::size_t> ready_before_;
    client::Transport transport_;
    std::unique_ptr<tls::Context> client_tls_;
    MemberSlots members_;
};

} // namespace quend::support
