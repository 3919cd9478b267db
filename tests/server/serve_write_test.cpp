// The write operations of a member. Through a real one-member process on a
// Unix socket: the refusals of "exec" in their order, the exact success
// replies of every write operation, replays, SQL errors, and a crash right
// before the reply. In process, on a server around a one-member node, with
// server time driven by hand: the writer gate's order and its time limit,
// the commit wait's outcomes and the error table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "codec/encoding.h"
#include "server/server.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"

namespace quend::server {
namespace {

using support::MemberProcess;
using support::RawClient;

std::string badRequest(const std::string& message) {
    return R"({"ok":false,"error":"bad_request","message":")" + message + R"("})";
}

// A typed-v1 parameter batch of `rows` rows of one integer each.
std::string intRows(std::size_t rows) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows; i++) {
        if (i) out += ',';
        out += R"([{"t":"int","i":)" + std::to_string(i) + "}]";
    }
    return out + "]";
}

std::uint64_t slotOf(const std::string& reply) {
    auto at = reply.find("\"slot\":");
    EXPECT_NE(at, std::string::npos) << reply;
    return at == std::string::npos ? 0 : std::stoull(reply.substr(at + 7));
}

// ---- Through a member process

class ServeWriteTest : public testing::Test {
  protected:
    std::vector<std::string> args(const std::string& socket) {
        return {"--node-id",      "1",         "--dir", dir.pathOf("data"), "--listen",
                "unix:" + socket, "--tick-ms", "10"};
    }

    // A member of the test's one data directory, listening on `socket_name`.
    std::unique_ptr<MemberProcess> start(const std::string& socket_name) {
        std::string socket = dir.pathOf(socket_name);
        auto member = std::make_unique<MemberProcess>(QUEND_SERVE_HOST, args(socket), dir.path(),
                                                      support::Endpoint{socket});
        EXPECT_TRUE(member->waitReady()) << member->out() << member->err();
        return member;
    }

    support::ScratchDir dir;
};

TEST_F(ServeWriteTest, ExecRefusalsInOrder) {
    auto member = start("s.sock");
    RawClient c(member->endpoint());
    ASSERT_TRUE(c.hello());
    const std::string typed = R"({"op":"exec","sql":"insert into t values (?1) ","format":"typed-v1",)";
    struct Case {
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"op":"exec","format":"x","session":1})", badRequest("exec needs sql")},
        {R"({"op":"exec","sql":"x","session":1,"format":"x"})",
         badRequest("session and sequence go together")},
        {R"({"op":"exec","sql":"x","sequence":1})", badRequest("session and sequence go together")},
        {R"({"op":"exec","sql":"x","format":"typed-v2","params":[]})", badRequest("unknown format")},
        {R"({"op":"exec","sql":"x","params":[]})", badRequest("params require format typed-v1")},
        {R"({"op":"exec","sql":"x","params":[],"param_batch":[[]]})",
         badRequest("params require format typed-v1")},
        {R"({"op":"exec","sql":"x","param_batch":[[]]})", badRequest("params require format typed-v1")},
        {typed + R"("params":[],"param_batch":[]})",
         badRequest("params and param_batch are mutually exclusive")},
        {typed + R"("param_batch":[]})", badRequest("param_batch is empty")},
        {typed + R"("param_batch":)" + intRows(1025) + "}",
         badRequest("param_batch exceeds the statement limit")},
        {typed + R"("param_batch":[[{"t":"int","i":1}],[{"t":"int"}]]})", badRequest("invalid params")},
        {typed + R"("params":[{"t":"integer","i":1}]})", badRequest("invalid params")},
        {typed + R"("params":[{"t":"blob","v":"abc"}]})", badRequest("invalid params")},
        {R"({"op":"expire-sessions"})", badRequest("expire-sessions needs retain")},
    };
    for (const Case& k : cases)
        EXPECT_EQ(c.call(k.request), k.reply) << k.request;
}

