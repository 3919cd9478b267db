/*
 * Encodes, checks and stores the decided registry record, which holds a node list kept sorted by
 * id and a bounded ring of recent replacement operations. validateRequest and successor derive the
 * next configuration by swapping one data voter for a freshly numbered node, and
 * checkpointSuccessor bumps the id alone. storeBlob writes each configuration's encoding, followed
 * by its SHA-256, under its own name in blob_directory. activatePointer then names the active one
 * in the pointer file, and load follows the pointer back, so a blob must be stored before the
 * pointer names it. Stop-sign metadata is rendered and parsed as a line of space-separated tokens.
 */
#include "storage/registry.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "codec/domain_tags.h"
#include "codec/encoding.h"
#include "paxos/src/types.h"
#include "storage/durability.h"
#include "storage/stored_file.h"

namespace quend::registry {

namespace {

// The first bytes of every encoded blob; decode refuses anything else.
constexpr std::array<std::uint8_t, 4> blob_magic = {'Q', 'D', 'R', 'G'};
// The first token of stop-sign metadata; parseStopMetadata refuses text that starts with any other
// token.
constexpr std::string_view metadata_prefix = "qd3";
// A u64 written as zero-padded hex, used both for the pointer file's text and for blob file names.
constexpr std::size_t pointer_digits = 16;
// "REGISTRY" is 16 digits; anything much longer is not a pointer.
constexpr std::size_t max_pointer_file = 64;

// These maxima mark exhaustion: validateRequest refuses once an id has reached them, so
// configuration_id + 1 and similar never wrap.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t max_u32 = std::numeric_limits<std::uint32_t>::max();

// Voter counts use the role's vote capability, while replacement separately insists on the
// data_voter value.
bool isVoter(roles::Role role) { return role.capabilities().votes; }

// Must match encode byte for byte, which asserts it: header, 2-byte ring count, fixed-size ring
// records, and per node 6 bytes (u32 id, role byte, length byte) plus the endpoint. A node "a:1"
// adds 9.
std::size_t encodedSize(const Decided& r) {
    std::size_t n = header_size + 2 + std::size_t{r.ring_count} * operation_record_size;
    for (const auto& node : r.nodeSlice())
        n += 6 + node.endpoint_len;
    return n;
}

// Reads a whole small file into `out`; a file longer than `out`, or one that
// is not a regular file, is reported as `corrupt` rather than read.
Result<std::size_t> readSmallFile(io::Runtime& rt, const io::Fd& dir, const char* name,
                                  std::span<std::uint8_t> out, Error corrupt) {
    // openRegular turns a non-regular file into `corrupt`, so a directory under the name reads as
    // damaged rather than missing.
    io::Fd fd = QD_TRY_VALUE(stored_file::openRegular(rt, dir, name, O_RDONLY, corrupt));
    std::size_t total = 0;
    // Short reads are resumed at the offset reached; a zero-byte read is end of file and returns
    // what was read.
    while (total < out.size()) {
        std::size_t n = QD_TRY_VALUE(rt.readAt(fd, out.subspan(total), total));
        if (n == 0) return total;
        total += n;
    }
    // The buffer is full, so one more byte is probed: a file exactly out.size() long is accepted,
    // a longer one is `corrupt`.
    std::uint8_t extra;
    std::size_t n = QD_TRY_VALUE(rt.readAt(fd, {&extra, 1}, total));
    if (n != 0) return corrupt;
    return total;
}

// Exactly 2 * sizeof(T) hex digits of either case, most significant first.
template <class T> std::optional<T> parseHex(std::string_view text) {
    // hexDecode must fill exactly sizeof(T) bytes, so text of the wrong width is refused rather
    // than padded.
    std::array<std::uint8_t, sizeof(T)> raw;
    if (!encoding::hexDecode(text, raw)) return std::nullopt;
    T v = 0;
    // Folds big-endian: "0000002a" for a u32 gives raw {0,0,0,0x2a}, hence 42.
    for (auto b : raw)
        v = static_cast<T>((v << 8) | b);
    return v;
}

// Splits on runs of spaces; empty tokens are skipped.
struct Tokens {
    std::string_view rest;
    // Skips leading spaces, then cuts at the next space: "  ab  c" yields "ab", then "c", then
    // nullopt.
    std::optional<std::string_view> next() {
        std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        // find returns npos for the last token; min clamps it to the remaining length.
        std::size_t end = std::min(rest.find(' '), rest.size());
        std::string_view token = rest.substr(0, end);
        rest.remove_prefix(end);
        return token;
    }
};

// Strips spaces and newlines at both ends, so a pointer written with a trailing newline still has
// exactly 16 digits; all-blank text gives an empty view.
std::string_view trimPointerText(std::string_view s) {
    constexpr std::string_view blank = " \n";
    std::size_t start = s.find_first_not_of(blank);
    if (start == std::string_view::npos) return {};
    std::size_t end = s.find_last_not_of(blank);
    return s.substr(start, end - start + 1);
}

// Writes 16 lowercase zero-padded digits and a NUL, so `out` needs 17 bytes: 255 becomes
// "00000000000000ff".
void formatHex16(char* out, std::uint64_t v) {
    std::snprintf(out, pointer_digits + 1, "%016llx", static_cast<unsigned long long>(v));
}

} // namespace

// Accepts 1 to max_endpoint printable ASCII characters with no space (0x21 through 0x7E) and at
// least one colon anywhere: "h:80" passes, "h" and "a b:1" do not.
Status validateEndpoint(std::string_view text) {
    if (text.empty() || text.size() > max_endpoint) return Error::InvalidEndpoint;
    bool colon = false;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7E) return Error::InvalidEndpoint;
        colon = colon || c == ':';
    }
    if (!colon) return Error::InvalidEndpoint;
    return okStatus();
}

