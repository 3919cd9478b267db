// One SQL step on a member: the built-ins whose single call once did work
// that grew with the product of their inputs (instr, replace, the trims with
// a character set, LIKE and GLOB, json_patch), each sent as a query to a
// member process over loopback, on values as large as a statement may
// build (just under the largest batch payload) and with the worst patterns
// a member takes. Every shape is answered or refused within the statement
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

#include "node/node.h"
#include "sqlite/bounded_builtins.h"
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

// The largest value a statement may build, less a margin for what a shape
// appends to it.
constexpr int largest = int(node::max_payload_bytes) - 100000;

// A text of `bytes` copies of 'a' built inside SQLite.
std::string runOfA(int bytes) { return "printf('%.*c'," + std::to_string(bytes) + ",'a')"; }

// A set of `count` distinct two- and three-byte characters followed by
// 'a', so that every position of a text of 'a's tries the whole set first.
std::string longCharSet(int count) {
    return "(with recursive c(x) as (select 256 union all select x + 1 from c where x < " +
           std::to_string(256 + count - 1) + ") select group_concat(char(x), '') from c) || 'a'";
}

// An object of `members` members named `prefix` and a number, with the
// value `value` (a number by default), built inside SQLite.
std::string jsonObject(int members, const char* prefix, const char* value = "x") {
    return "(with recursive c(x) as (select 1 union all select x + 1 from c where x < " +
           std::to_string(members) + ") select json_group_object('" + prefix + "' || x, " + value + ") from c)";
}

std::string query(const std::string& sql) { return R"({"op":"query","sql":")" + sql + R"("})"; }

struct Shape {
    const char* name;
    std::string sql;
    std::string reply_part; // what the answer or refusal holds
};

std::vector<Shape> worstShapes() {
    const std::string too_complex = R"("error":"sql","message":"LIKE or GLOB pattern too complex")";
    const std::string too_large =
        R"("error":"sql","message":"json_patch: target and patch too large to merge in one step")";
    const int pattern_limit = sqlite::bounded_builtins::member_like_pattern_limit;
    const std::string half = std::to_string(largest / 2);
    const std::string all = std::to_string(largest);
    // The worst patterns a member takes: a middle segment of as many items
    // as the limit allows, every one of them alive at every character.
    const std::string like_middle = "'%" + std::string(pattern_limit - 3, 'a') + "b%'";
    const std::string glob_middle = "'*" + std::string(pattern_limit - 3, '?') + "b*'";
    const std::string like_end = "'%" + std::string(pattern_limit - 2, 'a') + "b'";
    const std::string sqlite_worst = "'%" + std::string(30, 'a') + "b'";
    const std::string over_limit = "'%" + std::string(pattern_limit, 'a') + "b'";
    // Removals inside an object that precedes a value of 60 MB: each one
    // moves those bytes.
    const std::string removals = "json_patch(json_object('a', json(" + jsonObject(3000, "k") + "), 'z', " +
                                 runOfA(60000000) + "), json_object('a', json(" + jsonObject(3000, "k", "null") +
                                 ")))";
    // {"a":2,"z":"<60 MB>","b":3}
    const std::string small_patch_length = std::to_string(60000000 + 20);
    return {
        {"instr, largest and half", "select instr(" + runOfA(largest) + "," + runOfA(largest / 2) + " || 'b')",
         R"("rows":[["0"]])"},
        {"instr as blobs, largest and half",
         "select instr(cast(" + runOfA(largest) + " as blob), cast(" + runOfA(largest / 2) + " || 'b' as blob))",
         R"("rows":[["0"]])"},
        {"replace, largest and half",
         "select length(replace(" + runOfA(largest) + "," + runOfA(largest / 2) + " || 'b', 'x'))",
         R"("rows":[[")" + all + R"("]])"},
        {"replace, largest, every byte", "select length(replace(" + runOfA(largest) + ", 'a', 'bc'))",
         R"("error":"sql","message":"string or blob too big")"},
        {"replace, largest, every other byte",
         "select length(replace(" + runOfA(largest) + ", 'aa', 'b'))", R"("rows":[[")" + half + R"("]])"},
        {"trim, largest with 100k characters",
         "select length(trim(" + runOfA(largest) + "," + longCharSet(100000) + "))", R"("rows":[["0"]])"},
        {"rtrim, largest with 100k characters",
         "select length(rtrim(" + runOfA(largest) + "," + longCharSet(100000) + "))", R"("rows":[["0"]])"},
        {"like, largest, SQLite's 32-byte worst", "select " + runOfA(largest) + " like " + sqlite_worst,
         R"("rows":[["0"]])"},
        {"like, largest, longest middle", "select " + runOfA(largest) + " like " + like_middle,
         R"("rows":[["0"]])"},
        {"glob, largest, longest middle", "select " + runOfA(largest) + " glob " + glob_middle,
         R"("rows":[["0"]])"},
        {"like, largest, longest end", "select " + runOfA(largest) + " like " + like_end, R"("rows":[["0"]])"},
        {"like, pattern over the limit", "select " + runOfA(1000000) + " like " + over_limit, too_complex},
        {"json_patch of two 40k-member objects",
         "select json_patch(" + jsonObject(40000, "k") + "," + jsonObject(40000, "m") + ")", too_large},
        {"json_patch, removals before 60 MB", "select length(" + removals + ")", too_large},
        {"json_patch, a small patch into 60 MB",
         "select length(json_patch(json_object('a', 1, 'z', " + runOfA(60000000) +
             "), json_object('a', 2, 'b', 3)))",
         R"("rows":[[")" + small_patch_length + R"("]])"},
        {"json_patch within its bound",
         "select length(json_patch(" + jsonObject(3000, "k") + "," + jsonObject(3000, "m") + "))",
         R"("rows":[["73573"]])"},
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
    ASSERT_TRUE(c.request(query("select instr(" + runOfA(largest) + "," + runOfA(largest / 2) + " || 'b')")));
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
