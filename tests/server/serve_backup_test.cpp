// The streamed backup of a one-member cluster, read by a raw client: chunks
// split at 1 MiB, the digest of `backup_begin` matching the bytes, every row
// in the copy; the temporary copy gone however the stream ends, a member
// killed in the middle included once it is started again; and a disk
// without room for the copy answered as such, by a member that goes on.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codec/digest.h"
#include "node/node.h"
#include "support/byte_builder.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"

namespace quend::server {
namespace {

using support::MemberProcess;
using support::RawClient;
using support::u64At;

std::vector<std::string> backupCopies(const std::string& dir) {
    std::vector<std::string> found;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return found;
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind(".remote-backup-", 0) == 0) found.push_back(dir + "/" + e->d_name);
    ::closedir(d);
    return found;
}

class ServeBackupTest : public testing::Test {
  protected:
    std::string data() const { return dir.pathOf("data"); }

    // Says hello, asks for a streamed backup and reads the frame that
    // begins it; nothing when the stream did not begin.
    static auto beginBackup(RawClient& client) -> decltype(client.readFrame()) {
        if (!client.hello() || !client.request(R"({"op":"backup"})")) return std::nullopt;
        auto begin = client.readFrame();
        if (!begin || begin->kind != 16) return std::nullopt;
        return begin;
    }

    // Fills the data directory, as the member will open it, until a backup
    // of its image is `target` bytes (at least that when not `exact`);
    // returns the row count.
    std::int64_t fill(std::uint64_t target, bool exact = true) {
        io::Runtime rt;
        node::OpenOptions o;
        o.directory = data();
        o.members = {1};
        o.node_id = 1;
        o.leader_priority = 1;
        auto opened = node::Node::open(rt, o);
        EXPECT_TRUE(opened.ok());
        if (!opened.ok()) return 0;
        node::Node& n = *opened.value();
        EXPECT_TRUE(n.exec("create table t(id integer primary key, b blob)").ok());
        std::int64_t rows = 0;
        std::string probe = dir.pathOf("probe.db");
        // About four rows fill a page. Far from the target whole runs of
        // rows go in at once; near it one row at a time, which adds at most
        // one page, so the size passes through every page count.
        for (int i = 0; i < 200; i++) {
            ::unlink(probe.c_str());
            EXPECT_TRUE(n.backup(probe).ok());
            struct stat st;
            ::stat(probe.c_str(), &st);
            std::uint64_t size = std::uint64_t(st.st_size);
            if (size >= target) {
                if (exact) EXPECT_EQ(size, target);
                break;
            }
            std::uint64_t pages_left = (target - size) / 4096;
            std::uint64_t batch = pages_left > 4 ? (pages_left - 2) * 3 : 1;
            std::string sql = "with recursive c(i) as (select 1 union all select i + 1 from c where i < " +
                              std::to_string(batch) + ") insert into t(b) select randomblob(900) from c";
            EXPECT_TRUE(n.exec(sql.c_str()).ok());
            rows += std::int64_t(batch);
        }
        ::unlink(probe.c_str());
        n.close();
        return rows;
    }

    std::unique_ptr<MemberProcess> start(const std::vector<std::string>& extra = {}) {
        std::string socket = dir.pathOf("s.sock");
        std::vector<std::string> args{"--node-id",      "1",         "--dir", data(), "--listen",
                                      "unix:" + socket, "--tick-ms", "10"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto m =
            std::make_unique<MemberProcess>(QUEND_SERVE_HOST, args, dir.path(), support::Endpoint{socket});
        EXPECT_TRUE(m->waitReady()) << m->out() << m->err();
        return m;
    }

    support::ScratchDir dir;
};

TEST_F(ServeBackupTest, ChunksSplitAtOneMebibyteAndTheCopyHoldsEveryRow) {
    struct Case {
        std::uint64_t size;
        std::size_t chunks;
    };
    for (const Case c : {Case{1048576, 1}, Case{1048576 + 4096, 2}}) {
        SCOPED_TRACE(c.size);
        std::int64_t rows = fill(c.size);
        auto member = start();
        RawClient client(member->endpoint());
        auto begin = beginBackup(client);
        ASSERT_TRUE(begin && begin->body.size() == 40);
        EXPECT_EQ(u64At(begin->body, 0), c.size);
        std::string image;
        std::vector<std::uint64_t> offsets;
        for (std::size_t i = 0; i < 4; i++) {
            auto f = client.readFrame();
            ASSERT_TRUE(f);
            if (f->kind == 18) break;
            ASSERT_EQ(f->kind, 17);
            offsets.push_back(u64At(f->body, 0));
            image += f->body.substr(8);
        }
        ASSERT_EQ(offsets.size(), c.chunks);
        EXPECT_EQ(offsets.back(), (c.chunks - 1) * 1048576u);
        ASSERT_EQ(image.size(), c.size);
        auto sha = digest::sha256({reinterpret_cast<const std::uint8_t*>(image.data()), image.size()});
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sha.data()), sha.size()), begin->body.substr(8));
        // The same connection goes on serving requests.
        EXPECT_NE(client.call(R"({"op":"leader"})"), "");

