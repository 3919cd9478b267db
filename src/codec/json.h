// JSON, both ways: the reader every request and reply parse goes through,
// and the writer every JSON text of the system is built with.
//
// The text is UTF-8 both ways. The reader refuses input that is not valid
// UTF-8; writeJsonString refuses bytes that are not, rather than write a text
// that no JSON reader accepts (a caller with raw bytes sends them as hex or
// base64), and writeJsonStringReplacing writes U+FFFD in their place where a
// text is only read by people. isUtf8 is the one check both sides use.
//
// Reader: a Document is exactly one JSON object (white space around it
// allowed), at most 32 levels deep counting the top object (a container on
// the 32nd level must be empty), with no member
// name repeated in any object, every integer within signed or unsigned 64
// bits ("-0" is the integer 0) and every string valid UTF-8; anything else is
// MalformedJson. The body is parsed in place and must be followed by
// `padding` readable bytes. Parsing costs about 11 bytes of memory per input
// byte, so a body over `big_body_bytes` takes a process-wide lock that the
// Document holds until it is destroyed, and its parser memory is freed with
// it: drop such a Document as soon as its values are copied out. A client
// request, which may be as large as a frame, is read with the Scanner of
// json_scan.h instead, in its own buffer. Values, Objects and Arrays are
// views into their Document and die with it. Nothing here throws; parse
// memory that cannot be had is OutOfMemory.
//
// Writer: JsonBuffer grows on the C allocator and never throws (a failed
// growth marks it failed and later appends do nothing). Reals are written
// as the shortest text that reads back to the same double, with ".0" added
// when that text has no "." or "e", so a real never reads back as an integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace quend::json {

// Readable bytes a parsed body must have after its end.
inline constexpr std::size_t padding = 64;
// Levels of nesting a document may have; the top object is level 1.
inline constexpr std::size_t max_depth = 32;
// Bodies longer than this are parsed one at a time, process-wide.
inline constexpr std::size_t big_body_bytes = std::size_t(1) << 20;

// Whether `bytes` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool isUtf8(std::span<const std::byte> bytes);
inline bool isUtf8(std::string_view text) {
    return isUtf8(std::as_bytes(std::span<const char>(text.data(), text.size())));
}
// The length of the longest prefix of `text` of at most `limit` bytes that
// does not end inside a character: a text cut at a byte limit must not
// leave a partial sequence behind.
std::size_t utf8Prefix(std::string_view text, std::size_t limit);

enum class Kind : std::uint8_t { null_value, boolean, int64, uint64, real, string, array, object };

class Array;
class Object;

// One value of a Document. Integers are kept exactly: an integer text in the
// signed range is int64, one above it is uint64; a number with a fraction or
// an exponent is real. Each accessor checks the kind and answers
// MalformedJson on a mismatch.
class Value {
  public:
    Kind kind() const;
    bool isNull() const { return kind() == Kind::null_value; }
    Result<bool> boolean() const;
    // An integer within the type's range; a real or an out-of-range integer
    // is refused.
    Result<std::uint64_t> u64() const;
    Result<std::uint32_t> u32() const;
    Result<std::int64_t> i64() const;
    // Any number; a real is read bit for bit, an integer converted.
    Result<double> real() const;
    // The string's bytes, unescaped, valid UTF-8; they live in the Document.
    Result<std::string_view> string() const;
    Result<Array> array() const;
    Result<Object> object() const;

  private:
    friend class Array;
    friend class Object;
    friend class Document;
    alignas(8) unsigned char element_[16];
};

class Object {
  public:
    struct Member {
        std::string_view name; // unescaped, valid UTF-8, in the Document
        Value value;
    };
    // The members in document order.
    class Iterator {
      public:
        Member operator*() const;
        Iterator& operator++();
        bool operator!=(const Iterator& other) const;

      private:
        friend class Object;
        alignas(8) unsigned char iterator_[16];
    };

    // The member called `name`; names are unique within a document's objects.
    std::optional<Value> find(std::string_view name) const;
    std::size_t size() const;
    Iterator begin() const;
    Iterator end() const;

  private:
    friend class Value;
    friend class Document;
    alignas(8) unsigned char object_[16];
};

class Array {
  public:
    class Iterator {
      public:
        Value operator*() const;
        Iterator& operator++();
        bool operator!=(const Iterator& other) const;

      private:
        friend class Array;
        alignas(8) unsigned char iterator_[16];
    };
    std::size_t size() const;
    Iterator begin() const;
    Iterator end() const;

  private:
    friend class Value;
    alignas(8) unsigned char array_[16];
};

// A parsed body: its parser's memory and, for a big body, the process-wide
// parse lock, both released when it is destroyed.
class Document {
  public:
    // Parses buffer[0, length); buffer.size() must be at least length +
    // padding. The buffer must outlive the Document.
    static Result<Document> parse(std::span<const std::byte> buffer, std::size_t length);
    // Copies `text` into a padded buffer the Document owns, then parses it.
    static Result<Document> parseText(std::string_view text);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    Object root() const;

    struct State;

  private:
    explicit Document(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace quend::json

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
    std::size_t size() const { return size_; }
    // Drops what was appended after the first `size` bytes, so that a piece
    // that could not be written whole leaves no trace.
    void truncate(std::size_t size);
    // The text with a NUL appended, now the caller's (free it with free);
    // null when any growth failed. The buffer is empty afterwards.
    char* release();
    // From now on the buffer carries a secret: memory it gives back (when it
    // grows and when it is destroyed) is overwritten with zeros first.
    void holdSecret() { secret_ = true; }

  private:
    bool reserve(std::size_t more);
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool failed_ = false;
    bool secret_ = false;
};

// A double quote; each byte, with tab, newline and carriage return as \t, \n
// and \r, the quote and the backslash preceded by a backslash, any other
// byte below 0x20 as \u and four lowercase hex digits, every other byte as
// it is; a closing double quote. Bytes that are not valid UTF-8 are
// InvalidUtf8, and then nothing is written.
Status writeJsonString(JsonBuffer& out, std::span<const std::byte> bytes);
inline Status writeJsonString(JsonBuffer& out, std::string_view text) {
    return writeJsonString(out, std::as_bytes(std::span<const char>(text.data(), text.size())));
}

// As writeJsonString, but each sequence that is not valid UTF-8 (a maximal
// invalid part: a lone byte, or a lead byte with the continuation bytes
// that fit it) is written as U+FFFD, so the text is always written. For
// texts meant to be read by people, such as error messages that echo a
// statement's bytes; never for values, whose bytes must come back as they
// were.
void writeJsonStringReplacing(JsonBuffer& out, std::span<const std::byte> bytes);
inline void writeJsonStringReplacing(JsonBuffer& out, std::string_view text) {
    writeJsonStringReplacing(out, std::as_bytes(std::span<const char>(text.data(), text.size())));
}

// A finite double as the shortest text that reads back to it, ".0" appended
// when that text has neither "." nor "e". The caller writes non-finite
// values in its own form; passing one is a programming error.
void writeJsonReal(JsonBuffer& out, double value);

} // namespace quend::server
