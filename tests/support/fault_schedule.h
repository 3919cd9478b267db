// The faults of one fault run, drawn from its seed alone: the same seed,
// configuration and length give the same actions at the same times after
// the run's start, whatever the cluster answers. Which member a
// leader-targeted action hits is settled when it runs (the leader then);
// every other choice is in the schedule.
//
// Actions follow one another (never two at once), each with its start and
// how long its fault holds; the schedule ends before `seconds` and holds at
// most max_actions actions. Every duration is bounded, so a run is bounded
// by its length plus the bounded waits of the actions themselves.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quend::support::fault {

// Ticks of 25 ms, ten ticks to an election: what every member runs with.
inline constexpr std::uint32_t tick_ms = 25;
inline constexpr std::uint32_t election_timeout_ms = 10 * tick_ms;

enum class ActionKind : std::uint8_t {
    kill,             // SIGKILL `member`, restart after `hold_ms`
    kill_leader,      // SIGKILL the leader, restart after `hold_ms`
    pause,            // SIGSTOP `member`, SIGCONT after `hold_ms`
    partition_leader, // cut the leader from every other member, heal after `hold_ms`
    failpoint_leader, // arm "before_client_reply" on the leader; restart it once it died
    power_cut,        // power-cut `member`, restart after `hold_ms`
    power_cut_all,    // power-cut every member at once, restart all after `hold_ms`
    replace_voter,    // replace voter `member` by the spare node while writes go on
};

inline const char* actionName(ActionKind kind) {
    switch (kind) {
    case ActionKind::kill:
        return "kill";
    case ActionKind::kill_leader:
        return "kill-leader";
    case ActionKind::pause:
        return "pause";
    case ActionKind::partition_leader:
        return "partition-leader";
    case ActionKind::failpoint_leader:
        return "failpoint-leader";
    case ActionKind::power_cut:
        return "power-cut";
    case ActionKind::power_cut_all:
        return "power-cut-all";
    case ActionKind::replace_voter:
        return "replace-voter";
    }
    return "?";
}

struct Action {
    std::uint32_t at_ms = 0; // after the run's start
    ActionKind kind = ActionKind::kill;
    std::uint32_t member = 0; // index of the member hit, for the kinds that name one
    std::uint32_t hold_ms = 0;
    // partition_leader: the clients' writes are held across the cut, so
    // the deposed leader has no proposal in flight and answers reads.
    bool quiet = false;
};

struct ScheduleShape {
    std::uint32_t seconds = 20;
    std::uint32_t members = 3;     // members the faults may hit (indices 0 .. members-1)
    bool replacement = false;      // one voter replacement, of `replaceable` members' first
    std::uint32_t replaceable = 0; // the voters that may be replaced: indices 0 .. replaceable-1
};

inline constexpr std::size_t max_actions = 200;

inline std::vector<Action> drawSchedule(std::uint64_t seed, const ScheduleShape& shape) {
    std::mt19937_64 rng(seed);
    auto between = [&](std::uint32_t low, std::uint32_t high) {
        return low + std::uint32_t(rng() % (std::uint64_t(high) - low + 1));
    };
    const std::uint32_t end_ms = shape.seconds * 1000;
    // The replacement, when there is one, starts in the first third, so the
    // rest of the run proves the new configuration under faults too.
    std::uint32_t replace_at = shape.replacement ? between(end_ms / 6, end_ms / 3) : end_ms;
    // Weighted: the kinds that restart members are the commonest.
    static constexpr std::array<ActionKind, 10> draws = {ActionKind::kill,
                                                         ActionKind::kill_leader,
                                                         ActionKind::kill_leader,
                                                         ActionKind::pause,
                                                         ActionKind::partition_leader,
                                                         ActionKind::partition_leader,
                                                         ActionKind::failpoint_leader,
                                                         ActionKind::power_cut,
                                                         ActionKind::power_cut,
                                                         ActionKind::power_cut_all};
    std::vector<Action> out;
    std::uint32_t t = between(800, 1500);
    while (t < end_ms && out.size() < max_actions) {
        Action a;
        a.at_ms = t;
        if (t >= replace_at) {
            a.kind = ActionKind::replace_voter;
            a.member = std::uint32_t(rng() % shape.replaceable);
            a.hold_ms = 0;
            replace_at = end_ms;
        } else {
            a.kind = draws[rng() % draws.size()];
            a.member = std::uint32_t(rng() % shape.members);
            switch (a.kind) {
            case ActionKind::pause:
                a.hold_ms = between(2 * election_timeout_ms, 6 * election_timeout_ms);
                break;
            case ActionKind::partition_leader:
                a.hold_ms = between(500, 2500);
                a.quiet = rng() % 2 == 0;
                break;
            case ActionKind::failpoint_leader:
                a.hold_ms = 0;
                break;
            case ActionKind::power_cut_all:
                a.hold_ms = between(100, 800);
                break;
            default:
                a.hold_ms = between(0, 1500);
                break;
            }
        }
        out.push_back(a);
        // The next action after this one's hold and a quiet spell in which
        // the cluster may serve.
        t += a.hold_ms + between(700, 2000);
    }
    return out;
}

inline std::string describe(const Action& a) {
    std::string text = std::to_string(a.at_ms) + " ms " + actionName(a.kind);
    switch (a.kind) {
    case ActionKind::kill:
    case ActionKind::pause:
    case ActionKind::power_cut:
    case ActionKind::replace_voter:
        text += " member#" + std::to_string(a.member);
        break;
    default:
        break;
    }
    if (a.hold_ms) text += " for " + std::to_string(a.hold_ms) + " ms";
    if (a.quiet) text += ", writes held";
    return text;
}

} // namespace quend::support::fault
