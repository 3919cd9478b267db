// A fresh temporary directory for one test, opened through a Runtime and
// removed with everything in it when the test ends.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io.h"

namespace quend::testing {

class ScratchDir {
  public:
    ScratchDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/quend-test-XXXXXX";
        char* made = ::mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        // A failed mkdtemp is recorded by the EXPECT, and construction carries on rather than
        // returning early.
        path_ = made ? made : "";
        auto d = rt.openDir(nullptr, path_.c_str());
        EXPECT_TRUE(d.ok());
        if (d.ok()) dir = std::move(d.value());
    }
    ~ScratchDir() {
        // The directory handle is closed before the tree is deleted. nftw with FTW_DEPTH visits
        // every entry before its parent directory, so each directory is already empty when remove
        // reaches it. FTW_PHYS removes a symlink itself instead of following it. The 16 bounds how
        // many descriptors the walk keeps open.
        dir.reset();
        ::nftw(
            path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string pathOf(const std::string& rel) const { return path_ + "/" + rel; }

    // Whole-file helpers for fixtures that build or damage files by hand.
    std::vector<std::uint8_t> read(const std::string& rel) {
        std::vector<std::uint8_t> out;
        auto f = rt.openFile(&dir, rel.c_str(), O_RDONLY);
        // A file that cannot be opened or sized gives an empty vector rather than a test failure.
        if (!f.ok()) return out;
        auto size = rt.size(f.value());
        if (!size.ok()) return out;
        out.resize(size.value());
        auto got = rt.readAt(f.value(), out, 0);
        // readAt may return fewer bytes than the size, so the vector shrinks to the count actually
        // read; on a read error it is emptied.
        out.resize(got.ok() ? got.value() : 0);
        return out;
    }
    void write(const std::string& rel, const std::vector<std::uint8_t>& bytes) {
        auto f = rt.openFile(&dir, rel.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // ASSERT returns only from write, and the test carries on after a failure here.
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE(rt.writeAll(f.value(), bytes, 0).ok());
    }
    bool exists(const std::string& rel) {
        auto e = rt.exists(&dir, rel.c_str());
        // An error from the check counts as absent.
        return e.ok() && e.value();
    }

    io::Runtime rt;
    io::Fd dir;

  private:
    std::string path_;
};

} // namespace quend::testing
