// A member run as its own process (the serve_host program), and a raw
// client that speaks frames by hand to it over a Unix socket or loopback
// TCP, with or without TLS.
//
// MemberProcess starts the host with its arguments, its standard output and
// error going to files in a scratch directory, and waits (bounded) until it
// accepts connections. It is stopped on every path: the destructor kills it
// with SIGKILL and reaps it unless a test already waited for its exit.
//
// RawClient reads with a receive time-out, so a test that expects a reply or
// a close never waits forever; `closedAtOnce` tells a connection the member
// dropped (end of stream or reset) from one still open.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/time_scale.h"
#include "support/wait_for.h"
#include "transport/tls.h"

namespace quend::support {

// Whether a reply or a log holds `part`.
inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A loopback TCP port nobody listens on right now, drawn below the
// kernel's ephemeral range: a port the kernel hands out for port 0 is also
// the next source port of some other test's outgoing connection, and tests
// run side by side, so such a port was often taken again before the member
// that was meant to listen on it could bind.
//
// With `hold`, the drawing socket stays open, bound but not listening, and
// allows reuse from then on: a member (which binds with SO_REUSEADDR) can
// listen beside it, while another draw, which binds without, finds the port
// taken. A cluster's members restart on their ports long after the draw.
inline std::uint16_t freeLoopbackPort(int* hold = nullptr) {
    std::uint32_t low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned first = 0, last = 0;
        if (std::fscanf(f, "%u %u", &first, &last) == 2 && first > 2048 && first <= 65535) low = first;
        std::fclose(f);
    }
    static std::atomic<std::uint32_t> draws{0};
    std::mt19937 draw(std::uint32_t(::getpid()) * 2654435761u ^ draws.fetch_add(1) * 40503u ^
                      std::uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    const std::uint32_t floor = 1024 + (low - 1024) / 4; // clear of the usual fixed service ports
    for (int attempt = 0; attempt < 64; attempt++) {
        const std::uint16_t port = std::uint16_t(floor + draw() % (low - floor));
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const int one = 1;
        if (free && hold != nullptr && ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) {
            *hold = s;
            return port;
        }
        ::close(s);
        if (free && hold == nullptr) return port;
    }
    return 0;
}

// The held ports of one cluster, closed with it.
struct PortHolds {
    std::vector<int> fds;
    PortHolds() = default;
    PortHolds(const PortHolds&) = delete;
    PortHolds& operator=(const PortHolds&) = delete;
    ~PortHolds() {
        for (int fd : fds)
            ::close(fd);
    }
    std::uint16_t draw() {
        int fd = -1;
        const std::uint16_t port = freeLoopbackPort(&fd);
        if (port != 0) fds.push_back(fd);
        return port;
    }
};

// Where a member listens.
struct Endpoint {
    std::string unix_path;  // set: a Unix socket
    std::uint16_t port = 0; // else 127.0.0.1:port

    int connectRaw() const {
        if (!unix_path.empty()) {
            int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, unix_path.c_str(), sizeof a.sun_path - 1);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(s);
                return -1;
            }
            return s;
        }
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }
};

