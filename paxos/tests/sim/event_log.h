// The last events of a simulation run, kept for the failure report.
//
// A fixed ring of short text lines: recording never allocates, and the
// oldest line is overwritten once the ring is full. With `echo` set every
// line is also written to standard output as it is recorded (the runner's
// --verbose), which makes a replayed seed readable from its first event.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

namespace quend::sim {

struct EventLog {
    static constexpr uint32_t capacity = 256;
    static constexpr uint32_t line_bytes = 200;

    std::array<std::array<char, line_bytes>, capacity> lines;
    uint64_t count = 0; // lines ever recorded
    bool echo = false;

    void clear() { count = 0; }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes the newest `last` lines, oldest first.
    void dump(FILE* out, uint32_t last) const;
};

} // namespace quend::sim
