// Scratch directories and raw file access for the tests of the journal's
// files: each test gets a fresh directory under /tmp, removed afterwards,
// and reads or damages the files byte by byte behind the code's back.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/io.h"

#include "support/scratch_dir.h"

namespace quend::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the file by a new one (a truncated rewrite would make some file
// systems flush it on close, which only slows the tests down).
inline void writeFile(const std::string& path, const Bytes& bytes) {
    ::unlink(path.c_str());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

inline std::uint64_t fileSize(const std::string& path) { return std::filesystem::file_size(path); }

// Little-endian appends for building files by hand from the format's offsets.
inline void putLe(Bytes& b, unsigned __int128 v, int width) {
    for (int i = 0; i < width; i++)
        b.push_back(std::uint8_t(v >> (8 * i)));
}
inline void putBytes(Bytes& b, const std::uint8_t* p, std::size_t n) { b.insert(b.end(), p, p + n); }
inline void putText(Bytes& b, const char* s) {
    while (*s)
        b.push_back(std::uint8_t(*s++));
}
inline std::uint64_t getLe(const Bytes& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; i++)
        v |= std::uint64_t(b[at + i]) << (8 * i);
    return v;
}

} // namespace quend::testing
