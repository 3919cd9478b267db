// Journal segment files: one file of the journal's run of consensus writes.
//
// A segment is a 64-byte header, a run of records and, once sealed, a
// trailer:
//   header   "QDS3", version 3, 3 reserved, database_id u128,
//            first_global_slot u64, previous_segment_digest 32
//   record   "QDR3", version 3, kind, 2 reserved, sequence u64, slot u64,
//            payload_len u32, crc u32 (CRC-32 over header bytes 0..27 and
//            the payload), then the encoded durable write
//   trailer  "QDT3", last_global_slot u64, record_count u64,
//            max_promised (ballot, 16), chosen_through u64, sparse_count u32,
//            sparse entries {slot u64, offset u64}, segment_digest 32
//            (SHA-256 of every byte before it), trailer_len u32
// A sealed segment thus ends with its own trailer length.
//
// Invariants: only the active segment is ever appended to; a sealed segment
// never changes again. The writer keeps a running SHA-256 of every byte it
// wrote, so sealing costs only the trailer. Every read verifies: the header
// magic and version, each record's CRC, and a sealed segment's digest before
// any of its records is handed out.
//
// Adoption after a crash cuts a torn tail and nothing else. An append that
// was never synced can reach the disk in part: a device writes 512-byte
// sectors whole but not all of one write's sectors, nor in order, so the
// file may end inside its record, some of its sectors may read as zeros
// while later ones (and later records) hold their bytes, or the file may
// have grown by zeros that were never written. A record is synced only with
// every byte before it, and a disk does not later zero a sector it had
// synced: so when the first record that fails holds a lost sector, it and
// everything after it were never synced, and all of it is cut. Without a
// lost sector the damage is a tear only when the file ends inside that one
// record (or the trailer of a seal that did not finish) and hides no intact
// record. Anything else, a whole record failing its CRC, a length no record
// can have, a record that one flipped bit would make whole, is corruption:
// adoption refuses it and cuts nothing, and a sealed segment is never cut.
// A cut is logged, and synced before adoption returns, so that no append
// lands on remains that a power cut could bring back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/cursor.h"
#include "base/result.h"
#include "codec/digest.h"
#include "paxos/src/protocol.h"
#include "paxos/src/types.h"
#include "platform/io.h"

namespace quend::segment {

inline constexpr std::size_t header_size = 64;
inline constexpr std::size_t record_header_size = 32;
inline constexpr std::size_t max_record_size = record_header_size + types::max_write_size; // 618
inline constexpr std::uint8_t format_version = 3;
inline constexpr std::uint64_t records_per_segment = 16384;
inline constexpr std::uint64_t sparse_interval = 64;
inline constexpr std::uint32_t max_sparse_entries = records_per_segment / sparse_interval; // 256
inline constexpr std::size_t trailer_fixed_size = 84;
inline constexpr std::size_t max_trailer_size = trailer_fixed_size + 16 * max_sparse_entries; // 4180
inline constexpr std::size_t min_sealed_size = header_size + trailer_fixed_size;              // 148

// ---- Test-only: a lower record limit per segment
// A test member host may seal segments after fewer records, so that a test
// reaches a sealed segment, an anchor and a trim with a few hundred synced
// writes instead of thousands. Zero, the default that nothing in the library
// changes, keeps records_per_segment; a limit is a multiple of
// sparse_interval no larger than it, set before any journal is opened.
void setTestRecordsPerSegment(std::uint64_t records);
std::uint64_t recordsPerSegment();
// ---- end of the test-only limit

inline constexpr std::array<std::uint8_t, 4> segment_magic = {'Q', 'D', 'S', '3'};
inline constexpr std::array<std::uint8_t, 4> previous_segment_magic = {'Q', 'D', 'S', '2'};
inline constexpr std::array<std::uint8_t, 4> record_magic = {'Q', 'D', 'R', '3'};
inline constexpr std::array<std::uint8_t, 4> trailer_magic = {'Q', 'D', 'T', '3'};

struct Header {
    U128 database_id = 0;
    std::uint64_t first_global_slot = 0;
    digest::Digest previous_segment_digest{};
};

struct SparseEntry {
    std::uint64_t slot = 0;
    std::uint64_t offset = 0; // of the record's header
};

struct Trailer {
    std::uint64_t last_global_slot = 0;
    std::uint64_t record_count = 0;
    protocol::Ballot max_promised{};
    std::uint64_t chosen_through = 0;
    std::uint32_t sparse_count = 0;
    std::array<SparseEntry, max_sparse_entries> sparse{};
    digest::Digest segment_digest{};
    std::uint32_t trailer_len = 0;
};

// One record as read; `payload` and `bytes` (the whole record, header then
// payload) point into the reader's buffer and stay valid until the reader's
// next call.
struct Record {
    std::uint64_t sequence = 0;
    std::uint64_t slot = 0;
    std::span<const std::uint8_t> payload;
    std::uint8_t kind = 0;
    std::span<const std::uint8_t> bytes;
};

// Receives each record that adoption keeps, in file order; an error stops
// the adoption and is returned.
using RecordFn = Status (*)(void* ctx, const Record& record);

// The CRC of a record: over its first 28 header bytes, then its payload.
std::uint32_t recordCrc(std::span<const std::uint8_t> header28, std::span<const std::uint8_t> payload);

void encodeHeader(const Header& header, std::span<std::uint8_t, header_size> out);
// The magic and version checks of a header's bytes.
Result<Header> decodeHeader(std::span<const std::uint8_t, header_size> bytes);

// Reads and checks the 64-byte header: CorruptSegment, or
// UnsupportedSegmentVersion for "QDS2" or another version of "QDS3". A name
// that is not a regular file is CorruptSegment.
Result<Header> readHeader(io::Runtime& rt, const io::Fd& file);
Result<Header> peekHeader(io::Runtime& rt, const io::Fd& dir, const char* name);

// The bytes of a trailer (trailer_len is 84 + 16 x sparse_count); the digest
// field is taken as given.
std::size_t encodeTrailer(const Trailer& trailer, std::span<std::uint8_t, max_trailer_size> out);

class Writer {
  public:
    // Creates the file exclusively and makes its header durable before the
    // caller syncs the directory, so a crash never leaves the segment's name
    // without its header.
    static Result<Writer> create(io::Runtime& rt, const io::Fd& dir, const char* name, U128 database_id,
                                 std::uint64_t first_global_slot,
                                 const digest::Digest& previous_segment_digest);
    // Reopens the active segment after a restart, cutting a torn tail. The
    // file is read once: each record kept goes to `on_record` (when given)
    // as it is read, and feeds the running digest. `before_cut` (when given)
    // runs once every record is read and before anything is changed; its
    // error stops the adoption with the file untouched.
    static Result<Writer> adopt(io::Runtime& rt, const io::Fd& dir, const char* name, void* ctx = nullptr,
                                RecordFn on_record = nullptr, Status (*before_cut)(void* ctx) = nullptr);