// Every write operation's reply, byte for byte. A one-member configuration
// chooses its own batch inside the write, so each reply's slot is the next.
TEST_F(ServeWriteTest, SuccessRepliesAreExact) {
    auto member = start("s.sock");
    RawClient c(member->endpoint());
    ASSERT_TRUE(c.hello());

    // A lone voter may spend a slot of its own between two writes (its
    // first anchor is followed by a trim), so slots are checked to rise and
    // are masked in the byte-exact comparison.
    std::uint64_t last_slot = 0;
    auto masked = [&](const std::string& reply) {
        std::smatch m;
        static const std::regex number(R"re("slot":([1-9][0-9]*))re");
        if (!std::regex_search(reply, m, number)) return reply;
        std::uint64_t slot = std::stoull(m[1].str());
        EXPECT_GT(slot, last_slot) << reply;
        last_slot = slot;
        return std::string(m.prefix()) + R"("slot":#)" + std::string(m.suffix());
    };
    auto slot = [](std::uint64_t) { return std::string("#"); };
    std::string created =
        masked(c.call(R"({"op":"exec","sql":"create table t(a integer primary key, b) "})"));
    EXPECT_EQ(created, R"({"ok":true,"changes":0,"slot":)" + slot(0) + R"(,"replayed":false})");
    EXPECT_EQ(
        masked(c.call(R"({"op":"exec","sql":"insert into t(b) values (1); insert into t(b) values (2) "})")),
        R"({"ok":true,"changes":2,"slot":)" + slot(1) + R"(,"replayed":false})");
    EXPECT_EQ(masked(c.call(R"({"op":"exec","sql":"insert into t values (?1, ?2) ","format":"typed-v1",)"
                            R"("params":[{"t":"int","i":70},{"t":"text","v":"x"}]})")),
              R"({"ok":true,"format":"typed-v1","changes":1,"slot":)" + slot(2) +
                  R"(,"replayed":false,"last_insert_rowid":70})");
    // No insert, no rowid; "params" absent is an empty list.
    EXPECT_EQ(masked(c.call(R"({"op":"exec","sql":"update t set b = 0","format":"typed-v1"})")),
              R"({"ok":true,"format":"typed-v1","changes":3,"slot":)" + slot(3) + R"(,"replayed":false})");
    // 1024 rows are one batch; 1025 are refused and write nothing.
    EXPECT_EQ(masked(c.call(
                  R"({"op":"exec","sql":"insert into t(b) values (?1) ","format":"typed-v1","param_batch":)" +
                  intRows(1024) + "}")),
              R"({"ok":true,"format":"typed-v1","changes":1024,"slot":)" + slot(4) + R"(,"replayed":false})");
    EXPECT_EQ(
        c.call(R"({"op":"exec","sql":"insert into t(b) values (?1) ","format":"typed-v1","param_batch":)" +
               intRows(1025) + "}"),
        badRequest("param_batch exceeds the statement limit"));
    EXPECT_EQ(masked(c.call(R"({"op":"exec","sql":"update t set b = b"})")),
              R"({"ok":true,"changes":1027,"slot":)" + slot(5) + R"(,"replayed":false})");

    EXPECT_EQ(c.call(R"({"op":"session"})"), R"({"ok":true,"session_id":1})");
    EXPECT_EQ(
        masked(c.call(R"({"op":"exec","sql":"insert into t(b) values ('s') ","session":1,"sequence":1})")),
        R"({"ok":true,"changes":1,"slot":)" + slot(7) + R"(,"replayed":false})");
    // The retry gets the stored result back: slot 0, nothing run again.
    EXPECT_EQ(c.call(R"({"op":"exec","sql":"insert into t(b) values ('s') ","session":1,"sequence":1})"),
              R"({"ok":true,"changes":1,"slot":0,"replayed":true})");
    EXPECT_EQ(c.call(R"({"op":"exec","sql":"insert into t(b) values ('s') ","session":1,"sequence":1,)"
                     R"("format":"typed-v1"})"),
              R"({"ok":true,"format":"typed-v1","changes":1,"slot":0,"replayed":true})");
    EXPECT_EQ(c.call(R"({"op":"exec","sql":"insert into t(b) values ('s') ","session":1,"sequence":3})"),
              R"({"ok":false,"error":"session","message":"SequenceGap"})");
    EXPECT_EQ(c.call(R"({"op":"exec","sql":"insert into t(b) values ('s') ","session":9,"sequence":1})"),
              R"({"ok":false,"error":"session","message":"UnknownSession"})");
    EXPECT_EQ(masked(c.call(R"({"op":"exec","sql":"update t set b = b"})")),
              R"({"ok":true,"changes":1028,"slot":)" + slot(8) + R"(,"replayed":false})");

    EXPECT_EQ(masked(c.call(R"({"op":"enable-search-feature"})")),
              R"({"ok":true,"slot":)" + slot(9) + R"(,"search_feature_version":1})");
    // Session 1 was the last to use a sequence: nothing is older than that.
    EXPECT_EQ(c.call(R"({"op":"expire-sessions","retain":0})"), R"({"ok":true,"expired":0})");
    EXPECT_EQ(c.call(R"({"op":"session"})"), R"({"ok":true,"session_id":2})");
    EXPECT_EQ(c.call(R"({"op":"expire-sessions","retain":0})"), R"({"ok":true,"expired":1})");
    EXPECT_EQ(c.call(R"({"op":"exec","sql":"insert into t(b) values ('s') ","session":1,"sequence":2})"),
              R"({"ok":false,"error":"session","message":"UnknownSession"})");

    EXPECT_EQ(c.call(R"({"op":"exec","sql":"insert into nowhere values (1) "})"),
              R"({"ok":false,"error":"sql","message":"no such table: nowhere"})");
    EXPECT_EQ(c.call(R"({"op":"exec","sql":"insert into t values (70, 0) ","format":"typed-v1"})"),
              R"({"ok":false,"error":"sql","message":"UNIQUE constraint failed: t.a"})");
}

