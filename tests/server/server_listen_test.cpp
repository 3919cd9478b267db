// The Unix-domain listener: its file never carries more permission bits
// than asked, an existing path is never taken over or removed, a failure
// leaves no file behind, and a member whose socket file was removed still
// stops.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/io_net.h"
#include "server/server.h"
#include "support/files.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"

namespace quend {
namespace {

// Sets the process umask for one test and puts the old one back. Only a
// test may do this: the umask is process-wide.
struct UmaskFor {
    explicit UmaskFor(mode_t mask) : old(::umask(mask)) {}
    ~UmaskFor() { ::umask(old); }
    mode_t old;
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return mode_t(-1);
    return st.st_mode & 07777;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Watches the mode changes: records the socket file's bits as they are
// just before the exact mode is set on the path, and fails the chosen one.
struct ModeWatch {
    std::string path;
    mode_t seen = mode_t(-1);
    bool fail_socket = false; // the change on the unbound socket
    bool fail_path = false;   // the change on the bound file

    io::FaultHook hook() {
        return {this, [](void* ctx, const io::FileOpCall& call) -> io::FaultDecision {
                    auto* self = static_cast<ModeWatch*>(ctx);
                    if (call.op != io::FileOp::change_mode || call.done) return {};
                    if (call.name == nullptr) return {self->fail_socket ? EPERM : 0};
                    self->seen = modeOf(self->path);
                    return {self->fail_path ? EPERM : 0};
                }};
    }
};

class UnixListener : public testing::Test {
  protected:
    io::Runtime rt;
    support::ScratchDir dir;
    std::string path = dir.pathOf("member.sock");
};

TEST_F(UnixListener, TheFileNeverHasMoreBitsThanAsked) {
    // With no umask at all, a socket bound first and changed after would
    // exist for a moment with every bit set.
    UmaskFor no_mask(0);
    ModeWatch watch{path};
    rt.setFaultHook(watch.hook());
    auto listener = server::listenUnixSocket(rt, path, 0600);
    ASSERT_TRUE(listener.ok()) << errorName(listener.error());
    EXPECT_EQ(watch.seen, mode_t(0600));
    EXPECT_EQ(modeOf(path), mode_t(0600));

    // It listens: a client connects.
    auto address = io::unixAddress(path);
    ASSERT_TRUE(address.ok());
    auto client = io::connectSocket(rt, address.value());
    ASSERT_TRUE(client.ok());
    auto accepted = io::acceptSocket(rt, listener.value());
    EXPECT_TRUE(accepted.ok());
}

TEST_F(UnixListener, ANarrowerUmaskStillEndsWithTheExactMode) {
    UmaskFor strict(077);
    auto listener = server::listenUnixSocket(rt, path, 0660);
    ASSERT_TRUE(listener.ok());
    EXPECT_EQ(modeOf(path), mode_t(0660));
}

TEST_F(UnixListener, AnExistingPathIsNeverTakenOrRemoved) {
    auto first = server::listenUnixSocket(rt, path, 0600);
    ASSERT_TRUE(first.ok());
    auto second = server::listenUnixSocket(rt, path, 0600);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), Error::SocketPathExists);
    EXPECT_TRUE(exists(path));

    // A stale file of any kind stays where it is, contents and all.
    std::string stale = dir.pathOf("stale.sock");
    support::writeFile(stale, std::vector<std::uint8_t>{1, 2, 3});
    auto third = server::listenUnixSocket(rt, stale, 0600);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error(), Error::SocketPathExists);
    EXPECT_EQ(support::readFile(stale), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(UnixListener, PathLengthAndExistenceErrors) {
    // 108 bytes fill the address's whole path field; 109 cannot be named.
    std::string base = dir.path() + "/";
    ASSERT_LT(base.size(), 100u);
    std::string longest = base + std::string(108 - base.size(), 's');
    auto ok = server::listenUnixSocket(rt, longest, 0600);
    ASSERT_TRUE(ok.ok()) << errorName(ok.error());
    EXPECT_EQ(modeOf(longest), mode_t(0600));

    auto too_long = server::listenUnixSocket(rt, longest + "s", 0600);
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error(), Error::NameTooLong);

    // The existence test's own errors come back unchanged.
    std::string file = dir.pathOf("plain");
    support::writeFile(file, std::vector<std::uint8_t>{0});
    auto under_file = server::listenUnixSocket(rt, file + "/x.sock", 0600);
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error(), io::errorFromErrno(ENOTDIR));
}

TEST_F(UnixListener, AFailedModeChangeLeavesNoFile) {
    struct Case {
        const char* name;
        bool fail_socket, fail_path;
    };
    for (const Case& c :
         {Case{"on the bound file", false, true}, Case{"on the socket before the bind", true, false}}) {
        SCOPED_TRACE(c.name);
        ModeWatch watch{path};
        watch.fail_socket = c.fail_socket;
        watch.fail_path = c.fail_path;
        rt.setFaultHook(watch.hook());
        auto listener = server::listenUnixSocket(rt, path, 0600);
        rt.setFaultHook({});
        ASSERT_FALSE(listener.ok());
        EXPECT_EQ(listener.error(), Error::PermissionChangeFailed);
        EXPECT_FALSE(exists(path));
        // The next start is not blocked by a leftover file.
        auto again = server::listenUnixSocket(rt, path, 0600);
        ASSERT_TRUE(again.ok());
        again.value().reset();
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

// Removing the file is what the hint of a failed start asks an operator to
// do with a stale path; nothing can connect through the path any more, and
// the stop must not need to.
TEST_F(UnixListener, AMemberWhoseSocketFileWasRemovedStops) {
    support::MemberProcess member(QUEND_SERVE_HOST,
                                  {"--node-id", "1", "--dir", dir.pathOf("data"), "--listen", "unix:" + path},
                                  dir.path(), support::Endpoint{path, 0});
    ASSERT_TRUE(member.waitReady()) << member.out() << member.err();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const auto begin = std::chrono::steady_clock::now();
    member.signal(SIGTERM);
    EXPECT_EQ(member.waitExit(support::scaled(std::chrono::seconds(10))), 0) << member.err();
    std::printf("stop with the socket file removed: %lld ms\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - begin)
                    .count());
}

} // namespace
} // namespace quend
