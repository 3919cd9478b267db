// The fault runner: member processes under a seeded schedule of faults,
// clients recording what they saw, and the checker judging the history and
// the healed members.
//
//   fault_runner --seeds N --first S [--seconds T] [--config three|five]
//                [--plant NAME]
//
// For each seed S .. S+N-1: a cluster (fault_cluster.h) is started over
// mutual TLS, the workload (fault_workload.h) and a leader poller record
// into one history, and the schedule drawn from the seed alone
// (fault_schedule.h) runs for T seconds (default 20), each action printed
// as it runs. Then every link heals and every member starts; the time from
// then to the first acknowledged write is printed and must stay within
// recovery_bound_elections election timeouts. The workload stops, the
// members converge and are read, stopped and rebuilt from their journals,
// and `check` judges it all; every violation is printed with the seed and
// the command that reruns it. A seed that failed keeps its scratch
// directory (every member's data directory and its member.out/member.err
// under m<id>/, and the recorded history in history.txt) and names it in
// its verdict and in the run's last line; a passing seed removes it. The
// exit status is 0 only when every seed passed.
//
// Three actions carry the runner's own probes, recorded in the history like
// the clients' operations and judged by the same checker, because the
// clients alone meet their windows only by chance: a partition of the
// leader lasts until the others' leader has acknowledged a write, and the
// cut-off member is then asked linearizable reads; a fail point ends the
// leader before it answers a write of the runner's session, which is then
// resent; a power cut of every member lands just after a write the
// followers accepted and were not told was chosen, and the followers take
// a write of their own before the old leader returns (SeedRun::run,
// SeedRun::failpointLeader and SeedRun::powerCutAll say how).
//
// With --plant NAME every member runs the planted build with that fault,
// and the run succeeds when the checker found a violation: the exit status
// is then 0 once a seed was caught, and the runner stops there. A seed that
// caught the fault is the run's expected verdict, not a failure, so its
// directory goes like a passing seed's, and so do those of the seeds before
// it; only a run that caught nothing keeps them.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_cluster.h"
#include "support/fault_history.h"
#include "support/fault_replacement.h"
#include "support/fault_schedule.h"
#include "support/fault_workload.h"

namespace quend::support::fault {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// The cluster must take a write within this many election timeouts of
// healing.
constexpr std::uint64_t recovery_bound_elections = 40;
// A replacement's whole road (proposal, enrollment, transfer, "complete")
// while the clients keep writing; stretched by the run's factor.
constexpr std::chrono::milliseconds replacement_limit{90000};
// A partition holds at least its drawn time and, when that is shorter, until
// the others' leader acknowledged the witness write (within this).
constexpr std::chrono::milliseconds partition_witness_limit{6000};
// The cut-off leader's linearizable reads after the witness: how many, and
// how long each may wait. A sound leader holds them at its fence for longer,
// so the runner gives up on them; an answer inside the limit is recorded.
constexpr int pinned_reads = 2;
constexpr std::uint64_t pinned_read_limit_ms = 800;
// Before a power cut of every member: the leader's frames to the followers
// are held this long, so a commit it sends after acknowledging a write is
// still in the relays when the runner cuts those links and the power. Kept
// well under an election timeout (with a heartbeat period on top), so that
// the followers do not campaign while the links are slow.
constexpr std::uint32_t commit_hold_ms = 100;
// After the power cut the followers restart first and must take a write
// without the old leader within this before it restarts.
constexpr std::chrono::milliseconds followers_write_limit{15000};
// A write whose answer a fail point ended is resent for this long
// (stretched by the run's factor, as every bound here on a wait).
constexpr std::chrono::milliseconds resend_limit{15000};

struct RunnerOptions {
    std::uint64_t seeds = 1;
    std::uint64_t first = 1;
    std::uint32_t seconds = 20;
    Config config = Config::three;
    std::string plant;
    std::string self;
};

[[noreturn]] void usage(const char* what) {
    std::fprintf(
        stderr,
        "fault_runner: bad argument: %s\n"
        "usage: fault_runner --seeds N --first S [--seconds T] [--config three|five] [--plant NAME]\n",
        what);
    std::exit(64);
}

std::uint64_t number(const char* text, std::uint64_t low, std::uint64_t high) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) usage(text);
    return v;
}

