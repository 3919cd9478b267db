// How much slower than an idle machine this run may be. A test waits for the
// state it needs, never for a length of time; what stays is the bound on that
// wait, and a bound sized for an idle machine fails on a loaded one. Every
// such bound a process-based test keeps is multiplied by the factor in
// QUEND_TEST_TIME_SCALE (a whole number, 1 when unset or unreadable), which
// scripts/test sets from the machine's core count and the sanitizer build's
// settings raise: instrumented members run several times slower.
#pragma once

#include <chrono>
#include <cstdlib>

namespace quend::support {

inline int timeScale() {
    static const int scale = [] {
        const char* text = std::getenv("QUEND_TEST_TIME_SCALE");
        if (text == nullptr || *text == '\0') return 1;
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*end != '\0' || value < 1) return 1;
        return value > 20 ? 20 : static_cast<int>(value);
    }();
    return scale;
}

// A bound on a wait, stretched by the run's factor.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(bound) * timeScale();
}

} // namespace quend::support