// Id 0 is refused; the endpoint is checked before its bytes are copied into the fixed array.
Result<NodeRecord> NodeRecord::init(std::uint32_t id, roles::Role role, std::string_view endpoint) {
    if (id == 0) return Error::InvalidNodeId;
    QD_TRY(validateEndpoint(endpoint));
    NodeRecord r;
    r.id = id;
    r.role = role;
    std::copy(endpoint.begin(), endpoint.end(), r.endpoint.begin());
    r.endpoint_len = static_cast<std::uint8_t>(endpoint.size());
    return r;
}

bool nodeLessThan(const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; }

// The digest stored in each ring record and compared when a request is retried. It covers the
// domain tag, the four fixed fields in a 24-byte layout the assertion checks, then the endpoint
// bytes.
digest::Digest requestDigest(const ReplacementRequest& request) {
    std::array<std::uint8_t, 24> fields;
    types::Cursor c(fields);
    c.int_(request.operation_id);
    c.int_(request.expected_configuration_id);
    c.int_(request.old_node_id);
    c.int_(request.new_node_id);
    QD_ASSERT(c.offset == fields.size());
    digest::Sha256 h;
    h.update(domain_tags::replacement_request);
    h.update(fields);
    h.update(request.new_endpoint);
    return h.finish();
}

// ---- The record ----

const OperationRecord& Decided::operation(std::size_t i) const {
    // `i` counts from the oldest record; ring_start is its physical slot, and the index wraps
    // modulo max_operations.
    QD_ASSERT(i < ring_count && ring_start < max_operations);
    return ring[(ring_start + i) % max_operations];
}

std::size_t Decided::voterCount() const {
    std::size_t n = 0;
    for (const auto& node : nodeSlice())
        n += isVoter(node.role);
    return n;
}

// Takes voters in node order, so ids ascend; the cap at max_voters matches what validate allows.
VoterIds Decided::voterIds() const {
    VoterIds out;
    for (const auto& node : nodeSlice()) {
        if (!isVoter(node.role) || out.count == max_voters) continue;
        out.ids[out.count++] = node.id;
    }
    return out;
}

