/*
 * Tests absolute deadlines and the calls that honour them. A deadline is a monotonic nanosecond
 * time from the runtime, so after(rt, 250) lies at least 250000000 past a reading taken just
 * before it. connectIp and connectUnix are driven into timeout, refusal and path-length errors.
 * SocketWatch, a watch thread started for a socket with a deadline, is checked to cut a silent
 * peer, to leave a finished set-up untouched and to report through finish whether it fired.
 */
#include "transport/net_deadline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "transport/wire.h"

namespace quend::net_deadline {
namespace {

// Generous: these tests check that a deadline is honoured, not how fast.
constexpr std::uint64_t slack_ms = 1500;

std::uint64_t elapsedMs(io::Runtime& rt, std::uint64_t since) {
    // Nanoseconds to milliseconds by integer division, truncating: 1999999 ns reads as 1 ms.
    return (rt.monotonicNanos() - since) / 1000000;
}

struct Listener {
    io::Fd socket;
    io::SocketAddress address;
};

// Port 0 lets the system pick a free port, which localAddress reads back so clients can connect to
// it.
Listener loopbackListener(io::Runtime& rt, int backlog) {
    Listener l;
    auto any = io::ipAddress("127.0.0.1", 0);
    EXPECT_TRUE(any.ok());
    auto s = io::listenSocket(rt, *any, backlog);
    EXPECT_TRUE(s.ok());
    l.socket = std::move(*s);
    auto bound = io::localAddress(rt, l.socket);
    EXPECT_TRUE(bound.ok());
    l.address = *bound;
    return l;
}

TEST(NetDeadline, AfterBudgetExpired) {
    io::Runtime rt;
    std::uint64_t before = rt.monotonicNanos();
    std::uint64_t d = after(rt, 250);
    EXPECT_GE(d, before + 250000000ull);
    EXPECT_FALSE(expired(rt, d));
    EXPECT_TRUE(expired(rt, before));
    // A bound of UINT64_MAX milliseconds saturates to the farthest deadline instead of wrapping to
    // a time in the past.
    EXPECT_EQ(after(rt, UINT64_MAX), UINT64_MAX);

    // budget takes an own length in milliseconds and an outer deadline: with neither there is no
    // deadline, with one that one wins, and with both the earlier.
    EXPECT_FALSE(budget(rt, std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(budget(rt, std::nullopt, 42), Deadline(42));
    EXPECT_EQ(budget(rt, 10000, before), Deadline(before)); // the outer one is earlier
    auto own = budget(rt, 100, UINT64_MAX);
    ASSERT_TRUE(own.has_value());
    EXPECT_LT(*own, UINT64_MAX);
    EXPECT_GE(*own, before + 100000000ull);
}

TEST(NetDeadline, ConnectToFullBacklogTimesOutAtTheDeadline) {
    io::Runtime rt;
    Listener l = loopbackListener(rt, 0); // never accepted: the queue fills at once
    // Connections that succeed are kept open in held so they go on filling the queue; closing them
    // could free a slot and keep any attempt from timing out.
    std::vector<io::Fd> held;
    bool timed_out = false;
    for (int i = 0; i < 16 && !timed_out; i++) {
        std::uint64_t start = rt.monotonicNanos();
        std::uint64_t deadline = after(rt, 200);
        auto r = connectIp(rt, l.address, deadline);
        if (r.ok()) {
            held.push_back(std::move(*r));
            continue;
        }
        ASSERT_EQ(r.error(), Error::Timeout);
        EXPECT_GE(rt.monotonicNanos(), deadline);
        EXPECT_LT(elapsedMs(rt, start), 200 + slack_ms);
        timed_out = true;
    }
    EXPECT_TRUE(timed_out);
}

TEST(NetDeadline, UnixConnectToFullBacklogTimesOut) {
    io::Runtime rt;
    support::ScratchDir dir;
    std::string path = dir.pathOf("s");
    auto address = io::unixAddress(path);
    ASSERT_TRUE(address.ok());
    auto listener = io::listenSocket(rt, *address, 0);
    ASSERT_TRUE(listener.ok());
    std::vector<io::Fd> held;
    bool timed_out = false;
    for (int i = 0; i < 16 && !timed_out; i++) {
        std::uint64_t start = rt.monotonicNanos();
        auto r = connectUnix(rt, path, after(rt, 200));
        if (r.ok()) {
            held.push_back(std::move(*r));
            continue;
        }
        ASSERT_EQ(r.error(), Error::Timeout);
        // The lower bound shows the wait lasted to the deadline; 199 rather than 200 leaves a
        // millisecond of tolerance.
        EXPECT_GE(elapsedMs(rt, start), 199u);
        EXPECT_LT(elapsedMs(rt, start), 200 + slack_ms);
        timed_out = true;
    }
    EXPECT_TRUE(timed_out);
}

TEST(NetDeadline, PassedDeadlineFailsWithoutConnecting) {
    io::Runtime rt;
    Listener l = loopbackListener(rt, 8);
    // A deadline equal to the current time has already passed, as expired showed in the first
    // test.
    std::uint64_t past = rt.monotonicNanos();
    auto r = connectIp(rt, l.address, past);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::Timeout);
    // Nothing reached the listener.
    ASSERT_EQ(::fcntl(l.socket.get(), F_SETFL, O_NONBLOCK), 0);
    auto accepted = io::acceptSocket(rt, l.socket);
    ASSERT_FALSE(accepted.ok());
    EXPECT_EQ(accepted.error(), Error::WouldBlock);
}

TEST(NetDeadline, ConnectOutcomes) {
    io::Runtime rt;
    Listener l = loopbackListener(rt, 8);
    ASSERT_TRUE(connectIp(rt, l.address, std::nullopt).ok());
    ASSERT_TRUE(connectIp(rt, l.address, after(rt, 5000)).ok());

    io::SocketAddress gone = l.address;
    io::closeSocket(rt, l.socket);
    // Deadline() is the empty deadline, so refusal is checked with and without a bound.
    for (Deadline d : {Deadline(), Deadline(after(rt, 5000))}) {
        auto r = connectIp(rt, gone, d);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), Error::ConnectionRefused);
    }
}

TEST(NetDeadline, UnixPathLength) {
    io::Runtime rt;
    support::ScratchDir dir;
    std::string base = dir.path() + "/";
    // Built to exactly 108 bytes, the size of a Unix socket path on Linux; one byte more must fail
    // with NameTooLong in both deadline modes.
    std::string path108 = base + std::string(108 - base.size(), 'u');
    auto address = io::unixAddress(path108);
    ASSERT_TRUE(address.ok());
    auto listener = io::listenSocket(rt, *address, 4);
    ASSERT_TRUE(listener.ok());
    for (Deadline d : {Deadline(), Deadline(after(rt, 5000))}) {
        auto ok = connectUnix(rt, path108, d);
        EXPECT_TRUE(ok.ok()) << errorName(ok.error());
        auto too_long = connectUnix(rt, path108 + "u", d);
        ASSERT_FALSE(too_long.ok());
        EXPECT_EQ(too_long.error(), Error::NameTooLong);
    }
    auto missing = connectUnix(rt, base + "absent", after(rt, 5000));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), Error::FileNotFound);
}

