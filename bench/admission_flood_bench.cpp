// How long one real client waits for "status" on a new connection while
// connections that never finish their hello flood a one-member serve_host:
// 0 (the baseline), 200 and 1000 of them, each reopened as soon as the
// member closes it, over insecure test TCP, the development key and mutual
// TLS. The flood and the client run in this process, the member in its own.
// Prints the median and the largest wait and the calls that failed; a call
// counts from the connect to the answer.
//
// admission_flood_bench [calls per row] [serve_host program], the program by
// default the one built beside this bench (another one measures an older
// build against the same flood).
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"
#include "support/silent_flood.h"
#include "support/test_pki.h"

namespace {

using namespace quend;
using clock_type = std::chrono::steady_clock;

struct Figures {
    double median_ms = 0;
    double max_ms = 0;
    int calls = 0;
    int failed = 0;
};

// `samples` calls, each on a new connection, at most 40 s in all (a flood
// ends on its own after 60 s); every call may take 15 s.
Figures measure(io::Runtime& rt, const client::Endpoint& endpoint, const client::Transport& transport,
                int samples) {
    std::string_view request = R"({"op":"status"})";
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()),
                                        request.size());
    std::vector<double> took;
    Figures f;
    const auto until = clock_type::now() + std::chrono::seconds(40);
    for (int i = 0; i < samples && clock_type::now() < until; i++) {
        const auto begin = clock_type::now();
        const std::uint64_t deadline = net_deadline::after(rt, 15000);
        auto connection = client::Connection::openWithTransportDeadline(rt, endpoint, transport, deadline);
        auto answer = connection.ok() ? connection.value()->callWithDeadline(bytes, deadline)
                                      : Result<wire::Bytes>(connection.error());
        const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - begin).count();
        f.calls++;
        bool ok = answer.ok() && std::string_view(reinterpret_cast<const char*>(answer.value().data.get()),
                                                  answer.value().size)
                                         .find(R"("ok":true)") != std::string_view::npos;
        if (!ok) f.failed++;
        took.push_back(ms);
    }
    std::sort(took.begin(), took.end());
    if (!took.empty()) {
        f.median_ms = took[took.size() / 2];
        f.max_ms = took.back();
    }
    return f;
}

} // namespace

int main(int argc, char** argv) {
    const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const std::string program = argc > 2 ? argv[2] : QUEND_SERVE_HOST;
    // A thousand flood connections and the member's own need more than the
    // usual 1024 descriptors.
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &r);
    }
    support::Pki pki;
    support::ScratchDir dir;
    std::string key(40, 'k');
    const std::string key_path = dir.pathOf("member.key");
    std::ofstream(key_path) << key;
    ::chmod(key_path.c_str(), 0600);
    auto admin = tls::Context::initClient(pki.config("admin"));
    if (!admin.ok()) return 1;

    struct Mode {
        const char* name;
        std::vector<std::string> args;
        bool tls;
        bool secret;
    } modes[] = {
        {"insecure test TCP", {"--insecure-test-tcp", "--enable-failpoints"}, false, false},
        {"development key", {"--auth-file", key_path, "--dev-psk"}, false, true},
        {"mutual TLS",
         {"--tls-cert", pki.pem("node1"), "--tls-key", pki.key("node1"), "--tls-ca", pki.pem("ca")},
         true,
         false},
    };
    std::printf("one client's new connection and \"status\" during a flood of connections that never finish "
                "their hello, %d calls per row\n",
                samples);
    io::Runtime rt;
    int run = 0;
    for (const Mode& mode : modes) {
        const support::Endpoint where{"", support::freeLoopbackPort()};
        const std::string text = "127.0.0.1:" + std::to_string(where.port);
        std::vector<std::string> args = {
            "--node-id", "1",  "--dir",    dir.pathOf("data" + std::to_string(run++)),
            "--tick-ms", "10", "--listen", text};
        args.insert(args.end(), mode.args.begin(), mode.args.end());
        support::MemberProcess member(program, args, dir.path(), where);
        if (!member.waitReady()) {
            std::fprintf(stderr, "the member did not start: %s\n", member.err().c_str());
            return 1;
        }
        client::Endpoint endpoint = client::Endpoint::parse(text).value();
        client::Transport transport;
        transport.connect_timeout_ms = 15000;
        if (mode.tls) {
            endpoint.expected_node_id = 1;
            transport.tls = &admin.value();
        }
        if (mode.secret)
            transport.secret =
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
        double baseline = 0;
        for (int silent : {0, 200, 1000}) {
            Figures f;
            if (silent == 0) {
                f = measure(rt, endpoint, transport, samples);
                baseline = f.median_ms;
            } else {
                support::SilentFlood flood(where, silent, {}, true);
                // Opened as fast as one thread starts connects; the calls
                // start once most are open or 5 s have passed.
                const auto until = clock_type::now() + std::chrono::seconds(5);
                while (flood.held() < silent / 2 && clock_type::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                f = measure(rt, endpoint, transport, samples);
                std::printf("  %-18s %4d silent  median %8.1f ms  max %8.1f ms  failed %d of %d  "
                            "(median %.1fx the baseline; %d flood connections closed)\n",
                            mode.name, silent, f.median_ms, f.max_ms, f.failed, f.calls,
                            baseline > 0 ? f.median_ms / baseline : 0.0, flood.reopened());
                std::fflush(stdout);
                continue;
            }
            std::printf("  %-18s %4d silent  median %8.1f ms  max %8.1f ms  failed %d of %d  (baseline)\n",
                        mode.name, silent, f.median_ms, f.max_ms, f.failed, f.calls);
            std::fflush(stdout);
        }
    }
    return 0;
}
