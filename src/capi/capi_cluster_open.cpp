// Opening an embedded cluster member: the argument checks of the C options,
// the option checks that decide whether the member may start at all, and the
// filling of the server's, the gateway's and the client connection's options
// from them.
//
// Order matters to callers, who tell refusals apart only by code: every
// refusal of an option is 2, anything that goes wrong after the options were
// accepted (memory, the key file's contents, TLS, the thread, the member's
// own start-up) is 4. A failed open leaves nothing behind: no handle, no
// thread, no key bytes; the loaded key file is wiped on every path.
#include <algorithm>
#include <new>

#include "capi/capi.h"
#include "platform/io_net.h"

namespace quend::capi {

namespace {

constexpr std::string_view unix_prefix = "unix:";

// An address names a Unix socket only by its "unix:" prefix; the rest of the text is the socket
// path.
bool isSocketAddress(std::string_view address) { return address.starts_with(unix_prefix); }

// Port 0 only serves to build an address. A host that does not parse as an IP address counts as
// not loopback.
bool isLoopbackHost(std::string_view host) {
    auto address = io::ipAddress(host, 0);
    return address.ok() && io::isLoopback(address.value());
}

// Each member is checked only against the members before it, so a repeated id or address is
// reported at its second occurrence. The id check runs first, so a pair that repeats both is
// reported as DuplicateNodeId.
Status validateMembers(std::span<const EmbeddedMember> members) {
    if (members.empty() || members.size() > server_options::max_members) return Error::InvalidMemberCount;
    std::size_t voters = 0;
    bool campaigner = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const EmbeddedMember& m = members[i];
        if (m.id == 0) return Error::InvalidNodeId;
        for (std::size_t j = 0; j < i; ++j) {
            if (members[j].id == m.id) return Error::DuplicateNodeId;
            if (members[j].address == m.address) return Error::DuplicateEndpoint;
        }
        const roles::Capabilities caps = m.role.capabilities();
        if (caps.votes) ++voters;
        // Enough voters is not enough: at least one member must both vote and campaign.
        campaigner = campaigner || (caps.votes && caps.campaigns);
    }
    if (voters == 0 || voters > registry::max_voters) return Error::InvalidVoterCount;
    if (!campaigner) return Error::CampaignerRequired;
    return okStatus();
}

// This runs only after every address has parsed, which is why the .value() calls below do not
// check the result.
Status validateTransport(const EmbeddedOpenOptions& o, const EmbeddedMember& self) {
    const std::size_t sockets =
        std::size_t(std::count_if(o.members.begin(), o.members.end(),
                                  [](const EmbeddedMember& m) { return isSocketAddress(m.address); }));
    // A lone member at a socket address: for example "unix:/run/q.sock" leaves the path
    // "/run/q.sock", which passes, while "unix:q.sock" or "unix:" is InvalidEndpoint.
    if (o.members.size() == 1 && sockets == 1) {
        if (self.role.value == roles::Role::gateway) return Error::UnixSocketGateway;
        const std::string_view path = self.address.substr(unix_prefix.size());
        if (path.empty() || path.front() != '/') return Error::InvalidEndpoint;
        if (o.allow_psk_only_loopback) return Error::DevPskWithUnixSocket;
        return okStatus();
    }
    // With more than one member, even one socket address refuses the whole set.
    if (sockets != 0) return Error::UnixSocketNeedsSingleMember;
    if (o.allow_psk_only_loopback) {
        if (!o.auth_secret) return Error::DevPskNeedsSecret;
        if (o.tls) return Error::DevPskWithTls;
        if (o.allow_insecure_test_tcp) return Error::DevPskWithInsecureTcp;
        for (const EmbeddedMember& m : o.members) {
            const std::string_view host = client::Endpoint::parse(m.address).value().host;
            // The development key mode compares the host text literally, so only these two
            // spellings pass, unlike the loopback test used for insecure TCP below.
            if (host != "127.0.0.1" && host != "::1") return Error::DevPskNeedsLoopback;
        }
    }
    if (o.allow_insecure_test_tcp) {
        for (const EmbeddedMember& m : o.members) {
            if (!isLoopbackHost(client::Endpoint::parse(m.address).value().host))
                return Error::InsecureTcpNeedsLoopback;
        }
    }
    return okStatus();
}

Result<Embedded*> allocEmbedded(io::Runtime& rt) {
    auto* e = new (std::nothrow) Embedded(rt);
    if (e == nullptr) return Error::OutOfMemory;
    return e;
}

} // namespace

// Checks the member set, then parses every address, then finds this node by id; only then are the
// transport rules checked.
Status validateEmbeddedOptions(const EmbeddedOpenOptions& o) {
    QD_TRY(validateMembers(o.members));
    const EmbeddedMember* self = nullptr;
    for (const EmbeddedMember& m : o.members) {
        QD_TRY(client::Endpoint::parse(m.address));
        if (m.id == o.node_id) self = &m;
    }
    if (self == nullptr) return Error::NotMember;
    return validateTransport(o, *self);
}

