// Threads of the system's own: every one starts with an explicit 16 MiB stack
// and a 4096-byte guard page, so deep recursion in SQLite or OpenSSL never
// depends on the host's default thread size, and with SIGPIPE blocked, so a
// write to a socket the peer closed comes back as an error instead of
// killing the host process.
//
// A thread is a plain record: spawn fills it, join waits for it and clears
// it. It is joined exactly once by its owner; a Thread that is never started
// holds nothing.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "base/result.h"

namespace quend::thread {

inline constexpr std::size_t stack_size = std::size_t(16) << 20;
inline constexpr std::size_t guard_size = 4096;

// The body of a thread: a context pointer and a function.
using EntryFn = void (*)(void* ctx);

struct Thread {
    pthread_t handle{};
    bool running = false;
};

// Starts `fn(ctx)` on a new thread. A failure to create it is
// SystemResources (or the platform's other error); nothing runs then.
Result<Thread> spawn(void* ctx, EntryFn fn);

// Starts `fn(ctx)` on a new thread that nobody joins: it releases itself
// when `fn` returns. The caller's context must outlive the thread, which
// the caller arranges (a connection handler counts itself out under its
// server's mutex as its very last touch of the server).
Status spawnDetached(void* ctx, EntryFn fn);
// Waits for the thread to end. The thread must have been started and not
// yet joined.
void join(Thread& t);

} // namespace quend::thread
