// Secret files (despite the module's name, nothing of a cluster's
// configuration): the pre-shared key a member, an embedded host or a remote
// client loads, and the permission rule every private-key file must pass.
//
// A secret file is a regular file (never a symbolic link, a directory or a
// device) that only its owner may read or write, at most 4096 bytes long.
// The key is its bytes less one trailing line feed and then one trailing
// carriage return; at least 32 bytes must remain.
//
// The mode is checked on a descriptor of the path itself (never following a
// final symbolic link) before the file is opened for reading, so a file that
// others may read is refused as unsafe even when this process could not read
// it; the read then reopens that same descriptor, so the file read is the
// file checked. The bytes go straight from the file into the secret's
// own allocation and are never copied; that allocation is overwritten with
// zeros before it is released, on every path, failures included. Nothing
// here ever logs or returns key bytes in an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/io.h"

namespace quend::configuration {

inline constexpr std::size_t max_secret_file_size = 4096;
inline constexpr std::size_t min_secret_size = 32;

// Where a secret's bytes live. The default takes them from the heap; a test
// passes its own to see every byte wiped before it is handed back.
struct Allocator {
    void* ctx = nullptr;
    std::uint8_t* (*alloc)(void* ctx, std::size_t size) = nullptr; // null: out of memory
    void (*free)(void* ctx, std::uint8_t* p, std::size_t size) = nullptr;
};
Allocator heapAllocator();

// A loaded key. Move-only; releasing it zeroes the whole allocation first.
struct Secret {
    Allocator allocator;
    std::span<std::uint8_t> allocation;  // the bytes read from the file, owned
    std::span<const std::uint8_t> bytes; // the key: `allocation` less the stripped line ending

    Secret() = default;
    Secret(Secret&& o) noexcept;
    Secret& operator=(Secret&& o) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { deinit(); }

    // Overwrites the whole allocation with zeros, then frees it.
    void deinit();
};

// The path itself (relative to the current directory, a final symbolic link
// not followed) must be a regular file with no group or other permission
// bits; otherwise UnsafePrivateFile. Errors of the status call (FileNotFound,
// AccessDenied, ...) pass through.
Status validatePrivateFile(io::Runtime& rt, const char* path);

// Validates and reads a key file: UnsafePrivateFile as above, StreamTooLong
// over 4096 bytes, SecretTooShort under 32 bytes after stripping.
Result<Secret> loadSecret(io::Runtime& rt, const char* path, Allocator allocator = heapAllocator());

} // namespace quend::configuration
