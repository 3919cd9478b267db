// Waiting for a state, bounded: a test polls for what it needs until it
// holds, never sleeps for a guessed length of time. The bound, which only
// keeps a broken run from hanging, is stretched by the run's factor
// (support/time_scale.h).
#pragma once

#include <chrono>
#include <thread>

#include "support/time_scale.h"

namespace quend::support {

// Polls `done` every `pause` until it returns true or `bound` (scaled) has
// passed; whether it held.
template <class Done>
bool waitFor(std::chrono::milliseconds bound, Done&& done,
             std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + scaled(bound);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(pause);
    }
}

} // namespace quend::support
