// State transfer between in-process members: which requests are served,
// the frames a served transfer consists of, and the receiving side's rules
// on the very frames a serving member queued: the size limit, chunks out of
// order or out of range, an early end, a digest that does not match, the
// history probe (a lost request asked again, a failed probe freeing the
// member to ask at once), one request per 400 ticks, and a crash while
// receiving.
//
// Nodes 1 and 2 vote, node 3 is a standby that received nothing; all three
// are moved to configuration 2 after the writes, so that a request of 0 is
// one a member serves. Probe requests that the receiving member queues are
// handed to node 2 and its replies back, as the peer loops would.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "replication_fixture.h"
#include "support/child.h"

namespace quend::server::testing {
namespace {

namespace fs = std::filesystem;

struct Frame {
    wire::FrameKind kind = wire::FrameKind::hello;
    std::vector<std::uint8_t> body;
};

// Every frame queued to `sender`, taken out of its queue.
std::vector<Frame> takeFrames(PeerSender& sender) {
    io::LockGuard g(sender.mutex);
    std::vector<Frame> frames;
    for (const auto& f : sender.queue)
        frames.push_back(
            {wire::FrameKind(f.data[4]), {f.data.get() + wire::header_size, f.data.get() + f.size}});
    sender.queue.clear();
    sender.queue_bytes = 0;
    return frames;
}

// A link that hands out `bytes` one slice per read and runs `before` ahead
// of each, as the member's tick runs while a slow link delivers them.
struct SlowLink {
    std::span<const std::uint8_t> bytes;
    std::size_t slice = 1;
    std::size_t at = 0;
    std::function<void()> before;
};

Result<std::size_t> slowRead(void* ctx, std::span<std::uint8_t> out) {
    auto& link = *static_cast<SlowLink*>(ctx);
    link.before();
    const std::size_t n = std::min({out.size(), link.slice, link.bytes.size() - link.at});
    std::copy_n(link.bytes.begin() + std::ptrdiff_t(link.at), n, out.begin());
    link.at += n;
    return n;
}

std::vector<wire::FrameKind> kindsOf(const std::vector<Frame>& frames) {
    std::vector<wire::FrameKind> kinds;
    for (const Frame& f : frames)
        kinds.push_back(f.kind);
    return kinds;
}

class TransferServerTest : public ReplicationTest {
  protected:
    void SetUp() override {
        for (std::uint32_t id = 1; id <= 3; id++)
            start(id);
        electOne();
        ASSERT_TRUE(nodeOf(1).exec("create table t(x)").ok());
        node::testing::deliver(voters());
        for (int i = 0; i < 30; i++) {
            ASSERT_TRUE(nodeOf(1).exec("insert into t values (randomblob(500))").ok());
            node::testing::deliver(voters());
        }
        for (std::uint32_t id = 1; id <= 3; id++) {
            nodeOf(id).identity.configuration_id = 2;
            (*members[id])->transport_configuration_id = 2;
        }
    }

    Server& serverOf(std::uint32_t id) { return **members.at(id); }

    // Node 3 asks `source` for an image (a member takes a header only from
    // the peer it asked).
    void ask(std::uint32_t source) {
        Server& b = serverOf(3);
        io::LockGuard g(b.mutex);
        b.snapshot_source.reset();
        ASSERT_TRUE(b.requestSnapshotSent(source));
        ASSERT_EQ(b.snapshot_source, source);
    }

    // What node 1 queues for node 3 after node 3 asked it for an image.
    std::vector<Frame> serve() {
        ask(1);
        return served();
    }
    std::vector<Frame> served() {
        serverOf(1).onSnapshotRequest(3, wire::SnapshotRequest{0});
        return takeFrames(*serverOf(1).senderFor(3));
    }

    // Probe requests of node 3 that vanish on the way, as into a link whose
    // far end died unseen.
    int lost_probe_requests = 0;

