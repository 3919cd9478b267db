// The decided membership registry: the durable list of a cluster's members
// for one configuration, its files, and the rules by which a voter
// replacement (or a plain checkpoint) derives the next configuration's
// registry.
//
// Blob (at most 4614 bytes, little-endian): "QDRG", version u16 = 1,
// database_id u128, configuration_id u64, predecessor_configuration_id u64,
// highest_allocated_node_id u32, node_count u16, the nodes in ascending id
// order (id u32, role u8, endpoint_len u8, endpoint), ring_count u16, then
// the operation records oldest first (operation_id u64,
// expected_configuration_id u64, old_node_id u32, new_node_id u32,
// request_digest 32, result_configuration_id u64; 64 bytes each).
//
// Files: "registries/<16 lowercase hex of the configuration id>" holds the
// blob followed by its SHA-256 and is never changed once written; "REGISTRY"
// holds the active configuration id as 16 hex digits. A blob is always
// stored before the pointer names it, so the pointer never names a missing
// blob, and a blob written but not activated is harmless.
//
// The registry digest is the SHA-256 of the encoded blob. A replacement
// carries that digest and its request, as text, in the metadata of the stop
// sign that ends the old configuration; every member rebuilds the successor
// from it and must arrive at the same digest, so the successor rules here
// are deterministic and must never change.
//
// Nothing read from disk or from a stop sign is trusted: every decode
// validates, and a damaged file or text is reported, never half-loaded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "codec/digest.h"
#include "platform/io.h"
#include "storage/roles.h"

namespace quend::registry {

inline constexpr std::size_t max_nodes = 36;
inline constexpr std::size_t max_operations = 32;
inline constexpr std::size_t max_endpoint = 64;
inline constexpr std::size_t max_voters = 9;
inline constexpr std::uint16_t format_version = 1;
inline constexpr std::size_t header_size = 44;
inline constexpr std::size_t operation_record_size = 64;
// 36 nodes of 64-byte endpoints and a full ring.
inline constexpr std::size_t max_blob_size =
    header_size + max_nodes * (6 + max_endpoint) + 2 + max_operations * operation_record_size;
// A blob file: the blob and its SHA-256.
inline constexpr std::size_t max_blob_file_size = max_blob_size + 32;
inline constexpr std::size_t max_metadata = 512;
static_assert(max_blob_size == 4614);

inline constexpr char pointer_name[] = "REGISTRY";
inline constexpr char blob_directory[] = "registries";

using u128 = unsigned __int128;

// "1 to 64 bytes of 0x21..0x7E with at least one ':'"; else InvalidEndpoint.
Status validateEndpoint(std::string_view text);

struct NodeRecord {
    std::uint32_t id = 0;
    roles::Role role;
    std::array<char, max_endpoint> endpoint = {};
    std::uint8_t endpoint_len = 0;

    // InvalidNodeId for id 0, InvalidEndpoint for a bad endpoint.
    static Result<NodeRecord> init(std::uint32_t id, roles::Role role, std::string_view endpoint);
    std::string_view endpointText() const { return {endpoint.data(), endpoint_len}; }
};

bool nodeLessThan(const NodeRecord& a, const NodeRecord& b);

struct OperationRecord {
    std::uint64_t operation_id = 0;
    std::uint64_t expected_configuration_id = 0;
    std::uint64_t result_configuration_id = 0;
    std::uint32_t old_node_id = 0;
    std::uint32_t new_node_id = 0;
    digest::Digest request_digest = {};
};

// A voter replacement as a client asks for it. The endpoint is a view: the
// request is checked and consumed while its text is alive.
struct ReplacementRequest {
    std::uint64_t operation_id = 0;
    std::uint64_t expected_configuration_id = 0;
    std::string_view new_endpoint;
    std::uint32_t old_node_id = 0;
    std::uint32_t new_node_id = 0;
};

// SHA-256 of the replacement-request tag and the request's fields.
digest::Digest requestDigest(const ReplacementRequest& request);

struct Disposition {
    enum Kind : std::uint8_t { fresh, retry };
    Kind kind = fresh;
    // For retry: the configuration the recorded operation produced.
    std::uint64_t result_configuration_id = 0;
};

struct VoterIds {
    std::array<std::uint32_t, max_voters> ids = {};
    std::size_t count = 0;
    std::span<const std::uint32_t> slice() const { return {ids.data(), count}; }
};

struct EncodedBlob {
    std::array<std::uint8_t, max_blob_size> bytes = {};
    std::size_t size = 0;
    std::span<const std::uint8_t> slice() const { return {bytes.data(), size}; }
};

struct Decided {
    u128 database_id = 0;
    std::uint64_t configuration_id = 0;
    std::uint64_t predecessor_configuration_id = 0;
    std::array<OperationRecord, max_operations> ring = {};
    std::uint8_t ring_start = 0;
    std::uint16_t ring_count = 0;
    std::uint32_t highest_allocated_node_id = 0;
    std::array<NodeRecord, max_nodes> nodes = {};
    std::uint16_t node_count = 0;

