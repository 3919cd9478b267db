// The read and maintenance operations of a one-member cluster, byte for
// byte over a raw client: "query" and "search" at their levels and with
// every read error, "wait", "anchor", "integrity", "hash" and the test
// controls. The damaged chain and a member that does not serve reads are
// set up on a server in the test's own process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "codec/digest.h"
#include "codec/encoding.h"
#include "node/node.h"
#include "storage/chain.h"
#include "support/in_process_server.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"

namespace quend::server {
namespace {

using support::MemberProcess;
using support::RawClient;

// One request sent verbatim over the raw client and the exact reply text it must get back;
// `expectAll` compares the two byte for byte.
struct Exchange {
    std::string request;
    std::string reply;
};

// The value of a numeric member of a flat reply, as text.
std::string member(const std::string& reply, const std::string& name) {
    // The key carries both quotes and the colon, so a name that only ends another key does not
    // match it. For example, "slot" does not match inside "applied_slot":.
    const std::string key = "\"" + name + "\":";
    std::size_t at = reply.find(key);
    // An absent member yields an empty string. Callers check for that, as the ASSERT_FALSE on
    // `applied` does.
    if (at == std::string::npos) return "";
    at += key.size();
    // The value runs to the next comma or closing brace, so this only works for flat values. For
    // `{"ok":true,"applied_slot":5}` and "applied_slot" it returns "5". A string value keeps its
    // quotes, which is why the "chain" value is later cut with substr(1, 64).
    std::size_t end = reply.find_first_of(",}", at);
    return reply.substr(at, end - at);
}

// Each test gets a fresh scratch directory. SetUp fills its data directory once, and `start` then
// runs member processes against it.
class ServeReadTest : public testing::Test {
  protected:
    // The node is opened in this process with the same directory, single membership and node id
    // that `start` passes to the member. The tables are therefore already applied when a member
    // starts.
    void SetUp() override {
        io::Runtime rt;
        node::OpenOptions o;
        o.directory = data();
        o.members = {1};
        o.node_id = 1;
        // Assertions inside SetUp only end SetUp. gtest then skips the test body.
        auto opened = node::Node::open(rt, o);
        ASSERT_TRUE(opened.ok()) << errorName(opened.error());
        node::Node& n = *opened.value();
        for (const char* sql :
             {"create table t(id integer primary key, v text)",
              "insert into t(v) values ('a'), (null), ('c')", "create table ty(i, r, t, b)",
              "insert into ty values (7, 1.5, 'x', x'00ff')", "create virtual table f using fts5(body)",
              "insert into f(rowid, body) values (1, 'hello world'), (2, 'other')",
              // Text and a column name that are not UTF-8, as a local
              // database may well hold them.
              "create table odd_text(v text)", "insert into odd_text values (cast(x'c3' as text))",
              "create table odd_name(\"\xc3\" text)", "insert into odd_name values ('x')"})
            ASSERT_TRUE(n.exec(sql).ok()) << sql << ": " << n.savedError();
        // The node is closed before any member process opens the same directory.
        n.close();
    }

    std::string data() const { return dir.pathOf("data"); }

    // Each call starts another member on the same data directory. `extra` flags are appended after
    // the fixed ones.
    std::unique_ptr<MemberProcess> start(std::vector<std::string> extra) {
        // A member killed on its way out leaves its socket file behind.
        std::string socket = dir.pathOf("s" + std::to_string(started++) + ".sock");
        // The member listens on a unix socket path inside the scratch directory. The test's
        // RawClient reaches it through `m->endpoint()`.
        std::vector<std::string> args = {"--node-id", "1", "--dir", data(), "--listen", "unix:" + socket};
        args.insert(args.end(), extra.begin(), extra.end());
        auto m =
            std::make_unique<MemberProcess>(QUEND_SERVE_HOST, args, dir.path(), support::Endpoint{socket});
        // EXPECT rather than ASSERT, since this function returns a value. A member that never gets
        // ready is still returned, with its output printed.
        EXPECT_TRUE(m->waitReady()) << m->out() << m->err();
        return m;
    }

