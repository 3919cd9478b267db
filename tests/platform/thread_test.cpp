/*
 * Checks that spawn and spawnDetached start threads with the configured stack_size and guard_size
 * and with SIGPIPE blocked, and that join ends a joinable thread. observe runs inside the new
 * thread and records into an Observed what that thread sees: its signal mask, its stack and guard
 * sizes read back through pthread_getattr_np, and the errno of a write to a socket whose peer is
 * closed. The joinable test reads the record after join. The detached test polls a completion
 * flag, because a detached thread cannot be joined.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace quend::thread {
namespace {

// Written only by observe on the spawned thread and read by the test after join or after the
// finished flag, so plain fields are enough.
struct Observed {
    bool sigpipe_blocked = false;
    std::size_t stack = 0;
    std::size_t guard = 0;
    int write_errno = 0;
    // Set by the test to one end of a socketpair whose other end is already closed.
    int socket = -1;
};

void observe(void* ctx) {
    auto* o = static_cast<Observed*>(ctx);
    sigset_t mask;
    // With a null new set, SIG_SETMASK changes nothing and only reads the calling thread's mask
    // into mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    o->sigpipe_blocked = sigismember(&mask, SIGPIPE) == 1;
    pthread_attr_t attr;
    // Reads the running thread's real attributes; if the call fails, stack and guard stay 0 and
    // the later equality checks fail.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &o->stack);
        pthread_attr_getguardsize(&attr, &o->guard);
        pthread_attr_destroy(&attr);
    }
    // A plain write (no MSG_NOSIGNAL) to a socket whose peer is gone: with
    // SIGPIPE blocked it fails with EPIPE instead of ending the process.
    char byte = 0;
    if (::write(o->socket, &byte, 1) < 0) o->write_errno = errno;
}

TEST(Thread, SpawnsWithStackGuardAndSigpipeBlocked) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    Observed o;
    o.socket = sv[0];
    auto t = spawn(&o, observe);
    ASSERT_TRUE(t.ok());
    join(*t);
    // join must clear running; the double-join death test below depends on that.
    EXPECT_FALSE(t->running);
    ::close(sv[0]);

    EXPECT_TRUE(o.sigpipe_blocked);
    EXPECT_EQ(o.stack, stack_size);
    EXPECT_EQ(o.guard, guard_size);
    EXPECT_EQ(o.write_errno, EPIPE);

    // The caller's own mask is left as it was.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

// A detached thread gets the same stack, guard and mask, and needs no join.
TEST(Thread, DetachedSpawnsWithStackGuardAndSigpipeBlocked) {
    struct Done {
        Observed observed;
        // Atomic because the main thread polls it while the detached thread sets it. It is stored
        // last, so the other fields are complete once it reads true.
        std::atomic<bool> finished{false};
        bool detached = false;
    } d;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    d.observed.socket = sv[0];
    ASSERT_TRUE(spawnDetached(&d, [](void* ctx) {
                    auto* done = static_cast<Done*>(ctx);
                    observe(&done->observed);
                    pthread_attr_t attr;
                    int state = PTHREAD_CREATE_JOINABLE;
                    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                        pthread_attr_getdetachstate(&attr, &state);
                        pthread_attr_destroy(&attr);
                    }
                    done->detached = state == PTHREAD_CREATE_DETACHED;
                    done->finished.store(true);
                }).ok());
    // Waits at most about 5 seconds (5000 sleeps of 1 ms); with no join available, this loop is
    // the only wait.
    for (int i = 0; i < 5000 && !d.finished.load(); i++)
        ::usleep(1000);
    ASSERT_TRUE(d.finished.load());
    ::close(sv[0]);
    EXPECT_TRUE(d.detached);
    EXPECT_TRUE(d.observed.sigpipe_blocked);
    EXPECT_EQ(d.observed.stack, stack_size);
    EXPECT_EQ(d.observed.guard, guard_size);
    EXPECT_EQ(d.observed.write_errno, EPIPE);
}

TEST(ThreadDeathTest, JoinTwiceStops) {
    auto t = spawn(nullptr, [](void*) {});
    ASSERT_TRUE(t.ok());
    join(*t);
    // A second join on the same handle trips the t.running assertion and ends the process;
    // EXPECT_DEATH runs it in a child and matches the message.
    EXPECT_DEATH(join(*t), "assertion failed: t.running");
}

} // namespace
} // namespace quend::thread
