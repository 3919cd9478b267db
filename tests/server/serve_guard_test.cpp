// What a running member does when it is pushed: out of descriptors it
// pauses accepting instead of stopping; an owner-only socket admits only its
// owner and root, whatever a caller's file access; under the pre-shared key
// a frame of the wrong kind is refused from its header. And what it refuses
// from client SQL because every client shares its one connection: temporary
// schema objects, connection settings, reserved column names, schema that
// names the system's tables, and SQL text
// that SQLite would silently cut at a NUL.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/in_process_server.h"
#include "support/member_process.h"
#include "support/process_cluster.h"
#include "support/scratch_dir.h"
#include "transport/transport_auth.h"
#include "transport/wire.h"

namespace quend::server {
namespace {

using support::contains;
using support::MemberProcess;
using support::RawClient;

std::vector<std::string> unixArgs(const support::ScratchDir& dir) {
    return {"--node-id", "1", "--dir", dir.pathOf("data"), "--listen", "unix:" + dir.pathOf("s.sock"),
            "--tick-ms", "10"};
}

// Accepting fails once the member has no descriptor left; the connections
// already queued wait, and once the extra ones close a new one is served.
TEST(ServeGuardTest, OutOfDescriptorsPausesAcceptingInsteadOfStopping) {
    support::ScratchDir dir;
    auto args = unixArgs(dir);
    args.insert(args.end(), {"--max-connections", "1000"});
    MemberProcess member(QUEND_SERVE_HOST, args, dir.path(), {dir.pathOf("s.sock")}, rlim_t(64));
    ASSERT_TRUE(member.waitReady()) << member.err();
    std::vector<std::unique_ptr<RawClient>> extra;
    for (int i = 0; i < 100; i++) {
        extra.push_back(std::make_unique<RawClient>(member.endpoint()));
        if (!extra.back()->connected()) break;
        extra.back()->hello();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(member.exited(std::chrono::milliseconds(0))) << member.err();
    extra.clear();
    RawClient c(member.endpoint());
    ASSERT_TRUE(c.hello());
    EXPECT_TRUE(contains(c.call(R"({"op":"status"})"), R"("health":"healthy")"));
}

// Connections stop being taken while the member still has descriptors to
// spare: a member serving as many as it takes still anchors its image (and,
// a lone voter, stores the trim that follows) instead of failing halfway.
TEST(ServeGuardTest, AMemberServingAllItTakesStillAnchors) {
    support::ScratchDir dir;
    auto args = unixArgs(dir);
    args.insert(args.end(), {"--max-connections", "1000"});
    MemberProcess member(QUEND_SERVE_HOST, args, dir.path(), {dir.pathOf("s.sock")}, rlim_t(64));
    ASSERT_TRUE(member.waitReady()) << member.err();
    RawClient c(member.endpoint());
    ASSERT_TRUE(c.hello());
    ASSERT_TRUE(contains(c.call(R"j({"op":"exec","sql":"create table t (x)"})j"), R"("ok":true)"));
    ASSERT_TRUE(contains(c.call(R"j({"op":"exec","sql":"insert into t values (1)"})j"), R"("ok":true)"));
    // Served one by one until the member takes no more.
    const int unserved_ms = int(support::scaled(std::chrono::milliseconds(1000)).count());
    std::vector<std::unique_ptr<RawClient>> extra;
    bool refused = false;
    for (int i = 0; i < 100 && !refused; i++) {
        extra.push_back(std::make_unique<RawClient>(member.endpoint(), nullptr, unserved_ms));
        refused = !extra.back()->hello() || extra.back()->call(R"({"op":"status"})").empty();
    }
    ASSERT_TRUE(refused) << "the member took 100 connections under a limit of 64 descriptors";
    const std::string anchored = c.call(R"({"op":"anchor"})");
    EXPECT_TRUE(contains(anchored, R"("ok":true)")) << anchored;
    EXPECT_TRUE(contains(c.call(R"({"op":"status"})"), R"("health":"healthy")"));
    EXPECT_FALSE(member.exited(std::chrono::milliseconds(0))) << member.err();
}

// A caller that may open any file (CAP_DAC_OVERRIDE) but is neither the
// member's user nor root is closed before admission on an owner-only socket.
TEST(ServeGuardTest, OwnerOnlySocketClosesOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    support::ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    MemberProcess member(QUEND_SERVE_HOST, unixArgs(dir), dir.path(), {dir.pathOf("s.sock")});
    ASSERT_TRUE(member.waitReady()) << member.err();
    auto child = support::Child::start([&](int report) {
        ::prctl(PR_SET_KEEPCAPS, 1);
        if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        caps[0].effective = caps[0].permitted = 1u << CAP_DAC_OVERRIDE;
        if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(3);
        errno = 0;
        RawClient c(member.endpoint(), nullptr, 3000);
        std::uint8_t outcome = std::uint8_t(10 + errno); // 10 + errno: no connection, 1: served, 2: closed
        // A close may already show on the hello's send.
        if (c.connected()) outcome = c.hello() && !c.call(R"({"op":"status"})").empty() ? 1 : 2;
        (void)::write(report, &outcome, 1);
    });
    std::uint8_t outcome = 0;
    ASSERT_TRUE(child.receive(outcome));
    EXPECT_EQ(outcome, 2) << "10 + errno: could not connect, 1: served";
    // The owner is still served.
    RawClient c(member.endpoint());
    ASSERT_TRUE(c.hello());
    EXPECT_FALSE(c.call(R"({"op":"status"})").empty());
}

// Under the pre-shared key, a sealed frame header of another kind announcing
// the largest body is refused before the body is awaited.
TEST(ServeGuardTest, OtherKindsUnderThePreSharedKeyAreClosedFromTheHeader) {
    support::ScratchDir dir;
    std::string key_file = dir.pathOf("key");
    std::ofstream(key_file) << std::string(32, 'k');
    ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
    auto args = unixArgs(dir);
    args.insert(args.end(), {"--auth-file", key_file});
    MemberProcess member(QUEND_SERVE_HOST, args, dir.path(), {dir.pathOf("s.sock")});
    ASSERT_TRUE(member.waitReady()) << member.out() << member.err();

    for (std::uint8_t kind : {11, 2}) {
        SCOPED_TRACE(int(kind));
        RawClient c(member.endpoint());
        ASSERT_TRUE(c.connected());
        std::string hello = RawClient::helloBody();
        ASSERT_TRUE(c.sendBytes(RawClient::frame(1, hello)));
        io::Runtime rt;
        io::Fd socket(::dup(c.fd()));
        wire::PlainSocket plain{&rt, &socket};
        std::vector<std::uint8_t> rb(65536), wb(65536);
        wire::Reader reader = wire::plainReader(plain, rb);
        wire::Writer writer = wire::plainWriter(plain, wb);
        std::array<std::uint8_t, wire::hello_size> ctx{};
        std::memcpy(ctx.data(), hello.data(), ctx.size());
        std::vector<std::uint8_t> psk(32, 'k');
        auto session = transport_auth::connect(reader, writer, psk, ctx);
        ASSERT_TRUE(session.ok()) << errorName(session.error());
        if (kind == 11) {
            // A sealed request is served: the exchange itself works.
            std::string body = R"({"op":"leader"})";
            ASSERT_TRUE(session
                            ->writeFrame(writer, wire::FrameKind::rpc_request,
                                         {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()})
                            .ok());
            ASSERT_TRUE(wire::flush(writer).ok());
            auto reply = session->readFrame(reader);
            ASSERT_TRUE(reply.ok());
            EXPECT_EQ(reply->kind, wire::FrameKind::rpc_response);
        } else {
            ASSERT_TRUE(c.sendBytes(RawClient::header(wire::max_frame_length, kind)));
            EXPECT_TRUE(c.closedAtOnce());
        }
    }
}

// One member's SQL, as its clients send it. The texts below hold no double
// quote or backslash, so they go into the JSON as they are.
class MemberGuard : public testing::Test {
  protected:
    void SetUp() override {
        ok("create table accounts(id integer primary key, bal int check (bal >= 0))");
        ok("insert into accounts values (1, 10)");
    }

    std::string exec(const std::string& sql) { return s.call(R"({"op":"exec","sql":")" + sql + R"("})"); }
    std::string query(const std::string& sql) { return s.call(R"({"op":"query","sql":")" + sql + R"("})"); }
    void ok(const std::string& sql) {
        const std::string answer = exec(sql);
        ASSERT_TRUE(contains(answer, R"({"ok":true)")) << sql << ": " << answer;
    }
    // The refusal the guard gives for every statement it forbids.
    void refused(const std::string& sql) {
        const std::string answer = exec(sql);
        EXPECT_TRUE(contains(answer, R"("ok":false)") && contains(answer, "not authorized"))
            << sql << ": " << answer;
    }
    std::string rows(const std::string& sql) {
        const std::string answer = query(sql);
        const std::size_t at = answer.find(R"("rows":)");
        const std::size_t end = answer.find("]]", at);
        return end == std::string::npos ? answer : answer.substr(at + 7, end + 2 - (at + 7));
    }

    support::InProcessServer s{1};
};

// A temporary object lives on the member's connection only: a temporary
// table would shadow the replicated one and take writes that no other member
// ever sees and that end with the connection.
TEST_F(MemberGuard, TemporarySchemaObjectsAreRefused) {
    for (const char* sql : {
             "create temp table accounts(id integer primary key, bal int)",
             "CREATE TEMPORARY TABLE x(a)",
             "create table temp.x(a)",
             "create table TEMP.x(a)",
             "create temp table x as select 1 as a",
             "create temp view v as select 1",
             "create view temp.v as select 1",
             "create temp trigger tr after insert on accounts begin select 1; end",
             "create trigger temp.tr after insert on accounts begin select 1; end",
             "create virtual table temp.f using fts5(a)",
             "create table y(a); create temp table x(a)",
         }) {
        SCOPED_TRACE(sql);
        refused(sql);
        EXPECT_EQ(rows("select count(*) from temp.sqlite_schema"), R"([["0"]])");
        EXPECT_EQ(rows("select count(*) from sqlite_schema where name = 'y'"), R"([["0"]])");
    }
    ok("insert into accounts values (2, 20)");
    EXPECT_EQ(rows("select count(*) from main.accounts"), R"([["2"]])");
}

// A pragma given a value sets the shared connection for every later client,
// unless it names what to read or ends with the write's own transaction.
TEST_F(MemberGuard, ConnectionSettingsAreRefused) {
    for (const char* sql : {
             "pragma ignore_check_constraints = 1",
             "pragma max_page_count = 1",
             "pragma foreign_keys = off",
             "pragma recursive_triggers = 1",
             "pragma case_sensitive_like = 1",
             "pragma cache_size = -1000000",
             "pragma busy_timeout = 100000",
             "pragma temp_store = memory",
             "pragma legacy_alter_table = 1",
             "pragma trusted_schema = 1",
             "pragma cell_size_check = 1",
             "pragma automatic_index = 0",
             "pragma reverse_unordered_selects = 1",
             "pragma analysis_limit = 1",
             "pragma schema_version = 100",
             "pragma optimize = 0x10002",
             "PRAGMA Main.Ignore_Check_Constraints(1)",
         }) {
        SCOPED_TRACE(sql);
        refused(sql);
    }
    // The next client still meets every constraint and has its pages.
    const std::string broken = exec("insert into accounts values (3, -1)");
    EXPECT_TRUE(contains(broken, "CHECK constraint failed")) << broken;
    ok("with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
       "insert into accounts select i + 100, i from n");
    EXPECT_EQ(rows("pragma ignore_check_constraints"), R"([["0"]])");

    // No setting survives these.
    for (const char* sql :
         {"pragma user_version = 7", "pragma application_id = 5", "pragma defer_foreign_keys = 1",
          "pragma table_info(accounts)", "pragma integrity_check(1)", "pragma foreign_keys"})
        ok(sql);
    EXPECT_EQ(rows("pragma user_version"), R"([["7"]])");
}

// A column with the reserved prefix would make every read of its table fail.
TEST_F(MemberGuard, ReservedColumnNamesAreRefused) {
    for (const char* sql : {
             "create table t(__quend_x int)",
             "create table t(a, [__QUEND_b])",
             "create table t as select 1 as __quend_q",
             "create virtual table f using fts5(__quend_x)",
             "alter table accounts add column __quend_y",
             "alter table accounts rename column bal to __Quend_bal",
         }) {
        SCOPED_TRACE(sql);
        refused(sql);
        EXPECT_EQ(rows("select * from accounts"), R"([["1","10"]])");
        EXPECT_EQ(rows("select count(*) from sqlite_schema where name in ('t', 'f')"), R"([["0"]])");
    }
    ok("create table t(__quendx int, _quend_y int)");
}

// No application object may name the system's tables: a foreign key, a
// trigger body or a view would run inside the system's own statements. Nor
// may a name carry the prefix after a rename, or a view's column.
TEST_F(MemberGuard, SchemaNamingTheSystemTablesIsRefused) {
    for (const char* sql : {
             "create table evil(a); insert into evil values (1); alter table evil add column k text as "
             "('batch_id') references __quend_meta(key) on delete cascade; create trigger evil_t after "
             "delete on evil begin update __quend_sessions set last_sequence = next_sequence, "
             "last_changes = 1; insert into evil(a) values (1); end;",
             "create table c(k references __quend_meta(key) on delete cascade)",
             "alter table accounts add column k references __quend_sessions(id)",
             "create trigger tr after insert on accounts begin delete from __quend_sessions; end",
             "create view v as select * from __QUEND_META",
             "create table b(__quend_x); alter table b rename to b2",
             "create view vz(__quend_z) as select 1",
         }) {
        SCOPED_TRACE(sql);
        refused(sql);
        EXPECT_EQ(rows("select name from sqlite_schema order by name"),
                  R"([["__quend_meta"],["__quend_sessions"],["accounts"]])");
        EXPECT_EQ(rows("select * from accounts"), R"([["1","10"]])");
    }
    ok("create table b(x); alter table b rename to b2; create view v(z) as select 1");
    // A value that holds the prefix names nothing.
    ok("create table cd(a default '__quend_meta', b check (b <> '__quend_sessions'))");
}

// SQLite reads a statement only up to a NUL: the text after it would vanish
// while the request answered as if it had run.
TEST_F(MemberGuard, SqlHoldingANulIsRefused) {
    const std::string nul = R"(\u0000)";
    for (const std::string& request : {
             R"({"op":"exec","sql":"insert into accounts values (5, 5);)" + nul + R"(drop table accounts"})",
             R"({"op":"exec","sql":"delete from accounts)" + nul + R"( where id = 5"})",
             R"({"op":"exec","format":"typed-v1","sql":"insert into accounts values (?1, 5))" + nul +
                 R"(","params":[{"t":"int","i":6}]})",
             R"({"op":"query","sql":"select 1)" + nul + R"(; drop table accounts"})",
         }) {
        SCOPED_TRACE(request);
        EXPECT_EQ(s.call(request),
                  R"({"ok":false,"error":"bad_request","message":"sql contains a NUL byte"})");
    }
    EXPECT_EQ(rows("select * from accounts"), R"([["1","10"]])");
}

