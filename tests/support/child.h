// A function run in a forked child, for the tests that must watch a process
// stop: a fail point's crash, a SIGKILL at a random moment, a signal's
// default action, a child with a terminal of its own. The child's standard
// error goes to a pipe that the parent collects, and a second pipe carries
// fixed-size reports from the child to the parent (for instance the last
// slot it synced) that stay readable after the child is gone.
//
// The child never returns into the test: a body that returns exits with
// status 0, through _exit, so no destructor of the parent's objects (a
// scratch directory, say) runs twice.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quend::support {

struct ChildOutcome {
    bool exited = false; // false: stopped by a signal
    int status = -1;     // the exit status when exited, else the signal number
    std::string stderr_text;
};

class Child {
  public:
    // Forks and runs `body` in the child. `body` takes no argument, or the
    // descriptor to which it writes its reports.
    template <class F> static Child start(F&& body) {
        int err[2], rep[2];
        if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(rep, O_CLOEXEC) != 0) stop("pipe");
        std::fflush(nullptr); // nothing buffered is written twice
        pid_t pid = ::fork();
        if (pid < 0) stop("fork");
        if (pid == 0) {
            ::close(err[0]);
            ::close(rep[0]);
            ::dup2(err[1], 2);
            ::close(err[1]);
            if constexpr (std::is_invocable_v<F&, int>)
                body(rep[1]);
            else
                body();
            ::_exit(0);
        }
        ::close(err[1]);
        ::close(rep[1]);
        return Child(pid, err[0], rep[0]);
    }

    Child(Child&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)), err_(std::exchange(o.err_, -1)), rep_(std::exchange(o.rep_, -1)),
          outcome_(std::move(o.outcome_)) {}
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child() {
        if (pid_ > 0 && !outcome_) kill(SIGKILL);
        if (err_ >= 0) ::close(err_);
        if (rep_ >= 0) ::close(rep_);
    }

    // The next report of exactly sizeof(T) bytes; false once the child has
    // stopped and every report was read.
    template <class T> bool receive(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        auto* p = reinterpret_cast<char*>(&value);
        std::size_t got = 0;
        while (got < sizeof value) {
            ssize_t n = ::read(rep_, p + got, sizeof value - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += std::size_t(n);
        }
        return true;
    }

    // Waits for the child to stop, collecting its standard error.
    ChildOutcome wait() {
        if (outcome_) return *outcome_;
        std::string err = drainStderr();
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        return record(st, std::move(err));
    }

    // The outcome once the child has stopped, without waiting for it.
    std::optional<ChildOutcome> poll() {
        if (outcome_) return outcome_;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
        return record(st, drainStderr());
    }

    // Sends `signal` to a child still running, then waits for it.
    ChildOutcome kill(int signal) {
        if (!outcome_) ::kill(pid_, signal);
        return wait();
    }

  private:
    Child(pid_t pid, int err, int rep) : pid_(pid), err_(err), rep_(rep) {}

    // Everything the child wrote to its standard error, read until the
    // child (and whatever inherited the pipe) is gone.
    std::string drainStderr() {
        std::string text;
        char buf[512];
        for (;;) {
            ssize_t n = ::read(err_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return text;
            text.append(buf, std::size_t(n));
        }
    }

    ChildOutcome record(int st, std::string stderr_text) {
        ChildOutcome out;
        out.exited = WIFEXITED(st);
        out.status = out.exited ? WEXITSTATUS(st) : WIFSIGNALED(st) ? WTERMSIG(st) : -1;
        out.stderr_text = std::move(stderr_text);
        outcome_ = out;
        return out;
    }

    [[noreturn]] static void stop(const char* what) {
        std::perror(what);
        std::abort();
    }

    pid_t pid_;
    int err_;
    int rep_;
    std::optional<ChildOutcome> outcome_;
};

// Runs `body` in a forked child and waits for it.
template <class F> ChildOutcome runChild(F&& body) { return Child::start(std::forward<F>(body)).wait(); }

} // namespace quend::support