    // The first registry of a cluster: predecessor configuration_id - 1, an
    // empty ring, the nodes sorted, every given id allocated.
    static Result<Decided> bootstrapAt(u128 database_id, std::uint64_t configuration_id,
                                       std::span<const NodeRecord> nodes);

    EncodedBlob encode() const;
    // CorruptRegistry for any structural fault, then the errors of validate.
    static Result<Decided> decode(std::span<const std::uint8_t> bytes);
    digest::Digest digest() const;
    Status validate() const;

    std::span<const NodeRecord> nodeSlice() const { return {nodes.data(), node_count}; }
    // The i-th operation record counted from the oldest.
    const OperationRecord& operation(std::size_t i) const;

    // Voters are the data voters and witnesses, in registry order.
    std::size_t voterCount() const;
    VoterIds voterIds() const;

    Result<Disposition> validateRequest(const ReplacementRequest& request) const;
    // The next configuration after the replacement; a recorded operation is
    // never applied twice (OperationConflict).
    Result<Decided> successor(const ReplacementRequest& request) const;
    // The next configuration with the same members; ConfigurationIdExhausted
    // at the largest configuration id.
    Result<Decided> checkpointSuccessor() const;
};

// "registries/" and the configuration id as 16 lowercase hex digits.
struct BlobPath {
    std::array<char, sizeof(blob_directory) + 17> text = {};
    const char* c_str() const { return text.data(); }
    // The file name within "registries".
    const char* name() const { return text.data() + sizeof(blob_directory); }
};
BlobPath blobPath(std::uint64_t configuration_id);

// The durable replace, for the registry's files.
Status atomicWriteFile(io::Runtime& rt, const io::Fd& dir, const char* name,
                       std::span<const std::uint8_t> bytes);

// Writes "registries/<id>" (the blob and its SHA-256), creating the
// directory when missing.
Status storeBlob(io::Runtime& rt, const io::Fd& data_dir, const Decided& registry);
// Points "REGISTRY" at a configuration whose blob is already stored.
Status activatePointer(io::Runtime& rt, const io::Fd& data_dir, std::uint64_t configuration_id);

// A blob file as stored: the encoded blob followed by its SHA-256, at most
// max_blob_file_size bytes. It is handed to peers byte for byte.
struct BlobFile {
    std::array<std::uint8_t, max_blob_file_size> bytes = {};
    std::size_t size = 0;
    std::span<const std::uint8_t> slice() const { return {bytes.data(), size}; }
};

// The blob inside a blob file: CorruptRegistry unless the file holds at
// least one byte of blob and its last 32 bytes are the SHA-256 of the rest.
Result<std::span<const std::uint8_t>> verifiedBlob(std::span<const std::uint8_t> file);
// Reads "registries/<id>" raw, without decoding it: a file over
// max_blob_file_size bytes or one whose trailer fails verifiedBlob is
// CorruptRegistry, a missing one FileNotFound.
Result<BlobFile> readBlobFile(io::Runtime& rt, const io::Fd& data_dir, std::uint64_t configuration_id);

// The configuration "REGISTRY" names, or none when there is no such file.
Result<std::optional<std::uint64_t>> loadPointer(io::Runtime& rt, const io::Fd& data_dir);
// The active registry, or none when no registry was ever activated.
Result<std::optional<Decided>> load(io::Runtime& rt, const io::Fd& data_dir);

struct StopSeed {
    std::uint64_t operation_id = 0;
    std::uint32_t old_node_id = 0;
    std::uint32_t new_node_id = 0;
    std::array<char, max_endpoint> endpoint = {};
    std::uint8_t endpoint_len = 0;
    std::string_view endpointText() const { return {endpoint.data(), endpoint_len}; }
};

struct StopMetadata {
    std::optional<StopSeed> seed;
    digest::Digest registry_digest = {};
};

struct StopMetadataText {
    std::array<char, max_metadata> bytes = {};
    std::uint16_t len = 0;
    std::string_view text() const { return {bytes.data(), len}; }
};

// "qd3 <digest> <operation_id:16> <old:8> <new:8> <endpoint>", lowercase
// hex; InvalidEndpoint when the request's endpoint could not be parsed back.
Result<StopMetadataText> renderStopMetadata(const digest::Digest& registry_digest,
                                            const ReplacementRequest& request);
// The long form above or the short form "qd3 <digest>"; CorruptStopSign for
// anything else.
Result<StopMetadata> parseStopMetadata(std::string_view text);

} // namespace quend::registry