        std::string copy = dir.pathOf("copy.db");
        {
            std::FILE* f = std::fopen(copy.c_str(), "wb");
            ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
            std::fclose(f);
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "select count(*) from t", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(stmt, 0), rows);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        ::unlink(copy.c_str());

        EXPECT_TRUE(backupCopies(data()).empty());
        EXPECT_EQ(client.call(R"({"op":"stop"})"), R"({"ok":true})");
        ASSERT_EQ(member->waitExit(), 0);
        std::filesystem::remove_all(data());
    }
}

// A copy that ends early (cut while the client has stopped reading) ends the
// stream, and the temporary file goes with it.
TEST_F(ServeBackupTest, TemporaryCopyIsRemovedWhenTheStreamEndsEarly) {
    fill(8 * 1048576, false);
    auto member = start();
    RawClient client(member->endpoint());
    ASSERT_TRUE(beginBackup(client));
    // The client reads nothing more: the member blocks on a full socket.
    std::vector<std::string> copies;
    support::waitFor(std::chrono::seconds(2), [&] {
        copies = backupCopies(data());
        return !copies.empty();
    });
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_EQ(::truncate(copies[0].c_str(), 0), 0);
    // Reading on drains the socket; the stream stops short of its end.
    std::uint64_t received = 0;
    for (int i = 0; i < 16; i++) {
        auto f = client.readFrame();
        if (!f) break;
        ASSERT_NE(f->kind, 18) << "the stream cannot complete from a truncated copy";
        received += f->body.size() - 8;
    }
    EXPECT_LT(received, 8u * 1048576);
    EXPECT_TRUE(support::waitFor(std::chrono::seconds(5), [&] { return backupCopies(data()).empty(); }));
    // The member itself goes on.
    RawClient other(member->endpoint());
    ASSERT_TRUE(other.hello());
    EXPECT_NE(other.call(R"({"op":"status"})"), "");
}

// A member killed while it streams leaves its copy of the image behind; the
// member deletes it when it starts again, before it serves anything.
TEST_F(ServeBackupTest, ACopyLeftByAKilledMemberIsGoneOnceItStartsAgain) {
    fill(2 * 1048576, false);
    auto member = start();
    RawClient client(member->endpoint());
    ASSERT_TRUE(beginBackup(client));
    ASSERT_EQ(backupCopies(data()).size(), 1u);
    member->signal(SIGKILL);
    ASSERT_TRUE(member->waitExit().has_value());
    ASSERT_EQ(backupCopies(data()).size(), 1u) << "the kill left no copy: nothing to show";
    // The dead member's socket file stays too; the new member binds afresh.
    ::unlink(dir.pathOf("s.sock").c_str());
    member = start();
    EXPECT_TRUE(backupCopies(data()).empty());
    RawClient other(member->endpoint());
    ASSERT_TRUE(other.hello());
    EXPECT_EQ(other.call(R"({"op":"stop"})"), R"({"ok":true})");
    EXPECT_EQ(member->waitExit(), 0);
}

// A disk without room for a copy of the image: "backup" and "hash" are
// refused before they write a byte, in words that name the disk and the
// bytes needed; "integrity" on a leader copies nothing and runs; the member
// writes on.
TEST_F(ServeBackupTest, WithoutRoomForACopyTheMemberRefusesAndGoesOn) {
    fill(1048576, false);
    auto member = start({"--enable-failpoints", "--free-space-bytes", "4096"});
    RawClient client(member->endpoint());
    ASSERT_TRUE(client.hello());
    for (const char* op : {"backup", "hash"}) {
        SCOPED_TRACE(op);
        const std::string answer = client.call(std::string(R"({"op":")") + op + R"("})");
        const std::string refusal = std::string(R"({"ok":false,"error":"disk_full","message":"not enough )") +
                                    "free space for " + op + " in " + data() + ": needs ";
        EXPECT_EQ(answer.rfind(refusal, 0), 0u) << answer;
        EXPECT_NE(answer.find(R"( bytes, 4096 free"})"), std::string::npos) << answer;
    }
    EXPECT_EQ(client.call(R"({"op":"integrity"})"),
              R"({"ok":true,"sqlite_ok":true,"chain_ok":true,"payloads_ok":true})");
    const std::string wrote = client.call(R"j({"op":"exec","sql":"insert into t(b) values (x'00')"})j");
    EXPECT_EQ(wrote.rfind(R"({"ok":true)", 0), 0u) << wrote;
    EXPECT_TRUE(backupCopies(data()).empty());
    EXPECT_EQ(client.call(R"({"op":"stop"})"), R"({"ok":true})");
    EXPECT_EQ(member->waitExit(), 0);
}

} // namespace
} // namespace quend::server