// Checks run in order, and the first failure picks the error code.
Status Decided::validate() const {
    if (database_id == 0 || configuration_id == 0 || node_count == 0 ||
        predecessor_configuration_id >= configuration_id || node_count > max_nodes)
        return Error::CorruptRegistry;
    if (ring_count > max_operations || ring_start >= max_operations) return Error::InvalidOperationRing;

    std::size_t voters = 0, data_voters = 0;
    for (std::size_t i = 0; i < node_count; ++i) {
        const NodeRecord& node = nodes[i];
        if (node.id == 0) return Error::InvalidNodeId;
        // Strictly ascending ids also rule out duplicates, so the node list must already be
        // sorted.
        if (i > 0 && node.id <= nodes[i - 1].id) return Error::DuplicateNodeId;
        // No listed id may exceed the allocation fence, which is what keeps new ids fresh.
        if (node.id > highest_allocated_node_id) return Error::FenceRegression;
        if (node.endpoint_len > max_endpoint) return Error::InvalidEndpoint;
        QD_TRY(validateEndpoint(node.endpointText()));
        // Pairwise scan, bounded by max_nodes.
        for (std::size_t j = 0; j < i; ++j)
            if (nodes[j].endpointText() == node.endpointText()) return Error::DuplicateEndpoint;
        // The role byte is re-parsed so that a record built in memory with an unknown byte is
        // still refused.
        auto role = roles::Role::fromByte(node.role.value);
        if (!role) return Error::CorruptRegistry;
        voters += isVoter(*role);
        data_voters += role->value == roles::Role::data_voter;
    }
    // At least one voter, no more than max_voters, and at least one data voter.
    if (voters < 1 || voters > max_voters || data_voters == 0) return Error::InvalidVoterSet;

    // Results must lie in (0, configuration_id] and operation ids must rise from oldest to newest,
    // which validateRequest relies on when it compares a request with the newest.
    for (std::size_t i = 0; i < ring_count; ++i) {
        const OperationRecord& op = operation(i);
        if (op.result_configuration_id == 0 || op.result_configuration_id > configuration_id)
            return Error::InvalidOperationRing;
        if (i > 0 && op.operation_id <= operation(i - 1).operation_id) return Error::InvalidOperationRing;
    }
    return okStatus();
}

// Predecessor is configuration_id - 1, so configuration 1 follows 0; the fence starts at the
// largest given id after sorting.
Result<Decided> Decided::bootstrapAt(u128 database_id, std::uint64_t configuration_id,
                                     std::span<const NodeRecord> given) {
    if (database_id == 0 || configuration_id == 0 || given.empty() || given.size() > max_nodes)
        return Error::CorruptRegistry;
    Decided r;
    r.database_id = database_id;
    r.configuration_id = configuration_id;
    r.predecessor_configuration_id = configuration_id - 1;
    r.node_count = static_cast<std::uint16_t>(given.size());
    std::copy(given.begin(), given.end(), r.nodes.begin());
    std::sort(r.nodes.begin(), r.nodes.begin() + r.node_count, nodeLessThan);
    r.highest_allocated_node_id = r.nodes[r.node_count - 1].id;
    QD_TRY(r.validate());
    return r;
}

// ---- The blob ----

EncodedBlob Decided::encode() const {
    // Writes the header, the nodes in stored order, then the ring from oldest to newest, so the
    // bytes do not depend on ring_start.
    QD_ASSERT(node_count <= max_nodes && ring_count <= max_operations && ring_start < max_operations);
    EncodedBlob out;
    types::Cursor c(out.bytes);
    c.bytes(blob_magic);
    c.int_(format_version);
    c.int_(database_id);
    c.int_(configuration_id);
    c.int_(predecessor_configuration_id);
    c.int_(highest_allocated_node_id);
    c.int_(node_count);
    QD_ASSERT(c.offset == header_size);
    for (const auto& node : nodeSlice()) {
        QD_ASSERT(node.endpoint_len <= max_endpoint);
        c.int_(node.id);
        c.byte(node.role.value);
        c.byte(node.endpoint_len);
        c.bytes(digest::bytesOf(node.endpointText()));
    }
    c.int_(ring_count);
    for (std::size_t i = 0; i < ring_count; ++i) {
        const OperationRecord& op = operation(i);
        c.int_(op.operation_id);
        c.int_(op.expected_configuration_id);
        c.int_(op.old_node_id);
        c.int_(op.new_node_id);
        c.bytes(op.request_digest);
        c.int_(op.result_configuration_id);
    }
    out.size = c.offset;
    QD_ASSERT(out.size == encodedSize(*this));
    return out;
}