// Requests are read where they arrive, strings unescaped in place: large
// texts, blobs and SQL, escapes and many small values come back exactly.
TEST_F(ServeWriteTest, LargeValuesRoundTripExactly) {
    auto member = start("s.sock");
    RawClient c(member->endpoint());
    ASSERT_TRUE(c.hello());
    ASSERT_EQ(c.call(R"x({"op":"exec","sql":"create table t(k integer primary key, a, b)"})x")
                  .rfind(R"({"ok":true)", 0),
              0u);

    // A 3 MiB text with every escape, a character beyond the BMP and a NUL;
    // the same text as written back (UTF-8 raw, control bytes escaped).
    std::string escaped, expected_text;
    while (escaped.size() < (std::size_t(3) << 20)) {
        escaped += R"(plain \"q\" \\ \/ \n\t \u00e9 \ud83d\ude00 \u0000 )";
        expected_text += "plain \"q\" \\ / \n\t \xc3\xa9 \xf0\x9f\x98\x80 " + std::string(1, '\0') + " ";
    }
    std::vector<std::uint8_t> blob(std::size_t(2) << 20);
    for (std::size_t i = 0; i < blob.size(); i++)
        blob[i] = std::uint8_t(i * 251 + (i >> 11));
    std::string b64(encoding::base64EncodedSize(blob.size()), '\0');
    encoding::base64Encode(blob, {b64.data(), b64.size()});
    std::string literal(std::size_t(2) << 20, 'x');
    for (std::size_t i = 0; i < literal.size(); i += 1000)
        literal[i] = '\'';

    std::string reply =
        c.call(R"x({"op":"exec","sql":"insert into t values (1, ?1, ?2)","format":"typed-v1",)x"
               R"("params":[{"t":"text","v":")" +
               escaped + R"("},{"t":"blob","v":")" + b64 + R"("}]})");
    EXPECT_EQ(reply.rfind(R"({"ok":true)", 0), 0u) << reply.substr(0, 200);
    // A long SQL text: its quotes doubled inside the literal.
    std::string doubled;
    for (char ch : literal)
        doubled += ch == '\'' ? std::string("''") : std::string(1, ch);
    reply = c.call(R"({"op":"exec","sql":"insert into t values (2, ')" + doubled + R"x(', null)"})x");
    EXPECT_EQ(reply.rfind(R"({"ok":true)", 0), 0u) << reply.substr(0, 200);
    // 1024 rows of 64 small values each, in one batch.
    std::string placeholders = "(?)";
    for (int i = 1; i < 64; i++)
        placeholders += ",(?)";
    std::string rows = "[";
    for (int r = 0; r < 1024; r++) {
        rows += r ? ",[" : "[";
        for (int i = 0; i < 64; i++)
            rows += (i ? "," : "") + std::string(R"({"t":"int","i":)") + std::to_string(r * 64 + i) + "}";
        rows += "]";
    }
    rows += "]";
    reply = c.call(R"x({"op":"exec","sql":"insert into t(a) values )x" + placeholders +
                   R"(","format":"typed-v1","param_batch":)" + rows + "}");
    EXPECT_EQ(reply.rfind(R"({"ok":true,"format":"typed-v1","changes":65536,)", 0), 0u)
        << reply.substr(0, 200);

    JsonBuffer expected;
    expected.append(R"({"ok":true,"format":"typed-v1","columns":["a","b"],"rows":[[)");
    ASSERT_TRUE(writeTypedCell(expected, prepared::Value::ofText(expected_text)).ok());
    expected.push(',');
    ASSERT_TRUE(writeTypedCell(expected, prepared::Value::ofBlob(blob)).ok());
    expected.append("],[");
    ASSERT_TRUE(writeTypedCell(expected, prepared::Value::ofText(literal)).ok());
    expected.append(R"(,null]],"level":"linearizable"})");
    reply =
        c.call(R"({"op":"query","sql":"select a, b from t where k <= 2 order by k","format":"typed-v1"})");
    EXPECT_TRUE(reply == expected.text()) << reply.substr(0, 200);
    EXPECT_EQ(c.call(R"x({"op":"query","sql":"select count(*), sum(a) from t where k > 2"})x"),
              R"x({"ok":true,"columns":["count(*)","sum(a)"],"rows":[["65536","2147450880"]],)x"
              R"("level":"linearizable"})");
}

