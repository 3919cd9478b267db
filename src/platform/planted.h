// Planted faults: deliberate durability bugs that the storage crash tests
// must catch, so that the tests themselves are tested.
//
// Each fault removes one step that durability depends on. The switch is
// process-wide, off unless a test sets it, and checked by one line at the
// step it removes; nothing but a test ever sets it, and no option, file or
// environment variable reaches it.
#pragma once

#include <cstdint>

namespace quend::planted {

enum class Fault : std::uint8_t {
    none,
    skip_segment_dir_sync, // a new journal segment's name is never made durable
    skip_payload_sync,     // a payload file is linked under its name unsynced
    ack_before_sync,       // the journal confirms appends without syncing them
};

// Tests only.
void set(Fault fault);

// Whether `fault` is planted; one relaxed atomic load.
bool active(Fault fault);

} // namespace quend::planted
