// A single-pass JSON reader that works in the text's own buffer, for bodies
// too large to afford a parsed tree beside them.
//
// It accepts exactly what Document accepts (json.h): one object, white
// space around it, at most 32 levels (a container on the 32nd one empty:
// Document counts the values inside a container as a level), no repeated
// member name in any object, integers within 64 bits, valid UTF-8, and the
// same numbers and escapes.
// Every value must be read or skipped in document order; the first refusal
// is MalformedJson and the Scanner is then done.
//
// Strings are unescaped in place: a string's bytes are written over its own
// quoted text (never longer than it) and followed by a NUL byte there, so
// the views it hands out stay valid as long as the buffer and need no copy.
// The buffer is thereby changed and can be read only through those views.
// Nothing else is allocated apart from the names of the open objects (for
// the repeat check) and, for the rare number that is not a short integer, a
// copy of that number alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quend::json {

class Scanner {
  public:
    enum class Kind : std::uint8_t { object, array, string, number, boolean, null_value };
    struct Number {
        enum class Type : std::uint8_t { int64, uint64, real };
        Type type = Type::int64;
        std::int64_t i = 0;  // int64
        std::uint64_t u = 0; // uint64: above the signed range
        double r = 0;        // real
    };

    explicit Scanner(std::span<char> text);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Checks the UTF-8 of the whole text and enters the top object.
    Status open();
    // After the top object has closed: nothing but white space is left.
    Status close();

    // The kind of the next value.
    Result<Kind> peek();
    Status beginObject();
    Status beginArray();
    // The next member's name (then read its value), or false once the
    // object has closed.
    Result<bool> nextMember(std::string_view& name);
    // True when an element follows (then read it), false once the array
    // has closed.
    Result<bool> nextElement();
    // At an array value, read ahead in one pass without consuming it: its
    // element count, the count of the elements of its elements together
    // (the values of an array of rows), and its length in bytes, brackets
    // included. The counts are exact for well-formed arrays; for any other
    // they come from separators alone (",,," counts four), so a caller that
    // sizes memory by them must first check them against the length and
    // the smallest element it can accept. The reading that follows refuses
    // what is not well formed.
    struct Counts {
        std::size_t elements = 0;
        std::size_t inner = 0;
        std::size_t bytes = 0;
    };
    Result<Counts> countElements();

    // The string, unescaped in place and followed by a NUL in the buffer.
    Result<std::string_view> string();
    Result<Number> number();
    Result<bool> boolean();
    Status null();
    // Reads any value, checking it as fully as the typed reads do.
    Status skip();

  private:
    struct Level {
        bool object = false;
        bool first = true;
        std::size_t names_begin = 0;
    };
    char at(std::size_t i) const { return i < size_ ? data_[i] : '\0'; }
    void skipSpace();
    Status literal(std::string_view word);
    Status beginLevel(bool object);
    Status closeLevel();
    Result<Number> slowNumber(std::size_t begin, std::size_t end);
    struct Slow;

    char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    // A name's place in the text: half the size of a view, as an object
    // may have a member for every six bytes of a body.
    struct Name {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    std::vector<Level> levels_;
    std::vector<Name> names_;
    std::unique_ptr<Slow> slow_;
};

} // namespace quend::json
