// The write operations of a member: "exec", "session",
// "enable-search-feature" and "expire-sessions", and the one road all of
// them (and the bootstrap of the internal tables) take through `runWrite`.
//
// One write at a time: a first-in-first-out gate admits the next writer only
// when the holder leaves, and a newcomer queues whenever anyone is queued,
// so grants follow arrival. The gate is held from its grant until the reply
// is decided, and every exit after the grant releases it exactly once,
// before the server mutex is unlocked. The holder is the only request that
// registers a write waiter, so there is never more than one.
//
// Two limits, each more than 10 s of server time (counted in ticks): the
// gate and the leader frontier together, from the tick at which the request
// took the mutex (the write never ran: "timeout" with "queued" true); and
// the commit wait, from the tick its waiter was registered (the batch was
// proposed and may still commit). Every wait is a condition wait on the
// server mutex that the tick thread wakes once per tick, so each limit and
// the failure and stop flags are looked at again at least that often.
//
// A refusal of a write with a session frees its sequence for the client's
// next write, so it must rest on an image that holds every chosen slot: it
// is answered only after a read fence proved this member still leads.
//
// Failures reach the client through one table, written after the mutex is
// released; the SQL error text is copied under the mutex first, since the
// next write clears what the node saved.
#include <charconv>

#include "platform/failpoint.h"
#include "server/server.h"

namespace quend::server {

namespace {

inline constexpr std::uint64_t write_limit_ms = 10000;
inline constexpr std::size_t max_param_batch_rows = 1024;

inline constexpr std::string_view queued_timeout_reply =
    R"({"ok":false,"error":"timeout","queued":true,"message":"write queue wait expired before execution"})";

template <class T> void appendInteger(JsonBuffer& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append({buf, std::size_t(r.ptr - buf)});
}

void appendBool(JsonBuffer& out, bool v) { out.append(v ? "true" : "false"); }

// A statement cut short by the member's time limit was rolled back like any
// failed one: it answers as SQL, with the text that names the limit.
bool isSqlError(Error error) {
    return error == Error::SqliteError || error == Error::SqliteBusy || error == Error::SqliteInterrupted;
}

// The caller's own mistakes, found before the write's transaction could
// commit (it is rolled back, or was never begun): answered as a refusal
// that tells the client the write never ran, never as "internal", which a
// client must take for a write that may have run.
bool isCallerMistake(Error error) {
    switch (error) {
    case Error::ParameterCountMismatch:
    case Error::SqliteMisuse: // a text that holds no statement
    case Error::StatementTooLong:
    case Error::CaptureContractViolated:
        return true;
    default:
        return false;
    }
}

// Adapts a callable over the node to runWrite's context and function.
template <class F> Server::WriteAction actionOf(F& action, bool idempotent = false) {
    return Server::WriteAction{&action,
                               [](void* context, node::Node& node) -> Result<node::ExecResult> {
                                   return (*static_cast<F*>(context))(node);
                               },
                               idempotent};
}

// A refusal of a write with a session that the client takes as proof the
// write never ran, so that its sequence goes to the client's next write.
// Each is read from this member's image.
bool freesSequence(Error error) {
    return error == Error::UnknownSession || error == Error::SequenceGap || error == Error::ResultExpired ||
           isSqlError(error) || isCallerMistake(error);
}

} // namespace

// --- the gate

Status Server::acquireWriterGate(std::uint64_t start_tick) {
    // The holder hands the gate straight to the head of the queue, so a
    // queue is left behind a free gate only while readers wait at the
    // leader frontier: no write is granted then, so that the frontier they
    // wait for settles, and the last of them hands the gate on.
    QD_ASSERT(writer_gate_busy || writer_queue_head == nullptr || read_frontier_waiters > 0);
    if (!writer_gate_busy && writer_queue_head == nullptr && read_frontier_waiters == 0) {
        writer_gate_busy = true;
        return okStatus();
    }
    WriterTicket ticket;
    if (writer_queue_tail)
        writer_queue_tail->next = &ticket;
    else
        writer_queue_head = &ticket;
    writer_queue_tail = &ticket;
    // Each pass follows a wake; the time limit ends the loop within 10 s of
    // ticks, since every tick wakes it.
    for (;;) {
        if (ticket.granted) return okStatus();
        if (failed || shutdown_flag.load()) {
            removeWriterTicket(ticket);
            return Error::Unavailable;
        }
        if (elapsedMs(start_tick) > write_limit_ms) {
            removeWriterTicket(ticket);
            return Error::OpTimeoutQueued;
        }
        writer_cond.wait(mutex);
    }
}

void Server::removeWriterTicket(WriterTicket& ticket) {
    WriterTicket* previous = nullptr;
    for (WriterTicket* t = writer_queue_head; t != nullptr; previous = t, t = t->next) {
        if (t != &ticket) continue;
        (previous ? previous->next : writer_queue_head) = t->next;
        if (writer_queue_tail == t) writer_queue_tail = previous;
        t->next = nullptr;
        return;
    }
    QD_ASSERT(false && "a waiting ticket is always linked");
}

void Server::releaseWriterGate() {
    QD_ASSERT(writer_gate_busy);
    if (read_frontier_waiters > 0) {
        writer_gate_busy = false;
    } else if (WriterTicket* head = writer_queue_head) {
        writer_queue_head = head->next;
        if (writer_queue_head == nullptr) writer_queue_tail = nullptr;
        head->next = nullptr;
        head->granted = true;
    } else {
        writer_gate_busy = false;
    }
    writer_cond.broadcast();
}

// --- the waits

Status Server::awaitLeaderFrontier(std::uint64_t start_tick) {
    frontier_waiters++;
    Status outcome = okStatus();
    // Bounded as the gate's loop: every tick wakes it until the limit.
    for (;;) {
        if (failed || shutdown_flag.load()) {
            outcome = Error::Unavailable;
        } else if (!node->log || !node->log->core.isLeader()) {
            outcome = Error::NotLeader;
        } else if (node->proposalFrontierSettled()) {
            break;
        } else if (elapsedMs(start_tick) > write_limit_ms) {
            outcome = Error::OpTimeoutQueued;
        } else {
            frontier_cond.wait(mutex);
            continue;
        }
        break;
    }
    frontier_waiters--;
    return outcome;
}

} // namespace quend::server

