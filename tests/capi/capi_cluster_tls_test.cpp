// Three embedded members in one process over mutual TLS on loopback: writes
// through any handle reach the leader, every handle reads at linearizable,
// and a blob that is not UTF-8 reads back through hex() but not as JSON
// text. Then a voter and a gateway, reached through the gateway by the
// embedded handles and by a remote client.
#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "capi/capi.h"
#include "capi/cluster_fixture.h"
#include "support/member_process.h"
#include "support/test_pki.h"
#include "support/time_scale.h"

namespace quend::capi {
namespace {

using support::ClusterPtr;
using support::ClusterSpec;
using support::takeText;

class TlsCluster : public ::testing::Test {
  protected:
    void SetUp() override {
        std::array<std::uint16_t, 3> ports{};
        for (auto& p : ports)
            p = support::freeLoopbackPort();
        for (std::uint32_t id = 1; id <= 3; ++id) {
            ClusterSpec s;
            s.directory = dir_.pathOf("m" + std::to_string(id));
            s.node_id = id;
            for (std::uint32_t m = 1; m <= 3; ++m)
                s.add(m, "127.0.0.1:" + std::to_string(ports[m - 1]));
            const std::string name = "node" + std::to_string(id);
            s.tls_cert = pki_.pem(name);
            s.tls_key = pki_.key(name);
            s.tls_ca = pki_.pem("ca");
            s.cluster_id = "tls-test";
            quendalog_cluster_options_v2 o = s.options();
            quendalog_cluster* c = nullptr;
            ASSERT_EQ(quendalog_cluster_open_v2(&o, &c), 0) << id;
            handles_[id - 1].reset(c);
        }
    }

    static int execEventually(quendalog_cluster* c, const char* sql, std::int64_t* changes = nullptr) {
        return support::untilOk([&] { return quendalog_cluster_exec(c, sql, changes); });
    }
    static int queryEventually(quendalog_cluster* c, const char* sql, char** json) {
        return support::untilOk([&] { return quendalog_cluster_query_json(c, sql, json); });
    }

    support::Pki pki_;
    support::ScratchDir dir_;
    std::array<ClusterPtr, 3> handles_;
};

TEST_F(TlsCluster, WritesFollowTheLeaderAndEveryHandleReads) {
    ASSERT_EQ(execEventually(handles_[0].get(), "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v)"), 0)
        << quendalog_cluster_last_error(handles_[0].get());
    // Two of the three handles talk to a follower first; each write lands.
    for (int i = 0; i < 3; ++i) {
        std::int64_t changes = -1;
        const std::string sql =
            "INSERT INTO t VALUES (" + std::to_string(i) + ", 'row" + std::to_string(i) + "')";
        ASSERT_EQ(execEventually(handles_[i].get(), sql.c_str(), &changes), 0)
            << quendalog_cluster_last_error(handles_[i].get());
        EXPECT_EQ(changes, 1);
    }
    for (auto& h : handles_) {
        char* json = nullptr;
        ASSERT_EQ(queryEventually(h.get(), "SELECT k, v FROM t ORDER BY k", &json), 0)
            << quendalog_cluster_last_error(h.get());
        EXPECT_EQ(takeText(json), R"({"columns":["k","v"],"rows":[["0","row0"],["1","row1"],["2","row2"]]})");
    }

    // All 256 byte values.
    std::string hex;
    for (int b = 0; b < 256; ++b) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    const std::string insert = "INSERT INTO t VALUES (10, x'" + hex + "')";
    ASSERT_EQ(execEventually(handles_[1].get(), insert.c_str()), 0);
    for (auto& h : handles_) {
        char* json = nullptr;
        ASSERT_EQ(queryEventually(h.get(), "SELECT hex(v) FROM t WHERE k = 10", &json), 0);
        EXPECT_EQ(takeText(json), "{\"columns\":[\"hex(v)\"],\"rows\":[[\"" + hex + "\"]]}");
    }
    char* json = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(quendalog_cluster_query_json(handles_[2].get(), "SELECT v FROM t WHERE k = 10", &json), 4);
    EXPECT_EQ(json, nullptr);
    // The member refuses to write bytes that are not UTF-8 as JSON text, with
    // the read error that names the column; it reaches call_json raw.
    EXPECT_STREQ(quendalog_cluster_last_error(handles_[2].get()), "RemoteOperationFailed");
    ASSERT_EQ(quendalog_cluster_call_json(
                  handles_[2].get(), R"({"op":"query","sql":"SELECT v FROM t WHERE k = 10"})", true, &json),
              0);
    EXPECT_EQ(takeText(json), R"({"ok":false,"error":"sql","message":"column \"v\" is not valid UTF-8 and )"
                              R"(cannot be written as JSON; select hex(v), or cast(v as blob) with format )"
                              R"(typed-v1, to read its bytes"})");

    // Nobody is an administrator of an embedded member.
    ASSERT_EQ(quendalog_cluster_call_json(handles_[0].get(),
                                          R"({"op":"replace-voter","old_id":3,"new_id":4})", true, &json),
              0);
    EXPECT_EQ(takeText(json), R"({"ok":false,"error":"unauthorized","message":"membership operations )"
                              R"(require a quend-admin certificate"})");
}

