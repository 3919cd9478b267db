/*
 * Checks diagnostic::write against a ReportCapture. The tests cover the exact layout of title,
 * message and hint with a single flush, upper-casing of only ASCII a-z in the title, and a failing
 * writer surfacing as Error::WriteFailed.
 */
#include "server/diagnostic.h"

#include <gtest/gtest.h>

#include <string>

#include "report_capture.h"

namespace quend {
namespace {

TEST(Diagnostic, ExactBytesAndOneFlush) {
    test::ReportCapture out;
    ASSERT_TRUE(diagnostic::write(out.writer(), "invalid cluster configuration",
                                  "node ID appears more than once",
                                  "Give every node the same role registry and a unique non-zero ID.")
                    .ok());
    // The title is upper-cased and framed by "-- " and " --". A blank line separates it from the
    // message, another separates the message from the "Hint: " line, and only the last line ends
    // the output.
    EXPECT_EQ(out.text, "-- INVALID CLUSTER CONFIGURATION --\n\nnode ID appears more than once\n\n"
                        "Hint: Give every node the same role registry and a unique non-zero ID.\n");
    EXPECT_EQ(out.flushes, 1);
}

TEST(Diagnostic, OnlyAsciiLowercaseIsUpperCased) {
    // Longer than the writer's staging buffer, with bytes that a locale-aware
    // upper-casing would change.
    std::string title = "mTLS \xc3\xa9-z{`} " + std::string(70, 'q') + "!";
    // The backtick sits just below 'a' and '{' just above 'z', so both edges of the a-z range are
    // checked, and the bytes above 0x7f must pass unchanged.
    std::string expected = "MTLS \xc3\xa9-Z{`} " + std::string(70, 'Q') + "!";
    test::ReportCapture out;
    ASSERT_TRUE(diagnostic::write(out.writer(), title, "", "").ok());
    // Empty message and hint still keep the full frame: the two blank-line separators and a bare
    // "Hint: " line.
    EXPECT_EQ(out.text, "-- " + expected + " --\n\n\n\nHint: \n");
}

TEST(Diagnostic, WriteFailureIsReturned) {
    test::ReportCapture out;
    out.fail_writes = true;
    auto st = diagnostic::write(out.writer(), "t", "m", "h");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), Error::WriteFailed);
}

} // namespace
} // namespace quend
