// Log lines on standard error: the level word ("error", "warning", "info"),
// ": ", the message and a newline. On a terminal the level word is bold and
// coloured (red, yellow, green) and the ": " dim; elsewhere the line is
// plain text, so logs captured to files hold no escape codes.
//
// Each line is written with one write so that lines of concurrent threads do
// not interleave.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/invariant.h"

namespace quend::log {

enum class Level { error, warning, info };

// Formats with printf conventions; a line longer than 4095 bytes is cut.
[[gnu::format(printf, 2, 3)]] void write(Level level, const char* format, ...);

void error(std::string_view message);
void warning(std::string_view message);
void info(std::string_view message);

// Formats one line into `out` (for tests and for writers that are not
// standard error); returns the number of bytes written, at most `cap`.
std::size_t formatLine(char* out, std::size_t cap, Level level, bool terminal, std::string_view message);

} // namespace quend::log
