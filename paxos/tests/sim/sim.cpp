// The harness's public entry (sim.h): a Simulation is one scheduler for the
// option set its SimOptions name, behind a type-erased handle so that
// callers need no template. A fault planted in the core selects the log's
// option set; the one planted in the host (send_before_sync) is handed to
// the hosts.
#include "sim.h"

#include "scheduler.h"

namespace quend::sim {

// impl points to a Scheduler<O>, and run and destroy are that same O's instantiations. events
// points into the scheduler itself, so it is valid only until destroy.
struct Simulation {
    void* impl;
    RunResult (*run)(void* impl, uint64_t seed);
    void (*destroy)(void* impl);
    EventLog* events;
};

namespace {

using protocol::PlantedBug;

template <class O> RunResult runImpl(void* impl, uint64_t seed) {
    return static_cast<Scheduler<O>*>(impl)->run(seed);
}
template <class O> void destroyImpl(void* impl) { delete static_cast<Scheduler<O>*>(impl); }

// Echo is set from verbose before any run. The handle and the scheduler are two allocations, and
// destroySimulation frees both.
template <class O> Simulation* makeFor(const SimOptions& options, Bug host_bug) {
    auto* scheduler = new Scheduler<O>(options, host_bug);
    scheduler->events().echo = options.verbose;
    return new Simulation{scheduler, &runImpl<O>, &destroyImpl<O>, &scheduler->events()};
}

// The core bugs each pick a WithBug option set and give the hosts no bug. send_before_sync and
// fold_across_configurations keep Base and go to the hosts. A value outside the enum gives null.
template <class Base> Simulation* makeForWindow(const SimOptions& options) {
    switch (options.bug) {
    case Bug::none:
        return makeFor<Base>(options, Bug::none);
    case Bug::send_before_sync:
        return makeFor<Base>(options, Bug::send_before_sync);
    case Bug::fold_across_configurations:
        return makeFor<Base>(options, Bug::fold_across_configurations);
    case Bug::recovery_lowest_ballot:
        return makeFor<WithBug<Base, PlantedBug::recovery_lowest_ballot>>(options, Bug::none);
    case Bug::skip_promise_check:
        return makeFor<WithBug<Base, PlantedBug::skip_promise_check>>(options, Bug::none);
    case Bug::recovery_repropose:
        return makeFor<WithBug<Base, PlantedBug::recovery_repropose>>(options, Bug::none);
    }
    return nullptr;
}

// This is the deleter for the unique_ptr. It frees the scheduler through its typed destroy first,
// then the handle.
void destroySimulation(Simulation* s) {
    s->destroy(s->impl);
    delete s;
}

} // namespace

// The asserts hold the limits the runner also checks: 1 to 9 voters, and at most max_sim_members
// members in total, which is the size of the network's cut matrix. A plugged journal backend is
// allowed only with the production window.
std::unique_ptr<Simulation, void (*)(Simulation*)> makeSimulation(const SimOptions& options) {
    QD_ASSERT(options.voters >= 1 && options.voters <= 9);
    QD_ASSERT(options.voters + options.learners <= max_sim_members);
    QD_ASSERT(!options.journal_backend.plugged() || options.window == Window::production);
    Simulation* s = options.window == Window::small
                        ? makeForWindow<replicated_log::SmallWindowOptions>(options)
                        : makeForWindow<replicated_log::Options>(options);
    return {s, &destroySimulation};
}

// The call goes through the handle's run pointer, so it reaches the Scheduler instantiation chosen
// at creation.
RunResult runSeed(Simulation& simulation, uint64_t seed) { return simulation.run(simulation.impl, seed); }
const EventLog& eventLog(const Simulation& simulation) { return *simulation.events; }
EventLog& eventLog(Simulation& simulation) { return *simulation.events; }

const char* windowName(Window window) { return window == Window::small ? "small" : "production"; }

// These names are the strings sim_runner matches for --bug, so each name maps back to its value. A
// value outside the enum gives "?".
const char* bugName(Bug bug) {
    switch (bug) {
    case Bug::none:
        return "none";
    case Bug::recovery_lowest_ballot:
        return "recovery_lowest_ballot";
    case Bug::skip_promise_check:
        return "skip_promise_check";
    case Bug::send_before_sync:
        return "send_before_sync";
    case Bug::recovery_repropose:
        return "recovery_repropose";
    case Bug::fold_across_configurations:
        return "fold_across_configurations";
    }
    return "?";
}

} // namespace quend::sim
