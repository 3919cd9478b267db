// One voter replacement between serve_host processes over mutual TLS, as an
// administrator and a new machine play it, in one bounded call: the
// administrator's "replace-voter" at the leader, the wait until the old
// configuration's voters run degraded, an enrollment token issued for the
// new node, the node's enrollment (a fresh key, a certificate request, one
// TLS exchange without a client certificate), its JOIN descriptor, and its
// start listing the current registry's members; then the wait until every
// running voter of the new configuration reads "complete".
//
// The old voter is never stopped: the road does not need it, and it retires
// by itself once it learns the new configuration. The new node's slot must
// be one the cluster declared unlisted. Endpoints sent to members are the
// ones members list (a relay's, when relayed), and the new node's member
// list is the leader's own registry, so nothing here depends on how the
// links between members are carried.
//
// Every wait stops at the call's deadline; a step that gives up names itself
// and its last answer in the result. The enrollment token is never written
// to the log.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/enrollment_client.h"
#include "support/files.h"
#include "support/join_descriptor.h"
#include "support/process_cluster.h"
#include "support/test_pki.h"

namespace quend::support {

struct ReplacementResult {
    bool ok = false;
    // The step that gave up, and the last answer it had; empty when ok.
    std::string failed_step;
    std::string last_answer;
    // The answer that accepted "replace-voter", and the member that gave it.
    std::string accepted;
    std::optional<std::size_t> coordinator;
    // The operation and configuration the request named.
    std::uint64_t operation = 0;
    std::uint64_t expected_config = 0;
    // The new node's enrolled certificate and key (paths in the PKI's
    // directory), and the member that issued its token.
    std::string certificate;
    std::string key;
    std::optional<std::size_t> issuer;
};

// One request's answer as text: the reply, or the error's name.
inline std::string answerText(const Result<std::string>& r) {
    return r.ok() ? r.value() : std::string(errorName(r.error()));
}
inline bool answeredOk(std::string_view answer) { return answer.rfind(R"({"ok":true)", 0) == 0; }

// The endpoint members list for member i: its relay's when relayed.
inline std::string listedEndpoint(ProcessCluster& cluster, std::size_t i) {
    if (!cluster.relayed()) return cluster.endpointText(i);
    return "127.0.0.1:" + std::to_string(cluster.relay(i).port());
}

// The "replace-voter" request of an administrator.
inline std::string replaceVoterRequest(std::uint64_t operation, std::uint64_t expected_config,
                                       std::uint32_t old_node, std::uint32_t new_node,
                                       const std::string& endpoint) {
    return R"({"op":"replace-voter","operation":)" + std::to_string(operation) + R"(,"expected_config":)" +
           std::to_string(expected_config) + R"(,"old_node":)" + std::to_string(old_node) +
           R"(,"new_node":)" + std::to_string(new_node) + R"(,"endpoint":")" + endpoint + "\"}";
}

// Member i's "membership" field `name`, or "" when it did not answer.
inline std::string membershipField(ProcessCluster& cluster, std::size_t i, std::string_view name) {
    auto reply = cluster.callJson(i, R"({"op":"membership"})");
    if (!reply.ok()) return "";
    return stringField(reply.value(), name).value_or("");
}

