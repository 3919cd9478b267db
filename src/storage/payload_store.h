// The payload store: the directory "payloads" of immutable batch payload
// files, each named by the SHA-256 of its bytes.
//
// A payload with digest d lives at "payloads/" + hex(d)[0..2] + "/" +
// hex(d)[2..64]: 256 fan-out directories keep any one directory small. The
// name is the checksum, so every read verifies the bytes against it and a
// file is never rewritten in place: a sound file under a name is kept, a
// damaged one is deleted and created again through the durable create.
//
// retained_bytes is the total size of the payload files, measured at open
// and kept current by put, remove and sweep; it feeds the node's journal cap.
//
// A payload stored again (a peer re-sending one it had not yet heard
// acknowledged) costs no write and no sync. Its name is durable once its
// fan-out directory has been synced after the link, and a store knows that
// only for the fan-out directories it synced itself since it opened, with
// no failure after: a name found present in any other (linked by a process
// killed before its directory sync, or by a put whose directory sync
// failed) gets one sync of its directory before the store answers for it.
//
// The store must never leave a partial file under a final name and never
// serve bytes that do not hash to the name they were asked for by.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"
#include "codec/digest.h"
#include "platform/io.h"

namespace quend::payload_store {

using digest::Digest;

inline constexpr char directory_name[] = "payloads";
// "xx/" + 62 hex digits.
inline constexpr std::size_t path_length = 65;
inline constexpr std::size_t fanout_length = 2;
inline constexpr std::size_t file_name_length = 62;
// Verification streams the file in chunks of this size instead of loading it.
inline constexpr std::size_t verify_chunk_bytes = 64 * 1024;

// The relative path of a payload inside "payloads", NUL-terminated.
struct Path {
    std::array<char, path_length + 1> text{};

    const char* c_str() const { return text.data(); }
    std::string_view view() const { return {text.data(), path_length}; }
};

// Payload bytes owned by the caller of load.
struct Bytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;

    std::span<const std::uint8_t> span() const { return {data.get(), size}; }
};

struct PayloadStore {
    io::Runtime* rt = nullptr;
    std::uint64_t retained_bytes = 0;
    io::Fd dir; // the open "payloads" directory
    // One bit per fan-out directory (the digest's first byte): synced by
    // this store since its last link there, so every name in it is durable.
    std::bitset<256> synced_fanouts;

    // Creates "payloads" in the data directory when missing, opens it, syncs
    // the data directory and "payloads", and measures retained_bytes.
    static Result<PayloadStore> init(io::Runtime& rt, const io::Fd& data_dir);

    static Digest hashOf(std::span<const std::uint8_t> bytes);
    static Path pathOf(const Digest& digest);

    // Stores bytes under their own digest and returns it.
    Result<Digest> put(std::span<const std::uint8_t> bytes);
    // Stores bytes under `digest`; PayloadHashMismatch when they do not hash to it.
    Result<Digest> putNamed(const Digest& digest, std::span<const std::uint8_t> bytes);
    // The verified bytes: PayloadMissing, PayloadCorrupt or an I/O error.
    Result<Bytes> load(const Digest& digest);
    // Whether a file of that name is stored; its bytes are not read.
    Result<bool> contains(const Digest& digest);
    // Checks the stored file against its name without keeping its bytes.
    Status verify(const Digest& digest);
    // Deletes the file (FileNotFound when missing, which callers ignore).
    Status remove(const Digest& digest);
    // Deletes every payload file whose digest is not in `keep`.
    Status sweepUnreachable(std::span<const Digest> keep);
    // The sum of the sizes of the payload files on disk.
    Result<std::uint64_t> measureRetainedBytes();
    void deinit();
};

} // namespace quend::payload_store
