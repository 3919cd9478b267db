#include "platform/io_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>

namespace quend::io {

namespace {

static_assert(sizeof(sockaddr_un{}.sun_path) == unix_path_max);

template <class F> auto retryEintr(F f) {
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

Error lastError() { return errorFromErrno(errno); }

Result<Fd> openStream(const SocketAddress& address, int extra_flags) {
    int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
    if (fd < 0) return lastError();
    return Fd(fd);
}

Status setBlocking(const Fd& socket) {
    int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return lastError();
    return okStatus();
}

// How a background connect ended, once its socket polled writable.
Status connectOutcome(const Fd& socket) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) return lastError();
    if (err != 0) return errorFromErrno(err);
    return okStatus();
}

// Milliseconds left until the deadline, rounded up so that a wait never
// ends before it; 0 once it has passed.
int millisUntil(Runtime& rt, std::uint64_t deadline_nanos) {
    std::uint64_t now = rt.monotonicNanos();
    if (now >= deadline_nanos) return 0;
    std::uint64_t ms = (deadline_nanos - now + 999999) / 1000000;
    return ms > std::uint64_t(INT_MAX) ? INT_MAX : int(ms);
}

// TCP: a non-blocking connect, then a wait for writability bounded by the
// deadline. A connect still in progress when the deadline passes is simply
// abandoned with its socket.
Status connectTcpBefore(Runtime& rt, const Fd& socket, const SocketAddress& address,
                        std::uint64_t deadline_nanos) {
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0)
        return okStatus();
    // EINTR leaves the connect running in the background, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return lastError();
    for (;;) {
        int wait_ms = millisUntil(rt, deadline_nanos);
        if (wait_ms == 0) return Error::Timeout;
        pollfd p{socket.get(), POLLOUT, 0};
        int n = ::poll(&p, 1, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        if (n == 0) continue; // the loop head decides whether the deadline passed
        return connectOutcome(socket);
    }
}

// Unix: a non-blocking connect to a listener with a full backlog fails with
// EAGAIN instead of waiting, and polling cannot tell when room frees up, so
// the connect blocks with a send time-out of the time that is left (the
// kernel bounds a Unix connect's wait by it).
Status connectUnixBefore(Runtime& rt, const Fd& socket, const SocketAddress& address,
                         std::uint64_t deadline_nanos) {
    for (;;) {
        std::uint64_t now = rt.monotonicNanos();
        if (now >= deadline_nanos) return Error::Timeout;
        std::uint64_t left = deadline_nanos - now;
        timeval tv{time_t(left / 1000000000ull), suseconds_t((left % 1000000000ull + 999) / 1000)};
        if (tv.tv_usec >= 1000000) {
            tv.tv_sec += 1;
            tv.tv_usec -= 1000000;
        }
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) return lastError();
        int rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
        if (rc == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EINPROGRESS) return Error::Timeout;
        return lastError();
    }
    timeval none{};
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) < 0) return lastError();
    return okStatus();
}

} // namespace

std::uint16_t SocketAddress::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

Result<SocketAddress> ipAddress(std::string_view host, std::uint16_t port) {
    char text[INET6_ADDRSTRLEN + 1];
    if (host.empty() || host.size() >= sizeof text || host.find('\0') != std::string_view::npos)
        return Error::InvalidEndpoint;
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';

    SocketAddress out;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out.length = sizeof(sockaddr_in);
        return out;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        out.length = sizeof(sockaddr_in6);
        return out;
    }
    return Error::InvalidEndpoint;
}

Result<HostPort> splitHostPort(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return Error::InvalidEndpoint;
    const std::string_view digits = text.substr(colon + 1);
    // Digits alone: no sign, no space, no empty port, nothing after them.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return Error::InvalidEndpoint;
    HostPort out;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), out.port);
    if (parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size())
        return Error::InvalidEndpoint;
    out.host = text.substr(0, colon);
    return out;
}

Result<SocketAddress> endpointAddress(std::string_view text) {
    const HostPort split = QD_TRY_VALUE(splitHostPort(text));
    if (split.port == 0) return Error::InvalidEndpoint;
    return ipAddress(split.host, split.port);
}

Result<SocketAddress> unixAddress(std::string_view path) {
    if (path.size() > unix_path_max) return Error::NameTooLong;
    // An empty path or a leading NUL would name an abstract socket, which
    // has no file and so no owner-only permission; an inner NUL would cut
    // the path short.
    if (path.empty() || path.find('\0') != std::string_view::npos) return Error::InvalidEndpoint;
    SocketAddress out;
    auto* un = reinterpret_cast<sockaddr_un*>(&out.storage);
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, path.data(), path.size());
    // A path of exactly 108 bytes fills sun_path with no terminating NUL;
    // the length tells the kernel where it ends.
    out.length = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
    return out;
}

Result<Fd> connectSocket(Runtime&, const SocketAddress& address) {
    Fd socket = QD_TRY_VALUE(openStream(address, 0));
    for (;;) {
        int rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
        if (rc == 0) return socket;
        if (errno != EINTR) return lastError();
        // An interrupted TCP connect goes on in the background: wait for it
        // by polling rather than connecting twice.
        if (address.family() != AF_UNIX) {
            pollfd p{socket.get(), POLLOUT, 0};
            while (::poll(&p, 1, -1) < 0) {
                if (errno != EINTR) return lastError();
            }
            QD_TRY(connectOutcome(socket));
            return socket;
        }
    }
}

