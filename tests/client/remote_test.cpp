// The remote client below the C interface: slot choice when read slots are
// busy, and the typed-v1 values both ways (reals that read back as the same
// double and never as integers, non-finite reals in "x", texts kept exactly
// or refused).
#include "client/remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "support/fake_member.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace quend::remote {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Value real(double d) { return Value{Value::Tag::real, 0, d, {}}; }

std::string paramText(std::span<const Value> values) {
    server::JsonBuffer out;
    EXPECT_TRUE(writeParamArray(out, values).ok());
    return std::string(out.text());
}

Result<TypedResult> decodeCells(const std::string& cells) {
    ServerError server;
    const std::string body = R"({"ok":true,"columns":["c"],"rows":[)" + cells + "]}";
    return parseTypedQuery(bytesOf(body), server);
}

// Every double is written as a request parameter and read back two ways: by the general JSON
// reader, and as a response cell carrying the same number text. Both must give the same bits.
TEST(RemoteValues, RealsTravelAsRealsAndReadBackBitForBit) {
    // A fixed seed draws the same 2000 doubles on each run, so a failing value can be reproduced.
    std::mt19937_64 random(7);
    // Hand-picked edges: both zeros, 1e20 written two ways that are the same double, the smallest
    // subnormal, the most negative finite value, 0.1 (which has no exact binary form), and 3.0, a
    // whole number that must still travel as a real.
    std::vector<double> doubles = {-0.0, 0.0, 1e20, 100000000000000000000.0, 5e-324, -1.7976931348623157e308,
                                   0.1,  3.0};
    // Random 64-bit patterns are used as doubles. NaN and infinity patterns are drawn again,
    // because the writer refuses them, as the end of this test checks.
    for (int i = 0; i < 2000; i++) {
        double d;
        do
            d = std::bit_cast<double>(random());
        while (!std::isfinite(d));
        doubles.push_back(d);
    }
    for (double d : doubles) {
        const Value v = real(d);
        // {&v, 1} is a span over the single value.
        const std::string text = paramText({&v, 1});
        // The array is wrapped under "p" so that the tree reader can see how the number was typed.
        auto doc = json::Document::parseText(R"({"p":)" + text + "}");
        ASSERT_TRUE(doc.ok()) << text;
        const auto r = (*doc->root().find("p")->array()).begin();
        const auto member = (*(*r).object()).find("r");
        // The kind must be real and not an integer, so a value such as 3.0 must not be written as
        // a bare "3".
        ASSERT_EQ(member->kind(), json::Kind::real) << text;
        // Bits are compared rather than values, because == treats -0.0 and 0.0 as equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(member->real().value()), std::bit_cast<std::uint64_t>(d))
            << text;

        // Cuts the number out of the text. It starts 4 characters after `"r":` and drops the
        // trailing `}]`. For `[{"t":"real","r":-0.0}]` this gives "-0.0".
        const std::string number =
            text.substr(text.find(R"("r":)") + 4, text.size() - text.find(R"("r":)") - 6);
        // The request tag is "real", but a response cell uses "r". The same number text is checked
        // in the reading direction.
        auto cells = decodeCells(R"([{"t":"r","r":)" + number + "}]");
        ASSERT_TRUE(cells.ok()) << number;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(cells->rows[0][0].real), std::bit_cast<std::uint64_t>(d));
    }
    // Negative zero keeps both its sign and a ".0". 1e20 takes the exponent form "1e+20".
    EXPECT_EQ(paramText(std::vector<Value>{real(-0.0)}), R"([{"t":"real","r":-0.0}])");
    EXPECT_EQ(paramText(std::vector<Value>{real(1e20)}), R"([{"t":"real","r":1e+20}])");
    // NaN and both infinities are refused with NonFiniteReal. Responses carry such values in "x"
    // instead, as the next test shows.
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        const Value v = real(bad);
        server::JsonBuffer out;
        const Status written = writeParamArray(out, {&v, 1});
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), Error::NonFiniteReal);
    }
}

