// The read operations "query" and "search": one read-only statement on the
// node's image at one of three levels, under the server mutex from the
// level's checks to the written reply (apart from the condition waits).
//
// Levels: "any" reads the local state as it is; on a leader that state can
// hold a write committed on the live connection whose batch is not chosen
// yet and may never be, so "any" can return rows that are never chosen.
// "leader" and "linearizable" read only on a leader that is not retired and
// whose log holds no chosen stop sign, and only once every slot it proposed
// is applied (the settled proposal frontier), seen in the same hold of the
// mutex in which the query runs. "linearizable" adds the fence of
// server_fence.cpp on a member that is not its configuration's single
// voter, and checks the frontier again after it. While a reader waits at the
// frontier the writer gate grants no new write, so reads are not starved.
//
// The "not_leader" reply names the leader, which writeNotLeader reads under
// the mutex itself: that reply alone is written after the mutex is released.
// No read changes the database.
//
// JSON carries only UTF-8 text. A result with a column name or a text that
// is not UTF-8 is refused with the read error that names the column, as the
// local interface refuses it; the typed format carries such a text's bytes
// as a blob cell instead, so it refuses only a name.
#include <algorithm>
#include <array>
#include <cstdio>

#include "codec/encoding.h"
#include "search/search_api.h"
#include "server/reply_json.h"
#include "server/server.h"

#if defined(QUEND_PLANTED_FAULTS)
// Test-only build: a leader answering "linearizable" without its fence.
#include "platform/planted_member.h"
#endif

