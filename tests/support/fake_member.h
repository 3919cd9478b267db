// A scripted fake member for client tests: it listens on 127.0.0.1 (a port
// the system picks) or on a Unix socket, speaks the member side of a client
// connection (optional TLS with the certificate it is given, the hello, the
// optional pre-shared-key exchange) and answers each request with the next
// step of its script: an answer frame (then optionally a close), a close, or a stall that holds the
// connection until the fake stops. With `stall_setup` it accepts and then
// never takes part in the set-up at all.
//
// One thread serves one connection at a time, in order of arrival; the
// script is shared by all connections, and once it is used up every request
// gets `default_answer`. Counters tell a test which member was reached.
// Stopping (or destroying) shuts every socket down, joins the thread and
// closes everything, so nothing of the fake outlives it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "platform/io_net.h"
#include "transport/tls.h"
#include "transport/transport_auth.h"
#include "transport/wire.h"

namespace quend::support {

struct FakeStep {
    enum class Kind { answer, close, stall };
    Kind kind = Kind::answer;
    std::string body;
    wire::FrameKind frame_kind = wire::FrameKind::rpc_response;
    bool close_after = false; // close the connection once the answer is sent

    static FakeStep answer(std::string body, wire::FrameKind kind = wire::FrameKind::rpc_response) {
        return {Kind::answer, std::move(body), kind, false};
    }
    static FakeStep answerThenClose(std::string body) {
        return {Kind::answer, std::move(body), wire::FrameKind::rpc_response, true};
    }
    static FakeStep close() { return {Kind::close, {}, wire::FrameKind::rpc_response, false}; }
    static FakeStep stall() { return {Kind::stall, {}, wire::FrameKind::rpc_response, false}; }
};

struct FakeMemberOptions {
    std::string unix_path;             // empty: TCP on 127.0.0.1
    const tls::Context* tls = nullptr; // a server context: the certificate presented
    std::vector<std::uint8_t> secret;  // empty: no key exchange
    bool stall_setup = false;          // accept, then never answer the set-up
    std::string default_answer = "{\"ok\":true}";
    // When set, requests that are exactly {"op":"status"} or {"op":"session"}
    // get these answers without using the script or being recorded (they
    // are counted in auto_answered()).
    std::string status_answer;
    std::string session_answer;
    // Serve every connection on its own thread at once (a client's pool
    // keeps several open); joined on stop.
    bool concurrent = false;
    // A request containing one of these texts (first match) gets its answer
    // without using the script; recorded like scripted requests.
    std::vector<std::pair<std::string, std::string>> answers_by_content;
};

// A member's answers to a remote client's session request and to one write.
inline constexpr char session_answer[] = R"({"ok":true,"session_id":7})";
inline constexpr char write_ok[] = R"({"ok":true,"format":"typed-v1","changes":1,"slot":5,"replayed":false})";

class FakeMember {
  public:
    explicit FakeMember(FakeMemberOptions options, std::vector<FakeStep> script = {})
        : options_(std::move(options)), script_(script.begin(), script.end()) {
        auto address =
            options_.unix_path.empty() ? io::ipAddress("127.0.0.1", 0) : io::unixAddress(options_.unix_path);
        EXPECT_TRUE(address.ok());
        auto listener = io::listenSocket(rt_, address.value(), 16);
        EXPECT_TRUE(listener.ok());
        listener_ = std::move(listener.value());
        auto bound = io::localAddress(rt_, listener_);
        EXPECT_TRUE(bound.ok());
        port_ = bound.value().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeMember() { stop(); }
    FakeMember(const FakeMember&) = delete;
    FakeMember& operator=(const FakeMember&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>" or "unix:<path>", as Endpoint::parse reads it.
    std::string endpointText() const {
        return options_.unix_path.empty() ? "127.0.0.1:" + std::to_string(port_)
                                          : "unix:" + options_.unix_path;
    }
    int connections() const { return connections_.load(); }
    int requests() const { return requests_.load(); }
    // Connections the fake has finished with and closed.
    int closed() const { return closed_.load(); }
    int autoAnswered() const { return auto_answered_.load(); }
    // Steps added to the end of the script while the fake runs.
    void addSteps(std::vector<FakeStep> steps) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& step : steps)
            script_.push_back(std::move(step));
    }
    void clearReceived() {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.clear();
    }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            (void)io::shutdownSocket(rt_, listener_, io::ShutdownHow::both);
            for (int fd : live_)
                ::shutdown(fd, SHUT_RDWR);
        }
        stopped_.notify_all();
        if (thread_.joinable()) thread_.join();
        for (std::thread& t : connection_threads_)
            t.join();
        connection_threads_.clear();
        held_.clear();
        io::closeSocket(rt_, listener_);
        if (!options_.unix_path.empty()) ::unlink(options_.unix_path.c_str());
    }

  private:
    void serve() {
        for (;;) {
            auto accepted = io::acceptSocket(rt_, listener_);
            if (!accepted.ok()) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
                continue;
            }
            io::Fd socket = std::move(accepted.value());
            connections_++;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
                live_.push_back(socket.get());
            }
            if (options_.stall_setup) {
                held_.push_back(std::move(socket));
                continue;
            }
            if (options_.concurrent) {
                connection_threads_.emplace_back([this, fd = std::move(socket)]() mutable {
                    serveConnection(fd);
                    std::lock_guard<std::mutex> lock(mutex_);
                    std::erase(live_, fd.get());
                    io::closeSocket(rt_, fd);
                    closed_++;
                });
                continue;
            }
            serveConnection(socket);
            std::lock_guard<std::mutex> lock(mutex_);
            std::erase(live_, socket.get());
            io::closeSocket(rt_, socket);
            closed_++;
            if (stopping_) return;
        }
    }

    void serveConnection(io::Fd& socket) {
        std::vector<std::uint8_t> read_buffer(65536), write_buffer(65536);
        std::optional<tls::Stream> stream;
        wire::PlainSocket plain{&rt_, &socket};
        wire::Reader reader;
        wire::Writer writer;
        if (options_.tls != nullptr) {
            auto accepted = tls::Stream::accept(*options_.tls, socket.get());
            if (!accepted.ok()) return;
            stream.emplace(std::move(accepted.value()));
            reader = tls::reader(*stream, read_buffer);
            writer = tls::writer(*stream, write_buffer);
        } else {
            reader = wire::plainReader(plain, read_buffer);
            writer = wire::plainWriter(plain, write_buffer);
        }
        auto header = wire::readFrameHeader(reader);
        if (!header.ok() || header.value().kind != wire::FrameKind::hello) return;
        auto hello = wire::readFrameBody(reader, header.value());
        if (!hello.ok() || !wire::Hello::decode(hello.value().span()).ok()) return;
        std::optional<transport_auth::Session> session;
        if (!options_.secret.empty()) {
            auto accepted = transport_auth::accept(
                reader, writer, options_.secret,
                std::span<const std::uint8_t, wire::hello_size>(hello.value().data.get(), wire::hello_size));
            if (!accepted.ok()) return;
            session.emplace(std::move(accepted.value()));
        }
        for (;;) {
            wire::Bytes request;
            if (session) {
                auto frame = session->readFrame(reader);
                if (!frame.ok() || frame.value().kind != wire::FrameKind::rpc_request) return;
                request = std::move(frame.value().body);
            } else {
                auto h = wire::readFrameHeader(reader);
                if (!h.ok() || h.value().kind != wire::FrameKind::rpc_request) return;
                auto body = wire::readFrameBody(reader, h.value());
                if (!body.ok()) return;
                request = std::move(body.value());
            }
            requests_++;
            FakeStep step = nextStep(request);
            if (step.kind == FakeStep::Kind::close) return;
            if (step.kind == FakeStep::Kind::stall) {
                std::unique_lock<std::mutex> lock(mutex_);
                stopped_.wait(lock, [this] { return stopping_; });
                return;
            }
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(step.body.data());
            const std::span<const std::uint8_t> body(bytes, step.body.size());
            const Status written = session ? session->writeFrame(writer, step.frame_kind, body)
                                           : wire::writeFrame(writer, step.frame_kind, body);
            if (!written.ok() || !wire::flush(writer).ok() || step.close_after) return;
        }
    }

    FakeStep nextStep(const wire::Bytes& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string_view text(reinterpret_cast<const char*>(request.data.get()), request.size);
        if (!options_.status_answer.empty() && text == R"({"op":"status"})") {
            auto_answered_++;
            return FakeStep::answer(options_.status_answer);
        }
        if (!options_.session_answer.empty() && text == R"({"op":"session"})") {
            auto_answered_++;
            return FakeStep::answer(options_.session_answer);
        }
        for (const auto& [content, answer] : options_.answers_by_content) {
            if (text.find(content) == std::string_view::npos) continue;
            received_.emplace_back(text);
            return FakeStep::answer(answer);
        }
        received_.emplace_back(reinterpret_cast<const char*>(request.data.get()), request.size);
        if (script_.empty()) return FakeStep::answer(options_.default_answer);
        FakeStep step = std::move(script_.front());
        script_.pop_front();
        return step;
    }

    FakeMemberOptions options_;
    io::Runtime rt_;
    io::Fd listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::deque<FakeStep> script_;
    std::vector<std::string> received_;
    std::vector<int> live_;    // sockets to shut down on stop
    std::vector<io::Fd> held_; // stalled set-ups, closed on stop
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    std::atomic<int> closed_{0};
    std::atomic<int> auto_answered_{0};
    std::vector<std::thread> connection_threads_;
};

} // namespace quend::support
