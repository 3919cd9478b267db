// A member as a separate process, for the tests that talk to a real server
// over loopback or a Unix socket: options from the command line, the report
// writer on standard output, SIGTERM as the host's stop flag, and the exit
// status of serve (an error returned by it exits with 4).
//
// Arguments (every one optional but --node-id and --dir):
//   --node-id N  --dir PATH  --listen HOST:PORT | --listen unix:PATH
//   --unix-mode OCTAL  --member ID:HOST:PORT[:ROLE] (repeatable)
//   --tls-cert P --tls-key P --tls-ca P  --auth-file P  --enrollment-ca-key P
//   --revocation-file P  --admin NAME (repeatable)  --tick-ms N
//   --handshake-timeout-ms N  --idle-timeout-ms N  --max-connections N
//   --max-connections-per-peer N  --max-query-rows N  --max-query-bytes N
//   --max-query-vm-steps N  --mmap-size N  --dev-psk
//   --insecure-test-tcp  --enable-failpoints  --retention-slots N
//   --journal-cap-bytes N  --test-segment-records N (a multiple of 64)
// Test faults: --storage-delay-ms N  --maintenance-hold (the long part of an
//   anchor, "hash" and "integrity" waits for the file "maintenance-release"
//   in the data directory)  --vote-delay-ms N  --drop-every N
//   --duplicate-every N  --fragment-bytes N  --reorder-pairs
//   --free-space-bytes N (what every disk reports free to the checks before
//   a copy of the image: "hash", "integrity", "backup")
//   --bind-source IPV4 (every outgoing loopback TCP connection leaves from
//   that address, so a relay in front of a peer can tell members apart
//   without reading their encrypted hello)
#include <arpa/inet.h>
#include <netinet/in.h>
// Power cut: --power-cut-model keeps what every unsynced write through the
//   member's runtime overwrote; SIGUSR1 then puts it back and kills the
//   process (support/power_cut.h), as a power cut would leave the files.
// Planted faults, only in serve_host_planted: --plant early-ack |
//   no-fence | no-session-check (platform/planted_member.h).
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "server/diagnostic.h"
#include "server/server.h"
#include "server/server_options.h"
#include "storage/segment.h"
#include "transport/configuration.h"

// ---- Source address of outgoing connections (--bind-source)
namespace {
// 0: connect as the system chooses. Set once before serving starts.
in_addr_t bind_source = 0;
} // namespace

// Every connect of the process passes here, the libraries' included: an
// unbound IPv4 stream socket dialling loopback is first bound to the chosen
// source with port 0, then connected through the system call itself. The
// shipped libraries are unchanged; only this host overrides the symbol.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
    if (bind_source != 0 && address && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* to = reinterpret_cast<const sockaddr_in*>(address);
        int type = 0;
        socklen_t type_length = sizeof type;
        sockaddr_in bound{};
        socklen_t bound_length = sizeof bound;
        if ((ntohl(to->sin_addr.s_addr) >> 24) == 127 &&
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_STREAM &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0 &&
            bound.sin_port == 0 && bound.sin_addr.s_addr == 0) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr = bind_source;
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) return -1;
        }
    }
    return int(::syscall(SYS_connect, fd, address, length));
}
// ---- end of source address
// Power cut model.
#include "support/power_cut.h"

// Planted faults.
#if defined(QUEND_PLANTED_FAULTS)
#include "platform/planted_member.h"

quend::planted_member::Fault quend::planted_member::fault = quend::planted_member::Fault::none;
#endif

