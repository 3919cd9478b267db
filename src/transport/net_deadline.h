// Outbound connects bounded by a deadline, and the watchdog that cuts a
// connection whose set-up (TLS handshake, hello, key exchange) outlasts one.
//
// A deadline is a point on the runtime's monotonic clock in nanoseconds; an
// absent deadline means unbounded. Addresses are numeric: nothing here
// resolves a name.
//
// SocketWatch: the caller keeps it on its stack while it sets a connection
// up; a watchdog thread borrows it, sleeps until the deadline and then shuts
// the socket down (never closes it), so every blocked read or write fails at
// once and the caller reports Timeout. The watch shuts down a duplicate
// descriptor of its own, so even a socket its owner closed early can never
// turn into some other connection, reusing the same number, that the
// watchdog then cuts. The watchdog and the caller share only the watch,
// under its mutex; the thread is always joined before the watch goes away.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/io.h"
#include "platform/io_net.h"
#include "platform/thread.h"

namespace quend::net_deadline {

// Monotonic nanoseconds; std::nullopt is no deadline.
using Deadline = std::optional<std::uint64_t>;

// Now plus `ms` milliseconds.
std::uint64_t after(io::Runtime& rt, std::uint64_t ms);
// The earlier of after(ms) and `outer`; either may be absent.
Deadline budget(io::Runtime& rt, std::optional<std::uint64_t> ms, Deadline outer);
// Now is at or past the deadline.
bool expired(io::Runtime& rt, std::uint64_t deadline);

// A connected stream to a numeric IPv4 or IPv6 address. With a deadline, a
// connect still pending when it passes (or a deadline already passed) is
// Timeout; the connect's own errors (ConnectionRefused, ...) pass through.
Result<io::Fd> connectIp(io::Runtime& rt, const io::SocketAddress& address, Deadline deadline);
// The same for a Unix socket path; a path over 108 bytes is NameTooLong.
Result<io::Fd> connectUnix(io::Runtime& rt, std::string_view path, Deadline deadline);

struct SocketWatch {
    Deadline deadline;
    io::Runtime* runtime;
    thread::Thread thread;
    const io::Fd* owner; // the watched socket, as its owner holds it
    io::Fd stream;       // the watch's own descriptor for it, while the thread runs
    io::Mutex mutex;
    io::Condition done; // signalled once `completed` is set
    bool completed = false;
    bool timed_out = false;

    SocketWatch(io::Runtime& rt, const io::Fd& socket, Deadline d);
    // Finishes the watch if its owner did not.
    ~SocketWatch();
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    // No deadline: nothing (no thread). A deadline already passed: Timeout.
    // Otherwise starts the watchdog; a failure to start it passes through.
    Status start();
    // Ends the watch and joins the watchdog. True when the deadline passed
    // before the set-up completed: the caller then fails with Timeout.
    bool finish();
    // The watchdog thread's body.
    void run();
};

} // namespace quend::net_deadline