// A request sent without following the leader is answered by the member
// whose handle sent it, whichever member leads: "status" names each one.
TEST_F(TlsCluster, EachHandleAsksItsOwnMemberFirst) {
    for (std::uint32_t id = 1; id <= 3; ++id) {
        char* json = nullptr;
        ASSERT_EQ(quendalog_cluster_call_json(handles_[id - 1].get(), R"({"op":"status"})", false, &json), 0)
            << quendalog_cluster_last_error(handles_[id - 1].get());
        const std::string status = takeText(json);
        EXPECT_EQ(status.rfind(R"({"ok":true,"node_id":)" + std::to_string(id) + ",", 0), 0u) << status;
    }
}

// A data voter and a gateway, both embedded, over mutual TLS. A gateway
// passes TLS through, so whoever connects to it is answered by the voter's
// certificate: the gateway's entry in every handle's own client list must
// accept that, and a remote client may reach the cluster through it alone.
TEST(TlsGateway, HandlesAndRemoteClientsReachTheClusterThroughTheGateway) {
    support::Pki pki;
    support::ScratchDir dir;
    const std::string voter = "127.0.0.1:" + std::to_string(support::freeLoopbackPort());
    const std::string gateway = "127.0.0.1:" + std::to_string(support::freeLoopbackPort());
    std::array<ClusterPtr, 2> handles;
    for (std::uint32_t id = 1; id <= 2; ++id) {
        ClusterSpec s;
        s.directory = dir.pathOf("m" + std::to_string(id));
        s.node_id = id;
        s.add(1, voter);
        s.add(2, gateway, QUENDALOG_GATEWAY);
        const std::string name = "node" + std::to_string(id);
        s.tls_cert = pki.pem(name);
        s.tls_key = pki.key(name);
        s.tls_ca = pki.pem("ca");
        quendalog_cluster_options_v2 o = s.options();
        quendalog_cluster* c = nullptr;
        ASSERT_EQ(quendalog_cluster_open_v2(&o, &c), 0) << id;
        handles[id - 1].reset(c);
    }

    // Every entry of each handle's client list, the gateway's included,
    // opens over TLS and is answered (by the voter).
    io::Runtime rt;
    for (const ClusterPtr& h : handles) {
        const Embedded& member = *fromC(h.get())->member;
        ASSERT_EQ(member.endpoint_count, 2u);
        for (std::size_t i = 0; i < member.endpoint_count; ++i) {
            auto connection =
                client::Connection::openWithTransportDeadline(rt, member.endpoints[i], member.transport, {});
            ASSERT_TRUE(connection.ok()) << "entry " << i << ": " << errorName(connection.error());
            const std::string_view status = R"({"op":"status"})";
            auto answer = connection.value()->call(
                {reinterpret_cast<const std::uint8_t*>(status.data()), status.size()});
            ASSERT_TRUE(answer.ok()) << "entry " << i << ": " << errorName(answer.error());
        }
    }

    // The gateway's own handle writes through its list, once the voter
    // leads (bounded).
    const int created = support::untilOk(
        [&] { return quendalog_cluster_exec(handles[1].get(), "CREATE TABLE IF NOT EXISTS g(v)", nullptr); });
    ASSERT_EQ(created, 0) << quendalog_cluster_last_error(handles[1].get());
    std::int64_t changes = -1;
    ASSERT_EQ(quendalog_cluster_exec(handles[1].get(), "INSERT INTO g VALUES ('through')", &changes), 0)
        << quendalog_cluster_last_error(handles[1].get());
    EXPECT_EQ(changes, 1);

    // A remote client that knows only the gateway.
    const std::string ca = pki.pem("ca"), cert = pki.pem("admin"), key = pki.key("admin");
    const char* seeds[] = {gateway.c_str()};
    quendalog_remote_options o{};
    o.seeds = seeds;
    o.seed_count = 1;
    o.tls_ca_path = ca.c_str();
    o.tls_cert_path = cert.c_str();
    o.tls_key_path = key.c_str();
    o.connect_timeout_ms = std::uint64_t(support::scaled(std::chrono::milliseconds(5000)).count());
    o.operation_timeout_ms = std::uint64_t(support::scaled(std::chrono::milliseconds(5000)).count());
    quendalog_remote* r = nullptr;
    ASSERT_EQ(quendalog_remote_open(&o, &r), 0);
    const quendalog_value row{QUENDALOG_TEXT, 0, 0, "remote", 6};
    const int wrote = quendalog_remote_exec(r, "INSERT INTO g VALUES (?)", &row, 1, nullptr);
    EXPECT_EQ(wrote, 0) << quendalog_remote_last_error(r);
    quendalog_result* result = nullptr;
    const int read = quendalog_remote_query(r, "SELECT v FROM g ORDER BY rowid", nullptr, 0, 2, 0, &result);
    EXPECT_EQ(read, 0) << quendalog_remote_last_error(r);
    if (read == 0) {
        ASSERT_EQ(quendalog_result_row_count(result), 2u);
        quendalog_value v{};
        ASSERT_EQ(quendalog_result_value(result, 1, 0, &v), 0);
        EXPECT_EQ(std::string_view(static_cast<const char*>(v.bytes), v.length), "remote");
        quendalog_result_close(result);
    }
    quendalog_remote_close(r);
}

} // namespace
} // namespace quend::capi
