// A relay in front of one member on loopback, for the tests that break the
// links between serve_host processes: every member lists the relay's
// 127.0.0.1 address for the relayed node (so all registries stay the same)
// while that node listens on its own port, and the relay forwards each
// connection to it. Only plain frames are understood (insecure test TCP):
// a 4-byte little-endian length of kind + body, the kind byte, the body.
//
// The relay learns who sends from the connection's first frame, the 31-byte
// hello (node id at body offset 3, little-endian); a client's hello names
// node 0. What happens to the frames of one source is its Rule, which the
// test may change at any time: cut closes the source's connections (and
// every new one right after its hello), delay holds each frame that many
// milliseconds (order kept, throughput not), drop_kind discards every frame
// of that kind. Bytes back from the member to the source pass unchanged.
//
// In opaque mode (for members that speak TLS, whose hello the relay cannot
// read) nothing is parsed: the source is the node of the connection's peer
// address, 127.0.0.(source_base + node) (serve_host --bind-source), any
// other address being a client; bytes pass as they come. Its rules are cut
// and delay (the delay holds each chunk as it arrived); drop_kind needs
// frames and applies in plain mode only.
//
// Threads are bounded: one accept thread and one per connection, at most
// max_connections at a time (more are closed at once). Every wait is a poll
// of at most 20 ms, so a rule change or a stop is seen within that. `stop`
// (and the destructor) closes the listener and every socket and joins
// every thread; nothing of the relay outlives it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/time_scale.h"

namespace quend::support {

class Relay {
  public:
    struct Rule {
        bool cut = false;
        std::uint32_t delay_ms = 0;
        std::uint8_t drop_kind = 0; // 0: drop nothing
    };

    enum class Mode : std::uint8_t { plain, opaque };

    static constexpr std::size_t max_connections = 32;
    static constexpr std::uint32_t client_source = 0;
    // In opaque mode node n connects from 127.0.0.(source_base + n).
    static constexpr std::uint32_t source_base = 10;
    static constexpr std::uint32_t max_opaque_node = 255 - source_base;

    // The address node `node` binds its outgoing connections to, for the
    // opaque mode.
    static std::string sourceAddressOf(std::uint32_t node) {
        return "127.0.0." + std::to_string(source_base + node);
    }

    // Listens on 127.0.0.1 at a port the system picks and forwards to
    // 127.0.0.1:`target_port`.
    explicit Relay(std::uint16_t target_port, Mode mode = Mode::plain)
        : target_port_(target_port), mode_(mode) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0) {
            closeFd(listener_);
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_thread_ = std::thread([this] { acceptLoop(); });
    }
    ~Relay() { stop(); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // 0 when the relay could not listen.
    std::uint16_t port() const { return port_; }

    void setRule(std::uint32_t source, Rule rule) {
        std::lock_guard<std::mutex> g(mutex_);
        rules_[source] = rule;
    }
    void pass(std::uint32_t source) { setRule(source, Rule{}); }
    void passAll() {
        std::lock_guard<std::mutex> g(mutex_);
        rules_.clear();
    }
    Rule rule(std::uint32_t source) {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = rules_.find(source);
        return it == rules_.end() ? Rule{} : it->second;
    }
    // Frames of `kind` from `source` dropped so far.
    std::uint64_t dropped(std::uint32_t source, std::uint8_t kind) {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = dropped_.find(std::uint64_t(source) << 8 | kind);
        return it == dropped_.end() ? 0 : it->second;
    }
    // Frames of `kind` from `source` passed on so far.
    std::uint64_t passed(std::uint32_t source, std::uint8_t kind) {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = passed_.find(std::uint64_t(source) << 8 | kind);
        return it == passed_.end() ? 0 : it->second;
    }

    void stop() {
        if (stopping_.exchange(true)) return;
        if (accept_thread_.joinable()) accept_thread_.join();
        closeFd(listener_);
        std::vector<std::unique_ptr<Connection>> all;
        {
            std::lock_guard<std::mutex> g(mutex_);
            all.swap(connections_);
        }
        for (auto& c : all)
            c->thread.join();
    }

  private:
    struct Connection {
        int source_fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    // One frame on its way to the member, due at `due`.
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::string bytes;
    };

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    static bool sendAll(int fd, const char* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += std::size_t(n);
        }
        return true;
    }

