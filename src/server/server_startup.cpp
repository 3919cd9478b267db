// The start-up checks of a member: everything that can be refused before a
// file is opened, in one fixed order, so that an operator who fixes one
// refusal meets the next in a predictable place.
//
// Nothing here changes anything: the only files touched are the private key
// files, whose metadata is read, and an enrollment issuer's CA files, which
// are read. A refusal writes exactly one diagnostic and yields its exit
// status (2 for a configuration the operator must change, 4 for a file, key
// or issuer that is unsafe or unusable); the first refusal ends the checks.
//
// Both test-only transports (the development key and insecure test TCP)
// carry no certificate identity, so both are held to loopback addresses: a
// listener or member anywhere else would let any host on the network run
// SQL or, with fail points on, crash the member. A Unix-socket member is
// reached through its file's permissions instead and is not affected.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/invariant.h"
#include "platform/io_net.h"
#include "server/server.h"
#include "transport/configuration.h"
#include "transport/tls.h"

namespace quend::server {

namespace {

using server_options::PeerAddress;
using server_options::ServeOptions;

constexpr std::string_view config_title = "invalid cluster configuration";
constexpr std::string_view config_hint = "Give every node the same role registry and a unique non-zero ID.";

// One refusal: its diagnostic and exit status. The texts are constants or
// error names, which live as long as the program.
struct Refusal {
    std::string_view title, message, hint;
    std::uint8_t status = exit_refused;
};

Refusal config(std::string_view message) { return {config_title, message, config_hint, exit_refused}; }

// The private-file rule on a configured path. A path that does not fit a
// path buffer is NameTooLong; one with a NUL inside would name another file
// than the one configured and is unsafe.
Status validateKeyFile(io::Runtime& rt, std::string_view path) {
    std::array<char, tls::path_capacity> buffer{};
    if (path.size() >= buffer.size()) return Error::NameTooLong;
    if (path.find('\0') != std::string_view::npos) return Error::UnsafePrivateFile;
    std::memcpy(buffer.data(), path.data(), path.size());
    return configuration::validatePrivateFile(rt, buffer.data());
}

// Insecure test TCP is reached only over loopback: 127.0.0.0/8 or ::1,
// written numerically.
bool isLoopbackText(std::string_view host) {
    auto address = io::ipAddress(host, 0);
    return address.ok() && io::isLoopback(address.value());
}

bool allMembers(const ServeOptions& o, bool (*ok)(std::string_view)) {
    return std::all_of(o.memberList().begin(), o.memberList().end(),
                       [&](const PeerAddress& m) { return ok(m.host.view()); });
}

// Steps 2-6: the tick, the connection limit, the test switches, the key's
// length and the rules of the two test transports.
std::optional<Refusal> switchRefusal(const ServeOptions& o) {
    // A tick of 0 ms would spin the tick thread under the server mutex and
    // stop server time, so no deadline would ever pass.
    if (o.tick_ms == 0) return config("tick_ms must be at least 1");
    if (o.max_connections > server_options::max_connection_limit)
        return config("max_connections must be at most 65536");
    if (o.test_faults.enabled() && !o.enable_failpoints)
        return config("test fault schedules require --enable-failpoints");
    if (o.allow_insecure_test_tcp && !o.enable_failpoints)
        return config("insecure test TCP requires --enable-failpoints");
    if (o.allow_psk_only_loopback && o.allow_insecure_test_tcp)
        return config("choose either development PSK or insecure test TCP, not both");
    if (o.auth_secret && o.auth_secret->size() < configuration::min_secret_size)
        return config("transport secret must contain at least 32 bytes");
    if (o.allow_psk_only_loopback) {
        if (!o.auth_secret) return config("--dev-psk requires --auth-file");
        if (o.tls) return config("--dev-psk is PSK-only; omit it when mTLS is configured");
        if (o.listen_unix || !isNumericLoopback(o.listen_host.view()))
            return config("--dev-psk is loopback-only; use 127.0.0.1 or ::1");
        if (!allMembers(o, isNumericLoopback))
            return config("--dev-psk accepts only loopback peer addresses");
    }
    if (o.allow_insecure_test_tcp && !o.listen_unix) {
        if (!isLoopbackText(o.listen_host.view()))
            return config("insecure test TCP is loopback-only; use 127.0.0.1 or ::1");
        if (!allMembers(o, isLoopbackText))
            return config("insecure test TCP accepts only loopback peer addresses");
    }
    return std::nullopt;
}

// Steps 7-10: the key files, the enrollment issuer and the listener rules.
std::optional<Refusal> transportRefusal(io::Runtime& rt, const ServeOptions& o) {
    if (o.tls) {
        if (Status key = validateKeyFile(rt, o.tls->key_path); !key.ok())
            return Refusal{"unsafe TLS private key", errorName(key.error()),
                           "Use a regular, non-symlink key file with mode 0600.", exit_failed};
    }
    if (o.enrollment_ca_key) {
        if (o.listen_unix || !o.tls) return config("enrollment requires a TLS TCP listener");
        if (Status key = validateKeyFile(rt, *o.enrollment_ca_key); !key.ok())
            return Refusal{"unsafe enrollment CA private key", errorName(key.error()),
                           "Use a regular, non-symlink CA key file with mode 0600.", exit_failed};
        if (Status issuer = tls::validateIssuer(o.tls->ca_path, *o.enrollment_ca_key); !issuer.ok())
            return Refusal{
                "enrollment issuer failed", errorName(issuer.error()),
                "Use the private key matching --tls-ca, or omit --enrollment-ca-key on nodes that do "
                "not issue tokens.",
                exit_failed};
        return std::nullopt; // a TLS TCP listener passes the two rules below by construction
    }
    if (o.listen_unix && o.member_count >= 2)
        return config("a unix socket serves one local node; peers require TCP");
    if (!o.listen_unix && !o.tls && !o.allow_psk_only_loopback && !o.allow_insecure_test_tcp)
        return Refusal{"mutual TLS required",
                       "Every production TCP listener requires a node certificate from the cluster CA. A PSK "
                       "alone does not provide confidentiality or a unique node identity.",
                       "Provide --tls-cert/--tls-key/--tls-ca. For a local tutorial, pair an owner-only "
                       "--auth-file with --dev-psk, or serve one local node through --listen unix:<path>.",
                       exit_failed};
    return std::nullopt;
}

// Step 11: the member registry, one member at a time in list order. The
// set of seen ids is fixed-size (the options hold at most 36 members), so
// it cannot fail to grow. An empty list is this member alone as a data
// voter; its id is held to the same non-zero rule.
std::optional<Refusal> memberRefusal(const ServeOptions& o, StartupPlan& plan) {
    std::array<PeerAddress, 1> alone{};
    alone[0].id = o.node_id;
    alone[0].role = roles::Role::data_voter;
    std::span<const PeerAddress> members =
        o.member_count == 0 ? std::span<const PeerAddress>(alone) : o.memberList();
    std::array<std::uint32_t, server_options::max_members> seen{};
    std::size_t seen_count = 0;
    bool self_found = false, campaigner = false;
    for (const PeerAddress& m : members) {
        if (m.id == 0) return config("node IDs must be non-zero");
        if (std::find(seen.begin(), seen.begin() + seen_count, m.id) != seen.begin() + seen_count)
            return config("node ID appears more than once");
        QD_ASSERT(seen_count < seen.size());
        seen[seen_count++] = m.id;
        roles::Capabilities caps = m.role.capabilities();
        if (caps.votes) {
            if (plan.voters.count == registry::max_voters)
                return config("too many Paxos voters (maximum is 9)");
            plan.voters.ids[plan.voters.count++] = m.id;
            campaigner = campaigner || caps.campaigns;
        }
        if (m.id == o.node_id) {
            self_found = true;
            plan.role = m.role;
        }
    }
    if (!self_found) return config("this node is absent from --node registry");
    if (plan.voters.count == 0) return config("at least one Paxos voter is required");
    if (!campaigner) return config("at least one data voter must be able to campaign");
    if (plan.role == roles::Role::gateway) return config("gateway nodes use the gateway command");
    std::sort(plan.voters.ids.begin(), plan.voters.ids.begin() + plan.voters.count);
    return std::nullopt;
}

// "host:port" into a 64-byte endpoint and the record for it: the too-long
// or the invalid refusal, or none.
std::optional<Refusal> addRecord(StartupPlan& plan, std::uint32_t id, roles::Role role, std::string_view host,
                                 std::uint16_t port, std::string_view too_long, std::string_view invalid) {
    // Port 0 is no address anyone can connect to.
    if (port == 0) return config(invalid);
    std::array<char, registry::max_endpoint> endpoint{};
    if (host.size() + 1 > endpoint.size()) return config(too_long);
    char* end = std::copy(host.begin(), host.end(), endpoint.data());
    *end++ = ':';
    auto digits = std::to_chars(end, endpoint.data() + endpoint.size(), port);
    if (digits.ec != std::errc()) return config(too_long);
    auto record = registry::NodeRecord::init(
        id, role, std::string_view(endpoint.data(), std::size_t(digits.ptr - endpoint.data())));
    if (!record.ok()) return config(invalid);
    QD_ASSERT(plan.record_count < plan.records.size());
    plan.records[plan.record_count++] = record.value();
    return std::nullopt;
}

// Step 12: the registry node records of a TCP member. The options hold at
// most 36 members, the registry's bound, so that bound cannot be exceeded.
std::optional<Refusal> recordRefusal(const ServeOptions& o, StartupPlan& plan) {
    static_assert(server_options::max_members <= registry::max_nodes);
    if (o.listen_unix) return std::nullopt;
    // Port 0 would bind a port the system chooses while the member's record
    // says 0, which no peer or client could ever connect to.
    if (o.listen_port == 0)
        return Refusal{"invalid listen address", o.listen_host.view(),
                       "Use a numeric loopback or network address and a valid port.", exit_refused};
    if (o.member_count == 0) {
        if (auto r = addRecord(plan, o.node_id, roles::Role::data_voter, o.listen_host.view(), o.listen_port,
                               "listen endpoint is too long", "listen endpoint is invalid"))
            return r;
    }
    for (const PeerAddress& m : o.memberList()) {
        if (auto r = addRecord(plan, m.id, m.role, m.host.view(), m.port, "peer endpoint is too long",
                               "peer endpoint is invalid"))
            return r;
    }
    plan.has_records = true;
    return std::nullopt;
}

} // namespace

bool isNumericLoopback(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

Result<std::uint8_t> reportConfig(const diagnostic::ReportWriter& writer, std::string_view message) {
    QD_TRY(diagnostic::write(writer, config_title, message, config_hint));
    return exit_refused;
}

Result<StartupCheck> checkStartup(io::Runtime& rt, const ServeOptions& options,
                                  const diagnostic::ReportWriter& writer) {
    StartupCheck check;
    if (options.mmap_size > max_mmap_size) {
        // At most 89 bytes with the largest 64-bit value.
        std::array<char, 160> text{};
        char* end = text.data();
        auto put = [&](std::string_view s) {
            QD_ASSERT(s.size() <= std::size_t(text.data() + text.size() - end));
            std::memcpy(end, s.data(), s.size());
            end += s.size();
        };
        put("The requested mmap limit is ");
        end = std::to_chars(end, text.data() + text.size(), options.mmap_size).ptr;
        put(" bytes; the maximum is ");
        end = std::to_chars(end, text.data() + text.size(), max_mmap_size).ptr;
        put(" bytes.");
        QD_TRY(diagnostic::write(writer, "invalid mmap size",
                                 std::string_view(text.data(), std::size_t(end - text.data())),
                                 "Use --mmap-size 0 to disable mapped I/O, or choose at most 1073741824."));
        check.refusal_status = exit_refused;
        return check;
    }
    std::optional<Refusal> refusal = switchRefusal(options);
    if (!refusal) refusal = transportRefusal(rt, options);
    if (!refusal) refusal = memberRefusal(options, check.plan);
    if (!refusal) refusal = recordRefusal(options, check.plan);
    if (refusal) {
        QD_TRY(diagnostic::write(writer, refusal->title, refusal->message, refusal->hint));
        check.refusal_status = refusal->status;
    }
    return check;
}

} // namespace quend::server
