/*
 * Runs each failpoint scenario in a child process through runChild, then checks the child's exit
 * status and stderr. A failpoint is armed either by the QUEND_FAILPOINT environment variable or by
 * arm. A hit whose name matches the armed one ends the child with status 137 and prints one line;
 * any other name returns. The tests cover reading the variable at each hit, shortening the crash
 * line for long names, cutting armed names to 64 bytes, disarming, and re-arming while another
 * thread checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/failpoint.h"
#include "support/child.h"

namespace quend::failpoint {
namespace {

using support::runChild;

TEST(Failpoint, EnvironmentNameCrashesWithExactLineAndStatus137) {
    auto out = runChild([] {
        ::setenv("QUEND_FAILPOINT", "before_apply", 1);
        // A hit whose name differs from the variable's value must return, or the child would end
        // before reaching the armed point.
        hit("after_accept_sync"); // other points pass
        hit("before_apply");
        // If the armed hit returned, this exit would give status 0 and fail the status check.
        std::_Exit(0); // not reached
    });
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 137);
    EXPECT_EQ(out.stderr_text, "quend: failpoint 'before_apply' hit\n");
}

// The first hit runs with the variable unset and must return. Status 137 then proves the second
// hit saw the value set after the first, so the value is not cached at the first check.
TEST(Failpoint, EnvironmentIsReadAtEveryCheck) {
    auto out = runChild([] {
        ::unsetenv("QUEND_FAILPOINT");
        hit("before_apply");
        ::setenv("QUEND_FAILPOINT", "before_apply", 1);
        hit("before_apply");
    });
    EXPECT_EQ(out.status, 137);
}

TEST(Failpoint, CrashLineFitsNamesUpTo72Bytes) {
    struct Case {
        std::size_t len;
        bool short_line;
    } cases[] = {{72, false}, {73, true}, {200, true}};
    for (const auto& c : cases) {
        std::string name(c.len, 'n');
        auto out = runChild([&] {
            ::setenv("QUEND_FAILPOINT", name.c_str(), 1);
            hit(name);
        });
        EXPECT_EQ(out.status, 137);
        if (c.short_line)
            EXPECT_EQ(out.stderr_text, "quend: failpoint hit\n");
        else
            EXPECT_EQ(out.stderr_text, "quend: failpoint '" + name + "' hit\n");
    }
}

TEST(Failpoint, ArmedNameIsCutTo64Bytes) {
    std::string seventy(70, 'a');
    // The 'z' sits past the 64-byte cut, so the stored prefix is 64 'a's and the printed name must
    // be all 'a'.
    seventy[65] = 'z';
    auto out = runChild([&] {
        ::unsetenv("QUEND_FAILPOINT");
        arm(seventy);
        // The full 70-byte name is longer than the stored 64 bytes, so it does not match and the
        // hit returns.
        hit(seventy); // the whole 70-byte name no longer matches
        hit(seventy.substr(0, 64));
    });
    EXPECT_EQ(out.status, 137);
    EXPECT_EQ(out.stderr_text, "quend: failpoint '" + std::string(64, 'a') + "' hit\n");
}

TEST(Failpoint, DisarmingStopsTheCrash) {
    auto out = runChild([] {
        ::unsetenv("QUEND_FAILPOINT");
        arm("after_trim_file");
        // Arming std::nullopt clears the armed name, so status 0 shows the later hit returned.
        arm(std::nullopt);
        hit("after_trim_file");
    });
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 0);
}

// A check running while another thread re-arms must see one armed name or
// the other, never a mixture of the two: a torn read would match a name
// that was never armed.
TEST(Failpoint, ArmingWhileCheckingNeverSeesAMixedName) {
    auto out = runChild([] {
        ::unsetenv("QUEND_FAILPOINT");
        std::string a(64, 'a'), b(64, 'b');
        // Both half-and-half names were never armed, so only a torn read of a or b could make them
        // match.
        std::string mixed = std::string(32, 'a') + std::string(32, 'b');
        std::string mixed2 = std::string(32, 'b') + std::string(32, 'a');
        std::atomic<bool> stop{false};
        std::thread armer([&] {
            for (int i = 0; !stop.load(); i++)
                arm(i % 2 ? a : b);
        });
        // Two million rounds of each name give the armer many chances to overlap a check.
        for (int i = 0; i < 2000000; i++) {
            hit(mixed);
            hit(mixed2);
        }
        stop = true;
        armer.join();
    });
    EXPECT_TRUE(out.exited);
    // If the child crashed, streaming its stderr shows which mixed name matched.
    EXPECT_EQ(out.status, 0) << out.stderr_text;
}

} // namespace
} // namespace quend::failpoint
