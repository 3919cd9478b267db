/*
 * Checks the block encoding of each command kind against hand-built golden blocks. Each case pairs
 * a command with its expected bytes and the offset where its zero padding starts. The tests encode
 * and compare, decode and re-encode, set each padding byte to see it refused, and feed bad tags
 * and a bad trim policy to see which error decode reports.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "paxos/src/command.h"

namespace quend::command {
namespace {

// Hand-built blocks: each field placed at its offset, little-endian.
struct Golden {
    Block bytes{};
    void u8(std::size_t at, std::uint8_t v) { bytes[at] = v; }
    // Writes the low `width` bytes of v, least significant first: v = 0x0102 with width 2 puts
    // 0x02 at `at` and 0x01 at `at + 1`. The 128-bit parameter lets the same helper fill the
    // 16-byte ids.
    void le(std::size_t at, unsigned __int128 v, std::size_t width) {
        for (std::size_t i = 0; i < width; i++)
            bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void hash(std::size_t at, const Hash& h) { std::memcpy(&bytes[at], h.data(), h.size()); }
};

// Byte i is seed + i, wrapping past 255, so hashes built from different seeds differ at every
// position.
Hash filledHash(std::uint8_t seed) {
    Hash h;
    for (std::size_t i = 0; i < h.size(); i++)
        h[i] = static_cast<std::uint8_t>(seed + i);
    return h;
}

// All sixteen bytes differ, so a wrong byte order in either 64-bit half changes the encoding.
constexpr U128 big128 = (static_cast<U128>(0x0102030405060708ull) << 64) | 0x090a0b0c0d0e0f10ull;

struct Case {
    const char* name;
    Command command;
    Golden golden;
    // First byte after the kind's last field; every byte from here to block_size must stay zero.
    std::size_t first_padding;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    {
        Golden g;
        out.push_back({"noop", Command::noop(), g, 1});
    }
    {
        TransactionBatch b{big128,      big128 + 1,    0x1122334455667788ull, 0x99ull,         7,
                           0xabcdef01u, filledHash(1), filledHash(0x40),      filledHash(0x80)};
        Golden g;
        g.u8(0, 1);
        g.le(1, b.database_id, 16);
        g.le(17, b.batch_id, 16);
        g.le(33, b.base_data_slot, 8);
        g.hash(41, b.base_chain_hash);
        g.hash(73, b.result_chain_hash);
        g.hash(105, b.payload_hash);
        g.le(137, b.payload_bytes, 8);
        g.le(145, b.transaction_count, 4);
        g.le(149, b.frame_count, 4);
        // The field widths add up to the padding offset: 1 + 16 + 16 + 8 + 3 × 32 + 8 + 4 + 4 =
        // 153.
        out.push_back({"transaction_batch", Command::ofBatch(b), g, 153});
    }
    {
        Golden g;
        g.u8(0, 2);
        g.le(1, big128, 16);
        out.push_back({"read_barrier", Command::ofReadBarrier({big128}), g, 17});
    }
    {
        TrimRecord t{0x0807060504030201ull, 0x1112131415161718ull, filledHash(9), 0};
        Golden g;
        g.u8(0, 3);
        g.le(1, t.through_slot, 8);
        g.hash(9, t.history_hash);
        g.le(41, t.configuration_id, 8);
        g.u8(49, 0);
        // Byte 49 is the trim's policy byte, so the trim block ends at 50.
        out.push_back({"trim", Command::ofTrim(t), g, 50});
    }
    {
        TransferLease l{0xa1a2a3a4a5a6a7a8ull, 0xb1b2ull,   0xc1c2c3ull,
                        0xd1d2d3d4u,           0xe1e2e3e4u, filledHash(0x21)};
        Golden g;
        g.u8(0, 4);
        g.le(1, l.lease_id, 8);
        g.le(9, l.receiver_id, 4);
        g.le(13, l.base_slot, 8);
        g.hash(21, l.base_history_hash);
        g.le(53, l.configuration_id, 8);
        g.le(61, l.expires_after_leader_ticks, 4);
        out.push_back({"transfer_lease", Command::ofTransferLease(l), g, 65});
    }
    {
        Golden g;
        g.u8(0, 5);
        g.le(1, 0xfeedfacecafebeefull, 8);
        out.push_back({"lease_complete", Command::ofLeaseComplete({0xfeedfacecafebeefull}), g, 9});
    }
    return out;
}

TEST(Command, EveryKindEncodesAtItsOffsetsAndRoundTrips) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.command), c.golden.bytes);
        auto decoded = decode(c.golden.bytes);
        // ASSERT ends the test here, so a failed result is never dereferenced below.
        ASSERT_TRUE(decoded.ok()) << errorName(decoded.error());
        EXPECT_EQ(*decoded, c.command);
        EXPECT_EQ(encode(*decoded), c.golden.bytes);
    }
}

TEST(Command, AnyPaddingByteIsNonCanonical) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // Each padding byte is changed on its own, and streaming i names any offset that was not
        // refused.
        for (std::size_t i = c.first_padding; i < block_size; i++) {
            Block b = c.golden.bytes;
            b[i] = 0x01;
            auto decoded = decode(b);
            ASSERT_FALSE(decoded.ok()) << i;
            EXPECT_EQ(decoded.error(), Error::NonCanonicalPadding) << i;
        }
    }
}

TEST(Command, RefusesUnknownTagsAndPolicies) {
    struct Bad {
        const char* name;
        std::size_t at;
        std::uint8_t value;
        Error error;
    };
    Bad bads[] = {
        {"tag 6", 0, 6, Error::InvalidTag},
        {"tag 255", 0, 255, Error::InvalidTag},
    };
    for (const auto& bad : bads) {
        SCOPED_TRACE(bad.name);
        Block b{};
        // All other bytes stay zero, so the tag is the only thing wrong.
        b[bad.at] = bad.value;
        EXPECT_EQ(decode(b).error(), bad.error);
    }
    // A trim with policy 1 is refused even though everything else is well formed.
    Block trim = encode(Command::ofTrim({1, 1, filledHash(3), 0}));
    trim[49] = 1;
    EXPECT_EQ(decode(trim).error(), Error::InvalidPolicy);
    // The policy is checked before the padding.
    trim[152] = 1;
    // Byte 152 lies in the trim's padding, which starts at 50, so this block now breaks both
    // rules.
    EXPECT_EQ(decode(trim).error(), Error::InvalidPolicy);
}

TEST(Command, EqualityLooksOnlyAtTheKindsFields) {
    EXPECT_EQ(Command::noop(), Command::noop());
    // Only the kind tells these apart: the read barrier and the lease completion below carry the
    // same number 1 and still compare unequal.
    EXPECT_NE(Command::noop(), Command::ofLeaseComplete({0}));
    EXPECT_NE(Command::ofLeaseComplete({1}), Command::ofLeaseComplete({2}));
    EXPECT_NE(Command::ofReadBarrier({1}), Command::ofLeaseComplete({1}));
}

} // namespace
} // namespace quend::command
