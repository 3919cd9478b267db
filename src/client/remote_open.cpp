// Opening and closing a remote client: the seeds, the key file, the
// transport policy, the pool size and the first probe; then close, which
// turns every later acquire into Closed and waits for the lane and the
// slots to empty.
//
// Transport policy: TCP needs TLS, except the development mode, where a
// pre-shared key without TLS is allowed to the numeric loopback addresses
// only; a Unix socket refuses TLS (its file permissions guard it) and may
// carry a key. A key file is read before the policy is checked, so its
// own refusals (a file others may read, a short key) come first. The key
// is wiped when the remote is freed.
#include <algorithm>
#include <new>

#include "client/remote.h"

namespace quend::remote {

namespace {

bool isNumericLoopback(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

std::size_t poolSlotCount(std::size_t pool_size, std::size_t seeds) {
    if (pool_size != 0) return std::min(pool_size, max_slots);
    return std::clamp<std::size_t>(2 * seeds, 4, 32);
}

} // namespace

Result<std::unique_ptr<Remote>> Remote::open(io::Runtime& rt, const OpenOptions& options) {
    std::unique_ptr<Remote> r(new (std::nothrow) Remote(rt));
    if (!r) return Error::OutOfMemory;
    if (options.connect_timeout_ms != 0) r->connect_timeout_ms_ = options.connect_timeout_ms;
    if (options.operation_timeout_ms != 0) r->operation_timeout_ms_ = options.operation_timeout_ms;
    r->write_admission_timeout_ms_ = options.write_admission_timeout_ms;
    r->database_id_ = options.expected_database_id;

    // Seeds: copied, parsed, unique as texts, a Unix socket alone.
    if (options.seeds.empty()) return Error::NoSeeds;
    if (options.seeds.size() > max_seeds) return Error::TooManySeeds;
    bool any_unix = false;
    for (std::size_t i = 0; i < options.seeds.size(); i++) {
        const std::string_view seed = options.seeds[i];
        for (std::size_t j = 0; j < i; j++)
            if (options.seeds[j] == seed) return Error::DuplicateSeed;
        const auto copied =
            QD_TRY_VALUE(r->arena_.copy({reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()}));
        const client::Endpoint endpoint = QD_TRY_VALUE(
            client::Endpoint::parse({reinterpret_cast<const char*>(copied.data()), copied.size()}));
        any_unix = any_unix || endpoint.unix_path.has_value();
        r->endpoint_storage_[r->endpoint_count_++] = endpoint;
    }
    if (any_unix && r->endpoint_count_ > 1) return Error::UnixSeedNotAlone;

    if (options.auth_file_path != nullptr)
        r->secret_.emplace(QD_TRY_VALUE(configuration::loadSecret(rt, options.auth_file_path)));

    if (options.allow_psk_only_loopback) {
        if (any_unix) return Error::DevPskWithUnixSocket;
        if (!r->secret_) return Error::DevPskNeedsSecret;
        if (options.tls) return Error::DevPskWithTls;
        for (std::size_t i = 0; i < r->endpoint_count_; i++)
            if (!isNumericLoopback(r->endpoint_storage_[i].host)) return Error::DevPskNeedsLoopback;
    } else if (!any_unix) {
        if (!options.tls) return Error::TcpNeedsTls;
        r->tls_context_.emplace(QD_TRY_VALUE(tls::Context::initClient(*options.tls)));
    } else if (options.tls) {
        return Error::TlsWithUnixSocket;
    }

    r->transport_.connect_timeout_ms = transport_connect_timeout_ms;
    if (r->secret_) r->transport_.secret = r->secret_->bytes;
    if (r->tls_context_) r->transport_.tls = &*r->tls_context_;

    r->slot_count_ = poolSlotCount(options.pool_size, r->endpoint_count_);
    for (std::size_t i = 0; i < r->slot_count_; i++)
        r->slots_[i].remote = r.get();
    Slot& first = r->slots_[0];
    r->initSlot(first);
    QD_TRY(r->probeSlot(first));
    return r;
}

Remote::~Remote() {
    // close() has emptied the lane and the slots when any call was made;
    // the connections close with their slots, the key is wiped with it.
    QD_ASSERT(!write_gate_busy_ && write_queue_head_ == nullptr);
    for (std::size_t i = 0; i < slot_count_; i++)
        QD_ASSERT(!slots_[i].in_use);
    pending_.reset();
    for (std::size_t i = 0; i < slot_count_; i++)
        slots_[i].connection.reset();
    tls_context_.reset();
    secret_.reset();
}

void Remote::close() {
    pool_mutex_.lock();
    QD_ASSERT(!closing_);
    closing_ = true;
    pool_cond_.broadcast();
    write_cond_.broadcast();
    for (;;) {
        bool busy = write_gate_busy_ || write_queue_head_ != nullptr;
        for (std::size_t i = 0; i < slot_count_ && !busy; i++)
            busy = slots_[i].in_use;
        if (!busy) break;
        pool_cond_.wait(pool_mutex_);
    }
    pool_mutex_.unlock();
}

std::uint64_t Remote::elapsedMs(std::uint64_t start_nanos) const {
    const std::uint64_t now = rt_->monotonicNanos();
    return now > start_nanos ? (now - start_nanos) / 1000000 : 0;
}

} // namespace quend::remote
