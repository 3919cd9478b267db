// A flood of connections that never say hello: `count` connections to one
// endpoint that send nothing (or only `first_bytes`, once, right after the
// connect: a hello begun and left), each reopened as soon as the far side
// closes it, on a thread of their own. It runs until destroyed, or 60 s
// (scaled) at most, and closes every connection it holds when it ends.
// With an opener, each connection is whatever the opener makes of it (a
// handshake done and a hello sent, say) before it goes quiet.
//
// A paced flood: `total` fresh connections that send nothing, opened one
// per millisecond without waiting for any of them (a connect the member
// has not taken yet still counts as opened), so that it opens at its own
// pace whatever the member does; it holds the newest `hold` of them and
// closes the rest, then stops opening.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "support/member_process.h"

namespace quend::support {

// A connect to the endpoint started without waiting for it; -1 when it
// failed (a Unix socket whose backlog is full fails at once).
inline int connectWithoutWaiting(const Endpoint& target) {
    if (!target.unix_path.empty()) {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, target.unix_path.c_str(), sizeof a.sun_path - 1);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target.port);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(s);
        return -1;
    }
    return s;
}

// Opens one connection of a flood, returning its descriptor or -1.
struct FloodOpener {
    void* ctx = nullptr;
    int (*open)(void* ctx) = nullptr;
};

class SilentFlood {
  public:
    // `eager` (TCP only): every connect is started without waiting for it
    // to finish and closed connections are looked for every millisecond,
    // as an attacker opens them as fast as it can.
    SilentFlood(Endpoint target, int count, std::string first_bytes = {}, bool eager = false)
        : target_(std::move(target)), first_bytes_(std::move(first_bytes)), eager_(eager),
          fds_(std::size_t(count), -1) {
        thread_ = std::thread([this] { run(); });
    }
    SilentFlood(int count, FloodOpener opener) : opener_(opener), fds_(std::size_t(count), -1) {
        thread_ = std::thread([this] { run(); });
    }
    ~SilentFlood() {
        stop_.store(true);
        thread_.join();
    }
    SilentFlood(const SilentFlood&) = delete;
    SilentFlood& operator=(const SilentFlood&) = delete;

    // Connections open right now.
    int held() const { return held_.load(); }
    // Connections the far side closed, each reopened since.
    int reopened() const { return reopened_.load(); }
    // Connections an opener tried to open, whether they opened or not.
    int attempts() const { return attempts_.load(); }
    // True once every connection is open at the same time (within 10 s,
    // scaled).
    bool waitHolding() const {
        return waitFor(std::chrono::seconds(10), [&] { return held() == int(fds_.size()); });
    }

  private:
    void run() {
        const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60));
        std::vector<pollfd> polled;
        while (!stop_.load() && std::chrono::steady_clock::now() < end) {
            for (int& fd : fds_) {
                if (fd >= 0) continue;
                if (opener_.open) {
                    fd = opener_.open(opener_.ctx);
                    attempts_.fetch_add(1);
                    continue;
                }
                fd = eager_ && target_.unix_path.empty() ? connectEagerly() : target_.connectRaw();
                if (fd >= 0 && !first_bytes_.empty())
                    (void)!::send(fd, first_bytes_.data(), first_bytes_.size(), MSG_NOSIGNAL);
            }
            held_.store(int(std::count_if(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; })));
            polled.clear();
            for (int fd : fds_)
                if (fd >= 0) polled.push_back({fd, POLLIN, 0});
            if (polled.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (::poll(polled.data(), polled.size(), eager_ ? 1 : 10) <= 0) continue;
            for (const pollfd& p : polled) {
                if (p.revents == 0) continue;
                char byte;
                if (::recv(p.fd, &byte, 1, MSG_DONTWAIT) > 0) continue; // nothing is ever sent
                ::close(p.fd);
                std::replace(fds_.begin(), fds_.end(), p.fd, -1);
                reopened_.fetch_add(1);
            }
        }
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
        held_.store(0);
    }

    int connectEagerly() const { return connectWithoutWaiting(target_); }

    Endpoint target_;
    std::string first_bytes_;
    bool eager_ = false;
    FloodOpener opener_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> held_{0};
    std::atomic<int> reopened_{0};
    std::atomic<int> attempts_{0};
    std::thread thread_;
};

class PacedFlood {
  public:
    PacedFlood(Endpoint target, int total, int hold)
        : target_(std::move(target)), total_(total), hold_(hold) {
        thread_ = std::thread([this] { run(); });
    }
    ~PacedFlood() {
        stop_.store(true);
        thread_.join();
    }
    PacedFlood(const PacedFlood&) = delete;
    PacedFlood& operator=(const PacedFlood&) = delete;

    // Connections opened so far (connects started, taken or not).
    int opened() const { return opened_.load(); }
    bool done() const { return opened() >= total_; }

  private:
    void run() {
        std::deque<int> held;
        while (!stop_.load() && opened_.load() < total_) {
            int fd = connectWithoutWaiting(target_);
            if (fd >= 0) held.push_back(fd);
            opened_.fetch_add(1);
            while (int(held.size()) > hold_) {
                ::close(held.front());
                held.pop_front();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int fd : held)
            ::close(fd);
    }

    Endpoint target_;
    int total_ = 0;
    int hold_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

} // namespace quend::support
