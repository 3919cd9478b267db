// A cluster of members run as serve_host processes on loopback, for the
// tests that prove replication between real processes: each member has its
// own data directory and log directory (kept across restarts, logs
// appended), a fixed port chosen once, and the same member list.
//
// Behind relays (behindRelays), the members list one relay's address per
// member, so a test can cut, delay or drop the frames between them. Opaque
// relays (for members over TLS) tell members apart by source address: each
// member is then started with --bind-source at its node's address.
//
// Every process is stopped on every path: the members' destructors kill
// and reap them. Every wait is bounded, each bound stretched by the run's
// factor (support/time_scale.h); a helper that gives up says so in its
// result rather than blocking.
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
#include "support/relay.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"
#include "transport/net_deadline.h"

namespace quend::support {

struct ClusterMemberSpec {
    std::uint32_t id = 0;
    std::string role = "data-voter";
    // False for a member that joins later (a replacement's new node): no
    // other member lists it, and it gets only the list its own arguments
    // give (setMemberArgs).
    bool listed = true;
};

// A top-level unsigned member of an answer, or nullopt.
inline std::optional<std::uint64_t> u64Field(const json::Document& doc, std::string_view name) {
    auto v = doc.root().find(name);
    if (!v) return std::nullopt;
    auto n = v->u64();
    if (!n.ok()) return std::nullopt;
    return n.value();
}

// A top-level string member of an answer, or nullopt.
inline std::optional<std::string> stringField(const json::Document& doc, std::string_view name) {
    auto v = doc.root().find(name);
    if (!v) return std::nullopt;
    auto s = v->string();
    if (!s.ok()) return std::nullopt;
    return std::string(s.value());
}

class ProcessCluster {
  public:
    // `specs` in member order; `extra` is added to every member's arguments,
    // `transport` is what the test's clients use.
    ProcessCluster(const ScratchDir& dir, std::vector<ClusterMemberSpec> specs,
                   std::vector<std::string> extra, client::Transport transport = {})
        : dir_(dir), specs_(std::move(specs)), extra_(std::move(extra)), transport_(transport) {
        if (!transport_.connect_timeout_ms) transport_.connect_timeout_ms = defaultConnectMs();
        for (std::size_t i = 0; i < specs_.size(); i++)
            ports_.push_back(port_holds_.draw());
        members_.resize(specs_.size());
        per_member_.resize(specs_.size());
    }

    // Puts a relay in front of every member: each member's list names the
    // relays' addresses while it listens on its own port, so every frame
    // between members passes a relay the test can steer. Call before the
    // first start; false when a relay could not listen.
    bool behindRelays(Relay::Mode mode = Relay::Mode::plain) {
        relays_.clear();
        relay_mode_ = mode;
        for (std::size_t i = 0; i < specs_.size(); i++) {
            if (mode == Relay::Mode::opaque && specs_[i].id > Relay::max_opaque_node) return false;
            relays_.push_back(std::make_unique<Relay>(ports_[i], mode));
            if (relays_.back()->port() == 0) return false;
        }
        return true;
    }
    bool relayed() const { return !relays_.empty(); }
    // The relay in front of member i (behindRelays first).
    Relay& relay(std::size_t i) { return *relays_.at(i); }
    // The same rule for every link from member `from` to member `to`.
    void setLink(std::size_t from, std::size_t to, Relay::Rule rule) { relay(to).setRule(id(from), rule); }
    void passAllLinks() {
        for (auto& r : relays_)
            r->passAll();
    }

    std::size_t size() const { return specs_.size(); }
    std::uint32_t id(std::size_t i) const { return specs_[i].id; }
    std::string dataDir(std::size_t i) const {
        return dir_.pathOf("m" + std::to_string(specs_[i].id) + "/data");
    }
    std::string logDir(std::size_t i) const { return dir_.pathOf("m" + std::to_string(specs_[i].id)); }
    std::string endpointText(std::size_t i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }
    std::uint16_t port(std::size_t i) const { return ports_[i]; }
    // Arguments for one member only (added after `extra`).
    void setMemberArgs(std::size_t i, std::vector<std::string> args) { per_member_[i] = std::move(args); }

    std::vector<std::string> args(std::size_t i) const {
        std::vector<std::string> a = {
            "--node-id", std::to_string(specs_[i].id), "--dir", dataDir(i), "--listen", endpointText(i)};
        for (std::size_t m = 0; m < specs_.size() && specs_[i].listed; m++)
            if (specs_[m].listed)
                a.insert(a.end(), {"--member", std::to_string(specs_[m].id) + ":127.0.0.1:" +
                                                   std::to_string(memberPort(m)) + ":" + specs_[m].role});
        if (relayed() && relay_mode_ == Relay::Mode::opaque)
            a.insert(a.end(), {"--bind-source", Relay::sourceAddressOf(specs_[i].id)});
        a.insert(a.end(), extra_.begin(), extra_.end());
        a.insert(a.end(), per_member_[i].begin(), per_member_[i].end());
        return a;
    }
    // The program every member runs from its next start (serve_host unless
    // set).
    void setProgram(std::string program) { program_ = std::move(program); }

