#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "codec/digest.h"
#include "storage/durability.h"
#include "support/test_support.h"

namespace quend::durability {
namespace {

using test::TempDir;

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void writePlain(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

struct Fixture : ::testing::Test {
    TempDir tmp;
    io::Runtime rt;
    io::Fd dir;
    void SetUp() override {
        auto d = rt.openDir(nullptr, tmp.path().c_str());
        ASSERT_TRUE(d.ok());
        dir = std::move(d.value());
    }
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
    EXPECT_EQ(syncChildDirectoryBeforeBarrier(rt, dir, "missing").error(), Error::FileNotFound);
}

using AtomicWrite = Fixture;

TEST_F(AtomicWrite, CreatesAndReplacesLeavingOnlyTheTarget) {
    ASSERT_TRUE(atomicWriteFile(rt, dir, "REGISTRY", digest::bytesOf("first")).ok());
    EXPECT_EQ(readFile(tmp.file("REGISTRY")), "first");
    ASSERT_TRUE(atomicWriteFile(rt, dir, "REGISTRY", digest::bytesOf("second, longer")).ok());
    EXPECT_EQ(readFile(tmp.file("REGISTRY")), "second, longer");
    ASSERT_TRUE(atomicWriteFile(rt, dir, "REGISTRY", {}).ok());
    EXPECT_EQ(readFile(tmp.file("REGISTRY")), "");
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"REGISTRY"});
}

TEST_F(AtomicWrite, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
    std::string old_bytes(300, 'o');
    writePlain(tmp.file("identity"), old_bytes);
    auto out = test::runChild([&] {
        // A file-size limit makes the write of the new content fail.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        std::vector<std::uint8_t> big(5000, 'n');
        auto r = atomicWriteFile(rt, dir, "identity", big);
        std::_Exit(!r.ok() && r.error() == Error::FileTooBig ? 0 : 1);
    });
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(readFile(tmp.file("identity")), old_bytes);
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"identity"});
}

TEST_F(AtomicWrite, FailedRenameLeavesNoTemporary) {
    // A non-empty directory under the target name makes the final rename fail.
    ASSERT_EQ(::mkdir(tmp.file("TRIM").c_str(), 0700), 0);
    writePlain(tmp.file("TRIM/keep"), "k");
    auto r = atomicWriteFile(rt, dir, "TRIM", digest::bytesOf("new"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"TRIM"});
    EXPECT_EQ(readFile(tmp.file("TRIM/keep")), "k");
}

TEST_F(AtomicWrite, NewFilesGetMode0666BeforeUmask) {
    mode_t old = ::umask(022);
    ASSERT_TRUE(atomicWriteFile(rt, dir, "f", digest::bytesOf("x")).ok());
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AtomicWrite, TemporariesLeftByACrashAreSwept) {
    writePlain(tmp.file(".qd-tmp-0123456789abcdef"), "half written");
    writePlain(tmp.file("MANIFEST"), "kept");
    ASSERT_EQ(::mkdir(tmp.file(".qd-tmp-dir").c_str(), 0700), 0); // not ours: only files are swept
    ASSERT_TRUE(sweepTemporaries(rt, dir).ok());
    EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{".qd-tmp-dir", "MANIFEST"}));
}

using DurableCreate = Fixture;

TEST_F(DurableCreate, MakesPrivateFanoutAndFile) {
    ASSERT_TRUE(durableCreateFile(rt, dir, "ab", "cdef", digest::bytesOf("payload")).ok());
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("ab").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(tmp.file("ab/cdef").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(tmp.file("ab/cdef")), "payload");
    EXPECT_EQ(entries(tmp.file("ab")), std::set<std::string>{"cdef"});
}

TEST_F(DurableCreate, ExistingNameIsKeptAndCountsAsSuccess) {
    ASSERT_TRUE(durableCreateFile(rt, dir, "ab", "cdef", digest::bytesOf("original")).ok());
    ASSERT_TRUE(durableCreateFile(rt, dir, "ab", "cdef", digest::bytesOf("other bytes")).ok());
    EXPECT_EQ(readFile(tmp.file("ab/cdef")), "original");
    EXPECT_EQ(entries(tmp.file("ab")), std::set<std::string>{"cdef"});
}

using DurableDelete = Fixture;

TEST_F(DurableDelete, RemovesTheFileAndTheTombstone) {
    writePlain(tmp.file("PENDING-OP"), "op");
    ASSERT_TRUE(durableDeleteFile(rt, dir, "PENDING-OP").ok());
    EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(DurableDelete, MissingFileSucceeds) {
    EXPECT_TRUE(durableDeleteFile(rt, dir, "JOIN").ok());
    EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(DurableDelete, LeftoverTombstoneIsRemovedByTheNextDelete) {
    writePlain(tmp.file(".QD-DELETED"), "left by a crash");
    writePlain(tmp.file("JOIN"), "j");
    ASSERT_TRUE(durableDeleteFile(rt, dir, "JOIN").ok());
    EXPECT_TRUE(entries(tmp.path()).empty());

    writePlain(tmp.file(".QD-DELETED"), "left by a crash");
    ASSERT_TRUE(durableDeleteFile(rt, dir, "missing").ok());
    EXPECT_TRUE(entries(tmp.path()).empty());
}

} // namespace
} // namespace quend::durability
