// What the tests of the durable files (segments, MANIFEST, the journal
// itself, TRIM, the applied anchors, the registry) share: a scratch
// directory, whole-file access for building and damaging the files by hand,
// reading one little-endian field back out of a file the code wrote, and a
// FIFO planted at a file's name.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "support/byte_builder.h"
#include "support/child.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::support {

// The `width`-byte little-endian field at offset `at`.
inline std::uint64_t getLe(const Bytes& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; i++)
        v |= std::uint64_t(b.at(at + std::size_t(i))) << (8 * i);
    return v;
}

// Replaces whatever is at `path` with a FIFO that no process writes to.
inline void plantFifo(const std::string& path) {
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
}

// Runs `open` in a child that an alarm stops after 10 seconds, so that an
// open that blocks fails the test instead of hanging it. `open` returns the
// error name it got ("" for none); nullopt when the child never reported.
template <class F> std::optional<std::string> outcomeWithin10s(F&& open) {
    Child child = Child::start([&](int report) {
        ::alarm(10);
        std::string name = open();
        char text[64] = {};
        std::strncpy(text, name.c_str(), sizeof text - 1);
        if (::write(report, text, sizeof text) != sizeof text) ::_exit(1);
    });
    char text[64];
    bool reported = child.receive(text);
    child.wait();
    if (!reported) return std::nullopt;
    return std::string(text);
}

} // namespace quend::support
