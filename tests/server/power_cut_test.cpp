// The power-cut model of a member process (support/power_cut.h).
//
// - In a forked child, files written and synced through a Runtime with the
//   model, then cut: what a sync (fsync, fdatasync, or a truncation) covered
//   is kept, every later write is undone, sizes included, also through a
//   descriptor closed before the cut or a sync by another descriptor. Past
//   its bound the model counts a file as synced.
// - A serve_host member run with --power-cut-model takes session writes, is
//   cut with SIGUSR1 while writes are in flight, restarts, and still holds
//   every write it acknowledged: it syncs before it answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/power_cut.h"
#include "support/process_cluster.h"
#include "support/scratch_dir.h"
#include "support/wait_for.h"

namespace quend::support {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// In the child: a failed step ends it with status 3, which the parent reports.
void must(bool ok) {
    if (!ok) ::_exit(3);
}

io::Fd create(io::Runtime& rt, const io::Fd& dir, const char* name) {
    auto f = rt.openFile(&dir, name, O_RDWR | O_CREAT | O_TRUNC, 0600);
    must(f.ok());
    return std::move(f.value());
}

void put(io::Runtime& rt, const io::Fd& f, const std::string& text, std::uint64_t at) {
    must(rt.writeAll(f, bytesOf(text), at).ok());
}

struct Case {
    const char* name;
    void (*steps)(io::Runtime& rt, const io::Fd& dir);
    std::string survives; // the file's whole content after the cut
};

const Case cases[] = {
    {"overwritten-after-sync",
     [](io::Runtime& rt, const io::Fd& dir) {
         io::Fd f = create(rt, dir, "overwritten-after-sync");
         put(rt, f, "AAAAAAAA", 0);
         must(rt.sync(f).ok());
         put(rt, f, "BB", 2);
         put(rt, f, "CCCC", 6); // over the end: the size grows
     },
     "AAAAAAAA"},
    {"data-synced",
     [](io::Runtime& rt, const io::Fd& dir) {
         io::Fd f = create(rt, dir, "data-synced");
         put(rt, f, "0123", 0);
         put(rt, f, "4567", 4);
         must(rt.dataSync(f).ok());
         put(rt, f, "xx", 1);
     },
     "01234567"},
    {"never-synced",
     [](io::Runtime& rt, const io::Fd& dir) {
         io::Fd f = create(rt, dir, "never-synced"); // the entry stays; the bytes go
         put(rt, f, "lost", 0);
         put(rt, f, "more", 4);
     },
     ""},
    {"closed-before-cut",
     [](io::Runtime& rt, const io::Fd& dir) {
         io::Fd f = create(rt, dir, "closed-before-cut");
         put(rt, f, "kept", 0);
         must(rt.sync(f).ok());
         put(rt, f, "gone", 0);
         f.reset();
     },
     "kept"},
    {"synced-by-another-descriptor",
     [](io::Runtime& rt, const io::Fd& dir) {
         io::Fd f = create(rt, dir, "synced-by-another-descriptor");
         auto other = rt.openFile(&dir, "synced-by-another-descriptor", O_RDWR);
         must(other.ok());
         put(rt, f, "same file", 0);
         must(rt.sync(other.value()).ok());
     },
     "same file"},
    {"truncated",
     [](io::Runtime& rt, const io::Fd& dir) {
         io::Fd f = create(rt, dir, "truncated");
         put(rt, f, "0123456789", 0);
         must(rt.truncate(f, 4).ok()); // counts as the file's sync
         put(rt, f, "ZZ", 4);
         put(rt, f, "99", 1);
     },
     "0123"},
    {"hole-past-the-end",
     [](io::Runtime& rt, const io::Fd& dir) {
         io::Fd f = create(rt, dir, "hole-past-the-end");
         put(rt, f, "base", 0);
         must(rt.sync(f).ok());
         put(rt, f, "far", 4096);
     },
     "base"},
};

// Runs `body` in a child that must end by SIGKILL within 10 s.
template <class Body> void expectCutChild(Body body) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        ::_exit(4); // the cut never returns
    }
    int status = 0;
    pid_t r = 0;
    support::waitFor(
        10s,
        [&] {
            r = ::waitpid(pid, &status, WNOHANG);
            return r != 0;
        },
        5ms);
    if (r == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "child status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

TEST(PowerCutTest, KeepsWhatASyncCoveredAndUndoesEveryLaterWrite) {
    ScratchDir dir;
    expectCutChild([&] {
        io::Runtime rt;
        PowerCut model(rt);
        for (const Case& c : cases)
            c.steps(rt, dir.dir);
        model.cut();
    });
    for (const Case& c : cases)
        EXPECT_EQ(readWholeFile(dir.pathOf(c.name)), c.survives) << c.name;
}

// Past the bound of files the next file counts as synced: its writes survive,
// while the tracked one is still undone.
TEST(PowerCutTest, AFilePastTheBoundCountsAsSynced) {
    ScratchDir dir;
    expectCutChild([&] {
        io::Runtime rt;
        PowerCut::Limits limits;
        limits.max_files = 1;
        PowerCut model(rt, limits);
        io::Fd tracked = create(rt, dir.dir, "tracked");
        put(rt, tracked, "undone", 0);
        io::Fd past = create(rt, dir.dir, "past");
        put(rt, past, "survives", 0);
        must(model.overflows() == 1);
        model.cut();
    });
    EXPECT_EQ(readWholeFile(dir.pathOf("tracked")), "");
    EXPECT_EQ(readWholeFile(dir.pathOf("past")), "survives");
}

std::optional<std::uint64_t> sessionOf(MemberClient& c) {
    auto opened = c.callJson(R"({"op":"session"})");
    if (!opened.ok()) return std::nullopt;
    return u64Field(opened.value(), "session_id");
}

// The values of t, or nullopt when the member would not answer.
std::optional<std::set<std::uint64_t>> values(ProcessCluster& cluster) {
    auto reply = cluster.callJson(0, R"({"op":"query","sql":"select v from t","level":"leader"})");
    if (!reply.ok()) return std::nullopt;
    auto rows = reply->root().find("rows");
    if (!rows) return std::nullopt;
    auto list = rows->array();
    if (!list.ok()) return std::nullopt;
    std::set<std::uint64_t> out;
    for (json::Value row : list.value()) {
        auto cells = row.array();
        if (!cells.ok() || cells->size() != 1) return std::nullopt;
        auto text = (*cells->begin()).string();
        if (!text.ok()) return std::nullopt;
        out.insert(std::stoull(std::string(text.value())));
    }
    return out;
}

TEST(PowerCutMemberTest, AcknowledgedSessionWritesSurviveACut) {
    ScratchDir dir;
    ProcessCluster cluster(
        dir, {{1}}, {"--tick-ms", "25", "--insecure-test-tcp", "--enable-failpoints", "--power-cut-model"});
    ASSERT_TRUE(cluster.start(0)) << cluster.log(0);
    ASSERT_TRUE(cluster.awaitLeader());
    auto client = MemberClient::open(cluster.endpointText(0), cluster.transport());
    ASSERT_TRUE(client.ok());
    auto session = sessionOf(*client.value());
    ASSERT_TRUE(session);
    auto exec = [&](std::uint64_t sequence, const std::string& sql) {
        return client.value()->call(R"({"op":"exec","sql":")" + sql + R"(","session":)" +
                                    std::to_string(*session) + R"(,"sequence":)" + std::to_string(sequence) +
                                    "}");
    };
    auto created = exec(1, "create table t(v text)");
    ASSERT_TRUE(created.ok() && contains(created.value(), R"("ok":true)"));

    // Writes run until the cut ends the member; each acknowledged one is noted.
    std::atomic<std::uint64_t> acknowledged{0};
    std::thread writer([&] {
        for (std::uint64_t v = 1; v <= 5000; v++) {
            auto answer = exec(v + 1, "insert into t values ('" + std::to_string(v) + "')");
            if (!answer.ok() || !contains(answer.value(), R"("ok":true)")) return;
            acknowledged.store(v);
        }
    });
    waitFor(
        10s, [&] { return acknowledged.load() >= 20; }, 5ms);
    cluster.process(0)->signal(SIGUSR1);
    writer.join();
    ASSERT_EQ(cluster.process(0)->waitExit(), -1) << cluster.log(0);
    const std::uint64_t acked = acknowledged.load();
    ASSERT_GE(acked, 20u);

    ASSERT_TRUE(cluster.start(0)) << cluster.log(0);
    ASSERT_TRUE(cluster.awaitLeader());
    auto kept = values(cluster);
    ASSERT_TRUE(kept);
    for (std::uint64_t v = 1; v <= acked; v++)
        EXPECT_TRUE(kept->count(v)) << "acknowledged write " << v << " lost";
    // At most the write in flight at the cut is there unacknowledged.
    EXPECT_LE(kept->size(), acked + 1);
    cluster.stopAll();
}

} // namespace
} // namespace quend::support
