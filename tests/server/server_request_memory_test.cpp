// What reading one request body costs in memory, well-formed or not. The
// reader sizes its parameter and batch arrays from a count it reads ahead;
// bodies whose arrays hold empty elements or elements of the wrong kind
// must not buy more memory than valid values would. The figure is this
// process's resident high-water mark while the body is read, above what was
// resident just before it was made, per body byte: the body itself counts,
// and so do the values a well-formed parameter list would be decoded into.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "server/server.h"

namespace quend::server {
namespace {

constexpr std::size_t memory_body_bytes = std::size_t(8) << 20;
constexpr double most_bytes_per_body_byte = 5.0;

std::size_t residentKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

// Resets the high-water mark to the resident size now; false where the
// system offers no reset.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// A body of `head`, then `element` joined by `separator` up to about
// memory_body_bytes, then `tail`.
std::string bodyOf(std::string_view head, std::string_view element, std::string_view separator,
                   std::string_view tail) {
    std::string text(head);
    text.reserve(memory_body_bytes + 64);
    text += element;
    while (text.size() + separator.size() + element.size() + tail.size() < memory_body_bytes) {
        text += separator;
        text += element;
    }
    return text + std::string(tail);
}

TEST(RequestMemory, NoBodyTakesMoreThanFiveBytesPerByte) {
    const std::string params = R"({"op":"exec","sql":"select 1","format":"typed-v1","params":[)";
    const std::string batch = R"({"op":"exec","sql":"select 1","format":"typed-v1","param_batch":[)";
    struct MemoryCase {
        const char* what;
        std::string body;
        bool well_formed;
    } cases[] = {
        {"params of empty elements", bodyOf(params + "0", "", ",", "]}"), false},
        {"params of numbers", bodyOf(params, "0", ",", "]}"), false},
        {"params of empty objects", bodyOf(params, "{}", ",", "]}"), false},
        {"param_batch of empty rows after one", bodyOf(batch + "[]", "", ",", "]}"), false},
        {"param_batch of empty values", bodyOf(batch + "[0", "", ",", "]]}"), false},
        {"param_batch of numbers for rows", bodyOf(batch, "0", ",", "]}"), false},
        {"param_batch of empty objects", bodyOf(batch + "[", "{}", ",", "]]}"), false},
        {"param_batch of well-formed empty rows", bodyOf(batch, "[]", ",", "]}"), true},
        {"params of the shortest typed values", bodyOf(params, R"({"t":""})", ",", "]}"), true},
        {"params of nulls", bodyOf(params, R"({"t":"null"})", ",", "]}"), true},
    };
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A sanitizer's shadow memory grows with every byte touched, so the
    // resident figure says nothing about the reader's own allocations.
    GTEST_SKIP() << "resident memory includes the sanitizer's shadow";
#endif
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (!resetPeak()) GTEST_SKIP() << "no resident high-water mark reset here";
        const std::size_t before = residentKib("VmRSS:");
        auto body = wire::allocBytes(c.body.size());
        ASSERT_TRUE(body.ok());
        std::memcpy(body.value().data.get(), c.body.data(), c.body.size());
        body.value().size = c.body.size();
        {
            auto parsed = parseRequest(std::move(body).value());
            EXPECT_EQ(parsed.ok(), c.well_formed) << (parsed.ok() ? "" : errorName(parsed.error()));
            if (!parsed.ok()) {
                EXPECT_EQ(parsed.error(), Error::MalformedJson);
            } else if (const auto& list = parsed.value()->request.params) {
                // The values a write or read would bind count too: a list
                // longer than any statement can bind is refused before
                // them.
                Arena arena;
                auto values = decodeWireParams(arena, *list);
                ASSERT_FALSE(values.ok());
                EXPECT_EQ(values.error(), Error::ParameterCountMismatch);
            }
        }
        const double per_byte = double(residentKib("VmHWM:") - before) * 1024.0 / double(c.body.size());
        EXPECT_LT(per_byte, most_bytes_per_body_byte) << c.body.size() << " bytes";
    }
}

} // namespace
} // namespace quend::server
