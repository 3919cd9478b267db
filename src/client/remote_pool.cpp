// The pool: which slot a call gets, the identity probe of a slot and of
// every new connection it makes, and the reads that use a slot.
//
// Slot choice happens under pool_mutex and never touches the network: a
// slot taken for the first time only gets its cluster client object; its
// first connection is made by the call that needs it. A read kind scans the
// read slots round-robin; read_any waits when all are busy, read_leader
// falls back to slot 0. Close wakes every waiter, which then fails with
// Closed.
//
// Identity: a slot is probed once before its first use ("status" without
// redirects, retried every 50 ms within connect_timeout_ms; a member without
// typed-v1 or of another database ends it at once), and every new
// connection a slot's cluster client opens later, after a rotation or a
// redirect, is checked by the connect hook before its first request: a
// mismatch closes that connection and fails the call with DatabaseMismatch.
#include "client/remote.h"

namespace quend::remote {

namespace {

constexpr std::string_view status_request = R"({"op":"status"})";

} // namespace

void Remote::initSlot(Slot& slot) {
    if (slot.initialized) return;
    slot.connection.emplace(
        *rt_, std::span<const client::Endpoint>(endpoint_storage_.data(), endpoint_count_), transport_);
    slot.connection->setConnectHook({&slot, &Remote::hookProbe});
    slot.initialized = true;
}

Result<Slot*> Remote::acquire(AcquireKind kind) {
    io::LockGuard held(pool_mutex_);
    for (;;) {
        if (closing_) return Error::Closed;
        const std::size_t n = slot_count_;
        bool fall_back = kind == AcquireKind::write || n == 1;
        if (!fall_back) {
            for (std::size_t i = 0; i < n - 1; i++) {
                Slot& slot = slots_[1 + (next_read_slot_ + i) % (n - 1)];
                if (slot.in_use) continue;
                next_read_slot_ = (next_read_slot_ + i + 1) % (n - 1);
                slot.in_use = true;
                initSlot(slot);
                return &slot;
            }
            fall_back = kind == AcquireKind::read_leader;
        }
        if (fall_back && !slots_[0].in_use) {
            slots_[0].in_use = true;
            initSlot(slots_[0]);
            return &slots_[0];
        }
        pool_cond_.wait(pool_mutex_);
    }
}

void Remote::release(Slot& slot) {
    io::LockGuard held(pool_mutex_);
    QD_ASSERT(slot.in_use);
    slot.in_use = false;
    pool_cond_.broadcast();
}

Status Remote::checkIdentity(std::span<const std::uint8_t> status_body) {
    const U128 id = QD_TRY_VALUE(statusIdentity(status_body));
    io::LockGuard held(identity_mutex_);
    if (database_id_ && *database_id_ != id) return Error::DatabaseMismatch;
    database_id_ = id;
    return okStatus();
}

Status Remote::hookProbe(void* context, client::Connection& connection) {
    Slot& slot = *static_cast<Slot*>(context);
    const wire::Bytes answer = QD_TRY_VALUE(connection.call(textBytes(status_request)));
    return slot.remote->checkIdentity(answer.span());
}

Status Remote::probeOnce(Slot& slot) {
    const client::CallResult answer = QD_TRY_VALUE(slot.connection->call(textBytes(status_request), false));
    return checkIdentity(answer.body.span());
}

Status Remote::probeSlot(Slot& slot) {
    if (slot.probed) return okStatus();
    const std::uint64_t start = rt_->monotonicNanos();
    for (;;) {
        const Status probed = probeOnce(slot);
        if (probed.ok()) {
            slot.probed = true;
            return okStatus();
        }
        if (probed.error() == Error::TypedV1Unsupported || probed.error() == Error::DatabaseMismatch ||
            elapsedMs(start) >= connect_timeout_ms_) {
            slot.connection->disconnect();
            return probed.error();
        }
        rt_->sleepMillis(retry_pause_ms);
    }
}

Result<TypedResult> Remote::query(const Request& request, Level level, ServerError& server) {
    Slot* slot =
        QD_TRY_VALUE(acquire(level == Level::any ? AcquireKind::read_any : AcquireKind::read_leader));
    wire::Bytes body;
    {
        SlotHold hold{*this, *slot};
        QD_TRY(probeSlot(*slot));
        client::CallResult answer = QD_TRY_VALUE(slot->connection->call(request.span(), level != Level::any));
        body = std::move(answer.body);
    }
    return parseTypedQuery(body.span(), server);
}

Result<wire::Bytes> Remote::statusJson() {
    Slot* slot = QD_TRY_VALUE(acquire(AcquireKind::read_leader));
    SlotHold hold{*this, *slot};
    QD_TRY(probeSlot(*slot));
    client::CallResult answer = QD_TRY_VALUE(slot->connection->call(textBytes(status_request), false));
    return std::move(answer.body);
}

} // namespace quend::remote
