// The peer message bodies against bytes built by hand from their offsets,
// the receiver's accept / ignore / close rule, the envelopes the consensus
// core cannot step, and a bounded fuzz of every kind's rule.
#include "transport/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/byte_builder.h"

namespace quend::wire {
namespace {

using Buf = std::vector<std::uint8_t>;
using Entry = replicated_log::EntryType;
using Message = protocol::Message<Entry>;
using protocol::Ballot;
using protocol::MessageKind;
using support::ByteBuilder;
using support::bytesOf;
using support::hashOf;

// Appends `b` to a copy of `a`.
Buf concat(Buf a, const Buf& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The body of a frame built whole, after checking its 5-byte header.
Buf bodyOf(const Bytes& frame, FrameKind kind) {
    // A frame shorter than the header fails the test and yields an empty body, rather than reading
    // past its end.
    EXPECT_GE(frame.size, header_size);
    if (frame.size < header_size) return {};
    Buf all(frame.data.get(), frame.data.get() + frame.size);
    // The length field is read low byte first and counts the kind and body. It is therefore the
    // frame size less the 4 bytes of the field itself.
    std::uint32_t length = std::uint32_t(all[0]) | std::uint32_t(all[1]) << 8 | std::uint32_t(all[2]) << 16 |
                           std::uint32_t(all[3]) << 24;
    EXPECT_EQ(length, frame.size - 4);
    EXPECT_EQ(all[4], std::uint8_t(kind));
    return Buf(all.begin() + header_size, all.end());
}

// ---- Hand-built field encodings -------------------------------------------

ByteBuilder& ballot(ByteBuilder& b, const Ballot& x) { return b.u64(x.round).u32(x.priority).u32(x.node); }

// Entry tag 0, command tag 0, then 152 zero bytes of padding.
Buf noopBytes() { return ByteBuilder().u8(0).u8(0).zeros(152).bytes; }

// Every field has distinct bytes, so a field written at the wrong offset or in the wrong order
// changes the golden bytes.
command::TransactionBatch batchValue() {
    command::TransactionBatch b{};
    b.database_id = (U128(0x0102030405060708ull) << 64) | 0x090A0B0C0D0E0F10ull;
    b.batch_id = 0xB0B1B2B3;
    b.base_data_slot = 0x4142434445464748ull;
    b.base_chain_hash = hashOf(0x10);
    b.result_chain_hash = hashOf(0x30);
    b.payload_hash = hashOf(0x50);
    b.payload_bytes = 0x5152535455565758ull;
    b.transaction_count = 0x61626364;
    b.frame_count = 0x71727374;
    return b;
}

// The hand encoding of batchValue: two tag bytes, then the fields at the offsets noted. It is 154
// bytes in all, the same size as noopBytes.
Buf batchBytes() {
    auto v = batchValue();
    return ByteBuilder()
        .u8(0)                    // entry tag: command
        .u8(1)                    // block 0: transaction_batch
        .u128(v.database_id)      // block 1
        .u128(v.batch_id)         // block 17
        .u64(v.base_data_slot)    // block 33
        .raw(v.base_chain_hash)   // block 41
        .raw(v.result_chain_hash) // block 73
        .raw(v.payload_hash)      // block 105
        .u64(v.payload_bytes)     // block 137
        .u32(v.transaction_count) // block 145
        .u32(v.frame_count)       // block 149
        .bytes;
}

// The same batch as a log entry, for the encoder side of each case.
Entry batchEntry() { return Entry::ofCommand(command::Command::ofBatch(batchValue())); }

// Fails the test if StopSignType::make refuses the arguments.
Entry stopEntry(std::uint64_t config, std::vector<std::uint32_t> ids, const Buf& metadata) {
    auto s = replicated_log::StopSignType::make(config, ids, bytesOf(metadata));
    EXPECT_TRUE(s.ok());
    return Entry::ofStop(*s);
}

// The layout is tag 1, the configuration u64, a u16 count and that many u32 ids, then a u16
// metadata length and the metadata. The ids are written as given, duplicates included, so refused
// layouts can be built. Nine ids and 512 bytes of metadata give 1 + 8 + 2 + 36 + 2 + 512 = 561
// bytes.
Buf stopBytes(std::uint64_t config, std::vector<std::uint32_t> ids, const Buf& metadata) {
    ByteBuilder b;
    b.u8(1).u64(config).u16(std::uint16_t(ids.size()));
    for (auto id : ids)
        b.u32(id);
    b.u16(std::uint16_t(metadata.size())).raw(metadata);
    return b.bytes;
}

// ---- Envelopes --------------------------------------------------------------

const Ballot b1{0x0102030405060708ull, 0x11121314, 0x21222324};
// b1 and b2 differ in every byte, so a message that writes one ballot in place of the other fails
// its golden bytes.
const Ballot b2{0x3132333435363738ull, 0x41424344, 0x51525354};
// These ids also have a distinct byte in each place, so a misplaced or swapped field shows.
constexpr std::uint64_t config_id = 0xC1C2C3C4C5C6C7C8ull;
constexpr std::uint32_t from_id = 0xF1F2F3F4;
constexpr std::uint32_t to_id = 0xE1E2E3E4;

Envelope envelopeOf(const Message& m) { return Envelope{m, from_id, to_id}; }

// Configuration id, from, to and tag: the 17 bytes every envelope opens with.
ByteBuilder head(std::uint8_t tag) {
    ByteBuilder b;
    // The tag is the message kind: 0 for prepare up to 8 for heartbeat, as envelopeCases uses
    // them.
    b.u64(config_id).u32(from_id).u32(to_id).u8(tag);
    return b;
}

// The range covers slots 65 to 128, which is 64 slots, with an accepted count of 64 and more set.
protocol::PromiseRange rangeValue() {
    protocol::PromiseRange r{};
    r.ballot = b1;
    r.anchor = protocol::TrimAnchor{0xA1A2A3A4A5A6A7A8ull, 0xB1B2B3B4B5B6B7B8ull, hashOf(0x90)};
    r.chosen_through = 0xD1D2D3D4D5D6D7D8ull;
    r.first = 65;
    r.last = 128;
    r.accepted_count = 64;
    r.more = true;
    return r;
}

// Only first, last, count and the more byte come from the arguments; every other field is
// rangeValue's. rangeBytes(65, 128, 64, 1) is thus the encoding of rangeValue itself. The offsets
// count from the start of the envelope, which is 110 bytes in all.
Buf rangeBytes(std::uint64_t first, std::uint64_t last, std::uint32_t count, std::uint8_t more) {
    auto r = rangeValue();
    ByteBuilder b = head(2);
    ballot(b, r.ballot)                 // 17
        .u64(r.anchor.trim_id)          // 33
        .u64(r.anchor.chosen_trim_slot) // 41
        .raw(r.anchor.history_hash)     // 49
        .u64(r.chosen_through)          // 81
        .u64(first)                     // 89
        .u64(last)                      // 97
        .u32(count)                     // 105
        .u8(more);                      // 109
    return b.bytes;
}

// Compares only the fields the encoding carries for each kind.
bool sameMessage(const Message& a, const Message& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case MessageKind::prepare:
        return a.prepare.ballot == b.prepare.ballot && a.prepare.first == b.prepare.first;
    case MessageKind::promise:
        return a.promise.ballot == b.promise.ballot && a.promise.slot == b.promise.slot &&
               a.promise.accepted.ballot == b.promise.accepted.ballot &&
               a.promise.accepted.value == b.promise.accepted.value;
    case MessageKind::promise_range: {
        const auto &x = a.promise_range, &y = b.promise_range;
        return x.ballot == y.ballot && x.anchor == y.anchor && x.chosen_through == y.chosen_through &&
               x.first == y.first && x.last == y.last && x.accepted_count == y.accepted_count &&
               x.more == y.more;
    }
    case MessageKind::accept:
        return a.accept.ballot == b.accept.ballot && a.accept.slot == b.accept.slot &&
               a.accept.value == b.accept.value;
    case MessageKind::accepted:
        return a.accepted.ballot == b.accepted.ballot && a.accepted.slot == b.accepted.slot &&
               a.accepted.decided_through == b.accepted.decided_through;
    case MessageKind::commit:
        return a.commit.slot == b.commit.slot && a.commit.value == b.commit.value;
    case MessageKind::learn:
        return a.learn.from_slot == b.learn.from_slot && a.learn.count == b.learn.count;
    case MessageKind::nack:
        return a.nack.rejected == b.nack.rejected && a.nack.promised == b.nack.promised &&
               a.nack.decided_through == b.nack.decided_through;
    case MessageKind::heartbeat:
        return a.heartbeat.ballot == b.heartbeat.ballot &&
               a.heartbeat.decided_through == b.heartbeat.decided_through;
    }
    // Reached only for a kind outside the switch, which compares unequal.
    return false;
}

struct EnvelopeCase {
    const char* what;
    Message message;
    Buf golden;
};

std::vector<EnvelopeCase> envelopeCases() {
    // Nine ids and 512 bytes of metadata make the stop sign used for the largest envelope. The id
    // 0xFFFFFFFF checks that an id uses all four bytes.
    const Buf meta512 = support::seededBytes(512, 0x33, 7);
    const std::vector<std::uint32_t> nine = {9, 8, 7, 6, 5, 4, 3, 2, 0xFFFFFFFF};
    const std::uint64_t slot = 0x6162636465666768ull;
    const std::uint64_t decided = 0x7172737475767778ull;
    std::vector<EnvelopeCase> cases;
    {
        ByteBuilder b = head(0);
        ballot(b, b1).u64(slot);
        // A prepare writes its `first` field where other kinds write a slot: a ballot, then one
        // u64, 41 bytes in all.
        cases.push_back({"prepare", Message::ofPrepare(b1, slot), b.bytes});
    }
    {
        ByteBuilder b = head(1);
        // A promise is the promise ballot and the slot, then the accepted ballot and the accepted
        // entry.
        ballot(ballot(b, b1).u64(slot), b2).raw(batchBytes());
        cases.push_back({"promise of a batch", Message::ofPromise({batchEntry(), b2}, b1, slot), b.bytes});
    }
    {
        // The largest envelope: a promise of the largest stop sign.
        ByteBuilder b = head(1);
        // A default ballot for the accepted value, written out field by field by `ballot` as 16
        // bytes.
        ballot(ballot(b, b1).u64(slot), Ballot{}).raw(stopBytes(0xABCDEF, nine, meta512));
        cases.push_back({"promise of the largest stop sign, as chosen",
                         Message::ofPromise({stopEntry(0xABCDEF, nine, meta512), Ballot{}}, b1, slot),
                         b.bytes});
    }
    cases.push_back({"promise_range", Message::ofPromiseRange(rangeValue()), rangeBytes(65, 128, 64, 1)});
    {
        ByteBuilder b = head(3);
        ballot(b, b2).u64(slot).raw(noopBytes());
        cases.push_back({"accept of a noop", Message::ofAccept(Entry::noop(), b2, slot), b.bytes});
    }
    {
        ByteBuilder b = head(3);
        // Slot 1 is the lowest slot the core can step. A stop sign with three ids and no metadata
        // is 25 bytes.
        ballot(b, b2).u64(1).raw(stopBytes(4, {1, 2, 3}, {}));
        cases.push_back(
            {"accept of a stop sign", Message::ofAccept(stopEntry(4, {1, 2, 3}, {}), b2, 1), b.bytes});
    }
    {
        ByteBuilder b = head(4);
        ballot(b, b1).u64(slot).u64(decided);
        cases.push_back({"accepted", Message::ofAccepted(b1, slot, decided), b.bytes});
    }
    {
        ByteBuilder b = head(5);
        b.u64(slot).raw(batchBytes());
        cases.push_back({"commit of a batch", Message::ofCommit(batchEntry(), slot), b.bytes});
    }
    {
        ByteBuilder b = head(6);
        // A learn count of 64 is the largest the decoder accepts, as the refusal test shows.
        b.u64(slot).u32(64);
        cases.push_back({"learn", Message::ofLearn(slot, 64), b.bytes});
    }
    {
        ByteBuilder b = head(7);
        ballot(ballot(b, b1), b2).u64(decided);
        cases.push_back({"nack", Message::ofNack(b1, b2, decided), b.bytes});
    }
    {
        ByteBuilder b = head(8);
        // A heartbeat with decided_through 0 is accepted, unlike slot 0 in the kinds that carry a
        // slot.
        ballot(b, b2).u64(0);
        cases.push_back({"heartbeat", Message::ofHeartbeat(b2, 0), b.bytes});
    }
    return cases;
}

TEST(WirePeerEnvelope, GoldenBytesBothWaysForEveryTag) {
    // Sizes in the order of envelopeCases, each the 17-byte head plus the message. For example, a
    // promise is 17 + 16 + 8 + 16 = 57 bytes before its entry; a command entry adds 154 and the
    // largest stop sign 561.
    const std::size_t expected_size[] = {41, 57 + 154, 57 + 561, 110, 41 + 154, 41 + 25,
                                         49, 25 + 154, 29,       57,  41};
    auto cases = envelopeCases();
    ASSERT_EQ(cases.size(), std::size(expected_size));
    for (std::size_t i = 0; i < cases.size(); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.golden.size(), expected_size[i]);
        // The envelope without its 8-byte configuration id must fit max_envelope_part. The largest
        // case, 618 bytes, leaves 610.
        EXPECT_LE(c.golden.size() - 8, max_envelope_part);

        // Encodes the value, then compares the frame's body with the hand-built bytes.
        auto frame = envelopeFrame(config_id, envelopeOf(c.message));
        ASSERT_TRUE(frame.ok());
        EXPECT_EQ(bodyOf(*frame, FrameKind::envelope), c.golden);

        // Decodes the hand-built bytes and checks that every field comes back.
        auto dec = decodeEnvelope(bytesOf(c.golden));
        ASSERT_TRUE(dec.ok());
        EXPECT_EQ(dec->configuration_id, config_id);
        EXPECT_EQ(dec->envelope.from, from_id);
        EXPECT_EQ(dec->envelope.to, to_id);
        EXPECT_TRUE(sameMessage(dec->envelope.message, c.message));
        // A body that decodes must also be accepted by the receiver's rule.
        EXPECT_EQ(judgePeerFrame(FrameKind::envelope, bytesOf(c.golden)), Verdict::accept);
    }
}

// Every envelope with one byte too many or too few is refused, as is an
// entry the log codec refuses and a tag past the last.
TEST(WirePeerEnvelope, LayoutRefusals) {
    for (const auto& c : envelopeCases()) {
        SCOPED_TRACE(c.what);
        // One extra byte or one missing byte must fail both the decoder and the rule, for every
        // layout.
        Buf longer = c.golden;
        longer.push_back(0);
        Buf shorter = c.golden;
        shorter.pop_back();
        EXPECT_FALSE(decodeEnvelope(bytesOf(longer)).ok());
        EXPECT_FALSE(decodeEnvelope(bytesOf(shorter)).ok());
        EXPECT_EQ(judgePeerFrame(FrameKind::envelope, bytesOf(longer)), Verdict::close);
        EXPECT_EQ(judgePeerFrame(FrameKind::envelope, bytesOf(shorter)), Verdict::close);
    }
    // A commit at slot 3 whose entry has tag 2. The 153 zero bytes keep the entry at its 154-byte
    // size, so only the tag is wrong.
    Buf bad_entry_tag = head(5).u64(3).u8(2).zeros(153).bytes;
    // A noop whose last padding byte is 1 instead of 0.
    Buf bad_padding = head(5).u64(3).raw(noopBytes()).bytes;
    bad_padding.back() = 1;
    // A stop sign that lists member 1 twice.
    Buf duplicate_member = head(5).u64(3).raw(stopBytes(4, {1, 2, 1}, {})).bytes;
    // Also refused are an empty body, 16 bytes (one short of the head), and tags 9 and 255, both
    // past the last tag 8. Each must give InvalidFrame and close the connection.
    const Buf refused[] = {
        {}, Buf(16, 0), head(9).bytes, head(255).u64(1).bytes, bad_entry_tag, bad_padding, duplicate_member,
    };
    for (const auto& body : refused) {
        auto r = decodeEnvelope(bytesOf(body));
        ASSERT_FALSE(r.ok()) << body.size();
        EXPECT_EQ(r.error(), Error::InvalidFrame);
        EXPECT_EQ(judgePeerFrame(FrameKind::envelope, bytesOf(body)), Verdict::close);
    }
}

// Messages the consensus core answers with a step error. Each must close the
// connection at the decoder, and no member may send one.
TEST(WirePeerEnvelope, MessagesTheCoreCannotStepAreRefused) {
    struct Case {
        const char* what;
        Buf body;
        Message message; // the same message as a value, for the encoder
        bool ok;
    };
    // Each builder makes a message body from the fixed ballots, leaving one slot or count open.
    auto bodyPrepare = [](std::uint64_t first) {
        ByteBuilder b = head(0);
        return ballot(b, b1).u64(first).bytes;
    };
    auto bodyPromise = [](std::uint64_t slot) {
        ByteBuilder b = head(1);
        return ballot(ballot(b, b1).u64(slot), b2).raw(noopBytes()).bytes;
    };
    auto bodyAccept = [](std::uint64_t slot) {
        ByteBuilder b = head(3);
        return ballot(b, b1).u64(slot).raw(noopBytes()).bytes;
    };
    auto bodyAccepted = [](std::uint64_t slot) {
        ByteBuilder b = head(4);
        return ballot(b, b1).u64(slot).u64(0).bytes;
    };
    auto bodyCommit = [](std::uint64_t slot) { return head(5).u64(slot).raw(noopBytes()).bytes; };
    auto bodyLearn = [](std::uint64_t from, std::uint32_t count) {
        return head(6).u64(from).u32(count).bytes;
    };
    auto range = [](std::uint64_t first, std::uint64_t last, std::uint32_t count) {
        auto r = rangeValue();
        r.first = first;
        r.last = last;
        r.accepted_count = count;
        r.more = false;
        return Message::ofPromiseRange(r);
    };
    const Entry noop = Entry::noop();
    // Slot 0 is refused by every kind that carries a slot here, while slot 1 is accepted. A learn
    // must ask for 1 to 64 slots; a start of UINT64_MAX is accepted with 64. A range must start
    // above 0 and not end below its start. A count of 65 over slots 1 to 64 is refused, while 64
    // is accepted.
    const Case cases[] = {
        {"prepare at slot 0", bodyPrepare(0), Message::ofPrepare(b1, 0), false},
        {"prepare at slot 1", bodyPrepare(1), Message::ofPrepare(b1, 1), true},
        {"promise of slot 0", bodyPromise(0), Message::ofPromise({noop, b2}, b1, 0), false},
        {"accept of slot 0", bodyAccept(0), Message::ofAccept(noop, b1, 0), false},
        {"accept of slot 1", bodyAccept(1), Message::ofAccept(noop, b1, 1), true},
        {"accepted of slot 0", bodyAccepted(0), Message::ofAccepted(b1, 0, 0), false},
        {"commit of slot 0", bodyCommit(0), Message::ofCommit(noop, 0), false},
        {"commit of slot 1", bodyCommit(1), Message::ofCommit(noop, 1), true},
        {"learn from slot 0", bodyLearn(0, 1), Message::ofLearn(0, 1), false},
        {"learn of 0 slots", bodyLearn(1, 0), Message::ofLearn(1, 0), false},
        {"learn of 1 slot", bodyLearn(1, 1), Message::ofLearn(1, 1), true},
        {"learn of 64 slots", bodyLearn(UINT64_MAX, 64), Message::ofLearn(UINT64_MAX, 64), true},
        {"learn of 65 slots", bodyLearn(1, 65), Message::ofLearn(1, 65), false},
        {"learn of 2^32-1 slots", bodyLearn(1, UINT32_MAX), Message::ofLearn(1, UINT32_MAX), false},
        {"range from slot 0", rangeBytes(0, 63, 0, 0), range(0, 63, 0), false},
        {"range ending below its start", rangeBytes(65, 64, 0, 0), range(65, 64, 0), false},
        {"range of one slot", rangeBytes(65, 65, 1, 0), range(65, 65, 1), true},
        {"range of 65 promises", rangeBytes(1, 64, 65, 0), range(1, 64, 65), false},
        {"range of 64 promises", rangeBytes(1, 64, 64, 0), range(1, 64, 64), true},
    };
    // Each case is checked at both ends: the decoder and the rule on the bytes, the encoder on the
    // value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dec = decodeEnvelope(bytesOf(c.body));
        EXPECT_EQ(dec.ok(), c.ok);
        EXPECT_EQ(judgePeerFrame(FrameKind::envelope, bytesOf(c.body)),
                  c.ok ? Verdict::accept : Verdict::close);
        // The encoder must refuse the same messages with InvalidFrame, so a member cannot send
        // what a receiver closes on.
        auto frame = envelopeFrame(config_id, envelopeOf(c.message));
        EXPECT_EQ(frame.ok(), c.ok);
        if (frame.ok()) {
            // When the encoder accepts, it must write exactly the hand-built body.
            EXPECT_EQ(bodyOf(*frame, FrameKind::envelope), c.body);
        } else {
            EXPECT_EQ(frame.error(), Error::InvalidFrame);
        }
    }
}

