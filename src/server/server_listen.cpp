// The member's Unix-domain listener.
//
// The socket file is the only access control of a Unix-socket member, so it
// never exists with more permission bits than the configured mode: the bits
// are set on the socket before the bind creates the file (the umask can only
// take more away), and the exact mode is set on the path after. The umask is
// never touched: it is process-wide and the member may run inside a host
// application. An existing path is never removed, since it may belong to a
// running member; a file this call created is removed on every failure, so
// a failed start does not block the next one.
#include <algorithm>
#include <array>

#include "platform/io_net.h"
#include "server/server.h"

namespace quend::server {

Result<io::Fd> listenUnixSocket(io::Runtime& rt, std::string_view path, std::uint16_t mode) {
    if (path.size() > io::unix_path_max) return Error::NameTooLong;
    io::SocketAddress address = QD_TRY_VALUE(io::unixAddress(path));
    std::array<char, io::unix_path_max + 1> name{};
    std::copy(path.begin(), path.end(), name.begin());

    if (QD_TRY_VALUE(rt.exists(nullptr, name.data()))) return Error::SocketPathExists;
    io::Fd socket = QD_TRY_VALUE(io::listenUnixSocket(rt, address, mode_t(mode), listen_backlog));
    if (!rt.changeModeAt(nullptr, name.data(), mode_t(mode)).ok()) {
        io::closeSocket(rt, socket);
        (void)rt.unlink(nullptr, name.data());
        return Error::PermissionChangeFailed;
    }
    return socket;
}

} // namespace quend::server
