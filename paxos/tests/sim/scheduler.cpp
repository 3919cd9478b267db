// The scheduler's phases: the weather and the events of the chaotic phase,
// the delivery of envelopes, and the healed phase with its liveness check
// (scheduler.h). The order in which the scheduler draws from the Prng is
// part of every recorded seed: reordering two draws replays no seed.
#include "scheduler.h"

#include <algorithm>
#include <optional>

namespace quend::sim {

// The options are copied into options_ before hosts_ is built from them, and the planted host bug
// goes only to the hosts.
template <class O>
Scheduler<O>::Scheduler(const SimOptions& options, Bug host_bug)
    : options_(options), hosts_(options, host_bug) {}

// A run stops early as soon as the hosts report stopped, meaning the checker found a violation. In
// that case the healed phase is skipped, and ok is false exactly when the hosts stopped. The
// network counters are copied into the stats only after both phases, so they cover the whole run.
template <class O> RunResult Scheduler<O>::run(uint64_t seed) {
    begin(seed);
    // The event counter is raised before chaosEvent runs, so the first event sees 1. This is why
    // chooseWeather triggers on events % 100 == 1, that is on events 1, 101, 201 and so on.
    for (uint64_t e = 0; e < options_.events && !hosts_.stopped(); e++) {
        hosts_.stats.events++;
        chaosEvent();
    }
    if (!hosts_.stopped()) healedPhase();
    if (hosts_.stopped() && options_.verbose) hosts_.dumpMembers();
    RunResult result;
    result.ok = !hosts_.stopped();
    result.failure = hosts_.checker.violation;
    hosts_.stats.highest_chosen = hosts_.checker.highestChosen();
    hosts_.stats.messages = hosts_.net.sent;
    hosts_.stats.dropped = hosts_.net.dropped;
    hosts_.stats.duplicated = hosts_.net.duplicated;
    result.stats = hosts_.stats;
    return result;
}

// Every field of the weather is zero until the first chaos event chooses one.
template <class O> void Scheduler<O>::begin(uint64_t seed) {
    weather_ = Weather{"calm", 0, 0, 0, 0, 0, 0};
    hosts_.begin(seed);
}

// ----------------------------------------------------------- chaotic phase

// The chaotic phase runs in spells of 100 events, each calm, unsettled
// or stormy, so that the log makes progress (and reuses cells) between
// bursts of faults.
template <class O> void Scheduler<O>::chooseWeather() {
    // The roll splits 35 / 35 / 30: values 0 to 34 give calm, 35 to 69 unsettled, and 70 to 99
    // stormy. In the calm spell members only restart and duplicate, with no crashes, cuts or
    // drops.
    const uint64_t roll = hosts_.prng.below(100);
    if (roll < 35)
        weather_ = Weather{"calm", 0, 80, 0, 0, 10, 0};
    else if (roll < 70)
        weather_ = Weather{"unsettled", 8, 40, 8, 20, 20, 1};
    else
        weather_ = Weather{"stormy", 35, 40, 25, 80, 40, 5};
    hosts_.crash_point_per_mille = weather_.crash_point;
    hosts_.net.drop_per_mille = weather_.drop;
    hosts_.net.dup_per_mille = weather_.duplicate;
    // Only a spell with no cut rate heals the links. Cuts made in an unsettled or stormy spell
    // last into the next spell unless that spell is calm.
    if (weather_.cut == 0) hosts_.net.heal();
    hosts_.events.add("t=%llu weather %s", static_cast<unsigned long long>(hosts_.now), weather_.name);
}

template <class O> void Scheduler<O>::chaosEvent() {
    if (hosts_.stats.events % 100 == 1) chooseWeather();
    // The crash, restart and cut rates take consecutive bands of one roll. For stormy, 0 to 34
    // crashes, 35 to 74 restarts, 75 to 99 cuts or heals, and 100 to 999 go on to the draw below.
    // For calm, 0 to 79 restarts.
    uint64_t roll = hosts_.prng.below(1000);
    if (roll < weather_.crash) {
        // If no member is alive, nothing happens, but the roll has still been drawn, so the Prng
        // sequence is the same either way.
        if (Member* m = randomMember(true)) hosts_.crash(*m, "between steps");
        return;
    }
    roll -= weather_.crash;
    if (roll < weather_.restart) {
        if (Member* m = randomMember(false)) {
            hosts_.stats.restarts++;
            hosts_.restart(*m);
            // The member is checked again because restart can leave it dead or stop the run. Peers
            // are reconnected before the hello is sent.
            if (m->alive && !hosts_.stopped()) hosts_.reconnectPeers(*m);
            if (m->alive && !hosts_.stopped()) hosts_.hello(*m);
        }
        return;
    }
    roll -= weather_.restart;
    if (roll < weather_.cut) {
        // 30% of cut events heal every link at once. The rest draw a random pair, and when both
        // draws name the same member no link is cut. The log shows members numbered from 1.
        if (hosts_.prng.chance(300)) {
            hosts_.net.heal();
            hosts_.events.add("t=%llu heal all links", static_cast<unsigned long long>(hosts_.now));
        } else {
            const uint32_t a = static_cast<uint32_t>(hosts_.prng.below(hosts_.members.size()));
            const uint32_t b = static_cast<uint32_t>(hosts_.prng.below(hosts_.members.size()));
            if (a != b) {
                hosts_.net.setCut(a, b, true);
                hosts_.events.add("t=%llu cut %u-%u", static_cast<unsigned long long>(hosts_.now), a + 1,
                                  b + 1);
            }
        }
        return;
    }
    // This draw is fresh and does not depend on the weather. Its bands are: 0 to 549 a delivery
    // burst, 550 to 799 a tick, 800 to 979 a proposal, 980 to 989 a possible reconfiguration, 990
    // to 999 a possible trim.
    roll = hosts_.prng.below(1000);
    if (roll < 550) {
        // More members send more messages; delivering a few per event
        // keeps the network from backing up as the group grows.
        const uint64_t burst = 1 + hosts_.prng.below(1 + hosts_.members.size() / 2);
        for (uint64_t i = 0; i < burst && !hosts_.stopped(); i++)
            deliver();
    } else if (roll < 800) {
        // The clock advances even when no member is alive to tick.
        hosts_.now++;
        if (Member* m = randomMember(true)) hosts_.tick(*m);
    } else if (roll < 980) {
        // 90% of proposals go to a leader, and if no member leads, none is made. The other 10% go
        // to any live member.
        Member* m = hosts_.prng.chance(900) ? someLeader() : randomMember(true);
        if (m != nullptr) hosts_.propose(*m, hosts_.nextCommand());
    } else if (roll < 990) {
        // The option is tested before chance, so turning reconfigurations off also skips that
        // draw. A seed therefore replays only under the same options; trims below behave the same
        // way.
        if (options_.reconfigure && hosts_.prng.chance(300))
            if (Member* m = someLeader()) hosts_.reconfigure(*m);
    } else {
        if (options_.trims && hosts_.prng.chance(500))
            if (Member* m = someLeader()) hosts_.proposeTrim(*m);
    }
}

// A lost envelope, or one sent to a dead member, is still taken out of flight, with no effect. The
// sender is passed without checking whether it is alive.
template <class O> void Scheduler<O>::deliver() {
    typename Network<Msg>::Flight f;
    bool lost = false;
    if (!hosts_.net.take(hosts_.prng, f, &lost)) return;
    Member& to = hosts_.members[f.to];
    if (lost || !to.alive) return;
    hosts_.receive(to, hosts_.members[f.from], f.msg);
}

// Several live members may claim leadership at once, for example on either side of a cut; one of
// them is picked uniformly.
template <class O> typename Scheduler<O>::Member* Scheduler<O>::someLeader() {
    std::vector<Member*> leaders;
    for (auto& m : hosts_.members)
        if (m.alive && m.log->core.isLeader()) leaders.push_back(&m);
    if (leaders.empty()) return nullptr;
    return leaders[hosts_.prng.below(leaders.size())];
}

template <class O> typename Scheduler<O>::Member* Scheduler<O>::randomMember(bool alive) {
    std::vector<Member*> pick;
    for (auto& m : hosts_.members)
        if (m.alive == alive) pick.push_back(&m);
    if (pick.empty()) return nullptr;
    return pick[hosts_.prng.below(pick.size())];
}

// ------------------------------------------------------------ healed phase

template <class O> void Scheduler<O>::healedPhase() {
    // The order matters. Links are healed and the network made reliable before any restart, and
    // every crashed member is restarted before any peers reconnect, so reconnectPeers sees the
    // whole group alive.
    hosts_.chaotic = false;
    hosts_.net.heal();
    hosts_.net.reliable = true;
    hosts_.events.add("t=%llu faults stop", static_cast<unsigned long long>(hosts_.now));
    for (auto& m : hosts_.members)
        if (!m.alive && !hosts_.stopped()) {
            hosts_.stats.restarts++;
            hosts_.restart(m);
        }
    for (auto& m : hosts_.members)
        if (!hosts_.stopped()) hosts_.reconnectPeers(m);

    // One leader that every live voter names.
    uint64_t waited = 0;
    Member* leader = nullptr;
    // waited runs from 0 to leader_ticks inclusive. Each round drains the network, checks for
    // agreement, and ticks only if there is none. An agreement found at waited 0 means no tick was
    // needed.
    for (; waited <= options_.leader_ticks && !hosts_.stopped(); waited++) {
        drainNetwork();
        leader = agreedLeader();
        if (leader != nullptr) break;
        tickAll();
    }
    if (hosts_.stopped()) return;
    if (leader == nullptr) {
        hosts_.checker.fail("liveness: no leader named by every live voter %u ticks after faults stopped",
                            options_.leader_ticks);
        return;
    }
    hosts_.stats.leader_after_ticks = waited;

    // Fresh proposals, delivered on every member.
    std::vector<std::vector<uint8_t>> fresh;
    uint64_t ticks = 0;
    // A successful proposal skips tickAll through continue, but it still raises ticks. So
    // delivered_after_ticks counts rounds, not only real ticks. Once every fresh proposal is
    // taken, rounds stop as soon as all of them are everywhere.
    for (; ticks <= options_.delivery_ticks && !hosts_.stopped(); ticks++) {
        drainNetwork();
        if (fresh.size() < options_.fresh_proposals) {
            if (Member* l = agreedLeader()) {
                const command::Command cmd = hosts_.nextCommand();
                if (hosts_.propose(*l, cmd)) {
                    // The encoded entry bytes are kept so that everywhere can compare them with
                    // each member's history.
                    fresh.push_back(encodeEntryBytes(Entry::ofCommand(cmd)));
                    continue;
                }
            }
        } else if (everywhere(fresh)) {
            break;
        }
        tickAll();
    }
    if (hosts_.stopped()) return;
    // This check is repeated here because the loop may also end by running out of delivery_ticks.
    if (fresh.size() < options_.fresh_proposals || !everywhere(fresh)) {
        hosts_.checker.fail(
            "liveness: %zu of %u fresh proposals taken, not all delivered on every member %u ticks "
            "after a leader was agreed",
            fresh.size(), options_.fresh_proposals, options_.delivery_ticks);
        return;
    }
    hosts_.stats.delivered_after_ticks = ticks;
}

// The cap bounds one drain when members keep answering each other; anything left stays for the
// next round. In reliable mode take returns the oldest envelope, so the drain is first in, first
// out.
template <class O> void Scheduler<O>::drainNetwork() {
    for (uint32_t n = 0; n < 200000 && !hosts_.net.flights.empty() && !hosts_.stopped(); n++)
        deliver();
}

// The clock advances once per round, then every live member is ticked in member order. The round
// stops part way if the run stops.
template <class O> void Scheduler<O>::tickAll() {
    hosts_.now++;
    hosts_.stats.ticks++;
    for (auto& m : hosts_.members)
        if (m.alive && !hosts_.stopped()) hosts_.tick(m);
}

// The newest configuration is the highest configuration_id over every member, live or not.
template <class O> uint64_t Scheduler<O>::newestConfiguration() const {
    uint64_t c = 0;
    for (const auto& m : hosts_.members)
        c = std::max(c, m.configuration_id);
    return c;
}

// The result is null if any member, voter or learner, is not yet on the newest configuration, or
// if any voter names no leader or a different one. Hints count from 1, so when every voter names
// 2, members[1] is returned, and only if its own core says it leads.
template <class O> typename Scheduler<O>::Member* Scheduler<O>::agreedLeader() {
    const uint64_t c = newestConfiguration();
    std::optional<uint32_t> named;
    for (auto& m : hosts_.members) {
        if (m.configuration_id != c) return nullptr;
        if (!hosts_.isVoter(m)) continue;
        auto hint = m.log->currentLeader();
        if (!hint) return nullptr;
        if (named && *named != *hint) return nullptr;
        named = hint;
    }
    if (!named) return nullptr;
    Member& l = hosts_.members[*named - 1];
    return l.log->core.isLeader() ? &l : nullptr;
}

// For each member, the loop counts how many of the values appear in its history. Breaking on the
// first match means a value repeated in the history counts once. An empty list is found
// everywhere.
template <class O> bool Scheduler<O>::everywhere(const std::vector<std::vector<uint8_t>>& values) const {
    for (const auto& m : hosts_.members) {
        size_t found = 0;
        for (const auto& v : values)
            for (const auto& h : m.history)
                if (h == v) {
                    found++;
                    break;
                }
        if (found != values.size()) return false;
    }
    return true;
}

// This instantiates Scheduler for each option set listed by QUEND_SIM_OPTION_SETS, so sim.cpp can
// use the template definitions kept in this file.
#define QUEND_SIM_INSTANTIATE(...) template class Scheduler<__VA_ARGS__>;
QUEND_SIM_OPTION_SETS(QUEND_SIM_INSTANTIATE)
#undef QUEND_SIM_INSTANTIATE

} // namespace quend::sim