RunnerOptions parse(int argc, char** argv) {
    RunnerOptions o;
    o.self = argv[0];
    for (int i = 1; i < argc; i++) {
        const std::string_view a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) usage(argv[i]);
            return argv[++i];
        };
        if (a == "--seeds") {
            o.seeds = number(next(), 1, 100000);
        } else if (a == "--first") {
            o.first = number(next(), 0, ~std::uint64_t(0) - 100000);
        } else if (a == "--seconds") {
            o.seconds = std::uint32_t(number(next(), 1, 3600));
        } else if (a == "--config") {
            const std::string_view c = next();
            if (c == "three")
                o.config = Config::three;
            else if (c == "five")
                o.config = Config::five;
            else
                usage("--config");
        } else if (a == "--plant") {
            o.plant = next();
            if (o.plant != "early-ack" && o.plant != "no-fence" && o.plant != "no-session-check")
                usage("--plant");
        } else {
            usage(argv[i]);
        }
    }
    return o;
}

std::string rerunCommand(const RunnerOptions& o, std::uint64_t seed) {
    std::string c = o.self + " --seeds 1 --first " + std::to_string(seed) + " --seconds " +
                    std::to_string(o.seconds) + " --config " + (o.config == Config::three ? "three" : "five");
    if (!o.plant.empty()) c += " --plant " + o.plant;
    return c;
}

std::string programFor(const RunnerOptions& o) {
    if (o.plant.empty()) return QUEND_SERVE_HOST;
#if defined(QUEND_SERVE_HOST_PLANTED)
    return QUEND_SERVE_HOST_PLANTED;
#else
    return "";
#endif
}

// One seed's run: the cluster, the clients, the schedule and what went
// wrong outside the checker (a member that did not restart, no leader).
class SeedRun {
  public:
    SeedRun(FaultCluster& cluster, Recorder& recorder)
        : fc_(cluster), pc_(cluster.cluster()), recorder_(recorder) {}

    void fault(std::string what) {
        std::printf("  fault: %s\n", what.c_str());
        std::fflush(stdout);
        faults_.push_back(std::move(what));
    }
    const std::vector<std::string>& faults() const { return faults_; }