TEST(WirePeerEnvelope, RangeMoreByteIsZeroOrOne) {
    // Tries every value of the more byte at offset 109. Only 0 and 1 decode, and 1 reads as true.
    for (int more = 0; more < 256; more++) {
        Buf body = rangeBytes(65, 128, 3, std::uint8_t(more));
        auto dec = decodeEnvelope(bytesOf(body));
        ASSERT_EQ(dec.ok(), more <= 1) << more;
        if (dec.ok()) {
            EXPECT_EQ(dec->envelope.message.promise_range.more, more == 1);
        }
        EXPECT_EQ(judgePeerFrame(FrameKind::envelope, bytesOf(body)),
                  more <= 1 ? Verdict::accept : Verdict::close);
    }
}

// ---- Fixed bodies -----------------------------------------------------------

// One value of a message with its hand-built body: the encoder must write
// exactly those bytes, the decoder must give the value back and the receiver
// must accept the body.
template <class T>
void expectGolden(const T& value, Result<Bytes> frame, FrameKind kind, const Buf& golden, std::size_t size) {
    // The size argument pins the length of the hand-built bytes, so a slip in the test's own
    // layout shows apart from the codec.
    EXPECT_EQ(golden.size(), size);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(bodyOf(*frame, kind), golden);
    auto dec = T::decode(bytesOf(golden));
    ASSERT_TRUE(dec.ok());
    EXPECT_TRUE(*dec == value);
    EXPECT_EQ(judgePeerFrame(kind, bytesOf(golden)), Verdict::accept);
}