Result<Fd> connectSocketBefore(Runtime& rt, const SocketAddress& address, std::uint64_t deadline_nanos) {
    if (rt.monotonicNanos() >= deadline_nanos) return Error::Timeout;
    if (address.family() == AF_UNIX) {
        Fd socket = QD_TRY_VALUE(openStream(address, 0));
        QD_TRY(connectUnixBefore(rt, socket, address, deadline_nanos));
        return socket;
    }
    Fd socket = QD_TRY_VALUE(openStream(address, SOCK_NONBLOCK));
    QD_TRY(connectTcpBefore(rt, socket, address, deadline_nanos));
    QD_TRY(setBlocking(socket));
    return socket;
}

Result<Fd> listenSocket(Runtime&, const SocketAddress& address, int backlog) {
    Fd socket = QD_TRY_VALUE(openStream(address, 0));
    if (address.family() != AF_UNIX) {
        int on = 1;
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return lastError();
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) < 0)
        return lastError();
    if (::listen(socket.get(), backlog) < 0) return lastError();
    return socket;
}

Result<Fd> listenUnixSocket(Runtime& rt, const SocketAddress& address, mode_t mode, int backlog) {
    QD_ASSERT(address.family() == AF_UNIX);
    Fd socket = QD_TRY_VALUE(openStream(address, 0));
    if (!rt.changeMode(socket, mode).ok()) return Error::PermissionChangeFailed;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) < 0)
        return lastError();
    if (::listen(socket.get(), backlog) < 0) {
        Error err = lastError();
        // The bind made the file; a path of 108 bytes has no NUL of its own.
        char path[unix_path_max + 1] = {};
        std::memcpy(path, reinterpret_cast<const sockaddr_un*>(&address.storage)->sun_path,
                    address.length - offsetof(sockaddr_un, sun_path));
        (void)rt.unlink(nullptr, path);
        return err;
    }
    return socket;
}

bool isLoopback(const SocketAddress& address) {
    if (address.family() == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr) >> 24) == 127;
    if (address.family() == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr);
    return false;
}

Result<Fd> acceptSocket(Runtime&, const Fd& listener) {
    for (;;) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        // A connection reset while still queued is not the listener's fault.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return lastError();
    }
}

std::size_t descriptorHeadroom() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 32;
    return std::size_t(std::min<rlim_t>(limit.rlim_cur / 2, 32));
}

std::optional<std::size_t> freeDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno == EMFILE || errno == ENFILE ? std::optional<std::size_t>(0) : std::nullopt;
    // One entry per open descriptor; the listing ends, as the table is
    // finite.
    std::size_t open = 0;
    alignas(dirent64) char buffer[8192];
    for (;;) {
        const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
        if (n < 0) {
            ::close(dir);
            return std::nullopt;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (entry->d_name[0] != '.') open++;
            at += entry->d_reclen;
        }
    }
    ::close(dir);
    // The listing's own descriptor was among them.
    open = open > 0 ? open - 1 : 0;
    return limit.rlim_cur > open ? std::size_t(limit.rlim_cur - open) : 0;
}

Result<Fd> acceptSocketLeaving(Runtime& rt, const Fd& listener, std::size_t spare) {
    // Waits first, so the count is taken when there is a connection to take.
    pollfd p{listener.get(), POLLIN, 0};
    if (retryEintr([&] { return ::poll(&p, 1, -1); }) < 0) return lastError();
    // Counted, not taken: descriptors taken only to count them would be,
    // for that moment, the very ones the storage's next open needs.
    if (auto free = freeDescriptors(); free && *free <= spare) return Error::TooManyOpenFiles;
    return acceptSocket(rt, listener);
}

Result<std::optional<Fd>> acceptSocketWithin(Runtime&, const Fd& listener, std::uint64_t timeout_ms) {
    // Non-blocking, so a connection reset between the poll and the accept
    // returns here instead of blocking until the next one arrives.
    const int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0) return lastError();
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return lastError();
    pollfd p{listener.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, int(std::min<std::uint64_t>(timeout_ms, INT_MAX)));
    if (ready < 0 && errno != EINTR) return lastError();
    if (ready <= 0) return std::optional<Fd>();
    const int fd = retryEintr([&] { return ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd >= 0) return std::optional<Fd>(Fd(fd));
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::optional<Fd>();
    return lastError();
}

Result<SocketAddress> localAddress(Runtime&, const Fd& socket) {
    SocketAddress out;
    out.length = sizeof out.storage;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&out.storage), &out.length) < 0)
        return lastError();
    return out;
}

Result<std::size_t> sendSome(Runtime&, const Fd& socket, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::size_t(0);
    ssize_t n = retryEintr([&] { return ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n < 0) return lastError();
    return std::size_t(n);
}

Status sendAll(Runtime& rt, const Fd& socket, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t n = QD_TRY_VALUE(sendSome(rt, socket, bytes.subspan(done)));
        QD_ASSERT(n > 0 && n <= bytes.size() - done);
        done += n;
    }
    return okStatus();
}

Result<std::size_t> recvSome(Runtime&, const Fd& socket, std::span<std::uint8_t> out) {
    if (out.empty()) return std::size_t(0);
    ssize_t n = retryEintr([&] { return ::recv(socket.get(), out.data(), out.size(), 0); });
    if (n < 0) return lastError();
    return std::size_t(n);
}

Status shutdownSocket(Runtime&, const Fd& socket, ShutdownHow how) {
    if (::shutdown(socket.get(), int(how)) < 0) return lastError();
    return okStatus();
}

Result<Fd> duplicateSocket(Runtime&, const Fd& socket) {
    int fd = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return lastError();
    return Fd(fd);
}

void closeSocket(Runtime&, Fd& socket) { socket.reset(); }

} // namespace quend::io