// ---- SocketWatch ---------------------------------------------------------

struct Pair {
    io::Fd a, b;
    Pair() {
        int sv[2];
        // A connected pair of Unix stream sockets, close-on-exec, so no child process keeps either
        // end open.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a = io::Fd(sv[0]);
        b = io::Fd(sv[1]);
    }
};

TEST(SocketWatch, WithoutDeadlineStartsNothing) {
    io::Runtime rt;
    Pair p;
    SocketWatch w(rt, p.a, std::nullopt);
    ASSERT_TRUE(w.start().ok());
    EXPECT_FALSE(w.thread.running);
    EXPECT_FALSE(w.finish());
}

TEST(SocketWatch, PassedDeadlineIsTimeoutAtStart) {
    io::Runtime rt;
    Pair p;
    // A deadline of now has already passed, so start fails at once and no watch thread runs.
    SocketWatch w(rt, p.a, rt.monotonicNanos());
    auto s = w.start();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::Timeout);
    EXPECT_FALSE(w.thread.running);
}

TEST(SocketWatch, SilentPeerDuringHelloIsCut) {
    io::Runtime rt;
    Listener l = loopbackListener(rt, 8);
    auto client = connectIp(rt, l.address, after(rt, 5000));
    ASSERT_TRUE(client.ok());
    auto server = io::acceptSocket(rt, l.socket);
    ASSERT_TRUE(server.ok());

    // The member waits for the client's hello; the client sends nothing.
    std::uint64_t start = rt.monotonicNanos();
    SocketWatch w(rt, *server, after(rt, 200));
    ASSERT_TRUE(w.start().ok());
    wire::PlainSocket plain{&rt, &*server};
    std::uint8_t buf[64];
    wire::Reader r = wire::plainReader(plain, buf);
    // The read blocks waiting for a header until the watch shuts the socket at the deadline;
    // finish returning true says the watch, not the peer, ended it.
    auto h = wire::readFrameHeader(r);
    ASSERT_FALSE(h.ok());
    EXPECT_TRUE(w.finish());
    EXPECT_GE(elapsedMs(rt, start), 199u);
    EXPECT_LT(elapsedMs(rt, start), 200 + slack_ms);
}

