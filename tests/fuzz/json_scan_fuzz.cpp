// The in-place reader against the tree reader, on arbitrary bytes: both must
// accept or refuse alike, and when both accept, every name, string and number
// read in place must equal what the tree holds, and array counts read ahead
// must be exact. The text is scanned twice, once value by value and once
// with skip(), each from an exactly sized copy so that a read past the end
// is a sanitizer report.
//
// Build with tests/fuzz/build.sh (clang with libFuzzer; not part of the
// normal build) and run from an empty folder, e.g. build/fuzz/json_scan_fuzz
// -dict=tests/fuzz/json.dict -max_len=8192 -max_total_time=600 -jobs=2
// -workers=2 corpus tests/fuzz/seeds; tests/fuzz/README has the rest.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/json_scan.h"

namespace {

using namespace quend;
using json::Scanner;

// One thing read, in document order: a name, a string, a number, a literal
// or the start and end of a container (with its size).
struct Token {
    enum class Type : std::uint8_t { name, string, int64, uint64, real, boolean, null_value, open, close };
    Type type;
    std::string_view text;
    std::uint64_t bits = 0;
};

void require(bool ok) {
    if (!ok) std::abort();
}

void walkTree(const json::Value& v, std::vector<Token>& out);

void walkObject(const json::Object& o, std::vector<Token>& out) {
    out.push_back({Token::Type::open, "{", o.size()});
    for (auto it = o.begin(); it != o.end(); ++it) {
        const auto member = *it;
        out.push_back({Token::Type::name, member.name});
        walkTree(member.value, out);
    }
    out.push_back({Token::Type::close, "}"});
}

void walkTree(const json::Value& v, std::vector<Token>& out) {
    switch (v.kind()) {
    case json::Kind::null_value:
        out.push_back({Token::Type::null_value, {}});
        return;
    case json::Kind::boolean:
        out.push_back({Token::Type::boolean, {}, v.boolean().value()});
        return;
    case json::Kind::int64:
        out.push_back({Token::Type::int64, {}, std::uint64_t(v.i64().value())});
        return;
    case json::Kind::uint64:
        out.push_back({Token::Type::uint64, {}, v.u64().value()});
        return;
    case json::Kind::real:
        out.push_back({Token::Type::real, {}, std::bit_cast<std::uint64_t>(v.real().value())});
        return;
    case json::Kind::string:
        out.push_back({Token::Type::string, v.string().value()});
        return;
    case json::Kind::array: {
        const json::Array a = v.array().value();
        // Depth 2 counts the elements of the elements that are containers.
        std::uint64_t inner = 0;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const json::Value e = *it;
            if (e.kind() == json::Kind::array) inner += e.array().value().size();
            if (e.kind() == json::Kind::object) inner += e.object().value().size();
        }
        out.push_back({Token::Type::open, "[", a.size()});
        out.push_back({Token::Type::open, "[[", inner});
        for (auto it = a.begin(); it != a.end(); ++it)
            walkTree(*it, out);
        out.push_back({Token::Type::close, "]"});
        return;
    }
    case json::Kind::object:
        walkObject(v.object().value(), out);
        return;
    }
}

Status walkScan(Scanner& s, std::vector<Token>& out);

Status walkScanObject(Scanner& s, std::vector<Token>& out) {
    QD_TRY(s.beginObject());
    // The member count is only known at the end; patched in then.
    const std::size_t open = out.size();
    out.push_back({Token::Type::open, "{", 0});
    std::string_view name;
    std::uint64_t members = 0;
    while (QD_TRY_VALUE(s.nextMember(name))) {
        out.push_back({Token::Type::name, name});
        QD_TRY(walkScan(s, out));
        members++;
    }
    out[open].bits = members;
    out.push_back({Token::Type::close, "}"});
    return okStatus();
}

