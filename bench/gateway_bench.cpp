// Requests per second on one client connection to a one-member server run in
// this process on loopback TCP, straight to the member (the baseline) and
// through a gateway in front of it, each "leader" request waiting for its
// reply: what the gateway's two copy hops add to a round trip. Plain test
// TCP, so the figure is the forwarding alone, not TLS.
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "client/client.h"
#include "server/gateway.h"
#include "server/server.h"

namespace {

using namespace quend;

// A loopback port nobody listens on: the kernel's choice, released again.
std::uint16_t freePort(io::Runtime& rt) {
    auto any = io::ipAddress("127.0.0.1", 0);
    if (!any.ok()) return 0;
    auto l = io::listenSocket(rt, any.value(), 1);
    if (!l.ok()) return 0;
    auto bound = io::localAddress(rt, l.value());
    return bound.ok() ? bound.value().port() : 0;
}

// A connection to 127.0.0.1:port, retried for up to 10 s while the listener
// comes up.
std::unique_ptr<client::Connection> open(io::Runtime& rt, std::uint16_t port) {
    client::Endpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port;
    client::Transport plain;
    plain.connect_timeout_ms = 1000;
    for (int i = 0; i < 400; i++) {
        auto c = client::Connection::openWithTransportDeadline(rt, endpoint, plain, std::nullopt);
        if (c.ok()) return std::move(c.value());
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return nullptr;
}

// Round trips per second of "leader" over `c` for about `seconds`.
double rate(client::Connection& c, double seconds) {
    std::string_view request = R"({"op":"leader"})";
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.data()),
                                        request.size());
    std::size_t count = 0;
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (!c.call(bytes).ok()) return 0;
        count++;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return double(count) / took.count();
}

} // namespace

int main() {
    char tmpl[] = "/var/tmp/quend-gateway-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::string data = dir + "/data";
    diagnostic::ReportWriter quiet{nullptr, [](void*, std::string_view) { return okStatus(); },
                                   [](void*) { return okStatus(); }};
    io::Runtime rt;

    server_options::ServeOptions o;
    o.node_id = 1;
    o.directory = data;
    if (!o.listen_host.set("127.0.0.1").ok()) return 1;
    o.listen_port = freePort(rt);
    o.tick_ms = 25;
    o.allow_insecure_test_tcp = true;
    o.enable_failpoints = true;
    std::atomic<bool> member_stop{false};
    o.shutdown_flag = &member_stop;
    std::thread member([&] { (void)server::serve(rt, o, quiet); });

    client::Endpoint backends[1];
    backends[0].host = "127.0.0.1";
    backends[0].port = o.listen_port;
    gateway::Options g;
    g.listen_host = "127.0.0.1";
    g.listen_port = freePort(rt);
    g.backends = backends;
    g.max_connections = 16;
    std::atomic<bool> gateway_stop{false};
    g.shutdown_flag = &gateway_stop;
    std::thread gw([&] { (void)gateway::serve(rt, g, quiet); });

    auto direct = open(rt, o.listen_port);
    auto proxied = open(rt, g.listen_port);
    if (!direct || !proxied) return 1;
    rate(*direct, 0.3); // warm-up
    rate(*proxied, 0.3);
    double straight = rate(*direct, 2.0);
    double through = rate(*proxied, 2.0);
    std::printf("one connection, one \"leader\" request in flight, loopback TCP\n");
    std::printf("  direct   %10.0f requests/s (baseline)\n", straight);
    std::printf("  gateway  %10.0f requests/s (%.2fx the baseline)\n", through,
                straight > 0 ? through / straight : 0.0);
    std::fflush(stdout);

    direct.reset();
    proxied.reset();
    gateway_stop.store(true);
    gateway::wakeAccept(rt, g);
    gw.join();
    member_stop.store(true);
    member.join();
    std::filesystem::remove_all(dir);
    return 0;
}
