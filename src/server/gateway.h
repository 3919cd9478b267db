// The gateway: a member that holds no data and forwards each client
// connection, byte for byte, to one of its storage backends. It never looks
// into the bytes, so TLS, the key exchange and the client protocol run end
// to end between the client and the backend.
//
// Threads: the member thread runs the accept loop; each admitted connection
// gets a proxy thread that connects to a backend (once the client's first
// record or frame is in, or after 100 ms) and copies backend to client,
// and a copy thread for client to backend. The runtime tracks every
// stream; stopping shuts them all down and waits until none is tracked.
//
// Admission never waits: at `max_connections` a newcomer closes, at once,
// a connection not yet heard (one that sent part of a record or frame
// before one that sent nothing, the first admitted of either), so a flood of
// silent connections cannot hold every place; only when every connection
// was heard is the newcomer refused. The gateway cannot read a hello
// through the TLS it forwards, so a client counts as heard once its first
// whole TLS record, or its first whole frame under a pre-shared key, has
// arrived (hello_progress.h): a byte or a header alone buys no place.
//
// Stopping: the host sets the stop flag, which the accept loop reads without
// a lock at least every 100 ms; a connect to the listen address wakes it
// sooner, but a stop never depends on that connect succeeding.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"
#include "client/client.h"
#include "platform/io.h"
#include "server/diagnostic.h"
#include "server/server_options.h"

namespace quend::gateway {

struct Options {
    std::string_view listen_host;               // a numeric IPv4 or IPv6 address
    std::uint16_t listen_port = 0;              // 1..65535
    std::span<const client::Endpoint> backends; // host and port used
    std::size_t max_connections = 0;            // non-zero
    std::atomic<bool>* shutdown_flag = nullptr; // the host's stop request
    server_options::FailureName* failure_name_buffer = nullptr;
    std::atomic<std::uint8_t>* failure_name_len = nullptr;
    // Set once the gateway's own listener is bound, so a host's readiness
    // probe never mistakes another listener on the port for this one.
    std::atomic<bool>* listening = nullptr;
};

// The shared bookkeeping of one running gateway: every stream a proxied
// connection holds, so that a stop can shut them all down and wait until
// none is left. A stream is closed inside `finished`, under the mutex, so a
// tracked descriptor number is never one that was closed and reused, and a
// proxy thread's last `finished` is its last touch of the runtime: serve
// frees it (and its host the I/O runtime) as soon as nothing is tracked.
struct Runtime {
    struct Tracked {
        int stream = -1;
        bool inbound = false; // a client connection, else a backend one
        // Inbound only. `heard` once the client's first whole record or
        // frame was read (before any of it is forwarded) or seen whole in
        // the socket; `closing` once shut down to make room.
        bool heard = false;
        bool closing = false;
        std::uint64_t admitted_nanos = 0; // monotonic clock; breaks ties
    };

    io::Runtime* io = nullptr;
    // Room for `inbound_room` inbound streams (the limit, and
    // `closing_room` more closed for room whose proxies have not untracked
    // them yet) and one
    // backend stream beside each; a proxy untracks its backend before its
    // inbound stream, so backends never outnumber inbound streams.
    std::unique_ptr<Tracked[]> active;
    std::size_t capacity = 0;
    std::size_t inbound_room = 0;
    std::size_t count = 0;
    std::size_t inbound_count = 0; // tracked inbound streams, closing ones too
    io::Mutex mutex;
    io::Condition cond; // signalled on every `finished`
    bool stopping = false;

    // Tracks the stream unless the runtime is stopping, or, for an inbound
    // stream, `limit` live inbound streams are tracked and no room could be
    // made, or no room is left for it; counts inbound streams. Whether it
    // was tracked.
    //
    // At the limit an inbound stream first makes room without waiting: the
    // live inbound connection not yet heard that has done the least is shut
    // down, and its proxy untracks it in its own time. Only when every live
    // connection was heard is the newcomer refused.
    bool tryStarted(const io::Fd& stream, std::size_t limit, bool inbound);
    // Once the client's first whole record or frame was read and before it
    // is forwarded: marks the inbound stream heard, or false when it was
    // closed to make room.
    bool heardFrom(const io::Fd& inbound);
    // Whether an inbound stream was heard: told by its copy, or, while the
    // copy has read nothing, seen whole in the socket; under the mutex.
    bool heardLocked(Tracked& t);
    // Whether the inbound stream may still be proxied: the runtime is not
    // stopping and the stream was not closed to make room.
    bool keeps(const io::Fd& inbound);
    // Stops tracking the stream (the last entry takes its place), counts an
    // inbound one out, closes it, and signals `cond`; all under the mutex.
    void finished(io::Fd& stream);
    // Sets `stopping` and shuts every tracked stream down both ways.
    void shutdown();
    // Waits until nothing is tracked.
    void wait();
    // The entry of a tracked stream, or null; under the mutex.
    Tracked* trackedLocked(const io::Fd& stream);
};

// One admitted client connection, handed to its proxy thread, which moves
// it onto its own stack and frees this record before anything else.
struct Proxy {
    io::Runtime* io = nullptr;
    Runtime* runtime = nullptr;
    std::span<const client::Endpoint> backends;
    std::size_t first = 0; // the backend tried first
    io::Fd inbound;

    // The proxy thread's body: connect to a backend, copy both ways, then
    // untrack and close both streams, the inbound one last.
    void run();
};

// One direction of a proxied connection.
struct Copy {
    io::Runtime* io = nullptr;
    const io::Fd* source = nullptr;
    const io::Fd* destination = nullptr;
    // Set for the client-to-backend direction: told once the client's
    // first whole record or frame was read (`Runtime::heardFrom`).
    Runtime* runtime = nullptr;

    // Moves bytes until the source ends or a read or write fails, then shuts
    // both sockets down both ways, which ends the other direction too.
    void run();
};

inline constexpr std::size_t copy_buffer_size = 16 * 1024;
// How long a proxy waits for the client's first whole record or frame
// before it dials a backend anyway (a backend may speak first), and how
// often it looks while part of one is in.
inline constexpr std::uint64_t first_unit_wait_ms = 100;
inline constexpr std::uint64_t first_unit_poll_ms = 2;
inline constexpr std::uint64_t backend_connect_ms = 1000;
inline constexpr std::uint64_t wake_connect_ms = 1000;

// Copies the error's name into the buffer when both are given and nothing
// was published before.
void publishFailure(server_options::FailureName* buffer, std::atomic<std::uint8_t>* len, Error error);

// Runs the gateway until its stop flag is set: 0 after a clean stop, 2 for
// a refused configuration (port 0 included), 4 after a failure; an error
// when writing to the report writer fails.
Result<int> serve(io::Runtime& rt, const Options& options, const diagnostic::ReportWriter& report);

// For a host that has set the stop flag: hastens the stop by connecting to
// the listen address (1 s deadline). Failures are ignored: the accept loop
// sees the flag on its own within 100 ms.
void wakeAccept(io::Runtime& rt, const Options& options);

} // namespace quend::gateway
