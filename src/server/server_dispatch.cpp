// Dispatch of one client request, and the operations answered here:
// "status", "members", "leader" and "stop". Every request that reaches
// dispatch gets exactly one reply; only a failure to write or allocate it
// escapes, and the client loop then answers "internal".
//
// Replies are JSON objects without white space, with a fixed member order
// per operation. A refusal is "ok" false, "error", "message". The state a
// reply reports is read under the server mutex and written after it is
// released, so a slow client never holds the member up.
#include <sqlite3.h>

#include <charconv>
#include <cstdio>

#include "node/node.h"
#include "server/reply_json.h"
#include "server/server.h"
#include "server/server_test_control.h"
#include "sqlite/sql_text.h"

namespace quend::server {

using namespace reply;

namespace {

// Without a consensus log the node reports "follower". The switch breaks for follower, and a role
// matched by no case also reaches the final return, so only leader and preparing get their own
// text.
std::string_view consensusRole(const node::Node& n) {
    if (!n.log) return "follower";
    switch (n.log->core.role) {
    case protocol::Role::leader:
        return "leader";
    case protocol::Role::preparing:
        return "preparing";
    case protocol::Role::follower:
        break;
    }
    return "follower";
}

// Writes {"id":N}, and adds host and port only when an address is given, so id 3 at host "a" port
// 7000 becomes {"id":3,"host":"a","port":7000}. Only the host can fail, through writeJsonString,
// and that failure returns before the closing brace.
Status writeLeaderObject(JsonBuffer& out, std::uint32_t id, const server_options::PeerAddress* address) {
    out.append("{\"id\":");
    appendU64(out, id);
    if (address) {
        out.append(",\"host\":");
        QD_TRY(writeJsonString(out, address->host.view()));
        out.append(",\"port\":");
        appendU64(out, address->port);
    }
    out.push('}');
    return okStatus();
}

// Everything "status" reports, gathered under the mutex.
struct StatusSnapshot {
    std::uint32_t node_id = 0;
    // Hex text of the database id from node::idHex, copied whole between quotes into the reply.
    std::array<char, 32> database_id{};
    std::uint64_t configuration_id = 0;
    std::string_view role;
    std::string_view node_type;
    // Empty when no leader is known; the reply then shows null.
    std::optional<std::uint32_t> leader;
    std::string_view phase;
    bool quorum = false;
    std::string_view health;
    // The server's first failure. Its error name is cut to 128 characters when written.
    std::optional<Error> failure;
    std::string_view installation_state;
    std::optional<Error> installation_error;
    protocol::Ballot ballot{};
    std::uint64_t decided = 0, applied = 0, durable_state = 0, memory_floor = 0;
    std::uint64_t trim_decision = 0, chosen_trim = 0, trim_ignored = 0, retained_first = 0;
    std::uint64_t journal_records = 0, journal_segments = 0, journal_bytes = 0, payload_bytes = 0;
    // Two lowercase hex digits per byte of the node's last chain value, high nibble first.
    std::array<char, 64> chain{};
    std::uint32_t page_size = 0;
    std::string_view vec_version;
    std::int64_t search_feature_version = 0;
    std::int64_t mmap_size = 0;
    // Set only when the node has a pending operation; otherwise the reply shows null.
    std::optional<std::uint64_t> operation_id;
};

} // namespace

// The code is appended between quotes without escaping, so callers pass fixed identifiers. Always
// returns ok: a failed append is left in the buffer and turned into OutOfMemory by
// dispatchParsed's out.failed() check.
Status writeErrorResponse(JsonBuffer& out, std::string_view code, std::string_view message) {
    out.append("{\"ok\":false,\"error\":\"");
    out.append(code);
    out.append("\",\"message\":");
    // A message may echo a statement's bytes (SQLite's "near ...": text):
    // a refusal stays a refusal even when they are not UTF-8.
    writeJsonStringReplacing(out, message);
    out.push('}');
    return okStatus();
}

// Called with the server mutex held. A consensus leader naming another member is taken as it is. A
// consensus leader naming this member counts only once the core is leader; otherwise
// learner_leader, which may be empty, is returned. Example: node 2 campaigning, currentLeader() is
// 2, isLeader() false, so the answer falls back to learner_leader.
std::optional<std::uint32_t> Server::knownLeaderLocked() const {
    if (node->log) {
        // A campaigning member promised its own ballot, so the consensus
        // names it; it leads only once a quorum promised it too.
        const std::optional<std::uint32_t> leader = node->log->currentLeader();
        if (leader && (*leader != options.node_id || node->log->core.isLeader())) return leader;
    }
    return learner_leader;
}

// The leader is read under the mutex, but its address is looked up after release. The reply's
// leader is null when none is known, when it is this node, or when the membership has no address
// for it. Otherwise it is an object with id, host and port.
Status Server::writeNotLeader(JsonBuffer& out) {
    std::optional<std::uint32_t> leader;
    {
        io::LockGuard g(mutex);
        leader = knownLeaderLocked();
    }
    const server_options::PeerAddress* address = leader ? findMember(membership(), *leader) : nullptr;
    if (!leader || *leader == options.node_id || !address) {
        out.append("{\"ok\":false,\"error\":\"not_leader\",\"leader\":null}");
        return okStatus();
    }
    out.append("{\"ok\":false,\"error\":\"not_leader\",\"leader\":");
    QD_TRY(writeLeaderObject(out, *leader, address));
    out.push('}');
    return okStatus();
}

namespace {

// Under the server mutex; an error of the pending operation file or the
// phase is returned for the caller to answer.
std::optional<Error> gatherStatus(Server& server, StatusSnapshot& s) {
    node::Node& n = *server.node;
    // The feature version is read from the database meta only while it is still zero and the
    // database is open. A failed read leaves it zero, so the next status tries again. This writes
    // node state, which the mutex guards.
    if (n.search_feature_version == 0 && n.db_open) {
        if (auto v = n.metaInt("search_feature_version"); v.ok()) n.search_feature_version = v.value();
    }
    // Both results are computed before either is checked, and a pending-operation error wins over
    // a phase error. Returning here leaves the snapshot unfilled, so writeStatus writes only the
    // error reply.
    auto pending = n.pendingOperation();
    auto phase = server.membershipPhaseLocked();
    if (!pending.ok()) return pending.error();
    if (!phase.ok()) return phase.error();
    if (pending.value()) s.operation_id = pending.value()->operation_id;
    s.phase = phase.value();
    s.node_id = server.options.node_id;
    s.database_id = node::idHex(n.identity.database_id);
    s.configuration_id = n.identity.configuration_id;
    s.role = consensusRole(n);
    s.node_type = n.identity.role.name();
    s.leader = server.knownLeaderLocked();
    // A failed server always reports no quorum, whatever quorumAvailableLocked says.
    s.quorum = !server.failed && server.quorumAvailableLocked();
    // Failure outranks shutdown: a server that is both failed and stopping reports "failed".
    s.health = server.failed ? "failed" : server.shutdown_flag.load() ? "stopping" : "healthy";
    s.failure = server.first_failure;
    s.installation_state = server.installationStateLocked();
    s.installation_error = server.installation_failure;
    // Without a consensus log, ballot, decided, memory floor and chosen trim stay zero.
    if (n.log) {
        s.ballot = n.log->core.ballot;
        s.decided = n.log->decidedThrough();
        s.memory_floor = n.log->core.memory_floor;
        s.chosen_trim = n.log->core.durable.anchor.chosen_trim_slot;
    }
    s.applied = n.applied_slot;
    s.durable_state = n.durable_state_slot;
    s.trim_decision = n.trim_state.decision_slot;
    s.trim_ignored = n.trim_ignored_count;
    if (n.journal) {
        s.retained_first = n.journal->retainedFirstSlot();
        // One less than the next sequence number, so a journal whose next sequence is 1 reports 0
        // records.
        s.journal_records = n.journal->nextSequence() - 1;
        journal::Stats stats = n.journal->stats();
        s.journal_segments = stats.segment_count;
        s.journal_bytes = stats.journal_bytes;
    }
    s.payload_bytes = n.store.retained_bytes;
    // Byte 0xa7 becomes 'a' (0xa7 >> 4 = 10) then '7' (0xa7 & 15).
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n.last_chain.size(); i++) {
        s.chain[2 * i] = hex[n.last_chain[i] >> 4];
        s.chain[2 * i + 1] = hex[n.last_chain[i] & 15];
    }
    s.page_size = n.page_size;
    // A view into the node's version buffer; the text is not copied into the snapshot.
    s.vec_version = {n.sqlite_vec_version_buffer.data(), n.sqlite_vec_version_len};
    s.search_feature_version = n.search_feature_version;
    s.mmap_size = n.effective_mmap_size;
    return std::nullopt;
}

// Snapshots everything under the mutex, then writes the reply with the mutex released. An error
// from gatherStatus, including a phase error, is answered as "corrupt_pending_operation". A failed
// node still gets the full body, but with "ok" false.
Status writeStatus(Server& server, JsonBuffer& out) {
    StatusSnapshot s;
    std::optional<Error> corrupt;
    {
        io::LockGuard g(server.mutex);
        corrupt = gatherStatus(server, s);
    }
    if (corrupt) return writeErrorResponse(out, "corrupt_pending_operation", errorName(*corrupt));
    bool healthy = s.health != "failed";
    out.append(healthy ? "{\"ok\":true" : "{\"ok\":false");
    key(out, "node_id"), appendU64(out, s.node_id);
    key(out, "database_id"), out.push('"'), out.append({s.database_id.data(), s.database_id.size()}),
        out.push('"');
    key(out, "configuration_id"), appendU64(out, s.configuration_id);
    key(out, "role"), fixedText(out, s.role);
    key(out, "node_type"), fixedText(out, s.node_type);
    key(out, "leader"), appendOptionalU64(out, s.leader);
    key(out, "phase"), fixedText(out, s.phase);
    key(out, "quorum_available"), appendBool(out, s.quorum);
    key(out, "health"), fixedText(out, s.health);
    // The failure's error name, at most its first 128 characters, or null when there is none.
    key(out, "failure");
    if (s.failure)
        fixedText(out, std::string_view(errorName(*s.failure)).substr(0, 128));
    else
        out.append("null");
    key(out, "installation_state"), fixedText(out, s.installation_state);
    key(out, "ballot"), out.append("{\"round\":"), appendU64(out, s.ballot.round);
    out.append(",\"priority\":"), appendU64(out, s.ballot.priority);
    out.append(",\"node\":"), appendU64(out, s.ballot.node), out.push('}');
    key(out, "decided_slot"), appendU64(out, s.decided);
    key(out, "applied_slot"), appendU64(out, s.applied);
    key(out, "durable_state_slot"), appendU64(out, s.durable_state);
    key(out, "memory_floor"), appendU64(out, s.memory_floor);
    key(out, "trim_decision_slot"), appendU64(out, s.trim_decision);
    key(out, "chosen_trim_slot"), appendU64(out, s.chosen_trim);
    key(out, "trim_ignored"), appendU64(out, s.trim_ignored);
    key(out, "retained_first_slot"), appendU64(out, s.retained_first);
    key(out, "journal_records"), appendU64(out, s.journal_records);
    key(out, "journal_segment_count"), appendU64(out, s.journal_segments);
    key(out, "journal_bytes"), appendU64(out, s.journal_bytes);
    key(out, "payload_retained_bytes"), appendU64(out, s.payload_bytes);
    key(out, "chain"), out.push('"'), out.append({s.chain.data(), s.chain.size()}), out.push('"');
    key(out, "page_size"), appendU64(out, s.page_size);
    // Comes from a runtime query of SQLite's compile options, not from the snapshot.
    key(out, "fts5_enabled"), appendBool(out, sqlite3_compileoption_used("ENABLE_FTS5") != 0);
    key(out, "sqlite_vec_version");
    QD_TRY(writeJsonString(out, s.vec_version));
    key(out, "search_feature_version"), appendI64(out, s.search_feature_version);
    // From here, simd_backend, candidate_hard_limit, write_gate, trim_mode and typed_v1 are fixed
    // literals that no node state changes.
    key(out, "simd_backend"), out.append("\"sse128\"");
    key(out, "mmap_size"), appendI64(out, s.mmap_size);
    key(out, "candidate_hard_limit"), out.append("4096");
    key(out, "write_gate"), out.append("\"fifo-v1\"");
    key(out, "trim_mode"), out.append("\"conservative\"");
    key(out, "typed_v1"), out.append("true");
    key(out, "operation_id"), appendOptionalU64(out, s.operation_id);
    key(out, "installation_error"), appendOptionalErrorName(out, s.installation_error);
    out.push('}');
    return okStatus();
}

// The leader and whether a decided registry exists are read under the mutex. The membership is
// then walked without it. voter_membership is "decided" when the node holds a decided registry,
// else "static".
Status writeMembers(Server& server, JsonBuffer& out) {
    std::optional<std::uint32_t> leader;
    bool decided = false;
    {
        io::LockGuard g(server.mutex);
        leader = server.knownLeaderLocked();
        decided = server.node->decided_registry.has_value();
    }
    out.append("{\"ok\":true,\"voter_membership\":");
    out.append(decided ? "\"decided\"" : "\"static\"");
    out.append(",\"nodes\":[");
    bool first = true;
    for (const auto& m : server.membership().memberList()) {
        // The first flag puts a comma before every member object except the first.
        if (!first) out.push(',');
        first = false;
        // The six capability booleans all come from the member's role. "self" and "leader" compare
        // the member's id with this node and with the known leader.
        roles::Capabilities caps = m.role.capabilities();
        out.append("{\"id\":"), appendU64(out, m.id);
        key(out, "host");
        QD_TRY(writeJsonString(out, m.host.view()));
        key(out, "port"), appendU64(out, m.port);
        key(out, "role"), fixedText(out, m.role.name());
        key(out, "votes"), appendBool(out, caps.votes);
        key(out, "campaigns"), appendBool(out, caps.campaigns);
        key(out, "stores_log"), appendBool(out, caps.stores_log);
        key(out, "serves_reads"), appendBool(out, caps.serves_reads);
        key(out, "serves_writes"), appendBool(out, caps.serves_writes);
        key(out, "promotion_eligible"), appendBool(out, caps.promotion_eligible);
        key(out, "self"), appendBool(out, m.id == server.options.node_id);
        key(out, "leader"), appendBool(out, leader && *leader == m.id);
        out.push('}');
    }
    out.append("]}");
    return okStatus();
}

// Unlike writeNotLeader, this reports the leader even when it is this node. When the membership
// has no address for it, the object carries only the id, because findMember then yields null.
Status writeLeader(Server& server, JsonBuffer& out) {
    std::optional<std::uint32_t> leader;
    {
        io::LockGuard g(server.mutex);
        leader = server.knownLeaderLocked();
    }
    if (!leader) {
        out.append("{\"ok\":true,\"leader\":null}");
        return okStatus();
    }
    out.append("{\"ok\":true,\"leader\":");
    QD_TRY(writeLeaderObject(out, *leader, findMember(server.membership(), *leader)));
    out.push('}');
    return okStatus();
}

} // namespace

