/*
 * Pins the byte layouts of the history hashes: the genesis hash, the per-slot leaf and the step
 * that folds a leaf into the running hash. Each test rebuilds the expected SHA-256 input with
 * ByteBuilder and compares it with the library's result. Any change to field order, field width or
 * padding therefore fails here.
 */
#include "storage/history.h"

#include <gtest/gtest.h>

#include "codec/digest.h"
#include "paxos/src/command.h"
#include "paxos/src/types.h"
#include "support/byte_builder.h"

namespace quend::history {
namespace {

using support::ByteBuilder;
using support::hashOf;

constexpr U128 db_id = (U128(0x0f0e0d0c0b0a0908) << 64) | 0x0706050403020100;

// The field values are arbitrary; the leaf tail carries back the payload hash and result chain
// hash.
Entry batchEntry() {
    command::TransactionBatch b{};
    b.database_id = db_id;
    b.batch_id = 7;
    b.base_data_slot = 3;
    b.payload_bytes = 100;
    b.transaction_count = 1;
    b.frame_count = 2;
    b.base_chain_hash = hashOf(0x10);
    b.result_chain_hash = hashOf(0x20);
    b.payload_hash = hashOf(0x30);
    return Entry::ofCommand(command::Command::ofBatch(b));
}

Entry stopEntry() {
    std::uint32_t members[] = {1, 2, 3};
    std::uint8_t metadata[] = {9, 8, 7};
    return Entry::ofStop(replicated_log::StopSignType::make(5, members, metadata).value());
}

std::vector<std::uint8_t> encodedEntry(const Entry& e) {
    // Encodes into a buffer of the maximum entry size, then trims it to the bytes the cursor
    // wrote.
    std::vector<std::uint8_t> out(types::max_entry_size);
    types::Cursor c(out);
    types::encodeEntry(e, c);
    out.resize(c.offset);
    return out;
}

TEST(History, GenesisHashesNineteenBytes) {
    ByteBuilder in;
    in.u8(0x00).u8(0x01).u8(0x00).u128(db_id);
    // Three tag bytes followed by the 16-byte id.
    ASSERT_EQ(in.size(), 19u);
    EXPECT_EQ(genesis(db_id), digest::sha256(in.bytes));
}

TEST(History, NoopLeafHashesAZeroPaddedEntryAndSixtyFourZeros) {
    ByteBuilder in;
    // The two u64s follow leafHash's argument order, 4 then 12; the u8(0) is the noop's leaf kind,
    // and the 561 zero bytes that follow hold its whole encoded entry and padding.
    in.u8(1).u16(1).u128(db_id).u64(4).u64(12).u8(0);
    // 0x00 entry tag, 153 zero bytes of command block, 407 of padding.
    in.zeros(561).zeros(64);
    EXPECT_EQ(leafHash(db_id, 4, 12, Entry::noop()), digest::sha256(in.bytes));
}

TEST(History, LeafCarriesTheKindTheEntryAndTheBatchHashes) {
    struct Case {
        const char* what;
        Entry entry;
        std::uint8_t kind;
        bool batch;
    };
    Case cases[] = {
        {"batch", batchEntry(), 1, true},
        {"read barrier", Entry::ofCommand(command::Command::ofReadBarrier({0x1234})), 2, false},
        {"trim", Entry::ofCommand(command::Command::ofTrim({50, 2, hashOf(0x44), 0})), 3, false},
        {"transfer lease", Entry::ofCommand(command::Command::ofTransferLease({1, 2, 3, 4, 5, hashOf(1)})), 4,
         false},
        {"lease complete", Entry::ofCommand(command::Command::ofLeaseComplete({9})), 5, false},
        {"stop sign", stopEntry(), 6, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(std::uint8_t(leafKindOf(c.entry)), c.kind) << c.what;
        auto entry = encodedEntry(c.entry);
        ByteBuilder in;
        // The encoded entry is padded with zeros to 561 bytes, whatever its own length.
        in.u8(1).u16(1).u128(db_id).u64(2).u64(99).u8(c.kind).raw(entry).zeros(561 - entry.size());
        if (c.batch) {
            // A batch leaf ends with its payload hash and then its result chain hash; the base
            // chain hash is left out.
            in.raw(hashOf(0x30)).raw(hashOf(0x20));
        } else {
            in.zeros(64);
        }
        // 1+2+16+8+8+1+561+64 comes to 661 bytes for every kind.
        ASSERT_EQ(in.size(), 1u + 2 + 16 + 8 + 8 + 1 + 561 + 64) << c.what;
        EXPECT_EQ(leafHash(db_id, 2, 99, c.entry), digest::sha256(in.bytes)) << c.what;
    }
}

TEST(History, StepAndAdvanceFoldLeavesIntoTheRunningHash) {
    Hash prev = genesis(db_id);
    Hash leaf = leafHash(db_id, 1, 1, batchEntry());
    ByteBuilder in;
    // Tag 2, then the previous hash, then the leaf.
    in.u8(2).raw(prev).raw(leaf);
    EXPECT_EQ(step(prev, leaf), digest::sha256(in.bytes));
    EXPECT_EQ(advance(prev, db_id, 1, 1, batchEntry()), step(prev, leaf));
    // The slot, the configuration and the order of entries all count.
    EXPECT_NE(advance(prev, db_id, 1, 2, batchEntry()), advance(prev, db_id, 1, 1, batchEntry()));
    EXPECT_NE(advance(prev, db_id, 2, 1, batchEntry()), advance(prev, db_id, 1, 1, batchEntry()));
    // The same two entries in swapped slots must give different hashes.
    Hash ab = advance(advance(prev, db_id, 1, 1, Entry::noop()), db_id, 1, 2, batchEntry());
    Hash ba = advance(advance(prev, db_id, 1, 1, batchEntry()), db_id, 1, 2, Entry::noop());
    EXPECT_NE(ab, ba);
}

} // namespace
} // namespace quend::history