// Every refusal of the options themselves maps to the misuse code; any other error, including
// start-up, TLS, memory and timeouts, maps to the unavailable code.
int clusterOpenErrorCode(Error error) {
    switch (error) {
    case Error::InvalidEndpoint:
    case Error::DevPskWithUnixSocket:
    case Error::DevPskNeedsSecret:
    case Error::DevPskWithTls:
    case Error::DevPskNeedsLoopback:
    case Error::InsecureTcpNeedsLoopback:
    case Error::NotMember:
    case Error::InvalidNodeId:
    case Error::DuplicateNodeId:
    case Error::InvalidSecretProvider:
    case Error::InvalidMemberCount:
    case Error::DuplicateEndpoint:
    case Error::InvalidVoterCount:
    case Error::CampaignerRequired:
    case Error::UnixSocketNeedsSingleMember:
    case Error::UnixSocketGateway:
    case Error::DevPskWithInsecureTcp:
        return misuse_code;
    default:
        return unavailable_code;
    }
}

int clusterOpen(const quendalog_cluster_options_v2& options, quendalog_cluster** out_handle,
                configuration::Allocator key_allocator) {
    // The out pointer is cleared first, so every failing return below leaves the caller with null.
    if (out_handle == nullptr) return misuse_code;
    *out_handle = nullptr;
    if (options.directory == nullptr) return misuse_code;
    if (options.member_count < 1 || options.member_count > server_options::max_members) return misuse_code;
    // A key file excludes an inline key. Without a file, a null key needs length 0 and a given key
    // needs 1 to max_inline_secret bytes.
    if (options.auth_file_path != nullptr) {
        if (options.auth_secret != nullptr || options.auth_secret_length != 0) return misuse_code;
    } else if (options.auth_secret == nullptr
                   ? options.auth_secret_length != 0
                   : options.auth_secret_length < 1 || options.auth_secret_length > max_inline_secret) {
        return misuse_code;
    }
    if (options.members == nullptr) return misuse_code;

    // The members borrow the caller's address texts; open.members points into this local array,
    // which lasts until return.
    std::array<EmbeddedMember, server_options::max_members> members{};
    for (std::size_t i = 0; i < options.member_count; ++i) {
        const quendalog_member& m = options.members[i];
        const int role = enumNumber(m.role);
        // Role numbers run from 0 up to gateway; anything outside is refused before the handle
        // exists.
        if (m.address == nullptr || role < 0 || role > roles::Role::gateway) return misuse_code;
        members[i] = {m.address, m.id, roles::Role(roles::Role::Value(role))};
    }

    void* memory = std::malloc(sizeof(ClusterHandle));
    if (memory == nullptr) return unavailable_code;
    auto* handle = new (memory) ClusterHandle();
    // release runs the handle's destructor before freeing its memory, so whatever the handle holds
    // by then goes with it.
    auto release = [&](int code) {
        handle->~ClusterHandle();
        std::free(memory);
        return code;
    };

    const int tls_paths = int(options.tls_cert_path != nullptr) + int(options.tls_key_path != nullptr) +
                          int(options.tls_ca_path != nullptr);
    // TLS needs all three paths or none; one or two given is misuse.
    if (tls_paths != 0 && tls_paths != 3) return release(misuse_code);

    EmbeddedOpenOptions open;
    open.directory = options.directory;
    open.members = {members.data(), options.member_count};
    if (options.cluster_id != nullptr) open.cluster_id = std::string_view(options.cluster_id);
    if (tls_paths == 3)
        open.tls = tls::Config{options.tls_cert_path, options.tls_key_path, options.tls_ca_path};
    // A timeout of 0 selects default_startup_timeout_ms.
    open.startup_timeout_ms =
        options.startup_timeout_ms == 0 ? default_startup_timeout_ms : options.startup_timeout_ms;
    open.node_id = options.node_id;
    open.allow_insecure_test_tcp = options.allow_insecure_test_tcp;
    open.allow_psk_only_loopback = options.allow_psk_only_loopback;

    // The loaded key lives only until the member has its own copy or failed;
    // the Secret wipes it when it goes out of scope, on every path.
    configuration::Secret loaded;
    if (options.auth_file_path != nullptr) {
        auto secret = configuration::loadSecret(handle->rt, options.auth_file_path, key_allocator);
        // Any failure to load the key file is reported as InvalidSecretProvider, which maps to the
        // misuse code.
        if (!secret.ok()) return release(clusterOpenErrorCode(Error::InvalidSecretProvider));
        loaded = std::move(secret.value());
        // open.auth_secret only borrows loaded's bytes; the member copies them while filling its
        // options.
        open.auth_secret = loaded.bytes;
    } else if (options.auth_secret != nullptr) {
        open.auth_secret = std::span<const std::uint8_t>(
            static_cast<const std::uint8_t*>(options.auth_secret), options.auth_secret_length);
    }

    if (Status valid = validateEmbeddedOptions(open); !valid.ok())
        return release(clusterOpenErrorCode(valid.error()));
    auto made = allocEmbedded(handle->rt);
    if (!made.ok()) return release(unavailable_code);
    handle->member.reset(made.value());
    handle->member->key_allocator = key_allocator;
    // Failures from the member's own open map through the same function, so a refusal found there
    // still gets the misuse code and a start-up timeout the unavailable code.
    if (Status started = handle->member->open(open); !started.ok())
        return release(clusterOpenErrorCode(started.error()));
    *out_handle = toC(handle);
    return ok_code;
}

} // namespace quend::capi
