// The gateway run in this process on a thread of its own, with its own stop
// flag, in front of plain loopback backends that greet each connection with
// a one-byte tag and then echo (or close at once), and in front of a real
// one-member serve_host for the client protocol end to end over mutual TLS.
// The descriptor-limit case runs the gateway in a child process whose limit
// is lowered, so this process keeps all of its own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "report_capture.h"
#include "server/gateway.h"
#include "support/child.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"
#include "support/silent_flood.h"
#include "support/test_pki.h"

namespace quend::gateway {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view loopback = "127.0.0.1";

// A loopback client socket with a 5 s receive time-out; -1 when the connect
// failed.
int connectClient(std::uint16_t port) {
    int fd = support::Endpoint{"", port}.connectRaw();
    if (fd < 0) return -1;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One byte, or -1 at the end of the stream (or a reset), or -2 on time-out.
int readByte(int fd) {
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) return std::uint8_t(c);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
    return -1;
}

bool echoes(int fd, char c) {
    return ::send(fd, &c, 1, MSG_NOSIGNAL) == 1 && readByte(fd) == std::uint8_t(c);
}

// Sends the bytes and reads them back from an echoing backend: once this
// holds, the gateway has read every one of them.
bool echoesAll(int fd, std::string_view bytes) {
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) return false;
    for (char c : bytes)
        if (readByte(fd) != std::uint8_t(c)) return false;
    return true;
}

// A whole first frame: the length 1 (the kind byte alone, little-endian),
// then the kind.
constexpr std::string_view whole_frame{"\x01\x00\x00\x00\x0b", 5};

// A backend on 127.0.0.1 (at `port`, or one the system picks): each
// connection gets `tag`, then an echo of what it sends (or, with
// `close_at_once`, an end of stream). One thread polls the listener and
// every connection; stop() joins it and closes everything.
class Backend {
  public:
    explicit Backend(char tag, bool close_at_once = false, std::uint16_t port = 0)
        : tag_(tag), close_at_once_(close_at_once) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 256), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Backend() { stop(); }

    std::uint16_t port() const { return port_; }
    // Connections whose other side ended.
    int ended() const { return ended_.load(); }

    void stop() {
        if (!thread_.joinable()) return;
        stopping_.store(true);
        thread_.join();
        ::close(listener_);
        for (int fd : open_)
            ::close(fd);
        open_.clear();
    }

  private:
    void run() {
        std::vector<pollfd> polled;
        char buf[4096];
        while (!stopping_.load()) {
            polled.assign(1, pollfd{listener_, POLLIN, 0});
            for (int fd : open_)
                polled.push_back(pollfd{fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
            for (std::size_t i = 1; i < polled.size(); i++) {
                if (polled[i].revents == 0) continue;
                int fd = polled[i].fd;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n > 0 && ::send(fd, buf, std::size_t(n), MSG_NOSIGNAL) == n) continue;
                std::erase(open_, fd);
                ::close(fd);
                ended_.fetch_add(1);
            }
            if (polled[0].revents == 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ::send(fd, &tag_, 1, MSG_NOSIGNAL);
            if (close_at_once_) {
                ::close(fd);
                ended_.fetch_add(1);
                continue;
            }
            open_.push_back(fd);
        }
    }

    char tag_;
    bool close_at_once_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> ended_{0};
    std::vector<int> open_; // the polling thread's, until it is joined
    std::thread thread_;
};

client::Endpoint backendAt(std::string_view host, std::uint16_t port) {
    client::Endpoint e;
    e.host = host;
    e.port = port;
    return e;
}

// A port nothing listens on.
std::uint16_t deadPort() { return support::freeLoopbackPort(); }

// One gateway on its own thread, stopped (flag and wake) by stop() or at
// the end of the scope.
class Gateway {
  public:
    Gateway(std::vector<client::Endpoint> backends, std::size_t max_connections)
        : backends_(std::move(backends)) {
        options.listen_host = loopback;
        options.listen_port = support::freeLoopbackPort();
        options.backends = backends_;
        options.max_connections = max_connections;
        options.shutdown_flag = &stop_;
        options.failure_name_buffer = &failure_;
        options.failure_name_len = &failure_len_;
        options.listening = &listening_;
    }
    ~Gateway() { (void)stop(); }

    // Runs serve; true once it listens (at most 5 s).
    bool start() {
        thread_ = std::thread([this] {
            auto r = serve(rt_, options, report.writer());
            status_ = r.ok() ? r.value() : -1;
            returned_.store(true);
        });
        for (int i = 0; i < 5000 && !listening_.load() && !returned_.load(); i++)
            std::this_thread::sleep_for(1ms);
        return listening_.load();
    }
    // serve's exit status once it returned.
    int stop() {
        if (!thread_.joinable()) return status_;
        stop_.store(true);
        wakeAccept(rt_, options);
        thread_.join();
        return status_;
    }
    // Sets the stop flag without any wake-up connect and waits (at most
    // 5 s) for serve to return; whether it did. A serve still blocked is
    // then woken, so the thread can be joined either way.
    bool stopsOnTheFlagAlone() {
        stop_.store(true);
        for (int i = 0; i < 500 && !returned_.load(); i++)
            std::this_thread::sleep_for(10ms);
        const bool returned = returned_.load();
        (void)stop();
        return returned;
    }
    // Runs serve on this thread (for a refused start).
    int runHere() {
        auto r = serve(rt_, options, report.writer());
        return r.ok() ? r.value() : -1;
    }
    std::uint16_t port() const { return options.listen_port; }
    std::string failure() const { return std::string(failure_.data(), failure_len_.load()); }
    bool listening() const { return listening_.load(); }

    Options options;
    test::ReportCapture report;

  private:
    std::vector<client::Endpoint> backends_;
    io::Runtime rt_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false};
    std::atomic<bool> returned_{false};
    server_options::FailureName failure_{};
    std::atomic<std::uint8_t> failure_len_{0};
    int status_ = -1;
    std::thread thread_;
};

