// The in-place reader. Structure, strings, literals and short integers are
// read here; every other number (a fraction, an exponent, "-0", 19 digits
// or more) is handed, alone, to the same parser Document uses, so that both
// readers agree on every number bit for bit and refuse the same ones.
#include "codec/json_scan.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/json.h"

namespace quend::json {

namespace dom = simdjson::dom;

// Lazily built state for numbers that are not short integers: the parser and one zero-padded copy
// buffer, created at the first such number and reused after. `capacity` is the buffer's allocated
// size.
struct Scanner::Slow {
    dom::parser parser;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t capacity = 0;
};

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What may follow a scalar: white space, the end of its container or of
// the text, or the separator before the next value.
bool endsScalar(char c) { return isSpace(c) || c == ',' || c == ']' || c == '}' || c == '\0'; }

// Only gathers the run of bytes that may belong to a number; whether the run is a valid number is
// decided later. For example "1-2" is taken whole and then refused by the slow parser.
bool isNumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Keeps a read's error and drops its value, so skip() can return a typed read as a plain Status.
template <class T> Status statusOf(const Result<T>& r) {
    if (!r.ok()) return r.error();
    return okStatus();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::size_t writeUtf8(char* out, std::uint32_t cp) {
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (cp >> 18));
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

} // namespace

// Holds the caller's buffer without owning it. string() rewrites that buffer, so it must outlive
// the Scanner and every view the Scanner hands out.
Scanner::Scanner(std::span<char> text) : data_(text.data()), size_(text.size()) {}
Scanner::~Scanner() = default;

void Scanner::skipSpace() {
    while (pos_ < size_ && isSpace(data_[pos_]))
        pos_++;
}

Status Scanner::open() {
    // As Document, which takes no text of 4 GiB or more.
    if (size_ >= UINT32_MAX || !isUtf8(std::string_view(data_, size_))) return Error::MalformedJson;
    // beginLevel refuses to push at max_depth, so after this one reserve the level stack never
    // reallocates.
    levels_.reserve(max_depth);
    // Only an object may be the top value; peek() refuses any other first byte before anything is
    // consumed.
    if (QD_TRY_VALUE(peek()) != Kind::object) return Error::MalformedJson;
    return beginObject();
}

// Any container still open, including the top object, is refused before the trailing bytes are
// checked.
Status Scanner::close() {
    if (!levels_.empty()) return Error::MalformedJson;
    skipSpace();
    if (pos_ != size_) return Error::MalformedJson;
    return okStatus();
}

// Judges by the first byte only, and the value itself is checked by the typed read. Past the end,
// at() gives NUL, which falls to the refusal.
Result<Scanner::Kind> Scanner::peek() {
    skipSpace();
    const char c = at(pos_);
    switch (c) {
    case '{':
        return Kind::object;
    case '[':
        return Kind::array;
    case '"':
        return Kind::string;
    case 't':
    case 'f':
        return Kind::boolean;
    case 'n':
        return Kind::null_value;
    default:
        if (c == '-' || (c >= '0' && c <= '9')) return Kind::number;
        return Error::MalformedJson;
    }
}

Status Scanner::beginLevel(bool object) {
    skipSpace();
    if (at(pos_) != (object ? '{' : '[') || levels_.size() >= max_depth) return Error::MalformedJson;
    // Document counts the values inside a container as the next level, so
    // a container on the last level must be empty.
    if (levels_.size() + 1 == max_depth) {
        // With max_depth - 1 levels open, "[ ]" is accepted but "[1]" is refused, because the 1
        // would sit one level too deep.
        std::size_t next = pos_ + 1;
        while (next < size_ && isSpace(data_[next]))
            next++;
        if (at(next) != (object ? '}' : ']')) return Error::MalformedJson;
    }
    // Recording names_.size() marks where this object's names begin in the shared names_ vector.
    levels_.push_back({object, true, names_.size()});
    pos_++;
    return okStatus();
}

Status Scanner::beginObject() { return beginLevel(true); }
Status Scanner::beginArray() { return beginLevel(false); }

Status Scanner::closeLevel() {
    const Level level = levels_.back();
    levels_.pop_back();
    pos_++;
    if (!level.object) return okStatus();
    auto begin = names_.begin() + std::ptrdiff_t(level.names_begin);
    auto view = [&](const Name& n) { return std::string_view(data_ + n.offset, n.length); };
    std::sort(begin, names_.end(), [&](const Name& a, const Name& b) { return view(a) < view(b); });
    const bool repeated = std::adjacent_find(begin, names_.end(), [&](const Name& a, const Name& b) {
                              return view(a) == view(b);
                          }) != names_.end();
    names_.erase(begin, names_.end());
    if (repeated) return Error::MalformedJson;
    return okStatus();
}

Result<bool> Scanner::nextMember(std::string_view& name) {
    if (levels_.empty() || !levels_.back().object) return Error::MalformedJson;
    skipSpace();
    Level& level = levels_.back();
    if (at(pos_) == '}') {
        QD_TRY(closeLevel());
        return false;
    }
    // `first` turns away a leading comma and requires a comma between members. In "{"a":1,}" the
    // byte after the comma is '}' rather than '"', so it is refused.
    if (!level.first) {
        if (at(pos_) != ',') return Error::MalformedJson;
        pos_++;
        skipSpace();
    }
    level.first = false;
    if (at(pos_) != '"') return Error::MalformedJson;
    name = QD_TRY_VALUE(string());
    // The offset and length fit in 32 bits because open() refused any text of UINT32_MAX bytes or
    // more.
    names_.push_back({std::uint32_t(name.data() - data_), std::uint32_t(name.size())});
    skipSpace();
    if (at(pos_) != ':') return Error::MalformedJson;
    pos_++;
    return true;
}

Result<bool> Scanner::nextElement() {
    if (levels_.empty() || levels_.back().object) return Error::MalformedJson;
    skipSpace();
    Level& level = levels_.back();
    if (at(pos_) == ']') {
        QD_TRY(closeLevel());
        return false;
    }
    // Unlike nextMember, no space is skipped after the comma; the element's own read does that. A
    // trailing comma in "[1,]" passes here and is then refused by peek() at ']'.
    if (!level.first) {
        if (at(pos_) != ',') return Error::MalformedJson;
        pos_++;
    }
    level.first = false;
    return true;
}

// Reads ahead without moving pos_. Deeper containers are only tracked through `nesting`, and their
// commas are ignored. Trace for "[[1,2],[3]]": the inner arrays add 2 and then 1 to inner, making
// 3; the one outer comma gives elements 2; bytes is 11.
Result<Scanner::Counts> Scanner::countElements() {
    skipSpace();
    if (at(pos_) != '[') return Error::MalformedJson;
    // Per level (0: this array, 1: a container in it): whether the current
    // container has a value yet, and its commas so far.
    bool any[2] = {false, false};
    std::size_t commas[2] = {0, 0};
    std::size_t nesting = 0;
    Counts counts;
    auto sawValue = [&] {
        if (nesting < 2) any[nesting] = true;
    };
    for (std::size_t i = pos_ + 1; i < size_; i++) {
        const char c = data_[i];
        if (c == '"') {
            // A backslash skips the next byte, so an escaped quote does not end the string. An
            // unterminated string runs past the end and leads to the refusal after the loop.
            for (i++; i < size_ && data_[i] != '"'; i++)
                if (data_[i] == '\\') i++;
            sawValue();
        } else if (c == '[' || c == '{') {
            sawValue();
            if (++nesting == 1) {
                any[1] = false;
                commas[1] = 0;
            }
        } else if (c == ']' || c == '}') {
            if (nesting == 0) {
                counts.elements = any[0] ? commas[0] + 1 : 0;
                counts.bytes = i + 1 - pos_;
                return counts;
            }
            if (nesting == 1 && any[1]) counts.inner += commas[1] + 1;
            nesting--;
        } else if (c == ',') {
            if (nesting < 2) commas[nesting]++;
        } else if (!isSpace(c)) {
            sawValue();
        }
    }
    return Error::MalformedJson;
}

Result<std::string_view> Scanner::string() {
    skipSpace();
    if (at(pos_) != '"') return Error::MalformedJson;
    const std::size_t begin = pos_ + 1;
    // r reads and w writes. Every escape of two or more bytes writes no more bytes than it read,
    // so w never passes r.
    std::size_t r = begin, w = begin;
    // Until the first escape the bytes are already where they belong.
    while (r < size_ && data_[r] != '"' && data_[r] != '\\' && static_cast<unsigned char>(data_[r]) >= 0x20)
        r++;
    w = r;
    for (;;) {
        if (r >= size_) return Error::MalformedJson;
        const auto c = static_cast<unsigned char>(data_[r]);
        if (c == '"') break;
        // Raw control bytes are refused inside a string; only their escaped forms are accepted.
        if (c < 0x20) return Error::MalformedJson;
        if (c != '\\') {
            data_[w++] = data_[r++];
            continue;
        }
        const char e = at(r + 1);
        char simple = 0;
        switch (e) {
        case '"':
        case '\\':
        case '/':
            simple = e;
            break;
        case 'b':
            simple = '\b';
            break;
        case 'f':
            simple = '\f';
            break;
        case 'n':
            simple = '\n';
            break;
        case 'r':
            simple = '\r';
            break;
        case 't':
            simple = '\t';
            break;
        case 'u':
            break;
        default:
            return Error::MalformedJson;
        }
        if (e != 'u') {
            data_[w++] = simple;
            r += 2;
            continue;
        }
        auto unit = [&](std::size_t at_u) -> int {
            int v = 0;
            for (std::size_t k = 0; k < 4; k++) {
                const int h = hexValue(at(at_u + 1 + k));
                if (h < 0) return -1;
                v = v * 16 + h;
            }
            return v;
        };
        const int high = unit(r + 1);
        if (high < 0) return Error::MalformedJson;
        r += 6;
        std::uint32_t cp = std::uint32_t(high);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Error::MalformedJson;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at(r) != '\\' || at(r + 1) != 'u') return Error::MalformedJson;
            const int low = unit(r + 1);
            if (low < 0xDC00 || low > 0xDFFF) return Error::MalformedJson;
            r += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (std::uint32_t(low) - 0xDC00);
        }
        // At least six escaped bytes became at most four.
        w += writeUtf8(data_ + w, cp);
    }
    // r points at the closing quote here, so w ≤ r < size_ and the NUL lands inside the buffer, at
    // worst over that quote.
    data_[w] = '\0';
    pos_ = r + 1;
    return std::string_view(data_ + begin, w - begin);
}

