// The gateway: a member that holds no data and forwards each client
// connection, byte for byte, to one of its storage backends. It never looks
// into the bytes, so TLS, the key exchange and the client protocol run end
// to end between the client and the backend.
//
// Threads: the member thread runs the accept loop; each admitted connection
// gets a proxy thread that connects to a backend and copies backend to
// client, and a copy thread for client to backend. The runtime tracks every
// stream; stopping shuts them all down and waits until none is tracked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "client/client.h"
#include "platform/io.h"
#include "server/diagnostic.h"
#include "server/server_options.h"

namespace quend::gateway {

struct Options {
    std::string_view listen_host; // a numeric IPv4 or IPv6 address
    std::uint16_t listen_port = 0;
    std::span<const client::Endpoint> backends; // host and port used
    std::size_t max_connections = 0;           // non-zero
    std::atomic<bool>* shutdown_flag = nullptr; // the host's stop request
    server_options::FailureName* failure_name_buffer = nullptr;
    std::atomic<std::uint8_t>* failure_name_len = nullptr;
    // Set once the gateway's own listener is bound, so a host's readiness
    // probe never mistakes another listener on the port for this one.
    std::atomic<bool>* listening = nullptr;
};

// Copies the error's name into the buffer when both are given and nothing
// was published before.
void publishFailure(server_options::FailureName* buffer, std::atomic<std::uint8_t>* len, Error error);

// Runs the gateway until its stop flag is set (and a connect wakes the
// accept): 0 after a clean stop, 2 for a refused configuration, 4 after a
// failure; an error when writing to the report writer fails.
Result<int> serve(io::Runtime& rt, const Options& options, const diagnostic::ReportWriter& report);

} // namespace quend::gateway
