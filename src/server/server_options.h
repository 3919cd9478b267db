// Everything a host passes to run one cluster member, and the database id a
// cluster derives from its voters.
//
// The host fills every field (the embedded host's values are its own
// business); the server only reads them. Texts that have no fixed bound
// (paths, principal names, the key) are views into storage the host owns and
// keeps alive until the server returns. Member hosts live in the options
// themselves, at most 36 members, each host at most 108 bytes: enough for a
// numeric address and for the socket path the embedded host puts there for a
// "unix:" member, so that a too-long TCP endpoint still reaches the start-up
// check that names it.
//
// The database id: SHA-256 over the fixed 20-byte domain tag, each voter id
// (sorted ascending, at most 9) as 4 bytes little-endian, then the cluster id's
// bytes when given (no separator, no length); the id is the number whose
// little-endian bytes are the digest's first 16 bytes. Every member of every
// cluster computes it the same way, so it never changes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/cursor.h"
#include "base/result.h"
#include "storage/registry.h"
#include "storage/roles.h"
#include "transport/tls.h"

namespace quend::server_options {

inline constexpr std::size_t max_members = registry::max_nodes;
inline constexpr std::size_t host_capacity = 108;
inline constexpr std::size_t failure_name_capacity = 128;
// The largest `max_connections` a member takes: its connection list is
// allocated for the limit at start-up, and descriptors run out long before.
inline constexpr std::size_t max_connection_limit = 65536;

// A host text held in place: a numeric address, or a socket path.
struct HostText {
    std::array<char, host_capacity> bytes = {};
    std::uint8_t len = 0;

    // NameTooLong over 108 bytes; the text is unchanged then.
    Status set(std::string_view text);
    std::string_view view() const { return {bytes.data(), len}; }
};

struct PeerAddress {
    HostText host; // numeric address text
    std::uint32_t id = 0;
    std::uint16_t port = 0;
    roles::Role role = roles::Role::data_voter;
};

// Fault injection for tests; all zero in production.
struct TestFaults {
    std::uint64_t storage_delay_ms = 0; // passed to the node
    bool maintenance_hold = false;      // passed to the node
    // Passed to the node: the free bytes its checks before a copy of the
    // image see, on every file system.
    std::optional<std::uint64_t> free_space_bytes;
    std::uint64_t vote_delay_ms = 0;
    std::uint32_t drop_every = 0; // applied by the peer senders
    std::uint32_t duplicate_every = 0;
    std::uint32_t fragment_bytes = 0;
    bool reorder_pairs = false;

    // Any of the eight set.
    bool enabled() const;
};

using FailureName = std::array<char, failure_name_capacity>;

struct ServeOptions {
    std::uint32_t node_id = 0;                         // non-zero
    std::optional<U128> database_id;                   // passed to the node's open
    std::string_view directory;                        // the data directory
    std::array<PeerAddress, max_members> members = {}; // this member included; none: itself alone
    std::size_t member_count = 0;
    HostText listen_host;                        // numeric TCP listen address, used without listen_unix
    std::uint16_t listen_port = 0;               // 1..65535
    std::optional<std::string_view> listen_unix; // a Unix socket path instead of TCP
    std::uint16_t listen_unix_mode = 0600;       // permission bits of the socket file
    std::uint64_t tick_ms = 25;
    std::uint64_t handshake_timeout_ms = 0;   // 0: no limit
    std::uint64_t idle_timeout_ms = 0;        // 0: no limit
    std::size_t max_connections = 0;          // 0: 4 x members + 16; at most 65536
    std::size_t max_connections_per_peer = 0; // 0: no limit
    std::size_t max_query_rows = 0;
    std::size_t max_query_bytes = 0;
    std::uint64_t max_query_vm_steps = 0;
    std::uint64_t max_transfer_bytes = 0;
    std::uint64_t mmap_size = 0; // at most 1073741824
    std::uint64_t retention_slots = 0;
    std::uint64_t journal_cap_bytes = 0;
    std::optional<std::span<const std::uint8_t>> auth_secret; // the pre-shared key, >= 32 bytes
    std::optional<tls::Config> tls;                           // present: mutual TLS
    std::optional<std::string_view> enrollment_ca_key;        // present: an enrollment issuer
    std::optional<std::string_view> revocation_file;
    std::span<const std::string_view> admin_principals;
    std::atomic<bool>* shutdown_flag = nullptr;            // the host's stop request
    FailureName* failure_name_buffer = nullptr;            // the first failure's name
    std::atomic<std::uint8_t>* failure_name_len = nullptr; // and its length
    // Set once this member's own listener is bound, so a host's readiness
    // probe never mistakes another listener on the address for this one.
    std::atomic<bool>* listening = nullptr;
    bool allow_psk_only_loopback = false; // development: key without TLS, loopback only
    bool allow_insecure_test_tcp = false; // tests: plain TCP, loopback only
    bool enable_failpoints = false;
    TestFaults test_faults;

    std::span<const PeerAddress> memberList() const { return {members.data(), member_count}; }
    // TooManyMembers past 36 members; nothing is added then.
    Status addMember(const PeerAddress& member);
};

// The cluster's database id from its voter ids, in any order (at most 9),
// and the optional cluster id.
U128 deriveDatabaseId(std::span<const std::uint32_t> voter_ids, std::optional<std::string_view> cluster_id);

} // namespace quend::server_options