// On three member processes: the temporary table is refused, so the next
// write reaches every member and outlives a restart of the leader.
TEST(MemberGuardCluster, AWriteAfterARefusedTemporaryTableReachesEveryMember) {
    support::ScratchDir dir;
    support::ProcessCluster cluster(dir, {{1}, {2}, {3}},
                                    {"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints"});
    ASSERT_TRUE(cluster.startAll());
    ASSERT_TRUE(cluster.awaitLeader());
    auto answer = [&](std::size_t i, const std::string& request) {
        auto a = cluster.call(i, request);
        return a.ok() ? a.value() : std::string("<") + errorName(a.error()) + ">";
    };
    // Each write carries a session and sequence, so an uncertain answer (a
    // leader still settling in, or replaced) is asked again without running
    // the write twice.
    support::SessionWriter writer(cluster);
    auto exec = [&](const std::string& sql) { return writer.write(sql); };
    const std::string created = exec("create table accounts(id integer primary key, bal int)");
    ASSERT_TRUE(contains(created, R"("ok":true)")) << created;
    // Refused before it runs, so it takes no place in the session and may be
    // asked again on an uncertain answer.
    const std::string temp =
        writer.call(R"j({"op":"exec","sql":"create temp table accounts(id integer primary key, bal int)"})j");
    EXPECT_TRUE(contains(temp, "not authorized")) << temp;
    // A pragma a member lets through writes the database, not the
    // connection: it travels like the insert.
    const std::string pragma = exec("pragma user_version = 7");
    ASSERT_TRUE(contains(pragma, R"("ok":true)")) << pragma;
    const std::string inserted = exec("insert into accounts values (1, 100)");
    ASSERT_TRUE(contains(inserted, R"("ok":true)")) << inserted;
    auto parsed = json::Document::parseText(inserted);
    ASSERT_TRUE(parsed.ok());
    const auto slot = support::u64Field(parsed.value(), "slot");
    ASSERT_TRUE(slot);

    const std::string read = R"({"op":"query","sql":"select bal from accounts where id = 1","level":"any"})";
    const std::string row = R"("rows":[["100"]])";
    const std::string version = R"({"op":"query","sql":"pragma user_version","level":"any"})";
    for (std::size_t i = 0; i < cluster.size(); i++) {
        SCOPED_TRACE(cluster.id(i));
        ASSERT_TRUE(cluster.awaitApplied(i, *slot));
        EXPECT_TRUE(contains(answer(i, read), row)) << answer(i, read);
        EXPECT_TRUE(contains(answer(i, version), R"("rows":[["7"]])")) << answer(i, version);
    }
    auto leader = cluster.awaitLeader();
    ASSERT_TRUE(leader);
    ASSERT_EQ(cluster.stop(*leader), std::optional<int>(0));
    ASSERT_TRUE(cluster.start(*leader)) << cluster.log(*leader);
    ASSERT_TRUE(cluster.awaitApplied(*leader, *slot));
    EXPECT_TRUE(contains(answer(*leader, read), row)) << answer(*leader, read);
}

