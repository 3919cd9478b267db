// The start-up summary a member writes to its report writer once it
// listens: who it is, where its data and listener are, how the listener is
// secured and which configuration it starts in. The block's lines and their
// column layout are read by operators and scripts, so they never change.
#include <array>
#include <charconv>

#include "server/server.h"

namespace quend::server {

std::string_view transportKind(const server_options::ServeOptions& options) {
    if (options.listen_unix) return "owner-only Unix socket";
    if (!options.tls)
        return options.allow_psk_only_loopback ? "development PSK (loopback only)" : "INSECURE TEST TCP";
    return options.auth_secret ? "mTLS 1.3 + PSK" : "mTLS 1.3";
}

Status writeStartupSummary(const StartupSummary& s, const diagnostic::ReportWriter& writer) {
    auto put = [&](std::string_view text) { return writer.write(writer.ctx, text); };
    std::array<char, 24> number{};
    auto decimal = [&](std::uint64_t v) {
        auto r = std::to_chars(number.data(), number.data() + number.size(), v);
        return put(std::string_view(number.data(), std::size_t(r.ptr - number.data())));
    };
    QD_TRY(put("\nquend node "));
    QD_TRY(decimal(s.node_id));
    QD_TRY(put("\n  state       starting; waiting for a leader\n  role        "));
    QD_TRY(put(s.role.name()));
    QD_TRY(put("\n  data        "));
    QD_TRY(put(s.directory));
    if (s.listen_unix) {
        QD_TRY(put("\n  listen      unix:"));
        QD_TRY(put(*s.listen_unix));
    } else {
        QD_TRY(put("\n  listen      "));
        QD_TRY(put(s.listen_host));
        QD_TRY(put(":"));
        QD_TRY(decimal(s.listen_port));
    }
    QD_TRY(put("\n  transport   "));
    QD_TRY(put(s.transport));
    QD_TRY(put("\n  cluster     "));
    QD_TRY(decimal(s.member_count == 0 ? 1 : s.member_count));
    QD_TRY(put(" member(s), configuration "));
    QD_TRY(decimal(s.configuration_id));
    QD_TRY(put("\n  durability  os sync\n\n"));
    return writer.flush(writer.ctx);
}

} // namespace quend::server
