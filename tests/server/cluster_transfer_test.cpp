// State transfer between real member processes on loopback: a standby kept
// down while the voters write past a whole journal segment, anchor and trim
// what it missed can no longer be fed from any journal; once restarted it
// asks for a snapshot, installs the image by transfer and ends with the
// same content as every voter. The members seal a segment after 1,024
// records (--test-segment-records) rather than 16,384: the same seal, anchor,
// trim and transfer follow from about a fifteenth of the synced writes.
//
// With QUEND_TRANSFER_MIB set, the same case fills the image to that many
// MiB first and prints how fast the standby received and installed it (a
// measured run, not a timed assertion).
//
// Then a stranger without TLS that speaks as a peer and sends an image
// nobody asked for, on a member alone and on one of three.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/process_cluster.h"
#include "support/wait_for.h"
#include "transport/wire.h"

namespace quend::server {
namespace {

using namespace std::chrono_literals;
using support::ProcessCluster;

#define QUEND_SKIP_LONG_CASES()                                                                              \
    if (!::quend::builtWithSanitizers()) {                                                                   \
    } else                                                                                                   \
        GTEST_SKIP() << "runs in the optimized build"

class ClusterTransferTest : public testing::Test {
  protected:
    support::ScratchDir dir_;

    // The content digest of every member, once all are equal.
    static std::optional<std::string> agreedContent(ProcessCluster& cluster) {
        std::vector<std::size_t> members(cluster.size());
        for (std::size_t i = 0; i < members.size(); i++)
            members[i] = i;
        return support::agreedContent(cluster, members);
    }
};

TEST_F(ClusterTransferTest, AStandbyBehindATrimInstallsByTransfer) {
    QUEND_SKIP_LONG_CASES();
    const char* mib_text = std::getenv("QUEND_TRANSFER_MIB");
    const int fill_mib = mib_text ? std::atoi(mib_text) : 0;
    constexpr std::uint64_t segment_records = 1024;
    ProcessCluster cluster(dir_, {{1}, {2}, {3}, {4, "standby"}},
                           {"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints",
                            "--retention-slots", "8", "--test-segment-records",
                            std::to_string(segment_records)});
    ASSERT_TRUE(cluster.startAll());
    support::SessionWriter writer(cluster);
    ASSERT_TRUE(
        support::contains(writer.write("create table t(x integer primary key, v blob)"), R"("ok":true)"));
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(
            support::contains(writer.write("insert into t(v) values (randomblob(100))"), R"("ok":true)"));
    ASSERT_TRUE(agreedContent(cluster));

    cluster.kill(3);
    auto leader = cluster.awaitLeader();
    ASSERT_TRUE(leader);
    // Under the writer's session: a write whose answer was lost is asked
    // again under its sequence, never applied twice.
    auto write = [&](const std::string& sql) { return support::contains(writer.write(sql), R"("ok":true)"); };
    for (int i = 0; i < fill_mib; i++)
        ASSERT_TRUE(write("insert into t(v) values (randomblob(1048000))")) << i;
    // Enough slots to seal a journal segment on every voter (two records
    // or more per slot).
    for (int i = 0; i < int(segment_records * 6 / 10); i++)
        ASSERT_TRUE(write("insert into t(v) values (randomblob(16))")) << i;

    // Anchors on every voter let the leader trim; reclaim then drops the
    // sealed segment on the leader.
    std::uint64_t retained_first = 0;
    bool wrote = true;
    support::waitFor(
        30s,
        [&] {
            for (std::size_t i = 0; i < 3; i++)
                (void)cluster.call(i, R"({"op":"anchor"})");
            wrote = write("insert into t(v) values (1)");
            // The member the standby will ask: whichever leads now.
            for (std::size_t i = 0; i < 3; i++) {
                auto status = cluster.callJson(i, R"({"op":"status"})");
                if (!status.ok() || support::stringField(status.value(), "role") != "leader") continue;
                retained_first = support::u64Field(status.value(), "retained_first_slot").value_or(0);
            }
            return !wrote || retained_first > 100;
        },
        100ms);
    ASSERT_TRUE(wrote);
    ASSERT_GT(retained_first, 100u) << "the leader never dropped the slots the standby lacks";

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(cluster.start(3));
    std::string state;
    support::waitFor(
        60s,
        [&] {
            auto status = cluster.callJson(3, R"({"op":"status"})");
            if (status.ok()) state = support::stringField(status.value(), "installation_state").value_or("");
            return state == "installed";
        },
        50ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(state, "installed") << cluster.log(3);
    if (fill_mib > 0)
        std::printf("transfer of a %d MiB image: %.2f s from restart to installed, %.1f MiB/s\n", fill_mib,
                    seconds, fill_mib / seconds);
    EXPECT_TRUE(support::contains(cluster.log(0) + cluster.log(1) + cluster.log(2),
                                  "pinning transfer image for peer 4"));
    ASSERT_TRUE(write("insert into t(v) values (2)"));
    auto statusText = [&](std::size_t i) {
        auto text = cluster.call(i, R"({"op":"status"})");
        return text.ok() ? text.value() : std::string("no status");
    };
    EXPECT_TRUE(agreedContent(cluster)) << statusText(3) << "\n" << statusText(0);
    auto integrity = cluster.call(3, R"({"op":"integrity"})");
    ASSERT_TRUE(integrity.ok());
    EXPECT_TRUE(support::contains(*integrity, R"("ok":true)")) << *integrity;
    cluster.stopAll();
}

// A database of its own with one forged row, as a stranger would build the
// image it sends; its bytes.
std::vector<std::uint8_t> forgedImage(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(
        sqlite3_exec(db, "create table t(x integer primary key, v blob); insert into t(v) values ('forged')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    const std::string bytes = support::readWholeFile(path);
    return {bytes.begin(), bytes.end()};
}

unsigned __int128 hexId(const std::string& hex) {
    unsigned __int128 id = 0;
    for (char c : hex)
        id = id * 16 + unsigned(c <= '9' ? c - '0' : c - 'a' + 10);
    return id;
}

// Connects to member i as a peer that names itself `claimed` and sends a
// whole image nobody asked for; true when the member closed the connection
// (within 5 s of the last frame).
bool sendUnaskedImage(ProcessCluster& cluster, std::size_t i, std::uint32_t claimed,
                      const std::vector<std::uint8_t>& image) {
    auto status = cluster.callJson(i, R"({"op":"status"})");
    if (!status.ok()) return false;
    const std::uint64_t configuration = support::u64Field(status.value(), "configuration_id").value_or(0);
    const std::uint64_t applied = support::u64Field(status.value(), "applied_slot").value_or(0);
    wire::Hello hello;
    hello.kind = wire::ConnectionKind::peer;
    hello.node_id = claimed;
    hello.database_id = hexId(support::stringField(status.value(), "database_id").value_or(""));
    hello.configuration_id = configuration;
    wire::SnapshotBegin header;
    header.configuration_id = configuration;
    header.anchor_slot = applied + 1000;
    header.last_data_slot = applied + 1000;
    header.db_size = image.size();
    header.image_sha256 = digest::sha256(image);
    header.sqlite_page_size = 4096;
    header.last_batch_id = 77;
    auto header_body = header.encode();
    if (!header_body.ok()) return false;

    std::vector<std::uint8_t> bytes;
    auto add = [&](wire::FrameKind kind, std::initializer_list<std::span<const std::uint8_t>> pieces) {
        auto frame = wire::frameAlloc(kind, pieces);
        ASSERT_TRUE(frame.ok());
        bytes.insert(bytes.end(), frame->span().begin(), frame->span().end());
    };
    const auto hello_body = hello.encode();
    add(wire::FrameKind::hello, {std::span<const std::uint8_t>(hello_body)});
    add(wire::FrameKind::snapshot_begin, {std::span<const std::uint8_t>(header_body.value())});
    for (std::uint64_t offset = 0; offset < image.size(); offset += wire::max_snapshot_chunk) {
        std::array<std::uint8_t, 8> at{};
        for (int b = 0; b < 8; b++)
            at[b] = std::uint8_t(offset >> (8 * b));
        const std::size_t n = std::min<std::size_t>(wire::max_snapshot_chunk, image.size() - offset);
        add(wire::FrameKind::snapshot_chunk, {std::span<const std::uint8_t>(at), {image.data() + offset, n}});
    }
    add(wire::FrameKind::snapshot_end, {});

    const int s = support::Endpoint{"", cluster.port(i)}.connectRaw();
    if (s < 0) return false;
    timeval bound{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // The member may close at the hello, before it read the rest.
    (void)::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char c = 0;
    const bool closed = ::recv(s, &c, 1, 0) == 0;
    ::close(s);
    return closed;
}

// Without TLS a stranger can speak as a peer. Naming the member itself (on
// a member alone, its own vote is the history check's whole quorum) or
// another member, it sends an image that the member never asked for: the
// member closes the connection and its database is what it was.
TEST_F(ClusterTransferTest, AnImageFromAPeerNamingTheMemberOrUnaskedChangesNothing) {
    const std::vector<std::uint8_t> image = forgedImage(dir_.pathOf("forged.db"));
    ASSERT_FALSE(image.empty());
    struct Case {
        const char* name;
        std::vector<support::ClusterMemberSpec> members;
        std::vector<std::uint32_t> claimed;
    } cases[] = {
        {"one member", {{1}}, {1}},
        {"three members", {{1}, {2}, {3}}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::ScratchDir dir;
        ProcessCluster cluster(dir, c.members,
                               {"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints"});
        ASSERT_TRUE(cluster.startAll()) << cluster.log(0);
        support::SessionWriter writer(cluster);
        ASSERT_TRUE(
            support::contains(writer.write("create table t(x integer primary key, v blob)"), R"("ok":true)"));
        ASSERT_TRUE(support::contains(writer.write("insert into t(v) values ('kept')"), R"("ok":true)"));
        const auto before = agreedContent(cluster);
        ASSERT_TRUE(before);
        for (std::uint32_t claimed : c.claimed) {
            SCOPED_TRACE(claimed);
            EXPECT_TRUE(sendUnaskedImage(cluster, 0, claimed, image));
            EXPECT_EQ(agreedContent(cluster), before);
            auto status = cluster.callJson(0, R"({"op":"status"})");
            ASSERT_TRUE(status.ok());
            EXPECT_EQ(support::stringField(status.value(), "installation_state"), "not-applicable");
        }
        cluster.stopAll();
    }
}

} // namespace
} // namespace quend::server
