// The fault run's checker (support/fault_history.h) on hand-made histories:
// every sound one passes, every faulty one is caught for its one stated
// reason and for no other, with a detail that names what to look for in
// the printed history. Among them the shapes the planted faults leave: an
// acknowledged write lost across a leader change, a stale linearizable read
// from a deposed leader, a token applied twice after a resend, and a
// register lost to an early acknowledgement.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fault_history.h"

namespace quend::support::fault {
namespace {

// Short names for the outcomes, so the case table stays readable.
constexpr auto ok = Outcome::ok;
constexpr auto failed = Outcome::failed;
constexpr auto unknown = Outcome::unknown;

Write write(std::string token, Nanos invoke, Nanos complete, Outcome outcome) {
    // Every write comes from client 1, which is why the details name "client 1" for writes.
    return {1, std::move(token), invoke, complete, outcome};
}
Read read(Level level, Nanos invoke, Nanos complete, std::vector<std::string> tokens) {
    // Every read comes from client 2.
    return {2, level, invoke, complete, std::move(tokens)};
}
// A compare-and-set of register 1; `changed` only counts when ok.
RegisterOp cas(std::int64_t from, std::int64_t to, Outcome outcome, bool changed = true) {
    // Client 3, register 1, and the same invoke and complete times for every op, so only the from
    // and to values can order the chain.
    return {3, 1, from, to, 0, 10, outcome, changed};
}

// Three members with the same rows, register 1 at `value` and one digest.
std::vector<MemberState> members(std::vector<std::string> tokens, std::int64_t value = 0) {
    std::vector<MemberState> out;
    for (std::uint32_t id = 1; id <= 3; id++)
        out.push_back({id, tokens, {{1, value}}, "h", ""});
    return out;
}
std::vector<MemberState> withTokens(std::vector<MemberState> m, std::size_t at,
                                    std::vector<std::string> tokens) {
    // `at` is a zero-based index, so at 2 is the member reported as "member 3".
    m[at].tokens = std::move(tokens);
    return m;
}
std::vector<MemberState> withRegister(std::vector<MemberState> m, std::size_t at,
                                      std::vector<std::pair<std::int64_t, std::int64_t>> registers) {
    m[at].registers = std::move(registers);
    return m;
}
std::vector<MemberState> withContent(std::vector<MemberState> m, std::size_t at, std::string content,
                                     std::string rebuilt) {
    m[at].content = std::move(content);
    m[at].rebuilt_content = std::move(rebuilt);
    return m;
}

History writes(std::vector<Write> w, std::vector<Read> r = {}) {
    History h;
    h.writes = std::move(w);
    h.reads = std::move(r);
    // Register 1 starts at 0 even in histories without register ops, so the members' register rows
    // have a start to check against.
    h.register_initial = {{1, 0}};
    return h;
}
History registers(std::vector<RegisterOp> ops) {
    History h;
    h.registers = std::move(ops);
    h.register_initial = {{1, 0}};
    return h;
}
History leaders(std::vector<LeaderSample> samples) {
    History h = writes({});
    // Each sample gives a member, a ballot and a time; {1, 4, 10} is member 1 leading ballot 4 at
    // 10.
    h.leaders = std::move(samples);
    return h;
}

constexpr auto any = Level::any;
constexpr auto leader = Level::leader;
constexpr auto linearizable = Level::linearizable;

struct HistoryCase {
    const char* name;
    History history;
    std::vector<MemberState> members;
    // With names left empty, any detail matches.
    std::optional<Fault> fault; // none: the history is sound
    const char* names = "";     // a text the detail must hold
};

TEST(FaultChecker, JudgesHandMadeHistories) {
    const std::vector<HistoryCase> cases = {
        // Sound histories.
        {"a read after the acknowledgement shows the write",
         writes({write("a", 0, 10, ok)}, {read(linearizable, 20, 30, {"a"})}),
         members({"a"}),
         std::nullopt},
        {"a read overlapping the write may miss it",
         writes({write("a", 0, 10, ok)}, {read(linearizable, 5, 15, {})}),
         members({"a"}),
         std::nullopt},
        {"an unknown write may land",
         writes({write("a", 0, 10, unknown)}, {read(any, 20, 30, {"a"}), read(linearizable, 40, 50, {"a"})}),
         members({"a"}),
         std::nullopt},
        {"an unknown write may vanish",
         writes({write("a", 0, 10, unknown)}, {read(linearizable, 20, 30, {})}),
         members({}),
         std::nullopt},
        {"a failed write shows nowhere",
         writes({write("a", 0, 10, failed), write("b", 0, 10, ok)}, {read(linearizable, 20, 30, {"b"})}),
         members({"b"}),
         std::nullopt},
        {"leader and any reads may lag the acknowledgements",
         writes({write("a", 0, 10, ok)},
                {read(leader, 20, 30, {}), read(any, 20, 30, {}), read(linearizable, 40, 50, {"a"})}),
         members({"a"}),
         std::nullopt},
        {"a read overlapping an earlier read need not show its tokens",
         writes({write("a", 0, 100, unknown)}, {read(any, 20, 30, {"a"}), read(linearizable, 25, 50, {})}),
         members({"a"}),
         std::nullopt},
        {"an any read at the leader may show a write that is never chosen",
         writes({write("a", 0, 100, unknown)}, {read(any, 20, 30, {"a"}), read(linearizable, 40, 50, {})}),
         members({}),
         std::nullopt},
        {"the register chain runs through an unknown change it needs",
         registers({cas(0, 1, unknown), cas(1, 2, ok)}),
         members({}, 2),
         std::nullopt},
        {"an unknown change ends the chain on the members",
         registers({cas(0, 1, ok), cas(1, 2, unknown)}),
         members({}, 2),
         std::nullopt},
        {"an unknown change may not have run",
         registers({cas(0, 1, ok), cas(1, 2, unknown), cas(1, 3, unknown)}),
         members({}, 1),
         std::nullopt},
        {"a compare-and-set that reported no change is off the chain",
         registers({cas(0, 1, ok), cas(0, 5, ok, false), cas(0, 6, failed)}),
         members({}, 1),
         std::nullopt},
        {"one leader per ballot, sampled more than once",
         leaders({{1, 4, 10}, {1, 4, 20}, {2, 5, 30}}),
         members({}),
         std::nullopt},
        {"no rebuild digest means not measured",
         writes({}),
         withContent(members({}), 1, "h", ""),
         std::nullopt},

        // Writes and reads.
        {"a token no write wrote, on a member",
         writes({write("a", 0, 10, ok)}),
         members({"a", "zz"}),
         Fault::unknown_token,
         "member 1 holds token zz"},
        {"a token no write wrote, in a read",
         writes({}, {read(leader, 0, 10, {"zz"})}),
         members({}),
         Fault::unknown_token,
         "leader read 0"},
        {"two writes of one token",
         writes({write("a", 0, 10, unknown), write("a", 20, 30, unknown)}),
         members({"a"}),
         Fault::token_twice,
         "write 1"},
        {"a token applied twice after a resend",
         writes({write("a", 0, 900, ok)},
                {read(any, 1000, 1010, {"a", "a"}), read(linearizable, 1020, 1030, {"a", "a"})}),
         members({"a", "a"}),
         Fault::token_twice,
         "holds token a twice"},
        {"a read returned a row that was then lost",
         writes({write("a", 0, 100, unknown)}, {read(leader, 5, 15, {"a"})}),
         withTokens(members({"a"}), 2, {}),
         Fault::read_token_missing,
         "member 3 lacks token a returned by leader read 0"},
        {"an acknowledged write lost after a leader change",
         [] {
             History h = writes({write("a", 0, 10, ok), write("b", 30, 40, ok)},
                                {read(leader, 12, 14, {"a"}), read(linearizable, 50, 60, {"b"})});
             h.leaders = {{1, 1, 5}, {2, 2, 20}};
             // With invoke moved to 5, linearizable read 1 overlaps write "a", which was
             // acknowledged at 10, so missing "a" is allowed for that read. The only fault left is
             // that no member holds "a".
             h.reads[1].invoke = 5; // sent before "a" was acknowledged
             return h;
         }(),
         members({"b"}),
         Fault::acknowledged_lost,
         "lacks acknowledged write 0 (client 1, token a, ok"},
        {"a write reported failed that ran",
         writes({write("a", 0, 10, failed)}),
         members({"a"}),
         Fault::failed_write_visible,
         "failed write 0"},
        {"a dirty read of a write that then failed",
         writes({write("a", 0, 100, failed)}, {read(linearizable, 20, 30, {"a"}), read(linearizable, 200, 210, {})}),
         members({}),
         Fault::failed_write_visible,
         "linearizable read 0"},
        {"a linearizable read misses an acknowledged write",
         writes({write("a", 0, 10, ok), write("b", 0, 11, ok)}, {read(linearizable, 20, 30, {})}),
         members({"a", "b"}),
         Fault::missed_acknowledged,
         "(and 1 more)"},
        {"a stale linearizable read from a deposed leader",
         [] {
             // Member 1 led ballot 1 and was cut off; member 2 took ballot 2
             // and acknowledged "b"; member 1 still answered as leader.
             History h = writes({write("a", 0, 10, ok), write("b", 100, 120, ok)},
                                {read(linearizable, 20, 30, {"a"}), read(linearizable, 130, 140, {"a"})});
             // Member 2 takes ballot 2 at 110 and acknowledges "b" at 120. Member 1 is still
             // sampled as the ballot 1 leader at 135, inside read 1 (130 to 140), which returns
             // only "a". The nanosecond times print as 0.000 ms.
             h.leaders = {{1, 1, 5}, {2, 2, 110}, {1, 1, 135}};
             return h;
         }(),
         members({"a", "b"}),
         Fault::missed_acknowledged,
         "linearizable read 1 (client 2, 0.000-0.000 ms) lacks write 1 (client 1, token b"},
        {"a linearizable read goes back behind a leader read of a write not yet acknowledged",
         writes({write("a", 0, 100, ok)}, {read(leader, 20, 30, {"a"}), read(linearizable, 40, 50, {})}),
         members({"a"}),
         Fault::went_back,
         "lacks token a"},

        // Registers.
        {"two changes from one value",
         registers({cas(0, 1, ok), cas(0, 2, ok)}),
         members({}, 2),
         Fault::register_forked,
         "both changed register 1 from 0"},
        {"a change from a stale register read",
         registers({cas(0, 1, ok), cas(1, 2, ok), cas(1, 3, ok)}),
         members({}, 3),
         Fault::register_forked,
         "register op 1"},
        {"two changes from one value, an unknown one on the chain",
         registers({cas(0, 1, ok), cas(0, 2, unknown)}),
         members({}, 2),
         Fault::register_forked,
         "both changed register 1 from 0"},
        {"two acknowledged changes from one value past the members' value",
         registers({cas(0, 1, ok), cas(5, 6, ok), cas(5, 7, ok)}),
         members({}, 1),
         Fault::register_forked,
         "from 5"},
        {"an acknowledged change lost by every member",
         registers({cas(0, 1, ok), cas(1, 2, ok)}),
         members({}, 1),
         Fault::register_lost,
         "register op 1"},
        {"a member behind the others",
         registers({cas(0, 1, ok)}),
         withRegister(members({}, 1), 0, {{1, 0}}),
         Fault::register_differs,
         "member 1 has register 1 = 0, the chain of changes ends at 1 on member 2"},
        {"a member without the register",
         registers({}),
         withRegister(members({}, 0), 2, {}),
         Fault::register_differs,
         "member 3 has no row"},
        {"a value only a failed change wrote",
         registers({cas(0, 1, failed)}),
         members({}, 1),
         Fault::register_differs,
         "which no chain of changes from 0 reaches"},

        // Leaders and digests.
        {"two members led one ballot",
         leaders({{1, 4, 10}, {2, 4, 20}, {3, 4, 30}}),
         members({}),
         Fault::two_leaders,
         "ballot 4 led by member 1"},
        {"members disagree on the content",
         writes({}),
         withContent(members({}), 1, "other", ""),
         Fault::content_differs,
         "member 2 has content other"},
        {"an image that is not its journal's rebuild",
         writes({}),
         withContent(members({}), 2, "h", "other"),
         Fault::rebuild_differs,
         "member 3 rebuilt content other"},
    };
    for (const HistoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // With no cap argument given, at most 20 violations come back.
        std::vector<Violation> found = check(c.history, c.members);
        // A sound history fails once for each violation reported.
        if (!c.fault) {
            for (const Violation& v : found)
                ADD_FAILURE() << faultName(v.fault) << ": " << v.detail;
            continue;
        }
        ASSERT_FALSE(found.empty());
        bool named = false;
        for (const Violation& v : found) {
            // A faulty history must yield only its stated fault, and at least one of its details
            // must hold the expected text.
            EXPECT_EQ(v.fault, *c.fault) << faultName(v.fault) << ": " << v.detail;
            named = named || v.detail.find(c.names) != std::string::npos;
        }
        EXPECT_TRUE(named) << "no detail holds \"" << c.names << "\": " << found.front().detail;
    }
}

TEST(FaultChecker, JudgesWithoutMembers) {
    // Before the members are read (or when they could not be), the history
    // alone is judged.
    History h = registers({cas(0, 1, ok), cas(0, 2, ok), cas(2, 3, ok)});
    h.writes = {write("a", 0, 10, ok)};
    h.reads = {read(linearizable, 20, 30, {})};
    // An empty member list skips all member checks. The read misses acknowledged "a", and cas(0,
    // 1) and cas(0, 2) fork. The two violations come back in this order.
    std::vector<Violation> found = check(h, {});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].fault, Fault::missed_acknowledged);
    EXPECT_EQ(found[1].fault, Fault::register_forked);
}

TEST(FaultChecker, ReportsAtMostTheCap) {
    std::vector<Write> lost;
    for (int i = 0; i < 30; i++)
        lost.push_back(write("w" + std::to_string(i), 0, 10, ok));
    // Thirty lost writes give thirty violations. The third argument caps the report at 5, and
    // without it the default cap gives 20.
    EXPECT_EQ(check(writes(lost), members({}), 5).size(), 5u);
    EXPECT_EQ(check(writes(lost), members({})).size(), 20u);
}

} // namespace
} // namespace quend::support::fault
