/*
 * Checks formatLine, which writes one log line into a caller's buffer and returns its length.
 * Plain lines are the level word, a colon and space, the message and a newline. Terminal lines
 * wrap the word in bold colour and the separator in dim escapes. A message too long for the buffer
 * is truncated, and the last byte is still the newline.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/log.h"

namespace quend::log {
namespace {

// Formats into a 256-byte stack buffer and copies exactly the returned count, so the string holds
// no terminator and nothing past what formatLine wrote.
std::string line(Level level, bool terminal, std::string_view message) {
    char buf[256];
    return std::string(buf, formatLine(buf, sizeof buf, level, terminal, message));
}

TEST(Log, PlainLinesCarryLevelWordColonAndNewline) {
    EXPECT_EQ(line(Level::error, false, "node 1: stopped"), "error: node 1: stopped\n");
    EXPECT_EQ(line(Level::warning, false, "w"), "warning: w\n");
    EXPECT_EQ(line(Level::info, false, ""), "info: \n");
}

TEST(Log, TerminalLinesAreBoldColouredWithDimSeparator) {
    EXPECT_EQ(line(Level::error, true, "x"), "\x1b[1;31merror\x1b[0m\x1b[2m: \x1b[0mx\n");
    EXPECT_EQ(line(Level::warning, true, "x"), "\x1b[1;33mwarning\x1b[0m\x1b[2m: \x1b[0mx\n");
    EXPECT_EQ(line(Level::info, true, "x"), "\x1b[1;32minfo\x1b[0m\x1b[2m: \x1b[0mx\n");
}

TEST(Log, LongMessagesAreCutButKeepTheNewline) {
    std::string big(1000, 'm');
    std::string l = line(Level::info, false, big);
    // A 1000-byte message fills the whole 256-byte buffer: the message is cut short so that the
    // final byte is still the newline.
    EXPECT_EQ(l.size(), 256u);
    EXPECT_EQ(l.back(), '\n');
}

} // namespace
} // namespace quend::log