    Writer(Writer&&) = default;

    // One record, written with one positional write; nothing is synced.
    Status append(std::uint8_t kind, std::uint64_t sequence, std::uint64_t slot,
                  std::span<const std::uint8_t> payload);
    void observePromise(const protocol::Ballot& ballot);
    bool full() const { return record_count_ >= recordsPerSegment(); }
    // fsync of the file: every record appended so far is durable when it returns.
    Status sync();
    // Writes the trailer and fsyncs; returns the segment digest.
    Result<digest::Digest> seal(std::uint64_t chosen_through);
    void close() { file_.reset(); }

    std::uint64_t endOffset() const { return end_offset_; }
    std::uint64_t firstSlot() const { return first_slot_; }
    std::uint64_t lastSlot() const { return last_slot_; }
    std::uint64_t recordCount() const { return record_count_; }
    std::uint32_t sparseCount() const { return sparse_count_; }
    const SparseEntry& sparseEntry(std::uint32_t i) const { return sparse_[i]; }
    const protocol::Ballot& maxPromised() const { return max_promised_; }
    bool sealed() const { return sealed_; }
    // Bytes of a torn tail that adoption cut (0 for a created segment).
    std::uint64_t cutAtAdoption() const { return cut_at_adoption_; }

  private:
    Writer(io::Runtime& rt) : rt_(&rt) {}
    void addSparse(std::uint64_t slot, std::uint64_t offset);
    // Marks the writer failed when `s` is an error. A failed write may have
    // left bytes past end_offset_, and after a failed fsync the kernel may
    // have dropped dirty pages while reporting a later fsync clean, so the
    // file's tail (and the running digest) can no longer be trusted: every
    // later call fails, and the next open's adoption decides what survived.
    Status failOn(Status s);

    io::Runtime* rt_;
    io::Fd file_;
    digest::Sha256 running_;
    std::uint64_t end_offset_ = 0;
    std::uint64_t first_slot_ = 0;
    std::uint64_t last_slot_ = 0;
    std::uint64_t record_count_ = 0;
    protocol::Ballot max_promised_{};
    std::array<SparseEntry, max_sparse_entries> sparse_{};
    std::uint32_t sparse_count_ = 0;
    std::uint64_t cut_at_adoption_ = 0;
    bool sealed_ = false;
    bool failed_ = false;
};

// A verifying reader of one segment. The journal's iterator moves `offset`
// and raises `records_end` itself to read an active segment as it grows.
struct Reader {
    Header header;
    std::optional<Trailer> trailer; // present for a sealed segment
    std::uint64_t offset = header_size;
    std::uint64_t records_end = 0;
    std::uint64_t file_size = 0;
    io::Fd file;

    // An active segment: header checked, records_end is the file size.
    static Result<Reader> open(io::Runtime& rt, const io::Fd& dir, const char* name);
    // A sealed segment: header, trailer and digest checked; records_end is
    // the start of the trailer. With `verify_digest` false the digest is
    // taken from the trailer unchecked, for a segment whose digest this
    // process already verified.
    static Result<Reader> openSealed(io::Runtime& rt, const io::Fd& dir, const char* name,
                                     bool verify_digest = true);

    // The next record, or nullopt at records_end.
    Result<std::optional<Record>> next();
    void close() { file.reset(); }

  private:
    friend class Writer;
    // A reader of the already open `file`: header checked, records_end is
    // the file size.
    static Result<Reader> attach(io::Runtime& rt, io::Fd file);
    // The bytes [window_start_, window_start_ + window_len_) of the file,
    // read ahead in 64 KiB chunks so that a record costs no system call of
    // its own. Never reaches past records_end as it was when read.
    Result<std::span<const std::uint8_t>> fetch(std::uint64_t at, std::size_t n);

    io::Runtime* rt_ = nullptr;
    std::unique_ptr<std::uint8_t[]> window_;
    std::uint64_t window_start_ = 0;
    std::size_t window_len_ = 0;
};

// Bytes this process has read from segment files, all readers together:
// lets a test bound the work of opening a journal or serving a range.
std::uint64_t bytesRead();

} // namespace quend::segment
