// The write road: the first-in-first-out lane, the remote's one session,
// driving one write to a known outcome, and the pending write that a write
// of unknown outcome leaves behind.
//
// Lane: tickets live on the waiting writers' stacks in a queue under
// pool_mutex; a release hands the gate straight to the oldest ticket, so a
// writer arriving while one waits queues behind it. With an admission limit
// the waiter polls every 10 ms instead of waiting on write_cond.
//
// Settling a write: once its request may have reached a member (the
// cluster client wrote it on some connection), only a success or a refusal
// that proves it did not run settles it; every other outcome, "internal"
// included, is retried with the identical bytes and then left pending, and
// the sequence stays reserved for it. Before any send, a local refusal
// (another database, a member without typed-v1, a request too large for
// one frame) ends the write and frees its sequence.
#include "client/remote.h"

namespace quend::remote {

namespace {

constexpr std::string_view session_request = R"({"op":"session"})";

// Refusals that come back to be tried again; "internal" may follow a commit
// whose reply was lost, so it is resent too.
bool writeRetryable(std::string_view code) {
    return code == "timeout" || code == "ambiguous" || code == "retry" || code == "unavailable" ||
           code == "internal";
}

// Refusals after which the write certainly did not run.
bool writeSettles(std::string_view code) {
    return code == "sql" || code == "session" || code == "bad_request" || code == "forbidden" ||
           code == "too_large";
}

bool sessionRetryable(std::string_view code) {
    return code == "timeout" || code == "ambiguous" || code == "retry" || code == "unavailable";
}

// Errors that no retry on the same slot can change.
bool fatalLocal(Error e) {
    return e == Error::DatabaseMismatch || e == Error::TypedV1Unsupported || e == Error::RequestTooLarge;
}

// An answer's parts the write road reads; `usable` is false when the answer
// is not JSON, has no "ok", or says false without an "error" text.
struct Answer {
    bool usable = false;
    bool ok = false;
    std::string_view error;
    std::optional<std::string_view> message;
    ExecInfo info;
    std::optional<std::uint64_t> session_id;
};

// Parses `body` into `answer`; views point into `doc`.
void readAnswer(std::span<const std::uint8_t> body, std::optional<json::Document>& doc, Answer& answer) {
    auto parsed = json::Document::parseText({reinterpret_cast<const char*>(body.data()), body.size()});
    if (!parsed.ok()) return;
    doc.emplace(std::move(parsed.value()));
    const json::Object root = doc->root();
    const auto ok = root.find("ok");
    if (!ok || !ok->boolean().ok()) return;
    answer.ok = ok->boolean().value();
    if (answer.ok) {
        answer.usable = true;
        if (const auto v = root.find("changes"); v && v->i64().ok()) answer.info.changes = v->i64().value();
        if (const auto v = root.find("last_insert_rowid"); v && v->i64().ok())
            answer.info.last_insert_rowid = v->i64().value();
        if (const auto v = root.find("replayed"); v && v->boolean().ok())
            answer.info.replayed = v->boolean().value();
        if (const auto v = root.find("session_id"); v && v->u64().ok()) answer.session_id = v->u64().value();
        return;
    }
    const auto error = root.find("error");
    if (!error || !error->string().ok()) return;
    answer.usable = true;
    answer.error = error->string().value();
    if (const auto m = root.find("message"); m && m->string().ok()) answer.message = m->string().value();
}

} // namespace

Status Remote::acquireWriteLane() {
    io::LockGuard held(pool_mutex_);
    if (closing_) return Error::Closed;
    if (!write_gate_busy_ && write_queue_head_ == nullptr) {
        write_gate_busy_ = true;
        return okStatus();
    }
    WriteTicket ticket;
    if (write_queue_tail_)
        write_queue_tail_->next = &ticket;
    else
        write_queue_head_ = &ticket;
    write_queue_tail_ = &ticket;
    const std::uint64_t queued = rt_->monotonicNanos();
    const auto unlink = [&] {
        WriteTicket** at = &write_queue_head_;
        WriteTicket* previous = nullptr;
        while (*at != &ticket) {
            previous = *at;
            at = &(*at)->next;
        }
        *at = ticket.next;
        if (write_queue_tail_ == &ticket) write_queue_tail_ = previous;
        pool_cond_.broadcast();
    };
    while (!ticket.granted) {
        if (closing_) {
            unlink();
            return Error::Closed;
        }
        if (write_admission_timeout_ms_ == 0) {
            write_cond_.wait(pool_mutex_);
            continue;
        }
        if (elapsedMs(queued) >= write_admission_timeout_ms_) {
            unlink();
            return Error::WriteQueueTimeout;
        }
        pool_mutex_.unlock();
        rt_->sleepMillis(admission_poll_ms);
        pool_mutex_.lock();
    }
    return okStatus();
}

void Remote::releaseWriteLane() {
    io::LockGuard held(pool_mutex_);
    QD_ASSERT(write_gate_busy_);
    if (write_queue_head_ != nullptr && !closing_) {
        WriteTicket* first = write_queue_head_;
        write_queue_head_ = first->next;
        if (write_queue_head_ == nullptr) write_queue_tail_ = nullptr;
        first->granted = true;
    } else {
        write_gate_busy_ = false;
    }
    write_cond_.broadcast();
    pool_cond_.broadcast();
}

Status Remote::ensureSession(Slot& slot, ServerError& server) {
    if (session_id_) return okStatus();
    const std::uint64_t start = rt_->monotonicNanos();
    for (;;) {
        auto called = slot.connection->call(textBytes(session_request), true);
        if (!called.ok() && fatalLocal(called.error())) return called.error();
        if (called.ok()) {
            std::optional<json::Document> doc;
            Answer answer;
            readAnswer(called.value().body.span(), doc, answer);
            if (answer.usable && answer.ok && answer.session_id) {
                session_id_ = answer.session_id;
                return okStatus();
            }
            if (answer.usable && !answer.ok && !sessionRetryable(answer.error)) {
                server.record(answer.error, answer.message);
                return Error::ServerRejected;
            }
        }
        if (elapsedMs(start) >= operation_timeout_ms_) return Error::Timeout;
        rt_->sleepMillis(retry_pause_ms);
    }
}

Result<ExecInfo> Remote::driveWrite(Slot& slot, const Request& request, bool maybe_sent,
                                    ServerError& server) {
    const std::uint64_t start = rt_->monotonicNanos();
    for (;;) {
        auto called = slot.connection->call(request.span(), true);
        maybe_sent = maybe_sent || slot.connection->requestSent();
        if (!called.ok() && fatalLocal(called.error())) {
            if (maybe_sent) return Error::WriteUnresolved;
            return called.error();
        }
        if (called.ok()) {
            std::optional<json::Document> doc;
            Answer answer;
            readAnswer(called.value().body.span(), doc, answer);
            if (answer.usable && answer.ok) return answer.info;
            if (answer.usable && writeSettles(answer.error)) {
                server.record(answer.error, answer.message);
                return Error::ServerRejected;
            }
            // A refusal that neither settles the write nor may change on a
            // resend: the write stays pending at once.
            if (answer.usable && !writeRetryable(answer.error)) return Error::WriteUnresolved;
        }
        if (elapsedMs(start) >= operation_timeout_ms_) return Error::WriteUnresolved;
        rt_->sleepMillis(retry_pause_ms);
    }
}

Result<ExecInfo> Remote::driveNewWrite(const Request& prefix, ServerError& server) {
    QD_TRY(acquireWriteLane());
    LaneHold lane{*this};
    if (pending_) return Error::WritePending;
    Slot* slot = QD_TRY_VALUE(acquire(AcquireKind::write));
    SlotHold hold{*this, *slot};
    QD_TRY(probeSlot(*slot));
    QD_TRY(ensureSession(*slot, server));
    Request request = QD_TRY_VALUE(finishExecRequest(prefix, *session_id_, next_sequence_));
    auto driven = driveWrite(*slot, request, false, server);
    if (driven.ok()) {
        next_sequence_++;
        return driven;
    }
    if (driven.error() == Error::WriteUnresolved) {
        pending_.emplace(Pending{next_sequence_, std::move(request)});
        return Error::WritePending;
    }
    return driven.error();
}

Result<ExecInfo> Remote::exec(std::string_view sql, std::span<const Value> params, ServerError& server) {
    const Request prefix = QD_TRY_VALUE(buildExecPrefix(sql, params));
    return driveNewWrite(prefix, server);
}

Result<ExecInfo> Remote::execBatch(std::string_view sql, std::span<const Row> rows, ServerError& server) {
    const Request prefix = QD_TRY_VALUE(buildExecBatchPrefix(sql, rows));
    return driveNewWrite(prefix, server);
}

Result<ExecInfo> Remote::resolvePending(ServerError& server) {
    QD_TRY(acquireWriteLane());
    LaneHold lane{*this};
    if (!pending_) return Error::NoPendingWrite;
    Slot* slot = QD_TRY_VALUE(acquire(AcquireKind::write));
    SlotHold hold{*this, *slot};
    // Whatever fails here, the write may have run: it stays pending.
    if (Status probed = probeSlot(*slot); !probed.ok()) return Error::WritePending;
    auto driven = driveWrite(*slot, pending_->request, true, server);
    if (driven.ok()) {
        QD_ASSERT(pending_->sequence == next_sequence_);
        next_sequence_++;
        pending_.reset();
        return driven;
    }
    if (driven.error() == Error::ServerRejected) {
        pending_.reset();
        return Error::ServerRejected;
    }
    return Error::WritePending;
}

} // namespace quend::remote