    // Every request goes over the same connection, in table order. A failing row names its
    // request, and the remaining rows still run.
    void expectAll(RawClient& client, const std::vector<Exchange>& table) {
        for (const Exchange& e : table)
            EXPECT_EQ(client.call(e.request), e.reply) << e.request;
    }

    support::ScratchDir dir;
    // Counts starts within one test, so each member gets a socket path of its own.
    int started = 0;
};

TEST_F(ServeReadTest, QueryReplies) {
    // These limits drive the error rows below. Four rows exceed 3. zeroblob(2000) exceeds 1000
    // bytes. The unbounded recursive CTE runs past 100000 VM steps.
    auto m = start({"--max-query-rows", "3", "--max-query-bytes", "1000", "--max-query-vm-steps", "100000"});
    RawClient client(m->endpoint());
    ASSERT_TRUE(client.hello());
    // In the untyped format, integers come back as JSON strings and a SQL NULL as JSON null.
    const std::string rows = R"("columns":["id","v"],"rows":[["1","a"],["2",null],["3","c"]])";
    // "select 1" is 8 bytes, so this text is exactly 1048576 bytes, the 1 MiB limit, and is
    // accepted. The row after it adds one more space, giving 1048577 bytes, and is refused as
    // too_large.
    const std::string padded = "select 1" + std::string(1048576 - 8, ' ');
    // The rows with no level default to "linearizable". freshness_ms is only accepted with level
    // "any".
    expectAll(
        client,
        {
            {R"({"op":"query","sql":"select id, v from t"})",
             R"({"ok":true,)" + rows + R"(,"level":"linearizable"})"},
            {R"({"op":"query","sql":"select id, v from t","level":"leader"})",
             R"({"ok":true,)" + rows + R"(,"level":"leader"})"},
            {R"({"op":"query","sql":"select id, v from t","level":"any","freshness_ms":1})",
             R"({"ok":true,)" + rows + R"(,"level":"any"})"},
            {R"({"op":"query","sql":"select 1","level":"leader","freshness_ms":1})",
             R"({"ok":false,"error":"bad_request","message":"freshness_ms requires level any"})"},
            {R"({"op":"query","sql":"select 1","level":"all"})",
             R"({"ok":false,"error":"bad_request","message":"unknown level"})"},
            {R"({"op":"query"})", R"({"ok":false,"error":"bad_request","message":"query needs sql"})"},
            {R"({"op":"query","sql":")" + padded + R"("})",
             R"({"ok":true,"columns":["1"],"rows":[["1"]],"level":"linearizable"})"},
            {R"({"op":"query","sql":")" + padded + R"( "})",
             R"({"ok":false,"error":"too_large","message":"query SQL exceeds 1 MiB"})"},
            {R"({"op":"query","sql":"select i, r, t, b from ty","format":"typed-v1"})",
             R"({"ok":true,"format":"typed-v1","columns":["i","r","t","b"],)"
             R"("rows":[[{"t":"i","i":7},{"t":"r","r":1.5},{"t":"t","v":"x"},{"t":"b","v":"AP8="}]],)"
             R"("level":"linearizable"})"},
            {R"({"op":"query","sql":"select ?1","format":"typed-v1","params":[{"t":"blob","v":"AP8="}]})",
             R"({"ok":true,"format":"typed-v1","columns":["?1"],"rows":[[{"t":"b","v":"AP8="}]],)"
             R"("level":"linearizable"})"},
            {R"({"op":"query","sql":"select ?1","params":[{"t":"int","i":1}]})",
             R"({"ok":false,"error":"bad_request","message":"params require format typed-v1"})"},
            {R"({"op":"query","sql":"select ?1","format":"typed-v1","params":[{"t":"int"}]})",
             R"({"ok":false,"error":"bad_request","message":"invalid params"})"},
            {R"({"op":"query","sql":"select 1","format":"typed-v2"})",
             R"({"ok":false,"error":"bad_request","message":"unknown format"})"},
            // Every row of the read error table.
            {R"j({"op":"query","sql":"with recursive c(i) as (select 1 union all select i + 1 from c) select count(*) from c"})j",
             R"({"ok":false,"error":"sql","message":"query exceeded the SQLite VM budget"})"},
            {R"j({"op":"query","sql":"create table u(x)"})j",
             R"({"ok":false,"error":"sql","message":"statement is not read-only; use exec"})"},
            {R"j({"op":"query","sql":"select zeroblob(2000)"})j",
             R"({"ok":false,"error":"sql","message":"query exceeded the remote byte limit"})"},
            {R"({"op":"query","sql":"select 1 union all select 2 union all select 3 union all select 4"})",
             R"({"ok":false,"error":"sql","message":"query exceeded the remote row limit"})"},
            {R"({"op":"query","sql":"select * from nowhere"})",
             R"({"ok":false,"error":"sql","message":"no such table: nowhere"})"},
        });
}

// JSON carries only UTF-8: a result that is not is refused with a read
// error that names the column, and the typed format sends such a text as a
// blob. An SQL error that echoes such bytes stays the SQL error.
TEST_F(ServeReadTest, ResultsThatAreNotUtf8) {
    // No limits are passed here, unlike QueryReplies.
    auto m = start({});
    RawClient client(m->endpoint());
    ASSERT_TRUE(client.hello());
    // Replaces the closing brace of a request, adding the typed format to it.
    const std::string typed = R"(,"format":"typed-v1"})";
    const std::string cell_refused =
        R"({"ok":false,"error":"sql","message":"column \"v\" is not valid UTF-8 and cannot be written as )"
        R"(JSON; select hex(v), or cast(v as blob) with format typed-v1, to read its bytes"})";
    const std::string name_refused =
        R"({"ok":false,"error":"sql","message":"the name of column 1 is not valid UTF-8 and cannot be )"
        R"(written as JSON; name the column with \"as\""})";
    // The same text value is refused untyped but comes back as a blob cell in typed-v1. A bad
    // column name is refused in both formats.
    expectAll(client,
              {
                  {R"({"op":"query","sql":"select v from odd_text"})", cell_refused},
                  {R"({"op":"query","sql":"select v from odd_text")" + typed,
                   R"({"ok":true,"format":"typed-v1","columns":["v"],"rows":[[{"t":"b","v":"ww=="}]],)"
                   R"("level":"linearizable"})"},
                  {R"({"op":"query","sql":"select * from odd_name","level":"any"})", name_refused},
                  {R"({"op":"query","sql":"select * from odd_name")" + typed, name_refused},
                  {R"j({"op":"query","sql":"select json_extract('{}', cast(x'24c3' as text))"})j",
                   "{\"ok\":false,\"error\":\"sql\",\"message\":\"bad JSON path: '$\xef\xbf\xbd'\"}"},
              });
    // The connection goes on serving.
    EXPECT_EQ(client.call(R"({"op":"query","sql":"select hex(v) from odd_text"})"),
              R"j({"ok":true,"columns":["hex(v)"],"rows":[["C3"]],"level":"linearizable"})j");
}

