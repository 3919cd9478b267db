// STAND-IN until the JSON codec lands.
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

namespace quend::json {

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

} // namespace quend::json

// ---- STAND-IN reader until the JSON codec lands.
#include <simdjson.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"

namespace quend::json {

class Value {
  public:
    explicit Value(simdjson::dom::element e) : e_(e) {}
    bool isNull() const { return e_.is_null(); }
    bool isObject() const { return e_.is_object(); }
    std::optional<std::string_view> string() const {
        std::string_view s;
        if (e_.get_string().get(s)) return std::nullopt;
        return s;
    }
    std::optional<std::uint64_t> uint64() const {
        std::uint64_t v;
        if (e_.get_uint64().get(v)) return std::nullopt;
        return v;
    }
    std::optional<std::int64_t> int64() const {
        std::int64_t v;
        if (e_.get_int64().get(v)) return std::nullopt;
        return v;
    }
    std::optional<double> real() const {
        double v;
        if (e_.get_double().get(v)) return std::nullopt;
        return v;
    }
    std::optional<bool> boolean() const {
        bool v;
        if (e_.get_bool().get(v)) return std::nullopt;
        return v;
    }
    Result<std::size_t> arraySize() const {
        simdjson::dom::array a;
        if (e_.get_array().get(a)) return Error::MalformedRequest;
        return a.size();
    }
    template <class F> Status forEachMember(F&& f) const {
        simdjson::dom::object o;
        if (e_.get_object().get(o)) return Error::MalformedRequest;
        for (auto field : o) {
            Status s = f(field.key, Value(field.value));
            if (!s.ok()) return s;
        }
        return okStatus();
    }
    template <class F> Status forEachElement(F&& f) const {
        simdjson::dom::array a;
        if (e_.get_array().get(a)) return Error::MalformedRequest;
        for (auto el : a) {
            Status s = f(Value(el));
            if (!s.ok()) return s;
        }
        return okStatus();
    }

  private:
    simdjson::dom::element e_;
};

struct Document {
    std::unique_ptr<simdjson::dom::parser> parser;
    simdjson::dom::element element;
    Value root() const { return Value(element); }
};

inline bool noRepeatedNames(simdjson::dom::element e) {
    if (e.is_object()) {
        std::vector<std::string_view> names;
        for (auto f : simdjson::dom::object(e)) {
            names.push_back(f.key);
            if (!noRepeatedNames(f.value)) return false;
        }
        std::sort(names.begin(), names.end());
        return std::adjacent_find(names.begin(), names.end()) == names.end();
    }
    if (e.is_array())
        for (auto v : simdjson::dom::array(e))
            if (!noRepeatedNames(v)) return false;
    return true;
}

inline Result<Document> parseObject(std::span<const std::uint8_t> body, std::size_t max_depth) {
    Document d;
    d.parser = std::make_unique<simdjson::dom::parser>(simdjson::SIMDJSON_MAXSIZE_BYTES);
    if (d.parser->allocate(body.size() + 1, max_depth)) return Error::OutOfMemory;
    if (d.parser->parse(body.data(), body.size(), true).get(d.element)) return Error::MalformedRequest;
    if (!d.element.is_object() || !noRepeatedNames(d.element)) return Error::MalformedRequest;
    return d;
}

} // namespace quend::json
