// Embedded cluster members through the public functions: the option checks
// and their codes, the database id, and one member on a Unix socket from
// open to stop, failure and close; the wiped key; a second instance of a
// running member; the last error under two failing threads.
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <thread>

#include "capi/capi.h"
#include "capi/cluster_fixture.h"
#include "server/server_options.h"
#include "support/child.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"
#include "support/watching_allocator.h"

namespace quend::capi {
namespace {

using support::ClusterPtr;
using support::ClusterSpec;
using support::ScratchDir;
using support::takeText;

// 32 bytes of 'k', used as the inline key wherever a case needs one.
const std::string key32(32, 'k');

// A member on TCP loopback that the server itself refuses (no TLS, no test
// transport): options that pass every check open with 4, refused ones 2.
ClusterSpec tcpSpec(const ScratchDir& dir) {
    ClusterSpec s;
    s.directory = dir.pathOf("member");
    s.add(1, "127.0.0.1:7101");
    return s;
}

// Members 2 to `last` on loopback ports.
void addMembers(ClusterSpec& s, std::uint32_t last, quendalog_node_role role) {
    // Adds ids 2 to last, each at port 7200 + id. With member 1 the spec then holds last members,
    // so addMembers(s, 37, ...) gives 37.
    for (std::uint32_t i = 2; i <= last; ++i)
        s.add(i, "127.0.0.1:" + std::to_string(7200 + i), role);
}

// Each case starts from tcpSpec, changes the spec and may edit the built options. It then expects
// 2 for a refusal by the checks, or 4 for options that pass the checks and then fail to start; in
// both cases the handle must stay null.
TEST(ClusterOpen, OptionTable) {
    ScratchDir dir;
    using Spec = ClusterSpec;
    using Options = quendalog_cluster_options_v2;
    struct Case {
        const char* what;
        void (*change)(Spec&);
        void (*adjust)(Options&); // after the options are built; may be null
        int code;
    };
    // The first four cases bracket the limits: 36 members pass and 37 are refused, and 9 voters
    // pass while 10 are refused. The passing voter case adds witnesses, so witnesses count toward
    // the voter limit.
    const Case cases[] = {
        {"37 members", [](Spec& s) { addMembers(s, 37, QUENDALOG_STANDBY); }, nullptr, 2},
        {"36 members pass the checks", [](Spec& s) { addMembers(s, 36, QUENDALOG_STANDBY); }, nullptr, 4},
        {"10 voters", [](Spec& s) { addMembers(s, 10, QUENDALOG_DATA_VOTER); }, nullptr, 2},
        {"9 voters pass the checks", [](Spec& s) { addMembers(s, 9, QUENDALOG_WITNESS); }, nullptr, 4},
        {"no data voter",
         [](Spec& s) {
             // Member 1 becomes a witness and the only other member is a standby, so no member is
             // a data voter.
             s.members[0].role = QUENDALOG_WITNESS;
             s.add(2, "127.0.0.1:7202", QUENDALOG_STANDBY);
         },
         nullptr, 2},
        {"duplicate id", [](Spec& s) { s.add(1, "127.0.0.1:7202"); }, nullptr, 2},
        {"id 0", [](Spec& s) { s.add(0, "127.0.0.1:7202", QUENDALOG_STANDBY); }, nullptr, 2},
        {"one address twice", [](Spec& s) { s.add(2, "127.0.0.1:7101"); }, nullptr, 2},
        {"a leading zero in the port is another text", [](Spec& s) { s.add(2, "127.0.0.1:07101"); }, nullptr,
         4},
        {"node id not a member", [](Spec& s) { s.node_id = 9; }, nullptr, 2},
        {"unix address for a gateway",
         [](Spec& s) {
             // A gateway on a Unix socket address is refused.
             s.addresses[0] = "unix:/tmp/quend-gw.sock";
             s.members[0].role = QUENDALOG_GATEWAY;
         },
         nullptr, 2},
        {"unix address with two members",
         [](Spec& s) {
             // A Unix socket is refused once the cluster has a second member.
             s.addresses[0] = "unix:/tmp/quend-two.sock";
             s.add(2, "127.0.0.1:7202");
         },
         nullptr, 2},
        {"relative unix path", [](Spec& s) { s.addresses[0] = "unix:rel/s.sock"; }, nullptr, 2},
        {"no port", [](Spec& s) { s.addresses[0] = "127.0.0.1"; }, nullptr, 2},
        // Port 0 would listen where the system chose and leave the readiness
        // probe and every peer knocking at 0.
        {"port 0", [](Spec& s) { s.addresses[0] = "127.0.0.1:0"; }, nullptr, 2},
        {"port 0 over insecure TCP",
         [](Spec& s) {
             // Port 0 is refused even with insecure test TCP switched on.
             s.addresses[0] = "127.0.0.1:0";
             s.insecure_tcp = true;
         },
         nullptr, 2},
        {"a gateway at port 0",
         [](Spec& s) {
             // Port 0 is refused even for a gateway with a second member present, node id 1 and
             // insecure TCP, so the check does not depend on role or transport.
             s.members[0].role = QUENDALOG_GATEWAY;
             s.addresses[0] = "127.0.0.1:0";
             s.add(2, "127.0.0.1:7202");
             s.node_id = 1;
             s.insecure_tcp = true;
         },
         nullptr, 2},
        {"another member at port 0", [](Spec& s) { s.add(2, "127.0.0.1:0"); }, nullptr, 2},
        {"both key sources", [](Spec& s) { s.key = key32; }, [](Options& o) { o.auth_file_path = "/k"; }, 2},
        {"4097-byte inline key", [](Spec& s) { s.key.assign(4097, 'k'); }, nullptr, 2},
        {"4096-byte inline key passes the checks", [](Spec& s) { s.key.assign(4096, 'k'); }, nullptr, 4},
        {"a length without a key", [](Spec&) {}, [](Options& o) { o.auth_secret_length = 32; }, 2},
        {"31-byte inline key passes the checks", [](Spec& s) { s.key.assign(31, 'k'); }, nullptr, 4},
        {"role 5", [](Spec& s) { s.members[0].role = quendalog_node_role(5); }, nullptr, 2},
        {"NULL address", [](Spec&) {},
         [](Options& o) {
             // Static because the options keep only the pointer and are read after this lambda
             // returns; member_count stays at the spec's 1.
             static const quendalog_member m{1, nullptr, QUENDALOG_DATA_VOTER};
             o.members = &m;
         },
         2},
        {"NULL members", [](Spec&) {}, [](Options& o) { o.members = nullptr; }, 2},
        {"NULL directory", [](Spec&) {}, [](Options& o) { o.directory = nullptr; }, 2},
        {"no members", [](Spec&) {}, [](Options& o) { o.member_count = 0; }, 2},
        {"two of the three TLS paths", [](Spec&) {},
         [](Options& o) {
             // A cert and a key without a CA path are refused by the checks with 2, even though
             // none of the paths exists.
             o.tls_cert_path = "/nonexistent/cert.pem";
             o.tls_key_path = "/nonexistent/key.pem";
         },
         2},
        {"dev PSK on a unix socket",
         [](Spec& s) {
             // The dev PSK is refused on a Unix socket, even with a key.
             s.addresses[0] = "unix:/tmp/quend-psk.sock";
             s.key = key32;
             s.dev_psk = true;
         },
         nullptr, 2},
        {"dev PSK without a key", [](Spec& s) { s.dev_psk = true; }, nullptr, 2},
        {"dev PSK with TLS",
         [](Spec& s) {
             // A key, the dev PSK and all three TLS paths together: the PSK mode is refused
             // alongside TLS.
             s.key = key32;
             s.tls_cert = s.tls_key = s.tls_ca = "/nonexistent.pem";
             s.dev_psk = true;
         },
         nullptr, 2},
        {"dev PSK with insecure TCP",
         [](Spec& s) {
             // The dev PSK cannot be combined with insecure test TCP.
             s.key = key32;
             s.insecure_tcp = true;
             s.dev_psk = true;
         },
         nullptr, 2},
        {"dev PSK on localhost",
         [](Spec& s) {
             // The name localhost does not count as loopback for the dev PSK; RefusalNames shows
             // this same refusal by name.
             s.addresses[0] = "localhost:7101";
             s.key = key32;
             s.dev_psk = true;
         },
         nullptr, 2},
        {"dev PSK on 127.0.0.2",
         [](Spec& s) {
             s.key = key32;
             s.add(2, "127.0.0.2:7202");
             s.dev_psk = true;
         },
         nullptr, 2},
        {"insecure TCP with a member at 192.0.2.1",
         [](Spec& s) {
             s.insecure_tcp = true;
             s.add(2, "192.0.2.1:7202");
         },
         nullptr, 2},
        {"insecure TCP with a member at localhost",
         [](Spec& s) {
             // Like the dev PSK, insecure TCP refuses the name localhost.
             s.insecure_tcp = true;
             s.add(2, "localhost:7202");
         },
         nullptr, 2},
    };
    for (const Case& c : cases) {
        // A fresh spec for each case, so no change leaks into the next one.
        ClusterSpec spec = tcpSpec(dir);
        c.change(spec);
        // The options are built from the spec first, so adjust edits the very struct passed to
        // open.
        quendalog_cluster_options_v2 o = spec.options();
        if (c.adjust) c.adjust(o);
        quendalog_cluster* handle = nullptr;
        EXPECT_EQ(quendalog_cluster_open_v2(&o, &handle), c.code) << c.what;
        EXPECT_EQ(handle, nullptr) << c.what;
        // Closing a null handle runs for every case, so close must accept null.
        quendalog_cluster_close(handle);
    }
}

TEST(ClusterOpen, StructSizeAndNullArguments) {
    ScratchDir dir;
    ClusterSpec spec = tcpSpec(dir);
    quendalog_cluster_options_v2 o = spec.options();
    // A non-null sentinel shows whether a refusal wrote to the out handle.
    auto* sentinel = reinterpret_cast<quendalog_cluster*>(0x1);
    // Two struct_size values the open refuses. Each of these refusals leaves the out handle as it
    // was.
    for (std::size_t size : {std::size_t(104), std::size_t(120)}) {
        o.struct_size = size;
        quendalog_cluster* c = sentinel;
        EXPECT_EQ(quendalog_cluster_open_v2(&o, &c), 2) << size;
        EXPECT_EQ(c, sentinel) << "the out handle is untouched";
    }
    quendalog_cluster* c = sentinel;
    EXPECT_EQ(quendalog_cluster_open_v2(nullptr, &c), 2);
    EXPECT_EQ(quendalog_cluster_open(nullptr, &c), 2);
    EXPECT_EQ(c, sentinel);
    // The size is restored, so the null out pointer is the only bad argument.
    o.struct_size = sizeof o;
    EXPECT_EQ(quendalog_cluster_open_v2(&o, nullptr), 2);

    // Version 1 reaches the same checks.
    quendalog_cluster_options v1{};
    v1.directory = o.directory;
    // Node 9 is not among the copied members, so the checks refuse it. Unlike the refusals above,
    // this one writes null to the out handle.
    v1.node_id = 9;
    v1.members = o.members;
    v1.member_count = o.member_count;
    EXPECT_EQ(quendalog_cluster_open(&v1, &c), 2);
    EXPECT_EQ(c, nullptr);
}

// The checks' own names for the refusals whose code alone says little.
TEST(ClusterOpen, RefusalNames) {
    // One data voter at port 7101; most cases start from it.
    const EmbeddedMember tcp{"127.0.0.1:7101", 1, roles::Role::data_voter};
    // Present only so that cases flagged secret carry a 32-byte key.
    const std::array<std::uint8_t, 32> key{};
    struct Case {
        std::vector<EmbeddedMember> members;
        bool psk, insecure, secret;
        Error error;
    };
    const Case cases[] = {
        {{tcp, {"192.0.2.1:7102", 2, roles::Role::data_voter}},
         false,
         true,
         false,
         Error::InsecureTcpNeedsLoopback},
        {{tcp, {"[::1]:7102", 2, roles::Role::data_voter}},
         false,
         true,
         false,
         Error::InsecureTcpNeedsLoopback},
        {{tcp, {"127.1.2.3:7102", 2, roles::Role::data_voter}, {"::1:7103", 3, roles::Role::witness}},
         false,
         true,
         false,
         Error::InvalidMemberCount /* replaced below: passes */},
        {{tcp, {"127.0.0.2:7102", 2, roles::Role::data_voter}},
         true,
         false,
         true,
         Error::DevPskNeedsLoopback},
        {{{"localhost:7101", 1, roles::Role::data_voter}}, true, false, true, Error::DevPskNeedsLoopback},
        {{{"unix:/tmp/x.sock", 1, roles::Role::data_voter}}, true, false, true, Error::DevPskWithUnixSocket},
        {{{"unix:x.sock", 1, roles::Role::data_voter}}, false, false, false, Error::InvalidEndpoint},
        {{tcp, {"unix:/tmp/x.sock", 2, roles::Role::standby}},
         false,
         false,
         false,
         Error::UnixSocketNeedsSingleMember},
        {{tcp, {"127.0.0.1:7102", 0, roles::Role::standby}}, false, false, false, Error::InvalidNodeId},
        {{{"127.0.0.1:7101", 2, roles::Role::data_voter}}, false, false, false, Error::NotMember},
    };
    // Each case runs validateEmbeddedOptions alone, so no member is started.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EmbeddedOpenOptions o;
        // The third case passes with this directory, so validation does not require the directory
        // to exist.
        o.directory = "/nonexistent";
        o.members = c.members;
        o.node_id = 1;
        o.allow_psk_only_loopback = c.psk;
        o.allow_insecure_test_tcp = c.insecure;
        if (c.secret) o.auth_secret = std::span<const std::uint8_t>(key);
        Status s = validateEmbeddedOptions(o);
        if (i == 2) {
            EXPECT_TRUE(s.ok()) << "127.0.0.0/8 and ::1 are loopback";
            continue;
        }
        ASSERT_FALSE(s.ok()) << i;
        EXPECT_EQ(s.error(), c.error) << i << " " << errorName(s.error());
        // Every refusal from the checks maps to code 2; the two startup errors below map to 4.
        EXPECT_EQ(clusterOpenErrorCode(s.error()), 2) << i;
    }
    EXPECT_EQ(clusterOpenErrorCode(Error::ServerStartupFailed), 4);
    EXPECT_EQ(clusterOpenErrorCode(Error::ServerStartupTimeout), 4);
}

// SHA-256 over the tag, the sorted voter ids little-endian, then the
// cluster id; the id is the digest's first 16 bytes read little-endian.
TEST(ClusterDatabaseId, MatchesADigestByHand) {
    // Asserted to be 20 bytes, so the voter ids start at byte 20 of the input.
    const std::string tag = "quendalog database 1";
    ASSERT_EQ(tag.size(), 20u);
    std::string input = tag;
    // Ids in ascending order, each as 4 little-endian bytes: 300 is 0x12C, giving 2C 01 00 00.
    for (std::uint32_t id : {2u, 7u, 300u})
        for (int b = 0; b < 4; ++b)
            input.push_back(char(id >> (8 * b)));
    input += "orders";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    U128 expected = 0;
    // Byte 15 is shifted in first, so after 16 rounds byte 0 is the least significant byte.
    for (int b = 15; b >= 0; --b)
        expected = (expected << 8) | digest[b];

    // Two unsorted orders of the same ids must give the expected id, so the derivation sorts the
    // ids before hashing.
    const std::uint32_t order_a[] = {300, 2, 7};
    const std::uint32_t order_b[] = {7, 300, 2};
    EXPECT_EQ(server_options::deriveDatabaseId(order_a, std::string_view("orders")), expected);
    EXPECT_EQ(server_options::deriveDatabaseId(order_b, std::string_view("orders")), expected);
    EXPECT_NE(server_options::deriveDatabaseId(order_a, std::string_view("orders2")), expected);
    // Deriving with no cluster id gives a different id from deriving with "orders".
    EXPECT_NE(server_options::deriveDatabaseId(order_a, std::nullopt), expected);
}

// ---- One member on a Unix socket.

class UnixMember : public ::testing::Test {
  protected:
    // One member on a socket inside the scratch directory, so each test gets its own socket path.
    ClusterSpec spec() {
        ClusterSpec s;
        s.directory = dir_.pathOf("member");
        s.add(1, "unix:" + dir_.pathOf("m.sock"));
        return s;
    }
    ClusterPtr open(ClusterSpec s) {
        quendalog_cluster_options_v2 o = s.options();
        quendalog_cluster* c = nullptr;
        int rc = quendalog_cluster_open_v2(&o, &c);
        // A failed open is recorded without ending the test; callers check the returned pointer
        // for null.
        EXPECT_EQ(rc, 0);
        return ClusterPtr(c);
    }
    ScratchDir dir_;
};

TEST_F(UnixMember, ExecQueryCallStateAndStop) {
    ClusterSpec s = spec();
    s.cluster_id = "orders";
    ClusterPtr c = open(s);
    ASSERT_NE(c, nullptr);
    const std::uint32_t voters[] = {1};
    // The running member's database id is the one derived from voter set {1} and cluster id
    // "orders".
    EXPECT_EQ(fromC(c.get())->member->serve_options.database_id,
              server_options::deriveDatabaseId(voters, std::string_view("orders")));
    // A null buffer with length 0 asks for the state alone.
    EXPECT_EQ(quendalog_cluster_state(c.get(), nullptr, 0), QUENDALOG_CLUSTER_HEALTHY);

    std::int64_t changes = -1;
    ASSERT_EQ(quendalog_cluster_exec(c.get(), "CREATE TABLE t(a INTEGER, b TEXT)", &changes), 0)
        << quendalog_cluster_last_error(c.get());
    ASSERT_EQ(quendalog_cluster_exec(c.get(), "INSERT INTO t VALUES (1,'x'),(2,NULL),(3,'\"q\"')", &changes),
              0);
    // One statement inserts three rows, so changes is 3.
    EXPECT_EQ(changes, 3);
    ASSERT_EQ(quendalog_cluster_exec(c.get(), "UPDATE t SET a = a + 10 WHERE a >= 2", &changes), 0);
    // Only the rows with a = 2 and a = 3 match, so changes is 2; the next statement then sets
    // every a to 0.
    EXPECT_EQ(changes, 2);
    // A null changes pointer is accepted.
    EXPECT_EQ(quendalog_cluster_exec(c.get(), "UPDATE t SET a = 0", nullptr), 0);

    // Every client's SQL shares the member's one connection: a temporary
    // table that would shadow t is refused, and so is a text that SQLite
    // would cut at its NUL; t is read unchanged below.
    EXPECT_EQ(quendalog_cluster_exec(c.get(), "CREATE TEMP TABLE t(a)", nullptr), 4);
    char* refusal = nullptr;
    // The JSON escape for a NUL puts a NUL byte inside the SQL. call_json still returns 0, and the
    // refusal appears only in the answer text.
    ASSERT_EQ(quendalog_cluster_call_json(
                  c.get(), R"({"op":"exec","sql":"DELETE FROM t;\u0000DROP TABLE t"})", true, &refusal),
              0);
    EXPECT_EQ(takeText(refusal), R"({"ok":false,"error":"bad_request","message":"sql contains a NUL byte"})");

    char* json = nullptr;
    ASSERT_EQ(quendalog_cluster_query_json(c.get(), "SELECT a, b FROM t ORDER BY rowid", &json), 0);
    // Rows come back in insertion order by rowid. Every value is returned as text, SQL NULL as
    // JSON null, and the embedded quotes are escaped.
    EXPECT_EQ(takeText(json), R"({"columns":["a","b"],"rows":[["0","x"],["0",null],["0","\"q\""]]})");

    // A failing statement: 4 and a name, no text handed out.
    json = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(quendalog_cluster_query_json(c.get(), "SELECT nope FROM t", &json), 4);
    EXPECT_EQ(json, nullptr);
    EXPECT_STREQ(quendalog_cluster_last_error(c.get()), "RemoteOperationFailed");

    // call_json hands the answer out raw, failures included.
    ASSERT_EQ(quendalog_cluster_call_json(c.get(), R"({"op":"status"})", false, &json), 0);
    std::string status = takeText(json);
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(status.rfind(R"({"ok":true)", 0), 0u) << status;
    // An unknown op still returns 0; the failure shows only in the text.
    ASSERT_EQ(quendalog_cluster_call_json(c.get(), R"({"op":"nonsense"})", true, &json), 0);
    EXPECT_NE(takeText(json).find(R"("ok":false)"), std::string::npos);

    // Through the embedded host nobody is an administrator.
    ASSERT_EQ(
        quendalog_cluster_call_json(c.get(), R"({"op":"issue-enrollment-token","node_id":5})", true, &json),
        0);
    EXPECT_EQ(takeText(json), R"({"ok":false,"error":"enrollment_disabled","message":"this node is not an )"
                              R"(enrollment issuer"})");
    ASSERT_EQ(quendalog_cluster_call_json(c.get(), R"({"op":"replace-voter"})", true, &json), 0);
    EXPECT_EQ(takeText(json), R"({"ok":false,"error":"privileged_unavailable","message":"membership )"
                              R"(operations require mutual TLS"})");

    // stop answers at once, but the state reaches STOPPED only later, so awaitState waits for it.
    ASSERT_EQ(quendalog_cluster_call_json(c.get(), R"({"op":"stop"})", false, &json), 0);
    EXPECT_EQ(takeText(json), R"({"ok":true})");
    EXPECT_EQ(support::awaitState(c.get(), QUENDALOG_CLUSTER_STOPPED), QUENDALOG_CLUSTER_STOPPED);
    // Preset to "x", to show that the stopped state writes an empty failure text while state
    // returns 2.
    char failure[8] = "x";
    EXPECT_EQ(quendalog_cluster_state(c.get(), failure, sizeof failure), 2);
    EXPECT_STREQ(failure, "");
    // Requests after stop return 4 and set LocalNodeStopped as the last error.
    EXPECT_EQ(quendalog_cluster_exec(c.get(), "UPDATE t SET a = 1", &changes), 4);
    EXPECT_STREQ(quendalog_cluster_last_error(c.get()), "LocalNodeStopped");

    EXPECT_EQ(quendalog_cluster_state(c.get(), nullptr, 4), 2) << "a length without a buffer";
    EXPECT_EQ(quendalog_cluster_state(nullptr, nullptr, 0), 2);
    // A null handle gets its own fixed error text.
    EXPECT_STREQ(quendalog_cluster_last_error(nullptr), "invalid cluster handle");
    EXPECT_EQ(quendalog_cluster_exec(nullptr, "x", &changes), 2);
    EXPECT_EQ(quendalog_cluster_exec(c.get(), nullptr, nullptr), 2);
    EXPECT_EQ(quendalog_cluster_call_json(c.get(), nullptr, false, &json), 2);
    EXPECT_EQ(quendalog_cluster_query_json(c.get(), "x", nullptr), 2);
    // Closing null must be harmless.
    quendalog_cluster_close(nullptr);
}