// The reply's fail point sits after the write is durable: a member killed
// there has the row after a restart.
TEST_F(ServeWriteTest, CrashBeforeTheReplyKeepsTheWrite) {
    {
        auto warm = start("a.sock");
        RawClient c(warm->endpoint());
        ASSERT_TRUE(c.hello());
        ASSERT_EQ(c.call(R"({"op":"exec","sql":"create table t(a) "})").substr(0, 11), R"({"ok":true,)");
        EXPECT_EQ(c.call(R"({"op":"stop"})"), R"({"ok":true})");
        ASSERT_EQ(warm->waitExit(), 0);
    }
    ::setenv("QUEND_FAILPOINT", "before_client_reply", 1);
    auto crashing = start("b.sock");
    ::unsetenv("QUEND_FAILPOINT");
    {
        RawClient c(crashing->endpoint());
        ASSERT_TRUE(c.hello());
        EXPECT_EQ(c.call(R"({"op":"exec","sql":"insert into t values (1) "})"), "");
    }
    ASSERT_EQ(crashing->waitExit(), 137);
    EXPECT_TRUE(support::contains(crashing->err(), "quend: failpoint 'before_client_reply' hit\n"));

    auto member = start("c.sock");
    RawClient c(member->endpoint());
    ASSERT_TRUE(c.hello());
    EXPECT_EQ(c.call(R"({"op":"exec","sql":"update t set a = a"})").substr(0, 22),
              R"({"ok":true,"changes":1)");
}

// ---- In process

// A server around a one-member node, without threads of its own: the test
// is the tick thread, advancing `tick_count` and waking waiters by hand.
class WriteGateTest : public testing::Test {
  protected:
    void SetUp() override {
        options.node_id = 1;
        options.directory = data;
        options.tick_ms = 25;
        node::OpenOptions o;
        o.directory = data;
        o.node_id = 1;
        o.members = members;
        o.database_id = 0x77;
        auto n = node::Node::open(scratch.rt, o);
        ASSERT_TRUE(n.ok()) << errorName(n.error());
        server = std::make_unique<Server>(scratch.rt, options, std::move(n.value()));
        auto g = buildMemberGeneration(*server->node, options.memberList());
        ASSERT_TRUE(g.ok());
        generation = std::make_unique<MemberGeneration>(g.value());
        server->membership_.store(generation.get());
    }

    std::string call(const std::string& request) {
        JsonBuffer out;
        auto bytes = reinterpret_cast<const std::uint8_t*>(request.data());
        Status s = server->dispatch({bytes, request.size()}, Principal{}, out);
        EXPECT_TRUE(s.ok()) << errorName(s.error());
        return std::string(out.text());
    }

