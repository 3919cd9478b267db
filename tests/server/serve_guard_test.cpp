// What a running member does when it is pushed: out of descriptors it
// pauses accepting instead of stopping; an owner-only socket admits only its
// owner and root, whatever a caller's file access; under the pre-shared key
// a frame of the wrong kind is refused from its header.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"
#include "transport/transport_auth.h"
#include "transport/wire.h"

namespace quend::server {
namespace {

using support::MemberProcess;
using support::RawClient;
using support::contains;

std::vector<std::string> unixArgs(const support::ScratchDir& dir) {
    return {"--node-id", "1", "--dir", dir.pathOf("data"), "--listen", "unix:" + dir.pathOf("s.sock"),
            "--tick-ms", "10"};
}

// Accepting fails once the member has no descriptor left; the connections
// already queued wait, and once the extra ones close a new one is served.
TEST(ServeGuardTest, OutOfDescriptorsPausesAcceptingInsteadOfStopping) {
    support::ScratchDir dir;
    auto args = unixArgs(dir);
    args.insert(args.end(), {"--max-connections", "1000"});
    MemberProcess member(QUEND_SERVE_HOST, args, dir.path(), {dir.pathOf("s.sock")}, rlim_t(64));
    ASSERT_TRUE(member.waitReady()) << member.err();
    std::vector<std::unique_ptr<RawClient>> extra;
    for (int i = 0; i < 100; i++) {
        extra.push_back(std::make_unique<RawClient>(member.endpoint()));
        if (!extra.back()->connected()) break;
        extra.back()->hello();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(member.exited(std::chrono::milliseconds(0))) << member.err();
    extra.clear();
    RawClient c(member.endpoint());
    ASSERT_TRUE(c.hello());
    EXPECT_TRUE(contains(c.call(R"({"op":"status"})"), R"("health":"healthy")"));
}

// A caller that may open any file (CAP_DAC_OVERRIDE) but is neither the
// member's user nor root is closed before admission on an owner-only socket.
TEST(ServeGuardTest, OwnerOnlySocketClosesOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    support::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    MemberProcess member(QUEND_SERVE_HOST, unixArgs(dir), dir.path(), {dir.pathOf("s.sock")});
    ASSERT_TRUE(member.waitReady()) << member.err();
    auto child = support::Child::start([&](int report) {
        ::prctl(PR_SET_KEEPCAPS, 1);
        if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        caps[0].effective = caps[0].permitted = 1u << CAP_DAC_OVERRIDE;
        if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(3);
        errno = 0;
        RawClient c(member.endpoint(), nullptr, 3000);
        std::uint8_t outcome = std::uint8_t(10 + errno); // 10 + errno: no connection, 1: served, 2: closed
        // A close may already show on the hello's send.
        if (c.connected()) outcome = c.hello() && !c.call(R"({"op":"status"})").empty() ? 1 : 2;
        (void)::write(report, &outcome, 1);
    });
    std::uint8_t outcome = 0;
    ASSERT_TRUE(child.receive(outcome));
    EXPECT_EQ(outcome, 2) << "10 + errno: could not connect, 1: served";
    // The owner is still served.
    RawClient c(member.endpoint());
    ASSERT_TRUE(c.hello());
    EXPECT_FALSE(c.call(R"({"op":"status"})").empty());
}

// Under the pre-shared key, a sealed frame header of another kind announcing
// the largest body is refused before the body is awaited.
TEST(ServeGuardTest, OtherKindsUnderThePreSharedKeyAreClosedFromTheHeader) {
    support::ScratchDir dir;
    std::string key_file = dir.pathOf("key");
    std::ofstream(key_file) << std::string(32, 'k');
    ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
    auto args = unixArgs(dir);
    args.insert(args.end(), {"--auth-file", key_file});
    MemberProcess member(QUEND_SERVE_HOST, args, dir.path(), {dir.pathOf("s.sock")});
    ASSERT_TRUE(member.waitReady()) << member.out() << member.err();

    for (std::uint8_t kind : {11, 2}) {
        SCOPED_TRACE(int(kind));
        RawClient c(member.endpoint());
        ASSERT_TRUE(c.connected());
        std::string hello = RawClient::helloBody();
        ASSERT_TRUE(c.sendBytes(RawClient::frame(1, hello)));
        io::Runtime rt;
        io::Fd socket(::dup(c.fd()));
        wire::PlainSocket plain{&rt, &socket};
        std::vector<std::uint8_t> rb(65536), wb(65536);
        wire::Reader reader = wire::plainReader(plain, rb);
        wire::Writer writer = wire::plainWriter(plain, wb);
        std::array<std::uint8_t, wire::hello_size> ctx{};
        std::memcpy(ctx.data(), hello.data(), ctx.size());
        std::vector<std::uint8_t> psk(32, 'k');
        auto session = transport_auth::connect(reader, writer, psk, ctx);
        ASSERT_TRUE(session.ok()) << errorName(session.error());
        if (kind == 11) {
            // A sealed request is served: the exchange itself works.
            std::string body = R"({"op":"leader"})";
            ASSERT_TRUE(session
                            ->writeFrame(writer, wire::FrameKind::rpc_request,
                                         {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()})
                            .ok());
            ASSERT_TRUE(wire::flush(writer).ok());
            auto reply = session->readFrame(reader);
            ASSERT_TRUE(reply.ok());
            EXPECT_EQ(reply->kind, wire::FrameKind::rpc_response);
        } else {
            ASSERT_TRUE(c.sendBytes(RawClient::header(wire::max_frame_length, kind)));
            EXPECT_TRUE(c.closedAtOnce());
        }
    }
}

} // namespace
} // namespace quend::server