    std::string name(std::size_t i) { return "member " + std::to_string(pc_.id(i)); }
    long long sinceStart() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start_).count();
    }
    void note(const std::string& what) {
        std::printf("  +%lld ms %s\n", sinceStart(), what.c_str());
        std::fflush(stdout);
    }
    void beginSchedule(Workload& workload) {
        workload_ = &workload;
        start_ = clock::now();
    }
    void sleepUntil(std::uint32_t at_ms) {
        const auto until = start_ + std::chrono::milliseconds(at_ms);
        while (clock::now() < until)
            std::this_thread::sleep_for(std::min<clock::duration>(50ms, until - clock::now()));
    }
    void hold(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    void restart(std::size_t i) {
        if (pc_.running(i)) return;
        if (!pc_.start(i)) fault(name(i) + " did not restart:\n" + pc_.log(i));
    }
    std::optional<std::size_t> leader() {
        auto l = pc_.findLeader(3s);
        if (!l) note("no leader found; action skipped");
        return l;
    }

    void run(const Action& a, bool power_cut_model) {
        sleepUntil(a.at_ms);
        const std::size_t i = a.member;
        const bool targets_member = a.kind == ActionKind::kill || a.kind == ActionKind::pause ||
                                    a.kind == ActionKind::power_cut || a.kind == ActionKind::replace_voter;
        if (targets_member && !fc_.listed(i))
            return note(std::string(actionName(a.kind)) + ": " + name(i) + " was replaced; skipped");
        const std::string hold = " for " + std::to_string(a.hold_ms) + " ms";
        switch (a.kind) {
        case ActionKind::kill:
        case ActionKind::kill_leader: {
            std::optional<std::size_t> target =
                a.kind == ActionKind::kill ? std::optional<std::size_t>(i) : leader();
            if (!target) return;
            pc_.kill(*target);
            note(std::string(actionName(a.kind)) + ": " + name(*target) + " killed" + hold);
            this->hold(a.hold_ms);
            restart(*target);
            return note(name(*target) + " restarted");
        }
        case ActionKind::pause:
            if (!pc_.running(i)) return note("pause: " + name(i) + " is down; skipped");
            pc_.pause(i);
            note("pause: " + name(i) + " stopped" + hold);
            this->hold(a.hold_ms);
            pc_.resume(i);
            return note(name(i) + " continued");
        case ActionKind::partition_leader: {
            auto l = leader();
            if (!l) return;
            const bool quiet = a.quiet && workload_;
            if (quiet && !workload_->holdWrites(true)) note("writes held, one still under way");
            for (std::size_t other = 0; other < pc_.size(); other++)
                if (other != *l) {
                    pc_.setLink(*l, other, {true, 0, 0});
                    pc_.setLink(other, *l, {true, 0, 0});
                }
            note("partition-leader: " + name(*l) + " cut off" + hold);
            const auto cut_at = clock::now();
            const auto held = std::chrono::milliseconds(a.hold_ms);
            if (witnessWrite(*l, cut_at + std::max<clock::duration>(held, partition_witness_limit)))
                pinnedReads(*l);
            sleepFor(cut_at + held);
            const auto during = pc_.findLeader(1s);
            pc_.passAllLinks();
            if (quiet) workload_->holdWrites(false);
            return note("links healed; " + (during ? name(*during) : std::string("no member")) +
                        " led at the end of the cut");
        }
        case ActionKind::failpoint_leader:
            return failpointLeader();
        case ActionKind::power_cut:
            if (power_cut_model)
                pc_.powerCut(i);
            else
                pc_.kill(i);
            note(std::string("power-cut: ") + name(i) +
                 (power_cut_model ? " lost its unsynced writes" : " killed (no power-cut model)") + hold);
            this->hold(a.hold_ms);
            restart(i);
            return note(name(i) + " restarted");
        case ActionKind::power_cut_all:
            return powerCutAll(a, power_cut_model);
        case ActionKind::replace_voter: {
            const auto spare = fc_.spare();
            if (!spare || !pc_.running(i))
                return note("replace-voter: " + name(i) + " is down or no spare; skipped");
            std::string log;
            const ReplacementResult r = replaceVoter(pc_, fc_.pki(), i, *spare, 1, replacement_limit, log);
            note("replace-voter: " + name(i) + " by " + name(*spare) + ":\n" + log);
            if (!r.ok)
                return fault("replacing " + name(i) + " failed at " + r.failed_step + ": " + r.last_answer);
            // The retired voter is out of the cluster: stopped, and no
            // longer a target of faults or of the final checks.
            fc_.replaced(i, *spare);
            pc_.kill(i);
            return note(name(i) + " retired and stopped; " + name(*spare) + " serves");
        }
        }
    }

    // The leader armed to die before its next client reply, and that reply
    // owed to the runner: the clients' writes are held, and one write of
    // the runner's own session goes through the leader, which commits it
    // and dies. Once it restarted, the identical request (same session,
    // same sequence) is sent to whoever leads until it is acknowledged, as
    // the remote client resends a write whose answer it lost; it is one
    // write in the history however often it was sent. A member that took
    // no write in 5 s is killed instead, so no armed point outlives the
    // action.
    void failpointLeader() {
        const bool held = workload_ != nullptr;
        if (held && !workload_->holdWrites(true)) note("writes held, one still under way");
        const std::optional<std::size_t> l = leader();
        if (l) {
            if (!session_) {
                auto opened = pc_.callJson(*l, R"({"op":"session"})");
                if (opened.ok()) session_ = u64Field(opened.value(), "session_id");
            }
            if (!session_) note("failpoint-leader: " + name(*l) + " opened no session");
        }
        bool armed = false;
        if (l && session_) {
            auto answer = pc_.call(*l, R"({"op":"failpoint","name":"before_client_reply"})");
            armed = answer.ok() && contains(answer.value(), R"("ok":true)");
            if (!armed) note("failpoint-leader: " + name(*l) + " refused to arm");
        }
        if (armed) {
            note("failpoint-leader: before_client_reply armed on " + name(*l));
            Write w;
            w.client = witness_client;
            w.token = "resent-" + std::to_string(++witnesses_);
            const std::string request =
                "{\"op\":\"exec\",\"sql\":\"insert into fault_writes(token) values('" + w.token +
                "')\",\"session\":" + std::to_string(*session_) +
                ",\"sequence\":" + std::to_string(next_sequence_) + "}";
            w.invoke = recorder_.now();
            auto first = pc_.call(*l, request);
            w.complete = recorder_.now();
            w.outcome =
                first.ok() && contains(first.value(), R"("ok":true)") ? Outcome::ok : Outcome::unknown;
            const bool hit = pc_.process(*l) && pc_.process(*l)->exited(scaled(5000ms));
            if (!hit) pc_.kill(*l);
            note(name(*l) + (hit ? " died at the failpoint" : " took no write in 5 s; killed"));
            restart(*l);
            note(name(*l) + " restarted");
            const auto until = clock::now() + scaled(resend_limit);
            while (clock::now() < until && w.outcome == Outcome::unknown) {
                const auto at = pc_.findLeader(1s);
                if (!at) continue;
                auto answer = pc_.call(*at, request);
                w.complete = recorder_.now();
                if (answer.ok() && contains(answer.value(), R"("ok":true)")) w.outcome = Outcome::ok;
                if (answer.ok() && contains(answer.value(), R"("error":"session")")) break;
                if (w.outcome == Outcome::unknown) std::this_thread::sleep_for(50ms);
            }
            if (w.outcome == Outcome::unknown) w.complete = recorder_.now();
            note("write " + w.token + (w.outcome == Outcome::ok ? " acknowledged" : " unsettled"));
            // A write left unsettled keeps its sequence in doubt: the next
            // fail point opens a session of its own.
            if (w.outcome == Outcome::ok) {
                next_sequence_++;
            } else {
                session_.reset();
                next_sequence_ = 1;
            }
            recorder_.add(std::move(w));
        }
        if (held) workload_->holdWrites(false);
    }

    // Every member power-cut at once just after the leader acknowledged a
    // write that its followers accepted and were not yet told was chosen:
    // the clients' writes are held, the leader's frames to the followers
    // slowed by commit_hold_ms, one witness write goes through the leader,
    // and the moment it is acknowledged the leader's links to the followers
    // are cut (the commit still in the relays goes with them) and the power
    // of every member. The followers restart first and take a write without
    // the old leader, which restarts last. A follower that answered its
    // acceptance before syncing it has lost the write now, and the two form
    // a majority that never saw it; a sound one still holds it, and the
    // majority chooses it again. Without a leader to find this is the plain
    // cut of every member.
    void powerCutAll(const Action& a, bool power_cut_model) {
        const bool held = workload_ != nullptr;
        if (held && !workload_->holdWrites(true)) note("writes held, one still under way");
        std::optional<std::size_t> l = leader();
        bool witnessed = false;
        // A leader still applying what it inherited, or one that lost its
        // place, refuses the witness before taking it: it goes again, to the
        // leader then, for a bounded time. A write that may have landed is
        // never sent again.
        const auto refusals_until = clock::now() + scaled(followers_write_limit);
        while (l) {
            for (std::size_t other = 0; other < pc_.size(); other++)
                if (other != *l) pc_.setLink(*l, other, {false, commit_hold_ms, 0});
            bool refused = false;
            witnessed = witnessThrough(*l, &refused).has_value();
            for (std::size_t other = 0; other < pc_.size(); other++)
                if (other != *l) pc_.setLink(*l, other, {true, 0, 0});
            if (!refused || clock::now() >= refusals_until) break;
            l = leader();
        }
        if (power_cut_model)
            pc_.powerCutAll();
        else
            for (std::size_t m = 0; m < pc_.size(); m++)
                pc_.kill(m);
        pc_.passAllLinks();
        note(std::string("power-cut-all: every member ") +
             (power_cut_model ? "lost its unsynced writes" : "killed (no power-cut model)") +
             (witnessed ? " right after a write through " + name(*l) + " was acknowledged" : "") + " for " +
             std::to_string(a.hold_ms) + " ms");
        this->hold(a.hold_ms);
        for (std::size_t m = 0; m < pc_.size(); m++)
            if (fc_.listed(m) && m != l) restart(m);
        if (l) {
            note("every member but " + name(*l) + " restarted");
            witnessWrite(*l, clock::now() + scaled(followers_write_limit));
            restart(*l);
        }
        if (held) workload_->holdWrites(false);
        note("every member restarted");
    }

    // Linearizable reads sent to member i alone (the deposed leader of a
    // partition, after the others' leader acknowledged a write), each
    // recorded like a client's read when it answered rows. A sound member
    // refuses them or holds them at its fence past pinned_read_limit_ms.
    void pinnedReads(std::size_t i) {
        pc_.setCallLimit(pinned_read_limit_ms);
        for (int k = 0; k < pinned_reads; k++) {
            Read r;
            r.client = pinned_client;
            r.level = Level::linearizable;
            r.invoke = recorder_.now();
            auto answer = pc_.callJson(i, queryRequest(member_tokens_sql, "linearizable"));
            r.complete = recorder_.now();
            auto rows = answer.ok() ? textRows(answer.value()) : std::nullopt;
            if (!rows) continue;
            r.tokens = std::move(*rows);
            note("linearizable read through " + name(i) + " answered " + std::to_string(r.tokens.size()) +
                 " rows");
            recorder_.add(std::move(r));
            break;
        }
        pc_.setCallLimit(call_limit_ms);
    }

    // One write through member i, recorded like a client's. Its
    // acknowledgement time, or nullopt when it was not acknowledged;
    // `refused` tells a refusal that guarantees the write was not taken
    // ("retry", "not_leader") from an unknown fate.
    std::optional<Nanos> witnessThrough(std::size_t i, bool* refused = nullptr) {
        const std::string token = "witness-" + std::to_string(++witnesses_);
        Write w;
        w.client = witness_client;
        w.token = token;
        w.invoke = recorder_.now();
        auto answer = pc_.call(i, "{\"op\":\"exec\",\"sql\":\"insert into fault_writes(token) values('" +
                                      token + "')\"}");
        w.complete = recorder_.now();
        w.outcome = answer.ok() && contains(answer.value(), R"("ok":true)") ? Outcome::ok : Outcome::unknown;
        if (answer.ok() && (contains(answer.value(), R"("error":"retry")") ||
                            contains(answer.value(), R"("error":"not_leader")"))) {
            w.outcome = Outcome::failed;
            if (refused) *refused = true;
        }
        recorder_.add(w);
        note("witness write " + token + " through " + name(i) +
             (w.outcome == Outcome::ok       ? " acknowledged"
              : w.outcome == Outcome::failed ? " refused before it was taken"
                                             : " unsettled (" +
                                                   (answer.ok() ? answer.value().substr(0, 120)
                                                                : std::string(errorName(answer.error()))) +
                                                   ")"));
        if (w.outcome != Outcome::ok) return std::nullopt;
        return w.complete;
    }

    // Writes through a member that reports itself leader (never `except`)
    // until one is acknowledged. Its acknowledgement time, or nullopt. During a
    // partition this is the witness that catches a deposed leader answering
    // a linearizable read without it; after a power cut of every member it
    // is the followers' first write without the old leader; after healing
    // it times the cluster's recovery.
    std::optional<Nanos> witnessWrite(std::optional<std::size_t> except, clock::time_point until) {
        while (clock::now() < until) {
            std::optional<std::size_t> elected;
            for (std::size_t i = 0; i < pc_.size() && !elected; i++) {
                if (i == except || !fc_.listed(i) || !pc_.running(i)) continue;
                auto status = pc_.callJson(i, R"({"op":"status"})");
                if (status.ok() &&
                    stringField(status.value(), "role") == std::optional<std::string>("leader"))
                    elected = i;
            }
            if (!elected) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            if (auto acknowledged = witnessThrough(*elected)) return acknowledged;
        }
        note("no witness write acknowledged in time");
        return std::nullopt;
    }
    void sleepFor(clock::time_point until) {
        const auto now = clock::now();
        if (until > now) std::this_thread::sleep_for(until - now);
    }

    // Every link healed, every paused member continued, every listed member
    // started.
    void heal() {
        pc_.passAllLinks();
        for (std::size_t i = 0; i < pc_.size(); i++) {
            pc_.resume(i);
            if (fc_.listed(i)) restart(i);
        }
    }

  private:
    // The client id of the runner's own witness writes (the workload's
    // clients count from 1).
    static constexpr std::uint32_t witness_client = 1000;
    // The client id of the runner's reads pinned to one member.
    static constexpr std::uint32_t pinned_client = 1001;
    FaultCluster& fc_;
    ProcessCluster& pc_;
    Recorder& recorder_;
    Workload* workload_ = nullptr;
    std::uint64_t witnesses_ = 0;
    // The runner's own session, opened at the first fail point, and the
    // sequence of its next write.
    std::optional<std::uint64_t> session_;
    std::uint64_t next_sequence_ = 1;
    clock::time_point start_ = clock::now();
    std::vector<std::string> faults_;
};