    std::size_t queued() {
        io::LockGuard g(server->mutex);
        std::size_t n = 0;
        for (auto* t = server->writer_queue_head; t && n < 100; t = t->next)
            n++;
        return n;
    }

    // Waits (at most 10 s, stretched) until `n` writers are queued.
    void waitQueued(std::size_t n) {
        support::waitFor(
            std::chrono::seconds(10), [&] { return queued() == n; }, std::chrono::milliseconds(5));
        ASSERT_EQ(queued(), n);
    }

    void setTick(std::uint64_t tick) {
        io::LockGuard g(server->mutex);
        server->tick_count = tick;
        server->wakeWaiters();
    }

    void holdGate() {
        io::LockGuard g(server->mutex);
        ASSERT_TRUE(server->acquireWriterGate(server->tick_count).ok());
    }

    void releaseGate() {
        io::LockGuard g(server->mutex);
        server->releaseWriterGate();
    }

    support::ScratchDir scratch;
    std::string data = scratch.pathOf("data");
    std::vector<std::uint32_t> members; // none: this node alone
    server_options::ServeOptions options;
    std::unique_ptr<MemberGeneration> generation;
    std::unique_ptr<Server> server;
};

// Writers are granted in arrival order; the gate passes straight from the
// holder to the oldest ticket, so a newcomer finds it taken.
TEST_F(WriteGateTest, GrantsFollowArrival) {
    holdGate();
    std::vector<int> grants;
    auto writer = [&](int id) {
        io::LockGuard g(server->mutex);
        if (!server->acquireWriterGate(server->tick_count).ok()) return;
        grants.push_back(id);
        server->releaseWriterGate();
    };
    std::thread first(writer, 1);
    waitQueued(1);
    std::thread second(writer, 2);
    waitQueued(2);
    std::thread third(writer, 3);
    waitQueued(3);
    {
        io::LockGuard g(server->mutex);
        server->releaseWriterGate();
        // The first is unlinked and granted before it even wakes.
        EXPECT_TRUE(server->writer_gate_busy);
        ASSERT_TRUE(server->writer_queue_head);
        EXPECT_FALSE(server->writer_queue_head->granted);
        EXPECT_EQ(server->writer_queue_head->next, server->writer_queue_tail);
    }
    first.join(), second.join(), third.join();
    EXPECT_EQ(grants, (std::vector<int>{1, 2, 3}));
    io::LockGuard g(server->mutex);
    EXPECT_FALSE(server->writer_gate_busy);
    EXPECT_EQ(server->writer_queue_head, nullptr);
    EXPECT_EQ(server->writer_queue_tail, nullptr);
}

// A ticket past 10 s of ticks leaves the queue; the one behind it, younger,
// keeps its place and is granted next. Exactly 10 s is not past the limit.
TEST_F(WriteGateTest, QueuedTimeOutLeavesTheOthersInPlace) {
    holdGate();
    std::vector<std::pair<int, Error>> outcomes;
    std::vector<int> grants;
    auto writer = [&](int id) {
        io::LockGuard g(server->mutex);
        Status s = server->acquireWriterGate(server->tick_count);
        if (!s.ok()) {
            outcomes.emplace_back(id, s.error());
            return;
        }
        grants.push_back(id);
        server->releaseWriterGate();
    };
    std::thread old_writer(writer, 1);
    waitQueued(1);
    setTick(300);
    std::thread young_writer(writer, 2);
    waitQueued(2);
    setTick(400); // 10000 ms for the first: not yet over
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(queued(), 2u);
    setTick(401);
    old_writer.join();
    EXPECT_EQ(queued(), 1u);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], std::make_pair(1, Error::OpTimeoutQueued));
    releaseGate();
    young_writer.join();
    EXPECT_EQ(grants, std::vector<int>{2});
}

TEST_F(WriteGateTest, StoppingServerAnswersQueuedWritersUnavailable) {
    holdGate();
    Status outcome = okStatus();
    std::thread writer([&] {
        io::LockGuard g(server->mutex);
        outcome = server->acquireWriterGate(server->tick_count);
    });
    waitQueued(1);
    {
        io::LockGuard g(server->mutex);
        server->shutdown_flag.store(true);
        server->wakeWaiters();
    }
    writer.join();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), Error::Unavailable);
    EXPECT_EQ(queued(), 0u);
}