// Waits until member i reads `phase`, until `deadline`.
inline bool awaitPhase(ProcessCluster& cluster, std::size_t i, std::string_view phase,
                       std::chrono::steady_clock::time_point deadline) {
    for (int round = 0; round < 100000; round++) {
        if (membershipField(cluster, i, "phase") == phase) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Every running member's phase, role and applied slot, for a report.
inline std::string phases(ProcessCluster& cluster) {
    std::string text;
    for (std::size_t i = 0; i < cluster.size(); i++) {
        if (!cluster.running(i)) continue;
        auto status = cluster.callJson(i, R"({"op":"status"})");
        text += "node " + std::to_string(cluster.id(i)) + ": " + membershipField(cluster, i, "phase");
        if (status.ok())
            text += " " + stringField(status.value(), "role").value_or("?") + " at " +
                    std::to_string(u64Field(status.value(), "applied_slot").value_or(0));
        text += "; ";
    }
    return text;
}

// One node of a "membership" answer.
struct RegistryNode {
    std::uint32_t id = 0;
    std::string role;
    std::string endpoint;
};

// The configuration and nodes member i reports; nullopt when it did not.
struct RegistryView {
    std::uint64_t configuration_id = 0;
    std::optional<std::uint64_t> operation_id;
    std::vector<RegistryNode> nodes;
};
inline std::optional<RegistryView> registryOf(ProcessCluster& cluster, std::size_t i) {
    auto reply = cluster.callJson(i, R"({"op":"membership"})");
    if (!reply.ok()) return std::nullopt;
    auto config = u64Field(reply.value(), "configuration_id");
    auto nodes = reply->root().find("nodes");
    if (!config || !nodes) return std::nullopt;
    auto list = nodes->array();
    if (!list.ok()) return std::nullopt;
    RegistryView view;
    view.configuration_id = *config;
    view.operation_id = u64Field(reply.value(), "operation_id");
    for (json::Value v : list.value()) {
        auto node = v.object();
        if (!node.ok()) return std::nullopt;
        auto id = node->find("id");
        auto role = node->find("role");
        auto endpoint = node->find("endpoint");
        if (!id || !role || !endpoint || !id->u32().ok() || !role->string().ok() || !endpoint->string().ok())
            return std::nullopt;
        view.nodes.push_back({id->u32().value(), std::string(role->string().value()),
                              std::string(endpoint->string().value())});
    }
    return view;
}

// The member a "not_leader" answer names, when the cluster has it.
inline std::optional<std::size_t> namedLeader(ProcessCluster& cluster, const std::string& answer) {
    auto doc = json::Document::parseText(answer);
    if (!doc.ok()) return std::nullopt;
    auto leader = doc->root().find("leader");
    if (!leader || leader->isNull()) return std::nullopt;
    auto object = leader->object();
    if (!object.ok()) return std::nullopt;
    auto id = object->find("id");
    if (!id || !id->u32().ok()) return std::nullopt;
    return cluster.indexOf(id->u32().value());
}

// The answers worth asking again: leadership moving, a write in flight, a
// connection lost while a member restarts.
inline bool retryableReplacementAnswer(const std::string& answer) {
    return contains(answer, R"("error":"not_leader")") || contains(answer, R"("error":"retry")") ||
           contains(answer, R"("error":"replacement_busy")") ||
           contains(answer, R"("error":"unavailable")") || !contains(answer, R"("ok":)");
}

namespace replacement_detail {

struct Run {
    ProcessCluster& cluster;
    std::string& log;
    std::chrono::steady_clock::time_point deadline;
    ReplacementResult result;

    void note(const std::string& line) { log += "replacement: " + line + "\n"; }
    ReplacementResult fail(std::string step, std::string answer) {
        note(step + " failed: " + answer);
        result.failed_step = std::move(step);
        result.last_answer = std::move(answer);
        return result;
    }
    bool late() const { return std::chrono::steady_clock::now() >= deadline; }
    void pause() const { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
};

// The running member that reports itself leader, else any running one.
inline std::optional<std::size_t> someLeader(ProcessCluster& cluster) {
    if (auto leader = cluster.findLeader(std::chrono::milliseconds(1000))) return leader;
    for (std::size_t i = 0; i < cluster.size(); i++)
        if (cluster.running(i)) return i;
    return std::nullopt;
}

// "replace-voter" at the leader, following "not_leader" to the member it
// names and asking again on the other retryable answers, with the same
// operation each time (a repeated request is answered, never applied
// twice).
inline bool propose(Run& run, const std::string& request) {
    std::optional<std::size_t> at;
    std::string answer = "no member answered";
    for (int round = 0; round < 100000 && !run.late(); round++) {
        if (!at || !run.cluster.running(*at)) at = someLeader(run.cluster);
        if (!at) {
            run.pause();
            continue;
        }
        answer = answerText(run.cluster.call(*at, request));
        if (answeredOk(answer)) {
            run.result.accepted = answer;
            run.result.coordinator = at;
            run.note("replace-voter accepted by node " + std::to_string(run.cluster.id(*at)) + ": " + answer);
            return true;
        }
        if (!retryableReplacementAnswer(answer)) break;
        at = contains(answer, R"("error":"not_leader")") ? namedLeader(run.cluster, answer) : at;
        run.pause();
    }
    run.result.last_answer = answer;
    return false;
}

// A token for `id` from `issuer`, else from any running member in `members`.
struct Issued {
    std::size_t issuer = 0;
    TokenBytes token{};
    std::string token_hex;
    unsigned __int128 database_id = 0;
};
inline std::optional<Issued> issueToken(Run& run, std::uint32_t id, std::size_t issuer,
                                        const std::vector<std::size_t>& members) {
    const std::string request = R"({"op":"issue-enrollment-token","node_id":)" + std::to_string(id) + "}";
    std::string answer = "no member answered";
    for (int round = 0; round < 100000 && !run.late(); round++) {
        std::vector<std::size_t> order = {issuer};
        order.insert(order.end(), members.begin(), members.end());
        for (std::size_t at : order) {
            if (!run.cluster.running(at)) continue;
            auto reply = run.cluster.callJson(at, request);
            if (!reply.ok()) {
                answer = errorName(reply.error());
                continue;
            }
            auto token_hex = stringField(reply.value(), "token");
            auto token = token_hex ? tokenFromHex(*token_hex) : std::nullopt;
            const std::string db_hex = stringField(reply.value(), "database_id").value_or("");
            unsigned __int128 db = 0;
            bool db_ok = db_hex.size() == 32;
            for (char c : db_hex) {
                const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                db_ok = db_ok && v >= 0;
                db = db << 4 | unsigned(v < 0 ? 0 : v);
            }
            if (token && db_ok) return Issued{at, *token, *token_hex, db};
            // Only the refusal is kept: a reply with a token would put it in the log.
            answer = token_hex ? "unreadable token or database id"
                               : stringField(reply.value(), "error").value_or("no token");
        }
        run.pause();
    }
    run.result.last_answer = answer;
    return std::nullopt;
}

} // namespace replacement_detail

// Replaces voter `old_index` by the unlisted member `new_index`, with
// "replace-voter" operation `operation` (fresh for the cluster), within
// `limit` stretched by the run's factor (support/time_scale.h). The cluster's transport must present an
// administrator's certificate; `pki` holds the cluster CA ("ca") and receives the new node's certificate and
// key. A line per step is appended to `log`.
inline ReplacementResult replaceVoter(ProcessCluster& cluster, Pki& pki, std::size_t old_index,
                                      std::size_t new_index, std::uint64_t operation,
                                      std::chrono::milliseconds limit, std::string& log) {
    replacement_detail::Run run{cluster, log, std::chrono::steady_clock::now() + scaled(limit), {}};
    const std::uint32_t old_id = cluster.id(old_index), new_id = cluster.id(new_index);
    run.result.operation = operation;
    run.note("node " + std::to_string(old_id) + " to be replaced by node " + std::to_string(new_id));

    // The registry the request expects, from whichever member leads.
    std::optional<RegistryView> before;
    for (int round = 0; round < 100000 && !before && !run.late(); round++) {
        if (auto at = replacement_detail::someLeader(cluster)) before = registryOf(cluster, *at);
        if (!before) run.pause();
    }
    if (!before) return run.fail("membership", "no member reported its registry");
    run.result.expected_config = before->configuration_id;

    const std::string request = replaceVoterRequest(operation, before->configuration_id, old_id, new_id,
                                                    listedEndpoint(cluster, new_index));
    if (!replacement_detail::propose(run, request)) return run.fail("replace-voter", run.result.last_answer);

    // The old configuration's other running voters learn the change and run
    // degraded until the new node is ready.
    std::vector<std::size_t> peers; // the registry's other members, by index
    for (const RegistryNode& n : before->nodes) {
        auto at = cluster.indexOf(n.id);
        if (!at)
            return run.fail("membership",
                            "registry names node " + std::to_string(n.id) + ", not in the cluster");
        if (*at != old_index) peers.push_back(*at);
    }
    // A proposal is lost when leadership moves before it is chosen; the
    // administrator asks again with the same operation, which a member that
    // already has it answers without proposing twice.
    auto degraded = [&] {
        for (const RegistryNode& n : before->nodes) {
            const std::size_t i = *cluster.indexOf(n.id);
            if (i == old_index || n.role != "data-voter" || !cluster.running(i)) continue;
            if (membershipField(cluster, i, "phase") != "active-degraded") return false;
        }
        return true;
    };
    for (int round = 1; !degraded(); round++) {
        if (run.late() || round > 100000) return run.fail("active-degraded", phases(cluster));
        if (round % 40 == 0 && replacement_detail::propose(run, request)) continue;
        run.pause();
    }
    run.note("old configuration " + std::to_string(before->configuration_id) + " runs degraded");

    auto issued = replacement_detail::issueToken(run, new_id, *run.result.coordinator, peers);
    if (!issued) return run.fail("issue-enrollment-token", run.result.last_answer);
    run.result.issuer = issued->issuer;
    run.note("token issued by node " + std::to_string(cluster.id(issued->issuer)));

    auto node_request = nodeRequest(new_id);
    auto answer = enrollOverTls(cluster.port(issued->issuer), pki.pem("ca"), issued->token, new_id,
                                issued->database_id, node_request.csr_pem);
    if (!answer)
        return run.fail("enroll", "no answer from node " + std::to_string(cluster.id(issued->issuer)));
    if (answer->refused) return run.fail("enroll", "refused");
    if (answer->node_id != new_id || answer->database_id != issued->database_id)
        return run.fail("enroll",
                        "answer names node " + std::to_string(answer->node_id) + " or another database");
    if (contains(cluster.log(issued->issuer), issued->token_hex))
        return run.fail("enroll", "the issuer logged the token");
    const std::string name = "enrolled" + std::to_string(new_id);
    run.result.certificate = pki.pem(name);
    run.result.key = pki.key(name);
    writeFile(run.result.certificate, answer->certificate_pem);
    writeKey(run.result.key, node_request.key.get());
    run.note("node " + std::to_string(new_id) + " enrolled for configuration " +
             std::to_string(answer->configuration_id));

    // The new node starts from its JOIN descriptor, listing the registry's
    // members and itself; whatever the cluster gave the slot is kept.
    ::mkdir(cluster.logDir(new_index).c_str(), 0700);
    if (!writeJoinDescriptor(cluster.dataDir(new_index), *answer))
        return run.fail("join descriptor", cluster.dataDir(new_index));
    const std::vector<std::string> given = cluster.args(new_index);
    cluster.setMemberArgs(new_index, {});
    std::vector<std::string> args(given.begin() + std::ptrdiff_t(cluster.args(new_index).size()),
                                  given.end());
    args.insert(args.end(), {"--tls-cert", run.result.certificate, "--tls-key", run.result.key, "--tls-ca",
                             pki.pem("ca")});
    for (const RegistryNode& n : before->nodes)
        if (n.id != old_id)
            args.insert(args.end(), {"--member", std::to_string(n.id) + ":" + n.endpoint + ":" + n.role});
    args.insert(args.end(), {"--member", std::to_string(new_id) + ":" + listedEndpoint(cluster, new_index) +
                                             ":data-voter"});
    cluster.setMemberArgs(new_index, args);
    if (!cluster.start(new_index)) return run.fail("start", cluster.log(new_index));
    run.note("node " + std::to_string(new_id) + " started");

    // The new configuration: the old one's voters but the old voter, and
    // the new node; each running one must read "complete".
    std::vector<std::size_t> complete = {new_index};
    for (const RegistryNode& n : before->nodes)
        if (n.id != old_id && n.role == "data-voter") complete.push_back(*cluster.indexOf(n.id));
    for (std::size_t i : complete) {
        if (!cluster.running(i)) continue;
        if (!awaitPhase(cluster, i, "complete", run.deadline))
            return run.fail("complete at node " + std::to_string(cluster.id(i)),
                            phases(cluster) + answerText(cluster.call(i, R"({"op":"status"})")));
    }
    run.note("complete");
    run.result.ok = true;
    return run.result;
}

} // namespace quend::support
