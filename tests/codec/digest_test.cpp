/*
 * Checks SHA-256, HMAC-SHA-256, CRC-32 and the constant-time comparison against fixed known
 * answers, comparing digests as hex text via support::hexOf. SHA-256 is also fed through
 * Sha256::update in pieces of growing size, and finish must give the one-shot digest. CRC-32 is
 * also chained through crc32Update, starting from an earlier checksum.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/digest.h"
#include "codec/encoding.h"
#include "support/byte_builder.h"

namespace quend::digest {
namespace {

// n copies of byte b, used to build the repeated-byte keys and data of the HMAC cases.
std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Only the input size is printed on failure, since printing a million 'a's would flood the
        // log.
        EXPECT_EQ(support::hexOf(sha256(bytesOf(c.input))), c.hex) << c.input.size();
        // Streaming in uneven pieces gives the same digest as one call.
        Sha256 h;
        std::size_t off = 0;
        // Step sizes run 1, 4, 13, 40, 121, and so on, so piece edges fall at many offsets inside
        // blocks. The last piece is clipped to what remains: "abc" is fed as 1 byte, then 2. Empty
        // input feeds nothing before finish.
        for (std::size_t step = 1; off < c.input.size(); step = step * 3 + 1) {
            std::size_t n = std::min(step, c.input.size() - off);
            h.update(std::string_view(c.input).substr(off, n));
            off += n;
        }
        EXPECT_EQ(support::hexOf(h.finish()), c.hex);
    }
}

TEST(HmacSha256, Rfc4231Vectors) {
    // A 25-byte key holding the bytes 1 through 25.
    std::vector<std::uint8_t> key4;
    for (int i = 1; i <= 25; i++)
        key4.push_back(std::uint8_t(i));
    std::string jefe = "Jefe";
    struct Case {
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> data;
        const char* hex;
    } cases[] = {
        {repeat(0x0b, 20),
         {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{jefe.begin(), jefe.end()},
         [] {
             std::string s = "what do ya want for nothing?";
             return std::vector<std::uint8_t>(s.begin(), s.end());
         }(),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat(0xaa, 131),
         [] {
             std::string s = "Test Using Larger Than Block-Size Key - Hash Key First";
             return std::vector<std::uint8_t>(s.begin(), s.end());
         }(),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat(0xaa, 131),
         [] {
             std::string s = "This is a test using a larger than block-size key and a larger than block-size "
                             "data. The key needs to be hashed before being used by the HMAC algorithm.";
             return std::vector<std::uint8_t>(s.begin(), s.end());
         }(),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(support::hexOf(hmacSha256(c.key, c.data)), c.hex);
}

TEST(Crc32, MatchesZlibCheckValue) {
    // The checksum of "123456789" is the standard check value, and empty input gives 0.
    EXPECT_EQ(crc32(bytesOf("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
    // Chaining over pieces equals one pass.
    EXPECT_EQ(crc32Update(crc32(bytesOf("1234")), bytesOf("56789")), 0xCBF43926u);
}

TEST(ConstantTime, ComparesLengthAndBytes) {
    std::uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 3}, c[] = {1, 2, 4};
    EXPECT_TRUE(equalConstantTime(a, b));
    EXPECT_FALSE(equalConstantTime(a, c));
    // A two-byte prefix of equal bytes is still unequal, so length counts as well as content.
    EXPECT_FALSE(equalConstantTime(std::span(a, 2), b));
}

} // namespace
} // namespace quend::digest