// On a member process: an application trigger on a shadow table would run
// inside the member's own commit, outside every time limit, when the
// virtual table flushes there; it is refused at the trigger. A foreign key
// into a shadow table, with which the next flush inside a transaction
// recurses until the member dies, is refused before the statement after it
// runs. The member keeps answering, and full-text search works as before.
TEST(MemberGuardCluster, NoApplicationObjectOnAShadowTable) {
    support::ScratchDir dir;
    support::ProcessCluster cluster(dir, {{1}},
                                    {"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints"});
    ASSERT_TRUE(cluster.startAll());
    ASSERT_TRUE(cluster.awaitLeader());
    support::SessionWriter writer(cluster);
    for (const char* sql : {"create table work(n)", "insert into work values (50000)", "create table hits(n)",
                            "create virtual table ft using fts5(body)", "insert into ft values ('first')"}) {
        const std::string answer = writer.write(sql);
        ASSERT_TRUE(contains(answer, R"("ok":true)")) << sql << ": " << answer;
    }
    // Refused before it runs, so it takes no place in the session and may
    // be asked again on an uncertain answer.
    const std::string trigger = writer.call(
        R"j({"op":"exec","sql":"create trigger shadow after insert on ft_data begin insert into hits with )j"
        R"j(recursive c(i) as (select 1 union all select i + 1 from c where i < (select n from work)) )j"
        R"j(select count(*) from c; end"})j");
    EXPECT_TRUE(contains(trigger, R"("ok":false)") &&
                contains(trigger, "cannot create triggers on shadow tables"))
        << trigger;
    for (const char* sql : {"insert into ft(ft) values ('optimize')", "insert into ft values ('boom')"}) {
        const std::string answer = writer.write(sql);
        ASSERT_TRUE(contains(answer, R"("ok":true)")) << sql << ": " << answer;
    }
    // Asked once: a member that died answers nothing.
    auto asked = cluster.call(
        0, R"j({"op":"exec","sql":"create table c(x references ft_data(id)); insert into ft values ('a'); )j"
           R"j(insert into ft values ('b'); delete from ft where rowid = 1"})j");
    ASSERT_TRUE(asked.ok()) << errorName(asked.error()) << " " << cluster.log(0);
    const std::string key = asked.value();
    EXPECT_TRUE(
        contains(key, R"("ok":false)") &&
        contains(key, R"(not authorized: table \"c\" has a foreign key into shadow table \"ft_data\")"))
        << key;
    const std::string index =
        writer.call(R"j({"op":"exec","sql":"create index i on ft_idx(length(term))"})j");
    EXPECT_TRUE(contains(index, R"(index \"i\" is on shadow table \"ft_idx\")")) << index;

    auto read = [&](const std::string& sql) {
        return writer.call(R"({"op":"query","sql":")" + sql + R"("})");
    };
    EXPECT_TRUE(contains(read("select count(*) from hits"), R"("rows":[["0"]])"));
    EXPECT_TRUE(contains(read("select rowid from ft where ft match 'boom OR first' order by rowid"),
                         R"("rows":[["1"],["2"]])"))
        << read("select rowid from ft where ft match 'boom OR first' order by rowid");
    EXPECT_TRUE(contains(read("select count(*) from sqlite_schema where name in ('shadow', 'c', 'i')"),
                         R"("rows":[["0"]])"));
    EXPECT_FALSE(cluster.process(0)->exited(std::chrono::milliseconds(0))) << cluster.log(0);
}