namespace quend::server {

using namespace reply;

namespace {

inline constexpr std::size_t max_query_sql = 1048576;
inline constexpr std::uint64_t read_wait_limit_ms = 10000;

enum class Level : std::uint8_t { any, leader, linearizable };

std::string_view levelName(Level level) {
    switch (level) {
    case Level::any:
        return "any";
    case Level::leader:
        return "leader";
    case Level::linearizable:
        break;
    }
    return "linearizable";
}

// The refusal of a read that stopped at the frontier, the fence or a
// membership check; true when the "not_leader" reply is owed instead. The
// frontier's refusals are the write path's own replies, but for a frontier
// held up only by this leader's own proposals. Called with the mutex held.
bool writeReadRefusal(Server& server, JsonBuffer& out, Error error) {
    switch (error) {
    case Error::NotLeader:
        return true;
    case Error::LeaderNotReady:
        // Past its inherited prefix only this leader's own proposals were
        // missing: the reply names those rather than inherited slots.
        if (server.node->applied_slot + 1 >= server.node->leaderBase()) {
            fixedError(out, "retry",
                       "leader is still waiting for its own proposed writes to be chosen and applied");
            break;
        }
        [[fallthrough]];
    case Error::Unavailable:
    case Error::LogSealed: {
        Status written = server.writeWriteError(out, error);
        QD_ASSERT(written.ok()); // fixed texts, no lock taken for these rows
        break;
    }
    case Error::ReadFenceTimeout:
        fixedError(out, "timeout", "fence timed out");
        break;
    case Error::ReadFenceLeadershipChanged:
        fixedError(out, "retry", "leadership changed during fence");
        break;
    default:
        QD_PANIC("not a read refusal");
    }
    return false;
}

// A query that the host's stop cut short answers as the stopping member
// does; every other failure of the query through the read table.
Status writeQueryFailure(Server& server, JsonBuffer& out, Error error) {
    if (error == Error::SqliteInterrupted && server.node->statement_bounds.stopping()) {
        writeReadRefusal(server, out, Error::Unavailable);
        return okStatus();
    }
    return server.writeReadQueryError(out, error);
}

// `unwritable` names the column whose name or cell failed, for the refusal.
Status writeColumns(JsonBuffer& out, std::span<const std::string_view> columns, std::size_t& unwritable) {
    out.append(",\"columns\":[");
    for (std::size_t i = 0; i < columns.size(); i++) {
        if (i) out.push(',');
        unwritable = i;
        QD_TRY(writeJsonString(out, columns[i]));
    }
    out.push(']');
    return okStatus();
}

void writeLevel(JsonBuffer& out, Level level) {
    out.append(",\"level\":\"");
    out.append(levelName(level));
    out.append("\"}");
}

// The "rows" member: each row an array of cells, each written by `cell`.
template <class Rows, class CellWriter>
Status writeRows(JsonBuffer& out, const Rows& rows, CellWriter cell, std::size_t& unwritable) {
    out.append(",\"rows\":[");
    for (std::size_t r = 0; r < rows.size(); r++) {
        if (r) out.push(',');
        out.push('[');
        for (std::size_t c = 0; c < rows[r].size(); c++) {
            if (c) out.push(',');
            unwritable = c;
            QD_TRY(cell(rows[r][c]));
        }
        out.push(']');
    }
    out.push(']');
    return okStatus();
}

Status writeTextReply(JsonBuffer& out, const node::QueryResult& result, Level level,
                      std::size_t& unwritable) {
    out.append("{\"ok\":true");
    QD_TRY(writeColumns(out, result.columns, unwritable));
    QD_TRY(writeRows(
        out, result.rows,
        [&](const auto& cell) -> Status {
            if (!cell) {
                out.append("null");
                return okStatus();
            }
            return writeJsonString(out, *cell);
        },
        unwritable));
    writeLevel(out, level);
    return okStatus();
}

Status writeTypedReply(JsonBuffer& out, const node::TypedResult& result, Level level,
                       std::size_t& unwritable) {
    out.append("{\"ok\":true,\"format\":\"typed-v1\"");
    QD_TRY(writeColumns(out, result.columns, unwritable));
    QD_TRY(writeRows(
        out, result.rows,
        [&](const prepared::Value& cell) -> Status {
            const std::size_t start = out.size();
            Status written = writeTypedCell(out, cell);
            if (written.ok() || written.error() != Error::InvalidUtf8) return written;
            // A stored text that is not UTF-8 cannot be a JSON string; a
            // typed cell can still carry its bytes, as a blob.
            out.truncate(start);
            return writeTypedCell(out, prepared::Value::ofBlob(cell.bytes));
        },
        unwritable));
    writeLevel(out, level);
    return okStatus();
}

// The read error for a result that cannot be written as JSON: what the
// local interface says of it too, naming the column and how to read it.
void writeUnwritableColumn(JsonBuffer& out, std::span<const std::string_view> columns, std::size_t column) {
    // A name is cut, not refused: the message only has to point at it.
    constexpr int name_limit = 128;
    const std::string_view name = columns[column];
    const int n = int(json::utf8Prefix(name, name_limit));
    std::array<char, 4 * name_limit + 192> text;
    int length = 0;
    if (json::isUtf8(name))
        length =
            std::snprintf(text.data(), text.size(),
                          "column \"%.*s\" is not valid UTF-8 and cannot be written as JSON; "
                          "select hex(%.*s), or cast(%.*s as blob) with format typed-v1, to read its bytes",
                          n, name.data(), n, name.data(), n, name.data());
    else
        length = std::snprintf(text.data(), text.size(),
                               "the name of column %zu is not valid UTF-8 and cannot be written as JSON; "
                               "name the column with \"as\"",
                               column + 1);
    QD_ASSERT(length > 0);
    fixedError(out, "sql", {text.data(), std::min(std::size_t(length), text.size() - 1)});
}

// Everything of a read from its mutex on; true when the "not_leader" reply
// is owed.
Result<bool> readLocked(Server& server, const Request& request, Level level, bool typed, std::string_view sql,
                        std::span<const prepared::Value> values, JsonBuffer& out) {
    node::Node& n = *server.node;
    if (server.failed || server.shutdown_flag.load()) {
        fixedError(out, "unavailable", "node unavailable");
        return false;
    }
    if (level != Level::any) {
        if (Status settled = server.awaitReadFrontierLocked(); !settled.ok())
            return writeReadRefusal(server, out, settled.error());
    }
    if (request.freshness_ms && level != Level::any) {
        fixedError(out, "bad_request", "freshness_ms requires level any");
        return false;
    }
    if (level == Level::any && request.freshness_ms && !n.capabilities.votes) {
        if (!server.learner_last_contact_tick) {
            fixedError(out, "stale", "learner has not contacted a leader");
            return false;
        }
        if (server.elapsedMs(*server.learner_last_contact_tick) > *request.freshness_ms ||
            n.applied_slot < server.observed_leader_decided) {
            fixedError(out, "stale", "learner exceeds the requested freshness bound");
            return false;
        }
    }
#if defined(QUEND_PLANTED_FAULTS)
    if (level == Level::linearizable && !n.single &&
        planted_member::fault != planted_member::Fault::no_fence) {
#else
    if (level == Level::linearizable && !n.single) {
#endif
        if (Status fenced = server.awaitReadFence(); !fenced.ok()) {
            Error e = fenced.error();
            if (e != Error::Unavailable && e != Error::ReadFenceTimeout &&
                e != Error::ReadFenceLeadershipChanged)
                return e;
            // A fence that failed because the member retired or its log
            // sealed answers as the membership change, not as a lost race.
            if (e == Error::ReadFenceLeadershipChanged)
                if (auto refused = server.readRefusalLocked()) e = *refused;
            return writeReadRefusal(server, out, e);
        }
        // Writes ran while the fence waited: the query must not see one
        // that is committed on the live connection but not chosen.
        if (Status settled = server.awaitReadFrontierLocked(); !settled.ok())
            return writeReadRefusal(server, out, settled.error());
    }

    node::QueryLimits limits;
    limits.max_rows = server.options.max_query_rows;
    limits.max_bytes = server.options.max_query_bytes;
    limits.max_vm_steps = server.options.max_query_vm_steps;
    // Writes the reply, or, when a name or cell cannot be JSON text, the
    // read error naming its column in its place.
    auto reply = [&](auto& result, auto write) -> Status {
        const std::size_t start = out.size();
        std::size_t unwritable = 0;
        Status written = write(out, result, level, unwritable);
        if (!written.ok() && written.error() == Error::InvalidUtf8) {
            out.truncate(start);
            writeUnwritableColumn(out, result.columns, unwritable);
            written = okStatus();
        }
        result.deinit();
        return written;
    };
    if (typed) {
        auto result = n.queryPreparedTypedWithLimits(sql, values, limits);
        if (!result.ok()) {
            QD_TRY(writeQueryFailure(server, out, result.error()));
            return false;
        }
        QD_TRY(reply(result.value(), writeTypedReply));
        return false;
    }
    auto result = n.queryPreparedWithLimits(sql, values, limits);
    if (!result.ok()) {
        QD_TRY(writeQueryFailure(server, out, result.error()));
        return false;
    }
    QD_TRY(reply(result.value(), writeTextReply));
    return false;
}

} // namespace

std::optional<Error> Server::readRefusalLocked() const {
    if (retired || !node->log || !node->log->core.isLeader()) return Error::NotLeader;
    if (node->membership_change_pending || node->log->isReconfigured()) return Error::LogSealed;
    return std::nullopt;
}

Status Server::awaitReadFrontierLocked() {
    const std::uint64_t start = tick_count;
    bool counted = false;
    Status result = okStatus();
    frontier_waiters++;
    for (;;) {
        if (failed || shutdown_flag.load()) {
            result = Error::Unavailable;
            break;
        }
        if (auto refused = readRefusalLocked()) {
            result = *refused;
            break;
        }
        if (node->proposalFrontierSettled()) break;
        if (elapsedMs(start) > read_wait_limit_ms) {
            result = Error::LeaderNotReady;
            break;
        }
        if (!counted) {
            read_frontier_waiters++;
            counted = true;
        }
        frontier_cond.wait(mutex);
    }
    frontier_waiters--;
    if (counted) {
        QD_ASSERT(read_frontier_waiters > 0);
        // The last waiting reader hands a gate that stayed free for it to
        // the first queued writer; the gate's own release does the handing.
        if (--read_frontier_waiters == 0 && !writer_gate_busy && writer_queue_head) {
            writer_gate_busy = true;
            releaseWriterGate();
        }
    }
    return result;
}

Status Server::writeReadQueryError(JsonBuffer& out, Error error) {
    switch (error) {
    case Error::SqliteInterrupted:
        return writeErrorResponse(out, "sql", "query exceeded the SQLite VM budget");
    case Error::WriteInReadQuery:
        return writeErrorResponse(out, "sql", "statement is not read-only; use exec");
    case Error::SqliteMisuse: // a text that holds no statement, refused as a write's
        return writeErrorResponse(out, "bad_request", sqlite::core::no_statement_text);
    case Error::NoDatabaseImage:
        return writeErrorResponse(out, "sql", "no database image on this member yet");
    case Error::RoleCannotRead:
        return writeErrorResponse(out, "forbidden", "this node type does not serve SQLite reads");
    case Error::QueryResultTooLarge:
        return writeErrorResponse(out, "sql", "query exceeded the remote byte limit");
    case Error::QueryRowLimit:
        return writeErrorResponse(out, "sql", "query exceeded the remote row limit");
    default:
        break;
    }
    // Written whole here, unlike a write's, which is cut to 512 bytes.
    return writeErrorResponse(out, "sql", sqlErrorMessageLocked());
}

Status Server::runReadQuery(const Request& request, std::string_view sql,
                            std::span<const prepared::Value> values, JsonBuffer& out) {
    Level level = Level::linearizable;
    if (request.level) {
        if (*request.level == "any")
            level = Level::any;
        else if (*request.level == "leader")
            level = Level::leader;
        else if (*request.level != "linearizable") {
            fixedError(out, "bad_request", "unknown level");
            return okStatus();
        }
    }
    bool typed = false;
    if (!typedFormat(request, out, typed)) return okStatus();
    bool not_leader = false;
    {
        io::LockGuard g(mutex);
        not_leader = QD_TRY_VALUE(readLocked(*this, request, level, typed, sql, values, out));
    }
    if (not_leader) return writeNotLeader(out);
    return okStatus();
}

Status Server::opQuery(const Request& request, JsonBuffer& out) {
    if (!request.sql) {
        fixedError(out, "bad_request", "query needs sql");
        return okStatus();
    }
    if (request.sql->size() > max_query_sql) {
        fixedError(out, "too_large", "query SQL exceeds 1 MiB");
        return okStatus();
    }
    Arena arena;
    auto values = decodeWireParams(arena, request.params.value_or(std::span<const WireParam>()));
    if (!values.ok()) {
        if (values.error() == Error::OutOfMemory) return Error::OutOfMemory;
        fixedError(out, "bad_request",
                   values.error() == Error::ParameterCountMismatch ? too_many_params_message
                                                                   : "invalid params");
        return okStatus();
    }
    return runReadQuery(request, *request.sql, values.value(), out);
}

namespace {

std::string_view planRefusal(Error error) {
    switch (error) {
    case Error::NoRetriever:
        return "search needs text with fts_table, embedding with vec_table, or both";
    case Error::MissingText:
        return "fts_table requires text";
    case Error::MissingEmbedding:
        return "vec_table requires embedding";
    case Error::InvalidIdentifier:
        return "table names must be plain identifiers outside reserved namespaces";
    case Error::InvalidK:
        return "k must be between 1 and 4096";
    case Error::InvalidCandidateCount:
        return "candidate_count must be between 1 and 4096";
    case Error::InvalidEmbedding:
        return "embedding must be float32 with a dimension divisible by eight";
    case Error::InvalidMetadata:
        return "metadata needs a table and 1 to 16 plain identifier columns";
    case Error::InvalidWeight:
        return "weights must be finite and nonnegative";
    default:
        return {};
    }
}

} // namespace

Status Server::opSearch(const Request& request, JsonBuffer& out) {
    Arena arena;
    std::optional<std::span<const std::uint8_t>> embedding;
    if (request.embedding) {
        std::string_view text = *request.embedding;
        std::optional<std::size_t> n;
        if (text.size() % 4 == 0) {
            auto buffer =
                QD_TRY_VALUE(arena.array<std::uint8_t>(encoding::base64DecodedMaxSize(text.size())));
            n = encoding::base64Decode(text, buffer);
            if (n) embedding = std::span<const std::uint8_t>(buffer.first(*n));
        }
        if (!n) {
            fixedError(out, "bad_request", "embedding is not valid base64");
            return okStatus();
        }
    }
    search_api::Fusion fusion = search_api::Fusion::rrf;
    if (request.fusion && *request.fusion == "dbsf") {
        fusion = search_api::Fusion::dbsf;
    } else if (request.fusion && *request.fusion != "rrf") {
        fixedError(out, "bad_request", "unknown fusion");
        return okStatus();
    }
    search_api::Request search;
    search.fts_table = request.fts_table;
    search.vec_table = request.vec_table;
    search.text = request.text;
    search.embedding = embedding;
    search.metadata_table = request.metadata_table;
    search.metadata_id_column = request.metadata_id_column;
    search.metadata_columns = request.metadata_columns.value_or(std::span<const std::string_view>());
    search.text_weight = request.text_weight.value_or(1.0);
    search.vector_weight = request.vector_weight.value_or(1.0);
    search.k = request.k.value_or(10);
    search.candidate_count = request.candidate_count;
    search.fusion = fusion;
    auto plan = search_api::plan(search);
    if (!plan.ok()) {
        std::string_view refusal = planRefusal(plan.error());
        if (refusal.empty()) return plan.error();
        fixedError(out, "bad_request", refusal);
        return okStatus();
    }
    Status done = runReadQuery(request, plan.value().sql, plan.value().values(), out);
    plan.value().deinit();
    return done;
}

} // namespace quend::server
