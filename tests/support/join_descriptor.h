// Writes a joining member's "JOIN" file, as the tooling that prepares its
// data directory would: one "key=value" line each for format ("1"),
// database_id (32 lowercase hex digits), configuration_id (decimal) and
// registry_digest (64 lowercase hex digits). The member reads it at open
// and deletes it once it has joined.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>

#include "support/enrollment_client.h"

namespace quend::support {

inline std::string joinHex(const std::uint8_t* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 0xf]);
    }
    return s;
}

// The text of a JOIN file.
inline std::string joinDescriptorText(unsigned __int128 database_id, std::uint64_t configuration_id,
                                      const std::array<std::uint8_t, 32>& registry_digest) {
    std::string id;
    for (int shift = 124; shift >= 0; shift -= 4)
        id.push_back("0123456789abcdef"[unsigned(database_id >> shift) & 0xf]);
    return "format=1\ndatabase_id=" + id + "\nconfiguration_id=" + std::to_string(configuration_id) +
           "\nregistry_digest=" + joinHex(registry_digest.data(), registry_digest.size()) + "\n";
}

// Writes `directory`/JOIN (the directory is made when missing); false when
// it cannot be written.
inline bool writeJoinDescriptor(const std::string& directory, unsigned __int128 database_id,
                                std::uint64_t configuration_id,
                                const std::array<std::uint8_t, 32>& registry_digest) {
    ::mkdir(directory.c_str(), 0700);
    std::ofstream out(directory + "/JOIN", std::ios::binary | std::ios::trunc);
    out << joinDescriptorText(database_id, configuration_id, registry_digest);
    out.close();
    return bool(out);
}

// The JOIN file an enrollment answer describes.
inline bool writeJoinDescriptor(const std::string& directory, const EnrollmentAnswer& answer) {
    return writeJoinDescriptor(directory, answer.database_id, answer.configuration_id,
                               answer.registry_digest);
}

} // namespace quend::support
