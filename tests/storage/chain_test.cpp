/*
 * Pins down the batch chain hashes by rebuilding their inputs with ByteBuilder. genesisChain is
 * the SHA-256 of a fixed tag and the database id. chainStep is the SHA-256 of another tag, the
 * base hash and the batch's covered fields in a set order. chainValid accepts a batch only when
 * its result hash equals chainStep over its own base, so each batch's result serves as the next
 * one's base.
 */
#include "storage/chain.h"

#include <gtest/gtest.h>

#include "codec/digest.h"
#include "support/byte_builder.h"

namespace quend::chain {
namespace {

using support::ByteBuilder;
using support::hashOf;

constexpr U128 db_id = (U128(0x1111222233334444) << 64) | 0x5555666677778888;

// A first batch whose base is the genesis of db_id; its result is set last, after every covered
// field, so chainValid holds for it.
command::TransactionBatch sampleBatch() {
    command::TransactionBatch b{};
    b.database_id = db_id;
    b.batch_id = (U128(0xdeadbeef) << 64) | 0xfeedface;
    b.base_data_slot = 41;
    b.payload_bytes = 4708;
    b.transaction_count = 1;
    b.frame_count = 1;
    b.base_chain_hash = genesisChain(db_id);
    b.payload_hash = hashOf(0x30);
    b.result_chain_hash = chainStep(b.base_chain_hash, b);
    return b;
}

TEST(Chain, GenesisIsTheTaggedDigestOfTheDatabaseId) {
    ByteBuilder in;
    in.text("quendalog chain genesis v1").u128(db_id);
    // 26 is the length of the tag text, written without a terminator, followed by the 16-byte id:
    // 42 bytes are hashed.
    ASSERT_EQ(in.size(), 26u + 16);
    EXPECT_EQ(genesisChain(db_id), digest::sha256(in.bytes));
    EXPECT_NE(genesisChain(db_id), genesisChain(db_id + 1));
}

TEST(Chain, StepHashesTheTagTheBaseAndTheBatchFieldsInOrder) {
    auto b = sampleBatch();
    ByteBuilder in;
    in.text("quendalog batch chain 1").raw(b.base_chain_hash).u128(b.database_id).u128(b.batch_id);
    in.u64(b.base_data_slot)
        .raw(b.payload_hash)
        .u64(b.payload_bytes)
        .u32(b.transaction_count)
        .u32(b.frame_count);
    // 23 tag bytes, a 32-byte base hash, two 16-byte ids, an 8-byte slot, a 32-byte payload hash,
    // an 8-byte size and two 4-byte counts make 143 bytes; result_chain_hash is not among them.
    ASSERT_EQ(in.size(), 23u + 32 + 16 + 16 + 8 + 32 + 8 + 4 + 4);
    EXPECT_EQ(chainStep(b.base_chain_hash, b), digest::sha256(in.bytes));
}

// Every field the step covers changes it; the result hash itself does not.
TEST(Chain, EachCoveredFieldChangesTheStep) {
    auto base = sampleBatch();
    auto original = chainStep(base.base_chain_hash, base);
    struct Case {
        const char* field;
        void (*change)(command::TransactionBatch&);
        bool changes;
    };
    // Each change is a single bit or a single step; batch_id flips bit 100, in its high 64 bits,
    // so the upper half is shown to be covered too.
    Case cases[] = {
        {"database_id", [](command::TransactionBatch& b) { b.database_id ^= 1; }, true},
        {"batch_id", [](command::TransactionBatch& b) { b.batch_id ^= U128(1) << 100; }, true},
        {"base_data_slot", [](command::TransactionBatch& b) { b.base_data_slot++; }, true},
        {"payload_hash", [](command::TransactionBatch& b) { b.payload_hash[31] ^= 1; }, true},
        {"payload_bytes", [](command::TransactionBatch& b) { b.payload_bytes++; }, true},
        {"transaction_count", [](command::TransactionBatch& b) { b.transaction_count++; }, true},
        {"frame_count", [](command::TransactionBatch& b) { b.frame_count++; }, true},
        {"result_chain_hash", [](command::TransactionBatch& b) { b.result_chain_hash[0] ^= 1; }, false},
    };
    for (auto& c : cases) {
        auto b = base;
        c.change(b);
        // The base hash comes from the unchanged batch, so only the one altered field decides
        // whether the step moves.
        EXPECT_EQ(chainStep(base.base_chain_hash, b) != original, c.changes) << c.field;
    }
}

TEST(Chain, ValidityChecksTheResultAgainstTheBatchsOwnBase) {
    auto b = sampleBatch();
    EXPECT_TRUE(chainValid(b));
    // A result computed over a different base hash.
    auto other = b;
    // other keeps its base but carries a result computed from a different base.
    other.result_chain_hash = chainStep(hashOf(0x99), b);
    EXPECT_FALSE(chainValid(other));
    auto moved = b;
    // moved keeps the genesis-based result but changes its base, so recomputing from the batch's
    // own base no longer matches.
    moved.base_chain_hash = hashOf(0x99);
    EXPECT_FALSE(chainValid(moved));
    // Chained batches: each result is the next base.
    auto next = b;
    // next starts from b's result at a later slot, and its fresh result must differ from b's.
    next.base_chain_hash = b.result_chain_hash;
    next.base_data_slot = 42;
    next.result_chain_hash = chainStep(next.base_chain_hash, next);
    EXPECT_TRUE(chainValid(next));
    EXPECT_NE(next.result_chain_hash, b.result_chain_hash);
}

} // namespace
} // namespace quend::chain
