// Endpoint texts: "unix:" and a socket path, or a host and a port split at
// the last colon, so an IPv6 address keeps its own colons. The host is taken
// as written; whether it is a numeric address is checked when a connection
// is opened, since host names are never resolved. Port 0 is refused: nothing
// can connect to it, and a member listening there would get a port of the
// system's choosing that no one else knows.
#include <algorithm>
#include <charconv>

#include "client/client.h"

namespace quend::client {

namespace {

constexpr std::string_view unix_prefix = "unix:";

} // namespace

Result<Endpoint> Endpoint::parse(std::string_view text) {
    Endpoint endpoint;
    if (text.starts_with(unix_prefix)) {
        const std::string_view path = text.substr(unix_prefix.size());
        if (path.empty()) return Error::InvalidEndpoint;
        endpoint.host = path;
        endpoint.unix_path = path;
        return endpoint;
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return Error::InvalidEndpoint;
    const std::string_view port = text.substr(colon + 1);
    // Decimal digits only: no sign, no space, nothing after them.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
        return Error::InvalidEndpoint;
    std::uint16_t value = 0;
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
    if (parsed.ec != std::errc{} || parsed.ptr != port.data() + port.size() || value == 0)
        return Error::InvalidEndpoint;
    endpoint.host = text.substr(0, colon);
    endpoint.port = value;
    return endpoint;
}

bool Endpoint::acceptsNode(std::uint32_t member) const {
    if (expected_node_id) return member == *expected_node_id;
    if (!forwarded_node_ids.empty())
        return std::find(forwarded_node_ids.begin(), forwarded_node_ids.end(), member) !=
               forwarded_node_ids.end();
    return true;
}

} // namespace quend::client
