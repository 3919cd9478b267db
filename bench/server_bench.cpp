// Requests per second on one client connection to a one-member server run
// in this process on a Unix socket: "status" (the full state report) against
// "leader" (the smallest answer), each request waiting for its reply.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_frames.h"
#include "server/server.h"

namespace {

using namespace quend;

// Round trips per second of `request` over `fd` for about `seconds`.
double rate(int fd, std::string_view request, double seconds) {
    // The frame is built once and resent unchanged, so each round trip times only the send, the
    // server's work and the reply read.
    std::string f = bench::frame(11, request);
    std::string body;
    std::size_t count = 0;
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        // A short send or a failed read ends the run with rate 0, which main prints as is.
        if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) return 0;
        if (!bench::readFrameBody(fd, body)) return 0;
        count++;
    }
    // Dividing by the time actually taken, not by `seconds`, counts the last trip that began
    // before the deadline: 20000 replies in 2.004 s give about 9980 per second.
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return double(count) / took.count();
}

} // namespace

int main() {
    char tmpl[] = "/var/tmp/quend-server-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::string data = dir + "/data", socket_path = dir + "/s.sock";

    server_options::ServeOptions o;
    o.node_id = 1;
    o.directory = data;
    o.listen_unix = socket_path;
    o.tick_ms = 25;
    // main sets this after closing the connection, then joins the server thread.
    std::atomic<bool> stop{false};
    o.shutdown_flag = &stop;
    // Both callbacks ignore their input and return success, so the server's reports print nothing.
    diagnostic::ReportWriter quiet{nullptr, [](void*, std::string_view) { return okStatus(); },
                                   [](void*) { return okStatus(); }};
    io::Runtime rt;
    std::thread member([&] { (void)server::serve(rt, o, quiet); });

    int fd = -1;
    // Up to 400 tries, 25 ms apart (about 10 s), while the server thread binds the socket; each
    // failed try closes its socket.
    for (int i = 0; i < 400 && fd < 0; i++) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The last byte of sun_path stays zero from the a{} initialization, so an overlong path is
        // cut but still terminated.
        std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    if (fd < 0) return 1;
    std::string hello(31, '\0');
    hello[0] = 10;
    hello[2] = 1;
    std::string h = bench::frame(1, hello);
    if (::send(fd, h.data(), h.size(), MSG_NOSIGNAL) != ssize_t(h.size())) return 1;

    rate(fd, R"({"op":"status"})", 0.3); // warm-up
    double leader = rate(fd, R"({"op":"leader"})", 2.0);
    double status = rate(fd, R"({"op":"status"})", 2.0);
    std::printf("one connection, one request in flight, Unix socket\n");
    std::printf("  leader  %10.0f requests/s (baseline)\n", leader);
    // A baseline of 0 prints a ratio of 0 instead of dividing by zero.
    std::printf("  status  %10.0f requests/s (%.2fx the baseline)\n", status,
                leader > 0 ? status / leader : 0.0);

    ::close(fd);
    stop.store(true);
    member.join();
    // Runs only after the server thread has returned.
    std::filesystem::remove_all(dir);
    return 0;
}
