// The start-up summary, byte for byte, once per transport kind.
#include <gtest/gtest.h>

#include <string>

#include "report_capture.h"
#include "server/server.h"

namespace quend {
namespace {

using server_options::ServeOptions;

// Every case fills the same summary fields. Only the transport options, and from them the listen
// line, the transport line and the member count, differ between cases.
TEST(StartupSummary, GoldenPerTransportKind) {
    std::array<std::uint8_t, 32> key{};
    struct Case {
        const char* name;
        // A plain function pointer works because none of the lambdas captures anything.
        void (*configure)(ServeOptions&, std::span<const std::uint8_t> key);
        std::size_t member_count;
        std::string expected;
    };
    const Case cases[] = {
        {"unix socket",
         [](ServeOptions& o, std::span<const std::uint8_t>) { o.listen_unix = "/run/quend/n1.sock"; }, 0,
         "\nquend node 1\n  state       starting; waiting for a leader\n  role        data-voter\n"
         "  data        /var/lib/quend/n1\n  listen      unix:/run/quend/n1.sock\n"
         "  transport   owner-only Unix socket\n  cluster     1 member(s), configuration 1\n"
         "  durability  os sync\n\n"},
        {"development key",
         [](ServeOptions& o, std::span<const std::uint8_t> k) {
             // The development key needs both the loopback-only flag and a secret, and is reported
             // as "development PSK (loopback only)".
             o.allow_psk_only_loopback = true;
             o.auth_secret = k;
         },
         3,
         "\nquend node 1\n  state       starting; waiting for a leader\n  role        data-voter\n"
         "  data        /var/lib/quend/n1\n  listen      127.0.0.1:7001\n"
         "  transport   development PSK (loopback only)\n  cluster     3 member(s), configuration 1\n"
         "  durability  os sync\n\n"},
        {"insecure test tcp",
         [](ServeOptions& o, std::span<const std::uint8_t>) { o.allow_insecure_test_tcp = true; }, 3,
         "\nquend node 1\n  state       starting; waiting for a leader\n  role        data-voter\n"
         "  data        /var/lib/quend/n1\n  listen      127.0.0.1:7001\n"
         "  transport   INSECURE TEST TCP\n  cluster     3 member(s), configuration 1\n"
         "  durability  os sync\n\n"},
        {"mutual tls",
         [](ServeOptions& o, std::span<const std::uint8_t>) {
             // The summary shows none of these three strings; the only effect of setting TLS is
             // the "mTLS 1.3" transport line.
             o.tls = tls::Config{"c", "k", "a"};
         },
         3,
         "\nquend node 1\n  state       starting; waiting for a leader\n  role        data-voter\n"
         "  data        /var/lib/quend/n1\n  listen      127.0.0.1:7001\n"
         "  transport   mTLS 1.3\n  cluster     3 member(s), configuration 1\n"
         "  durability  os sync\n\n"},
        {"mutual tls and key",
         [](ServeOptions& o, std::span<const std::uint8_t> k) {
             o.tls = tls::Config{"c", "k", "a"};
             // TLS plus a secret is reported as "mTLS 1.3 + PSK", not as the development key.
             o.auth_secret = k;
         },
         3,
         "\nquend node 1\n  state       starting; waiting for a leader\n  role        data-voter\n"
         "  data        /var/lib/quend/n1\n  listen      127.0.0.1:7001\n"
         "  transport   mTLS 1.3 + PSK\n  cluster     3 member(s), configuration 1\n"
         "  durability  os sync\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeOptions o;
        c.configure(o, key);
        server::StartupSummary s;
        s.node_id = 1;
        s.directory = "/var/lib/quend/n1";
        s.listen_unix = o.listen_unix;
        s.listen_host = "127.0.0.1";
        s.listen_port = 7001;
        s.transport = server::transportKind(o);
        // A count of 0, in the Unix case, is printed as "1 member(s)", while 3 prints as 3.
        s.member_count = c.member_count;
        s.configuration_id = 1;
        test::ReportCapture out;
        ASSERT_TRUE(server::writeStartupSummary(s, out.writer()).ok());
        EXPECT_EQ(out.text, c.expected);
        // The whole summary is flushed exactly once.
        EXPECT_EQ(out.flushes, 1);
    }
}

// The extremes print in full decimal: 4294967295 for the node and 18446744073709551615 for the
// configuration. The IPv6 host is joined to its port without brackets, as "::1:65535".
TEST(StartupSummary, LargeNumbersRolesAndIpv6) {
    server::StartupSummary s;
    s.node_id = 4294967295u;
    // Left unset, as in the test above, the role prints as "data-voter"; `read_replica` prints as
    // "read-replica".
    s.role = roles::Role::read_replica;
    s.directory = "d";
    s.listen_host = "::1";
    s.listen_port = 65535;
    s.transport = "mTLS 1.3";
    s.member_count = 36;
    s.configuration_id = UINT64_MAX;
    test::ReportCapture out;
    ASSERT_TRUE(server::writeStartupSummary(s, out.writer()).ok());
    EXPECT_EQ(out.text,
              "\nquend node 4294967295\n  state       starting; waiting for a leader\n"
              "  role        read-replica\n  data        d\n  listen      ::1:65535\n"
              "  transport   mTLS 1.3\n  cluster     36 member(s), configuration 18446744073709551615\n"
              "  durability  os sync\n\n");

    // With writes failing, the writer reports `WriteFailed` instead of a partial success.
    out.fail_writes = true;
    auto st = server::writeStartupSummary(s, out.writer());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), Error::WriteFailed);
}

} // namespace
} // namespace quend