TEST(WirePeerBodies, GoldenBytesBothWays) {
    // Two different hashes, so a hash field written in place of another shows.
    const auto h1 = hashOf(0xA0), h2 = hashOf(0x20);
    {
        SCOPED_TRACE("fence_request");
        FenceRequest v{b1, 0x8182838485868788ull, 0x9192939495969798ull};
        ByteBuilder b;
        ballot(b, b1).u64(v.fence_id).u64(v.fence_slot); // 0, 16, 24
        expectGolden(v, v.frame(), FrameKind::fence_request, b.bytes, 32);
    }
    // Tries both values of the ok flag, a single byte of 0 or 1 between the id and the ballot.
    for (bool ok : {false, true}) {
        SCOPED_TRACE("fence_ack");
        FenceAck v{0x8182838485868788ull, ok, b2};
        ByteBuilder b;
        b.u64(v.fence_id).u8(ok ? 1 : 0); // 0, 8
        ballot(b, b2);                    // 9
        expectGolden(v, v.frame(), FrameKind::fence_ack, b.bytes, 25);
    }
    // Zero is a valid applied slot for a snapshot request.
    for (std::uint64_t applied : {0ull, 0x0102030405060708ull}) {
        SCOPED_TRACE("snapshot_request");
        SnapshotRequest v{applied};
        expectGolden(v, v.frame(), FrameKind::snapshot_request, ByteBuilder().u64(applied).bytes, 8);
    }
    {
        SCOPED_TRACE("learner_commit of a batch");
        LearnerCommit v{config_id, 0x1112131415161718ull, batchEntry()};
        Buf golden = ByteBuilder().u64(config_id).u64(v.slot).raw(batchBytes()).bytes; // 0, 8, 16
        // A learner commit is the configuration id, the slot and a 154-byte entry.
        expectGolden(v, v.frame(), FrameKind::learner_commit, golden, 16 + 154);
    }
    {
        SCOPED_TRACE("learner_commit of the largest stop sign");
        const std::vector<std::uint32_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        const Buf meta = support::seededBytes(512, 0x44);
        LearnerCommit v{config_id, 7, stopEntry(5, nine, meta)};
        Buf golden = ByteBuilder().u64(config_id).u64(7).raw(stopBytes(5, nine, meta)).bytes;
        // Nine members and 512 bytes of metadata give 16 + 561 = 577 bytes, the size the test
        // expects as max_learner_commit_body.
        expectGolden(v, v.frame(), FrameKind::learner_commit, golden, max_learner_commit_body);
    }
    {
        SCOPED_TRACE("learner_heartbeat");
        LearnerHeartbeat v{config_id, 0};
        expectGolden(v, v.frame(), FrameKind::learner_heartbeat, ByteBuilder().u64(config_id).u64(0).bytes,
                     16);
    }
    // Request and reply share one 48-byte layout; only the kind passed to frame differs.
    for (FrameKind kind : {FrameKind::checkpoint_proof_request, FrameKind::checkpoint_proof_reply}) {
        SCOPED_TRACE(int(kind));
        HistoryProbe v{0x2122232425262728ull, 0x3132333435363738ull, h1};
        Buf golden = ByteBuilder().u64(v.nonce).u64(v.slot).raw(h1).bytes; // 0, 8, 16
        expectGolden(v, v.frame(kind), kind, golden, 48);
    }
    {
        SCOPED_TRACE("registry_request");
        RegistryRequest v{config_id};
        expectGolden(v, v.frame(), FrameKind::registry_request, ByteBuilder().u64(config_id).bytes, 8);
    }
    {
        SCOPED_TRACE("installation_ready");
        InstallationReady v{config_id, h2};
        expectGolden(v, v.frame(), FrameKind::installation_ready, ByteBuilder().u64(config_id).raw(h2).bytes,
                     40);
    }
    {
        SCOPED_TRACE("state_report");
        // The durable slot 0x11 is kept below the executed slot, since a report whose durable slot
        // is above its executed slot is refused.
        StateReport v{config_id,
                      0x11,
                      h1,
                      0x2122232425262728ull,
                      0x3132333435363738ull,
                      0x4142434445464748ull,
                      0x5152535455565758ull};
        Buf golden = ByteBuilder()
                         .u64(config_id)             // 0
                         .u64(0x11)                  // 8 durable_state_slot
                         .raw(h1)                    // 16 history_hash
                         .u64(0x2122232425262728ull) // 48 executed_slot
                         .u64(0x3132333435363738ull) // 56 persisted_slot
                         .u64(0x4142434445464748ull) // 64 local_delete_floor
                         .u64(0x5152535455565758ull) // 72 retained_first_slot
                         .bytes;
        expectGolden(v, v.frame(), FrameKind::state_report, golden, 80);
    }
}

