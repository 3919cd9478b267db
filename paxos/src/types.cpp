// Cursor helpers and the entry, ballot and durable-write codecs.
//
// Every encoder asserts the size it promised; every decoder checks in the
// order that fixes which error a malformed input reports.
#include "paxos/src/types.h"

#include <algorithm>
#include <cstring>

namespace quend::types {
namespace {

// The first byte of an encoded entry; decodeEntry maps it back to EntryKind.
constexpr std::uint8_t entry_tag_command = 0;
constexpr std::uint8_t entry_tag_stop = 1;

// The fixed part of each write kind, indexed by tag.
constexpr std::array<std::size_t, 4> fixed_write_size = {17, 25, 9, 49};

// A short input fails inside take with TruncatedRecord before anything is copied.
Result<protocol::Hash> readHash(ReadCursor& in) {
    auto bytes = QD_TRY_VALUE(in.take(32));
    protocol::Hash h;
    std::memcpy(h.data(), bytes.data(), h.size());
    return h;
}

// The member count is checked right after it is read, before the loop that fills the fixed array.
// The metadata count is checked before take. The configuration id and membership rules are checked
// only after all bytes are consumed. So a stop sign with id 0 whose metadata is cut short reports
// TruncatedRecord. On failure the cursor is left partly advanced; decodeEntry restores it.
Result<replicated_log::StopSignType> decodeStop(ReadCursor& in) {
    replicated_log::StopSignType stop{};
    stop.configuration_id = QD_TRY_VALUE(in.int_<std::uint64_t>());
    stop.member_count = QD_TRY_VALUE(in.int_<std::uint16_t>());
    if (stop.member_count == 0 || stop.member_count > replicated_log::max_stop_members)
        return Error::InvalidStopSign;
    for (std::size_t i = 0; i < stop.member_count; i++)
        stop.members[i] = QD_TRY_VALUE(in.int_<std::uint32_t>());
    stop.metadata_count = QD_TRY_VALUE(in.int_<std::uint16_t>());
    if (stop.metadata_count > replicated_log::max_metadata_bytes) return Error::InvalidStopSign;
    auto metadata = QD_TRY_VALUE(in.take(stop.metadata_count));
    std::copy(metadata.begin(), metadata.end(), stop.metadata.begin());
    if (stop.configuration_id == 0) return Error::InvalidStopSign;
    // Any membership error, such as a zero or duplicated id, is reported as InvalidStopSign.
    if (!replicated_log::StopSignType::validateMembers(stop.membersSlice()).ok())
        return Error::InvalidStopSign;
    return stop;
}

} // namespace

// 8 + 4 + 4 bytes, equal to ballot_size.
void encodeBallot(const protocol::Ballot& ballot, Cursor& out) {
    std::size_t start = out.offset;
    out.int_(ballot.round);
    out.int_(ballot.priority);
    out.int_(ballot.node);
    QD_ASSERT(out.offset - start == ballot_size);
}

Result<protocol::Ballot> decodeBallot(ReadCursor& in) {
    // This single length check up front is what makes the three value() reads below unable to
    // fail.
    if (in.remaining() < ballot_size) return Error::TruncatedRecord;
    protocol::Ballot b;
    b.round = in.int_<std::uint64_t>().value();
    b.priority = in.int_<std::uint32_t>().value();
    b.node = in.int_<std::uint32_t>().value();
    return b;
}

// Example: a stop sign with 3 members and 10 metadata bytes is 1 + 8 + 2 + 12 + 2 + 10 = 35 bytes.
// With 9 members and 512 bytes it is 561, which is max_entry_size.
std::size_t entrySize(const Entry& entry) {
    if (entry.kind == replicated_log::EntryKind::command) return 1 + command::block_size;
    QD_ASSERT(entry.kind == replicated_log::EntryKind::stop);
    return 1 + 8 + 2 + 4 * std::size_t{entry.stop.member_count} + 2 + entry.stop.metadata_count;
}

void encodeEntry(const Entry& entry, Cursor& out) {
    std::size_t start = out.offset;
    if (entry.kind == replicated_log::EntryKind::command) {
        out.byte(entry_tag_command);
        out.bytes(command::encode(entry.command));
    } else {
        QD_ASSERT(entry.kind == replicated_log::EntryKind::stop);
        const auto& stop = entry.stop;
        // These bounds match the range checks in decodeStop.
        QD_ASSERT(stop.member_count >= 1 && stop.member_count <= replicated_log::max_stop_members);
        QD_ASSERT(stop.metadata_count <= replicated_log::max_metadata_bytes);
        out.byte(entry_tag_stop);
        out.int_(stop.configuration_id);
        out.int_(stop.member_count);
        for (std::uint32_t id : stop.membersSlice())
            out.int_(id);
        out.int_(stop.metadata_count);
        out.bytes(stop.metadataSlice());
    }
    // Keeps entrySize, and through it writeSize, in step with the bytes actually written.
    QD_ASSERT(out.offset - start == entrySize(entry));
    QD_ASSERT(out.offset - start <= max_entry_size);
}

Result<Entry> decodeEntry(ReadCursor& in) {
    std::size_t start = in.offset;
    std::uint8_t tag = QD_TRY_VALUE(in.byte());
    Entry entry{};
    if (tag == entry_tag_command) {
        // The command block is copied straight from the input rather than through take, so its
        // length is checked here first.
        if (in.remaining() < command::block_size) {
            // Every failure path resets the offset to start, which undoes even the consumed tag
            // byte. A failed decode therefore leaves the cursor where it began.
            in.offset = start;
            return Error::TruncatedRecord;
        }
        command::Block block;
        std::memcpy(block.data(), in.input.data() + in.offset, block.size());
        auto decoded = command::decode(block);
        if (!decoded.ok()) {
            in.offset = start;
            return decoded.error();
        }
        // The cursor advances only once the block has decoded.
        in.offset += block.size();
        entry = Entry::ofCommand(*decoded);
    } else if (tag == entry_tag_stop) {
        auto stop = decodeStop(in);
        if (!stop.ok()) {
            in.offset = start;
            return stop.error();
        }
        entry = Entry::ofStop(*stop);
    } else {
        in.offset = start;
        return Error::InvalidEntryTag;
    }
    QD_ASSERT(in.offset - start == entrySize(entry));
    return entry;
}

// The fixed parts are promise 1 + 16, accept 1 + 16 + 8, commit 1 + 8 and trim_anchor 1 + 8 + 8 +
// 32. These are the values in fixed_write_size, indexed by tag.
std::size_t writeSize(const Write& write) {
    switch (write.kind) {
    case protocol::WriteKind::promise:
        return 17;
    case protocol::WriteKind::accept:
        return 25 + entrySize(write.accept.value);
    case protocol::WriteKind::commit:
        return 9 + entrySize(write.commit.value);
    case protocol::WriteKind::trim_anchor:
        return 49;
    }
    QD_PANIC("types: unknown write kind");
}

void encodeWrite(const Write& write, Cursor& out) {
    std::size_t start = out.offset;
    // The tag byte is the numeric WriteKind. decodeWrite indexes fixed_write_size with it, which
    // relies on the kinds being 0 to 3.
    out.byte(static_cast<std::uint8_t>(write.kind));
    switch (write.kind) {
    case protocol::WriteKind::promise:
        encodeBallot(write.promise, out);
        break;
    case protocol::WriteKind::accept:
        encodeBallot(write.accept.ballot, out);
        out.int_(write.accept.slot);
        encodeEntry(write.accept.value, out);
        break;
    case protocol::WriteKind::commit:
        out.int_(write.commit.slot);
        encodeEntry(write.commit.value, out);
        break;
    case protocol::WriteKind::trim_anchor:
        out.int_(write.trim_anchor.trim_id);
        out.int_(write.trim_anchor.chosen_trim_slot);
        out.bytes(write.trim_anchor.history_hash);
        break;
    default:
        QD_PANIC("types: unknown write kind");
    }
    QD_ASSERT(out.offset - start == writeSize(write));
    QD_ASSERT(out.offset - start <= max_write_size);
}

Result<Write> decodeWrite(std::span<const std::uint8_t> payload) {
    ReadCursor in(payload);
    // This check comes before byte(), so value() cannot fail.
    if (payload.empty()) return Error::TruncatedRecord;
    std::uint8_t tag = in.byte().value();
    // The range check comes before the table lookup. An unknown tag reports InvalidWriteTag even
    // when the payload is also too short.
    if (tag > static_cast<std::uint8_t>(protocol::WriteKind::trim_anchor)) return Error::InvalidWriteTag;
    // After this check every fixed field's value() call succeeds, and only an accept's or commit's
    // entry can still run short. Example: a 20-byte accept payload fails here, before any field is
    // read.
    if (payload.size() < fixed_write_size[tag]) return Error::TruncatedRecord;
    Write write;
    switch (static_cast<protocol::WriteKind>(tag)) {
    case protocol::WriteKind::promise:
        write = Write::ofPromise(decodeBallot(in).value());
        break;
    case protocol::WriteKind::accept: {
        auto ballot = decodeBallot(in).value();
        auto slot = in.int_<std::uint64_t>().value();
        auto entry = QD_TRY_VALUE(decodeEntry(in));
        write = Write::ofAccept(entry, ballot, slot);
        break;
    }
    case protocol::WriteKind::commit: {
        auto slot = in.int_<std::uint64_t>().value();
        auto entry = QD_TRY_VALUE(decodeEntry(in));
        write = Write::ofCommit(entry, slot);
        break;
    }
    case protocol::WriteKind::trim_anchor: {
        protocol::TrimAnchor anchor;
        anchor.trim_id = in.int_<std::uint64_t>().value();
        anchor.chosen_trim_slot = in.int_<std::uint64_t>().value();
        anchor.history_hash = readHash(in).value();
        write = Write::ofTrimAnchor(anchor);
        break;
    }
    }
    // A complete value followed by extra bytes is reported as TruncatedRecord.
    if (in.remaining() != 0) return Error::TruncatedRecord;
    // The cursor starts at offset 0 of the payload, so the final offset is the record's whole
    // length.
    QD_ASSERT(in.offset == writeSize(write));
    return write;
}

} // namespace quend::types
