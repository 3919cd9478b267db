// Connection limits, revocations, eviction, deadlines and the stop of a
// member with many connections, on member 1 of the configuration {1, 7, 9}
// running alone over loopback TCP with mutual TLS (its peers never start);
// and the bounds on one statement's size and time, on a member alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/lone_member.h"
#include "support/test_pki.h"
#include "support/wait_for.h"

namespace quend::server {
namespace {

using support::contains;
using support::Endpoint;
using support::MemberProcess;
using support::RawClient;

support::Pki* the_pki = nullptr;

class ServeLimitsTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        the_pki = new support::Pki();
        the_pki->leaf("node7", support::cnSubject("quend-node-7"));
    }
    static void TearDownTestSuite() {
        delete the_pki;
        the_pki = nullptr;
    }
    support::Pki& pki() { return *the_pki; }

    // Member 1 of {1, 7, 9} on loopback with TLS, and `extra` arguments.
    std::unique_ptr<MemberProcess> start(const std::vector<std::string>& extra,
                                         const support::ScratchDir& where) {
        port = support::freeLoopbackPort();
        std::vector<std::string> args = {"--member",   "1:127.0.0.1:" + std::to_string(port),
                                         "--member",   "7:127.0.0.1:1",
                                         "--member",   "9:127.0.0.1:2",
                                         "--tls-cert", pki().pem("node1"),
                                         "--tls-key",  pki().key("node1"),
                                         "--tls-ca",   pki().pem("ca")};
        args.insert(args.end(), extra.begin(), extra.end());
        return support::startLoneMember(where, Endpoint{"", port}, args);
    }
    tls::Context context(const std::string& name) {
        auto c = tls::Context::initClient(pki().config(name));
        EXPECT_TRUE(c.ok());
        return std::move(c.value());
    }
    // A client that said hello and got "status" answered.
    std::unique_ptr<RawClient> served(MemberProcess& m, const tls::Context& ctx) {
        auto c = std::make_unique<RawClient>(m.endpoint(), &ctx);
        EXPECT_TRUE(c->connected());
        EXPECT_TRUE(c->hello());
        EXPECT_TRUE(contains(c->call(R"({"op":"status"})"), R"({"ok":true,"node_id":1,)"));
        return c;
    }

    support::ScratchDir dir;
    std::uint16_t port = 0;
};

// 4 x 3 members + 16: the 29th connection is closed at once; a backup on a
// member that does not lead is refused; stopping with 28 connections open
// is quick and clean.
TEST_F(ServeLimitsTest, TwentyNinthConnectionIsClosedAndStopIsQuick) {
    // Over TLS only an allowed administrator may stop the member.
    auto member = start({"--admin", "ops"}, dir);
    ASSERT_TRUE(member->waitReady()) << member->err();
    tls::Context admin = context("admin");
    std::vector<std::unique_ptr<RawClient>> open;
    for (int i = 0; i < 27; i++)
        open.push_back(served(*member, admin));
    // waitReady's probe connection may still be counted, so the 28th may be
    // closed until its handler ends: asked again, within a bound. Served,
    // it holds the last place.
    std::unique_ptr<RawClient> last;
    std::string backup;
    support::waitFor(
        std::chrono::seconds(2),
        [&] {
            last = std::make_unique<RawClient>(member->endpoint(), &admin);
            backup = last->hello() ? last->call(R"({"op":"backup"})") : "";
            return !backup.empty();
        },
        std::chrono::milliseconds(20));
    EXPECT_EQ(backup, R"({"ok":false,"error":"not_leader","message":"backup unavailable"})");
    RawClient over(member->endpoint(), nullptr, 3000);
    ASSERT_TRUE(over.connected());
    EXPECT_TRUE(over.closedAtOnce());

    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(last->call(R"({"op":"stop"})"), R"({"ok":true})");
    ASSERT_EQ(member->waitExit(), 0);
    auto took = std::chrono::steady_clock::now() - begin;
    std::printf("stop with 28 connections: %lld ms\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    for (auto& c : open)
        EXPECT_TRUE(c->closedAtOnce());
}

TEST_F(ServeLimitsTest, RevokedNodeIsClosedAndAnAdministratorServed) {
    std::string file = dir.pathOf("revoked");
    std::ofstream(file) << "7 # old key\n  \n# c\n9\n";
    auto member = start({"--revocation-file", file}, dir);
    ASSERT_TRUE(member->waitReady()) << member->out() << member->err();
    tls::Context node7 = context("node7");
    RawClient revoked(member->endpoint(), &node7);
    ASSERT_TRUE(revoked.hello());
    EXPECT_TRUE(revoked.closedAtOnce());
    tls::Context admin = context("admin");
    served(*member, admin);
    // Node 2 is no member, so it was not revoked: its certificate serves.
    tls::Context node2 = context("node2");
    served(*member, node2);
}

// The tick re-reads the file every 40 ticks and cuts connections of nodes it
// now revokes; a file that fails to load keeps the list in force.
TEST_F(ServeLimitsTest, RevocationsAreReloadedOnTheTick) {
    std::string file = dir.pathOf("revoked");
    std::ofstream(file) << "9\n";
    auto member = start({"--revocation-file", file}, dir);
    ASSERT_TRUE(member->waitReady()) << member->out() << member->err();
    tls::Context node7 = context("node7");
    auto connected = served(*member, node7);
    std::ofstream(file + ".new") << "9\n7\n";
    ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
    connected->setTimeout(3000);
    EXPECT_TRUE(connected->closedAtOnce());

    std::ofstream(file + ".new") << "0\n";
    ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
    EXPECT_TRUE(support::waitFor(std::chrono::seconds(3), [&] {
        return contains(member->err(),
                        "warning: revocation reload retained prior state: InvalidRevocationFile\n");
    })) << member->err();
    RawClient again(member->endpoint(), &node7);
    ASSERT_TRUE(again.hello());
    EXPECT_TRUE(again.closedAtOnce());
}

TEST_F(ServeLimitsTest, RevocationFilesThatAreRefusedWhole) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"own id", "7\n1\n"},   {"zero", "0\n"},    {"an outsider", "5\n"},
        {"a repeat", "7\n7\n"}, {"a sign", "+7\n"}, {"over 16384 bytes", "7\n" + std::string(16383, '#')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::ScratchDir where;
        std::string file = where.pathOf("revoked");
        std::ofstream(file) << c.text;
        auto member = start({"--revocation-file", file}, where);
        ASSERT_EQ(member->waitExit(), 4);
        EXPECT_TRUE(contains(member->out(), "-- REVOCATION FILE INVALID --\n\n")) << member->out();
    }
}