    // Starts member i (its log directory made once) and waits until it
    // accepts; false when it did not.
    bool start(std::size_t i) {
        std::string logs = logDir(i);
        ::mkdir(logs.c_str(), 0700);
        members_[i] = std::make_unique<MemberProcess>(program_, args(i), logs, Endpoint{"", ports_[i]},
                                                      std::nullopt, true);
        return members_[i]->waitReady();
    }
    bool startAll() {
        bool ok = true;
        for (std::size_t i = 0; i < size(); i++)
            ok = start(i) && ok;
        return ok;
    }
    bool running(std::size_t i) const {
        return members_[i] && !members_[i]->exited(std::chrono::milliseconds(0));
    }
    MemberProcess* process(std::size_t i) { return members_[i].get(); }

    // SIGKILL and reap: what a crash leaves.
    void kill(std::size_t i) { killSlot(members_[i]); }
    // SIGUSR1, which a member run with --power-cut-model answers by rolling
    // back every write it has not synced and dying; then reaped like a kill
    // (SIGKILL after 10 s if it is still there).
    void powerCut(std::size_t i) {
        if (!members_[i]) return;
        members_[i]->signal(SIGUSR1);
        if (!members_[i]->exited(scaled(std::chrono::seconds(10)))) killSlot(members_[i]);
        members_[i].reset();
    }
    // Every running member power-cut at once: all signalled before any is
    // reaped.
    void powerCutAll() {
        for (auto& m : members_)
            if (m) m->signal(SIGUSR1);
        for (std::size_t i = 0; i < size(); i++)
            powerCut(i);
    }
    // SIGSTOP and SIGCONT: a member that stops answering without losing
    // anything, then goes on.
    void pause(std::size_t i) {
        if (members_[i]) members_[i]->signal(SIGSTOP);
    }
    void resume(std::size_t i) {
        if (members_[i]) members_[i]->signal(SIGCONT);
    }
    // SIGTERM and wait for the exit status (nullopt: it did not end in 20 s,
    // and the process is left for the destructor to kill).
    std::optional<int> stop(std::size_t i) { return stopSlot(members_[i]); }
    void stopAll() { stopSlots(members_); }
    const client::Transport& transport() const { return transport_; }
    // What the helpers' calls use from now on (a connect time-out of 2 s,
    // scaled, unless it sets one).
    void setTransport(client::Transport transport) {
        transport_ = transport;
        if (!transport_.connect_timeout_ms) transport_.connect_timeout_ms = defaultConnectMs();
    }
    std::string log(std::size_t i) const {
        return readWholeFile(logDir(i) + "/member.out") + readWholeFile(logDir(i) + "/member.err");
    }

    // Bounds every later call of the helpers to `ms` for its answer (0: no
    // bound, the default), for tests that pause members, which accept
    // connections but never answer.
    void setCallLimit(std::uint64_t ms) { call_limit_ms_ = ms; }

    // One request on a fresh connection to member i.
    Result<std::string> call(std::size_t i, std::string_view request) {
        auto c = QD_TRY_VALUE(MemberClient::open(endpointText(i), transport_));
        if (call_limit_ms_ == 0) return c->call(request);
        io::Runtime rt;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.data());
        wire::Bytes answer = QD_TRY_VALUE(c->connection().callWithDeadline(
            {bytes, request.size()}, net_deadline::after(rt, call_limit_ms_)));
        return std::string(reinterpret_cast<const char*>(answer.data.get()), answer.size);
    }
    Result<json::Document> callJson(std::size_t i, std::string_view request) {
        const std::string answer = QD_TRY_VALUE(call(i, request));
        return json::Document::parseText(answer);
    }