TEST_F(ServeReadTest, SearchReplies) {
    auto m = start({});
    RawClient client(m->endpoint());
    ASSERT_TRUE(client.hello());
    // Builds the full bad_request reply around a message. The rows below then differ only in the
    // text.
    auto refused = [](const std::string& message) {
        return R"({"ok":false,"error":"bad_request","message":")" + message + "\"}";
    };
    // Validation rows only; none of them needs a vector table to exist. Bounds such as k and
    // candidate_count are checked as 1 to 4096.
    expectAll(
        client,
        {
            {R"({"op":"search"})",
             refused("search needs text with fts_table, embedding with vec_table, or both")},
            {R"({"op":"search","vec_table":"v","embedding":"AAAAA"})",
             refused("embedding is not valid base64")},
            {R"({"op":"search","vec_table":"v","embedding":"AA=A"})",
             refused("embedding is not valid base64")},
            {R"({"op":"search","fts_table":"f","text":"hello","fusion":"max"})", refused("unknown fusion")},
            {R"({"op":"search","fts_table":"f"})", refused("fts_table requires text")},
            {R"({"op":"search","vec_table":"v"})", refused("vec_table requires embedding")},
            {R"({"op":"search","fts_table":"f x","text":"hello"})",
             refused("table names must be plain identifiers outside reserved namespaces")},
            {R"({"op":"search","fts_table":"f","text":"hello","k":0})",
             refused("k must be between 1 and 4096")},
            {R"({"op":"search","fts_table":"f","text":"hello","candidate_count":4097})",
             refused("candidate_count must be between 1 and 4096")},
            {R"({"op":"search","vec_table":"v","embedding":"AAAA"})",
             refused("embedding must be float32 with a dimension divisible by eight")},
            {R"({"op":"search","fts_table":"f","text":"hello","metadata_table":"t"})",
             refused("metadata needs a table and 1 to 16 plain identifier columns")},
            {R"({"op":"search","fts_table":"f","text":"hello","metadata_table":"t","metadata_id_column":"id",)"
             R"("metadata_columns":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q"]})",
             refused("metadata needs a table and 1 to 16 plain identifier columns")},
            // Every column is read, also past the most a search takes.
            {R"({"op":"search","fts_table":"f","text":"hello","metadata_table":"t","metadata_id_column":"id",)"
             R"("metadata_columns":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r",5]})",
             R"({"ok":false,"error":"bad_request","message":"malformed request"})"},
            {R"({"op":"search","fts_table":"f","text":"hello","text_weight":-1})",
             refused("weights must be finite and nonnegative")},
            {R"({"op":"search","fts_table":"f","text":"hello","level":"all"})", refused("unknown level")},
        });
    // A search is a read: the same reply, the same levels.
    std::string found = client.call(R"({"op":"search","fts_table":"f","text":"hello","level":"leader"})");
    // rfind at position 0 is a prefix test. Only the start and the end of the reply are pinned;
    // the score of row "1" between them is not compared.
    EXPECT_EQ(found.rfind(R"({"ok":true,"columns":["item_id","score"],"rows":[["1",")", 0), 0u) << found;
    EXPECT_TRUE(found.ends_with(R"("]],"level":"leader"})")) << found;
}

