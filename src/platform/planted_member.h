// Tests only: the one switch of the planted-fault build of a member, the
// fault a test asked it to carry, so that the fault test's checker can be
// shown to catch it. It exists only where QUEND_PLANTED_FAULTS is defined,
// which only the test executable serve_host_planted does (with its own
// copies of the few library sources that read it); the shipped library never
// has it, and a test checks its symbols for that. Without the macro this
// header refuses to compile. (The storage crash tests' switch,
// platform/planted.h, is another one, and lives in the library.)
//
// The host sets `fault` once from its arguments, before the member starts a
// thread, and nothing writes it after.
#pragma once

#if !defined(QUEND_PLANTED_FAULTS)
#error "planted faults exist only in the planted test build"
#endif

#include <cstdint>
#include <optional>
#include <string_view>

namespace quend::planted_member {

enum class Fault : std::uint8_t {
    none,
    early_ack,        // a follower answers its acceptance before its journal fsync
    no_fence,         // a leader answers a "linearizable" read without its fence
    no_session_check, // a write whose session already applied its sequence runs again
};

extern Fault fault;

inline std::optional<Fault> parseFault(std::string_view name) {
    if (name == "early-ack") return Fault::early_ack;
    if (name == "no-fence") return Fault::no_fence;
    if (name == "no-session-check") return Fault::no_session_check;
    return std::nullopt;
}

} // namespace quend::planted_member
