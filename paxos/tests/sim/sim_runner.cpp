// sim_runner: runs the consensus simulation for soak runs and seed replays.
//
//   sim_runner [--seed S | --seeds N [--first S]] [--events N]
//              [--voters V] [--learners L] [--window small|production]
//              [--bug none|recovery_lowest_ballot|skip_promise_check|send_before_sync|recovery_repropose
//                     |fold_across_configurations]
//              [--learner-floor-zero] [--no-reconfigure] [--no-trims]
//              [--last N] [--verbose] [--keep-going]
//
// --seed replays one seed exactly; --seeds runs N consecutive seeds from
// --first (default 1). The first failing seed is printed with its violation
// and the last events before it, and the exit status is 1; a clean run
// prints a summary and exits 0. With --keep-going every failing seed is
// listed on one line and the run goes on. --verbose echoes every event as it
// happens and, on a failure, dumps each member's consensus state (and the
// journal of a member whose replay failed). Bad arguments exit 2.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim.h"

namespace {

using quend::sim::Bug;
using quend::sim::Window;

bool parseU64(const char* text, uint64_t* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || text[0] == '-') return false;
    *out = v;
    return true;
}

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

int usage() {
    std::fprintf(stderr, "usage: sim_runner [--seed S | --seeds N [--first S]] [--events N] [--voters V] "
                         "[--learners L] [--window small|production] [--bug NAME] [--learner-floor-zero] "
                         "[--no-reconfigure] [--no-trims] [--last N] [--verbose] [--keep-going]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    quend::sim::SimOptions options;
    uint64_t seed = 0, seeds = 0, first = 1, last = 60;
    bool one = false, keep_going = false;
    uint64_t failures = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t n = 0;
        auto number = [&](uint64_t* out) {
            if (!parseU64(v, out)) return false;
            i++;
            return true;
        };
        if (std::strcmp(a, "--seed") == 0) {
            if (!number(&seed)) return usage();
            one = true;
        } else if (std::strcmp(a, "--seeds") == 0) {
            if (!number(&seeds)) return usage();
        } else if (std::strcmp(a, "--first") == 0) {
            if (!number(&first)) return usage();
        } else if (std::strcmp(a, "--events") == 0) {
            if (!number(&n) || n > 100000000) return usage();
            options.events = static_cast<uint32_t>(n);
        } else if (std::strcmp(a, "--voters") == 0) {
            if (!number(&n) || n < 1 || n > 9) return usage();
            options.voters = static_cast<uint32_t>(n);
        } else if (std::strcmp(a, "--learners") == 0) {
            if (!number(&n) || n > 3) return usage();
            options.learners = static_cast<uint32_t>(n);
        } else if (std::strcmp(a, "--last") == 0) {
            if (!number(&last)) return usage();
        } else if (std::strcmp(a, "--window") == 0 && v != nullptr) {
            if (std::strcmp(v, "small") == 0)
                options.window = Window::small;
            else if (std::strcmp(v, "production") == 0)
                options.window = Window::production;
            else
                return usage();
            i++;
        } else if (std::strcmp(a, "--bug") == 0 && v != nullptr) {
            bool known = false;
            for (Bug b : {Bug::none, Bug::recovery_lowest_ballot, Bug::skip_promise_check,
                          Bug::send_before_sync, Bug::recovery_repropose, Bug::fold_across_configurations})
                if (std::strcmp(v, quend::sim::bugName(b)) == 0) {
                    options.bug = b;
                    known = true;
                }
            if (!known) return usage();
            i++;
        } else if (std::strcmp(a, "--learner-floor-zero") == 0) {
            options.learner_floor_zero = true;
        } else if (std::strcmp(a, "--no-reconfigure") == 0) {
            options.reconfigure = false;
        } else if (std::strcmp(a, "--no-trims") == 0) {
            options.trims = false;
        } else if (std::strcmp(a, "--keep-going") == 0) {
            keep_going = true;
        } else if (std::strcmp(a, "--verbose") == 0) {
            options.verbose = true;
        } else {
            return usage();
        }
    }
    if (one) {
        first = seed;
        seeds = 1;
    } else if (seeds == 0) {
        seeds = 100;
    }

    auto sim = quend::sim::makeSimulation(options);
    std::printf("simulation: %u voters, %u learners, %s window, bug %s, %u events per seed\n", options.voters,
                options.learners, quend::sim::windowName(options.window), quend::sim::bugName(options.bug),
                options.events);
    quend::sim::RunStats total;
    total.configurations = 0;
    uint64_t max_leader = 0, max_delivery = 0, reused = 0;
    for (uint64_t s = first; s < first + seeds; s++) {
        const quend::sim::RunResult r = quend::sim::runSeed(*sim, s);
        if (!r.ok && keep_going) {
            std::printf("FAILED seed %llu: %s\n", U(s), r.failure.c_str());
            std::fflush(stdout);
            failures++;
            continue;
        }
        if (!r.ok) {
            std::printf("FAILED seed %llu: %s\nlast events:\n", U(s), r.failure.c_str());
            std::fflush(stdout);
            quend::sim::eventLog(*sim).dump(stdout, static_cast<uint32_t>(last));
            std::printf("replay: sim_runner --seed %llu --events %u --voters %u --learners %u --window %s "
                        "--bug %s%s%s%s\n",
                        U(s), options.events, options.voters, options.learners,
                        quend::sim::windowName(options.window), quend::sim::bugName(options.bug),
                        options.learner_floor_zero ? " --learner-floor-zero" : "",
                        options.reconfigure ? "" : " --no-reconfigure", options.trims ? "" : " --no-trims");
            return 1;
        }
        total.highest_chosen += r.stats.highest_chosen;
        total.crashes += r.stats.crashes;
        total.mid_step_crashes += r.stats.mid_step_crashes;
        total.configurations += r.stats.configurations - 1;
        total.trims += r.stats.trims;
        total.transfers += r.stats.transfers;
        total.messages += r.stats.messages;
        total.dropped += r.stats.dropped;
        total.window_cuts += r.stats.window_cuts;
        reused += r.stats.cell_reuse ? 1 : 0;
        max_leader = std::max(max_leader, r.stats.leader_after_ticks);
        max_delivery = std::max(max_delivery, r.stats.delivered_after_ticks);
    }
    if (failures != 0) {
        std::printf("%llu of %llu seeds failed\n", U(failures), U(seeds));
        return 1;
    }
    std::printf(
        "ok: %llu seeds from %llu; slots chosen %llu, crashes %llu (%llu mid-step), reconfigurations %llu, "
        "trims %llu, state transfers %llu, messages %llu (%llu dropped), %llu seeds reused cells, %llu "
        "window-cut steps; healed phase: leader within %llu ticks, delivery within %llu ticks\n",
        U(seeds), U(first), U(total.highest_chosen), U(total.crashes), U(total.mid_step_crashes),
        U(total.configurations), U(total.trims), U(total.transfers), U(total.messages), U(total.dropped),
        U(reused), U(total.window_cuts), U(max_leader), U(max_delivery));
    return 0;
}