TEST_F(ServeReadTest, WaitAnchorIntegrityAndHash) {
    auto m = start({});
    RawClient client(m->endpoint());
    ASSERT_TRUE(client.hello());
    // The member anchors its image (and a lone voter trims, a slot of its
    // own) at its first tick; the slots below are read once that is done.
    std::string status;
    // Polls "status" every 20 ms for up to 5 seconds until durable_state_slot leaves "0". The
    // slots read below would otherwise still move under the first tick.
    support::waitFor(
        std::chrono::seconds(5),
        [&] {
            status = client.call(R"({"op":"status"})");
            return member(status, "durable_state_slot") != "0";
        },
        std::chrono::milliseconds(20));
    ASSERT_NE(member(status, "durable_state_slot"), "0") << status;
    // Taken from the last status after the wait. Every expected reply below is built from it.
    const std::string applied = member(status, "applied_slot");
    ASSERT_FALSE(applied.empty()) << status;
    // The reply of a satisfied "wait": decided equals applied on a lone voter, and the leader is
    // member 1.
    const std::string state = R"({"ok":true,"applied_slot":)" + applied + R"(,"decided_slot":)" + applied +
                              R"(,"leader":1,"configuration_id":)" + member(status, "configuration_id") + "}";
    expectAll(
        client,
        {
            {R"({"op":"wait","applied":)" + applied + R"(,"leader":true,"timeout_ms":0})", state},
            {R"({"op":"wait"})", state},
            {R"({"op":"wait","applied":1000000,"timeout_ms":0})",
             R"({"ok":false,"error":"timeout","message":"condition not reached"})"},
            {R"({"op":"anchor"})", R"({"ok":true,"durable_state_slot":)" + applied + "}"},
            {R"({"op":"integrity"})", R"({"ok":true,"sqlite_ok":true,"chain_ok":true,"payloads_ok":true})"},
        });

    // A leftover scratch image of a crashed "hash" is replaced, and none is
    // left behind. The digest is the backup's.
    const std::string scratch = data() + "/.content-hash-1.db";
    {
        // A file of plain text at the scratch path. "hash" must replace it rather than open it as
        // a database.
        std::FILE* f = std::fopen(scratch.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs("leftover", f);
        std::fclose(f);
    }
    const std::string hash = client.call(R"({"op":"hash"})");
    // The anchor's trim moved the applied slot on.
    const std::string after = client.call(R"({"op":"status"})");
    EXPECT_FALSE(std::filesystem::exists(scratch));
    // The backup's first frame must be 40 bytes long. Bytes 8 to 40, 32 bytes, are hex encoded
    // into 64 characters and must equal the "content" digest.
    ASSERT_TRUE(client.request(R"({"op":"backup"})"));
    auto begin = client.readFrame();
    ASSERT_TRUE(begin && begin->kind == 16 && begin->body.size() == 40);
    char hex[64];
    encoding::hexEncode({reinterpret_cast<const std::uint8_t*>(begin->body.data()) + 8, 32}, hex);
    // The chain value from status keeps its quotes; substr(1, 64) drops the opening one and keeps
    // 64 characters.
    EXPECT_EQ(hash, R"({"ok":true,"chain":")" + member(after, "chain").substr(1, 64) + R"(","content":")" +
                        std::string(hex, 64) + R"(","applied_slot":)" + member(after, "applied_slot") + "}");
}