Result<Scanner::Number> Scanner::number() {
    skipSpace();
    const std::size_t begin = pos_;
    std::size_t end = begin;
    while (end < size_ && isNumberByte(data_[end]))
        end++;
    // The byte after the run must end a scalar, so "12x" is refused rather than read as 12.
    if (end == begin || !endsScalar(at(end))) return Error::MalformedJson;
    pos_ = end;
    // A short integer without a leading zero fits in 63 bits.
    const bool negative = data_[begin] == '-';
    const std::size_t first = begin + (negative ? 1 : 0);
    const std::size_t digits = end - first;
    // A plain number has 1 to 18 digits and no leading zero, except a lone non-negative "0".
    // Eighteen nines stay below 2^63, so the loop cannot overflow. "-0", "0123" and "1.5" all go
    // to the slow path.
    bool plain = digits >= 1 && digits <= 18 && !(data_[first] == '0' && (digits > 1 || negative));
    for (std::size_t i = first; plain && i < end; i++)
        plain = data_[i] >= '0' && data_[i] <= '9';
    if (!plain) return slowNumber(begin, end);
    std::int64_t value = 0;
    for (std::size_t i = first; i < end; i++)
        value = value * 10 + (data_[i] - '0');
    Number n;
    n.i = negative ? -value : value;
    return n;
}

