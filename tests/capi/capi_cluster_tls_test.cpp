// Three embedded members in one process over mutual TLS on loopback: writes
// through any handle reach the leader, every handle reads at linearizable,
// and a blob that is not UTF-8 reads back through hex() but not as JSON
// text.
#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "capi/cluster_fixture.h"
#include "support/member_process.h"
#include "support/test_pki.h"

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

    // Retries while the cluster elects its first leader (bounded).
    int execEventually(quendalog_cluster* c, const char* sql, std::int64_t* changes = nullptr) {
        int rc = -1;
        for (int i = 0; i < 100 && rc != 0; ++i) {
            rc = quendalog_cluster_exec(c, sql, changes);
            if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return rc;
    }

    support::Pki pki_;
    support::ScratchDir dir_;
    std::array<ClusterPtr, 3> handles_;
};

TEST_F(TlsCluster, WritesFollowTheLeaderAndEveryHandleReads) {
    ASSERT_EQ(execEventually(handles_[0].get(), "CREATE TABLE t(k INTEGER PRIMARY KEY, v)"), 0)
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
        ASSERT_EQ(quendalog_cluster_query_json(h.get(), "SELECT k, v FROM t ORDER BY k", &json), 0)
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
        ASSERT_EQ(quendalog_cluster_query_json(h.get(), "SELECT hex(v) FROM t WHERE k = 10", &json), 0);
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

} // namespace
} // namespace quend::capi