    // The index of the member that reports itself leader and is named leader
    // by every other running member, within `limit`.
    std::optional<std::size_t>
    awaitLeader(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        auto end = std::chrono::steady_clock::now() + scaled(limit);
        while (std::chrono::steady_clock::now() < end) {
            std::optional<std::size_t> leader;
            bool agreed = true;
            for (std::size_t i = 0; i < size() && agreed; i++) {
                if (!members_[i]) continue;
                auto status = callJson(i, R"({"op":"status"})");
                if (!status.ok()) {
                    agreed = false;
                    break;
                }
                auto named = u64Field(status.value(), "leader");
                if (!named) {
                    agreed = false;
                    break;
                }
                std::optional<std::size_t> at = indexOf(std::uint32_t(*named));
                if (!at || (leader && *leader != *at)) agreed = false;
                leader = at;
            }
            if (agreed && leader && members_[*leader]) return leader;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    // A member that reports itself leader (the highest ballot when two do),
    // within `limit`; the others need not have heard of it yet. With
    // `among` given, only those members are asked (a retired voter may
    // still call itself leader of a configuration that has moved on).
    std::optional<std::size_t> findLeader(std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                                          const std::vector<std::size_t>& among = {}) {
        auto end = std::chrono::steady_clock::now() + scaled(limit);
        while (std::chrono::steady_clock::now() < end) {
            std::optional<std::size_t> best;
            std::uint64_t best_round = 0;
            for (std::size_t i = 0; i < size(); i++) {
                if (!members_[i]) continue;
                if (!among.empty() && std::find(among.begin(), among.end(), i) == among.end()) continue;
                auto status = callJson(i, R"({"op":"status"})");
                if (!status.ok() || stringField(status.value(), "role") != "leader") continue;
                auto ballot = status->root().find("ballot");
                std::uint64_t round = 0;
                if (ballot) {
                    if (auto object = ballot->object(); object.ok())
                        if (auto r = object->find("round"); r && r->u64().ok()) round = r->u64().value();
                }
                if (!best || round > best_round) best = i, best_round = round;
            }
            if (best) return best;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    // A reply and the member that gave it.
    struct MemberReply {
        std::size_t member = 0;
        std::string text; // "<ErrorName>" when the call itself failed
    };
    // One request at the member that leads, sent again to whichever leads
    // next while the answer is "not_leader" (nothing was done; leadership
    // moved since it was named), at most `attempts` times; the last reply,
    // or nullopt when no member led.
    std::optional<MemberReply> callLeader(std::string_view request, int attempts = 20) {
        std::optional<MemberReply> reply;
        for (int attempt = 0; attempt < attempts; attempt++) {
            auto leader = findLeader();
            if (!leader) continue;
            auto answer = call(*leader, request);
            reply = MemberReply{*leader, answer.ok() ? answer.value()
                                                     : "<" + std::string(errorName(answer.error())) + ">"};
            if (!contains(reply->text, R"("error":"not_leader")")) break;
        }
        return reply;
    }

    std::optional<std::size_t> indexOf(std::uint32_t node_id) const {
        for (std::size_t i = 0; i < size(); i++)
            if (specs_[i].id == node_id) return i;
        return std::nullopt;
    }

    // Member i's "applied_slot" from "status", or nullopt.
    std::optional<std::uint64_t> appliedSlot(std::size_t i) {
        auto status = callJson(i, R"({"op":"status"})");
        if (!status.ok()) return std::nullopt;
        return u64Field(status.value(), "applied_slot");
    }

    // Waits until member i has applied `slot`.
    bool awaitApplied(std::size_t i, std::uint64_t slot,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        auto end = std::chrono::steady_clock::now() + scaled(limit);
        while (std::chrono::steady_clock::now() < end) {
            auto applied = appliedSlot(i);
            if (applied && *applied >= slot) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits until every running member reports one applied slot and one
    // chain hash: nullopt then, else what each member said last.
    std::optional<std::string>
    awaitConverged(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        auto end = std::chrono::steady_clock::now() + scaled(limit);
        std::string last;
        while (std::chrono::steady_clock::now() < end) {
            std::optional<std::pair<std::uint64_t, std::string>> first;
            bool same = true;
            last = "members did not converge:";
            for (std::size_t i = 0; i < size() && same; i++) {
                if (!members_[i]) continue;
                auto status = callJson(i, R"({"op":"status"})");
                auto applied = status.ok() ? u64Field(status.value(), "applied_slot") : std::nullopt;
                auto chain = status.ok() ? stringField(status.value(), "chain") : std::nullopt;
                if (!applied || !chain) {
                    same = false;
                    break;
                }
                last += " member " + std::to_string(id(i)) + " at " + std::to_string(*applied);
                std::pair<std::uint64_t, std::string> here{*applied, *chain};
                if (!first) first = here;
                same = *first == here;
            }
            if (same && first) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    }

  private:
    static std::uint64_t defaultConnectMs() { return std::uint64_t(scaled(std::chrono::seconds(2)).count()); }

    // The port the members list for member m: its relay's, when relayed.
    std::uint16_t memberPort(std::size_t m) const { return relays_.empty() ? ports_[m] : relays_[m]->port(); }

    const ScratchDir& dir_;
    std::vector<ClusterMemberSpec> specs_;
    std::vector<std::string> extra_;
    client::Transport transport_;
    PortHolds port_holds_;
    std::vector<std::uint16_t> ports_;
    std::vector<std::vector<std::string>> per_member_;
    // The same in every source of a test program (their copies of this
    // class are one to the linker): a test that wants another program says
    // so through setProgram, never by changing the macro.
    // The same in every source of a test program (their copies of this
    // class are one to the linker): a test that wants another program says
    // so through setProgram, never by changing the macro.
    std::string program_ = QUEND_SERVE_HOST;
    std::uint64_t call_limit_ms_ = 0;
    Relay::Mode relay_mode_ = Relay::Mode::plain;
    // Declared before the members: the processes end before their relays.
    std::vector<std::unique_ptr<Relay>> relays_;
    MemberSlots members_;
};

// The content digest every member in `members` reports in its "hash"
// answer, once all agree (within `limit`, stretched); nullopt when they
// never did.
inline std::optional<std::string> agreedContent(ProcessCluster& cluster,
                                                const std::vector<std::size_t>& members,
                                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::optional<std::string> agreed;
    waitFor(
        limit,
        [&] {
            std::optional<std::string> content;
            bool same = true;
            for (std::size_t i : members) {
                auto hash = cluster.callJson(i, R"({"op":"hash"})");
                auto c = hash.ok() ? stringField(hash.value(), "content") : std::nullopt;
                same = same && c && (!content || *content == *c);
                if (c) content = c;
            }
            if (same && content) agreed = content;
            return agreed.has_value();
        },
        std::chrono::milliseconds(50));
    return agreed;
}

// A client of the cluster that writes exactly once: one session, a sequence
// per write, and every uncertain answer (ambiguous, time-out, unavailable,
// retry, not leader, a lost connection) retried with the same sequence at
// whichever member leads, a bounded number of times within a bound of time
// (both stretched by the run's factor).
class SessionWriter {
  public:
    explicit SessionWriter(ProcessCluster& cluster) : cluster_(cluster) {}

    // From now on asks only these members (every running one when empty).
    void askOnly(std::vector<std::size_t> members) {
        if (!members.empty() && leader_ &&
            std::find(members.begin(), members.end(), *leader_) == members.end())
            leader_.reset();
        among_ = std::move(members);
    }

    // The final answer, or "gave up" after `attempts` uncertain ones or 60 s.
    std::string write(const std::string& sql, int attempts = 400) {
        if (!session_) {
            std::string opened = call(R"({"op":"session"})", attempts);
            auto doc = json::Document::parseText(opened);
            if (!doc.ok()) return opened;
            session_ = u64Field(doc.value(), "session_id");
            if (!session_) return opened;
        }
        sequence_++;
        std::string request = R"({"op":"exec","sql":)" + quoted(sql) + R"(,"session":)" +
                              std::to_string(*session_) + R"(,"sequence":)" + std::to_string(sequence_) + "}";
        return call(request, attempts);
    }

    // Any request that may be sent again, retried on the uncertain answers
    // above: a read, or a write that carries this writer's session and
    // sequence (write builds those). A write without them would run again
    // when the answer it lost was a success.
    std::string call(const std::string& request, int attempts = 400) {
        const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60));
        for (int attempt = 0; attempt < attempts * timeScale() && std::chrono::steady_clock::now() < end;
             attempt++) {
            if (!leader_) {
                leader_ = cluster_.findLeader(std::chrono::milliseconds(5000), among_);
                client_.reset();
                if (!leader_) continue;
            }
            if (!client_) {
                auto c = MemberClient::open(cluster_.endpointText(*leader_), cluster_.transport());
                if (!c.ok()) {
                    leader_.reset();
                    continue;
                }
                client_ = std::move(c.value());
            }
            auto answer = client_->call(request);
            if (!answer.ok()) {
                leader_.reset();
                continue;
            }
            const std::string& text = answer.value();
            if (contains(text, R"("error":"not_leader")") || contains(text, R"("error":"unavailable")")) {
                leader_.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (contains(text, R"("error":"ambiguous")") || contains(text, R"("error":"timeout")") ||
                contains(text, R"("error":"retry")")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            return text;
        }
        return "gave up";
    }

  private:
    static std::string quoted(const std::string& text) {
        std::string q = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') q.push_back('\\');
            q.push_back(c);
        }
        return q + "\"";
    }

    ProcessCluster& cluster_;
    std::optional<std::uint64_t> session_;
    std::uint64_t sequence_ = 0;
    std::optional<std::size_t> leader_;
    std::vector<std::size_t> among_;
    std::unique_ptr<MemberClient> client_;
};

} // namespace quend::support
