// A fresh directory for one test, removed with everything in it when the
// test ends (unless the test asked to keep it, to be read after a failure),
// and open through a Runtime for the code that takes a directory handle. It
// is made under $TMPDIR when that is set, else under /var/tmp: /tmp is often
// a memory file system, where a sync does nothing and every file the
// storage tests write takes memory.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/io.h"

namespace quend::support {

class ScratchDir {
  public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/var/tmp") + "/quend-test-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) stop("cannot make a scratch directory from", tmpl);
        path_ = tmpl;
        auto d = rt.openDir(nullptr, path_.c_str());
        if (!d.ok()) stop("cannot open the scratch directory", path_);
        dir = std::move(d.value());
    }
    ~ScratchDir() {
        dir.reset();
        if (kept_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string pathOf(const std::string& rel) const { return path_ + "/" + rel; }
    // The directory outlives this object, for whoever reads what a failed
    // run left.
    void keep() { kept_ = true; }

    io::Runtime rt;
    io::Fd dir;

  private:
    // No test can go on without its directory; the reason goes to standard
    // error before the process stops.
    [[noreturn]] static void stop(const char* what, const std::string& path) {
        std::fprintf(stderr, "%s %s\n", what, path.c_str());
        std::abort();
    }

    std::string path_;
    bool kept_ = false;
};

} // namespace quend::support
