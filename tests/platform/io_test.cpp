/*
 * Covers the Runtime basics: mapping errno values to Error names, positional writes and reads,
 * counting syncs, exclusive file locks, and condition waits against the monotonic clock. Each test
 * works in its own ScratchDir with a fresh Runtime.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

#include "platform/io.h"
#include "support/scratch_dir.h"

namespace quend::io {
namespace {

TEST(Io, PlatformErrorsMapToNames) {
    struct Case {
        int err;
        Error name;
    } cases[] = {{ENOENT, Error::FileNotFound}, {EEXIST, Error::PathAlreadyExists},
                 {ENOSPC, Error::NoSpaceLeft},  {EIO, Error::InputOutput},
                 {EACCES, Error::AccessDenied}, {EPERM, Error::AccessDenied},
                 {EFBIG, Error::FileTooBig},    {EAGAIN, Error::WouldBlock}};
    for (const auto& c : cases)
        EXPECT_EQ(errorFromErrno(c.err), c.name) << c.err;
}

TEST(Io, PositionalWriteAndReadRoundTrip) {
    support::ScratchDir tmp;
    Runtime rt;
    auto f = rt.openFile(nullptr, tmp.pathOf("f").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(f.ok());
    std::uint8_t data[] = {1, 2, 3, 4};
    // Writing four bytes at offset 10 extends the file to 14 bytes, and the gap before them is
    // left as a hole.
    ASSERT_TRUE(rt.writeAll(f.value(), data, 10).ok());
    EXPECT_EQ(rt.size(f.value()).value(), 14u);
    std::uint8_t back[8] = {};
    // Asking for eight bytes at offset 10 gets only four, because the file ends at 14.
    auto n = rt.readAt(f.value(), back, 10);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 4u); // short only at end of file
    EXPECT_EQ(back[3], 4);
    // With a null directory the path is given as a full path.
    EXPECT_EQ(rt.openFile(nullptr, tmp.pathOf("missing").c_str(), O_RDONLY).error(), Error::FileNotFound);
}

TEST(Io, SyncCountCountsEveryFsyncAndFdatasyncOfFilesAndDirectories) {
    support::ScratchDir tmp;
    Runtime rt;
    auto dir = rt.openDir(nullptr, tmp.path().c_str());
    auto f = rt.openFile(&dir.value(), "f", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(dir.ok() && f.ok());
    EXPECT_EQ(rt.syncCount(), 0u);
    ASSERT_TRUE(rt.sync(f.value()).ok());
    ASSERT_TRUE(rt.dataSync(f.value()).ok());
    ASSERT_TRUE(rt.sync(dir.value()).ok());
    EXPECT_EQ(rt.syncCount(), 3u);
    // A failed sync was still a round trip to the platform.
    EXPECT_FALSE(rt.sync(Fd(-1)).ok());
    EXPECT_EQ(rt.syncCount(), 4u);
}

TEST(Io, ExclusiveLockRefusesASecondHolder) {
    support::ScratchDir tmp;
    Runtime rt;
    auto a = rt.openFile(nullptr, tmp.pathOf("LOCK").c_str(), O_RDWR | O_CREAT, 0600);
    auto b = rt.openFile(nullptr, tmp.pathOf("LOCK").c_str(), O_RDWR);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(rt.lockExclusive(a.value(), false).ok());
    // Two descriptors for the same file in one process still conflict. The non-blocking request
    // fails with WouldBlock instead of waiting.
    EXPECT_EQ(rt.lockExclusive(b.value(), false).error(), Error::WouldBlock);
    // Closing a's descriptor releases its lock, so b can then take it.
    a.value().reset();
    EXPECT_TRUE(rt.lockExclusive(b.value(), false).ok());
}

TEST(Io, ConditionWaitTimesOutOnTheMonotonicClock) {
    Runtime rt;
    Mutex m;
    Condition c;
    LockGuard g(m);
    std::uint64_t start = rt.monotonicNanos();
    // The deadline is 20 ms (20,000,000 ns) after start. The wait returns false on timeout, and
    // the mutex is held by the guard as the wait requires.
    EXPECT_FALSE(c.waitUntil(m, start + 20'000'000));
    EXPECT_GE(rt.monotonicNanos(), start + 20'000'000);
}

} // namespace
} // namespace quend::io