// Two stages: structural parsing, then the semantic checks of validate.
Result<Decided> Decided::decode(std::span<const std::uint8_t> bytes) {
    // Every structural fault, a short read included, is CorruptRegistry.
    auto structural = [&]() -> Result<Decided> {
        types::ReadCursor c(bytes);
        Decided r;
        auto magic = QD_TRY_VALUE(c.take(blob_magic.size()));
        if (!std::equal(magic.begin(), magic.end(), blob_magic.begin())) return Error::CorruptRegistry;
        // Only format_version itself is accepted.
        if (QD_TRY_VALUE(c.int_<std::uint16_t>()) != format_version) return Error::CorruptRegistry;
        r.database_id = QD_TRY_VALUE(c.int_<u128>());
        r.configuration_id = QD_TRY_VALUE(c.int_<std::uint64_t>());
        r.predecessor_configuration_id = QD_TRY_VALUE(c.int_<std::uint64_t>());
        r.highest_allocated_node_id = QD_TRY_VALUE(c.int_<std::uint32_t>());
        r.node_count = QD_TRY_VALUE(c.int_<std::uint16_t>());
        if (r.node_count == 0 || r.node_count > max_nodes) return Error::CorruptRegistry;
        for (std::size_t i = 0; i < r.node_count; ++i) {
            auto id = QD_TRY_VALUE(c.int_<std::uint32_t>());
            auto role = roles::Role::fromByte(QD_TRY_VALUE(c.byte()));
            if (!role) return Error::CorruptRegistry;
            std::uint8_t len = QD_TRY_VALUE(c.byte());
            if (len > max_endpoint) return Error::CorruptRegistry;
            auto endpoint = QD_TRY_VALUE(c.take(len));
            // Reuses NodeRecord::init so decoded nodes meet the same id and endpoint rules as
            // built ones.
            auto node = NodeRecord::init(id, *role, {reinterpret_cast<const char*>(endpoint.data()), len});
            if (!node.ok()) return Error::CorruptRegistry;
            r.nodes[i] = node.value();
        }
        r.ring_count = QD_TRY_VALUE(c.int_<std::uint16_t>());
        if (r.ring_count > max_operations) return Error::CorruptRegistry;
        for (std::size_t i = 0; i < r.ring_count; ++i) {
            // Decoded rings always start at physical slot 0.
            OperationRecord& op = r.ring[i];
            op.operation_id = QD_TRY_VALUE(c.int_<std::uint64_t>());
            op.expected_configuration_id = QD_TRY_VALUE(c.int_<std::uint64_t>());
            op.old_node_id = QD_TRY_VALUE(c.int_<std::uint32_t>());
            op.new_node_id = QD_TRY_VALUE(c.int_<std::uint32_t>());
            auto d = QD_TRY_VALUE(c.take(op.request_digest.size()));
            std::copy(d.begin(), d.end(), op.request_digest.begin());
            op.result_configuration_id = QD_TRY_VALUE(c.int_<std::uint64_t>());
        }
        // Trailing bytes are refused, so the encoding is canonical.
        if (c.remaining() != 0) return Error::CorruptRegistry;
        return r;
    };
    auto decoded = structural();
    // Every structural failure becomes CorruptRegistry, while validate's errors (such as
    // DuplicateNodeId) keep their own codes.
    if (!decoded.ok()) return Error::CorruptRegistry;
    // Every byte was consumed by fields that encode writes the same way, so the sizes must agree.
    QD_ASSERT(encodedSize(decoded.value()) == bytes.size());
    QD_TRY(decoded->validate());
    return decoded;
}

// Hashes the canonical encoding, so records that differ only in ring_start share a digest.
digest::Digest Decided::digest() const { return digest::sha256(encode().slice()); }

// ---- Replacement ----