// Two threads fail at once with different names while others read the
// text: every read is one whole name, never a mix.
TEST_F(UnixMember, LastErrorIsAlwaysOneWholeName) {
    ClusterPtr c = open(spec());
    ASSERT_NE(c, nullptr);
    char* json = nullptr;
    // The member is stopped first, so every statement from both threads fails.
    ASSERT_EQ(quendalog_cluster_call_json(c.get(), R"({"op":"stop"})", false, &json), 0);
    quendalog_free(json);
    ASSERT_EQ(support::awaitState(c.get(), QUENDALOG_CLUSTER_STOPPED), QUENDALOG_CLUSTER_STOPPED);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    auto whole = [&] {
        const std::string text = quendalog_cluster_last_error(c.get());
        // Any text other than the empty one from before the first failure, or one of the two
        // expected names, counts as torn.
        if (text != "" && text != "InvalidUtf8" && text != "LocalNodeStopped") torn++;
        reads++;
    };
    auto fail = [&](const char* sql) {
        for (int i = 0; i < 20000; ++i) {
            EXPECT_EQ(quendalog_cluster_exec(c.get(), sql, nullptr), 4);
            whole();
        }
    };
    std::thread reader([&] {
        while (!done.load())
            whole();
    });
    // Invalid UTF-8 is refused before the SQL is sent and names InvalidUtf8; the other thread's
    // plain statement reaches the stopped member and names LocalNodeStopped.
    std::thread a(fail, "SELECT '\xff'"); // refused before it is sent
    std::thread b(fail, "SELECT 1");      // refused by the stopped member
    a.join();
    b.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    const std::string last = quendalog_cluster_last_error(c.get());
    // Whichever thread failed last, the final text must be one of the two names.
    EXPECT_TRUE(last == "InvalidUtf8" || last == "LocalNodeStopped") << last;
}