TEST(SocketWatch, CompletedSetUpLeavesTheSocketAlone) {
    io::Runtime rt;
    Pair p;
    std::uint64_t start = rt.monotonicNanos();
    {
        SocketWatch w(rt, p.a, after(rt, 60000));
        ASSERT_TRUE(w.start().ok());
        ASSERT_TRUE(w.thread.running);
        EXPECT_FALSE(w.finish());
        EXPECT_FALSE(w.thread.running);
    }
    // The watch thread was stopped when finish ran, well before its 60-second deadline.
    EXPECT_LT(elapsedMs(rt, start), slack_ms); // finish woke the watchdog, not its deadline
    const std::uint8_t byte[1] = {7};
    // A byte still crosses after the watch ends, so a set-up that finished in time leaves the
    // socket usable.
    ASSERT_TRUE(io::sendAll(rt, p.a, byte).ok());
    std::uint8_t got[1];
    auto n = io::recvSome(rt, p.b, got);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1u);
}

TEST(SocketWatch, FinishAfterTheDeadlineReportsTimedOut) {
    io::Runtime rt;
    Pair p;
    SocketWatch w(rt, p.a, after(rt, 30));
    ASSERT_TRUE(w.start().ok());
    rt.sleepMillis(60);
    EXPECT_TRUE(w.finish());
    std::uint8_t got[1];
    auto n = io::recvSome(rt, p.a, got);
    ASSERT_TRUE(n.ok());
    // The watch fired during the 60 ms sleep, so recvSome reads end of stream on the watched end
    // itself.
    EXPECT_EQ(*n, 0u); // shut down
}

TEST(SocketWatch, DestructorJoinsAnUnfinishedWatch) {
    io::Runtime rt;
    Pair p;
    {
        SocketWatch w(rt, p.a, after(rt, 60000));
        ASSERT_TRUE(w.start().ok());
    }
    const std::uint8_t byte[1] = {1};
    // Leaving scope without finish must stop the watch without shutting the socket, so a send
    // still succeeds.
    EXPECT_TRUE(io::sendAll(rt, p.a, byte).ok());
}

TEST(SocketWatch, ReusedDescriptorIsNeverShutDown) {
    io::Runtime rt;
    Pair watched;
    SocketWatch w(rt, watched.a, after(rt, 100));
    ASSERT_TRUE(w.start().ok());

    // The owner closes its socket early, and a new connection takes the
    // same descriptor number before the deadline.
    int number = watched.a.get();
    io::closeSocket(rt, watched.a);
    // POSIX hands out the lowest free descriptor number, so one end of the new pair is expected to
    // take the number just closed.
    Pair other;
    io::Fd* reused = other.a.get() == number ? &other.a : other.b.get() == number ? &other.b : nullptr;
    ASSERT_NE(reused, nullptr) << "the descriptor number was not reused";
    io::Fd& peer = reused == &other.a ? other.b : other.a;

    // Sleeping past the 100 ms deadline lets the watch fire while the number belongs to the new
    // connection.
    rt.sleepMillis(150);
    EXPECT_TRUE(w.finish());

    // The watchdog cut the watched connection...
    std::uint8_t got[1];
    auto end = io::recvSome(rt, watched.b, got);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0u);
    // ...and the new one, on the same number, still works both ways.
    const std::uint8_t byte[1] = {9};
    ASSERT_TRUE(io::sendAll(rt, *reused, byte).ok());
    auto n = io::recvSome(rt, peer, got);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1u);
    ASSERT_TRUE(io::sendAll(rt, peer, byte).ok());
    n = io::recvSome(rt, *reused, got);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1u);
}

} // namespace
} // namespace quend::net_deadline
