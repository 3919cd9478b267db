#include "platform/io_net.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "support/scratch_dir.h"

namespace quend::io {
namespace {

TEST(IoNet, NumericAddressesOnly) {
    struct Case {
        const char* host;
        bool ok;
        int family;
    };
    const Case cases[] = {
        {"127.0.0.1", true, AF_INET}, {"::1", true, AF_INET6},   {"10.1.2.3", true, AF_INET},
        {"fe80::1", true, AF_INET6},  {"localhost", false, 0},   {"", false, 0},
        {"1.2.3", false, 0},          {"[::1]", false, 0},       {"127.0.0.1 ", false, 0},
        {"256.0.0.1", false, 0},      {"example.com", false, 0},
    };
    for (const auto& c : cases) {
        auto r = ipAddress(c.host, 4242);
        EXPECT_EQ(r.ok(), c.ok) << c.host;
        if (r.ok()) {
            EXPECT_EQ(r->family(), c.family) << c.host;
            EXPECT_EQ(r->port(), 4242) << c.host;
        } else {
            EXPECT_EQ(r.error(), Error::InvalidEndpoint) << c.host;
        }
    }
    EXPECT_EQ(ipAddress(std::string_view("127.0.0.1\0x", 11), 1).error(), Error::InvalidEndpoint);
}

// A stored address book keeps what it was given (the split alone); a
// member to be contacted needs a numeric host and a port above 0.
TEST(IoNet, HostPortSplitsAtTheLastColon) {
    struct Case {
        const char* text;
        const char* host; // null: the split refuses it
        std::uint16_t port;
        int family; // 0: endpointAddress refuses it
    };
    const Case cases[] = {
        {"10.0.0.1:7000", "10.0.0.1", 7000, AF_INET},
        {"::1:7000", "::1", 7000, AF_INET6},
        {"127.0.0.1:65535", "127.0.0.1", 65535, AF_INET},
        {"127.0.0.1:1", "127.0.0.1", 1, AF_INET},
        {"127.0.0.1:0", "127.0.0.1", 0, 0},
        {"h:0", "h", 0, 0},
        {"db.example:7000", "db.example", 7000, 0},
        {"[::1]:7000", "[::1]", 7000, 0},
        {"h:http", nullptr, 0, 0},
        {"h:", nullptr, 0, 0},
        {"h:70000", nullptr, 0, 0},
        {"h:65536", nullptr, 0, 0},
        {"h:+1", nullptr, 0, 0},
        {"h:1 ", nullptr, 0, 0},
        {":7000", nullptr, 0, 0},
        {"7000", nullptr, 0, 0},
        {"", nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto split = splitHostPort(c.text);
        ASSERT_EQ(split.ok(), c.host != nullptr);
        if (split.ok()) {
            EXPECT_EQ(split->host, c.host);
            EXPECT_EQ(split->port, c.port);
        } else {
            EXPECT_EQ(split.error(), Error::InvalidEndpoint);
        }
        auto address = endpointAddress(c.text);
        ASSERT_EQ(address.ok(), c.family != 0);
        if (address.ok()) {
            EXPECT_EQ(address->family(), c.family);
            EXPECT_EQ(address->port(), c.port);
        } else {
            EXPECT_EQ(address.error(), Error::InvalidEndpoint);
        }
    }
}

TEST(IoNet, UnixPathLimitIsThePathFieldSize) {
    Runtime rt;
    support::ScratchDir dir;
    // A 108-byte path fills sun_path exactly, with no room for a NUL: it
    // must still name the same file for bind and connect.
    std::string base = dir.path() + "/";
    std::string path108 = base + std::string(unix_path_max - base.size(), 's');
    ASSERT_EQ(path108.size(), 108u);
    auto address = unixAddress(path108);
    ASSERT_TRUE(address.ok());
    auto listener = listenSocket(rt, *address, 4);
    ASSERT_TRUE(listener.ok()) << errorName(listener.error());
    EXPECT_EQ(::access(path108.c_str(), F_OK), 0);
    auto client = connectSocket(rt, *address);
    ASSERT_TRUE(client.ok()) << errorName(client.error());
    auto server = acceptSocket(rt, *listener);
    ASSERT_TRUE(server.ok());

    EXPECT_EQ(unixAddress(path108 + "s").error(), Error::NameTooLong);
    EXPECT_EQ(unixAddress("").error(), Error::InvalidEndpoint);
    EXPECT_EQ(unixAddress(std::string_view("\0abstract", 9)).error(), Error::InvalidEndpoint);
}

TEST(IoNet, SendToClosedPeerFailsWithoutSignal) {
    // SIGPIPE keeps its default action here: if a send raised it, the test
    // process would die instead of seeing the error.
    Runtime rt;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd a(sv[0]);
    Fd b(sv[1]);
    closeSocket(rt, b);
    const std::uint8_t bytes[16] = {};
    auto r = sendAll(rt, a, bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::ConnectionAborted);
}

TEST(IoNet, TcpRoundTripAndShutdownEndsReads) {
    Runtime rt;
    auto address = ipAddress("127.0.0.1", 0);
    ASSERT_TRUE(address.ok());
    auto listener = listenSocket(rt, *address, 8);
    ASSERT_TRUE(listener.ok());
    auto bound = localAddress(rt, *listener);
    ASSERT_TRUE(bound.ok());
    ASSERT_NE(bound->port(), 0);
    auto client = connectSocket(rt, *bound);
    ASSERT_TRUE(client.ok());
    auto server = acceptSocket(rt, *listener);
    ASSERT_TRUE(server.ok());

    const std::uint8_t hello[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(sendAll(rt, *client, hello).ok());
    std::uint8_t got[5] = {};
    std::size_t have = 0;
    while (have < sizeof got) {
        auto n = recvSome(rt, *server, std::span(got).subspan(have));
        ASSERT_TRUE(n.ok());
        ASSERT_GT(*n, 0u);
        have += *n;
    }
    EXPECT_EQ(std::memcmp(got, hello, 5), 0);

    ASSERT_TRUE(shutdownSocket(rt, *server, ShutdownHow::both).ok());
    auto end = recvSome(rt, *server, got);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0u);
}

TEST(IoNet, ConnectRefusedIsNamed) {
    Runtime rt;
    auto address = ipAddress("127.0.0.1", 0);
    auto listener = listenSocket(rt, *address, 1);
    ASSERT_TRUE(listener.ok());
    auto bound = localAddress(rt, *listener);
    ASSERT_TRUE(bound.ok());
    closeSocket(rt, *listener);
    auto r = connectSocket(rt, *bound);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::ConnectionRefused);
}

// Whether a connection may be taken is counted without taking descriptors:
// a process short of them, with a connection waiting, still opens a file
// with the few it has left, however often accepting checks meanwhile.
TEST(IoNet, CountingTheDescriptorsLeftTakesNone) {
    Runtime rt;
    auto address = ipAddress("127.0.0.1", 0);
    ASSERT_TRUE(address.ok());
    auto listener = listenSocket(rt, *address, 4);
    ASSERT_TRUE(listener.ok());
    auto bound = localAddress(rt, *listener);
    ASSERT_TRUE(bound.ok());
    auto client = connectSocket(rt, *bound);
    ASSERT_TRUE(client.ok());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto free_before = freeDescriptors();
    ASSERT_TRUE(free_before.has_value());
    // Four left: fewer than the eight accepting keeps, so it never takes the
    // connection, and enough for one file and the count's own listing.
    rlimit low = saved;
    low.rlim_cur = saved.rlim_cur - *free_before + 4;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(freeDescriptors(), std::optional<std::size_t>(4));

    std::atomic<bool> done{false};
    int taken = 0;
    std::thread accepting([&] {
        for (int i = 0; i < 20000; i++)
            if (acceptSocketLeaving(rt, *listener, 8).ok()) taken++;
        done.store(true);
    });
    int opened = 0, refused = 0;
    for (int i = 0; i < 2000000 && !done.load(); i++) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            refused++;
            continue;
        }
        opened++;
        ::close(fd);
    }
    accepting.join();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(taken, 0);
    EXPECT_GT(opened, 0);
    EXPECT_EQ(refused, 0) << "of " << opened + refused << " opens beside the accepting checks";
}

} // namespace
} // namespace quend::io
