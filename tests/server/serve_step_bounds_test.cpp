// One SQL step on a member: the built-ins whose single call once did work
// that grew with the product of their inputs (instr, replace, the trims with
// a character set, LIKE and GLOB), each sent as a query to a member process
// over loopback. Every shape is answered or refused within the statement
// time limit plus a second, "status" is answered on another connection all
// the while, and SIGTERM stops the member within its stop bound while the
// largest of them runs. A read also runs exactly one statement: a text
// that goes on after it is refused and the rest never runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/lone_member.h"
#include "support/time_scale.h"
#include "support/wait_for.h"

namespace quend::server {
namespace {

using support::contains;
using support::Endpoint;
using support::RawClient;

// The member's statement time limit, and the second a shape may take beyond
// it: the budget is checked between steps, so one step may overrun it by
// what the step costs, and no more than this.
constexpr std::chrono::seconds step_bound{10 + 1};

// A text of `bytes` copies of 'a' built inside SQLite.
std::string runOfA(int bytes) { return "printf('%.*c'," + std::to_string(bytes) + ",'a')"; }

// A set of `count` distinct two- and three-byte characters followed by
// 'a', so that every position of a text of 'a's tries the whole set first.
std::string longCharSet(int count) {
    return "(with recursive c(x) as (select 256 union all select x + 1 from c where x < " +
           std::to_string(256 + count - 1) + ") select group_concat(char(x), '') from c) || 'a'";
}

// An object of `members` members named `prefix` and a number, built inside
// SQLite.
std::string jsonObject(int members, const char* prefix) {
    return "(with recursive c(x) as (select 1 union all select x + 1 from c where x < " +
           std::to_string(members) + ") select json_group_object('" + prefix + "' || x, x) from c)";
}

std::string query(const std::string& sql) { return R"({"op":"query","sql":")" + sql + R"("})"; }

struct Shape {
    const char* name;
    std::string sql;
    std::string reply_part; // what the answer or refusal holds
};

std::vector<Shape> worstShapes() {
    const std::string too_complex = R"("error":"sql","message":"LIKE or GLOB pattern too complex")";
    const std::string pattern_10k = "'%" + std::string(10000 - 2, 'a') + "b'";
    const std::string glob_10k = "'*" + std::string(10000 - 2, 'a') + "b'";
    const std::string pattern_at_limit = "'%" + std::string(32 - 2, 'a') + "b'";
    return {
        {"instr 3 MB, 1.5 MB", "select instr(" + runOfA(3000000) + "," + runOfA(1500000) + " || 'b')",
         R"("rows":[["0"]])"},
        {"instr 40 MB, 20 MB", "select instr(" + runOfA(40000000) + "," + runOfA(20000000) + " || 'b')",
         R"("rows":[["0"]])"},
        {"instr as blobs",
         "select instr(cast(" + runOfA(3000000) + " as blob), cast(" + runOfA(1500000) + " || 'b' as blob))",
         R"("rows":[["0"]])"},
        {"replace 1 MB, 0.5 MB",
         "select length(replace(" + runOfA(1000000) + "," + runOfA(500000) + " || 'b', 'x'))",
         R"("rows":[["1000000"]])"},
        {"replace 40 MB, 20 MB",
         "select length(replace(" + runOfA(40000000) + "," + runOfA(20000000) + " || 'b', 'x'))",
         R"("rows":[["40000000"]])"},
        {"trim with 100k characters",
         "select length(trim(" + runOfA(100000) + "," + longCharSet(100000) + "))", R"("rows":[["0"]])"},
        {"rtrim with 100k characters",
         "select length(rtrim(" + runOfA(100000) + "," + longCharSet(100000) + "))", R"("rows":[["0"]])"},
        {"json_patch of two 40k-member objects",
         "select json_patch(" + jsonObject(40000, "k") + "," + jsonObject(40000, "m") + ")",
         R"("error":"sql","message":"json_patch: target and patch too large to merge in one step")"},
        {"json_patch within its bound",
         "select length(json_patch(" + jsonObject(3000, "k") + "," + jsonObject(3000, "m") + "))",
         R"("rows":[["73573"]])"},
        {"like 1 MB, 10 kB", "select " + runOfA(1000000) + " like " + pattern_10k, too_complex},
        {"glob 1 MB, 10 kB", "select " + runOfA(1000000) + " glob " + glob_10k, too_complex},
        {"like 4 MB at the pattern limit", "select " + runOfA(4000000) + " like " + pattern_at_limit,
         R"("rows":[["0"]])"},
    };
}

class StepBoundsServeTest : public testing::Test {
  protected:
    std::unique_ptr<support::MemberProcess> start() {
        endpoint = Endpoint{"", support::freeLoopbackPort()};
        auto member = support::startLoneMember(dir, endpoint, {"--insecure-test-tcp", "--enable-failpoints"});
        EXPECT_TRUE(member->waitReady()) << member->out() << member->err();
        return member;
    }