    // Hands node 3's probe requests to node 2 and node 2's replies back.
    void relayProbes() {
        for (const Frame& f : takeFrames(*serverOf(3).senderFor(2))) {
            if (f.kind != wire::FrameKind::checkpoint_proof_request) continue;
            if (lost_probe_requests > 0) {
                lost_probe_requests--;
                continue;
            }
            serverOf(2).onCheckpointProofRequest(3, wire::HistoryProbe::decode(f.body).value());
        }
        for (const Frame& f : takeFrames(*serverOf(2).senderFor(3))) {
            if (f.kind != wire::FrameKind::checkpoint_proof_reply) continue;
            serverOf(3).onCheckpointProofReply(2, wire::HistoryProbe::decode(f.body).value());
        }
    }

    // Feeds frames to node 3 as its peer loop for node 1 would; false when
    // the connection closed.
    bool receive(const std::vector<Frame>& frames, Server::InstallState& state, std::uint32_t from = 1) {
        Server& b = serverOf(3);
        for (const Frame& f : frames) {
            const wire::Verdict verdict = wire::judgePeerFrame(f.kind, f.body);
            if (verdict == wire::Verdict::close) return false;
            if (verdict == wire::Verdict::ignore) continue;
            if (f.kind != wire::FrameKind::snapshot_begin) {
                if (!b.onTransferFrame(from, f.kind, f.body, state)) return false;
                continue;
            }
            std::atomic<bool> done{false};
            bool open = false;
            std::thread begin([&] {
                open = b.onTransferFrame(from, f.kind, f.body, state);
                done.store(true);
            });
            while (!done.load()) {
                relayProbes();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            begin.join();
            if (!open) return false;
        }
        return true;
    }

    // Node 3 advances its tick by `ticks` and checks for a stall.
    bool tick(std::uint64_t ticks) {
        Server& b = serverOf(3);
        io::LockGuard g(b.mutex);
        b.tick_count += ticks;
        b.abandonStalledTransferLocked();
        return b.snapshotRequestDueLocked();
    }

    // Reads `f` as node 3's peer loop for node 1 would, through the state's
    // counting reader, over a link that delivers it in `slices` pieces with
    // `ticks` ticks of node 3 (stall checks included) before each; then
    // handles it. False when the connection closed.
    bool receiveSlowly(const Frame& f, Server::InstallState& state, std::size_t slices, std::uint64_t ticks) {
        auto bytes = wire::frameAlloc(f.kind, {std::span<const std::uint8_t>(f.body)});
        EXPECT_TRUE(bytes.ok());
        if (!bytes.ok()) return false;
        SlowLink link{
            {bytes->data.get(), bytes->size}, bytes->size / slices + 1, 0, [&] { (void)tick(ticks); }};
        wire::Reader inner = wire::makeReader(&link, slowRead, {});
        wire::Reader counted = state.countingReader(inner, serverOf(3), 1);
        auto header = wire::readFrameHeader(counted);
        EXPECT_TRUE(header.ok());
        if (!header.ok()) return false;
        auto body = wire::readFrameBody(counted, header.value());
        EXPECT_TRUE(body.ok());
        if (!body.ok()) return false;
        EXPECT_EQ(link.at, link.bytes.size());
        return serverOf(3).onTransferFrame(1, header->kind, body->span(), state);
    }

    std::string status(std::uint32_t id) {
        JsonBuffer out;
        const std::string_view request = R"({"op":"status"})";
        EXPECT_TRUE(serverOf(id)
                        .dispatch({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()},
                                  Principal{}, out)
                        .ok());
        return std::string(out.text());
    }

    std::vector<std::uint8_t> image(std::uint32_t id) {
        std::ifstream in(dirOf(id) + "/current.db", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(TransferServerTest, RequestsAreServedOrDeclinedByConfigurationAndJournal) {
    struct Case {
        const char* name;
        std::uint64_t configuration;
        std::uint64_t requested;
        bool served;
    } cases[] = {
        {"a joiner, configuration 2", 2, 0, true},
        {"a joiner, configuration 1, journal from slot 1", 1, 0, false},
        {"a slot the journal still holds", 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nodeOf(1).identity.configuration_id = c.configuration;
        serverOf(1).onSnapshotRequest(3, wire::SnapshotRequest{c.requested});
        const auto kinds = kindsOf(takeFrames(*serverOf(1).senderFor(3)));
        EXPECT_EQ(!kinds.empty(), c.served);
        for (const auto& entry : fs::directory_iterator(dirOf(1) + "/consensus"))
            EXPECT_FALSE(entry.path().filename().string().starts_with("transfer-pin")) << entry.path();
    }
    // A member that keeps no image serves nothing.
    nodeOf(1).identity.configuration_id = 2;
    nodeOf(1).capabilities.materializes = false;
    EXPECT_TRUE(serve().empty());
}

// A member that took a transferred image holds no history below its anchor
// though its journal starts at slot 1: a learner below the anchor gets an
// image from it (its feed skips what it lacks); one at the anchor is fed.
TEST_F(TransferServerTest, AMemberThatTookAnImageServesOneToALearnerBelowItsAnchor) {
    const auto frames = serve();
    Server::InstallState state;
    EXPECT_FALSE(receive(frames, state));
    const std::uint64_t anchor = wire::SnapshotBegin::decode(frames.front().body).value().anchor_slot;
    ASSERT_GE(nodeOf(3).applied_slot, anchor);
    ASSERT_LT(nodeOf(3).journal->retainedFirstSlot(), anchor);
    (void)takeFrames(*serverOf(3).senderFor(2));
    for (auto [requested, served] : {std::pair{std::uint64_t(1), true}, std::pair{anchor, false}}) {
        SCOPED_TRACE(requested);
        serverOf(3).onSnapshotRequest(2, wire::SnapshotRequest{requested});
        const auto kinds = kindsOf(takeFrames(*serverOf(3).senderFor(2)));
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), wire::FrameKind::snapshot_begin), served ? 1 : 0);
    }
}

// A batch goes out with its payload: a commit the journal keeps at or below
// the trim whose payload is gone cannot be fed, so a learner just below it
// gets an image.
TEST_F(TransferServerTest, ALearnerBelowACommitWhosePayloadIsGoneGetsAnImage) {
    node::Node& n = nodeOf(1);
    const std::uint64_t gone = firstBatchSlot(n, 2, n.applied_slot);
    ASSERT_NE(gone, 0u);
    n.journal->noteTrimAnchor(n.applied_slot, n.applied_slot, n.history_hash);
    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed);
        if (removed) {
            ASSERT_TRUE(n.store.remove(n.log->read(gone)->command.transaction_batch.payload_hash).ok());
        }
        serverOf(1).onSnapshotRequest(3, wire::SnapshotRequest{gone - 1});
        const auto kinds = kindsOf(takeFrames(*serverOf(1).senderFor(3)));
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), wire::FrameKind::snapshot_begin), removed ? 1 : 0);
    }
}

