// Fail points: named crash points at the moments where a crash test wants
// the process to die, so that recovery from each such moment is exercised.
//
// A point crashes when the environment variable QUEND_FAILPOINT (read at
// every check, never cached) equals its name, or when a test-control
// operation armed that name. The crash writes "quend: failpoint '<name>' hit"
// and a newline to descriptor 2 in one write and ends the process at once
// with status 137: no unwinding, no flushing, no exit handlers, exactly as a
// kill would leave the data directory.
//
// The armed name is process-wide. Arming and checking may happen on
// different threads, so the name is read under a mutex; the common case of
// nothing armed costs one atomic load.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quend::failpoint {

inline constexpr std::size_t max_armed_name = 64;

// Returns normally unless `name` is armed or named by QUEND_FAILPOINT.
void hit(std::string_view name);

// Writes the crash line and ends the process with status 137.
[[noreturn]] void crash(std::string_view name);

// Arms a name (cut to its first 64 bytes) or, with nullopt, disarms.
void arm(std::optional<std::string_view> name);

} // namespace quend::failpoint
