// The cluster server: one running member, from its start-up checks to its
// orderly stop. This header is the module's table of contents; each concern
// lives in its own server_*.cpp.
//
// Exit statuses a member ends with: 0 after a clean stop, 2 when it refused
// its configuration, 4 after a failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "node/node.h"
#include "platform/io.h"
#include "server/diagnostic.h"
#include "server/server_options.h"
#include "storage/registry.h"
#include "storage/roles.h"

namespace quend::server {

inline constexpr std::uint8_t exit_clean = 0;
inline constexpr std::uint8_t exit_refused = 2;
inline constexpr std::uint8_t exit_failed = 4;

inline constexpr std::uint64_t max_mmap_size = 1073741824;
inline constexpr int listen_backlog = 128;

// ---- Start-up checks (server_startup.cpp)

// True exactly for the texts "127.0.0.1" and "::1": no other loopback
// address, no name.
bool isNumericLoopback(std::string_view host);

// The "invalid cluster configuration" diagnostic with `message`; yields 2.
Result<std::uint8_t> reportConfig(const diagnostic::ReportWriter& writer, std::string_view message);

// What the checks hand on to the node's open and the member generation.
struct StartupPlan {
    registry::VoterIds voters; // ascending
    roles::Role role = roles::Role::data_voter;
    // One registry record per member (or this member's own listen endpoint
    // for an empty member list); none for a Unix-socket member.
    bool has_records = false;
    std::array<registry::NodeRecord, registry::max_nodes> records = {};
    std::size_t record_count = 0;

    std::span<const registry::NodeRecord> recordList() const { return {records.data(), record_count}; }
};

struct StartupCheck {
    // 0: every check passed and `plan` holds; else 2 or 4, the diagnostic
    // already written.
    std::uint8_t refusal_status = 0;
    StartupPlan plan;

    bool refused() const { return refusal_status != 0; }
};

// The start-up checks, in their fixed order, before anything is opened:
// option values, fault and transport switches, the key files' metadata, the
// enrollment issuer's CA files, the listener rules and the member registry.
// Touches no file but reading those. An error is a failed write to the
// report writer.
Result<StartupCheck> checkStartup(io::Runtime& rt, const server_options::ServeOptions& options,
                                  const diagnostic::ReportWriter& writer);

// ---- Start-up summary (server_summary.cpp)

struct StartupSummary {
    std::uint32_t node_id = 0;
    roles::Role role = roles::Role::data_voter;
    std::string_view directory;
    std::optional<std::string_view> listen_unix; // else host and port
    std::string_view listen_host;
    std::uint16_t listen_port = 0;
    std::string_view transport;   // transportKind()
    std::size_t member_count = 0; // an empty member list counts as 1
    std::uint64_t configuration_id = 0;
};

// How the member's listener is secured, as the summary names it.
std::string_view transportKind(const server_options::ServeOptions& options);

// Writes the summary block and flushes.
Status writeStartupSummary(const StartupSummary& summary, const diagnostic::ReportWriter& writer);

// ---- Listener (server_listen.cpp)

// A listening Unix-domain socket at `path` (backlog 128) whose file carries
// exactly `mode` and never more. NameTooLong over 108 bytes; SocketPathExists
// when the path exists (never removed: it may be another member's);
// PermissionChangeFailed, with no file left, when the bits cannot be set.
Result<io::Fd> listenUnixSocket(io::Runtime& rt, std::string_view path, std::uint16_t mode);

// ---- Member generations (server_generation.cpp)

// The member addresses of one transport configuration, this member
// included, with their host texts held in place. A running server keeps
// every generation it built until it is freed.
struct MemberGeneration {
    std::uint64_t configuration_id = 0;
    std::array<server_options::PeerAddress, registry::max_nodes> members = {};
    std::size_t member_count = 0;

    std::span<const server_options::PeerAddress> memberList() const { return {members.data(), member_count}; }
};

// From the decided registry when there is one (its records in order, each
// endpoint split at its last colon into a host and a decimal 16-bit port,
// else InvalidEndpoint; its configuration id), otherwise the configured
// members and `identity_configuration_id`.
Result<MemberGeneration> buildMemberGeneration(const std::optional<registry::Decided>& decided,
                                               std::uint64_t identity_configuration_id,
                                               std::span<const server_options::PeerAddress> configured);
// The same from an open node.
Result<MemberGeneration> buildMemberGeneration(const node::Node& node,
                                               std::span<const server_options::PeerAddress> configured);

} // namespace quend::server
