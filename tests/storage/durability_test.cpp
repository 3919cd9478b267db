/*
 * Exercises the durability helpers one at a time in a scratch directory. The helpers cover syncing
 * directories, replacing a file whole through a temporary, creating a file under a fan-out
 * directory, deleting through a tombstone, and sweeping leftover temporaries. Each test calls a
 * helper through the fixture's runtime and directory handle. It then checks the outcome with
 * standard filesystem reads and listings, so a leftover temporary or tombstone shows up as an
 * extra name. The file-size failure runs in a child process so that its resource limit stays out
 * of the test process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "codec/digest.h"
#include "storage/durability.h"
#include "support/child.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::durability {
namespace {

using support::readFile;
using support::writeFile;

// Lists top-level names only, not recursively; tests compare the result to the exact expected set,
// so any temporary left behind fails them.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

struct Fixture : testing::Test {
    support::ScratchDir tmp;
    // References into the scratch directory, which owns the runtime and the handle.
    io::Runtime& rt = tmp.rt;
    io::Fd& dir = tmp.dir;
};

using DirectoryFsync = Fixture;

TEST_F(DirectoryFsync, SyncsOrdinaryAndPathOnlyHandles) {
    EXPECT_TRUE(directoryFsync(rt, dir).ok());
    auto path_only = rt.openPath(nullptr, tmp.path().c_str());
    ASSERT_TRUE(path_only.ok());
    // fsync of an O_PATH handle fails with EBADF; the directory is synced
    // through "." opened relative to it.
    EXPECT_TRUE(directoryFsync(rt, path_only.value()).ok());
    EXPECT_TRUE(syncChildDirectory(rt, dir, ".").ok());
    // A missing child is reported as FileNotFound, not as success.
    EXPECT_EQ(syncChildDirectoryBeforeBarrier(rt, dir, "missing").error(), Error::FileNotFound);
}

using AtomicWrite = Fixture;

TEST_F(AtomicWrite, CreatesAndReplacesLeavingOnlyTheTarget) {
    ASSERT_TRUE(atomicWriteFile(rt, dir, "REGISTRY", digest::bytesOf("first")).ok());
    EXPECT_EQ(readFile<std::string>(tmp.pathOf("REGISTRY")), "first");
    ASSERT_TRUE(atomicWriteFile(rt, dir, "REGISTRY", digest::bytesOf("second, longer")).ok());
    EXPECT_EQ(readFile<std::string>(tmp.pathOf("REGISTRY")), "second, longer");
    // An empty payload replaces the content with an empty file rather than being skipped.
    ASSERT_TRUE(atomicWriteFile(rt, dir, "REGISTRY", {}).ok());
    EXPECT_EQ(readFile<std::string>(tmp.pathOf("REGISTRY")), "");
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"REGISTRY"});
}

TEST_F(AtomicWrite, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
    std::string old_bytes(300, 'o');
    writeFile(tmp.pathOf("identity"), old_bytes);
    auto out = support::runChild([&] {
        // A file-size limit makes the write of the new content fail.
        std::signal(SIGXFSZ, SIG_IGN);
        // The 1000-byte limit sits above the old file's 300 bytes and below the new content's
        // 5000.
        rlimit lim{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        std::vector<std::uint8_t> big(5000, 'n');
        auto r = atomicWriteFile(rt, dir, "identity", big);
        // The child's exit status carries the verdict; _Exit skips the child's destructors and
        // atexit handlers.
        std::_Exit(!r.ok() && r.error() == Error::FileTooBig ? 0 : 1);
    });
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(readFile<std::string>(tmp.pathOf("identity")), old_bytes);
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"identity"});
}

TEST_F(AtomicWrite, FailedRenameLeavesNoTemporary) {
    // A non-empty directory under the target name makes the final rename fail.
    ASSERT_EQ(::mkdir(tmp.pathOf("TRIM").c_str(), 0700), 0);
    writeFile(tmp.pathOf("TRIM/keep"), "k");
    auto r = atomicWriteFile(rt, dir, "TRIM", digest::bytesOf("new"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"TRIM"});
    EXPECT_EQ(readFile<std::string>(tmp.pathOf("TRIM/keep")), "k");
}

TEST_F(AtomicWrite, NewFilesGetMode0666BeforeUmask) {
    // 0666 under umask 022 gives 0644; the old umask is restored right after.
    mode_t old = ::umask(022);
    ASSERT_TRUE(atomicWriteFile(rt, dir, "f", digest::bytesOf("x")).ok());
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.pathOf("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AtomicWrite, TemporariesLeftByACrashAreSwept) {
    writeFile(tmp.pathOf(".qd-tmp-0123456789abcdef"), "half written");
    writeFile(tmp.pathOf("MANIFEST"), "kept");
    ASSERT_EQ(::mkdir(tmp.pathOf(".qd-tmp-dir").c_str(), 0700), 0); // not ours: only files are swept
    ASSERT_TRUE(sweepTemporaries(rt, dir).ok());
    // The regular file with the temporary prefix is removed, while MANIFEST and the directory
    // remain.
    EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{".qd-tmp-dir", "MANIFEST"}));
}

using DurableCreate = Fixture;

TEST_F(DurableCreate, MakesPrivateFanoutAndFile) {
    ASSERT_TRUE(durableCreateFile(rt, dir, "ab", "cdef", digest::bytesOf("payload")).ok());
    struct stat st {};
    ASSERT_EQ(::stat(tmp.pathOf("ab").c_str(), &st), 0);
    // The fan-out directory gets 0700 and the file 0600, unlike the 0666-before-umask of atomic
    // writes.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(tmp.pathOf("ab/cdef").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile<std::string>(tmp.pathOf("ab/cdef")), "payload");
    EXPECT_EQ(entries(tmp.pathOf("ab")), std::set<std::string>{"cdef"});
}

TEST_F(DurableCreate, ExistingNameIsKeptAndCountsAsSuccess) {
    ASSERT_TRUE(durableCreateFile(rt, dir, "ab", "cdef", digest::bytesOf("original")).ok());
    // The second call succeeds without comparing or replacing the content already under the name.
    ASSERT_TRUE(durableCreateFile(rt, dir, "ab", "cdef", digest::bytesOf("other bytes")).ok());
    EXPECT_EQ(readFile<std::string>(tmp.pathOf("ab/cdef")), "original");
    EXPECT_EQ(entries(tmp.pathOf("ab")), std::set<std::string>{"cdef"});
}

using DurableDelete = Fixture;

TEST_F(DurableDelete, RemovesTheFileAndTheTombstone) {
    writeFile(tmp.pathOf("PENDING-OP"), "op");
    ASSERT_TRUE(durableDeleteFile(rt, dir, "PENDING-OP").ok());
    // Neither the file nor the tombstone remains.
    EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(DurableDelete, MissingFileSucceeds) {
    EXPECT_TRUE(durableDeleteFile(rt, dir, "JOIN").ok());
    EXPECT_TRUE(entries(tmp.path()).empty());
}

// A leftover tombstone is cleared whether the target exists or not.
TEST_F(DurableDelete, LeftoverTombstoneIsRemovedByTheNextDelete) {
    writeFile(tmp.pathOf(".QD-DELETED"), "left by a crash");
    writeFile(tmp.pathOf("JOIN"), "j");
    ASSERT_TRUE(durableDeleteFile(rt, dir, "JOIN").ok());
    EXPECT_TRUE(entries(tmp.path()).empty());

    writeFile(tmp.pathOf(".QD-DELETED"), "left by a crash");
    ASSERT_TRUE(durableDeleteFile(rt, dir, "missing").ok());
    EXPECT_TRUE(entries(tmp.path()).empty());
}

} // namespace
} // namespace quend::durability
