// The kernel's counts behind admission's choice: TCP_INFO for TCP (its byte
// count includes what waits unread, and its last-receive time starts at
// the connection's set-up), the unread count and a peek for any socket.
#include "server/hello_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quend::server {

std::size_t firstUnitSize(std::span<const std::uint8_t, first_unit_head> head) {
    std::size_t size = 0;
    if (head[0] == tls_handshake_record) {
        size = first_unit_head + (std::size_t(head[3]) << 8 | head[4]);
    } else {
        std::uint32_t length = std::uint32_t(head[0]) | std::uint32_t(head[1]) << 8 |
                               std::uint32_t(head[2]) << 16 | std::uint32_t(head[3]) << 24;
        size = 4 + std::size_t(length);
    }
    return std::max(size, first_unit_head);
}

std::optional<ReceivedCounts> tcpReceived(int socket) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    // A kernel too old to count bytes returns a shorter record.
    if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
    return ReceivedCounts{info.tcpi_bytes_received, info.tcpi_last_data_recv};
}

std::uint64_t unreadBytes(int socket) {
    int unread = 0;
    if (::ioctl(socket, FIONREAD, &unread) != 0 || unread < 0) return 0;
    return std::uint64_t(unread);
}

std::size_t peekFirstUnitSize(int socket, bool wait) {
    std::array<std::uint8_t, first_unit_head> head{};
    // Bounded: a header that never completes ends with the stream, which
    // eviction, the deadlines and the stop all shut down.
    for (;;) {
        ssize_t n = ::recv(socket, head.data(), head.size(), MSG_PEEK | (wait ? 0 : MSG_DONTWAIT));
        if (n < 0 && errno == EINTR) continue;
        if (n == ssize_t(head.size())) return firstUnitSize(head);
        if (n <= 0 || !wait) return 0;
        // Part of the header: the rest comes at the peer's pace, and the
        // socket stays readable meanwhile, so look again a little later. A
        // stream that ended (or was shut down here) keeps its bytes, so the
        // end is looked for apart.
        pollfd p{socket, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return 0;
        ::poll(nullptr, 0, 2);
    }
}

} // namespace quend::server
