/*
 * Tests the secret loader and the private-file check against tables of file modes, file types,
 * sizes and line endings. loadSecret runs through a WatchingAllocator, so each case also proves
 * that every buffer it took came back zeroed. Further tests cover moving and releasing a Secret,
 * an allocator that never yields memory, and the mode check made by a user who cannot read the
 * file.
 */
#include "transport/configuration.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "support/child.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/watching_allocator.h"

namespace quend::configuration {
namespace {

using support::ScratchDir;

// A file of the given content and mode in `dir`.
std::string secretFile(const ScratchDir& dir, const std::string& name, const std::string& content,
                       mode_t mode) {
    std::string p = dir.pathOf(name);
    support::writeFile(p, content);
    // chmod sets the exact bits given, so the mode does not depend on the umask applied when the
    // file was written.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
}

using support::WatchingAllocator;

// Thirty-two bytes is the shortest secret the table accepts; thirty-one is rejected.
const std::string key32(32, 'k');

TEST(Configuration, SecretFileTable) {
    ScratchDir dir;
    std::string target = secretFile(dir, "target", key32, 0600);
    std::string link = dir.pathOf("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string subdir = dir.pathOf("subdir");
    ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
    std::string fifo = dir.pathOf("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        const char* what;
        std::string path;
        bool ok;
        Error error;
        std::string key;
    };
    // Only one trailing CR LF, LF or CR is dropped: LF LF keeps one LF, and LF CR drops only the
    // final CR. The 32-byte minimum is judged after that trim, so 31 bytes and LF fails. 4096
    // bytes is accepted and 4097 is rejected, while spaces, tabs and breaks elsewhere stay as
    // written.
    const Case cases[] = {
        {"owner-only 32 bytes", target, true, {}, key32},
        {"group-readable 0640", secretFile(dir, "g", key32, 0640), false, Error::UnsafePrivateFile, ""},
        {"world-readable 0604", secretFile(dir, "w", key32, 0604), false, Error::UnsafePrivateFile, ""},
        {"group-writable 0620", secretFile(dir, "gw", key32, 0620), false, Error::UnsafePrivateFile, ""},
        {"owner read-only 0400", secretFile(dir, "ro", key32, 0400), true, {}, key32},
        {"symbolic link to a 0600 file", link, false, Error::UnsafePrivateFile, ""},
        {"directory", subdir, false, Error::UnsafePrivateFile, ""},
        {"FIFO", fifo, false, Error::UnsafePrivateFile, ""},
        {"missing", dir.pathOf("absent"), false, Error::FileNotFound, ""},
        {"4096 bytes",
         secretFile(dir, "max", std::string(4096, 'm'), 0600),
         true,
         {},
         std::string(4096, 'm')},
        {"4097 bytes", secretFile(dir, "over", std::string(4097, 'o'), 0600), false, Error::StreamTooLong,
         ""},
        {"31 bytes", secretFile(dir, "short", std::string(31, 's'), 0600), false, Error::SecretTooShort, ""},
        {"31 bytes and LF", secretFile(dir, "shortlf", std::string(31, 's') + "\n", 0600), false,
         Error::SecretTooShort, ""},
        {"empty", secretFile(dir, "empty", "", 0600), false, Error::SecretTooShort, ""},
        {"32 bytes and CR LF", secretFile(dir, "crlf", key32 + "\r\n", 0600), true, {}, key32},
        {"32 bytes and LF", secretFile(dir, "lf", key32 + "\n", 0600), true, {}, key32},
        {"32 bytes and CR", secretFile(dir, "cr", key32 + "\r", 0600), true, {}, key32},
        {"LF LF keeps one", secretFile(dir, "lflf", key32 + "\n\n", 0600), true, {}, key32 + "\n"},
        {"LF CR keeps the LF", secretFile(dir, "lfcr", key32 + "\n\r", 0600), true, {}, key32 + "\n"},
        {"spaces and inner breaks kept",
         secretFile(dir, "sp", " a\tb\r\nc" + key32 + " ", 0600),
         true,
         {},
         " a\tb\r\nc" + key32 + " "},
    };
    io::Runtime rt;
    for (const auto& c : cases) {
        // A fresh allocator per case, so its counts belong to that case alone.
        WatchingAllocator watch;
        {
            // The inner scope destroys s before the checks below, so whatever it still held has
            // been returned by then.
            auto s = loadSecret(rt, c.path.c_str(), watch.allocator());
            ASSERT_EQ(s.ok(), c.ok) << c.what;
            if (c.ok) {
                EXPECT_EQ(std::string(s->bytes.begin(), s->bytes.end()), c.key) << c.what;
            } else {
                EXPECT_EQ(s.error(), c.error) << c.what;
            }
        }
        // Every buffer that held file bytes went back zeroed, failures included.
        EXPECT_TRUE(watch.live.empty()) << c.what;
        EXPECT_EQ(watch.released_dirty, 0) << c.what;
    }
}

// The mode is judged before the file is opened for reading: a key file that
// its group may read is unsafe even for a process that cannot read it, which
// must not be told only that access was denied. The check runs as an
// unprivileged user in a child, since root reads every file.
TEST(Configuration, UnreadableGroupReadableFileIsUnsafeNotDenied) {
    ScratchDir dir;
    // 0711 lets the unprivileged child pass through the directory to reach the file without
    // listing it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    struct Case {
        const char* what;
        mode_t mode;
        Error error;
    } cases[] = {
        {"group-readable, owner nothing 0040", 0040, Error::UnsafePrivateFile},
        {"world-readable, owner nothing 0004", 0004, Error::UnsafePrivateFile},
        {"private but unreadable 0000", 0000, Error::AccessDenied},
    };
    for (const auto& c : cases) {
        std::string path = secretFile(dir, "k", key32, c.mode);
        // As root, supplementary groups and the group are dropped before the user, because once
        // the user is no longer root they could not be changed; exit 3 marks a failed drop. Run as
        // a non-root owner, the owner bits of these modes already deny reading.
        auto outcome = support::runChild([&] {
            if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                    ::setresuid(65534, 65534, 65534) != 0))
                ::_exit(3);
            io::Runtime rt;
            auto secret = loadSecret(rt, path.c_str());
            // Exit 4 marks a load that wrongly succeeded; otherwise the error's name goes to
            // standard error for the parent to compare, and exit 0 says it was written.
            if (secret.ok()) ::_exit(4);
            std::fputs(errorName(secret.error()), stderr);
            ::_exit(0);
        });
        ASSERT_TRUE(outcome.exited) << c.what;
        // A nonzero status shows which step in the child failed, alongside anything it wrote.
        ASSERT_EQ(outcome.status, 0) << c.what << ": " << outcome.stderr_text;
        EXPECT_EQ(outcome.stderr_text, errorName(c.error)) << c.what;
    }
}

