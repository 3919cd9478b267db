// Helpers shared by the tests: a temporary directory removed on exit and a
// forked child whose exit status and standard error are captured.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quend::test {

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/quend-test-XXXXXX";
        char* p = ::mkdtemp(tmpl);
        if (p == nullptr) std::abort();
        path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct ChildOutcome {
    bool exited = false;
    int status = -1; // exit status when exited, else the signal number
    std::string stderr_text;
};

// Runs `body` in a forked child whose standard error goes to a pipe; a body
// that returns exits with status 0.
template <class F> ChildOutcome runChild(F body) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildOutcome out;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.stderr_text.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (WIFEXITED(st)) {
        out.exited = true;
        out.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        out.status = WTERMSIG(st);
    }
    return out;
}

} // namespace quend::test