// Every member's "status" answer, one per line, for a fault report.
std::string statusOfEvery(ProcessCluster& pc) {
    std::string out;
    for (std::size_t i = 0; i < pc.size(); i++) {
        if (!pc.running(i)) continue;
        auto status = pc.call(i, R"({"op":"status"})");
        out += "\n    member " + std::to_string(pc.id(i)) + ": " +
               (status.ok() ? status.value() : errorName(status.error()));
    }
    return out;
}

struct Verdict {
    bool sound = false;           // no fault and no violation
    bool violation_found = false; // the checker found at least one
    std::string kept;             // the scratch directory left for reading, if any
};

// The recorded history, written beside a failed seed's member directories:
// every write, register operation and leader sample on the recorder's clock
// (milliseconds), and where the schedule's "+ms" notes start on it.
void writeHistoryFile(const std::string& path, const History& h, Nanos schedule_origin) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    const auto ms = [](Nanos t) { return double(t) / 1e6; };
    const auto outcome = [](Outcome o) {
        return o == Outcome::ok ? "ok" : o == Outcome::failed ? "failed" : "unknown";
    };
    std::fprintf(f, "schedule origin %.3f\n", ms(schedule_origin));
    for (const Write& w : h.writes)
        std::fprintf(f, "write client %u %s %s %.3f-%.3f\n", w.client, w.token.c_str(), outcome(w.outcome),
                     ms(w.invoke), ms(w.complete));
    for (const RegisterOp& r : h.registers)
        std::fprintf(f, "register client %u key %lld %lld->%lld %s%s %.3f-%.3f\n", r.client,
                     static_cast<long long>(r.key), static_cast<long long>(r.from),
                     static_cast<long long>(r.to), outcome(r.outcome), r.changed ? " changed" : "",
                     ms(r.invoke), ms(r.complete));
    for (const LeaderSample& l : h.leaders)
        std::fprintf(f, "leader member %u ballot %llu at %.3f\n", l.member,
                     static_cast<unsigned long long>(l.ballot), ms(l.at));
    std::fclose(f);
}