TEST(Configuration, ValidatePrivateFile) {
    ScratchDir dir;
    std::string target = secretFile(dir, "key.pem", "pem", 0600);
    std::string link = dir.pathOf("link.pem");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string dangling = dir.pathOf("dangling.pem");
    ASSERT_EQ(::symlink("/nonexistent/x", dangling.c_str()), 0);
    std::string subdir = dir.pathOf("d");
    ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);

    struct Case {
        const char* what;
        std::string path;
        bool ok;
        Error error;
    };
    // Contents are short and never read, since only type and mode are judged: 0200 passes because
    // group and others get no bits, and 0602 fails on the world-write bit. The link itself is
    // judged, so a dangling link is unsafe rather than missing.
    const Case cases[] = {
        {"0600", target, true, {}},
        {"0200 (no read bit for anyone else)", secretFile(dir, "wo", "x", 0200), true, {}},
        {"0640", secretFile(dir, "g", "x", 0640), false, Error::UnsafePrivateFile},
        {"0602", secretFile(dir, "o", "x", 0602), false, Error::UnsafePrivateFile},
        {"symbolic link", link, false, Error::UnsafePrivateFile},
        {"dangling symbolic link", dangling, false, Error::UnsafePrivateFile},
        {"directory", subdir, false, Error::UnsafePrivateFile},
        {"missing", dir.pathOf("absent"), false, Error::FileNotFound},
    };
    io::Runtime rt;
    for (const auto& c : cases) {
        auto r = validatePrivateFile(rt, c.path.c_str());
        ASSERT_EQ(r.ok(), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }
}

TEST(Configuration, ReleasedSecretIsWipedWithItsLineEnding) {
    ScratchDir dir;
    // The file's bytes, CR LF included, land in one allocation, while bytes covers only the first
    // 32.
    std::string path = secretFile(dir, "k", key32 + "\r\n", 0600);
    io::Runtime rt;
    WatchingAllocator watch;
    auto s = loadSecret(rt, path.c_str(), watch.allocator());
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(watch.live.size(), 1u);

    Secret moved = std::move(*s);
    // Moving hands the allocation over, leaving the source owning nothing.
    EXPECT_TRUE(s->allocation.empty());
    EXPECT_EQ(moved.bytes.size(), 32u);
    s->deinit(); // the moved-from record owns nothing
    EXPECT_EQ(watch.released, 0);

    moved.deinit();
    EXPECT_EQ(watch.released, 1);
    // The allocator's free checks every byte of the recorded size, so the trimmed CR LF had to be
    // zeroed too, not only the 32 key bytes.
    EXPECT_EQ(watch.released_dirty, 0);
    EXPECT_TRUE(moved.bytes.empty());
    moved.deinit(); // twice is harmless
    EXPECT_EQ(watch.released, 1);
}

TEST(Configuration, LoadFailsCleanlyWithoutMemory) {
    ScratchDir dir;
    std::string path = secretFile(dir, "k", key32, 0600);
    io::Runtime rt;
    // An allocator that always fails; its free fails the test, so a failed allocation must never
    // be handed back.
    Allocator none{nullptr, [](void*, std::size_t) -> std::uint8_t* { return nullptr; },
                   [](void*, std::uint8_t*, std::size_t) { FAIL() << "nothing to free"; }};
    auto s = loadSecret(rt, path.c_str(), none);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::OutOfMemory);
}

} // namespace
} // namespace quend::configuration