TEST_F(ServeReadTest, TestControls) {
    // One more applied row than the last anchor holds, so that "anchor"
    // reaches the point "before_db_sync".
    auto addRow = [&] {
        // Runs only between the scoped blocks, after the previous member has been destroyed, so no
        // member has the directory open.
        io::Runtime rt;
        node::OpenOptions o;
        o.directory = data();
        o.members = {1};
        o.node_id = 1;
        auto opened = node::Node::open(rt, o);
        ASSERT_TRUE(opened.ok());
        ASSERT_TRUE(opened.value()->exec("insert into t(v) values ('more')").ok());
    };
    const std::string anchored = R"({"ok":true,"durable_state_slot":)";
    {
        // Without --enable-failpoints both controls are refused, and "anchor" runs normally.
        auto m = start({});
        RawClient client(m->endpoint());
        ASSERT_TRUE(client.hello());
        expectAll(client, {
                              {R"({"op":"failpoint","name":"before_db_sync"})",
                               R"({"ok":false,"error":"bad_request","message":"failpoints disabled"})"},
                              {R"({"op":"test-vote-delay","delay_ms":5})",
                               R"({"ok":false,"error":"bad_request","message":"test controls disabled"})"},
                          });
        EXPECT_EQ(client.call(R"({"op":"anchor"})").rfind(anchored, 0), 0u) << "nothing was armed";
    }
    // Gives the second member something new to anchor, so its anchor would reach before_db_sync if
    // the failpoint were still armed.
    addRow();
    {
        // Armed, then disarmed: silent.
        auto m = start({"--enable-failpoints"});
        RawClient client(m->endpoint());
        ASSERT_TRUE(client.hello());
        // Naming a failpoint arms it; a "failpoint" with no name disarms it again. The anchor that
        // follows therefore succeeds.
        expectAll(client, {
                              {R"({"op":"test-vote-delay"})",
                               R"({"ok":false,"error":"bad_request","message":"delay_ms is required"})"},
                              {R"({"op":"test-vote-delay","delay_ms":5})",
                               R"({"ok":true,"open_fences":0,"wait_waiters":0})"},
                              {R"({"op":"failpoint","name":"before_db_sync"})", R"({"ok":true})"},
                              {R"({"op":"failpoint"})", R"({"ok":true})"},
                          });
        EXPECT_EQ(client.call(R"({"op":"anchor"})").rfind(anchored, 0), 0u);
    }
    // Again one row past the last anchor, so the armed failpoint below is reached.
    addRow();
    auto m = start({"--enable-failpoints"});
    RawClient client(m->endpoint());
    ASSERT_TRUE(client.hello());
    EXPECT_EQ(client.call(R"({"op":"failpoint","name":"before_db_sync"})"), R"({"ok":true})");
    // The member dies inside the anchor, so the call gets no reply and returns an empty string.
    EXPECT_EQ(client.call(R"({"op":"anchor"})"), "");
    // 137 is 128 plus signal 9, the exit status of a process killed by SIGKILL.
    EXPECT_EQ(m->waitExit(), 137);
    EXPECT_NE(m->err().find("quend: failpoint 'before_db_sync' hit"), std::string::npos);
}

