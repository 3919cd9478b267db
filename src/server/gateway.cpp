// The gateway's member thread: the configuration checks, the listener, the
// accept loop with admission and round-robin backend choice, and the stop.
//
// Exit statuses: 2 for a refused configuration (nothing listens then), 4
// when listening fails or accepting fails for good, 0 after a clean stop.
// Running out of descriptors or buffers is not for good: connections that
// end free them, so the loop pauses and accepts again. serve returns only
// once no stream is tracked, so no proxy or copy thread touches the runtime
// after it is freed.
//
// The accept waits at most 100 ms at a time and looks at the stop flag in
// between, so a stop never depends on a wake-up connect reaching the
// listener; the host's connect only makes the stop quicker.
#include <algorithm>
#include <cstring>

#include "platform/io_net.h"
#include "platform/thread.h"
#include "server/gateway.h"
#include "server/hello_progress.h"
#include "server/server.h"
#include "transport/net_deadline.h"

namespace quend::gateway {

namespace {

inline constexpr std::string_view config_title = "invalid gateway configuration";
inline constexpr std::string_view config_hint = "Configure at least one authenticated storage endpoint.";
// The longest accept wait between looks at the stop flag, and the pause
// after running out of descriptors.
inline constexpr std::uint64_t accept_pause_ms = 100;
// The tracked list is allocated up front for the limit; a limit beyond this
// many inbound streams is held to it (the descriptors run out long before).
inline constexpr std::size_t max_tracked_inbound = 65536;

bool stopRequested(const Options& options) {
    return options.shutdown_flag != nullptr && options.shutdown_flag->load();
}

void proxyThread(void* ctx) {
    Proxy proxy;
    {
        std::unique_ptr<Proxy> record(static_cast<Proxy*>(ctx));
        proxy.io = record->io;
        proxy.runtime = record->runtime;
        proxy.backends = record->backends;
        proxy.first = record->first;
        proxy.inbound = std::move(record->inbound);
    }
    proxy.run();
}

// Admits one accepted connection and starts its proxy thread; a refused
// connection is closed without a reply.
void handleInboundConnection(io::Runtime& rt, const Options& options, Runtime& runtime,
                             std::size_t& next_backend, io::Fd socket) {
    if (!runtime.tryStarted(socket, options.max_connections, true)) {
        io::closeSocket(rt, socket);
        return;
    }
    auto* proxy = new (std::nothrow) Proxy;
    if (!proxy) {
        runtime.finished(socket);
        return;
    }
    proxy->io = &rt;
    proxy->runtime = &runtime;
    proxy->backends = options.backends;
    proxy->first = next_backend;
    next_backend = (next_backend + 1) % options.backends.size();
    proxy->inbound = std::move(socket);
    if (!thread::spawnDetached(proxy, proxyThread).ok()) {
        runtime.finished(proxy->inbound);
        delete proxy;
    }
}

} // namespace

void publishFailure(server_options::FailureName* buffer, std::atomic<std::uint8_t>* len, Error error) {
    if (buffer == nullptr || len == nullptr || len->load() != 0) return;
    std::string_view name = errorName(error);
    std::size_t n = std::min(name.size(), buffer->size());
    std::memcpy(buffer->data(), name.data(), n);
    len->store(std::uint8_t(n));
}

Result<int> serve(io::Runtime& rt, const Options& options, const diagnostic::ReportWriter& report) {
    // 1. Checks.
    std::string_view refusal;
    auto address = io::ipAddress(options.listen_host, options.listen_port);
    if (options.backends.empty())
        refusal = "at least one storage backend is required";
    else if (options.max_connections == 0)
        refusal = "gateway connection limit must be non-zero";
    else if (!address.ok() || options.listen_port == 0)
        refusal = "invalid gateway listen address";
    if (!refusal.empty()) {
        QD_TRY(diagnostic::write(report, config_title, refusal, config_hint));
        return int(server::exit_refused);
    }

    // 2. Listen.
    auto listened = io::listenSocket(rt, address.value(), server::listen_backlog);
    if (!listened.ok()) {
        publishFailure(options.failure_name_buffer, options.failure_name_len, listened.error());
        QD_TRY(diagnostic::write(report, "gateway listen failed", errorName(listened.error()),
                                 "Check address ownership, port availability, and permissions."));
        return int(server::exit_failed);
    }
    io::Fd listener = std::move(listened.value());
    if (options.listening) options.listening->store(true);

    // 3. The runtime.
    auto runtime = std::unique_ptr<Runtime>(new (std::nothrow) Runtime);
    std::size_t inbound_room = std::min(options.max_connections, max_tracked_inbound) + server::closing_room;
    if (runtime) runtime->active.reset(new (std::nothrow) Runtime::Tracked[2 * inbound_room]);
    if (!runtime || !runtime->active) return Error::OutOfMemory;
    runtime->io = &rt;
    runtime->inbound_room = inbound_room;
    runtime->capacity = 2 * inbound_room;
    std::size_t next_backend = 0;

    // 4-5. Accept until stopped.
    bool failed = false;
    while (!stopRequested(options)) {
        auto accepted = io::acceptSocketWithin(rt, listener, accept_pause_ms);
        if (accepted.ok() && !accepted.value()) continue;
        if (!accepted.ok()) {
            Error e = accepted.error();
            if (e == Error::ConnectionAborted) continue;
            if (e == Error::TooManyOpenFiles || e == Error::SystemResources) {
                rt.sleepMillis(accept_pause_ms);
                continue;
            }
            publishFailure(options.failure_name_buffer, options.failure_name_len, e);
            failed = true;
            break;
        }
        if (stopRequested(options)) {
            io::closeSocket(rt, *accepted.value());
            break;
        }
        handleInboundConnection(rt, options, *runtime, next_backend, std::move(*accepted.value()));
    }

    // 6. Stop: nothing new arrives, every stream is shut down, and the
    // runtime is freed only once the last one was untracked.
    io::closeSocket(rt, listener);
    runtime->shutdown();
    runtime->wait();
    runtime.reset();
    return int(failed ? server::exit_failed : server::exit_clean);
}

void wakeAccept(io::Runtime& rt, const Options& options) {
    auto address = io::ipAddress(options.listen_host, options.listen_port);
    if (!address.ok()) return;
    auto c = net_deadline::connectIp(rt, address.value(), net_deadline::after(rt, wake_connect_ms));
    if (c.ok()) io::closeSocket(rt, c.value());
}

} // namespace quend::gateway
