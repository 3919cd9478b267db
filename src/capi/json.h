// JSON text as the system writes it: a growing buffer on the C allocator,
// and the one way a string is written into it.
//
// Every JSON text of the system (client replies, the C interface's query
// results) writes its strings with writeJsonString, so that one set of bytes
// always reads the same everywhere. Bytes are not checked for UTF-8: bytes
// from 0x80 up pass unchanged, and only control bytes, the quote and the
// backslash are escaped. The cluster server, once it exists, sits below the
// C interface and takes this file over; the name already says so.
//
// The buffer never throws: a failed growth marks it failed, later appends do
// nothing, and release() then hands out nothing.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quend::server {

class JsonBuffer {
  public:
    JsonBuffer() = default;
    JsonBuffer(const JsonBuffer&) = delete;
    JsonBuffer& operator=(const JsonBuffer&) = delete;
    ~JsonBuffer();

    void append(std::string_view text);
    void push(char c) { append(std::string_view(&c, 1)); }
    bool failed() const { return failed_; }
    std::string_view text() const { return {data_, size_}; }
    // The text with a NUL appended, now the caller's (free it with free);
    // null when any growth failed. The buffer is empty afterwards.
    char* release();

  private:
    bool reserve(std::size_t more);
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool failed_ = false;
};

// A double quote; each byte, with tab, newline and carriage return as \t, \n
// and \r, the quote and the backslash preceded by a backslash, any other
// byte below 0x20 as \u and four lowercase hex digits, every other byte as
// it is; a closing double quote.
void writeJsonString(JsonBuffer& out, std::span<const std::byte> bytes);
inline void writeJsonString(JsonBuffer& out, std::string_view text) {
    writeJsonString(out, std::as_bytes(std::span<const char>(text.data(), text.size())));
}

} // namespace quend::server
