// A flood of connections that never say hello: `count` connections to one
// endpoint that send nothing (or only `first_bytes`, once, right after the
// connect: a hello begun and left), each reopened as soon as the far side
// closes it, on a thread of their own. It runs until destroyed, or 60 s
// (scaled) at most, and closes every connection it holds when it ends.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/member_process.h"

namespace quend::support {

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

    // A connect to 127.0.0.1 started without waiting; -1 when it failed.
    int connectEagerly() const {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_.port);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            ::close(s);
            return -1;
        }
        return s;
    }

    Endpoint target_;
    std::string first_bytes_;
    bool eager_ = false;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> held_{0};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

} // namespace quend::support