// An "exec" queued past the limit gets the fixed reply and never runs.
TEST_F(WriteGateTest, QueuedExecAnswersTheFixedTimeout) {
    EXPECT_EQ(call(R"({"op":"exec","sql":"create table t(a) "})").substr(0, 11), R"({"ok":true,)");
    const std::uint64_t applied = server->node->applied_slot;
    holdGate();
    std::string reply;
    std::thread writer([&] { reply = call(R"({"op":"exec","sql":"insert into t values (1) "})"); });
    waitQueued(1);
    setTick(401);
    writer.join();
    EXPECT_EQ(reply, R"({"ok":false,"error":"timeout","queued":true,)"
                     R"("message":"write queue wait expired before execution"})");
    releaseGate();
    EXPECT_EQ(server->node->applied_slot, applied);
    EXPECT_EQ(call(R"({"op":"exec","sql":"update t set a = a"})").substr(0, 22), R"({"ok":true,"changes":0)");
}

// What the commit wait answers for each way it can end; the failure comes
// last, since a failed server stays failed.
TEST_F(WriteGateTest, CommitWaitOutcomes) {
    using server_waiters::WriteOutcome;
    using Change = std::function<void(server_waiters::WriteWaiter&)>;
    struct Case {
        const char* name;
        std::vector<Change> changes; // each on another thread, under the lock, then a wake
        std::optional<Error> expected;
    };
    auto commit = [](auto& w) { w.outcome = WriteOutcome::committed; };
    auto tick = [this](std::uint64_t t) { return [this, t](auto&) { server->tick_count = t; }; };
    const Case cases[] = {
        {"committed", {commit}, std::nullopt},
        {"conflict", {[](auto& w) { w.outcome = WriteOutcome::conflict; }}, Error::Ambiguous},
        {"exactly ten seconds, then committed", {tick(400), commit}, std::nullopt},
        {"past ten seconds", {tick(401)}, Error::OpTimeout},
        {"failed", {[this](auto&) { server->failLocked(Error::StorageFailed); }}, Error::Ambiguous},
    };
    for (const Case& k : cases) {
        server_waiters::WriteWaiter waiter;
        std::thread other([&] {
            for (const Change& change : k.changes) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                io::LockGuard g(server->mutex);
                change(waiter);
                server->wakeWaiters();
            }
        });
        Status s = okStatus();
        {
            io::LockGuard g(server->mutex);
            server->tick_count = 0;
            server->write_waiter = &waiter;
            s = waiter.awaitOutcome(*server, 0);
            server->write_waiter = nullptr;
        }
        other.join();
        const std::optional<Error> got = s.ok() ? std::nullopt : std::optional<Error>(s.error());
        EXPECT_EQ(got, k.expected) << k.name;
    }
}

// Once the pump leaves no batch of a write pending, the write succeeded only
// when its own batch is the one applied at its slot.
TEST_F(WriteGateTest, SettledWriteNeedsItsOwnBatchAtItsSlot) {
    const std::uint64_t slot = slotOf(call(R"({"op":"exec","sql":"create table t(a) "})"));
    io::LockGuard g(server->mutex);
    const U128 own = server->node->last_batch_id;
    struct Case {
        const char* name;
        std::optional<U128> proposed;
        std::uint64_t slot;
        bool committed;
    };
    const Case cases[] = {
        {"its own batch", own, slot, true},
        {"another batch took the slot", own + 1, slot, false},
        {"the slot is not applied", own, slot + 1, false},
        {"applied inside the write", std::nullopt, slot, true},
    };
    for (const Case& k : cases)
        EXPECT_EQ(server->settledWriteOutcome(k.proposed, k.slot).ok(), k.committed) << k.name;
}

