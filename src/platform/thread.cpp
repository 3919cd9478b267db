/*
 * Creates POSIX threads with fixed stack and guard sizes and with SIGPIPE blocked. Each gets a
 * heap-allocated start record, which the new thread copies and frees before it calls the entry
 * function. Joinable and detached threads share one path. Only joinable ones are marked running,
 * and join clears that mark.
 */
#include "platform/thread.h"

#include <csignal>

#include "platform/io.h"

namespace quend::thread {

namespace {

struct Start {
    void* ctx;
    EntryFn fn;
};

void* trampoline(void* arg) {
    // The record is copied and freed before fn runs, so it is not held for the thread's whole
    // life.
    Start start = *static_cast<Start*>(arg);
    delete static_cast<Start*>(arg);
    start.fn(start.ctx);
    return nullptr;
}

Result<Thread> spawnWith(void* ctx, EntryFn fn, bool detached) {
    QD_ASSERT(fn != nullptr);
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return io::errorFromErrno(rc);
    struct AttrGuard {
        pthread_attr_t* a;
        ~AttrGuard() { pthread_attr_destroy(a); }
    } attr_guard{&attr};
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) return io::errorFromErrno(rc);
    if (int rc = pthread_attr_setguardsize(&attr, guard_size); rc != 0) return io::errorFromErrno(rc);
    if (detached) {
        if (int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); rc != 0)
            return io::errorFromErrno(rc);
    }

    auto* start = new (std::nothrow) Start{ctx, fn};
    if (!start) return Error::OutOfMemory;

    // A new thread inherits the creating thread's signal mask, so blocking
    // SIGPIPE around pthread_create means the thread never runs a single
    // instruction with it unblocked.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    Thread t;
    int rc = pthread_create(&t.handle, &attr, trampoline, start);
    // The mask is restored whether or not the thread was created.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) {
        // No thread took the record, so it is freed here.
        delete start;
        return rc == EAGAIN ? Error::SystemResources : io::errorFromErrno(rc);
    }
    // A detached thread is never joined, so its record is left not running.
    t.running = !detached;
    return t;
}

} // namespace

Result<Thread> spawn(void* ctx, EntryFn fn) { return spawnWith(ctx, fn, false); }

Status spawnDetached(void* ctx, EntryFn fn) {
    QD_TRY(spawnWith(ctx, fn, true));
    return okStatus();
}

void join(Thread& t) {
    QD_ASSERT(t.running);
    int rc = pthread_join(t.handle, nullptr);
    QD_ASSERT(rc == 0);
    t.running = false;
}

} // namespace quend::thread