// In the test's own process: a chain that does not continue, and a member
// whose role keeps no image.
TEST(ServeReadInProcess, DamagedChainAndRoleWithoutReads) {
    // Starts on a clean chain, so the first "integrity" reports every part ok.
    support::InProcessServer s(1);
    ASSERT_TRUE(s.server);
    EXPECT_EQ(s.call(R"({"op":"integrity"})"),
              R"({"ok":true,"sqlite_ok":true,"chain_ok":true,"payloads_ok":true})");
    // The node is changed through `locked`, with the server's node in hand, rather than over the
    // wire.
    s.locked([&] {
        node::Node& n = s.leader();
        ASSERT_TRUE(n.exec("create table t(a)").ok());
        ASSERT_TRUE(n.exec("insert into t values (1)").ok());
        // A commit whose batch, valid on its own, does not continue the
        // applied chain.
        auto it = n.journal->iterate(1);
        command::TransactionBatch last{};
        for (;;) {
            auto w = it.next();
            ASSERT_TRUE(w.ok());
            if (!w.value()) break;
            const node::Entry& e = w.value()->commit.value;
            if (w.value()->kind == protocol::WriteKind::commit && !e.isStop() &&
                e.command.kind == command::Kind::transaction_batch)
                last = e.command.transaction_batch;
        }
        it.close();
        // Rebased onto the node's last data slot, with one bit of the base chain hash flipped. The
        // result hash is then recomputed from that changed base, so the batch is consistent by
        // itself but does not follow the applied chain.
        last.base_data_slot = n.last_data_slot;
        last.base_chain_hash[0] ^= 0x01;
        last.result_chain_hash = chain::chainStep(last.base_chain_hash, last);
        // Placed at the slot after the last applied one.
        const types::Write w = types::Write::ofCommit(node::Entry::ofCommand(command::Command::ofBatch(last)),
                                                      n.applied_slot + 1);
        ASSERT_TRUE(n.journal->appendWrites({&w, 1}).ok());
        // Synced so that the "integrity" call after the lock reads the appended write.
        ASSERT_TRUE(n.journal->sync().ok());
    });
    EXPECT_EQ(s.call(R"({"op":"integrity"})"),
              R"({"ok":false,"sqlite_ok":true,"chain_ok":false,"payloads_ok":true})");

    // Node id 2 in the witness role. The expected replies below show it refuses reads.
    support::InProcessServer witness(2, roles::Role::witness, false);
    ASSERT_TRUE(witness.server);
    // Level "any" is refused as forbidden. The default level is refused as not_leader with a null
    // leader instead.
    EXPECT_EQ(witness.call(R"({"op":"query","sql":"select 1","level":"any"})"),
              R"({"ok":false,"error":"forbidden","message":"this node type does not serve SQLite reads"})");
    EXPECT_EQ(witness.call(R"({"op":"query","sql":"select 1"})"),
              R"({"ok":false,"error":"not_leader","leader":null})");
}

// A member that has applied nothing has no image to read.
TEST(ServeReadInProcess, NoImageYet) {
    // A data voter as node 2 that has applied nothing, so even a level "any" read has no database
    // image to run against.
    support::InProcessServer s(2, roles::Role::data_voter, false);
    ASSERT_TRUE(s.server);
    EXPECT_EQ(s.call(R"({"op":"query","sql":"select 1","level":"any"})"),
              R"({"ok":false,"error":"sql","message":"no database image on this member yet"})");
}

} // namespace
} // namespace quend::server
