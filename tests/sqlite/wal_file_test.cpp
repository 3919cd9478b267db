// The WAL file as the node reads it behind SQLite's back: the header's
// salts, and the commits SQLite would recover, checked against logs that
// SQLite itself wrote, a log it started over, and damaged copies.
#include "sqlite/wal_file.h"

#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::sqlite::wal_file {
namespace {

using support::Bytes;
using support::ScratchDir;
using test::execOrFail;
using test::openOrFail;
using test::openWal;

struct Read {
    std::optional<Header> header;
    std::uint64_t commits = 0;
};

Read readWal(ScratchDir& d, const std::string& name) {
    auto f = d.rt.openFile(&d.dir, name.c_str(), O_RDONLY);
    EXPECT_TRUE(f.ok());
    if (!f.ok()) return {};
    auto header = readHeader(d.rt, f.value());
    auto commits = countCommits(d.rt, f.value());
    EXPECT_TRUE(header.ok() && commits.ok());
    if (!header.ok() || !commits.ok()) return {};
    return {header.value(), commits.value()};
}

TEST(WalFile, CommitsAndSaltsAsSqliteWroteThem) {
    ScratchDir d;
    const std::string db_path = d.pathOf("x.db");
    auto db = openWal(db_path);
    execOrFail(db, "create table t(a)");
    for (int i = 0; i < 3; i++)
        execOrFail(db, "insert into t values (randomblob(5000))");
    Read first = readWal(d, "x.db-wal");
    ASSERT_TRUE(first.header);
    EXPECT_EQ(first.header->page_size, 4096u);
    EXPECT_EQ(first.commits, 4u);

    // A copy cut inside the last commit's frames, and one with a byte of
    // the third commit flipped: only the commits before the damage count.
    const Bytes wal = support::readFile(db_path + "-wal");
    const std::size_t frame = frame_header_size + 4096;
    Bytes cut(wal.begin(), wal.end() - std::ptrdiff_t(frame / 2));
    support::writeFile(d.pathOf("cut-wal"), cut);
    EXPECT_EQ(readWal(d, "cut-wal").commits, 3u);
    std::vector<std::size_t> commit_starts = {0}; // the first frame of each commit
    for (std::size_t i = 0; header_size + (i + 1) * frame <= wal.size(); i++) {
        const std::uint8_t* f = wal.data() + header_size + i * frame;
        if ((f[4] | f[5] | f[6] | f[7]) != 0) commit_starts.push_back(i + 1);
    }
    ASSERT_EQ(commit_starts.size(), 5u);
    Bytes flipped = wal;
    flipped[header_size + commit_starts[2] * frame + frame_header_size + 100] ^= 1;
    support::writeFile(d.pathOf("flipped-wal"), flipped);
    EXPECT_EQ(readWal(d, "flipped-wal").commits, 2u);
    Bytes header_damaged = wal;
    header_damaged[20] ^= 1; // a salt: the header's checksum fails
    support::writeFile(d.pathOf("header-wal"), header_damaged);
    EXPECT_FALSE(readWal(d, "header-wal").header);
    EXPECT_EQ(readWal(d, "header-wal").commits, 0u);
    support::writeFile(d.pathOf("short-wal"), Bytes(wal.begin(), wal.begin() + 31));
    EXPECT_FALSE(readWal(d, "short-wal").header);

    // Another connection checkpoints everything; the next write starts the
    // log over: new salts, and only that write's commit counts, although
    // the older frames are still in the file behind it.
    {
        auto outside = openOrFail(db_path);
        execOrFail(outside, "pragma wal_checkpoint(passive)");
    }
    execOrFail(db, "insert into t values (1)");
    Read again = readWal(d, "x.db-wal");
    ASSERT_TRUE(again.header);
    EXPECT_NE(again.header->salts, first.header->salts);
    EXPECT_EQ(again.commits, 1u);
    EXPECT_EQ(support::fileSize(db_path + "-wal"), wal.size());
}

} // namespace
} // namespace quend::sqlite::wal_file
