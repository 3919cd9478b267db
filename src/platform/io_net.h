// Sockets of the I/O runtime: numeric addresses, connect, listen and accept,
// send and receive, shutdown and close, for TCP and Unix-domain streams.
//
// Addresses are numeric only: nothing here resolves a host name. Every
// descriptor is opened close-on-exec and owned by an io::Fd. Sends always
// pass MSG_NOSIGNAL, so a write to a socket the peer has closed fails with
// ConnectionAborted and never raises SIGPIPE in the host process. Calls
// repeat themselves on EINTR; platform errors come back as the program-wide
// error names.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/io.h"

namespace quend::io {

// The size of the path field of a Unix socket address: the longest path a
// Unix socket can be named by.
inline constexpr std::size_t unix_path_max = 108;

// A socket address of any family, as the platform takes it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    // The port of an IPv4 or IPv6 address; 0 for a Unix address.
    std::uint16_t port() const;
};

// A numeric IPv4 ("127.0.0.1") or IPv6 ("::1", without brackets) address
// and a port. Any other text is InvalidEndpoint.
Result<SocketAddress> ipAddress(std::string_view host, std::uint16_t port);

// A "host:port" text split at its last colon, so an IPv6 host keeps its own
// colons: a non-empty host and a port of decimal digits alone that fits 16
// bits (0 included). Anything else is InvalidEndpoint. The host is not
// judged here: a stored address book keeps whatever it was given.
struct HostPort {
    std::string_view host;
    std::uint16_t port = 0;
};
Result<HostPort> splitHostPort(std::string_view text);

// A "host:port" text that a member can actually be reached at: split as
// above, the host a numeric address as ipAddress takes it and the port
// 1..65535. Anything else is InvalidEndpoint. An address that this accepts
// is one the peer senders can connect to.
Result<SocketAddress> endpointAddress(std::string_view text);

// A Unix-domain address for a path of 1..108 bytes. Longer is NameTooLong;
// an empty path or one holding a NUL byte is InvalidEndpoint.
Result<SocketAddress> unixAddress(std::string_view path);

// A blocking stream connect.
Result<Fd> connectSocket(Runtime& rt, const SocketAddress& address);

// A stream connect that gives up with Timeout once the monotonic clock
// (Runtime::monotonicNanos) reaches `deadline_nanos`; a deadline already
// passed fails at once without connecting. The socket it returns is
// blocking again.
Result<Fd> connectSocketBefore(Runtime& rt, const SocketAddress& address, std::uint64_t deadline_nanos);

// A listening stream socket bound to `address`. TCP sockets get address
// reuse; a Unix socket path must not exist yet (EndpointInUse otherwise).
Result<Fd> listenSocket(Runtime& rt, const SocketAddress& address, int backlog);

// A listening Unix-domain socket whose file is created with at most the
// bits of `mode` (the process umask may take more away, never add): the
// bits are set on the socket before it is bound, so no umask call is made
// and the file is never, even for an instant, more open than asked. The
// path must not exist yet (EndpointInUse). Bits that cannot be set fail with
// PermissionChangeFailed before any file exists; a failure after the bind
// removes the file again.
Result<Fd> listenUnixSocket(Runtime& rt, const SocketAddress& address, mode_t mode, int backlog);

// Whether an IPv4 or IPv6 address is loopback: 127.0.0.0/8 or ::1.
bool isLoopback(const SocketAddress& address);

// Waits for and takes one connection of a listening socket.
Result<Fd> acceptSocket(Runtime& rt, const Fd& listener);

// The descriptors a process keeps free for its own files while it serves
// connections: 32, or half its limit when that is less (an anchor beside
// its running preparation holds about 16). Its storage opens files
// between steps that must not fail halfway (an applied trim, an anchor), and
// a connection may take any descriptor an anchor has just closed.
std::size_t descriptorHeadroom();

// The descriptors this process may still open: its limit less those open,
// counted from /proc/self/fd without taking any; none where /proc cannot be
// read.
std::optional<std::size_t> freeDescriptors();

// As acceptSocket, but takes a connection only while `spare` more
// descriptors could still be opened after it; else TooManyOpenFiles, with the
// connection left queued. Where the count is unknown, it takes it.
Result<Fd> acceptSocketLeaving(Runtime& rt, const Fd& listener, std::size_t spare);

// Waits at most `timeout_ms` for a connection of a listening socket and
// takes it; none when the time passed first or the connection went away
// before it was taken. Leaves the listener non-blocking; the socket it
// returns is blocking.
Result<std::optional<Fd>> acceptSocketWithin(Runtime& rt, const Fd& listener, std::uint64_t timeout_ms);

// The address a socket is bound to (the port the system chose for port 0).
Result<SocketAddress> localAddress(Runtime& rt, const Fd& socket);

// Sends some of `bytes` (at least one unless `bytes` is empty).
Result<std::size_t> sendSome(Runtime& rt, const Fd& socket, std::span<const std::uint8_t> bytes);
// Sends every byte or fails.
Status sendAll(Runtime& rt, const Fd& socket, std::span<const std::uint8_t> bytes);

// Receives up to out.size() bytes; 0 means the peer ended its side.
Result<std::size_t> recvSome(Runtime& rt, const Fd& socket, std::span<std::uint8_t> out);

enum class ShutdownHow { read = SHUT_RD, write = SHUT_WR, both = SHUT_RDWR };

// Shuts the connection down without releasing the descriptor: every read or
// write blocked on it, in any thread, returns at once.
Status shutdownSocket(Runtime& rt, const Fd& socket, ShutdownHow how);

// A second descriptor for the same socket (close-on-exec). Shutting either
// down shuts the socket down; closing one leaves the other usable.
Result<Fd> duplicateSocket(Runtime& rt, const Fd& socket);

// Releases the descriptor.
void closeSocket(Runtime& rt, Fd& socket);

} // namespace quend::io
