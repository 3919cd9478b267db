/*
 * Tests the hex and base64 codecs. Hex is written in lowercase, decoded in either case, and
 * decoded only at exact length. Base64 is decoded strictly: only canonical, padded text is
 * accepted, and nothing is written past the caller's span. The encode and decode helpers size
 * their buffers with base64EncodedSize and base64DecodedMaxSize, as real callers must.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codec/digest.h"
#include "codec/encoding.h"

namespace quend::encoding {
namespace {

std::string encode(std::string_view plain) {
    // The '?' filler would show up in the result if the encoder wrote fewer bytes than the size
    // function promised.
    std::string out(base64EncodedSize(plain.size()), '?');
    base64Encode(digest::bytesOf(plain), out);
    return out;
}

// The decoded text, or none; the output is sized exactly as a caller would.
std::optional<std::string> decode(std::string_view text) {
    // The maximum size can exceed the real output when the text has padding, so only the first *n
    // bytes are kept.
    std::vector<std::uint8_t> out(base64DecodedMaxSize(text.size()));
    auto n = base64Decode(text, out);
    if (!n) return std::nullopt;
    return std::string(out.begin(), out.begin() + std::ptrdiff_t(*n));
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
    std::uint8_t bytes[] = {0x00, 0x9f, 0xab, 0xff};
    char text[8];
    // hexEncode writes 8 characters and no NUL, so the text is compared through std::string(text,
    // 8).
    hexEncode(bytes, text);
    EXPECT_EQ(std::string(text, 8), "009fabff");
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
        EXPECT_EQ(encode(c.plain), c.encoded);
        EXPECT_EQ(decode(c.encoded), std::optional<std::string>(c.plain)) << c.encoded;
    }
}

// Refused: missing or partial padding, too much padding, and nonzero leftover bits. In "Zh==", 'h'
// (33) leaves 33 & 15 = 1, while "Zg==" leaves 0. Also refused: a bad character, padding at the
// start or middle, a space, and a trailing newline.
TEST(Base64, RefusesNonCanonicalInput) {
    const char* bad[] = {
        "Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm9v!A==", "=Zm9", "Zg==Zg==", "Zm 9v", "Zm9vYmFy\n"};
    for (const char* text : bad)
        EXPECT_FALSE(decode(text)) << text;
}

TEST(Base64, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; i++)
        all += char(i);
    // Lengths 0, 37, ..., 222. Since 37 leaves remainder 1 mod 3, every tail length (0, 1 and 2
    // bytes) is met, so all padding forms occur.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        std::string plain = all.substr(0, n);
        EXPECT_EQ(decode(encode(plain)), std::optional<std::string>(plain));
    }
}

// The decoder writes into the caller's span and never past it: an output
// one byte short of the decoded length is refused, not overrun.
TEST(Base64, RefusesAnOutputTooSmall) {
    // These decode to 6, 4 and 5 bytes, with no padding, two '=' and one '=' respectively.
    for (std::string_view text : {"Zm9vYmFy", "Zm9vYg==", "Zm9vYmE="}) {
        std::vector<std::uint8_t> exact(base64DecodedMaxSize(text.size()));
        auto n = base64Decode(text, exact);
        ASSERT_TRUE(n) << text;
        // The buffer is one byte short; *n is at least 4 here, so the subtraction cannot wrap.
        std::vector<std::uint8_t> short_out(*n - 1);
        EXPECT_FALSE(base64Decode(text, short_out)) << text;
    }
}

} // namespace
} // namespace quend::encoding