namespace quend::server_waiters {

Status WriteWaiter::awaitOutcome(server::Server& server, std::uint64_t start_tick) {
    // Bounded as the gate's loop: every tick wakes it until the limit.
    while (outcome == WriteOutcome::pending) {
        // The batch may still be chosen after this member stops answering.
        if (server.failed || server.shutdown_flag.load()) return Error::Ambiguous;
        if (server.elapsedMs(start_tick) > server::write_limit_ms) return Error::OpTimeout;
        cond.wait(server.mutex);
    }
    return outcome == WriteOutcome::committed ? okStatus() : Status(Error::Ambiguous);
}

} // namespace quend::server_waiters

namespace quend::server {

// --- the shared road

// A member that still takes itself for the leader after a partition healed
// passes the gate and the frontier with an image far behind the chosen log:
// it would call a resent write's sequence a gap, or fail its statement on
// rows long changed, and the client, told that the write never ran, would
// give the sequence to its next write, which the true leader then answers
// from the stored result of the first. Such a refusal goes out only once a
// read fence proved that this member still leads (its image then holds
// every chosen slot); otherwise the client is sent on to retry.
Status Server::confirmLeadership() {
    Status fenced = awaitReadFence();
    if (fenced.ok()) return okStatus();
    if (fenced.error() == Error::ReadFenceLeadershipChanged) return Error::NotLeader;
    if (fenced.error() == Error::ReadFenceTimeout) return Error::OpTimeout;
    return fenced.error();
}

// The slot alone cannot tell an applied write from one whose slot another
// batch took (its capture dropped, the image marked for a rebuild): both
// leave no pending batch and an applied slot at or past the write's.
Status Server::settledWriteOutcome(std::optional<U128> proposed, std::uint64_t slot) const {
    if (node->applied_slot < slot) return Error::Ambiguous;
    if (proposed && node->batchAtSlot(slot) != proposed) return Error::Ambiguous;
    return okStatus();
}

namespace {

// Steps 3 to 12 of a write, with the lock and the gate held; the caller
// releases the gate whatever the outcome.
Result<node::ExecResult> runGated(Server& s, Server::WriteAction action, std::uint64_t start_tick,
                                  Server::SqlErrorText& sql_text) {
    node::Node& n = *s.node;
    if (s.failed || s.shutdown_flag.load()) return Error::Unavailable;
    if (!n.log || !n.log->core.isLeader()) return Error::NotLeader;
    if (n.membership_change_pending || n.log->stop_sign || n.log->stop_pending) return Error::LogSealed;
    QD_TRY(s.awaitLeaderFrontier(start_tick));
    if (!n.ensureWriter().ok()) return Error::Unavailable;

    auto result = action.run(action.context, n);
    const std::optional<U128> proposed = n.pendingBatchId();
    if (!result.ok()) {
        // A statement the host's stop cut short never ran: another member may
        // take the write.
        const Error e = result.error() == Error::SqliteInterrupted && n.statement_bounds.stopping()
                            ? Error::Unavailable
                            : result.error();
        // Before the resync closes the connection whose message it may be.
        if (isSqlError(e)) sql_text = s.sqlErrorTextLocked();
        if (n.needs_resync && !n.fatal_storage_error) {
            if (Status resynced = n.resyncImage(); !resynced.ok()) s.failLocked(resynced.error());
        }
        if (n.fatal_storage_error) s.failLocked(e);
        if (action.idempotent && freesSequence(e) && !n.single && !s.failed) QD_TRY(s.confirmLeadership());
        return e;
    }
    if (result->replayed) return result;
    if (n.single) {
        // A lone voter chose and applied its own batch inside the action.
        failpoint::hit("before_client_reply");
        return result;
    }
    s.pump();
    if (std::optional<U128> pending = n.pendingBatchId()) {
        server_waiters::WriteWaiter waiter;
        waiter.batch_id = *pending;
        waiter.slot = result->slot;
        s.write_waiter = &waiter;
        s.pump();
        Status committed = waiter.awaitOutcome(s, s.tick_count);
        if (committed.ok()) failpoint::hit("before_client_reply");
        if (s.write_waiter == &waiter) s.write_waiter = nullptr;
        if (!committed.ok()) return committed.error();
        return result;
    }
    QD_TRY(s.settledWriteOutcome(proposed, result->slot));
    failpoint::hit("before_client_reply");
    return result;
}

} // namespace

Result<node::ExecResult> Server::runWrite(WriteAction action, SqlErrorText& sql_text) {
    io::LockGuard held(mutex);
    if (failed || shutdown_flag.load()) return Error::Unavailable;
    const std::uint64_t start_tick = tick_count;
    QD_TRY(acquireWriterGate(start_tick));
    auto result = runGated(*this, action, start_tick, sql_text);
    releaseWriterGate();
    return result;
}

Result<bool> Server::ensureSchemaForWrite(JsonBuffer& out) {
    bool leads = false;
    {
        io::LockGuard held(mutex);
        auto ready = node->schemaReady();
        if (ready.ok() && ready.value()) return true;
        leads = node->log && node->log->core.isLeader();
    }
    if (!leads) {
        QD_TRY(writeNotLeader(out));
        return false;
    }
    auto bootstrap = [](node::Node& n) { return n.bootstrapSchemaIfMissing(); };
    SqlErrorText sql_text;
    auto done = runWrite(actionOf(bootstrap), sql_text);
    if (done.ok()) return true;
    QD_TRY(writeWriteError(out, done.error(), &sql_text));
    return false;
}

// --- replies

std::string_view Server::sqlErrorMessageLocked() const {
    if (node->saved_error_len != 0) return node->savedError();
    const char* message = node->db_open ? node->db.errmsg() : nullptr;
    return message ? std::string_view(message) : std::string_view("no live database connection");
}

Server::SqlErrorText Server::sqlErrorTextLocked() const {
    std::string_view text = sqlErrorMessageLocked();
    SqlErrorText out;
    out.len = json::utf8Prefix(text, out.bytes.size());
    std::copy_n(text.data(), out.len, out.bytes.data());
    return out;
}

Status Server::writeWriteError(JsonBuffer& out, Error error, const SqlErrorText* sql_text) {
    struct Row {
        Error error;
        std::string_view code;
        std::string_view message;
    };
    static constexpr Row rows[] = {
        {Error::Unavailable, "unavailable", "node unavailable"},
        {Error::StorageFailed, "unavailable", "durable storage failed; node stopped"},
        {Error::RecoveryRetentionExceeded, "unavailable",
         "journal storage ceiling reached; awaiting trim or capacity"},
        {Error::LogSealed, "retry", "membership change in progress"},
        {Error::LeaderNotReady, "retry", "leader is still applying inherited slots"},
        {Error::LeaderCatchingUp, "retry", "leader is still applying inherited slots"},
        {Error::TransactionTooLarge, "too_large", "transaction payload exceeds the 64 MiB wire limit"},
        {Error::Ambiguous, "ambiguous", "write fate unknown; retry idempotently"},
        {Error::OpTimeout, "timeout", "operation timed out"},
        {Error::SqliteMisuse, "bad_request", sqlite::core::no_statement_text},
    };
    if (error == Error::NotLeader) return writeNotLeader(out);
    if (error == Error::OpTimeoutQueued) {
        out.append(queued_timeout_reply);
        return okStatus();
    }
    if (isSqlError(error)) {
        SqlErrorText now;
        if (!sql_text) {
            io::LockGuard held(mutex);
            now = sqlErrorTextLocked();
            sql_text = &now;
        }
        return writeErrorResponse(out, "sql", sql_text->view());
    }
    for (const Row& row : rows)
        if (row.error == error) return writeErrorResponse(out, row.code, row.message);
    if (isCallerMistake(error)) return writeErrorResponse(out, "bad_request", errorName(error));
    const bool session =
        error == Error::UnknownSession || error == Error::SequenceGap || error == Error::ResultExpired;
    return writeErrorResponse(out, session ? "session" : "internal", errorName(error));
}

Status Server::writeTypedExecResponse(JsonBuffer& out, const node::ExecResult& result) {
    out.append(R"({"ok":true,"format":"typed-v1","changes":)");
    appendInteger(out, result.changes);
    out.append(R"(,"slot":)");
    appendInteger(out, result.slot);
    out.append(R"(,"replayed":)");
    appendBool(out, result.replayed);
    if (result.last_insert_rowid) {
        out.append(R"(,"last_insert_rowid":)");
        appendInteger(out, *result.last_insert_rowid);
    }
    out.push('}');
    return okStatus();
}

namespace {

// A write's outcome as the client sees it: the error reply, or nothing and
// the caller writes its success reply.
Result<bool> answeredWithError(Server& s, JsonBuffer& out, const Result<node::ExecResult>& result,
                               const Server::SqlErrorText& sql_text) {
    if (result.ok()) return false;
    QD_TRY(s.writeWriteError(out, result.error(), &sql_text));
    return true;
}

void writeRawExecResponse(JsonBuffer& out, const node::ExecResult& result) {
    out.append(R"({"ok":true,"changes":)");
    appendInteger(out, result.changes);
    out.append(R"(,"slot":)");
    appendInteger(out, result.slot);
    out.append(R"(,"replayed":)");
    appendBool(out, result.replayed);
    out.push('}');
}

// The session and sequence of an idempotent write, when the request has them.
struct Idempotency {
    std::uint64_t session = 0;
    std::uint64_t sequence = 0;
};

// `sql` is followed by a NUL, as every string of a parsed request is.
Result<node::ExecResult> execRaw(Server& s, std::string_view sql, std::optional<Idempotency> idempotent,
                                 Server::SqlErrorText& sql_text) {
    auto action = [&](node::Node& n) -> Result<node::ExecResult> {
        if (idempotent) return n.execIdempotent(sql.data(), idempotent->session, idempotent->sequence);
        return n.exec(sql.data());
    };
    return s.runWrite(actionOf(action, idempotent.has_value()), sql_text);
}

Result<node::ExecResult> opExecTyped(Server& s, std::string_view sql, std::span<const prepared::Value> values,
                                     std::optional<Idempotency> idempotent, Server::SqlErrorText& sql_text) {
    const prepared::Statement statement{sql, values};
    auto action = [&](node::Node& n) -> Result<node::ExecResult> {
        if (idempotent) return n.execIdempotentPrepared(statement, idempotent->session, idempotent->sequence);
        node::WriteCapture capture;
        node::ExecResult result = QD_TRY_VALUE(n.execPreparedResult(statement, capture));
        result.last_insert_rowid = capture.last_insert_rowid;
        return result;
    };
    return s.runWrite(actionOf(action, idempotent.has_value()), sql_text);
}

Result<node::ExecResult> opExecTypedBatch(Server& s, std::string_view sql,
                                          std::span<const std::vector<prepared::Value>> rows,
                                          std::optional<Idempotency> idempotent,
                                          Server::SqlErrorText& sql_text) {
    auto action = [&](node::Node& n) -> Result<node::ExecResult> {
        if (idempotent)
            return n.execIdempotentPreparedBatch(sql, rows, idempotent->session, idempotent->sequence);
        return n.execPreparedBatch(sql, rows);
    };
    return s.runWrite(actionOf(action, idempotent.has_value()), sql_text);
}

Status badRequest(JsonBuffer& out, std::string_view message) {
    return writeErrorResponse(out, "bad_request", message);
}

} // namespace

// --- the operations

Status Server::opExec(const Request& request, JsonBuffer& out) {
    if (!request.sql) return badRequest(out, "exec needs sql");
    if (request.session.has_value() != request.sequence.has_value())
        return badRequest(out, "session and sequence go together");
    bool typed = false;
    if (!typedFormat(request, out, typed)) return okStatus();
    // Run where the request holds it: a copy would double a large text.
    const std::string_view sql = *request.sql;
    if (!QD_TRY_VALUE(ensureSchemaForWrite(out))) return okStatus();

    std::optional<Idempotency> idempotent;
    if (request.session) idempotent = Idempotency{*request.session, *request.sequence};
    SqlErrorText sql_text;
    if (!typed) {
        auto result = execRaw(*this, sql, idempotent, sql_text);
        if (!QD_TRY_VALUE(answeredWithError(*this, out, result, sql_text)))
            writeRawExecResponse(out, *result);
        return okStatus();
    }

    if (request.params && request.param_batch)
        return badRequest(out, "params and param_batch are mutually exclusive");
    Arena arena;
    Result<node::ExecResult> result = Error::Unavailable;
    if (request.param_batch) {
        const auto batch = *request.param_batch;
        if (batch.empty()) return badRequest(out, "param_batch is empty");
        if (batch.size() > max_param_batch_rows)
            return badRequest(out, "param_batch exceeds the statement limit");
        std::vector<std::vector<prepared::Value>> rows;
        rows.reserve(batch.size());
        for (const WireRow& row : batch) {
            auto values = decodeWireParams(arena, request.row(row));
            if (!values.ok() && values.error() == Error::BadParam) return badRequest(out, "invalid params");
            if (!values.ok() && values.error() == Error::ParameterCountMismatch)
                return badRequest(out, too_many_params_message);
            rows.push_back(QD_TRY_VALUE(std::move(values)));
        }
        result = opExecTypedBatch(*this, sql, rows, idempotent, sql_text);
    } else {
        auto values = decodeWireParams(arena, request.params.value_or(std::span<const WireParam>()));
        if (!values.ok() && values.error() == Error::BadParam) return badRequest(out, "invalid params");
        if (!values.ok() && values.error() == Error::ParameterCountMismatch)
            return badRequest(out, too_many_params_message);
        const auto decoded = QD_TRY_VALUE(std::move(values));
        result = opExecTyped(*this, sql, decoded, idempotent, sql_text);
    }
    if (!QD_TRY_VALUE(answeredWithError(*this, out, result, sql_text)))
        QD_TRY(writeTypedExecResponse(out, *result));
    return okStatus();
}

Status Server::opSession(const Request&, JsonBuffer& out) {
    if (!QD_TRY_VALUE(ensureSchemaForWrite(out))) return okStatus();
    std::uint64_t session_id = 0;
    auto action = [&](node::Node& n) -> Result<node::ExecResult> {
        session_id = QD_TRY_VALUE(n.openSession());
        // The session's row went in as an ordinary write; its slot is the
        // one the commit wait needs.
        return n.last_append;
    };
    SqlErrorText sql_text;
    auto result = runWrite(actionOf(action), sql_text);
    if (QD_TRY_VALUE(answeredWithError(*this, out, result, sql_text))) return okStatus();
    out.append(R"({"ok":true,"session_id":)");
    appendInteger(out, session_id);
    out.push('}');
    return okStatus();
}

Status Server::opEnableSearchFeature(const Request&, JsonBuffer& out) {
    if (!QD_TRY_VALUE(ensureSchemaForWrite(out))) return okStatus();
    auto action = [](node::Node& n) -> Result<node::ExecResult> {
        node::ExecResult result = QD_TRY_VALUE(
            n.writeTransaction(guard::Scope::internal,
                               "insert into __quend_meta(key, value) values ('search_feature_version', '1') "
                               "on conflict(key) do nothing",
                               std::nullopt));
        n.search_feature_version = 1;
        return result;
    };
    SqlErrorText sql_text;
    auto result = runWrite(actionOf(action), sql_text);
    if (QD_TRY_VALUE(answeredWithError(*this, out, result, sql_text))) return okStatus();
    out.append(R"({"ok":true,"slot":)");
    appendInteger(out, result->slot);
    out.append(R"(,"search_feature_version":1})");
    return okStatus();
}

Status Server::opExpireSessions(const Request& request, JsonBuffer& out) {
    if (!request.retain) return badRequest(out, "expire-sessions needs retain");
    if (!QD_TRY_VALUE(ensureSchemaForWrite(out))) return okStatus();
    const std::uint64_t retain = *request.retain;
    auto action = [retain](node::Node& n) { return n.expireSessions(retain); };
    SqlErrorText sql_text;
    auto result = runWrite(actionOf(action), sql_text);
    if (QD_TRY_VALUE(answeredWithError(*this, out, result, sql_text))) return okStatus();
    out.append(R"({"ok":true,"expired":)");
    appendInteger(out, result->changes);
    out.push('}');
    return okStatus();
}

} // namespace quend::server
