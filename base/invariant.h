// Invariant checks that stay on in release builds.
//
// A broken invariant is a programming error, never a runtime condition: the
// process stops at once with the file, line and condition on standard error,
// rather than carrying corrupt state into the journal or onto the wire.
// QD_PANIC stops with a fixed text, for the aborts whose wording callers and
// tests depend on.
#pragma once

namespace quend {

[[noreturn]] void assertFailed(const char* file, int line, const char* condition);
[[noreturn]] void panic(const char* message);

// Whether this library was built under AddressSanitizer. The tests ask it at
// run time: they are compiled once and run against either build of the
// library, and some shorten their longest cases under the sanitizers.
bool builtWithSanitizers();

} // namespace quend

#define QD_ASSERT(cond)                                                                                      \
    do {                                                                                                     \
        if (!(cond)) [[unlikely]]                                                                            \
            ::quend::assertFailed(__FILE__, __LINE__, #cond);                                                \
    } while (0)

#define QD_PANIC(message) ::quend::panic(message)