// Returning false means a bad_request reply is already in out. Returning true means the caller
// goes on, with typed telling whether format was "typed-v1". Any other format is refused. Without
// a format, params or a param batch are refused. Example: params with no format gives "params
// require format typed-v1".
bool Server::typedFormat(const Request& request, JsonBuffer& out, bool& typed) {
    typed = false;
    if (request.format) {
        if (*request.format != "typed-v1") {
            fixedError(out, "bad_request", "unknown format");
            return false;
        }
        typed = true;
        return true;
    }
    if (request.params || request.param_batch) {
        fixedError(out, "bad_request", "params require format typed-v1");
        return false;
    }
    return true;
}

Status Server::dispatch(std::span<const std::uint8_t> body, const Principal& principal, JsonBuffer& out) {
    return dispatchParsed(parseRequest(body), principal, out);
}

// Checks run in order: parse failure, a NUL byte in sql, then the op. Errors from an op's writer
// propagate through QD_TRY. Everything else ends as a reply in out, and a failed buffer is
// reported at the end.
Status Server::dispatchParsed(const Result<std::unique_ptr<ParsedRequest>>& parsed,
                              const Principal& principal, JsonBuffer& out) {
    if (!parsed.ok()) {
        // Only out-of-memory escapes as an error; every other parse failure is answered as a
        // malformed request.
        if (parsed.error() == Error::OutOfMemory) return Error::OutOfMemory;
        fixedError(out, "bad_request", "malformed request");
    } else if (const auto& sql = parsed.value()->request.sql; sql && sql_text::holdsNul(*sql)) {
        fixedError(out, "bad_request", "sql contains a NUL byte");
    } else {
        std::string_view op = parsed.value()->request.op;
        // Status is answered before the shutdown check, so it still reports while the node stops.
        if (op == "status") {
            QD_TRY(writeStatus(*this, out));
        } else if (shutdown_flag.load() && op != "stop") {
            fixedError(out, "unavailable", "node shutting down");
        } else if (op == "members") {
            QD_TRY(writeMembers(*this, out));
        } else if (op == "leader") {
            QD_TRY(writeLeader(*this, out));
        } else if (op == "exec") {
            QD_TRY(opExec(parsed.value()->request, out));
        } else if (op == "session") {
            QD_TRY(opSession(parsed.value()->request, out));
        } else if (op == "enable-search-feature") {
            QD_TRY(opEnableSearchFeature(parsed.value()->request, out));
        } else if (op == "expire-sessions") {
            QD_TRY(opExpireSessions(parsed.value()->request, out));
        } else if (op == "query") {
            QD_TRY(opQuery(parsed.value()->request, out));
        } else if (op == "search") {
            QD_TRY(opSearch(parsed.value()->request, out));
        } else if (op == "wait") {
            QD_TRY(opWait(parsed.value()->request, out));
        } else if (op == "anchor") {
            QD_TRY(opStateAnchor(parsed.value()->request, out));
        } else if (op == "integrity") {
            QD_TRY(opIntegrity(parsed.value()->request, out));
        } else if (op == "hash") {
            QD_TRY(opHash(parsed.value()->request, out));
        } else if (op == "membership") {
            QD_TRY(opMembership(out));
        } else if (op == "replace-voter") {
            QD_TRY(opReplaceVoter(parsed.value()->request, principal, out));
        } else if (op == "issue-enrollment-token") {
            QD_TRY(opIssueEnrollmentToken(parsed.value()->request, principal, out));
        } else if (op == "failpoint") {
            QD_TRY(server_test_control::apply(*this, server_test_control::Action::arm_failpoint,
                                              parsed.value()->request, out));
        } else if (op == "test-vote-delay") {
            QD_TRY(server_test_control::apply(*this, server_test_control::Action::set_vote_delay,
                                              parsed.value()->request, out));
        } else if (op == "test-storage-delay") {
            QD_TRY(server_test_control::apply(*this, server_test_control::Action::set_storage_delay,
                                              parsed.value()->request, out));
        } else if (op == "stop") {
            // Over mutual TLS every client holds a certificate, so stopping
            // a member takes the administrator's right. The other listeners
            // serve only this machine's own processes and keep the stop
            // open to them.
            if (!options.tls || authorizeAdmin(principal, out)) {
                // The shutdown is requested before the reply is written, so a failed reply does
                // not undo the stop.
                requestShutdown(StopSource::rpc);
                out.append("{\"ok\":true}");
            }
        } else {
            fixedError(out, "bad_request", "unknown op");
        }
    }
    // Appends record failure in the buffer instead of returning it. A reply that could not be
    // fully written becomes OutOfMemory here, so no partial reply counts as sent.
    if (out.failed()) return Error::OutOfMemory;
    return okStatus();
}

} // namespace quend::server
