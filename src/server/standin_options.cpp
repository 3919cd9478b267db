// STAND-IN until the options layer lands.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "server/diagnostic.h"
#include "server/server.h"
#include "server/server_open_hint.h"
#include "server/server_options.h"

namespace quend::server_open_hint {
// Every error gets the same hint text, whatever its kind.
std::string_view forError(Error) {
    return "Check the role-pinned identity and durable files before retrying.";
}
} // namespace quend::server_open_hint

namespace quend::server {
Result<std::optional<CheckedOptions>> checkOptions(io::Runtime&, const server_options::ServeOptions& options,
                                                   const diagnostic::ReportWriter&, int& status) {
    // The status out-parameter is always reset to 0 here, so a caller that sees an empty optional
    // would return 0.
    status = 0;
    CheckedOptions c;
    // With no members listed, this node is the only voter, and its role keeps CheckedOptions'
    // default.
    if (options.member_count == 0) {
        c.voters.push_back(options.node_id);
    } else {
        for (auto& m : options.memberList()) {
            // A member counts as a voter when its role can vote; the node's own role comes from
            // its matching entry.
            if (m.role.capabilities().votes) c.voters.push_back(m.id);
            if (m.id == options.node_id) c.role = m.role;
        }
    }
    // Sorting makes the voter list independent of the order members were listed in.
    std::sort(c.voters.begin(), c.voters.end());
    // Registry records are built only for TCP listening, with the address "host:port", e.g. host
    // "a" and port 7000 give "a:7000".
    if (!options.listen_unix) {
        std::vector<registry::NodeRecord> records;
        if (options.member_count == 0) {
            auto r = registry::NodeRecord::init(options.node_id, roles::Role::data_voter,
                                                std::string(options.listen_host.view()) + ":" +
                                                    std::to_string(options.listen_port));
            // The first record that fails to build aborts the check with its error.
            if (!r.ok()) return r.error();
            records.push_back(r.value());
        } else {
            for (auto& m : options.memberList()) {
                auto r = registry::NodeRecord::init(
                    m.id, m.role, std::string(m.host.view()) + ":" + std::to_string(m.port));
                if (!r.ok()) return r.error();
                records.push_back(r.value());
            }
        }
        c.registry_nodes = records;
    }
    return std::optional<CheckedOptions>(c);
}

Result<io::Fd> listenUnixSocket(io::Runtime& rt, std::string_view path_view, std::uint16_t mode) {
    std::string path(path_view);
    struct stat st;
    // lstat does not follow symlinks, so a dangling link at the path also counts as existing and
    // is refused.
    if (::lstat(path.c_str(), &st) == 0) return Error::SocketPathExists;
    auto address = QD_TRY_VALUE(io::unixAddress(path));
    auto fd = QD_TRY_VALUE(io::listenSocket(rt, address, 128));
    // The mode is applied only after the listening socket has been created, and a failure here
    // returns an error instead of the descriptor.
    if (::chmod(path.c_str(), mode) != 0) return Error::PermissionChangeFailed;
    return fd;
}

Status writeStartupSummary(Server& server, roles::Role role, const diagnostic::ReportWriter& report) {
    std::string s = "\nquend node " + std::to_string(server.options.node_id) + "\n  role        " +
                    std::string(role.name()) + "\n";
    return report.write(report.ctx, s);
}

Result<int> serve(io::Runtime& rt, const server_options::ServeOptions& options,
                  const diagnostic::ReportWriter& report) {
    int status = 0;
    auto checked = QD_TRY_VALUE(checkOptions(rt, options, report, status));
    // An empty optional means checking stopped without an error, so the status becomes the result
    // and nothing is served.
    if (!checked) return status;
    return serveChecked(rt, options, *checked, report);
}

} // namespace quend::server