// A second instance of a running member (same directory, same address)
// fails to open, even though the first one answers on that address.
TEST_F(UnixMember, SecondInstanceOfARunningMemberFails) {
    ClusterPtr first = open(spec());
    ASSERT_NE(first, nullptr);
    // Five rounds, each expected to end with 4: the options pass the checks and the second start
    // fails.
    for (int round = 0; round < 5; ++round) {
        ClusterSpec s = spec();
        quendalog_cluster_options_v2 o = s.options();
        quendalog_cluster* second = nullptr;
        EXPECT_EQ(quendalog_cluster_open_v2(&o, &second), 4) << round;
        EXPECT_EQ(second, nullptr);
        quendalog_cluster_close(second);
    }
    // The first member still runs and takes writes after the refused opens.
    EXPECT_EQ(quendalog_cluster_exec(first.get(), "CREATE TABLE still_here(a)", nullptr), 0)
        << quendalog_cluster_last_error(first.get());
}

// A gateway whose port another listener holds never reports ready: the
// plain socket accepts the probe's connect, but the gateway's own listener
// was never bound.
TEST(ClusterGateway, PortHeldByAnotherListenerFails) {
    ScratchDir dir;
    // A plain listener is bound on loopback at port 0, and getsockname reads back the port the
    // system chose; the gateway is then given that port.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);

    ClusterSpec s;
    s.directory = dir.pathOf("gateway");
    s.node_id = 2;
    s.insecure_tcp = true;
    // Member 1 takes a free port; node 2, which this process hosts, is the gateway on the held
    // port.
    s.add(1, "127.0.0.1:" + std::to_string(support::freeLoopbackPort()));
    s.add(2, "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), QUENDALOG_GATEWAY);
    // Readiness never comes, so the open waits out this 3-second limit and returns 4.
    s.startup_timeout_ms = 3000;
    quendalog_cluster_options_v2 o = s.options();
    quendalog_cluster* c = nullptr;
    EXPECT_EQ(quendalog_cluster_open_v2(&o, &c), 4);
    EXPECT_EQ(c, nullptr);
    quendalog_cluster_close(c);
    ::close(held);
}

TEST_F(UnixMember, StartupTimeoutLeavesNoThread) {
    // With a 1 ms limit the start times out. Comparing the thread count before and after shows the
    // failed start left no thread running.
    const int before = support::threadCount();
    ClusterSpec s = spec();
    s.startup_timeout_ms = 1;
    quendalog_cluster_options_v2 o = s.options();
    quendalog_cluster* c = nullptr;
    EXPECT_EQ(quendalog_cluster_open_v2(&o, &c), 4);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(support::threadCount(), before);
    // The directory was left usable: the member opens on it afterwards.
    ClusterPtr again = open(spec());
    EXPECT_NE(again, nullptr);
}

// A storage failure while the member runs: state 4 with the failure's
// name, cut to the buffer, and LocalNodeFailed for every later request.
// In a child, since the failed node's files stay as the failure left them.
TEST_F(UnixMember, FailureWhileOpen) {
    ClusterSpec s = spec();
    // The child reports by exit code: 10 to 19 name the step that failed, and 0 means every step
    // passed. The failure text goes back through the report descriptor.
    auto outcome = support::runChild([&](int report) {
        quendalog_cluster_options_v2 o = s.options();
        quendalog_cluster* c = nullptr;
        if (quendalog_cluster_open_v2(&o, &c) != 0) ::_exit(10);
        if (quendalog_cluster_exec(c, "CREATE TABLE t(a)", nullptr) != 0) ::_exit(11);
        // Every sync and data_sync fails with EIO on the call made before the operation is done;
        // other file operations run normally.
        io::FaultHook hook{nullptr, [](void*, const io::FileOpCall& call) {
                               io::FaultDecision d;
                               if (!call.done &&
                                   (call.op == io::FileOp::sync || call.op == io::FileOp::data_sync))
                                   d.error = EIO;
                               return d;
                           }};
        fromC(c)->rt.setFaultHook(hook);
        // The insert must fail once its sync fails, and the member must then reach FAILED.
        if (quendalog_cluster_exec(c, "INSERT INTO t VALUES (1)", nullptr) == 0) ::_exit(12);
        if (support::awaitState(c, QUENDALOG_CLUSTER_FAILED) != QUENDALOG_CLUSTER_FAILED) ::_exit(13);
        // whole has room for the full text. cut has room for 3 characters and the terminator, so
        // the text is cut to 3 characters that must match the start of whole.
        char whole[129] = {};
        char cut[4] = "xyz";
        if (quendalog_cluster_state(c, whole, sizeof whole) != 4) ::_exit(14);
        if (quendalog_cluster_state(c, cut, sizeof cut) != 4) ::_exit(15);
        if (std::strlen(cut) != 3 || std::strncmp(cut, whole, 3) != 0) ::_exit(16);
        if (quendalog_cluster_exec(c, "SELECT 1", nullptr) != 4) ::_exit(17);
        // After the failure, every request returns 4 with LocalNodeFailed.
        if (std::strcmp(quendalog_cluster_last_error(c), "LocalNodeFailed") != 0) ::_exit(18);
        std::string line = std::string(whole) + "\n";
        if (::write(report, line.data(), line.size()) < 0) ::_exit(19);
        ::_exit(0);
    });
    // A normal exit with status 0 means every step in the child passed.
    EXPECT_TRUE(outcome.exited) << outcome.stderr_text;
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
}

using support::WatchingAllocator;

// Every buffer that held key bytes goes back zeroed: after a clean close,
// after a start the member refused, and for the key loaded from a file.
TEST_F(UnixMember, KeyBytesAreWipedBeforeTheyAreFreed) {
    const std::string key_file = dir_.pathOf("key");
    // A 40-byte key of 's' plus a newline, readable and writable only by its owner.
    std::ofstream(key_file) << std::string(40, 's') << "\n";
    ::chmod(key_file.c_str(), 0600);
    struct Case {
        const char* what;
        std::string inline_key;
        bool from_file;
        int code;
        int buffers;
    };
    // buffers is the number of released buffers each case expects: 1 for an inline key and 2 when
    // the key comes from a file. The 31-byte key passes the checks, but the member refuses it with
    // 4.
    const Case cases[] = {
        {"inline key, clean close", key32, false, 0, 1},
        {"key file, clean close", "", true, 0, 2},
        {"a short key the member refuses", std::string(31, 'k'), false, 4, 1},
    };
    for (const Case& c : cases) {
        // A fresh allocator per case, passed to clusterOpen, so it sees every buffer that the open
        // and the close allocate and free.
        WatchingAllocator watch;
        {
            ClusterSpec s = spec();
            s.key = c.inline_key;
            quendalog_cluster_options_v2 o = s.options();
            if (c.from_file) o.auth_file_path = key_file.c_str();
            quendalog_cluster* handle = nullptr;
            ASSERT_EQ(clusterOpen(o, &handle, watch.allocator()), c.code) << c.what;
            if (handle != nullptr) {
                EXPECT_EQ(quendalog_cluster_exec(handle, "CREATE TABLE IF NOT EXISTS k(a)", nullptr), 0)
                    << c.what << ": " << quendalog_cluster_last_error(handle);
            }
            quendalog_cluster_close(handle);
        }
        // Nothing may stay allocated, the release count must match the case, and no buffer may be
        // freed with a nonzero byte in it.
        EXPECT_TRUE(watch.live.empty()) << c.what;
        EXPECT_EQ(watch.released, c.buffers) << c.what;
        EXPECT_EQ(watch.released_dirty, 0) << c.what;
    }
}

} // namespace
} // namespace quend::capi
