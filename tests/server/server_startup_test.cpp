// The start-up checks: every refusal with its exact diagnostic bytes and
// exit status, in the order the checks run, and what a passing
// configuration hands on.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "report_capture.h"
#include "server/server.h"
#include "support/scratch_dir.h"

namespace quend {
namespace {

using server_options::PeerAddress;
using server_options::ServeOptions;

// A CA certificate with its key, a second key that does not match it, a
// node key with mode 0600 and one that others may read.
struct KeyFiles {
    // Declared first, because the path members after it are initialised from it in declaration
    // order.
    support::ScratchDir dir;
    std::string ca_pem = dir.pathOf("ca.pem"), ca_key = dir.pathOf("ca.key"),
                other_key = dir.pathOf("other.key");
    std::string node_key = dir.pathOf("node.key"), open_key = dir.pathOf("open.key");

    // Builds one self-signed P-256 CA certificate and four key files. ca_key matches the
    // certificate; other_key, node_key and open_key all hold the second key and differ only in
    // name and mode.
    KeyFiles() {
        EVP_PKEY* ca = EVP_EC_gen("P-256");
        EVP_PKEY* other = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour back to a day ahead, so the certificate is already in force when the
        // tests run.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("test ca"), -1, -1, 0);
        // Issuer equal to subject, and signed with the CA's own key: self-signed.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, ca);
        X509_sign(cert, ca, EVP_sha256());
        FILE* f = std::fopen(ca_pem.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        writeKey(ca_key, ca, 0600);
        writeKey(other_key, other, 0600);
        writeKey(node_key, other, 0600);
        // Same key as node_key; only the mode 0644, readable by others, sets it apart.
        writeKey(open_key, other, 0644);
        X509_free(cert);
        EVP_PKEY_free(ca);
        EVP_PKEY_free(other);
    }
    // Writes the key as unencrypted PEM, then sets the mode explicitly, so the resulting mode does
    // not depend on the umask.
    static void writeKey(const std::string& path, EVP_PKEY* key, mode_t mode) {
        FILE* f = std::fopen(path.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        ::chmod(path.c_str(), mode);
    }
};

// Builds a refusal's exact bytes: the title upper-cased (ASCII letters only) between "-- "
// markers, a blank line, the message, a blank line, "Hint: " with the hint, and a final newline.
// "invalid mmap size" becomes "-- INVALID MMAP SIZE --".
std::string diag(std::string_view title, std::string_view message, std::string_view hint) {
    std::string t(title);
    for (char& c : t)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return "-- " + t + " --\n\n" + std::string(message) + "\n\nHint: " + std::string(hint) + "\n";
}

// Every cluster-configuration refusal shares this title and hint; only the message varies.
std::string config(std::string_view message) {
    return diag("invalid cluster configuration", message,
                "Give every node the same role registry and a unique non-zero ID.");
}

// The port is the base plus the id, so peer(9) listens on 7009 and no two peers share a port. A
// host that fails to set is flagged without stopping the caller.
PeerAddress peer(std::uint32_t id, roles::Role role = roles::Role::data_voter,
                 std::string_view host = "127.0.0.1", std::uint16_t port = 7000) {
    PeerAddress p;
    p.id = id;
    p.role = role;
    p.port = std::uint16_t(port + id);
    EXPECT_TRUE(p.host.set(host).ok());
    return p;
}

class Startup : public testing::Test {
  protected:
    // One set of key files for the whole suite, shared by every test and freed after the last one.
    static void SetUpTestSuite() { keys = new KeyFiles(); }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }

    // A passing mutual-TLS member: node 1 alone on 127.0.0.1:7000.
    ServeOptions base() {
        ServeOptions o;
        o.node_id = 1;
        o.directory = data_dir;
        EXPECT_TRUE(o.listen_host.set("127.0.0.1").ok());
        o.listen_port = 7000;
        o.tls = tls::Config{keys->ca_pem, keys->node_key, keys->ca_pem};
        return o;
    }

    // A refusal still comes back ok, with its status in refusal_status and its text in the
    // capture; an error result is kept for a report that could not be written.
    Result<server::StartupCheck> run(const ServeOptions& o, test::ReportCapture& out) {
        return server::checkStartup(rt, o, out.writer());
    }

    Result<server::StartupCheck> runWith(const std::function<void(ServeOptions&)>& change,
                                         test::ReportCapture& out) {
        ServeOptions o = base();
        change(o);
        return run(o, out);
    }

    static KeyFiles* keys;
    io::Runtime rt;
    support::ScratchDir scratch;
    std::string data_dir = scratch.pathOf("data");
    // Sized to sit exactly at, and one byte below, the 32-byte minimum for a transport secret.
    std::array<std::uint8_t, 32> secret32{};
    std::array<std::uint8_t, 31> secret31{};
};
KeyFiles* Startup::keys = nullptr;

TEST_F(Startup, TheConfigurationDiagnosticByteForByte) {
    // The lowest tick that fails; the report has to arrive in one flush.
    ServeOptions o = base();
    o.tick_ms = 0;
    test::ReportCapture out;
    auto r = run(o, out);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().refusal_status, 2);
    EXPECT_EQ(out.text, "-- INVALID CLUSTER CONFIGURATION --\n\ntick_ms must be at least 1\n\n"
                        "Hint: Give every node the same role registry and a unique non-zero ID.\n");
    EXPECT_EQ(out.flushes, 1);
}

// The cases follow the order the checks run in, so a case with two faults shows which check fires
// first, and each expects its exact text, its status (2 for configuration, 4 for key and TLS
// credential refusals) and a single flush.
TEST_F(Startup, EveryRefusalInOrder) {
    const std::string tls_hint = "Use a regular, non-symlink key file with mode 0600.";
    const std::string mtls_message =
        "Every production TCP listener requires a node certificate from the cluster "
        "CA. A PSK alone does not provide confidentiality or a unique node identity.";
    const std::string mtls_hint =
        "Provide --tls-cert/--tls-key/--tls-ca. For a local tutorial, pair an owner-only "
        "--auth-file with --dev-psk, or serve one local node through --listen unix:<path>.";
    const std::string issuer_hint = "Use the private key matching --tls-ca, or omit --enrollment-ca-key on "
                                    "nodes that do not issue tokens.";
    const std::string symlink_key = scratch.pathOf("link.key");
    const std::string missing_key = scratch.pathOf("none.key");
    // The link points at a key of mode 0600, so only its being a link can cause the refusal.
    ASSERT_EQ(::symlink(keys->node_key.c_str(), symlink_key.c_str()), 0);
    // The development-key transport: no TLS, loopback PSK allowed, and a secret of the minimum
    // length.
    auto psk = [&](ServeOptions& o) {
        o.tls.reset();
        o.allow_psk_only_loopback = true;
        o.auth_secret = std::span<const std::uint8_t>(secret32);
    };
    auto insecure = [&](ServeOptions& o) {
        o.tls.reset();
        o.allow_insecure_test_tcp = true;
        o.enable_failpoints = true;
    };
    // Clears the member list before adding; addMember takes ids of 0, repeated ids and overlong
    // hosts, so each refusal comes from checkStartup, not from building the list.
    auto members = [](ServeOptions& o, std::vector<PeerAddress> list) {
        o.member_count = 0;
        for (auto& m : list)
            ASSERT_TRUE(o.addMember(m).ok());
    };
    using R = roles::Role;
    struct Case {
        const char* name;
        std::function<void(ServeOptions&)> change;
        std::string expected;
        std::uint8_t status;
    };
    // The mmap limit is 1073741824 (2^30) bytes: one past it, and UINT64_MAX printed in full, are
    // refused; with a bad tick too, the mmap check still reports first.
    const std::vector<Case> cases = {
        {"mmap one past the limit", [](ServeOptions& o) { o.mmap_size = 1073741825; },
         diag("invalid mmap size",
              "The requested mmap limit is 1073741825 bytes; the maximum is 1073741824 bytes.",
              "Use --mmap-size 0 to disable mapped I/O, or choose at most 1073741824."),
         2},
        {"mmap of the largest value", [](ServeOptions& o) { o.mmap_size = UINT64_MAX; },
         diag("invalid mmap size",
              "The requested mmap limit is 18446744073709551615 bytes; the maximum is 1073741824 bytes.",
              "Use --mmap-size 0 to disable mapped I/O, or choose at most 1073741824."),
         2},
        {"mmap before the tick", [](ServeOptions& o) { o.mmap_size = 1073741825, o.tick_ms = 0; },
         diag("invalid mmap size",
              "The requested mmap limit is 1073741825 bytes; the maximum is 1073741824 bytes.",
              "Use --mmap-size 0 to disable mapped I/O, or choose at most 1073741824."),
         2},
        {"tick of 0 ms", [](ServeOptions& o) { o.tick_ms = 0; }, config("tick_ms must be at least 1"), 2},
        {"connection limit one past the bound", [](ServeOptions& o) { o.max_connections = 65537; },
         config("max_connections must be at most 65536"), 2},
        {"connection limit of the largest value", [](ServeOptions& o) { o.max_connections = SIZE_MAX; },
         config("max_connections must be at most 65536"), 2},
        {"faults without failpoints", [](ServeOptions& o) { o.test_faults.reorder_pairs = true; },
         config("test fault schedules require --enable-failpoints"), 2},
        {"insecure without failpoints", [](ServeOptions& o) { o.allow_insecure_test_tcp = true; },
         config("insecure test TCP requires --enable-failpoints"), 2},
        {"both test transports",
         [&](ServeOptions& o) {
             // Both test transports at once are refused before anything else about either.
             insecure(o);
             o.allow_psk_only_loopback = true;
         },
         config("choose either development PSK or insecure test TCP, not both"), 2},
        {"key of 31 bytes", [&](ServeOptions& o) { o.auth_secret = std::span<const std::uint8_t>(secret31); },
         config("transport secret must contain at least 32 bytes"), 2},
        {"dev psk without key",
         [&](ServeOptions& o) {
             psk(o);
             // PSK requested with its secret taken away.
             o.auth_secret.reset();
         },
         config("--dev-psk requires --auth-file"), 2},
        {"dev psk with tls",
         [&](ServeOptions& o) {
             // Keeps the TLS settings across psk(), which clears them, so PSK and mTLS are both
             // configured.
             auto tls = o.tls;
             psk(o);
             o.tls = tls;
         },
         config("--dev-psk is PSK-only; omit it when mTLS is configured"), 2},
        {"dev psk on a unix socket",
         [&](ServeOptions& o) {
             psk(o);
             // A unix socket is not a loopback address for the development key.
             o.listen_unix = "/tmp/x.sock";
         },
         config("--dev-psk is loopback-only; use 127.0.0.1 or ::1"), 2},
        {"dev psk with a peer elsewhere",
         [&](ServeOptions& o) {
             psk(o);
             members(o, {peer(1), peer(2, R::data_voter, "::1"), peer(3, R::data_voter, "127.0.0.2")});
         },
         config("--dev-psk accepts only loopback peer addresses"), 2},
        {"insecure with a peer elsewhere",
         [&](ServeOptions& o) {
             insecure(o);
             members(o, {peer(1, R::data_voter, "127.0.0.5"), peer(2, R::data_voter, "::1"),
                         peer(3, R::data_voter, "192.168.1.5")});
         },
         config("insecure test TCP accepts only loopback peer addresses"), 2},
        {"tls key others may read", [&](ServeOptions& o) { o.tls->key_path = keys->open_key; },
         diag("unsafe TLS private key", "UnsafePrivateFile", tls_hint), 4},
        {"tls key a symbolic link", [&](ServeOptions& o) { o.tls->key_path = symlink_key; },
         diag("unsafe TLS private key", "UnsafePrivateFile", tls_hint), 4},
        {"tls key missing", [&](ServeOptions& o) { o.tls->key_path = missing_key; },
         diag("unsafe TLS private key", "FileNotFound", tls_hint), 4},
        {"enrollment on a unix socket",
         [&](ServeOptions& o) {
             o.enrollment_ca_key = keys->ca_key;
             // Enrollment on a unix socket, with TLS still configured.
             o.listen_unix = "/tmp/x.sock";
         },
         config("enrollment requires a TLS TCP listener"), 2},
        {"enrollment without tls",
         [&](ServeOptions& o) {
             psk(o);
             // Enrollment without TLS, over the development key.
             o.enrollment_ca_key = keys->ca_key;
         },
         config("enrollment requires a TLS TCP listener"), 2},
        {"enrollment CA key others may read", [&](ServeOptions& o) { o.enrollment_ca_key = keys->open_key; },
         diag("unsafe enrollment CA private key", "UnsafePrivateFile",
              "Use a regular, non-symlink CA key file with mode 0600."),
         4},
        {"enrollment CA key not the CA's", [&](ServeOptions& o) { o.enrollment_ca_key = keys->other_key; },
         diag("enrollment issuer failed", "TlsCredentials", issuer_hint), 4},
        {"unix socket with two members",
         [&](ServeOptions& o) {
             o.listen_unix = "/tmp/x.sock";
             // Two members cannot share a unix socket.
             members(o, {peer(1), peer(2)});
         },
         config("a unix socket serves one local node; peers require TCP"), 2},
        {"tcp without tls", [](ServeOptions& o) { o.tls.reset(); },
         diag("mutual TLS required", mtls_message, mtls_hint), 4},
        {"tcp with a key but no tls",
         [&](ServeOptions& o) {
             o.tls.reset();
             // A secret alone, without the PSK flag, does not stand in for TLS: mutual TLS is
             // required, status 4.
             o.auth_secret = std::span<const std::uint8_t>(secret32);
         },
         diag("mutual TLS required", mtls_message, mtls_hint), 4},
        {"member id 0",
         [&](ServeOptions& o) {
             // A peer id of 0 is refused just as this node's own id of 0 is.
             members(o, {peer(1), peer(0)});
         },
         config("node IDs must be non-zero"), 2},
        {"this node's id 0 alone", [](ServeOptions& o) { o.node_id = 0; },
         config("node IDs must be non-zero"), 2},
        {"a repeated id",
         [&](ServeOptions& o) {
             // Id 2 is repeated even though its two entries have different roles.
             members(o, {peer(1), peer(2, R::standby), peer(2, R::witness)});
         },
         config("node ID appears more than once"), 2},
        {"a repeated id as the tenth voter",
         [&](ServeOptions& o) {
             // Ten entries but a repeated id: the repeat is reported, not the voter count, so
             // duplicates are checked first.
             std::vector<PeerAddress> list;
             for (std::uint32_t i = 1; i <= 9; ++i)
                 list.push_back(peer(i));
             list.push_back(peer(4));
             members(o, list);
         },
         config("node ID appears more than once"), 2},
        {"ten voters",
         [&](ServeOptions& o) {
             std::vector<PeerAddress> list;
             for (std::uint32_t i = 1; i <= 9; ++i)
                 list.push_back(peer(i, i % 2 ? R::data_voter : R::witness));
             list.push_back(peer(20, R::standby));
             list.push_back(peer(10, R::witness));
             members(o, list);
         },
         config("too many Paxos voters (maximum is 9)"), 2},
        {"this node absent",
         [&](ServeOptions& o) {
             // This node's id 1 is missing from the list.
             members(o, {peer(2), peer(3)});
         },
         config("this node is absent from --node registry"), 2},
        {"no voter",
         [&](ServeOptions& o) {
             // Standbys and read replicas are not voters.
             members(o, {peer(1, R::standby), peer(2, R::read_replica)});
         },
         config("at least one Paxos voter is required"), 2},
        {"a witness and a standby",
         [&](ServeOptions& o) {
             // The witness counts as a voter, yet no data voter is present to campaign.
             members(o, {peer(1, R::standby), peer(2, R::witness)});
         },
         config("at least one data voter must be able to campaign"), 2},
        {"this node a gateway",
         [&](ServeOptions& o) {
             // This node's own role in the list decides which command it may run.
             members(o, {peer(1, R::gateway), peer(2)});
         },
         config("gateway nodes use the gateway command"), 2},
        {"own listen endpoint too long",
         [&](ServeOptions& o) { ASSERT_TRUE(o.listen_host.set(std::string(60, '1')).ok()); },
         config("listen endpoint is too long"), 2},
        {"own listen endpoint invalid", [&](ServeOptions& o) { ASSERT_TRUE(o.listen_host.set("a b").ok()); },
         config("listen endpoint is invalid"), 2},
        {"a peer endpoint too long",
         [&](ServeOptions& o) {
             // 60 bytes of host plus ":7002" is 65, one past the 64 that passes; the 60-byte own
             // listen host above fails the same way.
             members(o, {peer(1), peer(2, R::data_voter, std::string(60, '2'))});
         },
         config("peer endpoint is too long"), 2},
        {"a peer endpoint invalid",
         [&](ServeOptions& o) {
             // A quote and a space make the host invalid.
             members(o, {peer(1), peer(2, R::data_voter, "a\"b c")});
         },
         config("peer endpoint is invalid"), 2},
        {"listen port 0 alone", [](ServeOptions& o) { o.listen_port = 0; },
         diag("invalid listen address", "127.0.0.1",
              "Use a numeric loopback or network address and a valid port."),
         2},
        {"listen port 0 with members",
         [&](ServeOptions& o) {
             // A zero listen port is refused with the listen host as the message, with or without
             // members.
             o.listen_port = 0;
             members(o, {peer(1), peer(2)});
         },
         diag("invalid listen address", "127.0.0.1",
              "Use a numeric loopback or network address and a valid port."),
         2},
        {"a peer at port 0",
         [&](ServeOptions& o) {
             // A peer's zero port, unlike this node's own, is reported as an invalid peer
             // endpoint.
             PeerAddress zero = peer(2);
             zero.port = 0;
             members(o, {peer(1), zero});
         },
         config("peer endpoint is invalid"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ReportCapture out;
        auto r = runWith(c.change, out);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().refusal_status, c.status);
        EXPECT_EQ(out.text, c.expected);
        EXPECT_EQ(out.flushes, 1);
    }
    // Nothing was created: the data directory and the socket path are
    // still absent.
    EXPECT_NE(::access(data_dir.c_str(), F_OK), 0);
    // No case created the unix socket path either.
    EXPECT_NE(::access("/tmp/x.sock", F_OK), 0);
}

// Only the two exact texts count for the development key; insecure test TCP
// takes any numeric loopback address and nothing else.
TEST_F(Startup, TestTransportsListenOnlyOnLoopback) {
    const std::string psk_refusal = config("--dev-psk is loopback-only; use 127.0.0.1 or ::1");
    // Unlike the development key, insecure test TCP has its own loopback refusal text.
    const std::string tcp_refusal = config("insecure test TCP is loopback-only; use 127.0.0.1 or ::1");
    struct Case {
        const char* host;
        bool psk_passes, tcp_passes;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},  {"::1", true, true},         {"127.0.0.2", false, true},
        {"127.1.2.3", false, true}, {"localhost", false, false}, {"0.0.0.0", false, false},
        {"10.1.2.3", false, false}, {"::", false, false},        {"::ffff:127.0.0.1", false, false},
    };
    for (const Case& c : cases) {
        for (bool psk : {true, false}) {
            SCOPED_TRACE(std::string(c.host) + (psk ? " development key" : " insecure test TCP"));
            ServeOptions o = base();
            o.tls.reset();
            if (psk) {
                o.allow_psk_only_loopback = true;
                o.auth_secret = std::span<const std::uint8_t>(secret32);
            } else {
                o.allow_insecure_test_tcp = true;
                o.enable_failpoints = true;
            }
            ASSERT_TRUE(o.listen_host.set(c.host).ok());
            test::ReportCapture out;
            auto r = run(o, out);
            ASSERT_TRUE(r.ok());
            bool passes = psk ? c.psk_passes : c.tcp_passes;
            // Passing means status 0 and nothing written.
            EXPECT_EQ(r.value().refusal_status, passes ? 0 : 2);
            EXPECT_EQ(out.text, passes ? "" : psk ? psk_refusal : tcp_refusal);
        }
    }
}

TEST_F(Startup, PassingConfigurationsAndWhatTheyHandOn) {
    using R = roles::Role;
    // voters is expected in ascending order, while records keep the order the members were added.
    struct Case {
        const char* name;
        std::function<void(ServeOptions&)> change;
        std::vector<std::uint32_t> voters;
        R role;
        std::vector<std::string> records; // "id role endpoint"; empty with no_records
        bool no_records = false;
    };
    const std::vector<Case> cases = {
        {"empty member list", [](ServeOptions&) {}, {1}, R::data_voter, {"1 data-voter 127.0.0.1:7000"}},
        {"mmap and the connection limit at their bounds and a 32-byte key",
         [&](ServeOptions& o) {
             // Each limit exactly at its bound passes.
             o.mmap_size = 1073741824;
             o.max_connections = 65536;
             o.auth_secret = std::span<const std::uint8_t>(secret32);
         },
         {1},
         R::data_voter,
         {"1 data-voter 127.0.0.1:7000"}},
        {"voters sorted, own role from the list",
         [](ServeOptions& o) {
             // This node (3) takes the role read_replica from the list. Voters are 7 and 9 only:
             // the witness counts, the standby and the read replica do not.
             for (auto p : {peer(9), peer(3, R::read_replica), peer(1, R::standby), peer(7, R::witness)})
                 ASSERT_TRUE(o.addMember(p).ok());
             o.node_id = 3;
         },
         {7, 9},
         R::read_replica,
         {"9 data-voter 127.0.0.1:7009", "3 read-replica 127.0.0.1:7003", "1 standby 127.0.0.1:7001",
          "7 witness 127.0.0.1:7007"}},
        {"nine voters",
         [](ServeOptions& o) {
             // Added from 9 down to 1: records keep that order while voters come out sorted.
             for (std::uint32_t i = 9; i >= 1; --i)
                 ASSERT_TRUE(o.addMember(peer(i)).ok());
         },
         {1, 2, 3, 4, 5, 6, 7, 8, 9},
         R::data_voter,
         {"9 data-voter 127.0.0.1:7009", "8 data-voter 127.0.0.1:7008", "7 data-voter 127.0.0.1:7007",
          "6 data-voter 127.0.0.1:7006", "5 data-voter 127.0.0.1:7005", "4 data-voter 127.0.0.1:7004",
          "3 data-voter 127.0.0.1:7003", "2 data-voter 127.0.0.1:7002", "1 data-voter 127.0.0.1:7001"}},
        {"a unix socket with its one member",
         [](ServeOptions& o) {
             // A unix socket with its one member passes without TLS and leaves has_records false.
             o.tls.reset();
             o.listen_unix = "/tmp/never-made.sock";
             ASSERT_TRUE(o.addMember(peer(1, R::data_voter, "/tmp/never-made.sock")).ok());
         },
         {1},
         R::data_voter,
         {},
         true},
        {"insecure test TCP on a unix socket, hosts unchecked",
         [](ServeOptions& o) {
             o.tls.reset();
             o.allow_insecure_test_tcp = true;
             o.enable_failpoints = true;
             // With a unix socket, member hosts are not checked for loopback.
             o.listen_unix = "/tmp/never-made.sock";
         },
         {1},
         R::data_voter,
         {},
         true},
        {"development key on ::1",
         [&](ServeOptions& o) {
             o.tls.reset();
             o.allow_psk_only_loopback = true;
             o.auth_secret = std::span<const std::uint8_t>(secret32);
             // The record joins host and port as "::1:7000", without brackets.
             ASSERT_TRUE(o.listen_host.set("::1").ok());
         },
         {1},
         R::data_voter,
         {"1 data-voter ::1:7000"}},
        {"insecure test TCP on 127.0.0.0/8 and ::1",
         [&](ServeOptions& o) {
             o.tls.reset();
             o.allow_insecure_test_tcp = true;
             o.enable_failpoints = true;
             o.test_faults.drop_every = 3;
             ASSERT_TRUE(o.listen_host.set("127.0.0.2").ok());
             ASSERT_TRUE(o.addMember(peer(1, R::data_voter, "127.0.0.2")).ok());
             ASSERT_TRUE(o.addMember(peer(2, R::data_voter, "::1")).ok());
             ASSERT_TRUE(o.addMember(peer(3, R::data_voter, "127.255.255.254")).ok());
         },
         {1, 2, 3},
         R::data_voter,
         {"1 data-voter 127.0.0.2:7001", "2 data-voter ::1:7002", "3 data-voter 127.255.255.254:7003"}},
        {"an enrollment issuer",
         [&](ServeOptions& o) {
             // The CA key matching --tls-ca lets the node issue tokens; under mTLS a peer may be
             // at 10.0.0.2.
             o.enrollment_ca_key = keys->ca_key;
             ASSERT_TRUE(o.addMember(peer(1)).ok());
             ASSERT_TRUE(o.addMember(peer(2, R::data_voter, "10.0.0.2")).ok());
         },
         {1, 2},
         R::data_voter,
         {"1 data-voter 127.0.0.1:7001", "2 data-voter 10.0.0.2:7002"}},
        {"endpoints of exactly 64 bytes",
         [](ServeOptions& o) {
             // 59 bytes of host plus ":7001" make exactly 64 bytes, the longest endpoint that
             // passes.
             ASSERT_TRUE(o.addMember(peer(1, R::data_voter, std::string(59, '1'))).ok());
             ASSERT_TRUE(o.addMember(peer(2, R::witness, "::1")).ok());
         },
         {1, 2},
         R::data_voter,
         {"1 data-voter " + std::string(59, '1') + ":7001", "2 witness ::1:7002"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ReportCapture out;
        auto r = runWith(c.change, out);
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r.value().refused()) << out.text;
        EXPECT_EQ(out.text, "");
        const server::StartupPlan& plan = r.value().plan;
        // Copies the voters into a vector so the comparison prints both sides.
        EXPECT_EQ(std::vector<std::uint32_t>(plan.voters.slice().begin(), plan.voters.slice().end()),
                  c.voters);
        EXPECT_EQ(plan.role, c.role);
        EXPECT_EQ(plan.has_records, !c.no_records);
        std::vector<std::string> records;
        // Each record is rendered as "id role endpoint", matching c.records.
        for (const auto& rec : plan.recordList())
            records.push_back(std::to_string(rec.id) + " " + std::string(rec.role.name()) + " " +
                              std::string(rec.endpointText()));
        EXPECT_EQ(records, c.records);
    }
    EXPECT_NE(::access("/tmp/never-made.sock", F_OK), 0);
}

TEST_F(Startup, AFailedReportWriteIsAnError) {
    ServeOptions o = base();
    o.tick_ms = 0;
    test::ReportCapture out;
    // A refusal whose report cannot be written becomes the error WriteFailed instead of a refusal
    // status.
    out.fail_writes = true;
    auto r = run(o, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::WriteFailed);
}

TEST(IsNumericLoopback, OnlyTheTwoExactTexts) {
    for (const char* yes : {"127.0.0.1", "::1"})
        EXPECT_TRUE(server::isNumericLoopback(yes)) << yes;
    // Other spellings of the same addresses (full or zero-padded IPv6, brackets), a trailing
    // space, the empty text and the name localhost are all refused.
    for (const char* no : {"localhost", "127.0.0.2", "0:0:0:0:0:0:0:1", "::0001", "127.0.0.1 ", "", "[::1]"})
        EXPECT_FALSE(server::isNumericLoopback(no)) << no;
}

} // namespace
} // namespace quend