Result<Disposition> Decided::validateRequest(const ReplacementRequest& request) const {
    // A request whose operation id is still in the ring is a retry when its digest matches, which
    // returns the configuration it produced, and a conflict when it does not.
    for (std::size_t i = 0; i < ring_count; ++i) {
        const OperationRecord& op = operation(i);
        if (op.operation_id != request.operation_id) continue;
        auto d = requestDigest(request);
        if (d != op.request_digest) return Error::OperationConflict;
        return Disposition{Disposition::retry, op.result_configuration_id};
    }
    // An id at or below the newest but no longer in the ring has aged out; once the newest is
    // max_u64 no later id can exist.
    if (ring_count > 0) {
        std::uint64_t newest = operation(ring_count - 1).operation_id;
        if (newest == max_u64) return Error::OperationIdExhausted;
        if (request.operation_id <= newest) return Error::OperationHistoryExpired;
    }
    if (request.expected_configuration_id != configuration_id) return Error::StaleConfiguration;
    const NodeRecord* old = nullptr;
    for (const auto& node : nodeSlice())
        if (node.id == request.old_node_id) old = &node;
    // Only a listed data voter can be replaced.
    if (old == nullptr || old->role.value != roles::Role::data_voter) return Error::UnknownVoter;
    if (highest_allocated_node_id == max_u32) return Error::NodeIdExhausted;
    // The new id must exceed the fence, so ids are never reused.
    if (request.new_node_id <= highest_allocated_node_id) return Error::NodeIdNotFresh;
    QD_TRY(validateEndpoint(request.new_endpoint));
    // The new endpoint may equal the replaced node's own endpoint but no other node's.
    for (const auto& node : nodeSlice())
        if (&node != old && node.endpointText() == request.new_endpoint) return Error::EndpointInUse;
    // Replacement needs at least three voters.
    if (voterCount() < 3) return Error::TooFewVoters;
    if (configuration_id == max_u64) return Error::ConfigurationIdExhausted;
    return Disposition{};
}

Result<Decided> Decided::successor(const ReplacementRequest& request) const {
    Disposition disposition = QD_TRY_VALUE(validateRequest(request));
    // A retry already has its configuration, so deriving it again is refused.
    if (disposition.kind == Disposition::retry) return Error::OperationConflict;

    Decided next = *this;
    next.predecessor_configuration_id = configuration_id;
    next.configuration_id = configuration_id + 1;
    next.highest_allocated_node_id = request.new_node_id;

    auto replacement = NodeRecord::init(request.new_node_id, roles::Role::data_voter, request.new_endpoint);
    if (!replacement.ok()) return Error::InvalidEndpoint;
    // The new id exceeds the fence and therefore every listed id, so after sorting it lands last.
    for (std::size_t i = 0; i < next.node_count; ++i)
        if (next.nodes[i].id == request.old_node_id) next.nodes[i] = replacement.value();
    std::sort(next.nodes.begin(), next.nodes.begin() + next.node_count, nodeLessThan);

    OperationRecord op;
    op.operation_id = request.operation_id;
    op.expected_configuration_id = request.expected_configuration_id;
    op.result_configuration_id = next.configuration_id;
    op.old_node_id = request.old_node_id;
    op.new_node_id = request.new_node_id;
    op.request_digest = requestDigest(request);
    // When the ring is full the oldest record is overwritten and ring_start advances; otherwise
    // the record goes after the newest. With ring_start 2 and ring_count 3, it is written at slot
    // 5 modulo max_operations.
    if (next.ring_count == max_operations) {
        next.ring[next.ring_start] = op;
        next.ring_start = static_cast<std::uint8_t>((next.ring_start + 1) % max_operations);
    } else {
        next.ring[(next.ring_start + next.ring_count) % max_operations] = op;
        ++next.ring_count;
    }
    QD_TRY(next.validate());
    return next;
}

// The same nodes and ring under the next configuration id.
Result<Decided> Decided::checkpointSuccessor() const {
    if (configuration_id == max_u64) return Error::ConfigurationIdExhausted;
    Decided next = *this;
    next.predecessor_configuration_id = configuration_id;
    next.configuration_id = configuration_id + 1;
    QD_TRY(next.validate());
    return next;
}

// ---- Files ----

