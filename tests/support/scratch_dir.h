// A fresh temporary directory for one test, opened through a Runtime and
// removed with everything in it when the test ends.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/io.h"
#include "support/test_support.h"

namespace quend::testing {

class ScratchDir {
  public:
    ScratchDir() {
        auto d = rt.openDir(nullptr, tmp_.path().c_str());
        EXPECT_TRUE(d.ok());
        if (d.ok()) dir = std::move(d.value());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return tmp_.path(); }
    std::string pathOf(const std::string& rel) const { return tmp_.file(rel); }

    // Whole-file helpers for fixtures that build or damage files by hand.
    std::vector<std::uint8_t> read(const std::string& rel) {
        std::vector<std::uint8_t> out;
        auto f = rt.openFile(&dir, rel.c_str(), O_RDONLY);
        if (!f.ok()) return out;
        auto size = rt.size(f.value());
        if (!size.ok()) return out;
        out.resize(size.value());
        auto got = rt.readAt(f.value(), out, 0);
        out.resize(got.ok() ? got.value() : 0);
        return out;
    }
    void write(const std::string& rel, const std::vector<std::uint8_t>& bytes) {
        auto f = rt.openFile(&dir, rel.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_TRUE(f.ok());
        ASSERT_TRUE(rt.writeAll(f.value(), bytes, 0).ok());
    }
    bool exists(const std::string& rel) {
        auto e = rt.exists(&dir, rel.c_str());
        return e.ok() && e.value();
    }

  private:
    // Declared before `dir` so that the directory is removed after `dir` is
    // closed, and exists before it is opened.
    test::TempDir tmp_;

  public:
    io::Runtime rt;
    io::Fd dir;
};

} // namespace quend::testing
