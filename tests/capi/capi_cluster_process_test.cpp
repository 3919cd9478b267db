// Three member-host processes on 127.0.0.1 with insecure test TCP: they
// form a cluster, stop with status 0 on SIGTERM, and reopen their
// directories with every row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "codec/json.h"
#include "support/member_process.h"
#include "support/scratch_dir.h"

namespace quend::capi {
namespace {

using support::MemberProcess;

class HostCluster {
  public:
    explicit HostCluster(support::ScratchDir& dir) : dir_(dir) {
        for (auto& p : ports_)
            p = support::freeLoopbackPort();
        for (std::size_t i = 0; i < 3; ++i)
            addresses_[i] = "127.0.0.1:" + std::to_string(ports_[i]);
        for (std::size_t i = 0; i < 3; ++i)
            endpoints_[i] = client::Endpoint::parse(addresses_[i]).value();
    }

    // Starts the three hosts and waits until each printed READY.
    bool start(bool append_logs) {
        for (std::uint32_t id = 1; id <= 3; ++id) {
            const std::string out = dir_.pathOf("out" + std::to_string(id));
            ::mkdir(out.c_str(), 0700);
            std::vector<std::string> args = {"--dir", dir_.pathOf("m" + std::to_string(id)), "--node-id",
                                             std::to_string(id), "--insecure-test-tcp"};
            for (std::uint32_t m = 1; m <= 3; ++m) {
                args.push_back("--member");
                args.push_back(std::to_string(m) + "=" + addresses_[m - 1]);
            }
            hosts_[id - 1] = std::make_unique<MemberProcess>(QUEND_MEMBER_HOST, args, out,
                                                             support::Endpoint{"", ports_[id - 1]},
                                                             std::nullopt, append_logs);
        }
        for (auto& h : hosts_) {
            bool ready = false;
            for (int i = 0; i < 600 && !ready; ++i) {
                ready = support::contains(h->out(), "READY");
                if (!ready && h->exited(std::chrono::milliseconds(25))) return false;
            }
            if (!ready) return false;
        }
        return true;
    }

    // Stops every host with SIGTERM; their exit statuses.
    std::array<std::optional<int>, 3> stop() {
        std::array<std::optional<int>, 3> status;
        for (auto& h : hosts_)
            h->signal(SIGTERM);
        for (std::size_t i = 0; i < 3; ++i)
            status[i] = hosts_[i]->waitExit(std::chrono::milliseconds(20000));
        return status;
    }

    // One request to whichever member leads, retried while none does.
    std::string call(const std::string& request) {
        client::ClusterConnection cluster(rt_, endpoints_, transport_);
        const auto bytes = std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
        for (int i = 0; i < 100; ++i) {
            auto answer = cluster.call(bytes, true);
            if (answer.ok()) {
                std::string text(reinterpret_cast<const char*>(answer->body.data.get()), answer->body.size);
                if (text.find(R"("ok":true)") != std::string::npos) return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }

    std::string err(std::size_t i) const { return hosts_[i]->err(); }

  private:
    support::ScratchDir& dir_;
    io::Runtime rt_;
    client::Transport transport_{10000, std::nullopt, nullptr};
    std::array<std::uint16_t, 3> ports_{};
    std::array<std::string, 3> addresses_;
    std::array<client::Endpoint, 3> endpoints_{};
    std::array<std::unique_ptr<MemberProcess>, 3> hosts_;
};

TEST(MemberHosts, FormAClusterStopCleanlyAndReopenWithEveryRow) {
    support::ScratchDir dir;
    HostCluster cluster(dir);
    ASSERT_TRUE(cluster.start(false)) << cluster.err(0);
    ASSERT_NE(cluster.call(R"j({"op":"exec","sql":"CREATE TABLE t(k INTEGER PRIMARY KEY)"})j"), "");
    std::string expected = "\"rows\":[";
    for (int k = 0; k < 20; ++k) {
        const std::string insert =
            "{\"op\":\"exec\",\"sql\":\"INSERT INTO t VALUES (" + std::to_string(k) + ")\"}";
        ASSERT_NE(cluster.call(insert), "");
        expected += (k ? ",[\"" : "[\"") + std::to_string(k) + "\"]";
    }
    expected += "]";
    const std::string query = R"({"op":"query","sql":"SELECT k FROM t ORDER BY k","level":"linearizable"})";
    EXPECT_NE(cluster.call(query).find(expected), std::string::npos);
    for (const auto& status : cluster.stop())
        EXPECT_EQ(status, std::optional<int>(0));

    ASSERT_TRUE(cluster.start(true)) << cluster.err(0);
    const std::string reopened = cluster.call(query);
    EXPECT_NE(reopened.find(expected), std::string::npos) << reopened;
    for (const auto& status : cluster.stop())
        EXPECT_EQ(status, std::optional<int>(0));
}

} // namespace
} // namespace quend::capi
