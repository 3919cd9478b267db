// The client connection against a real one-member serve_host, over mutual
// TLS on 127.0.0.1, over the development key and insecure test TCP on
// loopback and over its Unix socket: "status" answered, a thousand calls on
// one kept connection, a cluster client whose member stopped fails its next
// call, then reconnects once the member is back, clients served while
// connections that never say hello flood the member or are still being
// opened, and a client whose
// handshake stalls midway keeping its place through such a flood.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "server/hello_progress.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"
#include "support/silent_flood.h"
#include "support/test_pki.h"

namespace quend::client {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string textOf(const wire::Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data.get()), bytes.size);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

using namespace std::chrono_literals;

// A relay between one client and the member, listening where the client is
// pointed: the member's bytes pass at once, the client's only up to its
// first whole TLS record or frame until release(), so the member sees a
// handshake begun and then stalled in the client's turn, as a client's
// next step may stall on a loaded machine. When the member closes its side
// the relay closes the client's. One thread polls both sides (20 ms at
// most per wait) and the destructor joins it.
class HeldRelay {
  public:
    explicit HeldRelay(support::Endpoint member) : member_(std::move(member)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        text_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~HeldRelay() {
        stop_.store(true);
        thread_.join();
        ::close(listener_);
    }
    HeldRelay(const HeldRelay&) = delete;
    HeldRelay& operator=(const HeldRelay&) = delete;

    // Where a client reaches the member through the relay.
    const std::string& text() const { return text_; }
    // Whether the client sent more than was passed, which is held back.
    bool holding() const { return holding_.load(); }
    // Whether the member closed the relayed connection.
    bool closedByMember() const { return closed_by_member_.load(); }
    void release() { released_.store(true); }

  private:
    void run() {
        int client = -1, upstream = -1;
        std::string held;
        std::size_t forwarded = 0, passed = 0;
        char buf[16384];
        while (!stop_.load()) {
            if (client < 0) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) upstream = member_.connectRaw();
                if (upstream < 0) break;
                continue;
            }
            if (passed == 0 && forwarded + held.size() >= server::first_unit_head) {
                std::array<std::uint8_t, server::first_unit_head> head{};
                std::copy_n(held.begin(), head.size(), head.begin());
                passed = server::firstUnitSize(head);
            }
            if (released_.load() || forwarded < passed) {
                std::size_t n = released_.load() ? held.size() : std::min(held.size(), passed - forwarded);
                if (n > 0 && ::send(upstream, held.data(), n, MSG_NOSIGNAL) != ssize_t(n)) break;
                held.erase(0, n);
                forwarded += n;
            }
            holding_.store(!held.empty());
            pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            if (p[0].revents != 0) {
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) break;
                held.append(buf, std::size_t(n));
            }
            if (p[1].revents != 0) {
                ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
                if (n <= 0) {
                    closed_by_member_.store(true);
                    break;
                }
                if (::send(client, buf, std::size_t(n), MSG_NOSIGNAL) != n) break;
            }
        }
        if (client >= 0) ::close(client);
        if (upstream >= 0) ::close(upstream);
    }

    support::Endpoint member_;
    int listener_ = -1;
    std::string text_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> holding_{false};
    std::atomic<bool> closed_by_member_{false};
    std::thread thread_;
};

enum class Kind { tls, dev_key, insecure_tcp, unix_socket };

class ClientServeTest : public testing::TestWithParam<Kind> {
  protected:
    static void SetUpTestSuite() { pki_ = new support::Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        key_ = std::vector<std::uint8_t>(40, 0);
        for (std::size_t i = 0; i < key_.size(); i++)
            key_[i] = std::uint8_t('a' + i % 26);
        const std::string key_path = dir_.pathOf("member.key");
        std::ofstream(key_path) << std::string(key_.begin(), key_.end());
        ASSERT_EQ(::chmod(key_path.c_str(), 0600), 0);
        args_ = {"--node-id", "1", "--dir", dir_.pathOf("data"), "--tick-ms", "10"};
        switch (GetParam()) {
        case Kind::tls: {
            where_ = {"", support::freeLoopbackPort()};
            text_ = "127.0.0.1:" + std::to_string(where_.port);
            args_.insert(args_.end(), {"--listen", text_, "--tls-cert", pki_->pem("node1"), "--tls-key",
                                       pki_->key("node1"), "--tls-ca", pki_->pem("ca")});
            auto context = tls::Context::initClient(pki_->config("admin"));
            ASSERT_TRUE(context.ok());
            client_tls_ = std::move(context.value());
            transport_.tls = &client_tls_;
            break;
        }
        case Kind::dev_key:
            where_ = {"", support::freeLoopbackPort()};
            text_ = "127.0.0.1:" + std::to_string(where_.port);
            args_.insert(args_.end(), {"--listen", text_, "--auth-file", key_path, "--dev-psk"});
            transport_.secret = std::span<const std::uint8_t>(key_);
            break;
        case Kind::insecure_tcp:
            where_ = {"", support::freeLoopbackPort()};
            text_ = "127.0.0.1:" + std::to_string(where_.port);
            args_.insert(args_.end(), {"--listen", text_, "--insecure-test-tcp", "--enable-failpoints"});
            break;
        case Kind::unix_socket:
            where_ = {dir_.pathOf("m.sock"), 0};
            text_ = "unix:" + where_.unix_path;
            args_.insert(args_.end(), {"--listen", text_});
            break;
        }
        endpoint_ = Endpoint::parse(text_).value();
        if (GetParam() == Kind::tls) endpoint_.expected_node_id = 1;
        transport_.connect_timeout_ms = 5000;
    }