// Only this number is copied, followed by zeroed padding bytes, so the parser reads it with no
// reallocation (the false argument). An allocation failure becomes OutOfMemory, and any other
// parse failure becomes MalformedJson.
Result<Scanner::Number> Scanner::slowNumber(std::size_t begin, std::size_t end) {
    if (!slow_) {
        slow_.reset(new (std::nothrow) Slow());
        if (!slow_) return Error::OutOfMemory;
    }
    const std::size_t length = end - begin;
    // The buffer is replaced only when a longer number arrives; otherwise it is reused as is.
    if (slow_->capacity < length + padding) {
        slow_->buffer.reset(new (std::nothrow) std::uint8_t[length + padding]);
        if (!slow_->buffer) return Error::OutOfMemory;
        slow_->capacity = length + padding;
    }
    std::memcpy(slow_->buffer.get(), data_ + begin, length);
    std::memset(slow_->buffer.get() + length, 0, padding);
    dom::element element;
    const auto parsed = slow_->parser.parse(slow_->buffer.get(), length, false).get(element);
    if (parsed == simdjson::MEMALLOC) return Error::OutOfMemory;
    if (parsed != simdjson::SUCCESS) return Error::MalformedJson;
    Number n;
    switch (element.type()) {
    case dom::element_type::INT64:
        n.i = element.get_int64().value_unsafe();
        return n;
    case dom::element_type::UINT64:
        n.type = Number::Type::uint64;
        n.u = element.get_uint64().value_unsafe();
        return n;
    case dom::element_type::DOUBLE:
        n.type = Number::Type::real;
        n.r = element.get_double().value_unsafe();
        return n;
    default:
        return Error::MalformedJson;
    }
}