TEST(RemoteValues, CellsDecodeOrAreRefusedWhole) {
    const std::int64_t low = std::numeric_limits<std::int64_t>::min();
    const std::int64_t high = std::numeric_limits<std::int64_t>::max();
    // The int64 extremes must be written digit for digit.
    const Value extremes[] = {{Value::Tag::integer, low, 0, {}}, {Value::Tag::integer, high, 0, {}}};
    EXPECT_EQ(paramText(extremes),
              R"([{"t":"int","i":-9223372036854775808},{"t":"int","i":9223372036854775807}])");
    // Three rows of one cell each. The bare null in the third row decodes to a null-tagged Value.
    auto ints =
        decodeCells(R"([{"t":"i","i":-9223372036854775808}],[{"t":"i","i":9223372036854775807}],[null])");
    ASSERT_TRUE(ints.ok());
    EXPECT_EQ(ints->rows[0][0].integer, low);
    EXPECT_EQ(ints->rows[1][0].integer, high);
    EXPECT_EQ(ints->rows[2][0].tag, Value::Tag::null_value);

    // "x" holds sixteen hex digits of the double's bits. The first must read as some NaN, checked
    // with isnan because NaN never equals itself. The second must read as negative infinity.
    auto nan = decodeCells(R"([{"t":"r","x":"7ff8000000000000"}],[{"t":"r","x":"fff0000000000000"}])");
    ASSERT_TRUE(nan.ok());
    EXPECT_TRUE(std::isnan(nan->rows[0][0].real));
    EXPECT_EQ(nan->rows[1][0].real, -INFINITY);

    auto text = decodeCells(R"([{"t":"t","v":"h\u00e9\n"}],[{"t":"b","v":"AQID"}])");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(text->rows[0][0].bytes.data()),
                               text->rows[0][0].bytes.size()),
              "h\xc3\xa9\n");
    EXPECT_EQ(text->rows[1][0].bytes.size(), 3u);

    // Each text holds one bad row: hex of the wrong length or with a non-hex digit, text that is
    // not UTF-8, base64 whose length is not a multiple of 4, an integer one past int64, a fraction
    // where an integer belongs, an unknown tag, a missing tag, a bare number instead of an object,
    // and two cells where only one column is declared.
    const std::string refused[] = {
        R"([{"t":"r","x":"7ff800000000000"}])",   // 15 digits
        R"([{"t":"r","x":"7ff80000000000000"}])", // 17 digits
        R"([{"t":"r","x":"7ff800000000000g"}])",
        "[{\"t\":\"t\",\"v\":\"\xff\xfe\"}]", // not UTF-8
        "[{\"t\":\"t\",\"v\":\"\xc3\x28\"}]", // not UTF-8
        R"([{"t":"b","v":"AQI"}])",
        R"([{"t":"i","i":9223372036854775808}])",
        R"([{"t":"i","i":1.5}])",
        R"([{"t":"q","v":"x"}])",
        R"([{"v":"x"}])",
        R"([1])",
        R"([null,null])",
    };
    // Any one bad cell fails the whole result with InvalidResponse, not with a partly decoded
    // table.
    for (const std::string& cells : refused) {
        auto decoded = decodeCells(cells);
        ASSERT_FALSE(decoded.ok()) << cells;
        EXPECT_EQ(decoded.error(), Error::InvalidResponse) << cells;
    }
    // An "ok":false body maps to ServerRejected. The ServerError keeps the error text, and when
    // only a plain "error" string is sent, both code and message hold it.
    ServerError server;
    auto refusal = parseTypedQuery(bytesOf(R"({"ok":false,"error":"stale"})"), server);
    ASSERT_FALSE(refusal.ok());
    EXPECT_EQ(refusal.error(), Error::ServerRejected);
    EXPECT_EQ(server.code(), "stale");
    EXPECT_EQ(server.message(), "stale");
}

// With four slots and three of them held by read_any, slot 0 is still free for read_leader. A
// fourth read_any then blocks until a read slot is released, and it gets exactly that slot.
TEST(RemotePool, BusyReadSlotsMakeReadAnyWaitAndReadLeaderTakeSlotZero) {
    support::ScratchDir dir;
    const std::string key(40, 'k');
    const std::string key_path = dir.pathOf("key");
    // The key file is made owner read-write before open reads it. The chmod result is not checked.
    support::writeFile(key_path, key);
    ::chmod(key_path.c_str(), 0600);
    support::FakeMemberOptions fake;
    fake.secret.assign(key.begin(), key.end());
    // The fake member's status answer is what open reads. It declares typed_v1 support.
    fake.status_answer = R"({"ok":true,"database_id":"01","typed_v1":true})";
    // The fake serves several connections at once, so four slots can be held together.
    fake.concurrent = true;
    support::FakeMember member(fake);
    const std::string seed = member.endpointText();
    const std::string_view seeds[] = {seed};
    OpenOptions options;
    options.seeds = seeds;
    options.auth_file_path = key_path.c_str();
    options.allow_psk_only_loopback = true;
    io::Runtime rt;
    auto opened = Remote::open(rt, options);
    ASSERT_TRUE(opened.ok());
    Remote& r = *opened.value();
    // Four slots: the loop below shows read_any using only slots other than 0.
    ASSERT_EQ(r.slotCount(), 4u);

    Slot* reads[3];
    for (Slot*& s : reads) {
        // None of the three read_any slots may be slot 0.
        s = r.acquire(AcquireKind::read_any).value();
        EXPECT_NE(r.slotIndex(*s), 0u);
    }
    Slot* leader = r.acquire(AcquireKind::read_leader).value();
    EXPECT_EQ(r.slotIndex(*leader), 0u);
    std::atomic<Slot*> waited{nullptr};
    // The fourth read_any runs on its own thread, because it is expected to block.
    std::thread waiter([&] { waited = r.acquire(AcquireKind::read_any).value(); });
    // After 100 ms the slot must still be unset. A slow machine only makes this weaker, never a
    // false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(waited.load(), nullptr);
    // Releasing reads[1] wakes the waiter, which must receive that very slot.
    r.release(*reads[1]);
    waiter.join();
    EXPECT_EQ(waited.load(), reads[1]);
    r.release(*waited.load());
    r.release(*reads[0]);
    r.release(*reads[2]);
    r.release(*leader);
    // After close, both read and write acquisition report Closed instead of blocking.
    r.close();
    EXPECT_EQ(r.acquire(AcquireKind::read_any).error(), Error::Closed);
    EXPECT_EQ(r.acquireWriteLane().error(), Error::Closed);
}

} // namespace
} // namespace quend::remote
