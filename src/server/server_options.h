// STAND-IN until the options layer lands: the fields the server reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/io.h"
#include "storage/registry.h"
#include "storage/roles.h"
#include "transport/configuration.h"
#include "transport/tls.h"

namespace quend::server_options {

struct PeerAddress {
    std::string host;
    std::uint32_t id = 0;
    std::uint16_t port = 0;
    roles::Role role = roles::Role::data_voter;
};

struct TestFaults {
    std::uint64_t storage_delay_ms = 0;
    std::uint64_t vote_delay_ms = 0;
    std::uint32_t drop_every = 0, duplicate_every = 0, fragment_bytes = 0;
    bool reorder_pairs = false;
};

struct TlsPaths {
    std::string cert_path, key_path, ca_path;
    tls::Config config() const { return {cert_path, key_path, ca_path}; }
};

struct ServeOptions {
    std::uint32_t node_id = 0;
    std::optional<unsigned __int128> database_id;
    std::string directory;
    std::vector<PeerAddress> members;
    std::string listen_host;
    std::uint16_t listen_port = 0;
    std::optional<std::string> listen_unix;
    std::uint16_t listen_unix_mode = 0600;
    std::uint64_t tick_ms = 25;
    std::uint64_t handshake_timeout_ms = 0;
    std::uint64_t idle_timeout_ms = 0;
    std::size_t max_connections = 0;
    std::size_t max_connections_per_peer = 0;
    std::size_t max_query_rows = 0, max_query_bytes = 0;
    std::uint64_t max_query_vm_steps = 0;
    std::uint64_t max_transfer_bytes = 0;
    std::uint64_t mmap_size = 0;
    std::uint64_t retention_slots = 0;
    std::uint64_t journal_cap_bytes = 0;
    std::optional<configuration::Secret> auth_secret;
    std::optional<TlsPaths> tls;
    std::optional<std::string> enrollment_ca_key;
    std::optional<std::string> revocation_file;
    std::vector<std::string> admin_principals;
    std::atomic<bool>* shutdown_flag = nullptr;
    char* failure_name_buffer = nullptr;
    std::atomic<std::uint8_t>* failure_name_len = nullptr;
    bool allow_psk_only_loopback = false;
    bool allow_insecure_test_tcp = false;
    bool enable_failpoints = false;
    TestFaults test_faults;
};

struct ReportWriter {
    void* ctx = nullptr;
    Status (*write)(void* ctx, std::string_view text) = nullptr;
};

} // namespace quend::server_options

namespace quend::server_options {
// STAND-IN: what the checks hand to the rest of start-up.
struct CheckedOptions {
    std::vector<std::uint32_t> voters;
    std::optional<std::vector<registry::NodeRecord>> registry_nodes;
    roles::Role role = roles::Role::data_voter;
};
// STAND-IN: steps 1-12; ok, or a status after the diagnostic.
Result<std::optional<CheckedOptions>> checkOptions(io::Runtime& rt, const ServeOptions& options,
                                                   ReportWriter& report, int& status);
} // namespace quend::server_options
