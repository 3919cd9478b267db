// The event ring's formatting and dump.
#include "event_log.h"

#include <cstdarg>

namespace quend::sim {

void EventLog::add(const char* format, ...) {
    // Writes into position count % capacity, which overwrites the oldest line once 256 lines are
    // held; vsnprintf cuts a line at 199 characters plus the terminator.
    auto& line = lines[count % capacity];
    va_list args;
    va_start(args, format);
    vsnprintf(line.data(), line.size(), format, args);
    va_end(args);
    count += 1;
    if (echo) std::printf("%s\n", line.data());
}

void EventLog::dump(FILE* out, uint32_t last) const {
    // Shows at most the lines still held. For example, with count 300 and last 10, events
    // #290..#299 are printed from ring positions 34..43.
    const uint64_t held = count < capacity ? count : capacity;
    const uint64_t shown = last < held ? last : held;
    for (uint64_t i = count - shown; i < count; i++)
        std::fprintf(out, "  #%llu %s\n", static_cast<unsigned long long>(i), lines[i % capacity].data());
}

} // namespace quend::sim