// The error table, row by row, after the mutex is released.
TEST_F(WriteGateTest, WriteErrorTable) {
    struct Case {
        Error error;
        std::string reply;
    };
    auto row = [](const char* code, const char* message) {
        return std::string(R"({"ok":false,"error":")") + code + R"(","message":")" + message + R"("})";
    };
    const Case cases[] = {
        {Error::Unavailable, row("unavailable", "node unavailable")},
        {Error::StorageFailed, row("unavailable", "durable storage failed; node stopped")},
        {Error::RecoveryRetentionExceeded,
         row("unavailable", "journal storage ceiling reached; awaiting trim or capacity")},
        {Error::LogSealed, row("retry", "membership change in progress")},
        {Error::LeaderNotReady, row("retry", "leader is still applying inherited slots")},
        {Error::LeaderCatchingUp, row("retry", "leader is still applying inherited slots")},
        {Error::TransactionTooLarge, row("too_large", "transaction payload exceeds the 64 MiB wire limit")},
        {Error::NotLeader, R"({"ok":false,"error":"not_leader","leader":null})"},
        {Error::UnknownSession, row("session", "UnknownSession")},
        {Error::SequenceGap, row("session", "SequenceGap")},
        {Error::ResultExpired, row("session", "ResultExpired")},
        {Error::Ambiguous, row("ambiguous", "write fate unknown; retry idempotently")},
        {Error::OpTimeout, row("timeout", "operation timed out")},
        {Error::OpTimeoutQueued, R"({"ok":false,"error":"timeout","queued":true,)"
                                 R"("message":"write queue wait expired before execution"})"},
        {Error::WriteInFlight, row("internal", "WriteInFlight")},
        {Error::RoleCannotWrite, row("internal", "RoleCannotWrite")},
        // Found before the write could run: refusals a client settles on.
        {Error::ParameterCountMismatch, row("bad_request", "ParameterCountMismatch")},
        {Error::SqliteMisuse, row("bad_request", "the SQL text holds no statement")},
        {Error::StatementTooLong, row("bad_request", "StatementTooLong")},
        {Error::CaptureContractViolated, row("bad_request", "CaptureContractViolated")},
    };
    for (const Case& k : cases) {
        JsonBuffer out;
        ASSERT_TRUE(server->writeWriteError(out, k.error).ok()) << errorName(k.error);
        EXPECT_EQ(out.text(), k.reply) << errorName(k.error);
    }
}

// The SQL text is what the node saved, else the connection's message, else
// a fixed text; cut to 512 bytes, never inside a character.
TEST_F(WriteGateTest, SqlErrorText) {
    auto reply = [&](Error e) {
        JsonBuffer out;
        EXPECT_TRUE(server->writeWriteError(out, e).ok());
        return std::string(out.text());
    };
    {
        io::LockGuard g(server->mutex);
        server->node->saveMessage(std::string(511, 'a') + "\xc3\xa9", 1);
    }
    EXPECT_EQ(reply(Error::SqliteError),
              R"({"ok":false,"error":"sql","message":")" + std::string(511, 'a') + "\"}");
    {
        io::LockGuard g(server->mutex);
        server->node->saveMessage(std::string(510, 'a') + "\xc3\xa9", 1);
    }
    EXPECT_EQ(reply(Error::SqliteBusy),
              R"({"ok":false,"error":"sql","message":")" + std::string(510, 'a') + "\xc3\xa9\"}");
    // Each invalid sequence is one U+FFFD: a lone lead byte, a lead byte with
    // the continuation it had, a stray continuation.
    {
        io::LockGuard g(server->mutex);
        server->node->saveMessage("near \"\xc3\": \xe2\x82 x\x80", 1);
    }
    EXPECT_EQ(reply(Error::SqliteError), "{\"ok\":false,\"error\":\"sql\",\"message\":\"near "
                                         "\\\"\xef\xbf\xbd\\\": \xef\xbf\xbd x\xef\xbf\xbd\"}");
    {
        io::LockGuard g(server->mutex);
        server->node->saved_error_len = 0;
        server->node->closeLiveDatabase();
    }
    EXPECT_EQ(reply(Error::SqliteError),
              R"({"ok":false,"error":"sql","message":"no live database connection"})");
    // Text read when the write failed wins over what the node holds later.
    Server::SqlErrorText earlier;
    earlier.len = 3;
    std::copy_n("bad", 3, earlier.bytes.data());
    JsonBuffer out;
    ASSERT_TRUE(server->writeWriteError(out, Error::SqliteError, &earlier).ok());
    EXPECT_EQ(out.text(), R"({"ok":false,"error":"sql","message":"bad"})");
}

