// The I/O runtime's fault hook, and the power-cut model built on it.
#include <fcntl.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "platform/io.h"
#include "support/crash_model.h"
#include "support/files.h"

namespace quend::io {
namespace {

using support::Bytes;
using support::CrashDir;
using support::CrashModel;

// Shared between a test and its hook through the hook's context pointer. calls records every
// report. fail_with is the errno used to refuse each call before it runs, where 0 lets it run.
// first_write_max, unless it is SIZE_MAX, caps only the next write.
struct Seen {
    std::vector<FileOpCall> calls;
    int fail_with = 0;
    std::size_t first_write_max = SIZE_MAX;
};

// Called before each operation with done false and again after it with done true. The returned
// pair holds an errno to refuse with and the most bytes a write may pass.
FaultDecision watch(void* ctx, const FileOpCall& call) {
    auto* s = static_cast<Seen*>(ctx);
    s->calls.push_back(call);
    // A call that has already run cannot be refused, so after-reports get the default decision.
    if (call.done) return {};
    if (call.op == FileOp::write && s->first_write_max != SIZE_MAX) {
        std::size_t max = s->first_write_max;
        // The cap is reset after one use, so the continuation of a short write runs uncapped and
        // writeAll finishes.
        s->first_write_max = SIZE_MAX;
        return {0, max};
    }
    return {s->fail_with, SIZE_MAX};
}

TEST(FaultHook, ARefusedCallFailsWithTheErrorNameOfItsErrno) {
    struct Case {
        int err;
        Error want;
    } cases[] = {{EIO, Error::InputOutput},
                 {ENOSPC, Error::NoSpaceLeft},
                 {EDQUOT, Error::NoSpaceLeft},
                 {ENOENT, Error::FileNotFound},
                 {EROFS, Error::ReadOnlyFileSystem}};
    for (const Case& c : cases) {
        CrashDir d;
        // The file is opened before the hook is installed, so this open is not refused.
        Fd f = d.rt.openFile(&d.dir, "f", O_RDWR | O_CREAT, 0600).value();
        Seen seen{{}, c.err};
        d.rt.setFaultHook({&seen, watch});
        std::uint8_t byte = 1;
        EXPECT_EQ(d.rt.writeAll(f, {&byte, 1}, 0).error(), c.want);
        EXPECT_EQ(d.rt.sync(f).error(), c.want);
        EXPECT_EQ(d.rt.rename(&d.dir, "f", &d.dir, "g").error(), c.want);
        EXPECT_EQ(d.rt.openFile(&d.dir, "h", O_RDWR | O_CREAT, 0600).error(), c.want);
        // A refused call is never made, so nothing reports after it, and a
        // refused sync costs nothing.
        EXPECT_EQ(d.rt.syncCount(), 0u);
        for (const FileOpCall& call : seen.calls)
            EXPECT_FALSE(call.done);
        // seen is destroyed at the end of each iteration, before d, so the hook pointing at it is
        // removed first.
        d.rt.setFaultHook({});
        // The sizes and names show that the refused write, rename and create all left the
        // directory untouched.
        EXPECT_EQ(support::fileSize(d.pathOf("f")), 0u);
        EXPECT_FALSE(support::fileExists(d.pathOf("g")) || support::fileExists(d.pathOf("h")));
    }
}

TEST(FaultHook, AShortWriteIsContinuedAndEveryCallIsReportedAfterwards) {
    CrashDir d;
    Fd f = d.rt.openFile(&d.dir, "f", O_RDWR | O_CREAT, 0600).value();
    Seen seen;
    seen.first_write_max = 3;
    d.rt.setFaultHook({&seen, watch});
    Bytes bytes = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(d.rt.writeAll(f, bytes, 10).ok());
    // The writes are capped at three bytes, so seven bytes at offset 10 take two writes: three
    // bytes at 10, then four at 13.
    ASSERT_EQ(seen.calls.size(), 4u); // before and after each of two writes
    EXPECT_EQ(seen.calls[1].offset, 10u);
    // The after-report carries the bytes actually written, which here is three, not the seven
    // requested.
    EXPECT_EQ(seen.calls[1].bytes.size(), 3u);
    EXPECT_EQ(seen.calls[2].offset, 13u);
    EXPECT_EQ(seen.calls[3].bytes.size(), 4u);
    // The unwritten bytes before offset 10 read back as zeros.
    Bytes want(10, 0);
    want.insert(want.end(), bytes.begin(), bytes.end());
    EXPECT_EQ(support::readFile(d.pathOf("f")), want);

    seen.calls.clear();
    auto opened = d.rt.openFile(&d.dir, "missing", O_RDONLY);
    EXPECT_EQ(opened.error(), Error::FileNotFound);
    ASSERT_EQ(seen.calls.size(), 2u);
    EXPECT_STREQ(seen.calls[0].name, "missing");
    // A failed open still gets an after-report, carrying the platform errno.
    EXPECT_EQ(seen.calls[1].error, ENOENT);
    auto made = d.rt.openFile(&d.dir, "new", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(made.ok());
    // The after-report of a successful open carries the new descriptor.
    EXPECT_EQ(seen.calls.back().fd, made.value().get());
}

// ---- the model ----

TEST(CrashModel, SyncedDataAndEntriesSurviveEveryCutAndUnsyncedOnesVary) {
    CrashDir d;
    CrashModel model(d.rt, d.path());
    Fd f = d.rt.openFile(&d.dir, "f", O_RDWR | O_CREAT, 0600).value();
    Bytes first(4096, 0xaa);
    ASSERT_TRUE(d.rt.writeAll(f, first, 0).ok());
    // The first 4096 bytes and the entry for f are synced, so every cut must keep them.
    ASSERT_TRUE(d.rt.sync(f).ok());
    ASSERT_TRUE(d.rt.sync(d.dir).ok());
    Bytes second(3 * 4096, 0xbb); // three sectors of 4096, twenty-four of 512
    ASSERT_TRUE(d.rt.writeAll(f, second, 4096).ok());
    Fd g = d.rt.openFile(&d.dir, "g", O_RDWR | O_CREAT, 0600).value();
    // g's own data is synced, but its directory entry is not.
    ASSERT_TRUE(d.rt.sync(g).ok());

    bool later_sector_without_earlier = false, whole = false, none = false, g_kept = false, g_lost = false;
    for (std::uint64_t seed = 0; seed < 200; seed++) {
        CrashDir out;
        // Each seed picks one outcome for everything unsynced, cutting power after every operation
        // recorded so far.
        model.materialize(model.opCount(), seed, out.path());
        Bytes got = support::readFile(out.pathOf("f"));
        ASSERT_GE(got.size(), first.size());
        ASSERT_TRUE(std::equal(first.begin(), first.end(), got.begin()))
            << "synced bytes lost, seed " << seed;
        for (std::size_t i = first.size(); i < got.size(); i++)
            ASSERT_TRUE(got[i] == 0xbb || got[i] == 0) << "seed " << seed;
        // A shorter file is padded with zeros, so a lost tail reads as not 0xbb.
        got.resize(first.size() + second.size());
        // head samples the first sector of the unsynced write at offset 4096, and tail samples its
        // last byte at 16383.
        bool head = got[4096] == 0xbb, tail = got.back() == 0xbb;
        // A later sector surviving without an earlier one shows that unsynced sectors are kept
        // independently rather than in write order.
        later_sector_without_earlier |= tail && !head;
        whole |= std::all_of(got.begin() + 4096, got.end(), [](std::uint8_t b) { return b == 0xbb; });
        none |= std::all_of(got.begin() + 4096, got.end(), [](std::uint8_t b) { return b == 0; });
        (support::fileExists(out.pathOf("g")) ? g_kept : g_lost) = true;
    }
    EXPECT_TRUE(later_sector_without_earlier && whole && none);
    EXPECT_TRUE(g_kept && g_lost) << "an entry never synced in its directory is kept or lost";

    // Once the directory is synced, the entry is there at every cut.
    ASSERT_TRUE(d.rt.sync(d.dir).ok());
    for (std::uint64_t seed = 0; seed < 20; seed++) {
        CrashDir out;
        model.materialize(model.opCount(), seed, out.path());
        EXPECT_TRUE(support::fileExists(out.pathOf("g")));
    }
}

// A copy is byte for byte, in the kernel or, under a hook, through writes
// the hook sees; a shorter source gives a shorter copy.
TEST(FaultHook, ACopyIsTheSourceWhetherOrNotAHookWatches) {
    // 3 MiB plus 17 bytes is not a multiple of any power-of-two chunk. Adding i >> 12 changes the
    // pattern every 4096 bytes, so a misplaced block would not compare equal.
    Bytes source(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < source.size(); i++)
        source[i] = std::uint8_t(i * 131 + (i >> 12));
    for (bool hooked : {false, true}) {
        SCOPED_TRACE(hooked ? "hooked" : "in the kernel");
        CrashDir d;
        Fd from = d.rt.openFile(&d.dir, "from", O_RDWR | O_CREAT, 0600).value();
        ASSERT_TRUE(d.rt.writeAll(from, source, 0).ok());
        Seen seen;
        if (hooked) d.rt.setFaultHook({&seen, watch});
        Fd to = d.rt.openFile(&d.dir, "to", O_RDWR | O_CREAT, 0600).value();
        // The copy asks for 4096 bytes more than the source holds, so the count returned shows
        // that it stops at the source's end.
        auto copied = d.rt.copyAll(from, to, source.size() + 4096);
        ASSERT_TRUE(copied.ok());
        EXPECT_EQ(copied.value(), source.size());
        d.rt.setFaultHook({});
        Bytes back(source.size());
        ASSERT_EQ(d.rt.readAt(to, back, 0).value(), source.size());
        EXPECT_EQ(back, source);
        std::size_t written = 0;
        for (const FileOpCall& call : seen.calls)
            if (call.op == FileOp::write && call.done) written += call.bytes.size();
        // Without a hook the copy stays in the kernel and no write is reported. With one, the
        // completed writes add up to the whole source.
        EXPECT_EQ(written, hooked ? source.size() : 0u);
    }
}

// A stepped sync shows the hook each step's range and then the sync; a
// refused step fails the whole call, and no fsync follows it that could
// report the file clean.
TEST(FaultHook, ASyncInStepsShowsEveryStepAndARefusedOneFailsTheSync) {
    struct Case {
        int fail_step;            // -1: none
        std::size_t calls_before; // the calls consulted before their run
    } cases[] = {{-1, 4}, {0, 1}, {2, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail_step);
        CrashDir d;
        Fd f = d.rt.openFile(&d.dir, "f", O_RDWR | O_CREAT, 0600).value();
        ASSERT_TRUE(d.rt.writeAll(f, Bytes(2 * 4096 + 1, 7), 0).ok());
        struct Steps {
            std::vector<FileOpCall> before;
            int fail_step;
        } steps{{}, c.fail_step};
        d.rt.setFaultHook({&steps, [](void* ctx, const FileOpCall& call) -> FaultDecision {
                               auto* s = static_cast<Steps*>(ctx);
                               if (call.done) return {};
                               s->before.push_back(call);
                               // The index of this before-call among all before-calls. The steps
                               // come first, so the index equals the step number, and -1 never
                               // matches.
                               if (call.op == FileOp::sync_range && int(s->before.size()) - 1 == s->fail_step)
                                   return {EIO, SIZE_MAX};
                               return {};
                           }});
        const std::uint64_t syncs = d.rt.syncCount();
        Status synced = d.rt.syncInSteps(f, 4096);
        d.rt.setFaultHook({});
        ASSERT_EQ(steps.before.size(), c.calls_before);
        for (std::size_t i = 0; i < steps.before.size() && i < 3; i++) {
            EXPECT_EQ(steps.before[i].op, FileOp::sync_range);
            EXPECT_EQ(steps.before[i].offset, i * 4096);
            // The last step still spans 4096 bytes, although only one byte of the file lies past
            // 8192.
            EXPECT_EQ(steps.before[i].length, 4096u);
        }
        if (c.fail_step < 0) {
            ASSERT_TRUE(synced.ok());
            EXPECT_EQ(steps.before.back().op, FileOp::sync);
            // Only the final sync is counted, not the steps.
            EXPECT_EQ(d.rt.syncCount(), syncs + 1);
        } else {
            ASSERT_FALSE(synced.ok());
            EXPECT_EQ(synced.error(), Error::InputOutput);
            // No fsync follows a refused step, so the count is unchanged.
            EXPECT_EQ(d.rt.syncCount(), syncs);
        }
    }
}

} // namespace
} // namespace quend::io