namespace {

std::atomic<bool> stop_requested{false};

void onTerm(int) { stop_requested.store(true); }

[[noreturn]] void usage(const char* what) {
    std::fprintf(stderr, "serve_host: bad argument: %s\n", what);
    std::exit(64);
}

std::uint64_t number(const char* text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') usage(text);
    return v;
}

quend::Status writeStdout(void*, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return quend::Error::WriteFailed;
    return quend::okStatus();
}

quend::Status flushStdout(void*) {
    if (std::fflush(stdout) != 0) return quend::Error::WriteFailed;
    return quend::okStatus();
}

// "ID:HOST:PORT[:ROLE]"; an IPv6 host is written in brackets.
quend::server_options::PeerAddress member(std::string_view text) {
    quend::server_options::PeerAddress m;
    std::size_t first = text.find(':');
    if (first == std::string_view::npos) usage("--member");
    m.id = std::uint32_t(number(std::string(text.substr(0, first)).c_str()));
    std::string_view rest = text.substr(first + 1);
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos) usage("--member");
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (rest.empty() || rest.front() != ':') usage("--member");
        rest.remove_prefix(1);
    } else {
        std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) usage("--member");
        host = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    if (!m.host.set(host).ok()) usage("--member host");
    std::size_t colon = rest.find(':');
    m.port = std::uint16_t(number(std::string(rest.substr(0, colon)).c_str()));
    if (colon != std::string_view::npos) {
        auto role = quend::roles::Role::parse(rest.substr(colon + 1));
        if (!role.ok()) usage("--member role");
        m.role = role.value();
    }
    return m;
}

} // namespace