    void acceptLoop() {
        while (!stopping_.load()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in peer{};
            socklen_t peer_length = sizeof peer;
            int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::uint32_t peer_source = sourceOfAddress(peer);
            std::lock_guard<std::mutex> g(mutex_);
            reapLocked();
            if (connections_.size() >= max_connections) {
                ::close(fd);
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->source_fd = fd;
            Connection* raw = c.get();
            c->thread = std::thread([this, raw, peer_source] {
                serve(raw->source_fd, peer_source);
                raw->done.store(true);
            });
            connections_.push_back(std::move(c));
        }
    }

    // Joins the connection threads that have ended.
    void reapLocked() {
        for (std::size_t i = 0; i < connections_.size();) {
            if (connections_[i]->done.load()) {
                connections_[i]->thread.join();
                connections_[i] = std::move(connections_.back());
                connections_.pop_back();
                continue;
            }
            i++;
        }
    }

    void count(std::map<std::uint64_t, std::uint64_t>& counters, std::uint32_t source, std::uint8_t kind) {
        std::lock_guard<std::mutex> g(mutex_);
        counters[std::uint64_t(source) << 8 | kind]++;
    }

    // Up to `size` bytes from `fd` once it is readable within 20 ms: the
    // count, 0 when nothing came yet, -1 at the end or on an error.
    static ssize_t receive(int fd, char* out, std::size_t size) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 20);
        if (ready < 0) return errno == EINTR ? 0 : -1;
        if (ready == 0) return 0;
        ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && errno == EINTR) return 0;
        return n <= 0 ? -1 : n;
    }

    // The node an opaque connection comes from, by its peer address.
    static std::uint32_t sourceOfAddress(const sockaddr_in& peer) {
        const std::uint32_t host = ntohl(peer.sin_addr.s_addr);
        const std::uint32_t last = host & 0xff;
        if ((host >> 8) != (127u << 16) || last <= source_base) return client_source;
        return last - source_base;
    }

    // The source of a connection from its hello (within 10 s, stretched), or
    // none: the hello is kind 1 with 31 bytes, the connection kind at body
    // offset 2 (0 a peer) and the node id at offset 3.
    std::optional<std::uint32_t> readHello(int source_fd, std::string& hello) {
        char buffer[64];
        const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
        while (hello.size() < 36) {
            if (stopping_.load() || std::chrono::steady_clock::now() > end) return std::nullopt;
            ssize_t n = receive(source_fd, buffer, 36 - hello.size());
            if (n < 0) return std::nullopt;
            hello.append(buffer, std::size_t(n));
        }
        if (hello[0] != 32 || hello[1] != 0 || hello[2] != 0 || hello[3] != 0 || hello[4] != 1)
            return std::nullopt;
        std::uint32_t id = 0;
        for (std::size_t i = 0; i < 4; i++)
            id |= std::uint32_t(std::uint8_t(hello[5 + 3 + i])) << (8 * i);
        return hello[5 + 2] == 0 ? id : client_source;
    }

    // One connection from its accept to its close; owns both sockets. The
    // member is dialled only once the source is known (plain mode: its
    // hello named it) and not cut.
    void serve(int source_fd, std::uint32_t peer_source) {
        std::string hello;
        std::optional<std::uint32_t> source =
            mode_ == Mode::opaque ? std::optional<std::uint32_t>(peer_source) : readHello(source_fd, hello);
        int member_fd = -1;
        if (source && !rule(*source).cut) {
            member_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in target = loopback(target_port_);
            if (member_fd >= 0 &&
                ::connect(member_fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
                sendAll(member_fd, hello.data(), hello.size())) {
                // A member that stops reading must not hold the relay's stop.
                const timeval send_limit{2, 0};
                int one = 1;
                for (int fd : {member_fd, source_fd}) {
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
                }
                if (mode_ == Mode::plain) count(passed_, *source, 1);
                forward(*source, source_fd, member_fd);
            }
        }
        closeFd(member_fd);
        closeFd(source_fd);
    }

    // Frames from the source to the member under the source's rule, and
    // bytes back unchanged, until either side ends, the source is cut or
    // the relay stops.
    void forward(std::uint32_t source, int source_fd, int member_fd) {
        using clock = std::chrono::steady_clock;
        std::string in;               // bytes from the source not yet a whole frame
        std::deque<Pending> outgoing; // whole frames held for their delay
        char buffer[65536];
        while (!stopping_.load()) {
            if (rule(source).cut) return;
            const auto now = clock::now();
            while (!outgoing.empty() && outgoing.front().due <= now) {
                if (!sendAll(member_fd, outgoing.front().bytes.data(), outgoing.front().bytes.size())) return;
                outgoing.pop_front();
            }
            int wait_ms = 20;
            if (!outgoing.empty()) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(outgoing.front().due - now).count();
                wait_ms = int(std::clamp<long long>(left, 0, 20));
            }
            pollfd p[2] = {{source_fd, POLLIN, 0}, {member_fd, POLLIN, 0}};
            if (::poll(p, 2, wait_ms) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(member_fd, buffer, sizeof buffer, 0);
                if (n <= 0 || !sendAll(source_fd, buffer, std::size_t(n))) return;
            }
            if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(source_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            if (mode_ == Mode::opaque) {
                const Rule r = rule(source);
                outgoing.push_back({clock::now() + std::chrono::milliseconds(r.delay_ms),
                                    std::string(buffer, std::size_t(n))});
                continue;
            }
            in.append(buffer, std::size_t(n));
            // Whole frames, in order; a length the frame format never
            // allows ends the connection, as the member would.
            while (in.size() >= 5) {
                std::uint32_t length = 0;
                for (std::size_t i = 0; i < 4; i++)
                    length |= std::uint32_t(std::uint8_t(in[i])) << (8 * i);
                if (length == 0 || length > 67108864) return;
                if (in.size() < 4 + std::size_t(length)) break;
                std::string frame = in.substr(0, 4 + std::size_t(length));
                in.erase(0, frame.size());
                const std::uint8_t kind = std::uint8_t(frame[4]);
                const Rule r = rule(source);
                if (r.drop_kind != 0 && kind == r.drop_kind) {
                    count(dropped_, source, kind);
                    continue;
                }
                count(passed_, source, kind);
                outgoing.push_back({clock::now() + std::chrono::milliseconds(r.delay_ms), std::move(frame)});
            }
        }
    }

    const std::uint16_t target_port_;
    const Mode mode_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::mutex mutex_; // guards rules_, the counters and connections_
    std::map<std::uint32_t, Rule> rules_;
    std::map<std::uint64_t, std::uint64_t> dropped_;
    std::map<std::uint64_t, std::uint64_t> passed_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

} // namespace quend::support