// On three member processes: a value too long for the member is refused
// before SQLite builds it, so the leader's mutex is never held long enough
// for the others to elect another leader: every member's ballot stays put.
TEST(MemberGuardCluster, AValueTooLongIsRefusedBeforeLeadershipCanMove) {
    support::ScratchDir dir;
    support::ProcessCluster cluster(dir, {{1}, {2}, {3}},
                                    {"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints"});
    ASSERT_TRUE(cluster.startAll());
    auto leader = cluster.awaitLeader();
    ASSERT_TRUE(leader);
    auto ballots = [&] {
        std::string seen;
        for (std::size_t i = 0; i < cluster.size(); i++) {
            auto status = cluster.call(i, R"({"op":"status"})");
            if (!status.ok()) return std::string("<") + errorName(status.error()) + ">";
            const std::size_t at = status.value().find(R"("ballot":{)");
            if (at == std::string::npos) return std::string("<no ballot>");
            seen += status.value().substr(at, status.value().find('}', at) - at) + ";";
        }
        return seen;
    };
    // The first write makes the image that a query reads; under a session,
    // so that an uncertain answer is asked again without a second table.
    support::SessionWriter writer(cluster);
    const std::string created = writer.write("create table t(a)");
    ASSERT_TRUE(contains(created, R"("ok":true)")) << created;
    leader = cluster.awaitLeader();
    ASSERT_TRUE(leader);
    const std::string before = ballots();
    auto refused =
        cluster.call(*leader, R"j({"op":"query","sql":"select length(hex(randomblob(300000000)))"})j");
    ASSERT_TRUE(refused.ok()) << errorName(refused.error());
    EXPECT_TRUE(contains(refused.value(), "string or blob too big")) << refused.value();
    EXPECT_EQ(ballots(), before);
}