int main(int argc, char** argv) {
    quend::server_options::ServeOptions o;
    o.tick_ms = 25;
    o.listen_unix_mode = 0600;
    std::string tls_cert, tls_key, tls_ca, auth_file;
    std::vector<std::string_view> admins;
    bool power_cut_model = false; // power cut model
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) usage(argv[i]);
            return argv[++i];
        };
        if (a == "--node-id") {
            o.node_id = std::uint32_t(number(next()));
        } else if (a == "--dir") {
            o.directory = next();
        } else if (a == "--listen") {
            std::string_view l = next();
            if (l.substr(0, 5) == "unix:") {
                o.listen_unix = l.substr(5);
            } else {
                std::size_t colon = l.rfind(':');
                if (colon == std::string_view::npos) usage("--listen");
                std::string_view host = l.substr(0, colon);
                if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
                if (!o.listen_host.set(host).ok()) usage("--listen");
                o.listen_port = std::uint16_t(number(std::string(l.substr(colon + 1)).c_str()));
            }
        } else if (a == "--unix-mode") {
            o.listen_unix_mode = std::uint16_t(std::strtoul(next(), nullptr, 8));
        } else if (a == "--member") {
            if (!o.addMember(member(next())).ok()) usage("--member");
        } else if (a == "--tls-cert") {
            tls_cert = next();
        } else if (a == "--tls-key") {
            tls_key = next();
        } else if (a == "--tls-ca") {
            tls_ca = next();
        } else if (a == "--auth-file") {
            auth_file = next();
        } else if (a == "--enrollment-ca-key") {
            o.enrollment_ca_key = std::string_view(next());
        } else if (a == "--revocation-file") {
            o.revocation_file = std::string_view(next());
        } else if (a == "--admin") {
            admins.push_back(next());
        } else if (a == "--tick-ms") {
            o.tick_ms = number(next());
        } else if (a == "--handshake-timeout-ms") {
            o.handshake_timeout_ms = number(next());
        } else if (a == "--idle-timeout-ms") {
            o.idle_timeout_ms = number(next());
        } else if (a == "--max-connections") {
            o.max_connections = number(next());
        } else if (a == "--max-connections-per-peer") {
            o.max_connections_per_peer = number(next());
        } else if (a == "--max-query-rows") {
            o.max_query_rows = number(next());
        } else if (a == "--max-query-bytes") {
            o.max_query_bytes = number(next());
        } else if (a == "--max-query-vm-steps") {
            o.max_query_vm_steps = number(next());
        } else if (a == "--mmap-size") {
            o.mmap_size = number(next());
        } else if (a == "--dev-psk") {
            o.allow_psk_only_loopback = true;
        } else if (a == "--insecure-test-tcp") {
            o.allow_insecure_test_tcp = true;
        } else if (a == "--enable-failpoints") {
            o.enable_failpoints = true;
        } else if (a == "--retention-slots") {
            o.retention_slots = number(next());
        } else if (a == "--journal-cap-bytes") {
            o.journal_cap_bytes = number(next());
            // Segments sealed after fewer records (storage/segment.h).
        } else if (a == "--test-segment-records") {
            const std::uint64_t records = number(next());
            if (records == 0 || records > quend::segment::records_per_segment ||
                records % quend::segment::sparse_interval != 0)
                usage("--test-segment-records");
            quend::segment::setTestRecordsPerSegment(records);
        } else if (a == "--storage-delay-ms") {
            o.test_faults.storage_delay_ms = number(next());
        } else if (a == "--maintenance-hold") {
            o.test_faults.maintenance_hold = true;
        } else if (a == "--vote-delay-ms") {
            o.test_faults.vote_delay_ms = number(next());
        } else if (a == "--drop-every") {
            o.test_faults.drop_every = std::uint32_t(number(next()));
        } else if (a == "--duplicate-every") {
            o.test_faults.duplicate_every = std::uint32_t(number(next()));
        } else if (a == "--fragment-bytes") {
            o.test_faults.fragment_bytes = std::uint32_t(number(next()));
        } else if (a == "--reorder-pairs") {
            o.test_faults.reorder_pairs = true;
        } else if (a == "--free-space-bytes") {
            o.test_faults.free_space_bytes = number(next());
        } else if (a == "--bind-source") {
            in_addr source{};
            if (::inet_pton(AF_INET, next(), &source) != 1 || (ntohl(source.s_addr) >> 24) != 127)
                usage("--bind-source");
            bind_source = source.s_addr;
            // Power cut model.
        } else if (a == "--power-cut-model") {
            power_cut_model = true;
            // Planted faults.
        } else if (a == "--plant") {
            const char* name = next();
#if defined(QUEND_PLANTED_FAULTS)
            auto planted = quend::planted_member::parseFault(name);
            if (!planted) usage(name);
            quend::planted_member::fault = *planted;
#else
            (void)name;
            usage("--plant exists only in serve_host_planted");
#endif
        } else {
            usage(argv[i]);
        }
    }
    // Members of one cluster must agree on the database id, which a real
    // deployment's tooling hands to every member; this host derives it from
    // the voters as the embedded host does.
    std::vector<std::uint32_t> voters;
    for (const auto& m : o.memberList())
        if (m.role.capabilities().votes) voters.push_back(m.id);
    if (!voters.empty() && voters.size() <= quend::registry::max_voters)
        o.database_id = quend::server_options::deriveDatabaseId(voters, std::nullopt);
    if (!tls_cert.empty() || !tls_key.empty() || !tls_ca.empty())
        o.tls = quend::tls::Config{tls_cert, tls_key, tls_ca};
    o.admin_principals = admins;

    quend::io::Runtime rt;
    // Power cut model: SIGUSR1 is blocked before any thread starts, so every
    // thread of the member inherits the mask, and one thread takes it with
    // sigwait and cuts: the cut runs in no signal handler and waits for the
    // file operation in flight to end.
    std::unique_ptr<quend::support::PowerCut> power_cut;
    if (power_cut_model) {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        if (pthread_sigmask(SIG_BLOCK, &usr1, nullptr) != 0) return 4;
        power_cut = std::make_unique<quend::support::PowerCut>(rt);
        std::thread([cut = power_cut.get(), usr1] {
            int sig = 0;
            if (sigwait(&usr1, &sig) == 0) cut->cut();
        }).detach();
    }
    quend::configuration::Secret secret_bytes;
    if (!auth_file.empty()) {
        auto secret = quend::configuration::loadSecret(rt, auth_file.c_str());
        if (!secret.ok()) {
            std::printf("auth file: %s\n", quend::errorName(secret.error()));
            return 4;
        }
        secret_bytes = std::move(secret.value());
        o.auth_secret = secret_bytes.bytes;
    }

    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    o.shutdown_flag = &stop_requested;

    quend::diagnostic::ReportWriter report{nullptr, writeStdout, flushStdout};
    auto status = quend::server::serve(rt, o, report);
    if (!status.ok()) {
        std::printf("serve failed: %s\n", quend::errorName(status.error()));
        return 4;
    }
    return status.value();
}