// The kinds whose body ends in bytes of any length: decoded as views, never
// copied.
TEST(WirePeerBodies, VariableBodiesBothWays) {
    // A 1000-byte payload and its SHA-256, the hash that payload frames carry.
    const Buf payload = support::seededBytes(1000, 3, 5);
    const auto sum = digest::sha256(bytesOf(payload));
    for (FrameKind kind : {FrameKind::payload_request, FrameKind::payload_stored}) {
        // A request or a stored notice carries only the 32-byte hash.
        auto frame = hashFrame(kind, sum);
        ASSERT_TRUE(frame.ok());
        EXPECT_EQ(bodyOf(*frame, kind), Buf(sum.begin(), sum.end()));
    }
    {
        auto frame = payloadDataFrame(sum, bytesOf(payload));
        ASSERT_TRUE(frame.ok());
        // Payload data is the hash followed by the payload bytes.
        Buf golden = ByteBuilder().raw(sum).raw(payload).bytes;
        EXPECT_EQ(bodyOf(*frame, FrameKind::payload_data), golden);
        EXPECT_EQ(judgePeerFrame(FrameKind::payload_data, bytesOf(golden)), Verdict::accept);
    }
    // The smallest blob, one byte, and the largest, max_registry_blob.
    for (std::size_t n : {std::size_t(1), max_registry_blob}) {
        SCOPED_TRACE(n);
        const Buf blob = support::seededBytes(n, 9);
        RegistryData v{config_id, bytesOf(blob)};
        auto frame = v.frame();
        ASSERT_TRUE(frame.ok());
        Buf golden = ByteBuilder().u64(config_id).raw(blob).bytes;
        EXPECT_EQ(bodyOf(*frame, FrameKind::registry_data), golden);
        auto dec = RegistryData::decode(bytesOf(golden));
        ASSERT_TRUE(dec.ok());
        EXPECT_EQ(dec->configuration_id, config_id);
        // The decoded blob points into the input at offset 8, just past the configuration id, so
        // the input must outlive it.
        EXPECT_EQ(dec->blob.data(), golden.data() + 8);
        EXPECT_EQ(Buf(dec->blob.begin(), dec->blob.end()), blob);
    }
    {
        Buf golden = ByteBuilder().u64(0x0102030405060708ull).u8(0xEE).u8(0xFF).bytes;
        // SnapshotChunk is checked from the decoder side only: an 8-byte offset, then the data as
        // a view of the rest.
        auto dec = SnapshotChunk::decode(bytesOf(golden));
        ASSERT_TRUE(dec.ok());
        EXPECT_EQ(dec->offset, 0x0102030405060708ull);
        EXPECT_EQ(dec->data.data(), golden.data() + 8);
        EXPECT_EQ(dec->data.size(), 2u);
    }
}