// A connection through the gateway that was proxied: it read its backend's
// tag. Retries (bounded) while the gateway still counts an earlier one.
int servedClient(std::uint16_t port, int* tag) {
    for (int attempt = 0; attempt < 250; attempt++) {
        int fd = connectClient(port);
        if (fd < 0) return -1;
        int got = readByte(fd);
        if (got >= 0) {
            *tag = got;
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// Whether a socket of this process has `port` as its local or its peer port.
bool socketOnPort(std::uint16_t port, bool peer) {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == ::dirfd(d)) continue;
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        if (rc == 0 && s.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port) == port)
            found = true;
    }
    ::closedir(d);
    return found;
}

// Accepting at an exhausted descriptor limit pauses instead of ending the
// gateway; once the extra connections close, a new client is served. First
// in this file: the child is forked while this process runs no other thread.
std::atomic<bool> child_stop{false};

TEST(GatewayTest, AcceptsAtAnExhaustedDescriptorLimitKeepItServing) {
    const std::uint16_t backend_port = support::freeLoopbackPort();
    const std::uint16_t gateway_port = support::freeLoopbackPort();
    auto child = support::Child::start([&](int reports) {
        struct sigaction sa {};
        sa.sa_handler = [](int) { child_stop.store(true); };
        ::sigaction(SIGTERM, &sa, nullptr);
        pid_t self = ::getpid();
        if (::write(reports, &self, sizeof self) != ssize_t(sizeof self)) ::_exit(92);
        int open = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (::readdir(d))
                open++;
            ::closedir(d);
        }
        rlimit r{rlim_t(open + 12), rlim_t(open + 12)};
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(90);
        client::Endpoint backends[] = {backendAt(loopback, backend_port)};
        Options o;
        o.listen_host = loopback;
        o.listen_port = gateway_port;
        o.backends = backends;
        o.max_connections = 1000;
        o.shutdown_flag = &child_stop;
        test::ReportCapture report;
        io::Runtime rt;
        server_options::FailureName fb{};
        std::atomic<std::uint8_t> fl{0};
        o.failure_name_buffer = &fb;
        o.failure_name_len = &fl;
        auto status = serve(rt, o, report.writer());
        (void)!::write(2, fb.data(), fl.load());
        ::_exit(status.ok() ? status.value() : 91);
    });
    pid_t pid = 0;
    ASSERT_TRUE(child.receive(pid));
    // The backend's threads start only after the fork.
    Backend backend('A', false, backend_port);
    bool ready = false;
    for (int i = 0; i < 500 && !ready; i++) {
        int fd = connectClient(gateway_port);
        ready = fd >= 0;
        if (fd >= 0)
            ::close(fd);
        else
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ready) << child.wait().stderr_text;

    // Far more connections than the child has descriptors for.
    std::vector<int> extra;
    for (int i = 0; i < 100; i++) {
        int fd = connectClient(gateway_port);
        if (fd < 0) break;
        extra.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    if (auto ended = child.poll())
        FAIL() << "the gateway ended: " << ended->status << " " << ended->stderr_text;
    for (int fd : extra)
        ::close(fd);

    int tag = 0;
    int fd = servedClient(gateway_port, &tag);
    ASSERT_GE(fd, 0) << child.kill(SIGKILL).stderr_text;
    EXPECT_EQ(tag, 'A');
    EXPECT_TRUE(echoes(fd, 'x'));
    ::close(fd);

    // Stopped as a host stops it: the flag, then a connect to wake it.
    // A wake accepted before the signal landed is proxied, so wake again.
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200 && !child.poll(); i++) {
        int wake = connectClient(gateway_port);
        if (wake >= 0) ::close(wake);
        std::this_thread::sleep_for(50ms);
    }
    auto outcome = child.wait();
    fprintf(stderr, "CHILD: %s\n", outcome.stderr_text.c_str());
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
}