TEST_F(TransferServerTest, AServedTransferIsHeaderChunksAndEnd) {
    const auto frames = serve();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front().kind, wire::FrameKind::snapshot_begin);
    EXPECT_EQ(frames.back().kind, wire::FrameKind::snapshot_end);
    auto header = wire::SnapshotBegin::decode(frames.front().body);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->anchor_slot, nodeOf(1).durable_state_slot);
    std::vector<std::uint8_t> streamed;
    for (std::size_t i = 1; i + 1 < frames.size(); i++) {
        auto chunk = wire::SnapshotChunk::decode(frames[i].body);
        ASSERT_TRUE(chunk.ok());
        EXPECT_EQ(chunk->offset, streamed.size());
        streamed.insert(streamed.end(), chunk->data.begin(), chunk->data.end());
    }
    EXPECT_EQ(streamed.size(), header->db_size);
    EXPECT_EQ(digest::sha256(streamed), header->image_sha256);
}

TEST_F(TransferServerTest, AWholeTransferIsInstalledOnTheStandby) {
    const auto frames = serve();
    Server::InstallState state;
    // Installed, a standby closes the connection so that the member that
    // feeds it starts its feed over.
    EXPECT_FALSE(receive(frames, state));
    const auto header = wire::SnapshotBegin::decode(frames.front().body).value();
    EXPECT_GE(nodeOf(3).applied_slot, header.anchor_slot);
    EXPECT_EQ(digest::sha256(image(3)), header.image_sha256);
    EXPECT_FALSE(serverOf(3).failed);
    const std::string s = status(3);
    EXPECT_NE(s.find(R"("installation_state":"installed")"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("installation_error":null)"), std::string::npos) << s;
}

TEST_F(TransferServerTest, AProbeRequestLostOnTheWayIsAskedAgain) {
    lost_probe_requests = 1;
    const auto frames = serve();
    Server::InstallState state;
    EXPECT_FALSE(receive(frames, state));
    EXPECT_EQ(lost_probe_requests, 0);
    const auto header = wire::SnapshotBegin::decode(frames.front().body).value();
    EXPECT_GE(nodeOf(3).applied_slot, header.anchor_slot);
    EXPECT_EQ(digest::sha256(image(3)), header.image_sha256);
}

TEST_F(TransferServerTest, HeadersAboveTheLimitCloseAndExactlyTheLimitPasses) {
    const auto frames = serve();
    const auto header = wire::SnapshotBegin::decode(frames.front().body).value();
    Server::InstallState state;
    members[3]->options.max_transfer_bytes = header.db_size - 1;
    EXPECT_FALSE(serverOf(3).onTransferFrame(1, frames.front().kind, frames.front().body, state));
    EXPECT_FALSE(state.file);
    members[3]->options.max_transfer_bytes = header.db_size;
    EXPECT_FALSE(receive(frames, state));
    EXPECT_EQ(digest::sha256(image(3)), header.image_sha256);
}

TEST_F(TransferServerTest, AStaleHeaderIsIgnoredAndTheConnectionStays) {
    const auto frames = serve();
    Server::InstallState state;
    nodeOf(3).identity.configuration_id = 3;
    EXPECT_TRUE(receive(frames, state));
    EXPECT_FALSE(state.file);
    EXPECT_EQ(nodeOf(3).applied_slot, 0u);
}

// Each broken stream closes the connection and leaves "current.db" as it
// was; the staging file is never the image.
TEST_F(TransferServerTest, BrokenStreamsCloseAndLeaveTheImage) {
    const auto served = serve();
    ASSERT_GE(served.size(), 3u);
    auto withChunk = [&](std::vector<std::uint8_t> body) {
        std::vector<Frame> f(served.begin(), served.begin() + 1);
        f.push_back({wire::FrameKind::snapshot_chunk, std::move(body)});
        return f;
    };
    auto chunkAt = [](std::uint64_t offset, std::size_t length) {
        std::vector<std::uint8_t> body(8 + length, 7);
        for (int i = 0; i < 8; i++)
            body[i] = std::uint8_t(offset >> (8 * i));
        return body;
    };
    const auto header = wire::SnapshotBegin::decode(served.front().body).value();
    std::vector<Frame> early(served.begin(), served.end() - 2);
    early.push_back(served.back());
    struct Case {
        const char* name;
        std::vector<Frame> frames;
    } cases[] = {
        {"a chunk at another offset", withChunk(chunkAt(1, 10))},
        {"an empty chunk", withChunk(chunkAt(0, 0))},
        {"a chunk of 1048577 bytes", withChunk(chunkAt(0, wire::max_snapshot_chunk + 1))},
        {"a chunk past the size", withChunk(chunkAt(0, header.db_size + 1))},
        {"an end before the last chunk", early},
    };
    const auto before = image(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server::InstallState state;
        EXPECT_FALSE(receive(c.frames, state));
        EXPECT_EQ(image(3), before);
        EXPECT_EQ(nodeOf(3).applied_slot, 0u);
    }
}

TEST_F(TransferServerTest, ADigestMismatchFailsAndKeepsTheOldImage) {
    auto frames = serve();
    frames[1].body.back() ^= 1;
    const auto before = image(3);
    Server::InstallState state;
    EXPECT_TRUE(receive(frames, state));
    EXPECT_EQ(image(3), before);
    EXPECT_EQ(nodeOf(3).applied_slot, 0u);
    EXPECT_FALSE(serverOf(3).failed);
    const std::string s = status(3);
    EXPECT_NE(s.find(R"("installation_state":"failed")"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("installation_error":"TransferDigestMismatch")"), std::string::npos) << s;
    // The next transfer replaces the staging file and succeeds.
    Server::InstallState again;
    EXPECT_FALSE(receive(serve(), again));
    EXPECT_NE(status(3).find(R"("installation_state":"installed")"), std::string::npos);
}

// One image at a time: a second header, here from the same source on a
// second connection, is refused while the first streams, and no request
// goes out however long it takes; the first then installs.
TEST_F(TransferServerTest, ASecondImageIsRefusedWhileTheFirstStreams) {
    const auto first = serve();
    const auto second = served();
    ASSERT_GE(first.size(), 3u);
    const auto header = wire::SnapshotBegin::decode(first.front().body).value();
    Server& b = serverOf(3);
    Server::InstallState a;
    ASSERT_TRUE(receive({first.begin(), first.end() - 1}, a));
    {
        io::LockGuard g(b.mutex);
        b.tick_count += 400;
        EXPECT_FALSE(b.snapshotRequestDueLocked());
        EXPECT_TRUE(b.requestSnapshotSent(2));
        EXPECT_EQ(b.snapshot_source, 1u);
    }
    Server::InstallState other;
    EXPECT_FALSE(receive({second.front()}, other));
    EXPECT_FALSE(other.file);
    EXPECT_FALSE(receive({first.back()}, a));
    EXPECT_GE(nodeOf(3).applied_slot, header.anchor_slot);
    EXPECT_EQ(digest::sha256(image(3)), header.image_sha256);
    EXPECT_NE(status(3).find(R"("installation_state":"installed")"), std::string::npos);
    io::LockGuard g(b.mutex);
    EXPECT_TRUE(b.snapshotRequestDueLocked());
}

// A transfer is given up only once no chunk arrived for 10 s (400 ticks of
// 25 ms); its end then installs nothing, and the member may ask again.
TEST_F(TransferServerTest, AStalledImageIsGivenUpAfterTheStallTimeout) {
    const auto frames = serve();
    ASSERT_GE(frames.size(), 3u);
    Server& b = serverOf(3);
    Server::InstallState state;
    ASSERT_TRUE(receive({frames.begin(), frames.begin() + 2}, state));
    auto tick = [&](std::uint64_t ticks) {
        io::LockGuard g(b.mutex);
        b.tick_count += ticks;
        b.abandonStalledTransferLocked();
        return b.snapshotRequestDueLocked();
    };
    EXPECT_FALSE(tick(0));
    EXPECT_FALSE(tick(399));
    EXPECT_TRUE(tick(1));
    EXPECT_FALSE(receive({frames.begin() + 2, frames.end()}, state));
    EXPECT_EQ(nodeOf(3).applied_slot, 0u);
}

// Progress is bytes, not whole chunks: every chunk here takes 3200 ticks
// (80 s of 25 ms, far below 0.1 MiB/s), eight times the stall timeout, yet
// bytes keep arriving, so the transfer is never given up and installs.
TEST_F(TransferServerTest, ASlowStreamIsNotGivenUpWhileItsBytesArrive) {
    const auto frames = serve();
    ASSERT_GE(frames.size(), 3u);
    const auto header = wire::SnapshotBegin::decode(frames.front().body).value();
    Server::InstallState state;
    ASSERT_TRUE(receive({frames.front()}, state));
    for (std::size_t i = 1; i + 1 < frames.size(); i++) {
        ASSERT_TRUE(receiveSlowly(frames[i], state, 16, 200)) << "chunk " << i;
        ASSERT_FALSE(tick(0));
    }
    EXPECT_FALSE(receive({frames.back()}, state));
    EXPECT_GE(nodeOf(3).applied_slot, header.anchor_slot);
    EXPECT_EQ(digest::sha256(image(3)), header.image_sha256);
}

// A stream given up as stalled ends at its next chunk, which is refused
// before it is written, and the bytes it still delivers do not count as
// progress of the next transfer: that one is given up 400 ticks after its
// own last byte however much the old stream sends meanwhile.
TEST_F(TransferServerTest, AnAbandonedStreamEndsAtItsNextChunkAndMovesNoOtherTransfer) {
    const auto first = serve();
    ASSERT_GE(first.size(), 3u);
    Server::InstallState old_stream;
    ASSERT_TRUE(receive({first.front()}, old_stream));
    EXPECT_TRUE(tick(400));

    const auto second = serve();
    Server::InstallState next_stream;
    ASSERT_TRUE(receive({second.front()}, next_stream));
    EXPECT_FALSE(tick(300));
    // The old stream's chunk arrives slowly across the next one's stall
    // timeout, 50 ticks per slice, and is refused.
    EXPECT_FALSE(receiveSlowly(first[1], old_stream, 4, 50));
    EXPECT_EQ(old_stream.received, 0u);
    EXPECT_TRUE(tick(0)) << "the old stream's bytes kept the next transfer alive";
    EXPECT_FALSE(receive({second.begin() + 1, second.end()}, next_stream));
    EXPECT_EQ(nodeOf(3).applied_slot, 0u);
}

// A header that node 3 did not ask its sender for is refused and changes
// nothing, though the image is a real one whose history the voters
// confirm: nobody else may replace a member's database.
TEST_F(TransferServerTest, AnImageNobodyAskedForIsRefused) {
    const auto frames = served();
    const auto before = image(3);
    struct Case {
        const char* name;
        std::optional<std::uint32_t> asked;
    } cases[] = {{"nobody asked", std::nullopt}, {"another member asked", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            io::LockGuard g(serverOf(3).mutex);
            serverOf(3).snapshot_source = c.asked;
        }
        Server::InstallState state;
        EXPECT_FALSE(receive(frames, state));
        EXPECT_EQ(image(3), before);
        EXPECT_EQ(nodeOf(3).applied_slot, 0u);
    }
}

// Without a second voter's answer the probe gives up after about 2 s and
// closes; no staging file is opened.
// Nothing is on its way after a failed probe: the member may ask for an
// image again at once instead of waiting out the request window.
TEST_F(TransferServerTest, AnUnconfirmedHistoryClosesAndFreesTheNextRequest) {
    Server& b = serverOf(3);
    {
        io::LockGuard g(b.mutex);
        ASSERT_TRUE(b.requestSnapshotSent(1));
        EXPECT_FALSE(b.snapshotRequestDueLocked());
    }
    const auto frames = serve();
    Server::InstallState state;
    EXPECT_FALSE(b.onTransferFrame(1, frames.front().kind, frames.front().body, state));
    EXPECT_FALSE(state.file);
    {
        io::LockGuard g(b.proof_mutex);
        EXPECT_FALSE(b.proof_waiter);
    }
    io::LockGuard g(b.mutex);
    EXPECT_TRUE(b.snapshotRequestDueLocked());
}

TEST_F(TransferServerTest, OneSnapshotRequestPer400Ticks) {
    Server& b = serverOf(3);
    auto requests = [&] {
        auto kinds = kindsOf(takeFrames(*b.senderFor(1)));
        return std::count(kinds.begin(), kinds.end(), wire::FrameKind::snapshot_request);
    };
    io::LockGuard g(b.mutex);
    EXPECT_TRUE(b.requestSnapshotSent(1));
    EXPECT_TRUE(b.requestSnapshotSent(1));
    b.tick_count += 399;
    EXPECT_TRUE(b.requestSnapshotSent(2));
    EXPECT_EQ(requests(), 1);
    b.tick_count += 1;
    EXPECT_TRUE(b.requestSnapshotSent(1));
    EXPECT_EQ(requests(), 1);
    // Without a sender nothing is asked.
    b.tick_count += 400;
    EXPECT_FALSE(b.requestSnapshotSent(9));
}

// The pin copies without the server mutex, so the image changes meanwhile:
// a follower writes each applied batch into "current.db" (and a batch may
// cut it shorter), a leader's anchor checkpoints its WAL into it, a rebuild
// rewrites it, and a second pin takes a newer anchor with a checkpoint of
// its own. Whatever changes the pages, before or after the copy passed
// them, every pin is its anchor's image byte for byte, and its digest that
// image's.
TEST_F(TransferServerTest, APinIsTheAnchorsImageWhateverChangesTheImageDuringTheCopy) {
    auto write = [&](const char* sql) {
        auto done = nodeOf(1).exec(sql);
        ASSERT_TRUE(done.ok()) << sql << ": " << errorName(done.error());
        node::testing::deliver(voters());
    };
    auto writeSome = [&] {
        write("update t set x = randomblob(500) where rowid % 2 = 0");
        write("insert into t select randomblob(700) from t");
    };
    // Clients cannot vacuum; the leader's own connection can, and the next
    // write carries the vacuum's frames, which end with a smaller image, to
    // the followers.
    auto shrink = [&] {
        write("delete from t where rowid > 4");
        ASSERT_TRUE(nodeOf(1).db.exec("vacuum").ok());
        write("insert into t values (1)");
    };
    auto anchor = [&] { ASSERT_TRUE(nodeOf(1).createStateAnchor().ok()); };
    // Pins `id`'s image and checks it is the image as it was when pinned.
    auto pinAndCheck = [&](std::uint32_t id, node::Node::TransferPin& pin,
                           std::vector<std::uint8_t>& anchored) {
        {
            io::LockGuard g(serverOf(id).mutex);
            ASSERT_TRUE(nodeOf(id).beginTransferPin(pin).ok());
        }
        anchored = image(id);
        ASSERT_EQ(pin.size, anchored.size());
        ASSERT_GT(pin.copied.size(), 2u);
    };
    auto expectAnchored = [&](std::uint32_t id, node::Node::TransferPin& pin,
                              const std::vector<std::uint8_t>& anchored) {
        ASSERT_TRUE(serverOf(id).copyPinned(pin, nullptr).ok());
        EXPECT_EQ(digest::sha256(anchored), pin.image_sha256);
        std::vector<std::uint8_t> pinned(pin.size);
        ASSERT_EQ(::pread(pin.file.get(), pinned.data(), pinned.size(), 0), ssize_t(pinned.size()));
        EXPECT_TRUE(pinned == anchored);
    };

    struct Case {
        const char* name;
        std::uint32_t pinned; // node 1 leads, node 2 follows
        bool shrinks;
        std::function<void(node::Node::TransferPin& first)> during;
    } cases[] = {
        {"batches change the follower's pages", 2, false, [&](auto&) { writeSome(); }},
        {"a batch cuts the follower's image", 2, true, [&](auto&) { shrink(); }},
        {"an anchor checkpoints the leader's writes", 1, false,
         [&](auto&) {
             writeSome();
             anchor();
         }},
        {"an anchor's checkpoint cuts the leader's image", 1, true,
         [&](auto&) {
             shrink();
             anchor();
         }},
        {"a rebuild replays the leader's writes into its image", 1, false,
         [&](auto&) {
             writeSome();
             io::LockGuard g(serverOf(1).mutex);
             ASSERT_TRUE(nodeOf(1).resyncImage().ok());
         }},
        {"a second pin starts during the first", 1, false,
         [&](node::Node::TransferPin& first) {
             write("update t set x = 1 where rowid = 1");
             node::Node::TransferPin second;
             std::vector<std::uint8_t> second_anchored;
             pinAndCheck(1, second, second_anchored);
             // The second pin neither finished the first copy nor took its
             // file name.
             EXPECT_NE(std::count(first.copied.begin(), first.copied.end(), false), 0);
             EXPECT_STRNE(first.file_name.data(), second.file_name.data());
             writeSome();
             anchor();
             expectAnchored(1, second, second_anchored);
             io::LockGuard g(serverOf(1).mutex);
             second.close();
             EXPECT_TRUE(fs::exists(dirOf(1) + "/consensus/" + first.file_name.data()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("insert into t select randomblob(600) from t limit 20");
        node::Node::TransferPin pin;
        std::vector<std::uint8_t> anchored;
        pinAndCheck(c.pinned, pin, anchored);
        // The first two pages are in the pin before the image changes, the
        // rest not.
        const std::uint64_t page = pin.anchor.sqlite_page_size;
        {
            io::LockGuard g(serverOf(c.pinned).mutex);
            ASSERT_TRUE(nodeOf(c.pinned).storeTransferPiece(pin, 0, {anchored.data(), 2 * page}).ok());
        }
        c.during(pin);
        ASSERT_NE(image(c.pinned), anchored) << "the image never changed during the copy";
        if (c.shrinks) ASSERT_LT(image(c.pinned).size(), anchored.size());
        expectAnchored(c.pinned, pin, anchored);
        io::LockGuard g(serverOf(c.pinned).mutex);
        EXPECT_FALSE(nodeOf(c.pinned).pinCopying());
        pin.close();
        EXPECT_TRUE(nodeOf(c.pinned).transfer_pins.empty());
    }
}

// An anchor the header cannot carry (a zero page size) is a failed pin:
// nothing is sent, the pin file is gone and the member goes on.
TEST_F(TransferServerTest, AHeaderThatCannotBeEncodedIsAFailedPin) {
    node::Node& a = nodeOf(1);
    ASSERT_TRUE(a.createStateAnchor().ok());
    auto anchor = applied_anchor::select(scratch.rt, a.journal->directory(), a.identity.database_id);
    ASSERT_TRUE(anchor);
    anchor->generation += 1;
    anchor->sqlite_page_size = 0;
    ASSERT_TRUE(applied_anchor::publish(scratch.rt, a.journal->directory(), *anchor).ok());
    EXPECT_TRUE(serve().empty());
    for (const auto& entry : fs::directory_iterator(dirOf(1) + "/consensus"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("transfer-pin")) << entry.path();
    EXPECT_FALSE(serverOf(1).failed);
}

// A crash after a chunk is written or after the staging file is synced
// leaves "current.db" untouched: the reopened standby has its old image.
TEST_F(TransferServerTest, CrashWhileReceivingLeavesTheOldImage) {
    const auto frames = serve();
    const auto before = image(3);
    for (const char* point : {"after_transfer_chunk", "after_transfer_stage"}) {
        SCOPED_TRACE(point);
        auto outcome = support::runChild([&] {
            ::setenv("QUEND_FAILPOINT", point, 1);
            Server::InstallState state;
            (void)receive(frames, state);
            std::_Exit(1);
        });
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 137) << outcome.stderr_text;
        EXPECT_EQ(image(3), before);
    }
    members.erase(3);
    node::OpenOptions o = memberOptions(dirOf(3), 3, {1, 2}, database_id);
    o.role = roles::Role::standby;
    auto reopened = node::Node::open(scratch.rt, o);
    ASSERT_TRUE(reopened.ok()) << errorName(reopened.error());
    auto report = reopened.value()->integrityCheck();
    ASSERT_TRUE(report.ok());
    EXPECT_TRUE(report->ok());
    EXPECT_EQ(reopened.value()->applied_slot, 0u);
}

} // namespace
} // namespace quend::server::testing