// Values a decoder refuses are never written either.
TEST(WirePeerBodies, EncodersRefuseWhatDecodersRefuse) {
    const Buf one = {1};
    const Buf big(max_registry_blob + 1, 1);
    // Each value breaks one rule the decoders hold. The faults are a configuration id, slot or
    // nonce of 0; a registry blob that is empty or one byte over the limit; or a state report
    // whose durable slot 6 is above its executed slot 5.
    const Result<Bytes> refused[] = {
        LearnerCommit{0, 1, Entry::noop()}.frame(),
        LearnerCommit{1, 0, Entry::noop()}.frame(),
        LearnerHeartbeat{0, 5}.frame(),
        HistoryProbe{0, 1, {}}.frame(FrameKind::checkpoint_proof_request),
        HistoryProbe{1, 0, {}}.frame(FrameKind::checkpoint_proof_reply),
        RegistryRequest{0}.frame(),
        RegistryData{0, bytesOf(one)}.frame(),
        RegistryData{1, {}}.frame(),
        RegistryData{1, bytesOf(big)}.frame(),
        InstallationReady{0, {}}.frame(),
        StateReport{0, 0, {}, 0, 0, 0, 0}.frame(),
        StateReport{1, 6, {}, 5, 0, 0, 0}.frame(),
    };
    for (std::size_t i = 0; i < std::size(refused); i++) {
        ASSERT_FALSE(refused[i].ok()) << i;
        EXPECT_EQ(refused[i].error(), Error::InvalidFrame) << i;
    }
}