TEST_F(ServeLimitsTest, ThirdConnectionOfAPeerEvictsTheOldest) {
    auto member = start({"--max-connections-per-peer", "2"}, dir);
    ASSERT_TRUE(member->waitReady()) << member->err();
    tls::Context node2 = context("node2");
    auto first = served(*member, node2);
    auto second = served(*member, node2);
    auto third = served(*member, node2);
    EXPECT_TRUE(first->closedAtOnce());
    EXPECT_TRUE(contains(second->call(R"({"op":"leader"})"), R"("ok":true)"));
    EXPECT_TRUE(contains(third->call(R"({"op":"leader"})"), R"("ok":true)"));
    member->signal(SIGTERM);
    ASSERT_EQ(member->waitExit(), 0) << member->err();
    EXPECT_TRUE(contains(member->err(), "node 1: evicting oldest connection of peer 2 (2 at limit)\n"))
        << member->err();
}

TEST_F(ServeLimitsTest, SilentAndIdleConnectionsCloseOnTheirTick) {
    auto member = start({"--handshake-timeout-ms", "200", "--idle-timeout-ms", "300"}, dir);
    ASSERT_TRUE(member->waitReady()) << member->err();
    RawClient silent(member->endpoint(), nullptr, 3000);
    EXPECT_TRUE(silent.closedAtOnce());
    tls::Context admin = context("admin");
    auto idle = served(*member, admin);
    idle->setTimeout(3000);
    EXPECT_TRUE(idle->closedAtOnce());
}

// One member alone on a Unix socket, where client SQL meets the bounds a
// member puts on a statement's size and time.
class StatementBoundsServeTest : public testing::Test {
  protected:
    std::unique_ptr<MemberProcess> start() {
        auto member = support::startLoneMember(dir, Endpoint{dir.pathOf("m.sock")});
        EXPECT_TRUE(member->waitReady()) << member->out() << member->err();
        return member;
    }

    support::ScratchDir dir;
};

// A value past the largest payload is refused before it is built, so one
// step can no longer hold the member for seconds or take a gigabyte.
TEST_F(StatementBoundsServeTest, OversizedValuesAreRefusedBeforeTheyAreBuilt) {
    auto member = start();
    RawClient c(member->endpoint());
    ASSERT_TRUE(c.hello());
    const std::string too_big = R"({"ok":false,"error":"sql","message":"string or blob too big"})";
    const char* requests[] = {
        R"({"op":"query","sql":"select length(hex(randomblob(300000000))) "})",
        R"({"op":"query","sql":"select randomblob(1e9) "})",
        R"({"op":"exec","sql":"create table t as select randomblob(1e9) as b"})",
    };
    for (const char* request : requests) {
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(request), too_big) << request;
        std::printf("%s refused in %lld ms\n", request,
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begin)
                        .count());
    }
    EXPECT_TRUE(contains(c.call(R"({"op":"query","sql":"select length(randomblob(1000000)) "})"),
                         R"("rows":[["1000000"]])"));
}

// SIGTERM reaches a member whose lock a statement holds: the statement is
// cut short and the member stops well inside the statement's time limit.
TEST_F(StatementBoundsServeTest, SigtermStopsAMemberInsideAStatement) {
    auto member = start();
    RawClient writer(member->endpoint(), nullptr, 20000);
    ASSERT_TRUE(writer.hello());
    ASSERT_TRUE(contains(writer.call(R"({"op":"exec","sql":"create table t(a) "})"), R"("ok":true)"));
    const std::string wal = dir.pathOf("data/current.db-wal");
    auto walBytes = [&]() -> long long {
        struct stat st {};
        return ::stat(wal.c_str(), &st) == 0 ? (long long)st.st_size : 0;
    };
    const long long before = walBytes();
    ASSERT_TRUE(writer.request(R"({"op":"exec","sql":"insert into t select x from (with recursive c(x) )"
                               R"(as (select 1 union all select x + 1 from c) select x from c) "})"));
    // The statement is running once its pages spill into the log.
    const bool running = support::waitFor(
        std::chrono::seconds(10), [&] { return walBytes() > before + (1 << 20); },
        std::chrono::milliseconds(5));
    ASSERT_TRUE(running) << member->err();
    member->signal(SIGTERM);
    EXPECT_EQ(member->waitExit(support::scaled(std::chrono::seconds(5))), 0) << member->err();
    // The reply may be lost to the stop closing the connection first.
    if (auto reply = writer.readFrame())
        EXPECT_EQ(reply->body, R"({"ok":false,"error":"unavailable","message":"node unavailable"})");
}

} // namespace
} // namespace quend::server