TEST(GatewayTest, RefusedConfigurationsEndWithStatusTwo) {
    Backend a('A');
    struct Case {
        const char* name;
        bool backends;
        std::size_t max_connections;
        std::string_view host;
        std::string_view message;
        bool port_zero = false; // a port the system would choose
    } cases[] = {
        {"no backend", false, 4, loopback, "at least one storage backend is required"},
        {"zero limit", true, 0, loopback, "gateway connection limit must be non-zero"},
        {"host name", true, 4, "localhost", "invalid gateway listen address"},
        {"bad address", true, 4, "127.0.0.256", "invalid gateway listen address"},
        {"empty host", true, 4, "", "invalid gateway listen address"},
        {"port 0", true, 4, loopback, "invalid gateway listen address", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<client::Endpoint> backends;
        if (c.backends) backends.push_back(backendAt(loopback, a.port()));
        Gateway g(backends, c.max_connections);
        g.options.listen_host = c.host;
        if (c.port_zero) g.options.listen_port = 0;
        EXPECT_EQ(g.runHere(), 2);
        EXPECT_EQ(g.report.text, "-- INVALID GATEWAY CONFIGURATION --\n\n" + std::string(c.message) +
                                     "\n\nHint: Configure at least one authenticated storage endpoint.\n");
        EXPECT_FALSE(g.listening());
        EXPECT_EQ(g.failure(), "");
    }
}

// A stop must not hang on a wake-up connect reaching the listener (a
// firewall, a full backlog, an address the host cannot reach): the flag
// alone stops the gateway, with a proxied connection open.
TEST(GatewayTest, TheStopFlagAloneStopsIt) {
    Backend a('A');
    Gateway g({backendAt(loopback, a.port())}, 4);
    ASSERT_TRUE(g.start());
    int fd = connectClient(g.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readByte(fd), 'A');
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(g.stopsOnTheFlagAlone());
    std::printf("gateway stop on its flag alone: %lld ms\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - begin)
                    .count());
    EXPECT_EQ(g.stop(), 0);
    EXPECT_EQ(readByte(fd), -1);
    ::close(fd);
}

TEST(GatewayTest, APortInUseEndsWithStatusFourAndPublishesItsName) {
    Backend taken('A');
    Gateway g({backendAt(loopback, taken.port())}, 4);
    g.options.listen_port = taken.port();
    EXPECT_EQ(g.runHere(), 4);
    EXPECT_EQ(g.failure(), "EndpointInUse");
    EXPECT_EQ(g.report.text,
              "-- GATEWAY LISTEN FAILED --\n\nEndpointInUse\n\nHint: Check address ownership, port "
              "availability, and permissions.\n");

    // A name published earlier stays.
    Gateway again({backendAt(loopback, taken.port())}, 4);
    again.options.listen_port = taken.port();
    publishFailure(again.options.failure_name_buffer, again.options.failure_name_len, Error::Timeout);
    EXPECT_EQ(again.runHere(), 4);
    EXPECT_EQ(again.failure(), "Timeout");
}

TEST(GatewayTest, ConnectionsTakeBackendsInTurnAndFallOver) {
    Backend a('A'), b('B');
    const std::uint16_t dead = deadPort();
    struct Case {
        const char* name;
        std::vector<client::Endpoint> backends;
        std::string tags; // of three connections in order
    } cases[] = {
        {"round robin", {backendAt(loopback, a.port()), backendAt(loopback, b.port())}, "ABA"},
        {"first down", {backendAt(loopback, dead), backendAt(loopback, b.port())}, "BBB"},
        {"second down", {backendAt(loopback, a.port()), backendAt(loopback, dead)}, "AAA"},
        {"name never resolved", {backendAt("localhost", a.port()), backendAt(loopback, b.port())}, "BBB"},
        {"socket path skipped",
         {backendAt("", 0), backendAt("::1", 1), backendAt(loopback, b.port())},
         "BBB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway g(c.backends, 8);
        ASSERT_TRUE(g.start());
        std::string tags;
        std::vector<int> fds;
        for (int i = 0; i < 3; i++) {
            int fd = connectClient(g.port());
            ASSERT_GE(fd, 0);
            int tag = readByte(fd);
            tags.push_back(tag >= 0 ? char(tag) : '-');
            EXPECT_TRUE(echoes(fd, 'x'));
            fds.push_back(fd);
        }
        EXPECT_EQ(tags, c.tags);
        for (int fd : fds)
            ::close(fd);
        EXPECT_EQ(g.stop(), 0);
    }
}

TEST(GatewayTest, EveryBackendDownClosesTheClient) {
    Gateway g({backendAt(loopback, deadPort()), backendAt("::1", deadPort())}, 8);
    ASSERT_TRUE(g.start());
    int fd = connectClient(g.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readByte(fd), -1);
    ::close(fd);
    EXPECT_EQ(g.stop(), 0);
}

// At the limit a newcomer is refused while every connection has spoken, and
// takes the place of one that has not.
TEST(GatewayTest, AConnectionBeyondTheLimitIsClosedAndLaterOnesAreServed) {
    Backend a('A');
    Gateway g({backendAt(loopback, a.port())}, 1);
    ASSERT_TRUE(g.start());
    int first = connectClient(g.port());
    ASSERT_GE(first, 0);
    ASSERT_EQ(readByte(first), 'A');
    // One that has spoken keeps its place (see the end for one that has not).
    ASSERT_TRUE(echoesAll(first, whole_frame));

    int second = connectClient(g.port());
    ASSERT_GE(second, 0);
    EXPECT_EQ(readByte(second), -1);
    ::close(second);
    EXPECT_TRUE(echoes(first, 'y'));

    ::close(first);
    int tag = 0;
    int third = servedClient(g.port(), &tag);
    ASSERT_GE(third, 0);
    EXPECT_EQ(tag, 'A');
    EXPECT_TRUE(echoes(third, 'z'));
    ::close(third);

    // A client that never sent a byte is closed for a newcomer.
    int silent = servedClient(g.port(), &tag);
    ASSERT_GE(silent, 0);
    int newcomer = connectClient(g.port());
    ASSERT_GE(newcomer, 0);
    EXPECT_EQ(readByte(newcomer), 'A');
    EXPECT_TRUE(echoes(newcomer, 'w'));
    EXPECT_EQ(readByte(silent), -1);
    ::close(silent);
    ::close(newcomer);
    EXPECT_EQ(g.stop(), 0);
}

// A connection is heard once its first whole TLS record or frame has
// arrived; until then, whatever part of one it sent, a newcomer at the
// limit takes its place. A heard one keeps its place and the newcomer is
// closed.
TEST(GatewayTest, AByteOrAHeaderAloneBuysNoPlace) {
    const std::string tls_record = std::string("\x16\x03\x01\x00\x03", 5) + "abc";
    const std::string frame_header("\x20\x00\x00\x00\x01", 5); // a 31-byte hello announced
    struct Case {
        const char* name;
        std::string sent;
        bool heard;
    } cases[] = {
        {"nothing", "", false},
        {"one byte", "x", false},
        {"a TLS record's first byte", "\x16", false},
        {"a TLS record's header", tls_record.substr(0, 5), false},
        {"a TLS record but its last byte", tls_record.substr(0, 7), false},
        {"a whole TLS record", tls_record, true},
        {"a frame's header", frame_header, false},
        {"a frame but its last byte", frame_header + std::string(30, 'h'), false},
        {"a whole frame", frame_header + std::string(31, 'h'), true},
        {"a whole frame of the kind alone", std::string(whole_frame), true},
        {"a whole record and more", tls_record + "\x17\x03", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backend a('A');
        Gateway g({backendAt(loopback, a.port())}, 1);
        ASSERT_TRUE(g.start());
        int first = connectClient(g.port());
        ASSERT_GE(first, 0);
        ASSERT_EQ(readByte(first), 'A');
        ASSERT_TRUE(echoesAll(first, c.sent));
        int newcomer = connectClient(g.port());
        ASSERT_GE(newcomer, 0);
        if (c.heard) {
            EXPECT_EQ(readByte(newcomer), -1);
            EXPECT_TRUE(echoes(first, 'y'));
        } else {
            EXPECT_EQ(readByte(newcomer), 'A');
            EXPECT_EQ(readByte(first), -1);
        }
        ::close(first);
        ::close(newcomer);
        EXPECT_EQ(g.stop(), 0);
    }
}

TEST(GatewayTest, EitherSideEndingEndsBoth) {
    struct Case {
        const char* name;
        bool backend_closes;
    } cases[] = {{"client ends its sending side", false}, {"backend closes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Backend a('A', c.backend_closes);
        Gateway g({backendAt(loopback, a.port())}, 4);
        ASSERT_TRUE(g.start());
        int fd = connectClient(g.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(readByte(fd), 'A');
        if (!c.backend_closes) ::shutdown(fd, SHUT_WR);
        // The client's reading side ends too, though it never closed it.
        EXPECT_EQ(readByte(fd), -1);
        for (int i = 0; i < 500 && a.ended() == 0; i++)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(a.ended(), 1);
        ::close(fd);
        EXPECT_EQ(g.stop(), 0);
    }
}

// Every proxied connection starts threads with large stacks, and glibc keeps
// only 40 MiB of freed stacks for reuse: thousands of connections would map,
// fault in and unmap a fresh stack for nearly every thread. This runs the
// current case again in a copy of this program whose stack cache holds a
// round's stacks, and returns its exit status; nullopt when this process is
// that copy already.
constexpr const char* stack_cache_tunable = "glibc.pthread.stack_cache_size=4294967296";

std::optional<int> rerunWithStackCache() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, stack_cache_tunable)) return std::nullopt;
    std::string setting = std::string("GLIBC_TUNABLES=") + (tunables && *tunables ? tunables : "") +
                          (tunables && *tunables ? ":" : "") + stack_cache_tunable;
    std::vector<char*> env;
    for (char** e = environ; *e; e++)
        if (std::strncmp(*e, "GLIBC_TUNABLES=", 15) != 0) env.push_back(*e);
    env.push_back(setting.data());
    env.push_back(nullptr);
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, filter.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe, nullptr, nullptr, argv, env.data()) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Stops with every connection proxied: serve returns only once each stream
// is closed, so no gateway socket is left, and under the sanitizers no
// thread touches the freed runtime.
TEST(GatewayTest, TwoHundredStopsWithFiftyProxiedConnections) {
    if (auto status = rerunWithStackCache()) {
        EXPECT_EQ(*status, 0) << "the case failed in the copy with a stack cache (its output is above)";
        return;
    }
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        Backend a('A');
        Gateway g({backendAt(loopback, a.port())}, 64);
        ASSERT_TRUE(g.start());
        std::vector<int> fds;
        for (int i = 0; i < 50; i++) {
            fds.push_back(connectClient(g.port()));
            ASSERT_GE(fds.back(), 0);
        }
        for (int fd : fds)
            ASSERT_EQ(readByte(fd), 'A');
        ASSERT_EQ(g.stop(), 0);
        EXPECT_FALSE(socketOnPort(g.port(), false)) << "an inbound stream outlived serve";
        EXPECT_FALSE(socketOnPort(a.port(), true)) << "a backend stream outlived serve";
        for (int fd : fds) {
            EXPECT_EQ(readByte(fd), -1);
            ::close(fd);
        }
    }
}

// One real member over mutual TLS, started by a serve_host process, and an
// administrator's client transport for reaching it through a gateway.
class TlsMemberBehindGateway {
  public:
    TlsMemberBehindGateway()
        : where_{"", support::freeLoopbackPort()},
          member_(QUEND_SERVE_HOST,
                  {"--node-id", "1", "--dir", dir_.pathOf("data"), "--tick-ms", "10", "--listen",
                   "127.0.0.1:" + std::to_string(where_.port), "--tls-cert", pki_.pem("node1"), "--tls-key",
                   pki_.key("node1"), "--tls-ca", pki_.pem("ca")},
                  dir_.path(), where_),
          context_(tls::Context::initClient(pki_.config("admin"))) {
        if (context_.ok()) transport.tls = &context_.value();
        transport.connect_timeout_ms = 5000;
    }

    // Whether the member answers and the client context was built.
    bool ready() { return member_.waitReady() && context_.ok(); }
    std::string err() const { return member_.err(); }
    client::Endpoint backend() const { return backendAt(loopback, where_.port); }
    // The gateway at `port` as a client endpoint.
    static std::string gatewayText(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

    // A connection through the gateway at `port` to the member, expected by
    // its id.
    Result<std::unique_ptr<client::Connection>> open(std::uint16_t port, std::uint64_t deadline) {
        auto endpoint = client::Endpoint::parse(gatewayText(port));
        if (!endpoint.ok()) return endpoint.error();
        endpoint.value().expected_node_id = 1;
        return client::Connection::openWithTransportDeadline(rt, endpoint.value(), transport, deadline);
    }
    // The body of a "status" answered on the connection, or the name of the
    // error that ended it; 10 s at most.
    std::string ask(client::Connection& connection) {
        std::string_view request = R"({"op":"status"})";
        auto answer = connection.callWithDeadline(
            {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()},
            net_deadline::after(rt, 10000));
        if (!answer.ok()) return errorName(answer.error());
        return std::string(reinterpret_cast<const char*>(answer.value().data.get()), answer.value().size);
    }
    // A "status" on a new connection through the gateway at `port`; 10 s
    // for the connection and 10 s for the answer at most.
    std::string status(std::uint16_t port) {
        auto connection = open(port, net_deadline::after(rt, 10000));
        if (!connection.ok()) return errorName(connection.error());
        return ask(*connection.value());
    }

    client::Transport transport;
    io::Runtime rt;

  private:
    support::Pki pki_;
    support::ScratchDir dir_;
    support::Endpoint where_;
    support::MemberProcess member_;
    Result<tls::Context> context_;
};

// The client protocol end to end through the gateway: mutual TLS, the
// hello and a "status" answered by a real member, and answered again while
// twenty connections through the gateway that never say hello, reopened as
// soon as they are closed, fill the member's connection limit (4 + 16). The
// certificate seen through the gateway is the member's, so an endpoint for
// the gateway is verified against the members it forwards to.
TEST(GatewayTest, AClientReachesARealMemberThroughTheGateway) {
    TlsMemberBehindGateway member;
    ASSERT_TRUE(member.ready()) << member.err();

    Gateway g({member.backend()}, 64);
    ASSERT_TRUE(g.start());
    const std::uint32_t forwards_to_one[] = {3, 1};
    const std::uint32_t forwards_elsewhere[] = {2, 3};
    struct Case {
        const char* what;
        std::optional<std::uint32_t> expected;
        std::span<const std::uint32_t> forwarded;
        bool ok;
    } cases[] = {
        {"the member behind it expected", 1, {}, true},
        {"one of the members it forwards to", std::nullopt, forwards_to_one, true},
        {"none of the members it forwards to", std::nullopt, forwards_elsewhere, false},
        {"the gateway's own id expected", 2, forwards_to_one, false},
    };
    for (const Case& c : cases) {
        auto endpoint = client::Endpoint::parse(TlsMemberBehindGateway::gatewayText(g.port()));
        ASSERT_TRUE(endpoint.ok());
        endpoint.value().expected_node_id = c.expected;
        endpoint.value().forwarded_node_ids = c.forwarded;
        auto connection = client::Connection::openWithTransportDeadline(member.rt, endpoint.value(),
                                                                        member.transport, std::nullopt);
        if (!c.ok) {
            ASSERT_FALSE(connection.ok()) << c.what;
            EXPECT_EQ(connection.error(), Error::TlsPeerUnverified) << c.what;
            continue;
        }
        ASSERT_TRUE(connection.ok()) << c.what << ": " << errorName(connection.error());
        std::string_view request = R"({"op":"status"})";
        auto answer =
            connection.value()->call({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
        ASSERT_TRUE(answer.ok()) << c.what << ": " << errorName(answer.error());
        std::string body(reinterpret_cast<const char*>(answer.value().data.get()), answer.value().size);
        EXPECT_TRUE(support::contains(body, R"("role":"leader")")) << c.what << ": " << body;
    }

    std::string body = member.status(g.port());
    EXPECT_TRUE(support::contains(body, R"("role":"leader")")) << body;

    support::SilentFlood flood(support::Endpoint{"", g.port()}, 20);
    ASSERT_TRUE(flood.waitHolding());
    body = member.status(g.port());
    EXPECT_TRUE(support::contains(body, R"("role":"leader")")) << body;
    EXPECT_GT(flood.held(), 0);
    // The member closed a silent connection to serve it; the flood sees the
    // close in its own time.
    EXPECT_TRUE(support::waitFor(10s, [&] { return flood.reopened() > 0; }));
    std::printf("through the gateway during the flood: %s; %d silent connections closed\n",
                support::contains(body, R"("ok":true)") ? "served" : "refused", flood.reopened());
    EXPECT_EQ(g.stop(), 0);
}

// Silent connections aimed at the gateway itself, more than its own limit
// and reopened as soon as they are closed, lock no client out: the oldest
// that has sent nothing makes room for a newcomer, while one that has
// spoken keeps its place.
TEST(GatewayTest, ASilentFloodBeyondTheGatewayLimitLocksNoClientOut) {
    TlsMemberBehindGateway member;
    ASSERT_TRUE(member.ready()) << member.err();
    Gateway g({member.backend()}, 8);
    ASSERT_TRUE(g.start());
    // A client that spoke before the flood and is idle during it.
    auto early = member.open(g.port(), net_deadline::after(member.rt, 10000));
    ASSERT_TRUE(early.ok()) << errorName(early.error());

    support::SilentFlood flood(support::Endpoint{"", g.port()}, 12);
    ASSERT_TRUE(flood.waitHolding());
    // A client kept by a loaded machine from sending its first record while
    // the flood reopens past it looks silent like the rest and may be
    // closed: it connects again, as a pool does, a bounded number of times.
    auto statusAgain = [&] {
        std::string answer;
        for (int attempt = 0; attempt < 5; attempt++) {
            answer = member.status(g.port());
            if (support::contains(answer, R"("role":"leader")")) break;
        }
        return answer;
    };
    std::string body = statusAgain();
    EXPECT_TRUE(support::contains(body, R"("role":"leader")")) << body;
    // Served again once the flood's first connections were closed for it.
    support::waitFor(10s, [&] { return flood.reopened() >= 12; });
    EXPECT_GE(flood.reopened(), 12);
    body = statusAgain();
    EXPECT_TRUE(support::contains(body, R"("role":"leader")")) << body;
    std::printf("a gateway of 8 flooded by 12 silent connections: %s; %d silent connections closed\n",
                support::contains(body, R"("ok":true)") ? "served" : "refused", flood.reopened());
    body = member.ask(*early.value());
    EXPECT_TRUE(support::contains(body, R"("role":"leader")")) << body;
    EXPECT_EQ(g.stop(), 0);
}

// Connections through the gateway that each sent one byte (the first of a
// TLS record) and nothing more, three times the gateway's limit and
// reopened as soon as they are closed, fail no client call: a byte is not a
// hello begun, so each of them gives way to a client.
TEST(GatewayTest, AOneByteFloodThroughTheGatewayFailsNoClientCall) {
    TlsMemberBehindGateway member;
    ASSERT_TRUE(member.ready()) << member.err();
    Gateway g({member.backend()}, 8);
    ASSERT_TRUE(g.start());
    support::SilentFlood flood(support::Endpoint{"", g.port()}, 24, "\x16");
    ASSERT_TRUE(support::waitFor(10s, [&] { return flood.held() >= 8; }));
    int failed = 0, calls = 0;
    std::string first_failure;
    for (; calls < 12; calls++) {
        std::string body = member.status(g.port());
        if (support::contains(body, R"("role":"leader")")) continue;
        if (failed++ == 0) first_failure = body;
    }
    std::printf("through a gateway of 8 flooded by 24 one-byte connections: %d of %d calls failed; %d "
                "flood connections closed\n",
                failed, calls, flood.reopened());
    EXPECT_EQ(failed, 0) << first_failure;
    EXPECT_EQ(g.stop(), 0);
}

} // namespace
} // namespace quend::gateway