// The attack on three member processes: one client's schema that would run
// its trigger inside every seal is refused, and another client's session
// writes are applied on every member, each exactly once.
TEST(MemberGuardCluster, SessionWritesOutliveAnAttackOnTheSystemTables) {
    support::ScratchDir dir;
    support::ProcessCluster cluster(dir, {{1}, {2}, {3}},
                                    {"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints"});
    ASSERT_TRUE(cluster.startAll());
    ASSERT_TRUE(cluster.awaitLeader());
    // Every write goes through a session, so that an answer a leader still
    // settling in gives ("retry", "ambiguous") is asked again without ever
    // running a write twice.
    support::SessionWriter writer(cluster);
    ASSERT_TRUE(contains(writer.write("create table t(a)"), R"("ok":true)"));
    ASSERT_TRUE(contains(writer.write("insert into t values (1)"), R"("ok":true)"));

    // The attack carries no session: it is refused before it runs, so
    // asking again after an uncertain answer cannot run it twice.
    const std::string attack = writer.call(
        R"j({"op":"exec","sql":"create table evil(a); insert into evil values (1); alter table evil add )j"
        R"j(column k text as ('batch_id') references __quend_meta(key) on delete cascade; create trigger )j"
        R"j(evil_t after delete on evil begin update __quend_sessions set last_sequence = next_sequence, )j"
        R"j(last_changes = 1; insert into evil(a) values (1); end;"})j");
    EXPECT_TRUE(contains(attack, R"("ok":false)") && contains(attack, "not authorized")) << attack;
    // The writes the attack would have run its trigger in.
    support::SessionWriter other(cluster);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(contains(other.write("insert into t values (0)"), R"("ok":true)"));

    // Had the attack reached the session table, a later sequence would be
    // taken for a replay and its row would be missing.
    std::uint64_t last_slot = 0;
    for (int value = 2; value <= 4; value++) {
        const std::string answer = writer.write("insert into t values (" + std::to_string(value) + ")");
        ASSERT_TRUE(contains(answer, R"("ok":true)")) << answer;
        auto doc = json::Document::parseText(answer);
        ASSERT_TRUE(doc.ok());
        last_slot = support::u64Field(doc.value(), "slot").value_or(0);
    }
    ASSERT_NE(last_slot, 0u);
    const std::string values =
        R"j({"op":"query","sql":"select group_concat(a) from (select a from t where a > 0 order by a)","level":"any"})j";
    const std::string evil =
        R"j({"op":"query","sql":"select count(*) from sqlite_schema where name like 'evil%'","level":"any"})j";
    for (std::size_t i = 0; i < cluster.size(); i++) {
        SCOPED_TRACE(cluster.id(i));
        ASSERT_TRUE(cluster.awaitApplied(i, last_slot));
        auto rows = cluster.call(i, values);
        ASSERT_TRUE(rows.ok());
        EXPECT_TRUE(contains(rows.value(), R"("rows":[["1,2,3,4"]])")) << rows.value();
        auto objects = cluster.call(i, evil);
        ASSERT_TRUE(objects.ok());
        EXPECT_TRUE(contains(objects.value(), R"("rows":[["0"]])")) << objects.value();
    }
}

} // namespace
} // namespace quend::server