// A seed that ended before its checks: its directory (the members' data
// and logs) is kept for reading, as after any failed verdict.
Verdict endedEarly(SeedRun& run, FaultCluster& fc, std::string why) {
    run.fault(std::move(why));
    fc.keepDir();
    std::printf("  verdict: FAULT; kept %s\n", fc.dir().path().c_str());
    std::fflush(stdout);
    Verdict verdict;
    verdict.kept = fc.dir().path();
    return verdict;
}

Verdict runSeed(const RunnerOptions& o, std::uint64_t seed, bool power_cut_model) {
    const std::string rerun = rerunCommand(o, seed);
    std::printf("seed %llu: config %s, %u s of faults%s%s\n  rerun: %s\n",
                static_cast<unsigned long long>(seed), o.config == Config::three ? "three" : "five",
                o.seconds, o.plant.empty() ? "" : ", planted ", o.plant.c_str(), rerun.c_str());
    std::fflush(stdout);
    const auto seed_started = clock::now();
    FaultCluster fc({o.config, programFor(o), o.plant, power_cut_model});
    ProcessCluster& pc = fc.cluster();
    Recorder recorder;
    SeedRun run(fc, recorder);
    Verdict verdict;
    std::string why;
    if (!fc.start(why)) return endedEarly(run, fc, why);
    if (!pc.awaitLeader(30s)) return endedEarly(run, fc, "no leader at start");

    ScheduleShape shape;
    shape.seconds = o.seconds;
    shape.members = fc.faultable();
    shape.replacement = o.config == Config::five;
    shape.replaceable = 5;
    const std::vector<Action> schedule = drawSchedule(seed, shape);
    std::printf("  schedule: %zu actions\n", schedule.size());
    for (const Action& a : schedule)
        std::printf("    %s\n", describe(a).c_str());

    WorkloadOptions wo;
    wo.seeds = fc.clientEndpoints();
    wo.cert_path = fc.pki().pem("client");
    wo.key_path = fc.pki().key("client");
    wo.ca_path = fc.pki().pem("ca");
    wo.seed = seed;
    Workload workload(wo, recorder);
    std::vector<std::string> endpoints;
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < pc.size(); i++) {
        endpoints.push_back(pc.endpointText(i));
        ids.push_back(pc.id(i));
    }
    LeaderPoller poller(endpoints, ids, fc.transport(), recorder);
    if (!workload.start(30000)) return endedEarly(run, fc, "workload did not start: " + workload.failure());

    run.beginSchedule(workload);
    const Nanos schedule_origin = recorder.now();
    for (const Action& a : schedule)
        run.run(a, power_cut_model);
    run.sleepUntil(o.seconds * 1000);

    run.heal();
    run.note("healed: every link passes, every member runs");
    const Nanos healed_at = recorder.now();
    // Recovery: from healing to the first write acknowledged through the
    // member that leads. (The clients' own first acknowledgement can come
    // later: a write resent to a member that stopped leading waits out the
    // server's own limit first.)
    const std::optional<Nanos> recovered = run.witnessWrite(std::nullopt, clock::now() + scaled(30s));
    std::this_thread::sleep_for(1500ms);
    workload.stop();
    poller.stop();
    if (!workload.failure().empty()) run.fault("workload: " + workload.failure());
    run.note("clients stopped");

    // The members that run are read and checked whatever went wrong before:
    // a member that did not restart or a cluster that did not converge is a
    // fault of the run, and what the others hold is still judged.
    std::vector<MemberState> members;
    std::vector<std::size_t> indices;
    bool all_run = true;
    for (std::size_t i = 0; i < pc.size(); i++)
        all_run = all_run && (!fc.listed(i) || pc.running(i));
    if (!pc.awaitLeader(30s))
        run.fault("no leader after healing" + statusOfEvery(pc));
    else if (!all_run)
        run.fault("a member is down after healing" + statusOfEvery(pc));
    else if (auto diverged = pc.awaitConverged(30s))
        run.fault(*diverged + statusOfEvery(pc));
    if (!fc.readMembers(members, indices, why)) run.fault(why);
    pc.stopAll();
    run.note("members stopped");
    for (std::size_t k = 0; k < members.size(); k++) {
        const std::size_t i = indices[k];
        // Any member may lack the history from genesis: a joined one took a
        // transferred image, and an old voter seals the segment of the
        // configuration a replacement ended, which the next trim reclaims.
        Rebuilt r = rebuildFromJournal(pc.dataDir(i), fc.dir().pathOf("rebuild-" + std::to_string(pc.id(i))),
                                       fc.openOptions(i), true);
        if (!r.content) {
            run.fault("member " + std::to_string(pc.id(i)) + " not rebuilt from its journal: " + r.error);
            break;
        }
        if (r.from_anchor)
            run.note("member " + std::to_string(pc.id(i)) +
                     " holds no journal from genesis (a transferred image or a reclaimed segment): rebuilt "
                     "from its anchor");
        members[k].rebuilt_content = *r.content;
    }

    History history = recorder.take();
    const std::uint64_t bound_ms = recovery_bound_elections * election_timeout_ms;
    if (!recovered) {
        run.fault("no write acknowledged after healing");
    } else {
        const std::uint64_t ms = std::uint64_t(*recovered - healed_at) / 1000000;
        std::printf("  first write acknowledged %llu ms after healing (%.1f election timeouts; bound %llu)\n",
                    static_cast<unsigned long long>(ms), double(ms) / election_timeout_ms,
                    static_cast<unsigned long long>(recovery_bound_elections));
        if (ms > bound_ms) run.fault("the cluster took writes only after " + std::to_string(ms) + " ms");
    }
    std::vector<Violation> violations;
    if (!members.empty()) violations = check(history, members);

    std::size_t writes_ok = 0, writes_failed = 0, writes_unknown = 0, reads[3] = {0, 0, 0}, changed = 0;
    for (const Write& w : history.writes)
        (w.outcome == Outcome::ok       ? writes_ok
         : w.outcome == Outcome::failed ? writes_failed
                                        : writes_unknown)++;
    for (const Read& r : history.reads)
        reads[std::size_t(r.level)]++;
    for (const RegisterOp& r : history.registers)
        changed += r.outcome == Outcome::ok && r.changed;
    std::printf(
        "  counts: %zu writes (%zu ok, %zu failed, %zu unknown); reads %zu any, %zu leader, %zu "
        "linearizable; %zu register operations (%zu changed); %zu leader samples; %zu members checked\n",
        history.writes.size(), writes_ok, writes_failed, writes_unknown, reads[0], reads[1], reads[2],
        history.registers.size(), changed, history.leaders.size(), members.size());
    for (const Violation& v : violations)
        std::printf("  violation (seed %llu): %s: %s\n    rerun: %s\n", static_cast<unsigned long long>(seed),
                    std::string(faultName(v.fault)).c_str(), v.detail.c_str(), rerun.c_str());
    verdict.violation_found = !violations.empty();
    verdict.sound = violations.empty() && run.faults().empty();
    // A seed whose verdict is not the one the run expects keeps its
    // directory: the members' data directories and their logs are what
    // explains it. A planted fault is expected to be caught.
    const bool expected = o.plant.empty() ? verdict.sound : verdict.violation_found;
    if (!expected) {
        fc.keepDir();
        verdict.kept = fc.dir().path();
        writeHistoryFile(fc.dir().pathOf("history.txt"), history, schedule_origin);
    }
    const char* said = verdict.violation_found ? "VIOLATION" : verdict.sound ? "pass" : "FAULT";
    if (!o.plant.empty())
        said = verdict.violation_found ? "VIOLATION, the planted fault caught"
               : verdict.sound         ? "pass, the planted fault NOT caught"
                                       : "FAULT, the planted fault NOT caught";
    std::printf("  verdict: %s (%lld s)%s%s\n", said,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(clock::now() - seed_started).count()),
                expected ? "" : "; kept ", verdict.kept.c_str());
    std::fflush(stdout);
    return verdict;
}

} // namespace
} // namespace quend::support::fault

