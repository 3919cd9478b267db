// The JSON reader: simdjson's DOM parser, with this system's rules on top.
//
// simdjson validates UTF-8, refuses integers past 64 bits, caps nesting at
// the depth it is given (iteratively: a body of nothing but "[" is refused
// without deep recursion) and refuses trailing bytes after the one value.
// It accepts repeated member names, so every object is checked once after
// the parse: its names are collected and sorted, and two equal neighbours
// refuse the document. That walk recurses once per level, which the depth
// cap bounds.
//
// Values, Objects, Arrays and iterators hold simdjson's 16-byte tape
// references in place, so the header never includes simdjson.
#include "codec/json.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

namespace quend::json {

namespace dom = simdjson::dom;

// The header publishes padding without including simdjson, and this keeps its value tied to what
// the parser needs.
static_assert(padding == simdjson::SIMDJSON_PADDING);

// Each Document holds its State on the heap, so moving the Document moves only the pointer. The
// root, and every 16-byte view taken from it, keeps pointing into parser memory that stays in
// place.
struct Document::State {
    // Declared first so that it is released last, after the parser's memory.
    std::unique_lock<std::mutex> big_lock;
    dom::parser parser;
    // Set only by parseText; parse leaves it null and reads from the caller's buffer.
    std::unique_ptr<std::byte[]> copy;
    dom::element root;
};

namespace {

// Copies a simdjson view into the opaque 16-byte fields. The static_assert refuses any type of
// another size, or one that cannot be copied bytewise.
template <class T> void store(unsigned char (&to)[16], const T& from) {
    static_assert(sizeof(T) == 16 && std::is_trivially_copyable_v<T>);
    std::memcpy(to, &from, sizeof from);
}

template <class T> T load(const unsigned char (&from)[16]) {
    static_assert(sizeof(T) == 16 && std::is_trivially_copyable_v<T>);
    T to;
    std::memcpy(static_cast<void*>(&to), from, sizeof to);
    return to;
}

// One mutex for the whole process, so two big bodies never hold parser memory at the same time.
std::mutex& bigParseMutex() {
    static std::mutex mutex;
    return mutex;
}

// Only an allocation failure is OutOfMemory; every other parser error is reported as
// MalformedJson.
Error parseError(simdjson::error_code error) {
    return error == simdjson::MEMALLOC ? Error::OutOfMemory : Error::MalformedJson;
}

// simdjson counts members only up to this value.
constexpr std::size_t saturated_count = 0xFFFFFF;

// Below the saturation value the stored count is exact. At or above it the members are walked: an
// object of 20,000,000 members reports 0xFFFFFF from size(), and the loop counts all 20,000,000.
std::size_t memberCount(dom::object object) {
    const std::size_t counted = object.size();
    if (counted < saturated_count) return counted;
    std::size_t n = 0;
    for (auto it = object.begin(); it != object.end(); ++it)
        n++;
    return n;
}

// Scalars end the recursion. Arrays recurse into each element. Objects gather their names while
// recursing into each value, then sort them and look for equal neighbours.
Status checkNames(dom::element element) {
    if (element.type() == dom::element_type::ARRAY) {
        for (dom::element child : dom::array(element.get_array().value_unsafe()))
            QD_TRY(checkNames(child));
        return okStatus();
    }
    if (element.type() != dom::element_type::OBJECT) return okStatus();
    const dom::object object = element.get_object().value_unsafe();
    const std::size_t n = memberCount(object);
    constexpr std::size_t inline_names = 16;
    std::string_view inline_buffer[inline_names];
    std::unique_ptr<std::string_view[]> heap_buffer;
    std::string_view* names = inline_buffer;
    // Up to 16 names use the stack array. A 17-member object allocates 17 slots with nothrow new,
    // so a failed allocation becomes OutOfMemory and is never thrown.
    if (n > inline_names) {
        heap_buffer.reset(new (std::nothrow) std::string_view[n]);
        if (!heap_buffer) return Error::OutOfMemory;
        names = heap_buffer.get();
    }
    std::size_t i = 0;
    for (dom::key_value_pair member : object) {
        QD_ASSERT(i < n);
        names[i++] = member.key;
        QD_TRY(checkNames(member.value));
    }
    QD_ASSERT(i == n);
    std::sort(names, names + n);
    // The comparison is bytewise: {"a":1,"b":2,"a":3} sorts to a, a, b, and the equal pair refuses
    // the document.
    if (std::adjacent_find(names, names + n) != names + n) return Error::MalformedJson;
    return okStatus();
}

Result<Document::State*> parseInto(Document::State& state, const std::byte* data, std::size_t length) {
    // A zero length is refused before the parser is touched.
    if (length == 0 || length > simdjson::SIMDJSON_MAXSIZE_BYTES) return Error::MalformedJson;
    // The lock is taken before the allocation and lives in the State. On any later failure the
    // caller destroys the State, which releases the lock as well.
    if (length > big_body_bytes) state.big_lock = std::unique_lock<std::mutex>(bigParseMutex());
    // The depth given here is what enforces max_depth.
    const simdjson::error_code allocated = state.parser.allocate(length, max_depth);
    if (allocated != simdjson::SUCCESS) return parseError(allocated);
    const auto parsed =
        state.parser.parse(reinterpret_cast<const std::uint8_t*>(data), length, false).get(state.root);
    if (parsed != simdjson::SUCCESS) return parseError(parsed);
    // A top-level array or scalar is refused, so root() can count on an object.
    if (state.root.type() != dom::element_type::OBJECT) return Error::MalformedJson;
    QD_TRY(checkNames(state.root));
    return &state;
}

} // namespace

std::size_t utf8Prefix(std::string_view text, std::size_t limit) {
    std::size_t n = std::min(text.size(), limit);
    std::size_t start = n;
    // A character is at most 4 bytes: its lead byte is among the last 4.
    for (std::size_t back = 0; back < 4 && start > 0; back++) {
        start--;
        const auto byte = std::uint8_t(text[start]);
        if ((byte & 0xC0) != 0x80) {
            const std::size_t length = byte < 0x80             ? 1
                                       : (byte & 0xE0) == 0xC0 ? 2
                                       : (byte & 0xF0) == 0xE0 ? 3
                                       : (byte & 0xF8) == 0xF0 ? 4
                                                               : 1;
            return n - start >= length ? n : start;
        }
    }
    // Reached when n is 0, or when the last 4 bytes are all continuation bytes.
    return n;
}

bool isUtf8(std::span<const std::byte> bytes) {
    return simdjson::validate_utf8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// ---- Document

Document::Document(std::unique_ptr<State> state) : state_(std::move(state)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(std::span<const std::byte> buffer, std::size_t length) {
    // Because of short-circuit evaluation, the subtraction runs only once length <= buffer.size()
    // holds, so it cannot wrap.
    QD_ASSERT(length <= buffer.size() && buffer.size() - length >= padding);
    std::unique_ptr<State> state(new (std::nothrow) State());
    if (!state) return Error::OutOfMemory;
    QD_TRY(parseInto(*state, buffer.data(), length));
    return Document(std::move(state));
}

Result<Document> Document::parseText(std::string_view text) {
    std::unique_ptr<State> state(new (std::nothrow) State());
    if (!state) return Error::OutOfMemory;
    state->copy.reset(new (std::nothrow) std::byte[text.size() + padding]);
    if (!state->copy) return Error::OutOfMemory;
    // An empty text is not copied; the padding is still zeroed, and parseInto then refuses it as
    // MalformedJson.
    if (!text.empty()) std::memcpy(state->copy.get(), text.data(), text.size());
    std::memset(state->copy.get() + text.size(), 0, padding);
    QD_TRY(parseInto(*state, state->copy.get(), text.size()));
    return Document(std::move(state));
}

Object Document::root() const {
    // A moved-from Document has a null state_.
    QD_ASSERT(state_);
    Object object;
    // parseInto refused every non-object root, so value_unsafe finds an object here.
    store(object.object_, state_->root.get_object().value_unsafe());
    return object;
}

// ---- Value

Kind Value::kind() const {
    switch (load<dom::element>(element_).type()) {
    case dom::element_type::NULL_VALUE:
        return Kind::null_value;
    case dom::element_type::BOOL:
        return Kind::boolean;
    case dom::element_type::INT64:
        return Kind::int64;
    case dom::element_type::UINT64:
        return Kind::uint64;
    case dom::element_type::DOUBLE:
        return Kind::real;
    case dom::element_type::STRING:
        return Kind::string;
    case dom::element_type::ARRAY:
        return Kind::array;
    case dom::element_type::OBJECT:
        return Kind::object;
    }
    // Reached only if simdjson reports a type that the switch does not list.
    QD_ASSERT(false);
    return Kind::null_value;
}

Result<bool> Value::boolean() const {
    bool value;
    if (load<dom::element>(element_).get_bool().get(value) != simdjson::SUCCESS) return Error::MalformedJson;
    return value;
}

Result<std::uint64_t> Value::u64() const {
    const auto element = load<dom::element>(element_);
    if (element.type() == dom::element_type::INT64) {
        const std::int64_t value = element.get_int64().value_unsafe();
        // A negative integer such as -1 is refused, while 2^63 and above arrive as UINT64 and
        // pass.
        if (value < 0) return Error::MalformedJson;
        return std::uint64_t(value);
    }
    if (element.type() == dom::element_type::UINT64) return element.get_uint64().value_unsafe();
    return Error::MalformedJson;
}

Result<std::uint32_t> Value::u32() const {
    const std::uint64_t value = QD_TRY_VALUE(u64());
    // For example, 4294967296 is refused, while 4294967295 passes.
    if (value > UINT32_MAX) return Error::MalformedJson;
    return std::uint32_t(value);
}

Result<std::int64_t> Value::i64() const {
    const auto element = load<dom::element>(element_);
    // An integer parsed as uint64 lies above the signed range.
    if (element.type() != dom::element_type::INT64) return Error::MalformedJson;
    return element.get_int64().value_unsafe();
}

Result<double> Value::real() const {
    const auto element = load<dom::element>(element_);
    switch (element.type()) {
    case dom::element_type::DOUBLE:
        return element.get_double().value_unsafe();
    case dom::element_type::INT64:
        return double(element.get_int64().value_unsafe());
    case dom::element_type::UINT64:
        // Values above 2^53 round: 2^64 - 1 becomes 18446744073709551616.0.
        return double(element.get_uint64().value_unsafe());
    default:
        return Error::MalformedJson;
    }
}

Result<std::string_view> Value::string() const {
    std::string_view value;
    // The view points into the parser's string buffer and lives as long as the Document does.
    if (load<dom::element>(element_).get_string().get(value) != simdjson::SUCCESS)
        return Error::MalformedJson;
    return value;
}

Result<Array> Value::array() const {
    dom::array value;
    if (load<dom::element>(element_).get_array().get(value) != simdjson::SUCCESS) return Error::MalformedJson;
    Array array;
    store(array.array_, value);
    return array;
}

Result<Object> Value::object() const {
    dom::object value;
    if (load<dom::element>(element_).get_object().get(value) != simdjson::SUCCESS)
        return Error::MalformedJson;
    Object object;
    store(object.object_, value);
    return object;
}

// ---- Object and Array

std::optional<Value> Object::find(std::string_view name) const {
    dom::element found;
    // Names are unique (checked at parse), so the first match is the match.
    if (load<dom::object>(object_).at_key(name).get(found) != simdjson::SUCCESS) return std::nullopt;
    Value value;
    store(value.element_, found);
    return value;
}

// Uses the same saturation walk as checkNames, so even a very large object gives its exact count.
std::size_t Object::size() const { return memberCount(load<dom::object>(object_)); }

Object::Iterator Object::begin() const {
    Iterator it;
    store(it.iterator_, load<dom::object>(object_).begin());
    return it;
}

Object::Iterator Object::end() const {
    Iterator it;
    store(it.iterator_, load<dom::object>(object_).end());
    return it;
}

Object::Member Object::Iterator::operator*() const {
    const auto it = load<dom::object::iterator>(iterator_);
    Member member;
    member.name = it.key();
    store(member.value.element_, it.value());
    return member;
}

Object::Iterator& Object::Iterator::operator++() {
    // Each step loads the stored iterator, advances it and stores it back, because only the 16
    // bytes persist between calls.
    auto it = load<dom::object::iterator>(iterator_);
    ++it;
    store(iterator_, it);
    return *this;
}

bool Object::Iterator::operator!=(const Iterator& other) const {
    return load<dom::object::iterator>(iterator_) != load<dom::object::iterator>(other.iterator_);
}

std::size_t Array::size() const {
    const auto array = load<dom::array>(array_);
    const std::size_t counted = array.size();
    // The same saturation rule as memberCount, applied to array elements.
    if (counted < saturated_count) return counted;
    std::size_t n = 0;
    for (auto it = array.begin(); it != array.end(); ++it)
        n++;
    return n;
}

Array::Iterator Array::begin() const {
    Iterator it;
    store(it.iterator_, load<dom::array>(array_).begin());
    return it;
}

Array::Iterator Array::end() const {
    Iterator it;
    store(it.iterator_, load<dom::array>(array_).end());
    return it;
}

Value Array::Iterator::operator*() const {
    Value value;
    store(value.element_, *load<dom::array::iterator>(iterator_));
    return value;
}

Array::Iterator& Array::Iterator::operator++() {
    auto it = load<dom::array::iterator>(iterator_);
    ++it;
    store(iterator_, it);
    return *this;
}

// Compares the simdjson iterators rebuilt from both sides, which is how a range-for loop over an
// Array knows when it has reached end().
bool Array::Iterator::operator!=(const Iterator& other) const {
    return load<dom::array::iterator>(iterator_) != load<dom::array::iterator>(other.iterator_);
}

} // namespace quend::json