    std::unique_ptr<support::MemberProcess> start() {
        auto member = std::make_unique<support::MemberProcess>(QUEND_SERVE_HOST, args_, dir_.path(), where_);
        EXPECT_TRUE(member->waitReady()) << member->out() << member->err();
        return member;
    }

    // "status" asked on a new connection to `to` within `bound` (scaled):
    // the answer's text, or the name of the error.
    std::string askStatus(const Endpoint& to, std::chrono::seconds bound) {
        const std::uint64_t deadline =
            net_deadline::after(rt_, std::uint64_t(support::scaled(bound).count()));
        auto connection = Connection::openWithTransportDeadline(rt_, to, transport_, deadline);
        auto answer = connection.ok()
                          ? connection.value()->callWithDeadline(bytesOf(R"({"op":"status"})"), deadline)
                          : Result<wire::Bytes>(connection.error());
        return answer.ok() ? textOf(answer.value()) : std::string(errorName(answer.error()));
    }

    static support::Pki* pki_;
    io::Runtime rt_;
    support::ScratchDir dir_;
    std::vector<std::uint8_t> key_;
    std::vector<std::string> args_;
    support::Endpoint where_;
    std::string text_;
    Endpoint endpoint_;
    tls::Context client_tls_;
    Transport transport_;
};

support::Pki* ClientServeTest::pki_ = nullptr;

TEST_P(ClientServeTest, AnswersStatusAndAThousandCallsOnOneConnection) {
    auto member = start();
    auto connection = Connection::openWithTransportDeadline(rt_, endpoint_, transport_, std::nullopt);
    ASSERT_TRUE(connection.ok()) << errorName(connection.error());
    auto status = connection.value()->call(bytesOf(R"({"op":"status"})"));
    ASSERT_TRUE(status.ok()) << errorName(status.error());
    EXPECT_TRUE(contains(textOf(status.value()), R"("role":"leader")")) << textOf(status.value());
    for (int i = 0; i < 1000; i++) {
        auto answer = connection.value()->call(bytesOf(R"({"op":"leader"})"));
        ASSERT_TRUE(answer.ok()) << i << ": " << errorName(answer.error());
        ASSERT_TRUE(contains(textOf(answer.value()), R"({"ok":true,"leader":{"id":1)"))
            << textOf(answer.value());
    }
}

TEST_P(ClientServeTest, ACallAfterTheMemberStoppedFailsAndTheNextReconnects) {
    const Endpoint endpoints[] = {endpoint_};
    ClusterConnection cluster(rt_, endpoints, transport_);
    {
        auto member = start();
        auto answer = cluster.call(bytesOf(R"({"op":"status"})"), true);
        ASSERT_TRUE(answer.ok()) << errorName(answer.error());
        ASSERT_TRUE(cluster.connected());
        member->signal(SIGTERM);
        ASSERT_EQ(member->waitExit(), 0) << member->err();
        auto failed = cluster.call(bytesOf(R"({"op":"status"})"), true);
        ASSERT_FALSE(failed.ok());
        EXPECT_NE(failed.error(), Error::NoLeaderReachable);
        EXPECT_FALSE(cluster.connected());
    }
    auto member = start();
    auto answer = cluster.call(bytesOf(R"({"op":"status"})"), true);
    ASSERT_TRUE(answer.ok()) << errorName(answer.error());
    EXPECT_TRUE(contains(textOf(answer.value().body), R"("health":"healthy")"))
        << textOf(answer.value().body);
}