// ---- The receiver's rule ----------------------------------------------------

Buf withByte(Buf b, std::size_t at, std::uint8_t v) {
    // at() throws on an offset past the end instead of writing out of bounds.
    b.at(at) = v;
    return b;
}

// The rule gives one of three verdicts. In this table, bad envelopes, payload data, snapshot begin
// frames and chunks, learner frames, registry data and installation notices close the connection.
// Bad payload requests and notices, fence frames, snapshot requests, checkpoint probes, registry
// requests and state reports are only ignored.
TEST(WirePeerJudge, AcceptanceTable) {
    using K = FrameKind;
    using V = Verdict;
    const auto h = hashOf(0x70);
    const Buf payload = support::seededBytes(300, 1);
    const auto sum = digest::sha256(bytesOf(payload));
    const Buf payload_body = ByteBuilder().raw(sum).raw(payload).bytes;
    const auto empty_sum = digest::sha256({});
    const Buf prepare = envelopeCases()[0].golden;
    // A fence request of all zeros is accepted.
    const Buf fence = ByteBuilder().zeros(32).bytes;
    // Fence id 1, ok 1, then a zero ballot: 25 bytes.
    const Buf ack = ByteBuilder().u64(1).u8(1).zeros(16).bytes;
    // 180 bytes in all. The u64 at offset 8 is the one a later case sets to 0, which must close
    // the connection.
    const Buf snap_begin = ByteBuilder().u64(1).u64(1).zeros(32).u64(1).zeros(32).u32(1).zeros(88).bytes;
    // Configuration 1, slot 1 and a noop entry.
    const Buf commit = ByteBuilder().u64(1).u64(1).raw(noopBytes()).bytes;
    const Buf probe = ByteBuilder().u64(1).u64(1).raw(h).bytes;
    // The durable and executed slots are both 5, so raising the durable byte to 6 puts durable
    // above executed.
    const Buf report = ByteBuilder().u64(1).u64(5).raw(h).u64(5).u64(0).u64(0).u64(0).bytes;
    // An 8-byte offset followed by n bytes of data.
    auto chunk = [](std::size_t n) { return ByteBuilder().u64(0).zeros(n).bytes; };
    auto registry = [](std::uint64_t config, std::size_t n) {
        return ByteBuilder().u64(config).zeros(n).bytes;
    };

    struct Case {
        const char* what;
        K kind;
        Buf body;
        V verdict;
    };
    // withByte at offset 0 or 8 replaces the low byte of a u64, since ByteBuilder writes the low
    // byte first, so 1 becomes 0 and 5 becomes 6. The payload byte at offset 40 lies in the
    // payload, after the 32-byte hash, so the hash no longer matches. snapshot_end is accepted
    // with any body.
    const Case cases[] = {
        {"prepare", K::envelope, prepare, V::accept},
        {"prepare + 1 byte", K::envelope, concat(prepare, {0}), V::close},
        {"promise_range with more 2", K::envelope, rangeBytes(1, 64, 0, 2), V::close},
        {"envelope of 7 bytes", K::envelope, Buf(7, 0), V::close},
        {"payload_data", K::payload_data, payload_body, V::accept},
        {"payload_data of an empty payload", K::payload_data, Buf(empty_sum.begin(), empty_sum.end()),
         V::accept},
        {"payload_data with one payload byte changed", K::payload_data, withByte(payload_body, 40, 0xFF),
         V::close},
        {"payload_data of 31 bytes", K::payload_data, Buf(31, 0), V::close},
        {"payload_request", K::payload_request, Buf(32, 1), V::accept},
        {"payload_request of 31 bytes", K::payload_request, Buf(31, 1), V::ignore},
        {"payload_request of 33 bytes", K::payload_request, Buf(33, 1), V::ignore},
        {"payload_stored", K::payload_stored, Buf(32, 1), V::accept},
        {"payload_stored of 33 bytes", K::payload_stored, Buf(33, 1), V::ignore},
        {"fence_request", K::fence_request, fence, V::accept},
        {"fence_request of 33 bytes", K::fence_request, concat(fence, {0}), V::ignore},
        {"fence_ack", K::fence_ack, ack, V::accept},
        {"fence_ack with ok 2", K::fence_ack, withByte(ack, 8, 2), V::ignore},
        {"fence_ack of 24 bytes", K::fence_ack, Buf(24, 0), V::ignore},
        {"snapshot_request", K::snapshot_request, Buf(8, 0), V::accept},
        {"snapshot_request of 9 bytes", K::snapshot_request, Buf(9, 0), V::ignore},
        {"snapshot_begin", K::snapshot_begin, snap_begin, V::accept},
        {"snapshot_begin with anchor slot 0", K::snapshot_begin, withByte(snap_begin, 8, 0), V::close},
        {"snapshot_chunk of 1 byte", K::snapshot_chunk, chunk(1), V::accept},
        {"snapshot_chunk of 1048576 bytes", K::snapshot_chunk, chunk(max_snapshot_chunk), V::accept},
        {"snapshot_chunk of 1048577 bytes", K::snapshot_chunk, chunk(max_snapshot_chunk + 1), V::close},
        {"empty snapshot_chunk", K::snapshot_chunk, chunk(0), V::close},
        {"snapshot_chunk of 7 bytes", K::snapshot_chunk, Buf(7, 0), V::close},
        {"snapshot_end", K::snapshot_end, {}, V::accept},
        {"snapshot_end with bytes", K::snapshot_end, Buf(5, 9), V::accept},
        {"learner_commit", K::learner_commit, commit, V::accept},
        {"learner_commit + 1 byte", K::learner_commit, concat(commit, {0}), V::close},
        {"learner_commit of configuration 0", K::learner_commit, withByte(commit, 0, 0), V::close},
        {"learner_commit of slot 0", K::learner_commit, withByte(commit, 8, 0), V::close},
        {"learner_commit of 16 bytes", K::learner_commit, Buf(16, 1), V::close},
        {"learner_heartbeat", K::learner_heartbeat, ByteBuilder().u64(1).u64(0).bytes, V::accept},
        {"learner_heartbeat of configuration 0", K::learner_heartbeat, Buf(16, 0), V::close},
        {"learner_heartbeat of 17 bytes", K::learner_heartbeat, Buf(17, 1), V::close},
        {"checkpoint_proof_request", K::checkpoint_proof_request, probe, V::accept},
        {"checkpoint_proof_reply with nonce 0", K::checkpoint_proof_reply, withByte(probe, 0, 0), V::ignore},
        {"checkpoint_proof_request with slot 0", K::checkpoint_proof_request, withByte(probe, 8, 0),
         V::ignore},
        {"checkpoint_proof_reply of 47 bytes", K::checkpoint_proof_reply, Buf(47, 1), V::ignore},
        {"registry_request", K::registry_request, ByteBuilder().u64(3).bytes, V::accept},
        {"registry_request of configuration 0", K::registry_request, Buf(8, 0), V::ignore},
        {"registry_request of 9 bytes", K::registry_request, Buf(9, 1), V::ignore},
        {"registry_data of 9 bytes", K::registry_data, registry(3, 1), V::accept},
        {"registry_data of 8200 bytes", K::registry_data, registry(3, 8192), V::accept},
        {"registry_data of 8201 bytes", K::registry_data, registry(3, 8193), V::close},
        {"registry_data of 8 bytes", K::registry_data, registry(3, 0), V::close},
        {"registry_data of configuration 0", K::registry_data, registry(0, 1), V::close},
        {"installation_ready", K::installation_ready, Buf(40, 1), V::accept},
        {"installation_ready of configuration 0", K::installation_ready, ByteBuilder().u64(0).raw(h).bytes,
         V::close},
        {"installation_ready of 41 bytes", K::installation_ready, Buf(41, 1), V::close},
        {"state_report", K::state_report, report, V::accept},
        {"state_report, durable above executed", K::state_report, withByte(report, 8, 6), V::ignore},
        {"state_report of configuration 0", K::state_report, withByte(report, 0, 0), V::ignore},
        {"state_report of 79 bytes", K::state_report, Buf(79, 0), V::ignore},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judgePeerFrame(c.kind, bytesOf(c.body)), c.verdict) << c.what;
    }
}

