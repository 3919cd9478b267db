// Remote handles: open and close, the last error, and the one mapping of
// remote client errors onto codes, categories and texts.
//
// A handle owns its I/O runtime and the remote client. A failed open has no
// handle, so it returns only a code. A member's refusal reaches the mapping
// with the call's own code and message, never through the client, so two
// threads failing calls at once each get their own code; the text and the
// category are then written together under the handle's last-error lock.
//
// Close sets the client's closing flag (later calls fail with Closed), waits
// for the lane and the slots, then for every call still inside a handle
// function to leave, and only then frees the client (its key wiped), the
// runtime and the handle.
#include <cstdlib>
#include <new>

#include "capi/capi.h"

namespace quend::capi {

RemoteCall::RemoteCall(RemoteHandle& handle) : handle_(handle) {
    io::LockGuard held(handle_.calls_mutex);
    handle_.calls++;
}

RemoteCall::~RemoteCall() {
    io::LockGuard held(handle_.calls_mutex);
    QD_ASSERT(handle_.calls != 0);
    if (--handle_.calls == 0) handle_.calls_cond.broadcast();
}

int mapRemoteError(RemoteHandle& handle, Error error, const remote::ServerError& server) {
    int code = unavailable_code;
    int category = category_availability;
    std::string_view text = errorName(error);
    switch (error) {
    case Error::Closed:
        code = misuse_code, category = category_misuse, text = "remote handle is closing";
        break;
    case Error::TypedV1Unsupported:
        category = category_validation, text = "server does not advertise typed-v1";
        break;
    case Error::DatabaseMismatch:
        code = integrity_code, category = category_integrity,
        text = "seed answered for a different database identity";
        break;
    case Error::WritePending:
        text = "write pending: call quendalog_remote_resolve_pending";
        break;
    case Error::NoPendingWrite:
        code = misuse_code, category = category_misuse, text = "no pending write";
        break;
    case Error::ServerRejected: {
        const std::string_view member_code = server.code();
        text = server.message();
        if (member_code == "sql")
            code = sql_code, category = category_sql_other;
        else if (member_code == "session")
            code = sql_code, category = category_session;
        else if (member_code == "bad_request" || member_code == "forbidden" || member_code == "too_large")
            code = misuse_code, category = category_misuse;
        break;
    }
    case Error::WriteQueueTimeout:
        category = category_busy, text = "write queue admission timed out";
        break;
    case Error::RequestTooLarge:
        // Refused before any byte was sent: nothing is pending.
        code = misuse_code, category = category_misuse,
        text = "request too large: it exceeds the 64 MiB frame limit and was not sent";
        break;
    case Error::InvalidWeight:
        code = misuse_code, category = category_validation, text = "search weights must be finite";
        break;
    case Error::NonFiniteReal:
    case Error::InvalidValueType:
    case Error::NullValues:
    case Error::NullValueBytes:
    case Error::ValueTooLarge:
    case Error::TooManyValues:
    case Error::EmptyBatch:
    case Error::TooManyStatements:
        code = misuse_code, category = category_misuse;
        break;
    default:
        break;
    }
    handle.last_error.set(text, category);
    return code;
}

int remoteOpenErrorCode(Error error) {
    switch (error) {
    case Error::DatabaseMismatch:
        return integrity_code;
    case Error::NoSeeds:
    case Error::TooManySeeds:
    case Error::DuplicateSeed:
    case Error::InvalidEndpoint:
    case Error::UnixSeedNotAlone:
    case Error::SecretTooShort:
    case Error::DevPskWithUnixSocket:
    case Error::DevPskNeedsSecret:
    case Error::DevPskWithTls:
    case Error::DevPskNeedsLoopback:
    case Error::TlsWithUnixSocket:
    case Error::TcpNeedsTls:
        return misuse_code;
    default:
        return unavailable_code;
    }
}

bool validTlsOptions(const quendalog_remote_options& o) {
    if (o.tls_ca_path != nullptr) return o.tls_cert_path != nullptr && o.tls_key_path != nullptr;
    return o.tls_cert_path == nullptr && o.tls_key_path == nullptr;
}

namespace {

// The 16 bytes, most significant first.
U128 databaseIdFromC(const std::uint8_t (&bytes)[16]) {
    U128 id = 0;
    for (std::uint8_t b : bytes)
        id = (id << 8) | b;
    return id;
}

} // namespace

} // namespace quend::capi

using namespace quend;
using capi::fromC;

extern "C" {

QUENDALOG_API int quendalog_remote_open(const quendalog_remote_options* options,
                                        quendalog_remote** out_handle) {
    if (options == nullptr || out_handle == nullptr) return capi::misuse_code;
    *out_handle = nullptr;
    const quendalog_remote_options& o = *options;
    if (o.seed_count < 1 || o.seed_count > remote::max_seeds || o.seeds == nullptr) return capi::misuse_code;
    std::array<std::string_view, remote::max_seeds> seeds;
    for (std::size_t i = 0; i < o.seed_count; i++) {
        if (o.seeds[i] == nullptr) return capi::misuse_code;
        seeds[i] = o.seeds[i];
    }
    if (!capi::validTlsOptions(o)) return capi::misuse_code;

    void* memory = std::malloc(sizeof(capi::RemoteHandle));
    if (memory == nullptr) return capi::unavailable_code;
    auto* h = new (memory) capi::RemoteHandle();

    remote::OpenOptions open;
    if (o.has_expected_database_id) open.expected_database_id = capi::databaseIdFromC(o.expected_database_id);
    open.seeds = std::span<const std::string_view>(seeds.data(), o.seed_count);
    if (o.tls_ca_path != nullptr) open.tls = tls::Config{o.tls_cert_path, o.tls_key_path, o.tls_ca_path};
    open.auth_file_path = o.auth_file_path;
    open.pool_size = o.pool_size;
    open.connect_timeout_ms = o.connect_timeout_ms;
    open.operation_timeout_ms = o.operation_timeout_ms;
    open.write_admission_timeout_ms = o.write_admission_timeout_ms;
    open.allow_psk_only_loopback = o.allow_psk_only_loopback;
    auto opened = remote::Remote::open(h->rt, open);
    if (!opened.ok()) {
        h->~RemoteHandle();
        std::free(memory);
        return capi::remoteOpenErrorCode(opened.error());
    }
    h->remote = std::move(opened.value());
    *out_handle = capi::toC(h);
    return capi::ok_code;
}

QUENDALOG_API const char* quendalog_remote_last_error(const quendalog_remote* r) {
    if (r == nullptr) return "invalid remote handle";
    if (fromC(r)->owner.elsewhere()) return capi::foreign_process_text;
    return fromC(r)->last_error.read();
}

QUENDALOG_API int quendalog_remote_last_error_category(const quendalog_remote* r) {
    if (r == nullptr) return capi::category_none;
    if (fromC(r)->owner.elsewhere()) return capi::category_misuse;
    return fromC(r)->last_error.readCategory();
}

QUENDALOG_API void quendalog_remote_close(quendalog_remote* r) {
    if (r == nullptr) return;
    capi::RemoteHandle* h = fromC(r);
    if (h->owner.elsewhere()) return;
    h->remote->close();
    h->calls_mutex.lock();
    while (h->calls != 0)
        h->calls_cond.wait(h->calls_mutex);
    h->calls_mutex.unlock();
    // The client goes before the runtime its connections work through.
    h->remote.reset();
    h->~RemoteHandle();
    std::free(h);
}

} // extern "C"