// A statement the caller got wrong is refused as such, in both formats and
// with a session, and leaves nothing behind that holds up the next write.
// An SQL error that echoes bytes that are not UTF-8 stays an SQL error.
TEST_F(WriteGateTest, CallerMistakesAreRefusedAsSuch) {
    ASSERT_EQ(call(R"({"op":"exec","sql":"create table t(a) "})").substr(0, 11), R"({"ok":true,)");
    ASSERT_EQ(call(R"({"op":"session"})"), R"({"ok":true,"session_id":1})");
    const std::string count_mismatch =
        R"({"ok":false,"error":"bad_request","message":"ParameterCountMismatch"})";
    const std::string no_statement =
        R"({"ok":false,"error":"bad_request","message":"the SQL text holds no statement"})";
    const std::string one_value = R"j(insert into t values (?)",)j";
    const std::string typed = R"("format":"typed-v1")";
    const std::string session = R"(,"session":1,"sequence":1)";
    struct Case {
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {R"({"op":"exec","sql":")" + one_value + typed + "}", count_mismatch},
        {R"({"op":"exec","sql":")" + one_value + typed + session + "}", count_mismatch},
        {R"({"op":"exec","sql":")" + one_value + R"("param_batch":[[]],)" + typed + "}", count_mismatch},
        {R"({"op":"exec","sql":"select 1","params":[{"t":"int","i":1}],)" + typed + "}", count_mismatch},
        {R"({"op":"exec","sql":"  ",)" + typed + "}", no_statement},
        {R"({"op":"exec","sql":"-- nothing",)" + typed + session + "}", no_statement},
        {R"j({"op":"exec","sql":"insert into t values (json_extract('{}', cast(x'24c3' as text)))"})j",
         "{\"ok\":false,\"error\":\"sql\",\"message\":\"bad JSON path: '$\xef\xbf\xbd'\"}"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(call(k.request), k.reply) << k.request;
    // Sequence 1 is still the session's next: none of the above ran.
    EXPECT_EQ(call(R"({"op":"exec","sql":"insert into t values (1) ")" + session + "}").substr(0, 22),
              R"({"ok":true,"changes":1)");
}

// A statement that never ends is cut at the member's time limit and
// answered as SQL (a write certainly did not happen); the member's next
// write runs. Cut by the host's stop instead, it answers "unavailable".
TEST_F(WriteGateTest, EndlessStatementAnswersTheTimeLimit) {
    std::atomic<bool> host_stop{false};
    server->node->statement_bounds.time_limit_ms = 100;
    server->node->statement_bounds.stop = &host_stop;
    const std::string endless =
        R"({"op":"exec","sql":"with recursive c(x) as (select 1 union all select x + 1 from c) )"
        R"(select count(*) from c"})";
    std::string endless_query = endless;
    endless_query.replace(endless_query.find("exec"), 4, "query");
    EXPECT_EQ(call(endless),
              R"({"ok":false,"error":"sql","message":"statement exceeded the time limit of 100 ms"})");
    EXPECT_EQ(call(endless_query),
              R"({"ok":false,"error":"sql","message":"query exceeded the SQLite VM budget"})");
    EXPECT_EQ(call(R"({"op":"exec","sql":"create table t(a) "})").substr(0, 22), R"({"ok":true,"changes":0)");
    host_stop = true;
    for (const std::string& request : {endless, endless_query})
        EXPECT_EQ(call(request), R"({"ok":false,"error":"unavailable","message":"node unavailable"})")
            << request;
}

// One voter of two that has heard from nobody: no leader, no image yet.
class FollowerWriteTest : public WriteGateTest {
  protected:
    FollowerWriteTest() { members = {1, 2}; }
};

// Every write operation of a member that does not lead answers "not_leader"
// and writes nothing, the bootstrap of the internal tables included.
TEST_F(FollowerWriteTest, EveryWriteAnswersNotLeader) {
    const std::string not_leader = R"({"ok":false,"error":"not_leader","leader":null})";
    for (const char* request :
         {R"({"op":"exec","sql":"create table t(a) "})", R"({"op":"session"})",
          R"({"op":"enable-search-feature"})", R"({"op":"expire-sessions","retain":1})"})
        EXPECT_EQ(call(request), not_leader) << request;
    EXPECT_EQ(server->node->applied_slot, 0u);
}

} // namespace
} // namespace quend::server