int main(int argc, char** argv) {
    using namespace quend::support::fault;
    const RunnerOptions o = parse(argc, argv);
    const std::string program = programFor(o);
    if (program.empty()) {
        std::printf("fault_runner: --plant needs the planted member build, which this tree does not have\n");
        return 2;
    }
    // A member killed mid-write must not take the runner with it.
    ::signal(SIGPIPE, SIG_IGN);
    const bool power_cut_model = acceptsSwitch(program, "--power-cut-model");
    std::printf("fault_runner: %s, power-cut model %s\n", program.c_str(),
                power_cut_model ? "on" : "absent (power cuts are kills)");
    const auto started = clock::now();
    std::uint64_t passed = 0, caught = 0;
    std::uint64_t ran = 0;
    std::vector<std::string> kept;
    for (std::uint64_t seed = o.first; seed < o.first + o.seeds; seed++) {
        const Verdict v = runSeed(o, seed, power_cut_model);
        ran++;
        passed += v.sound;
        caught += v.violation_found;
        if (!v.kept.empty()) kept.push_back(v.kept);
        if (!o.plant.empty() && v.violation_found) break;
    }
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock::now() - started).count();
    const bool succeeded = o.plant.empty() ? passed == ran : caught > 0;
    // A run that succeeded leaves nothing behind: with a plant, the seeds
    // that missed it before one caught it are no failure of the run.
    if (succeeded) {
        for (const std::string& dir : kept) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
        kept.clear();
    }
    std::string kept_list;
    for (const std::string& dir : kept)
        kept_list += (kept_list.empty() ? "; kept " : ", ") + dir;
    if (!o.plant.empty()) {
        std::printf("fault_runner: planted %s %s in %llu of %llu seeds (%lld s)%s\n", o.plant.c_str(),
                    caught ? "CAUGHT" : "NOT caught", static_cast<unsigned long long>(caught),
                    static_cast<unsigned long long>(ran), seconds, kept_list.c_str());
    } else {
        std::printf("fault_runner: %llu of %llu seeds passed (%lld s)%s\n",
                    static_cast<unsigned long long>(passed), static_cast<unsigned long long>(ran), seconds,
                    kept_list.c_str());
    }
    return succeeded ? 0 : 1;
}