// Twenty connections that never say hello, each reopened as soon as the
// member closes it, are as many as the connection limit of a one-member
// configuration (4 + 16): clients are served all the same, while the flood
// holds its connections, because the member closes the oldest silent one
// to make room. Admission never waits, so a client that a loaded machine
// keeps from sending its first bytes while the flood reopens past it looks
// silent like the rest and may be closed: each client connects again, as a
// pool does, a bounded number of times.
TEST_P(ClientServeTest, ClientsAreServedWhileSilentConnectionsFillTheLimit) {
    auto member = start();
    support::SilentFlood flood(where_, 20);
    ASSERT_TRUE(flood.waitHolding());
    int served = 0, refused = 0;
    std::int64_t slowest_ms = 0;
    for (int i = 0; i < 3; i++) {
        const auto begin = std::chrono::steady_clock::now();
        for (int attempt = 0; attempt < 5; attempt++) {
            if (contains(askStatus(endpoint_, 10s), R"("ok":true)")) {
                served++;
                break;
            }
            refused++;
        }
        slowest_ms = std::max<std::int64_t>(slowest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::steady_clock::now() - begin)
                                                            .count());
    }
    std::printf("during the flood: %d served, %d refused, slowest %lld ms; %d silent connections closed\n",
                served, refused, (long long)slowest_ms, flood.reopened());
    EXPECT_EQ(served, 3);
    EXPECT_GT(flood.held(), 0);
    EXPECT_GT(flood.reopened(), 0);
}

// A flood that opens fresh connections that send nothing, one per
// millisecond and ten thousand in all (up to three times that on a slow
// run), at its own pace whatever the member does: a client asking for
// "status" is answered while the flood is still being opened. Were admission to wait in the accept thread for
// one of them to age before closing it, the member would take only a few of them a second, the listen backlog
// would stay full of the flood and the client's connect would wait behind it until the flood ended.
TEST_P(ClientServeTest, AClientIsAnsweredWhileAFloodIsStillBeingOpened) {
    auto member = start();
    // The flood's pace is its own, while a loaded or sanitized run slows
    // the member and the client: the flood lasts longer by the run's factor
    // (at most three, so that its connections stay well within the ports
    // of one destination), and the client still has to be answered in it.
    const int flood_size = 10000 * std::min(support::timeScale(), 3);
    support::PacedFlood flood(where_, flood_size, 5000);
    // The backlog is full of the flood before the client connects.
    ASSERT_TRUE(support::waitFor(10s, [&] { return flood.opened() >= 300; }));
    std::string outcome;
    int attempts = 0;
    while (!flood.done() && attempts < 100) {
        attempts++;
        outcome = askStatus(endpoint_, 30s);
        if (contains(outcome, R"("role":"leader")")) break;
    }
    const int opened = flood.opened();
    std::printf("answered after %d attempts with %d of the flood's connections opened\n", attempts, opened);
    EXPECT_TRUE(contains(outcome, R"("role":"leader")")) << outcome;
    EXPECT_LT(opened, flood_size);
}

// A client whose handshake has begun (its first TLS record, or its hello
// under the key, reached the member) and whose next bytes are then held
// back, as a loaded machine may hold a step of a handshake, keeps its place
// while twenty connections that sent nothing are closed and reopened three
// times the bound on connections past no hello over: it was heard and they
// were not, so however long it stalls it is never the one closed to make
// room, and once its bytes go on it is served. Without TLS or a key the
// hello is the whole handshake: there is no later step to stall.
TEST_P(ClientServeTest, AStalledHandshakeOutlastsASilentFlood) {
    if (GetParam() == Kind::insecure_tcp || GetParam() == Kind::unix_socket)
        GTEST_SKIP() << "the hello is the whole handshake";
    auto member = start();
    HeldRelay relay(where_);
    Endpoint through = Endpoint::parse(relay.text()).value();
    through.expected_node_id = endpoint_.expected_node_id;
    std::string outcome;
    std::thread caller([&] { outcome = askStatus(through, 30s); });
    const bool held = support::waitFor(10s, [&] { return relay.holding(); });
    {
        support::SilentFlood flood(where_, 20);
        support::waitFor(20s, [&] { return flood.reopened() >= 30 || relay.closedByMember(); });
        std::printf("stalled client %s while %d silent connections were closed\n",
                    relay.closedByMember() ? "closed" : "kept", flood.reopened());
        EXPECT_GE(flood.reopened(), 30);
    }
    relay.release();
    caller.join();
    EXPECT_TRUE(held);
    EXPECT_FALSE(relay.closedByMember());
    EXPECT_TRUE(contains(outcome, R"("role":"leader")")) << outcome;
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientServeTest,
                         testing::Values(Kind::tls, Kind::dev_key, Kind::insecure_tcp, Kind::unix_socket),
                         [](const testing::TestParamInfo<Kind>& info) {
                             switch (info.param) {
                             case Kind::tls:
                                 return "MutualTls";
                             case Kind::dev_key:
                                 return "DevelopmentKey";
                             case Kind::insecure_tcp:
                                 return "InsecureTestTcp";
                             case Kind::unix_socket:
                                 return "UnixSocket";
                             }
                             return "Unknown";
                         });

} // namespace
} // namespace quend::client