    int boundMs() const { return int(support::scaled(step_bound).count()); }

    support::ScratchDir dir;
    Endpoint endpoint;
};

// Asks "status" on its own connection until told to stop; every probe must
// be answered within the step bound.
class StatusProbe {
  public:
    StatusProbe(const Endpoint& endpoint, int timeout_ms) : client_(endpoint, nullptr, timeout_ms) {
        ready_ = client_.connected() && client_.hello();
        if (ready_) thread_ = std::thread([this] { run(); });
    }
    ~StatusProbe() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ready() const { return ready_; }
    int answered() const { return answered_.load(); }
    int missed() const { return missed_.load(); }

  private:
    void run() {
        // Bounded: each probe ends within the client's time-out, and the test
        // stops the probe once its shapes are done.
        while (!stop_) {
            if (contains(client_.call(R"({"op":"status"})"), R"({"ok":true,"node_id":1,)"))
                answered_++;
            else
                missed_++;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    RawClient client_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> missed_{0};
    std::thread thread_;
};

TEST_F(StepBoundsServeTest, WorstShapesAreAnsweredOrRefusedWithinTheTimeLimit) {
    auto member = start();
    RawClient c(endpoint, nullptr, boundMs());
    ASSERT_TRUE(c.hello());
    StatusProbe probe(endpoint, boundMs());
    ASSERT_TRUE(probe.ready());
    for (const Shape& shape : worstShapes()) {
        const int answered_before = probe.answered();
        const auto begin = std::chrono::steady_clock::now();
        const std::string reply = c.call(query(shape.sql));
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_TRUE(contains(reply, shape.reply_part)) << shape.name << ": " << reply.substr(0, 200);
        EXPECT_LE(took, support::scaled(step_bound)) << shape.name;
        std::printf("%s: %lld ms\n", shape.name,
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        // The member still answers between shapes.
        EXPECT_TRUE(support::waitFor(step_bound, [&] { return probe.answered() > answered_before; }))
            << shape.name;
    }
    probe.finish();
    EXPECT_EQ(probe.missed(), 0);
}

TEST_F(StepBoundsServeTest, AReadWithMoreThanOneStatementIsRefused) {
    auto member = start();
    RawClient c(endpoint, nullptr, boundMs());
    ASSERT_TRUE(c.hello());
    ASSERT_TRUE(
        contains(c.call(R"j({"op":"exec","sql":"create table t(a); insert into t values (1), (2)"})j"),
                 R"("ok":true)"));
    const std::string refused = R"({"ok":false,"error":"sql","message":"a query runs one statement: )"
                                R"(the text holds more after its first statement"})";
    for (const char* sql : {"select 1; delete from t", "select * from t; drop table t",
                            "select 1 /* c */; insert into t values (3)", "select 1; select 2"}) {
        EXPECT_EQ(c.call(query(sql)), refused) << sql;
        EXPECT_EQ(c.call(R"({"op":"query","format":"typed-v1","sql":")" + std::string(sql) + R"("})"),
                  refused)
            << sql;
    }
    EXPECT_TRUE(contains(c.call(query("select count(*) from t; -- both rows")), R"("rows":[["2"]])"));
}

// The peak resident memory of a process in kB (0 when unreadable): it only
// grows, so a value the process built and freed again still shows.
long peakResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

TEST_F(StepBoundsServeTest, SigtermStopsTheMemberWhileTheLargestShapeRuns) {
    auto member = start();
    RawClient c(endpoint, nullptr, boundMs());
    ASSERT_TRUE(c.hello());
    const long before_kb = peakResidentKb(member->pid());
    ASSERT_GT(before_kb, 0);
    ASSERT_TRUE(c.request(query("select instr(" + runOfA(60000000) + "," + runOfA(30000000) + " || 'b')")));
    // Both texts are built before the search begins: once the member's peak
    // memory holds them, the query has reached its one long step.
    ASSERT_TRUE(support::waitFor(
        step_bound, [&] { return peakResidentKb(member->pid()) > before_kb + 80 * 1024; },
        std::chrono::milliseconds(2)))
        << member->err();
    member->signal(SIGTERM);
    EXPECT_EQ(member->waitExit(support::scaled(std::chrono::seconds(5))), 0) << member->err();
}

} // namespace
} // namespace quend::server