BlobPath blobPath(std::uint64_t configuration_id) {
    // The directory name, '/', then 16 hex digits: configuration 1 ends in "/0000000000000001".
    BlobPath p;
    std::copy(std::begin(blob_directory), std::end(blob_directory) - 1, p.text.begin());
    p.text[sizeof(blob_directory) - 1] = '/';
    formatHex16(p.text.data() + sizeof(blob_directory), configuration_id);
    return p;
}

Status atomicWriteFile(io::Runtime& rt, const io::Fd& dir, const char* name,
                       std::span<const std::uint8_t> bytes) {
    return durability::atomicWriteFile(rt, dir, name, bytes);
}

Status storeBlob(io::Runtime& rt, const io::Fd& data_dir, const Decided& registry) {
    auto made = rt.makeDir(&data_dir, blob_directory, 0777);
    // The new directory's entry is made durable before the pointer can name a blob inside it.
    if (made.ok()) {
        // A new directory's entry must be durable before the pointer can
        // name a blob inside it.
        QD_TRY(durability::directoryFsync(rt, data_dir));
    } else if (made.error() != Error::PathAlreadyExists) {
        return made.error();
    }
    // The file is the encoding followed by its SHA-256, written whole by the atomic write under
    // the configuration's name.
    std::array<std::uint8_t, max_blob_file_size> file;
    EncodedBlob blob = registry.encode();
    std::copy(blob.bytes.begin(), blob.bytes.begin() + blob.size, file.begin());
    digest::Digest sum = digest::sha256(blob.slice());
    std::copy(sum.begin(), sum.end(), file.begin() + blob.size);
    io::Fd dir = QD_TRY_VALUE(rt.openDir(&data_dir, blob_directory));
    BlobPath path = blobPath(registry.configuration_id);
    return atomicWriteFile(rt, dir, path.name(), {file.data(), blob.size + sum.size()});
}

// Writes the 16 digits without a newline; loadPointer also tolerates surrounding blanks.
Status activatePointer(io::Runtime& rt, const io::Fd& data_dir, std::uint64_t configuration_id) {
    char text[pointer_digits + 1];
    formatHex16(text, configuration_id);
    return atomicWriteFile(rt, data_dir, pointer_name,
                           {reinterpret_cast<const std::uint8_t*>(text), pointer_digits});
}

Result<std::optional<std::uint64_t>> loadPointer(io::Runtime& rt, const io::Fd& data_dir) {
    // A pointer file longer than 64 bytes fails readSmallFile as CorruptRegistryPointer.
    std::array<std::uint8_t, max_pointer_file> buf;
    auto read = readSmallFile(rt, data_dir, pointer_name, buf, Error::CorruptRegistryPointer);
    if (!read.ok()) {
        // No pointer means no registry has been activated yet, which is reported as an empty
        // optional rather than an error.
        if (read.error() == Error::FileNotFound) return std::optional<std::uint64_t>{};
        return read.error();
    }
    std::string_view text = trimPointerText({reinterpret_cast<const char*>(buf.data()), read.value()});
    if (text.size() != pointer_digits) return Error::CorruptRegistryPointer;
    auto id = parseHex<std::uint64_t>(text);
    if (!id) return Error::CorruptRegistryPointer;
    return std::optional<std::uint64_t>(*id);
}

Result<std::optional<Decided>> load(io::Runtime& rt, const io::Fd& data_dir) {
    auto pointer = QD_TRY_VALUE(loadPointer(rt, data_dir));
    if (!pointer) return std::optional<Decided>{};
    std::array<std::uint8_t, max_blob_file_size> file;
    std::size_t n =
        QD_TRY_VALUE(readSmallFile(rt, data_dir, blobPath(*pointer).c_str(), file, Error::CorruptRegistry));
    // The last 32 bytes are the SHA-256 of everything before them.
    if (n < 32) return Error::CorruptRegistry;
    std::span<const std::uint8_t> blob(file.data(), n - 32);
    digest::Digest sum = digest::sha256(blob);
    if (!std::equal(sum.begin(), sum.end(), file.begin() + blob.size())) return Error::CorruptRegistry;
    Decided r = QD_TRY_VALUE(Decided::decode(blob));
    // The blob must describe the configuration the pointer named.
    if (r.configuration_id != *pointer) return Error::CorruptRegistry;
    return std::optional<Decided>(r);
}

