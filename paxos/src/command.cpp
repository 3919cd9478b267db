// The fixed 153-byte command block: writer and reader.
//
// The block is written and read through a fixed writer and reader over the
// block's bytes; the padding check runs after the kind's fields, so that an
// unknown tag or a bad trim policy is reported before the padding.
#include "paxos/src/command.h"

#include <cstring>

#include "paxos/src/types.h"

namespace quend::command {
namespace {

// Writes one block; the block starts zeroed, so the padding is written by
// not writing it.
struct FixedWriter {
    // The block is declared before the cursor so that it is zeroed first and the cursor binds to a
    // fully built block; swapping the two members would bind the cursor to the block before it is
    // initialized.
    Block block{};
    types::Cursor cursor{block};

    // A hash goes out as its raw bytes, with no length prefix, so the reader must take exactly
    // h.size() bytes back.
    void hash(const Hash& h) { cursor.bytes(h); }
};

// Reads one block. Reads never fail: the block always has 153 bytes and no
// layout reaches its end.
struct FixedReader {
    // The reference must stay declared before the cursor, for the same reason as in FixedWriter.
    const Block& block;
    types::ReadCursor cursor{block};

    // The integer width comes only from T, so each decode call must name the same type the
    // matching field has at encode time.
    template <class T> T int_() { return cursor.int_<T>().value(); }
    std::uint8_t byte() { return cursor.byte().value(); }
    Hash hash() {
        Hash h;
        // take() hands back a view of h.size() bytes, which is then copied into a fresh Hash.
        auto bytes = cursor.take(h.size()).value();
        std::memcpy(h.data(), bytes.data(), h.size());
        return h;
    }
};

// The first padding byte of each kind, indexed by tag.
constexpr std::array<std::size_t, 6> first_padding = {1, 153, 17, 50, 65, 9};

} // namespace

// Every factory value-initializes with {}, so every member other than the chosen kind's stays
// zero.
Command Command::noop() {
    Command c{};
    c.kind = Kind::noop;
    return c;
}

Command Command::ofBatch(const TransactionBatch& batch) {
    Command c{};
    c.kind = Kind::transaction_batch;
    c.transaction_batch = batch;
    return c;
}

Command Command::ofReadBarrier(const ReadBarrier& barrier) {
    Command c{};
    c.kind = Kind::read_barrier;
    c.read_barrier = barrier;
    return c;
}

Command Command::ofTrim(const TrimRecord& trim) {
    Command c{};
    c.kind = Kind::trim;
    c.trim = trim;
    return c;
}

Command Command::ofTransferLease(const TransferLease& lease) {
    Command c{};
    c.kind = Kind::transfer_lease;
    c.transfer_lease = lease;
    return c;
}

Command Command::ofLeaseComplete(const LeaseComplete& complete) {
    Command c{};
    c.kind = Kind::lease_complete;
    c.lease_complete = complete;
    return c;
}

// Only the member selected by kind is compared, so data in the other members never affects
// equality.
bool Command::operator==(const Command& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
    case Kind::noop:
        return true;
    case Kind::transaction_batch:
        return transaction_batch == other.transaction_batch;
    case Kind::read_barrier:
        return read_barrier == other.read_barrier;
    case Kind::trim:
        return trim == other.trim;
    case Kind::transfer_lease:
        return transfer_lease == other.transfer_lease;
    case Kind::lease_complete:
        return lease_complete == other.lease_complete;
    }
    // Reached only when kind holds a value outside the named enumerators.
    QD_PANIC("command: unknown kind");
}

