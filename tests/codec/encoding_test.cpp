#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/digest.h"
#include "codec/encoding.h"

namespace quend::encoding {
namespace {

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
    std::uint8_t bytes[] = {0x00, 0x9f, 0xab, 0xff};
    EXPECT_EQ(hex(bytes), "009fabff");
    std::uint8_t out[4];
    ASSERT_TRUE(hexDecode("009FabfF", out));
    EXPECT_EQ(std::memcmp(out, bytes, 4), 0);
    struct Case {
        const char* text;
    } bad[] = {{"009fab"}, {"009fabff00"}, {"009fabfg"}, {"0x9fabff"}};
    for (const auto& c : bad)
        EXPECT_FALSE(hexDecode(c.text, out)) << c.text;
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(digest::bytesOf(c.plain)), c.encoded);
        std::string out;
        ASSERT_TRUE(base64Decode(c.encoded, out)) << c.encoded;
        EXPECT_EQ(out, c.plain);
    }
}

TEST(Base64, RefusesNonCanonicalInput) {
    const char* bad[] = {
        "Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm9v!A==", "=Zm9", "Zg==Zg==", "Zm 9v", "Zm9vYmFy\n"};
    for (const char* text : bad) {
        std::string out;
        EXPECT_FALSE(base64Decode(text, out)) << text;
    }
}

TEST(Base64, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; i++)
        all += char(i);
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        std::string plain = all.substr(0, n), out;
        ASSERT_TRUE(base64Decode(base64Encode(digest::bytesOf(plain)), out));
        EXPECT_EQ(out, plain);
    }
}

} // namespace
} // namespace quend::encoding
