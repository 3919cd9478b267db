// Files read, written and looked at by path, behind the code's back, for
// tests that build a file by hand, damage it byte by byte or check what the
// code left on disk. A file that cannot be read or written fails the test
// rather than passing as empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace quend::support {

using Bytes = std::vector<std::uint8_t>;

// The whole file, as bytes or (readFile<std::string>) as text.
template <class Out = Bytes> Out readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return Out();
    }
    return Out(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file by a new one holding `bytes`. The old file is unlinked
// first: a truncating rewrite makes some file systems flush it on close,
// which only slows the tests down.
inline void writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    ::unlink(path.c_str());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
}
inline void writeFile(const std::string& path, std::string_view text) {
    writeFile(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

inline std::uint64_t fileSize(const std::string& path) { return std::filesystem::file_size(path); }

// How many of this process's descriptors are open on `path`, counting one on
// a file since unlinked or replaced under that name ("path (deleted)").
inline std::size_t descriptorsOpenOn(const std::string& path) {
    std::error_code ec;
    const std::string real = std::filesystem::weakly_canonical(path, ec).string();
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code gone; // the listing's own descriptor closes as it ends
        const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
        if (target == real || target == real + " (deleted)") count++;
    }
    return count;
}

} // namespace quend::support