Block encode(const Command& command) {
    FixedWriter w;
    auto& c = w.cursor;
    // The tag always takes byte 0; each kind's fields follow in a fixed order that decode must
    // mirror field for field.
    c.byte(static_cast<std::uint8_t>(command.kind));
    switch (command.kind) {
    case Kind::noop:
        break;
    case Kind::transaction_batch: {
        const auto& b = command.transaction_batch;
        c.int_(b.database_id);
        c.int_(b.batch_id);
        c.int_(b.base_data_slot);
        w.hash(b.base_chain_hash);
        w.hash(b.result_chain_hash);
        w.hash(b.payload_hash);
        c.int_(b.payload_bytes);
        c.int_(b.transaction_count);
        c.int_(b.frame_count);
        break;
    }
    case Kind::read_barrier:
        c.int_(command.read_barrier.nonce);
        break;
    case Kind::trim: {
        const auto& t = command.trim;
        // Only policy 0 is encodable, matching decode's InvalidPolicy check, so encode never emits
        // a block that decode refuses.
        QD_ASSERT(t.policy == 0);
        c.int_(t.through_slot);
        w.hash(t.history_hash);
        c.int_(t.configuration_id);
        c.byte(t.policy);
        break;
    }
    case Kind::transfer_lease: {
        const auto& l = command.transfer_lease;
        c.int_(l.lease_id);
        c.int_(l.receiver_id);
        c.int_(l.base_slot);
        w.hash(l.base_history_hash);
        c.int_(l.configuration_id);
        c.int_(l.expires_after_leader_ticks);
        break;
    }
    case Kind::lease_complete:
        c.int_(command.lease_complete.lease_id);
        break;
    default:
        QD_PANIC("command: unknown kind");
    }
    // Catches a layout change whose end offset no longer matches first_padding; for example,
    // lease_complete is one tag byte plus an eight-byte lease_id, so it must end at 9.
    QD_ASSERT(c.offset == first_padding[static_cast<std::size_t>(command.kind)]);
    return w.block;
}

Result<Command> decode(const Block& block) {
    FixedReader r{block};
    std::uint8_t tag = r.byte();
    // Tags above lease_complete are rejected before any field is read; this check relies on the
    // kinds being numbered from zero with lease_complete as the highest.
    if (tag > static_cast<std::uint8_t>(Kind::lease_complete)) return Error::InvalidTag;
    Command command{};
    command.kind = static_cast<Kind>(tag);
    switch (command.kind) {
    case Kind::noop:
        break;
    case Kind::transaction_batch: {
        auto& b = command.transaction_batch;
        b.database_id = r.int_<U128>();
        b.batch_id = r.int_<U128>();
        b.base_data_slot = r.int_<std::uint64_t>();
        b.base_chain_hash = r.hash();
        b.result_chain_hash = r.hash();
        b.payload_hash = r.hash();
        b.payload_bytes = r.int_<std::uint64_t>();
        b.transaction_count = r.int_<std::uint32_t>();
        b.frame_count = r.int_<std::uint32_t>();
        break;
    }
    case Kind::read_barrier:
        command.read_barrier.nonce = r.int_<U128>();
        break;
    case Kind::trim: {
        auto& t = command.trim;
        t.through_slot = r.int_<std::uint64_t>();
        t.history_hash = r.hash();
        t.configuration_id = r.int_<std::uint64_t>();
        t.policy = r.byte();
        // Returns before the padding scan, so a block with both a bad policy and dirty padding
        // reports InvalidPolicy.
        if (t.policy != 0) return Error::InvalidPolicy;
        break;
    }
    case Kind::transfer_lease: {
        auto& l = command.transfer_lease;
        l.lease_id = r.int_<std::uint64_t>();
        l.receiver_id = r.int_<std::uint32_t>();
        l.base_slot = r.int_<std::uint64_t>();
        l.base_history_hash = r.hash();
        l.configuration_id = r.int_<std::uint64_t>();
        l.expires_after_leader_ticks = r.int_<std::uint32_t>();
        break;
    }
    case Kind::lease_complete:
        command.lease_complete.lease_id = r.int_<std::uint64_t>();
        break;
    }
    QD_ASSERT(r.cursor.offset == first_padding[tag]);
    // Every byte after the last field must be zero. For noop that is every byte after the tag; for
    // a transaction batch, which ends at 153, the loop does not run.
    for (std::size_t i = r.cursor.offset; i < block_size; i++)
        if (block[i] != 0) return Error::NonCanonicalPadding;
    return command;
}

} // namespace quend::command
