/*
 * Stops the process on a failed check or a panic after writing the text to standard error, and
 * reports whether AddressSanitizer was on at compile time.
 */
#include "base/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace quend {

void assertFailed(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
    // Flushed before abort, so the text is out before the process ends.
    std::fflush(stderr);
    std::abort();
}

void panic(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

bool builtWithSanitizers() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

} // namespace quend