Status Scanner::literal(std::string_view word) {
    skipSpace();
    // pos_ never exceeds size_, so the subtraction cannot wrap.
    if (size_ - pos_ < word.size() || std::memcmp(data_ + pos_, word.data(), word.size()) != 0)
        return Error::MalformedJson;
    // Requiring a terminator refuses "nullx" and "truely".
    if (!endsScalar(at(pos_ + word.size()))) return Error::MalformedJson;
    pos_ += word.size();
    return okStatus();
}

Result<bool> Scanner::boolean() {
    skipSpace();
    if (at(pos_) == 't') {
        QD_TRY(literal("true"));
        return true;
    }
    // Any first byte other than 't' is tried as "false", so a wrong byte is refused by literal().
    QD_TRY(literal("false"));
    return false;
}

Status Scanner::null() { return literal("null"); }

// Nested values go through the same reads, so skipped strings are still unescaped in place and
// skipped object names are still checked for repeats. Recursion depth is bounded because
// beginLevel refuses levels past max_depth.
Status Scanner::skip() {
    switch (QD_TRY_VALUE(peek())) {
    case Kind::object: {
        QD_TRY(beginObject());
        std::string_view name;
        while (QD_TRY_VALUE(nextMember(name)))
            QD_TRY(skip());
        return okStatus();
    }
    case Kind::array:
        QD_TRY(beginArray());
        while (QD_TRY_VALUE(nextElement()))
            QD_TRY(skip());
        return okStatus();
    case Kind::string:
        return statusOf(string());
    case Kind::number:
        return statusOf(number());
    case Kind::boolean:
        return statusOf(boolean());
    case Kind::null_value:
        return null();
    }
    return Error::MalformedJson;
}

} // namespace quend::json