Status walkScan(Scanner& s, std::vector<Token>& out) {
    switch (QD_TRY_VALUE(s.peek())) {
    case Scanner::Kind::object:
        return walkScanObject(s, out);
    case Scanner::Kind::array: {
        const auto counts = s.countElements();
        QD_TRY(s.beginArray());
        // A count read ahead may be anything for an array that turns out
        // malformed, whose reading then fails.
        out.push_back({Token::Type::open, "[", counts.ok() ? counts.value().elements : ~std::uint64_t(0)});
        out.push_back({Token::Type::open, "[[", counts.ok() ? counts.value().inner : ~std::uint64_t(0)});
        while (QD_TRY_VALUE(s.nextElement())) {
            QD_TRY(walkScan(s, out));
        }
        out.push_back({Token::Type::close, "]"});
        return okStatus();
    }
    case Scanner::Kind::string:
        out.push_back({Token::Type::string, QD_TRY_VALUE(s.string())});
        return okStatus();
    case Scanner::Kind::number: {
        const Scanner::Number n = QD_TRY_VALUE(s.number());
        switch (n.type) {
        case Scanner::Number::Type::int64:
            out.push_back({Token::Type::int64, {}, std::uint64_t(n.i)});
            break;
        case Scanner::Number::Type::uint64:
            out.push_back({Token::Type::uint64, {}, n.u});
            break;
        case Scanner::Number::Type::real:
            out.push_back({Token::Type::real, {}, std::bit_cast<std::uint64_t>(n.r)});
            break;
        }
        return okStatus();
    }
    case Scanner::Kind::boolean:
        out.push_back({Token::Type::boolean, {}, QD_TRY_VALUE(s.boolean())});
        return okStatus();
    case Scanner::Kind::null_value:
        QD_TRY(s.null());
        out.push_back({Token::Type::null_value, {}});
        return okStatus();
    }
    return Error::MalformedJson;
}

// The text in a buffer of exactly its size, as a frame body arrives.
std::unique_ptr<char[]> exactCopy(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return nullptr;
    std::unique_ptr<char[]> copy(new char[size]);
    std::memcpy(copy.get(), data, size);
    return copy;
}

// Reads the whole text, value by value into `out`, or with skip() alone
// when there is no `out`.
Status readAll(Scanner& s, std::vector<Token>* out) {
    QD_TRY(s.open());
    std::vector<Token> unused;
    std::vector<Token>& tokens = out ? *out : unused;
    // open() has entered the top object already.
    tokens.push_back({Token::Type::open, "{", 0});
    std::string_view name;
    std::uint64_t members = 0;
    while (QD_TRY_VALUE(s.nextMember(name))) {
        tokens.push_back({Token::Type::name, name});
        QD_TRY(out ? walkScan(s, tokens) : s.skip());
        members++;
    }
    tokens[0].bits = members;
    tokens.push_back({Token::Type::close, "}"});
    return s.close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto tree = json::Document::parseText(text);
    require(tree.ok() || tree.error() == Error::MalformedJson);

    std::unique_ptr<char[]> buffer = exactCopy(data, size);
    Scanner s({buffer.get(), size});
    std::vector<Token> scanned;
    const Status read = readAll(s, &scanned);
    require(read.ok() || read.error() == Error::MalformedJson);
    require(read.ok() == tree.ok());

    std::unique_ptr<char[]> second = exactCopy(data, size);
    Scanner skipping({second.get(), size});
    require(readAll(skipping, nullptr).ok() == tree.ok());
    if (!tree.ok()) return 0;

    std::vector<Token> expected;
    walkObject(tree->root(), expected);
    require(expected.size() == scanned.size());
    for (std::size_t i = 0; i < expected.size(); i++) {
        const Token& a = expected[i];
        const Token& b = scanned[i];
        require(a.type == b.type && a.text == b.text && a.bits == b.bits);
        // Every view read in place is still intact at the end and is
        // followed by a NUL where it lies.
        if (a.type == Token::Type::name || a.type == Token::Type::string) {
            require(b.text.data() >= buffer.get() && b.text.data() + b.text.size() < buffer.get() + size);
            require(b.text.data()[b.text.size()] == '\0');
        }
    }
    return 0;
}