// Returns the blob without its trailing digest once the digest matches; it does not decode the
// blob.
Result<std::span<const std::uint8_t>> verifiedBlob(std::span<const std::uint8_t> file) {
    constexpr std::size_t sum_size = std::tuple_size_v<digest::Digest>;
    if (file.size() <= sum_size) return Error::CorruptRegistry;
    std::span<const std::uint8_t> blob = file.first(file.size() - sum_size);
    const digest::Digest sum = digest::sha256(blob);
    if (!std::equal(sum.begin(), sum.end(), file.begin() + blob.size())) return Error::CorruptRegistry;
    return blob;
}

// Keeps the file's raw bytes, trailer included, after checking its digest.
Result<BlobFile> readBlobFile(io::Runtime& rt, const io::Fd& data_dir, std::uint64_t configuration_id) {
    BlobFile file;
    file.size = QD_TRY_VALUE(
        readSmallFile(rt, data_dir, blobPath(configuration_id).c_str(), file.bytes, Error::CorruptRegistry));
    QD_TRY(verifiedBlob(file.slice()));
    QD_ASSERT(file.size <= max_blob_file_size);
    return file;
}

// ---- Stop-sign metadata ----

Result<StopMetadataText> renderStopMetadata(const digest::Digest& registry_digest,
                                            const ReplacementRequest& request) {
    QD_TRY(validateEndpoint(request.new_endpoint));
    StopMetadataText out;
    char digest_hex[64];
    encoding::hexEncode(registry_digest, digest_hex);
    // Writes the prefix, the 64-digit registry digest, the 16-digit operation id, the 8-digit old
    // and new node ids, and the endpoint, all separated by single spaces with lowercase hex.
    int n = std::snprintf(out.bytes.data(), out.bytes.size(), "%.*s %.64s %016llx %08x %08x %.*s",
                          static_cast<int>(metadata_prefix.size()), metadata_prefix.data(), digest_hex,
                          static_cast<unsigned long long>(request.operation_id), request.old_node_id,
                          request.new_node_id, static_cast<int>(request.new_endpoint.size()),
                          request.new_endpoint.data());
    // At most 3 + 1 + 64 + 1 + 16 + 1 + 8 + 1 + 8 + 1 + 64 = 168 bytes.
    QD_ASSERT(n > 0 && static_cast<std::size_t>(n) <= 168);
    out.len = static_cast<std::uint16_t>(n);
    return out;
}

// Accepts two shapes: prefix and digest alone, or those followed by exactly four more tokens.
Result<StopMetadata> parseStopMetadata(std::string_view text) {
    Tokens tokens{text};
    auto first = tokens.next();
    if (!first || *first != metadata_prefix) return Error::CorruptStopSign;
    auto second = tokens.next();
    StopMetadata out;
    if (!second || !encoding::hexDecode(*second, out.registry_digest)) return Error::CorruptStopSign;

    std::array<std::optional<std::string_view>, 5> rest;
    for (auto& t : rest)
        t = tokens.next();
    // Prefix and digest alone leave `seed` empty.
    if (!rest[0]) return out;
    // A third token commits to the full form: fewer than four further tokens, or a fifth, is
    // refused.
    if (!rest[3] || rest[4]) return Error::CorruptStopSign;
    // parseHex demands the full width, so "1" is refused where "0000000000000001" is accepted.
    auto operation_id = parseHex<std::uint64_t>(*rest[0]);
    auto old_node_id = parseHex<std::uint32_t>(*rest[1]);
    auto new_node_id = parseHex<std::uint32_t>(*rest[2]);
    if (!operation_id || !old_node_id || !new_node_id || !validateEndpoint(*rest[3]).ok())
        return Error::CorruptStopSign;
    StopSeed seed;
    seed.operation_id = *operation_id;
    seed.old_node_id = *old_node_id;
    seed.new_node_id = *new_node_id;
    std::copy(rest[3]->begin(), rest[3]->end(), seed.endpoint.begin());
    seed.endpoint_len = static_cast<std::uint8_t>(rest[3]->size());
    out.seed = seed;
    return out;
}

} // namespace quend::registry