class MemberProcess {
  public:
    // Starts `program` with `args`; output goes to `out_dir`/member.out and
    // member.err (appended to with `append_logs`, else started afresh).
    MemberProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::string& out_dir, Endpoint endpoint, std::optional<rlim_t> nofile = std::nullopt,
                  bool append_logs = false)
        : endpoint_(std::move(endpoint)), program_(program), out_(out_dir + "/member.out"),
          err_(out_dir + "/member.err") {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A restarted member keeps what its earlier runs wrote.
            int mode = O_WRONLY | O_CREAT | (append_logs ? O_APPEND : O_TRUNC);
            int o = ::open(out_.c_str(), mode, 0644);
            int e = ::open(err_.c_str(), mode, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            if (nofile) {
                rlimit r{*nofile, *nofile};
                ::setrlimit(RLIMIT_NOFILE, &r);
            }
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~MemberProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    MemberProcess(const MemberProcess&) = delete;
    MemberProcess& operator=(const MemberProcess&) = delete;

    // True once the endpoint accepts a connection (within 10 s, scaled) and
    // the process runs the program it was given; false when it ended first,
    // never got there, or runs another program (said on standard error).
    bool waitReady() {
        const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
        while (std::chrono::steady_clock::now() < end) {
            int s = endpoint_.connectRaw();
            if (s >= 0) {
                ::close(s);
                return runsGivenProgram();
            }
            if (exited(std::chrono::milliseconds(25))) return false;
        }
        return false;
    }

    // The program the process runs (its /proc/<pid>/exe), "" when that
    // cannot be read. Right after the fork it is still the test's own.
    std::string runningProgram() const {
        char path[PATH_MAX];
        const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
        return n > 0 ? std::string(path, std::size_t(n)) : std::string();
    }
    // Whether the process runs the program it was given: a test that means
    // the instrumented host must never run some other build of it.
    bool runsGivenProgram() const {
        char given[PATH_MAX];
        const std::string running = runningProgram();
        if (::realpath(program_.c_str(), given) != nullptr && running == given) return true;
        std::fprintf(stderr, "member process %d runs %s, not %s\n", int(pid_), running.c_str(),
                     program_.c_str());
        return false;
    }

    // Waits up to `limit` (10 s, scaled, unless given) for the process to
    // end; its exit status, or -1 for a signal, or none when it is still
    // running.
    std::optional<int> waitExit(std::chrono::milliseconds limit = scaled(std::chrono::seconds(10))) {
        if (status_) return status_;
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return status_;
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool exited(std::chrono::milliseconds limit) { return waitExit(limit).has_value(); }

    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    std::string out() const { return readWholeFile(out_); }
    std::string err() const { return readWholeFile(err_); }
    const Endpoint& endpoint() const { return endpoint_; }

  private:
    Endpoint endpoint_;
    std::string program_;
    std::string out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The process slots of a cluster of members, as the cluster helpers keep
// them: an empty slot is a member that is down.
using MemberSlots = std::vector<std::unique_ptr<MemberProcess>>;

// SIGKILL and reap: what a crash leaves.
inline void killSlot(std::unique_ptr<MemberProcess>& slot) {
    if (!slot) return;
    slot->signal(SIGKILL);
    slot->waitExit(scaled(std::chrono::seconds(10)));
    slot.reset();
}

// SIGTERM and wait for the exit status (nullopt: it did not end in 20 s,
// scaled, and the process is left for its owner's destructor to kill).
inline std::optional<int> stopSlot(std::unique_ptr<MemberProcess>& slot) {
    if (!slot) return std::nullopt;
    slot->signal(SIGTERM);
    auto status = slot->waitExit(scaled(std::chrono::seconds(20)));
    if (status) slot.reset();
    return status;
}

// Every member told to stop first, so they wind down together.
inline void stopSlots(MemberSlots& slots) {
    for (auto& slot : slots)
        if (slot) slot->signal(SIGTERM);
    for (auto& slot : slots)
        (void)stopSlot(slot);
}

// One frame as it arrived.
struct RawFrame {
    std::uint8_t kind = 0;
    std::string body;
};

class RawClient {
  public:
    // A plain connection; with `tls_ctx`, a TLS client handshake follows.
    explicit RawClient(const Endpoint& endpoint, const tls::Context* tls_ctx = nullptr,
                       int timeout_ms = 5000) {
        fd_ = endpoint.connectRaw();
        if (fd_ < 0) return;
        setTimeout(timeout_ms);
        if (tls_ctx) {
            auto s = tls::Stream::connect(*tls_ctx, fd_);
            if (!s.ok()) {
                tls_failed_ = true;
                return;
            }
            stream_.emplace(std::move(s.value()));
        }
    }
    ~RawClient() {
        if (stream_) {
            ::shutdown(fd_, SHUT_RDWR);
            stream_->deinit();
        }
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0 && !tls_failed_; }
    int fd() const { return fd_; }

    void setTimeout(int ms) {
        timeout_ = std::chrono::milliseconds(ms);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    bool sendBytes(std::string_view bytes) {
        if (stream_)
            return stream_->writeAll({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})
                .ok();
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += std::size_t(n);
        }
        return true;
    }

    static std::string header(std::uint32_t length, std::uint8_t kind) {
        std::string h(5, '\0');
        for (int i = 0; i < 4; i++)
            h[i] = char(length >> (8 * i));
        h[4] = char(kind);
        return h;
    }
    static std::string frame(std::uint8_t kind, std::string_view body) {
        return header(std::uint32_t(body.size() + 1), kind) + std::string(body);
    }
    // A hello of version 10 unless told otherwise, for a client connection.
    static std::string helloBody(std::uint16_t version = 10, std::uint8_t kind = 1, std::uint32_t node = 0) {
        std::string b(31, '\0');
        b[0] = char(version);
        b[1] = char(version >> 8);
        b[2] = char(kind);
        for (int i = 0; i < 4; i++)
            b[3 + i] = char(node >> (8 * i));
        return b;
    }
    bool hello() { return sendBytes(frame(1, helloBody())); }
    bool request(std::string_view json) { return sendBytes(frame(11, json)); }

    // Some bytes; 0 at the end of the stream, -1 on a time-out or error.
    ssize_t readSome(char* out, std::size_t n) {
        if (stream_) {
            auto r = stream_->readSome({reinterpret_cast<std::uint8_t*>(out), n});
            if (!r.ok()) return r.error() == Error::EndOfStream ? 0 : -1;
            return ssize_t(r.value());
        }
        for (;;) {
            ssize_t got = ::recv(fd_, out, n, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == ECONNRESET) return 0;
            return got;
        }
    }
    bool readExact(char* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            ssize_t got = readSome(out + done, n - done);
            if (got <= 0) return false;
            done += std::size_t(got);
        }
        return true;
    }
    std::optional<RawFrame> readFrame() {
        char h[5];
        if (!readExact(h, 5)) return std::nullopt;
        std::uint32_t length = 0;
        for (int i = 0; i < 4; i++)
            length |= std::uint32_t(std::uint8_t(h[i])) << (8 * i);
        if (length == 0) return std::nullopt;
        RawFrame f;
        f.kind = std::uint8_t(h[4]);
        f.body.resize(length - 1);
        if (!readExact(f.body.data(), f.body.size())) return std::nullopt;
        return f;
    }
    // The reply body of one request, or "" when the connection ended.
    std::string call(std::string_view json) {
        if (!request(json)) return "";
        auto f = readFrame();
        if (!f || f->kind != 12) return "";
        return f->body;
    }
    // The member ended the connection without sending anything (within the
    // receive time-out).
    bool closedAtOnce() {
        char b;
        auto start = std::chrono::steady_clock::now();
        ssize_t n = readSome(&b, 1);
        // A read that fails well before the receive time-out is a close (a
        // TLS peer that drops the socket gives an error, not an end).
        return n == 0 || (n < 0 && std::chrono::steady_clock::now() - start <
                                       timeout_ - std::chrono::milliseconds(200));
    }

  private:
    int fd_ = -1;
    std::chrono::milliseconds timeout_{5000};
    bool tls_failed_ = false;
    std::optional<tls::Stream> stream_;
};

} // namespace quend::support
