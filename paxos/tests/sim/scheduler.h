// The scheduler of a simulation run: what happens next, and whether the
// group recovers once the faults stop.
//
// The chaotic phase runs in spells of 100 events, each calm, unsettled or
// stormy; an event crashes or restarts a member, cuts or heals links,
// delivers a burst of envelopes in any order, ticks a member, or proposes a
// command, a stop sign or a trim on a leader. The healed phase then heals
// every link, makes the network reliable and first in first out, restarts
// every crashed member, and checks liveness: one leader that every live
// voter of the newest configuration names within leader_ticks, then every
// fresh proposal applied on every member within delivery_ticks.
//
// Every choice comes from the hosts' one Prng, drawn in a fixed order, so a
// seed replays exactly; what a member does with an event is the hosts'
// business (host.h). Scheduler<O> is explicitly instantiated in
// scheduler.cpp for every option set of QUEND_SIM_OPTION_SETS.
#pragma once

#include <cstdint>
#include <vector>

#include "host.h"
#include "sim.h"

namespace quend::sim {

template <class O> class Scheduler {
  public:
    // `host_bug` is a fault planted in the host, none otherwise.
    Scheduler(const SimOptions& options, Bug host_bug);
    RunResult run(uint64_t seed);
    EventLog& events() { return hosts_.events; }

  private:
    using Member = typename Hosts<O>::Member;
    using Entry = typename Hosts<O>::Entry;
    using Msg = typename Hosts<O>::Msg;

    struct Weather {
        const char* name;
        uint32_t crash;       // per mille of events: a member crashes between steps
        uint32_t restart;     // per mille of events: a crashed member restarts
        uint32_t cut;         // per mille of events: a link is cut, or all are healed
        uint32_t drop;        // per mille of messages
        uint32_t duplicate;   // per mille of messages
        uint32_t crash_point; // per mille of host step boundaries
    };

    SimOptions options_;
    Hosts<O> hosts_;
    Weather weather_{"calm", 0, 0, 0, 0, 0, 0};

    void begin(uint64_t seed);

    // --- the chaotic phase
    void chooseWeather();
    void chaosEvent();
    // Takes one envelope from the network and hands it to its member.
    void deliver();
    Member* someLeader();
    Member* randomMember(bool alive);

    // --- the healed phase
    void healedPhase();
    // Delivers everything in flight, in order, until the network is quiet.
    void drainNetwork();
    void tickAll();
    uint64_t newestConfiguration() const;
    // The member every live voter of the newest configuration names, when
    // it leads; null otherwise.
    Member* agreedLeader();
    // Whether every member has applied every one of `values`.
    bool everywhere(const std::vector<std::vector<uint8_t>>& values) const;
};

} // namespace quend::sim
