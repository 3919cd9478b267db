/*
 * Formats each log line into a fixed stack buffer and writes it with a single write to standard
 * error. The printf-style entry point formats into a 4096-byte buffer first; the three plain ones
 * hand their message straight to the same formatter.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quend::log {

namespace {

const char* levelWord(Level level) {
    switch (level) {
    case Level::error:
        return "error";
    case Level::warning:
        return "warning";
    case Level::info:
        return "info";
    }
    // Reached only for a value outside the three levels, which then reads as info.
    return "info";
}

const char* levelColour(Level level) {
    switch (level) {
    case Level::error:
        return "\x1b[1;31m";
    case Level::warning:
        return "\x1b[1;33m";
    case Level::info:
        return "\x1b[1;32m";
    }
    return "";
}

void emit(Level level, std::string_view message) {
    char line[4096 + 64];
    // Whether standard error is a terminal is asked afresh for every line.
    std::size_t n = formatLine(line, sizeof line, level, ::isatty(2) == 1, message);
    // One write per line, outcome ignored: there is nowhere to report a
    // failure to write a log line.
    ssize_t ignored = ::write(2, line, n);
    (void)ignored;
}

} // namespace

std::size_t formatLine(char* out, std::size_t cap, Level level, bool terminal, std::string_view message) {
    std::size_t n = 0;
    auto put = [&](std::string_view s) {
        std::size_t k = std::min(s.size(), cap - n);
        std::memcpy(out + n, s.data(), k);
        n += k;
    };
    // Keep room for the newline whatever the message's length.
    QD_ASSERT(cap >= 64);
    // Holding one byte back lets put cut the prefix and message while the newline always fits:
    // with cap 64 and a 100-byte plain error message, 56 message bytes are kept and 64 bytes are
    // returned.
    cap -= 1;
    if (terminal) {
        put(levelColour(level));
        put(levelWord(level));
        put("\x1b[0m\x1b[2m: \x1b[0m");
    } else {
        put(levelWord(level));
        put(": ");
    }
    put(message);
    cap += 1;
    out[n++] = '\n';
    return n;
}

void write(Level level, const char* format, ...) {
    char message[4096];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the untruncated length, so a 5000-byte result is clamped to the 4095 bytes
    // actually stored.
    emit(level, std::string_view(message, std::min<std::size_t>(std::size_t(n), sizeof message - 1)));
}

void error(std::string_view message) { emit(Level::error, message); }
void warning(std::string_view message) { emit(Level::warning, message); }
void info(std::string_view message) { emit(Level::info, message); }

} // namespace quend::log
