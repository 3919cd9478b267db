/*
 * Tests the binary codec: a writing `Cursor` and a `ReadCursor` for little-endian integers, the
 * exact byte layout of ballots, entries and writes, the error that each kind of malformed input
 * reports, and a long fuzz loop. The expected bytes are built field by field with `le` and
 * compared with what the encoders produce. `encodedEntry` and `encodedWrite` encode into a buffer
 * of the largest size and then shrink it to the cursor's offset, so every size checked is exactly
 * what the encoder wrote. Each encoding is also decoded again and compared with the value it came
 * from.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "paxos/src/types.h"

namespace quend::types {
namespace {

using Bytes = std::vector<std::uint8_t>;
using replicated_log::EntryType;
using replicated_log::StopSignType;

// Appends the low `width` bytes of `v`, least significant first: v = 0x0102 with width 2 gives 02
// 01. The 128-bit parameter lets one helper serve every width up to 16.
void le(Bytes& out, unsigned __int128 v, std::size_t width) {
    for (std::size_t i = 0; i < width; i++)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The buffer must be large enough for any entry, because writing past a cursor's buffer stops the
// process (see the death test).
Bytes encodedEntry(const Entry& e) {
    Bytes out(max_entry_size);
    Cursor c(out);
    encodeEntry(e, c);
    out.resize(c.offset);
    return out;
}

Bytes encodedWrite(const Write& w) {
    Bytes out(max_write_size);
    Cursor c(out);
    encodeWrite(w, c);
    out.resize(c.offset);
    return out;
}

// Member ids are 100 + 7i (100, 107, 114, ...): distinct and never 0. Metadata bytes follow
// i*31+5, so they are not all zero. The malformed cases show the decoder's limits: 1 to 9 members
// and at most 512 bytes of metadata.
StopSignType stopSign(std::uint64_t config, std::uint32_t members, std::size_t metadata) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < members; i++)
        ids.push_back(100 + i * 7);
    Bytes meta(metadata);
    for (std::size_t i = 0; i < metadata; i++)
        meta[i] = static_cast<std::uint8_t>(i * 31 + 5);
    return StopSignType::make(config, ids, meta).value();
}

// The stop sign's bytes, placed field by field.
Bytes goldenStop(const StopSignType& s) {
    // Tag 1 marks a stop entry, where tag 0 marks a command. One member with no metadata comes to
    // 1 + 8 + 2 + 4 + 2 = 17 bytes.
    Bytes out{1};
    le(out, s.configuration_id, 8);
    le(out, s.member_count, 2);
    for (auto id : s.membersSlice())
        le(out, id, 4);
    le(out, s.metadata_count, 2);
    for (auto b : s.metadataSlice())
        out.push_back(b);
    return out;
}

// Writes 1 + 2 + 4 + 8 + 2 + 16 = 33 bytes. The int16 -2 is stored as fe ff. The 128-bit value is
// 0x22, then fourteen zero bytes, then 0x11.
TEST(Cursor, WritesLittleEndianIntegersOfEveryWidth) {
    Bytes buf(64);
    Cursor c(buf);
    c.byte(0xab);
    c.int_(std::uint16_t{0x0102});
    c.int_(std::uint32_t{0x03040506});
    c.int_(std::uint64_t{0x0708090a0b0c0d0eull});
    c.int_(std::int16_t{-2});
    c.int_((static_cast<unsigned __int128>(0x11) << 120) | 0x22);
    Bytes expect = {0xab, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d,
                    0x0c, 0x0b, 0x0a, 0x09, 0x08, 0x07, 0xfe, 0xff};
    expect.push_back(0x22);
    expect.insert(expect.end(), 14, 0);
    expect.push_back(0x11);
    ASSERT_EQ(c.offset, expect.size());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.offset), expect);

    // Reading the same widths back in order must use up all 33 bytes and leave nothing over.
    ReadCursor r{std::span<const std::uint8_t>(expect)};
    EXPECT_EQ(*r.byte(), 0xab);
    EXPECT_EQ(*r.int_<std::uint16_t>(), 0x0102);
    EXPECT_EQ(*r.int_<std::uint32_t>(), 0x03040506u);
    EXPECT_EQ(*r.int_<std::uint64_t>(), 0x0708090a0b0c0d0eull);
    EXPECT_EQ(*r.int_<std::int16_t>(), -2);
    EXPECT_EQ(*r.int_<unsigned __int128>(), (static_cast<unsigned __int128>(0x11) << 120) | 0x22);
    EXPECT_EQ(r.remaining(), 0u);
}

// A read that fails moves nothing: after the failed 4-byte read and the failed 3-byte take, the
// offset is still 1, so a 2-byte take then succeeds.
TEST(Cursor, ReadPastTheEndFailsAndKeepsTheOffset) {
    Bytes three = {1, 2, 3};
    ReadCursor r{std::span<const std::uint8_t>(three)};
    ASSERT_TRUE(r.byte().ok());
    EXPECT_EQ(r.int_<std::uint32_t>().error(), Error::TruncatedRecord);
    EXPECT_EQ(r.take(3).error(), Error::TruncatedRecord);
    EXPECT_EQ(r.offset, 1u);
    auto two = r.take(2);
    ASSERT_TRUE(two.ok());
    // The pointer comparison shows that `take` returns a view into the caller's buffer.
    EXPECT_EQ(two->data(), three.data() + 1);
    EXPECT_EQ(r.byte().error(), Error::TruncatedRecord);
}

// A 4-byte write into a 3-byte buffer must trip the cursor's size assertion. The regex escapes the
// dots and parentheses in its text.
TEST(CursorDeathTest, WritingPastTheBufferStops) {
    EXPECT_DEATH(
        {
            Bytes buf(3);
            Cursor c(buf);
            c.int_(std::uint32_t{1});
        },
        "assertion failed: buffer\\.size\\(\\) - offset >= sizeof\\(T\\)");
}

// A ballot is round (8 bytes), priority (4) and node (4), 16 bytes in all. Cutting it to 15 must
// report `TruncatedRecord`.
TEST(Codec, BallotIsSixteenBytes) {
    protocol::Ballot b{0x0102030405060708ull, 0x0a0b0c0du, 0x11121314u};
    Bytes buf(ballot_size);
    Cursor c(buf);
    encodeBallot(b, c);
    Bytes expect;
    le(expect, b.round, 8);
    le(expect, b.priority, 4);
    le(expect, b.node, 4);
    EXPECT_EQ(buf, expect);
    ReadCursor r{std::span<const std::uint8_t>(buf)};
    EXPECT_EQ(*decodeBallot(r), b);
    ReadCursor shorter{std::span<const std::uint8_t>(buf).first(15)};
    EXPECT_EQ(decodeBallot(shorter).error(), Error::TruncatedRecord);
}

// A command entry is 154 bytes: a tag byte and a 153-byte block. A stop entry with 9 members and
// 512 metadata bytes is 1 + 8 + 2 + 36 + 2 + 512 = 561 bytes, the largest entry and so
// `max_entry_size`.
TEST(Codec, EntriesEncodeToTheirExactSizes) {
    struct Case {
        const char* name;
        Entry entry;
        std::size_t size;
    };
    Case cases[] = {
        {"command", EntryType::ofCommand(command::Command::ofLeaseComplete({7})), 154},
        {"stop 1 member, no metadata", EntryType::ofStop(stopSign(2, 1, 0)), 17},
        {"stop 1 member, 512 bytes", EntryType::ofStop(stopSign(3, 1, 512)), 529},
        {"stop 9 members, no metadata", EntryType::ofStop(stopSign(4, 9, 0)), 49},
        {"stop 9 members, 512 bytes", EntryType::ofStop(stopSign(5, 9, 512)), 561},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expect;
        if (c.entry.isStop()) {
            expect = goldenStop(c.entry.stop);
        } else {
            expect.push_back(0);
            auto block = command::encode(c.entry.command);
            expect.insert(expect.end(), block.begin(), block.end());
        }
        ASSERT_EQ(expect.size(), c.size);
        Bytes got = encodedEntry(c.entry);
        EXPECT_EQ(got, expect);
        EXPECT_EQ(entrySize(c.entry), c.size);
        ReadCursor r{std::span<const std::uint8_t>(got)};
        auto decoded = decodeEntry(r);
        ASSERT_TRUE(decoded.ok()) << errorName(decoded.error());
        EXPECT_EQ(*decoded, c.entry);
        // The decoder must consume exactly the entry's bytes and no more.
        EXPECT_EQ(r.offset, c.size);
    }
    EXPECT_EQ(encodedEntry(EntryType::ofStop(stopSign(5, 9, 512))).size(), max_entry_size);
}

TEST(Codec, NoopEntryIsTagZeroAndZeroBlock) {
    Bytes noop = encodedEntry(EntryType::noop());
    EXPECT_EQ(noop, Bytes(154, 0));
}

// The expected write sizes: a promise is tag plus ballot (17); an accept is tag, ballot, 8-byte
// slot and entry (1 + 16 + 8 + 561 = 586); a commit is tag, slot and entry (9 + 154); a trim
// anchor is tag, two u64s and a 32-byte hash (49).
TEST(Codec, EveryWriteKindEncodesAtItsOffsets) {
    protocol::Ballot ballot{0x1020304050607080ull, 0xaabbccddu, 0x01020304u};
    Entry largest = EntryType::ofStop(stopSign(77, 9, 512));
    Entry cmd = EntryType::ofCommand(command::Command::ofReadBarrier({99}));
    // Every hash byte differs (0xf0 counting down), so a reversed or shifted copy of the hash
    // would not match.
    protocol::TrimAnchor anchor{0x55ull, 0x66ull, {}};
    for (std::size_t i = 0; i < 32; i++)
        anchor.history_hash[i] = static_cast<std::uint8_t>(0xf0 - i);

    struct Case {
        const char* name;
        Write write;
        Bytes golden;
    };
    auto bytesOf = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto ballotBytes = [&] {
        Bytes b;
        le(b, ballot.round, 8);
        le(b, ballot.priority, 4);
        le(b, ballot.node, 4);
        return b;
    }();
    auto u64 = [](std::uint64_t v) {
        Bytes b;
        le(b, v, 8);
        return b;
    };
    Case cases[] = {
        {"promise", Write::ofPromise(ballot), bytesOf({{0}, ballotBytes})},
        {"accept of the largest entry", Write::ofAccept(largest, ballot, 0x0102030405060708ull),
         bytesOf({{1}, ballotBytes, u64(0x0102030405060708ull), encodedEntry(largest)})},
        {"commit", Write::ofCommit(cmd, 42), bytesOf({{2}, u64(42), encodedEntry(cmd)})},
        {"trim_anchor", Write::ofTrimAnchor(anchor),
         bytesOf({{3}, u64(0x55), u64(0x66), Bytes(anchor.history_hash.begin(), anchor.history_hash.end())})},
    };
    std::size_t sizes[] = {17, 586, 9 + 154, 49};
    for (std::size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.golden.size(), sizes[i]);
        Bytes got = encodedWrite(c.write);
        EXPECT_EQ(got, c.golden);
        EXPECT_EQ(writeSize(c.write), sizes[i]);
        auto decoded = decodeWrite(got);
        ASSERT_TRUE(decoded.ok()) << errorName(decoded.error());
        EXPECT_TRUE(*decoded == c.write);
    }
}

// Each case damages one field of a valid payload, or gives a bare length, and expects the error of
// the first check that fails. A payload that is too long also reports `TruncatedRecord`, as the
// 18-byte promise and the commit with a byte left over show.
TEST(Codec, MalformedInputReportsTheFirstFailingCheck) {
    Bytes noop_commit = encodedWrite(Write::ofCommit(EntryType::noop(), 1));
    Bytes trim_commit =
        encodedWrite(Write::ofCommit(EntryType::ofCommand(command::Command::ofTrim({1, 1, {}, 0})), 1));
    Bytes stop_commit = encodedWrite(Write::ofCommit(EntryType::ofStop(stopSign(2, 3, 4)), 1));
    // In a commit write the entry starts at 9; in a stop sign the members at
    // 9 + 11 and the metadata count after them.
    constexpr std::size_t entry_at = 9;
    constexpr std::size_t members_at = entry_at + 11;

    struct Case {
        const char* name;
        Bytes payload;
        Error error;
    };
    auto edit = [](Bytes b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    auto cut = [](Bytes b, std::size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    auto add = [](Bytes b) {
        b.push_back(0);
        return b;
    };
    auto le16 = [](Bytes b, std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
        return b;
    };
    // In a stop commit with 3 members, the member count is at 9 + 9, the members start at 20, and
    // the metadata count sits 12 bytes later. `entry_at + 1 + 152` is the last byte of a noop's
    // block.
    Case cases[] = {
        {"empty payload", {}, Error::TruncatedRecord},
        {"write tag 4", {4}, Error::InvalidWriteTag},
        {"write tag 4 with a body", Bytes(40, 4), Error::InvalidWriteTag},
        {"promise of 16 bytes", Bytes(16, 0), Error::TruncatedRecord},
        {"promise of 18 bytes", Bytes(18, 0), Error::TruncatedRecord},
        {"accept of 24 bytes", edit(Bytes(24, 0), 0, 1), Error::TruncatedRecord},
        {"trim_anchor of 48 bytes", edit(Bytes(48, 0), 0, 3), Error::TruncatedRecord},
        {"trim_anchor of 50 bytes", edit(Bytes(50, 0), 0, 3), Error::TruncatedRecord},
        {"commit of 8 bytes", edit(Bytes(8, 0), 0, 2), Error::TruncatedRecord},
        {"commit without its entry", edit(Bytes(9, 0), 0, 2), Error::TruncatedRecord},
        {"commit entry cut one byte short", cut(noop_commit, 1), Error::TruncatedRecord},
        {"commit with a byte left over", add(noop_commit), Error::TruncatedRecord},
        {"entry tag 2", edit(noop_commit, entry_at, 2), Error::InvalidEntryTag},
        {"command tag 6", edit(noop_commit, entry_at + 1, 6), Error::InvalidTag},
        {"noop with a padding byte", edit(noop_commit, entry_at + 1 + 152, 1), Error::NonCanonicalPadding},
        {"trim policy 1", edit(trim_commit, entry_at + 1 + 49, 1), Error::InvalidPolicy},
        {"stop cut short", cut(stop_commit, 1), Error::TruncatedRecord},
        {"stop with 0 members", le16(stop_commit, entry_at + 9, 0), Error::InvalidStopSign},
        {"stop with 10 members", le16(stop_commit, entry_at + 9, 10), Error::InvalidStopSign},
        {"stop with 513 bytes of metadata", le16(stop_commit, members_at + 12, 513), Error::InvalidStopSign},
        {"stop with configuration 0",
         [&] {
             // Zeroes the 8-byte configuration id that follows the entry tag.
             Bytes b = stop_commit;
             std::memset(&b[entry_at + 1], 0, 8);
             return b;
         }(),
         Error::InvalidStopSign},
        {"stop with member 0", edit(edit(stop_commit, members_at, 0), members_at + 1, 0),
         Error::InvalidStopSign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeWrite(c.payload);
        ASSERT_FALSE(decoded.ok());
        // Comparing error names makes a failure message show both names, not two numbers.
        EXPECT_STREQ(errorName(decoded.error()), errorName(c.error));
    }
}

// Builds tag, configuration 9, count 3 and no metadata directly.
TEST(Codec, StopSignWithARepeatedMemberIsInvalid) {
    // Members 3, 5, 3, built by hand since make() refuses them.
    Bytes entry = {1};
    le(entry, 9, 8);
    le(entry, 3, 2);
    for (std::uint32_t id : {3u, 5u, 3u})
        le(entry, id, 4);
    le(entry, 0, 2);
    ReadCursor r{std::span<const std::uint8_t>(entry)};
    EXPECT_EQ(decodeEntry(r).error(), Error::InvalidStopSign);
    // A failed `decodeEntry` leaves the cursor where it started, even though the damage lies past
    // the header.
    EXPECT_EQ(r.offset, 0u);
}

// Random buffers, and valid encodings with random damage, through the write
// decoder: nothing may fault, and whatever decodes re-encodes to the same bytes.
TEST(Codec, WriteDecoderSurvivesAMillionRandomBuffers) {
    // The fixed seed makes every run see the same million buffers.
    std::mt19937_64 rng(0x5eed);
    std::vector<Bytes> seeds = {
        encodedWrite(Write::ofPromise({1, 2, 3})),
        encodedWrite(Write::ofAccept(EntryType::ofStop(stopSign(5, 9, 512)), {1, 2, 3}, 9)),
        encodedWrite(Write::ofAccept(EntryType::ofStop(stopSign(5, 2, 3)), {1, 2, 3}, 9)),
        encodedWrite(Write::ofCommit(EntryType::noop(), 1)),
        encodedWrite(Write::ofCommit(EntryType::ofCommand(command::Command::ofTrim({1, 2, {}, 0})), 3)),
        encodedWrite(Write::ofTrimAnchor({1, 2, {}})),
    };
    Bytes buf;
    std::size_t decoded_ok = 0;
    for (int i = 0; i < 1'000'000; i++) {
        std::uint64_t r = rng();
        if (r % 4 == 0) {
            buf.resize(rng() % (max_write_size + 8));
            for (auto& b : buf)
                b = static_cast<std::uint8_t>(rng());
            // The first byte is held to 0..5: the four valid write tags and two invalid ones, so
            // most random buffers get past the tag check.
            if (!buf.empty()) buf[0] = static_cast<std::uint8_t>(rng() % 6);
        } else {
            buf = seeds[rng() % seeds.size()];
            int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; e++) {
                switch (rng() % 3) {
                case 0:
                    buf[rng() % buf.size()] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:
                    buf.resize(rng() % (buf.size() + 1));
                    break;
                default:
                    buf.push_back(static_cast<std::uint8_t>(rng()));
                    break;
                }
                // Stops editing once the buffer is empty, because the next overwrite would take
                // `rng() % 0`.
                if (buf.empty()) break;
            }
        }
        auto decoded = decodeWrite(buf);
        if (!decoded.ok()) continue;
        decoded_ok++;
        // Anything that decodes must re-encode to the same bytes, so no write has two accepted
        // encodings.
        ASSERT_EQ(encodedWrite(*decoded), buf);
    }
    // At least one buffer must decode, so the loop also reaches the decoder's success path and not
    // only its rejections.
    EXPECT_GT(decoded_ok, 0u);
}

} // namespace
} // namespace quend::types