// Kinds that belong to other connections, and the reserved ones, close a
// peer connection whatever they carry.
TEST(WirePeerJudge, ForeignKindsClose) {
    // Each kind is tried with an empty body, 32 zero bytes and an encoded default Hello, so the
    // verdict cannot depend on the body.
    const std::uint8_t foreign[] = {1, 11, 12, 14, 15, 16, 17, 18, 23, 24, 29, 30};
    const auto hello_bytes = Hello{}.encode();
    const Buf hello(hello_bytes.begin(), hello_bytes.end());
    for (std::uint8_t kind : foreign) {
        for (const Buf& body : {Buf{}, Buf(32, 0), hello}) {
            EXPECT_EQ(judgePeerFrame(FrameKind(kind), bytesOf(body)), Verdict::close) << int(kind);
        }
    }
}

// ---- Fuzz -------------------------------------------------------------------

// Random bodies and mutated valid bodies through the rule of every kind.
// Whatever the rule accepts must decode, and must encode back to the same
// bytes; the sanitizer build turns any stray read into a failure.
TEST(WirePeerFuzz, RandomAndMutatedBodies) {
    // A fixed seed draws the same bodies on every run, so any failure reproduces.
    std::mt19937_64 rng(0x9e3779b97f4a7c15ull);
    auto randomBuf = [&](std::size_t n) {
        Buf b(n);
        std::generate(b.begin(), b.end(), [&] { return std::uint8_t(rng()); });
        return b;
    };
    auto mutate = [&](Buf b) {
        switch (rng() % 4) {
        case 0: // a few bytes changed
            for (int i = 0, n = 1 + int(rng() % 4); i < n && !b.empty(); i++)
                b[rng() % b.size()] = std::uint8_t(rng());
            break;
        case 1: // one bit flipped
            if (!b.empty()) b[rng() % b.size()] ^= std::uint8_t(1u << (rng() % 8));
            break;
        case 2: // cut or grown
            // The new size is anywhere from 0 up to two bytes longer. Any added bytes all take one
            // random value.
            b.resize(rng() % (b.size() + 3), std::uint8_t(rng()));
            break;
        default: // a small field set to 0, 1, 2 or all ones
            if (!b.empty()) {
                static const std::uint8_t values[] = {0, 1, 2, 0xFF};
                std::size_t at = rng() % b.size();
                // At most 8 bytes, cut short at the end of the body.
                std::size_t n = std::min<std::size_t>(b.size() - at, 1 + rng() % 8);
                std::memset(b.data() + at, values[rng() % 4], n);
            }
        }
        return b;
    };

    // The golden envelopes of every tag serve as the envelope seeds.
    std::vector<Buf> envelope_seeds;
    for (const auto& c : envelopeCases())
        envelope_seeds.push_back(c.golden);
    const Buf payload = support::seededBytes(64, 7);
    const auto sum = digest::sha256(bytesOf(payload));
    struct Kind {
        FrameKind kind;
        std::vector<Buf> seeds;
        std::size_t max_random; // longest random body
    };
    // Each kind gets valid seeds to mutate, and a limit on random body length larger than each of
    // its seeds.
    const Kind kinds[] = {
        {FrameKind::envelope, envelope_seeds, 700},
        {FrameKind::payload_data, {ByteBuilder().raw(sum).raw(payload).bytes}, 100},
        {FrameKind::payload_request, {Buf(32, 4)}, 40},
        {FrameKind::fence_request, {bodyOf(*FenceRequest{b1, 1, 2}.frame(), FrameKind::fence_request)}, 40},
        {FrameKind::fence_ack, {bodyOf(*FenceAck{1, true, b2}.frame(), FrameKind::fence_ack)}, 40},
        {FrameKind::snapshot_request, {Buf(8, 1)}, 16},
        {FrameKind::snapshot_chunk, {ByteBuilder().u64(5).zeros(20).bytes}, 64},
        {FrameKind::learner_commit,
         {ByteBuilder().u64(1).u64(2).raw(batchBytes()).bytes,
          ByteBuilder().u64(1).u64(2).raw(stopBytes(3, {1, 2}, {5, 6})).bytes},
         600},
        {FrameKind::learner_heartbeat, {ByteBuilder().u64(1).u64(2).bytes}, 24},
        {FrameKind::checkpoint_proof_request, {ByteBuilder().u64(1).u64(2).raw(sum).bytes}, 60},
        {FrameKind::registry_request, {ByteBuilder().u64(1).bytes}, 16},
        {FrameKind::registry_data, {ByteBuilder().u64(1).raw(payload).bytes}, 100},
        {FrameKind::installation_ready, {ByteBuilder().u64(1).raw(sum).bytes}, 48},
        {FrameKind::state_report,
         {ByteBuilder().u64(1).u64(1).raw(sum).u64(2).u64(3).u64(4).u64(5).bytes},
         90},
    };

    // The bytes a decoded body encodes back to, or nothing for the kinds
    // without an encoder of their own.
    auto reencode = [](FrameKind kind, const Buf& body) -> std::optional<Buf> {
        auto span = bytesOf(body);
        // A refused encode yields two bytes. That is shorter than any accepted body of these
        // kinds, so it can never match and fails the check.
        auto back = [&](Result<Bytes> f) { return f.ok() ? bodyOf(*f, kind) : Buf{0xDE, 0xAD}; };
        switch (kind) {
        case FrameKind::envelope: {
            // The result is dereferenced without a check, because the rule accepted this body and
            // an accepted body must decode.
            auto d = decodeEnvelope(span);
            return back(envelopeFrame(d->configuration_id, d->envelope));
        }
        case FrameKind::fence_request:
            return back(FenceRequest::decode(span)->frame());
        case FrameKind::fence_ack:
            return back(FenceAck::decode(span)->frame());
        case FrameKind::snapshot_request:
            return back(SnapshotRequest::decode(span)->frame());
        case FrameKind::learner_commit:
            return back(LearnerCommit::decode(span)->frame());
        case FrameKind::learner_heartbeat:
            return back(LearnerHeartbeat::decode(span)->frame());
        case FrameKind::checkpoint_proof_request:
            // Only the request kind is fuzzed, and the kind is passed back so the re-encoded
            // header matches.
            return back(HistoryProbe::decode(span)->frame(kind));
        case FrameKind::registry_request:
            return back(RegistryRequest::decode(span)->frame());
        case FrameKind::registry_data:
            return back(RegistryData::decode(span)->frame());
        case FrameKind::installation_ready:
            return back(InstallationReady::decode(span)->frame());
        case FrameKind::state_report:
            return back(StateReport::decode(span)->frame());
        // payload_data, payload_request and snapshot_chunk are judged but not re-encoded.
        default:
            return std::nullopt;
        }
    };

    // Each kind gets 4000 draws, half random and half mutated.
    for (const auto& k : kinds) {
        SCOPED_TRACE(int(k.kind));
        std::size_t accepted = 0;
        for (int iter = 0; iter < 4000; iter++) {
            // Even iterations draw a random body of up to max_random bytes; odd ones mutate a
            // randomly chosen seed.
            Buf body = iter % 2 == 0 ? randomBuf(rng() % (k.max_random + 1))
                                     : mutate(k.seeds[rng() % k.seeds.size()]);
            Verdict v = judgePeerFrame(k.kind, bytesOf(body));
            // A refused body only has to be judged without a stray read.
            if (v != Verdict::accept) continue;
            accepted++;
            auto again = reencode(k.kind, body);
            if (again) {
                // An accepted body must be the one encoding of its value, so decoding and encoding
                // again gives the same bytes.
                ASSERT_EQ(*again, body) << iter;
            }
        }
        // The mutations keep some bodies valid, so the accepting path runs too.
        EXPECT_GT(accepted, 0u);
    }
}

} // namespace
} // namespace quend::wire
