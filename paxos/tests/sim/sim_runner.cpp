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
//
// Built a second time with QUEND_SIM_REAL_JOURNAL (sim_runner_storage, in
// tests/), it also takes --real-journal: each member keeps its journal in
// the node's real journal on the storage crash model (production window
// only). The backend is linked in from outside this library.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim.h"

#ifdef QUEND_SIM_REAL_JOURNAL
namespace quend::sim {
// tests/storage/sim_real_journal.h
JournalBackend makeRealJournalBackend(std::uint32_t members);
void destroyRealJournalBackend(JournalBackend& backend);
} // namespace quend::sim
#endif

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

#ifdef QUEND_SIM_REAL_JOURNAL
constexpr const char* runner_name = "sim_runner_storage";
constexpr const char* real_journal_usage = " [--real-journal]";
#else
constexpr const char* runner_name = "sim_runner";
constexpr const char* real_journal_usage = "";
#endif

int usage() {
    std::fprintf(stderr,
                 "usage: %s [--seed S | --seeds N [--first S]] [--events N] [--voters V] "
                 "[--learners L] [--window small|production] [--bug NAME] [--learner-floor-zero] "
                 "[--no-reconfigure] [--no-trims] [--last N] [--verbose] [--keep-going]%s\n",
                 runner_name, real_journal_usage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    quend::sim::SimOptions options;
    uint64_t seed = 0, seeds = 0, first = 1, last = 60;
    bool one = false, keep_going = false, real_journal = false, window_given = false;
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
            window_given = true;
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
#ifdef QUEND_SIM_REAL_JOURNAL
        } else if (std::strcmp(a, "--real-journal") == 0) {
            real_journal = true;
#endif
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

    // The node's journal replays into the production window's state.
    if (real_journal) {
        if (window_given && options.window != Window::production) return usage();
        options.window = Window::production;
    }
#ifdef QUEND_SIM_REAL_JOURNAL
    struct Backend {
        quend::sim::JournalBackend b;
        ~Backend() {
            if (b.plugged()) quend::sim::destroyRealJournalBackend(b);
        }
    } backend;
    if (real_journal) {
        backend.b = quend::sim::makeRealJournalBackend(options.voters + options.learners);
        options.journal_backend = backend.b;
    }
#endif

    auto sim = quend::sim::makeSimulation(options);
    std::printf("simulation: %u voters, %u learners, %s window, bug %s, %u events per seed%s\n",
                options.voters, options.learners, quend::sim::windowName(options.window),
                quend::sim::bugName(options.bug), options.events, real_journal ? ", real journal" : "");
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
            std::printf("replay: %s --seed %llu --events %u --voters %u --learners %u --window %s "
                        "--bug %s%s%s%s%s\n",
                        runner_name, U(s), options.events, options.voters, options.learners,
                        quend::sim::windowName(options.window), quend::sim::bugName(options.bug),
                        options.learner_floor_zero ? " --learner-floor-zero" : "",
                        options.reconfigure ? "" : " --no-reconfigure", options.trims ? "" : " --no-trims",
                        real_journal ? " --real-journal" : "");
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
