// The JSON writer: the growing buffer and the one string and real writers.
//
// The buffer grows by doubling from 256 bytes, so rendering a text of n
// bytes copies O(n) bytes in all. A string is checked for UTF-8 before any
// byte of it is written, so a refused string leaves the buffer as it was.
// Texts for people (error messages) may instead be written with each invalid
// sequence replaced, so that echoing a client's bytes never fails a reply.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <utility>

#include "codec/json.h"

namespace quend::server {

namespace {

constexpr std::size_t first_capacity = 256;

// Writes `bytes`, known to be valid UTF-8, as the inside of a JSON string.
void appendEscaped(JsonBuffer& out, std::span<const std::byte> bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t plain_from = 0;
    auto flush = [&](std::size_t to) {
        out.append({reinterpret_cast<const char*>(bytes.data()) + plain_from, to - plain_from});
    };
    for (std::size_t i = 0; i < bytes.size(); i++) {
        const auto b = std::uint8_t(bytes[i]);
        if (b >= 0x20 && b != '"' && b != '\\') continue;
        flush(i);
        plain_from = i + 1;
        switch (b) {
        case '\t':
            out.append("\\t");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        default: {
            const char escaped[] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xf]};
            out.append({escaped, sizeof escaped});
        }
        }
    }
    flush(bytes.size());
}

// The bytes at the start of `rest` (not empty) that form one character, or,
// when they form none, the maximal invalid part to replace as one: the lead
// byte and the continuation bytes that were still acceptable after it.
struct Utf8Step {
    std::size_t length;
    bool valid;
};

Utf8Step utf8Step(std::span<const std::byte> rest) {
    const auto lead = std::uint8_t(rest[0]);
    if (lead < 0x80) return {1, true};
    std::size_t continuations = 0;
    // The first continuation's range excludes overlong forms, surrogates
    // and code points above U+10FFFF; later ones are 0x80..0xBF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k <= continuations; k++) {
        if (k >= rest.size()) return {k, false};
        const auto b = std::uint8_t(rest[k]);
        if (b < low || b > high) return {k, false};
        low = 0x80;
        high = 0xBF;
    }
    return {continuations + 1, true};
}

} // namespace

void JsonBuffer::truncate(std::size_t size) {
    QD_ASSERT(size <= size_);
    size_ = size;
}

JsonBuffer::~JsonBuffer() {
    if (secret_ && data_ != nullptr) ::explicit_bzero(data_, capacity_);
    std::free(data_);
}

bool JsonBuffer::reserve(std::size_t more) {
    if (failed_) return false;
    // One byte always stays free for the NUL that release() appends.
    if (more < capacity_ - size_) return true;
    std::size_t wanted = capacity_ == 0 ? first_capacity : capacity_;
    while (wanted - size_ <= more) {
        if (wanted > SIZE_MAX / 2) {
            failed_ = true;
            return false;
        }
        wanted *= 2;
    }
    // A secret never moves by realloc, which would free the old copy as it is.
    char* grown = static_cast<char*>(secret_ ? std::malloc(wanted) : std::realloc(data_, wanted));
    if (secret_ && grown != nullptr && data_ != nullptr) {
        std::memcpy(grown, data_, size_);
        ::explicit_bzero(data_, capacity_);
        std::free(data_);
    }
    if (grown == nullptr) {
        failed_ = true;
        return false;
    }
    data_ = grown;
    capacity_ = wanted;
    return true;
}

void JsonBuffer::append(std::string_view text) {
    if (!reserve(text.size())) return;
    if (!text.empty()) std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
}

char* JsonBuffer::release() {
    if (!reserve(0)) return nullptr;
    data_[size_] = '\0';
    size_ = 0;
    capacity_ = 0;
    return std::exchange(data_, nullptr);
}

Status writeJsonString(JsonBuffer& out, std::span<const std::byte> bytes) {
    if (!json::isUtf8(bytes)) return Error::InvalidUtf8;
    out.push('"');
    appendEscaped(out, bytes);
    out.push('"');
    return okStatus();
}

void writeJsonStringReplacing(JsonBuffer& out, std::span<const std::byte> bytes) {
    out.push('"');
    // The common valid text is checked once, in bulk, and written whole.
    if (json::isUtf8(bytes)) {
        appendEscaped(out, bytes);
        out.push('"');
        return;
    }
    std::size_t valid_from = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Utf8Step step = utf8Step(bytes.subspan(at));
        if (!step.valid) {
            appendEscaped(out, bytes.subspan(valid_from, at - valid_from));
            out.append("\xEF\xBF\xBD");
            valid_from = at + step.length;
        }
        at += step.length;
    }
    appendEscaped(out, bytes.subspan(valid_from));
    out.push('"');
}

void writeJsonReal(JsonBuffer& out, double value) {
    QD_ASSERT(std::isfinite(value));
    // The shortest round-trip text of a double is at most 24 characters.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    QD_ASSERT(written.ec == std::errc{});
    const std::string_view shortest(text, std::size_t(written.ptr - text));
    out.append(shortest);
    if (shortest.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

} // namespace quend::server
