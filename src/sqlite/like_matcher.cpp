// The compiled pattern and its matcher.
//
// A segment's bit-parallel scan keeps bit j of its state set when the last
// j + 1 characters read match the segment's first j + 1 items; a character
// shifts the state up by one, starts a new candidate at bit 0 and keeps the
// bits of the items that accept it. What each character keeps is looked up,
// not computed: a table for the 128 ASCII characters and, above them, the
// intervals of code points over which no item's answer changes (every
// literal and every class bound ends one), found by a binary search.
//
// Anchored segments (the first, and the last when the pattern has a
// wildcard) are compared item by item; the last one is placed by counting
// its characters back from the text's end, which SQLite's reading of
// characters allows: a run of continuation bytes is one character with the
// lead byte before it, or one character per byte when no lead byte precedes
// it.
#include "sqlite/like_matcher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "base/invariant.h"
#include "sqlite/characters.h"

namespace quend::sqlite::like_matcher {

namespace {

using characters::decode;
using characters::isContinuation;
using characters::readCharacter;

constexpr std::size_t none = SIZE_MAX;
constexpr std::uint32_t ascii_count = 128;

// The scan of a segment of W words holds its state in registers: a segment
// of up to 64 * max_fixed_words items, which max_pattern_bytes keeps every
// segment to (each item takes at least one byte of the pattern).
constexpr std::uint32_t max_fixed_words = 16;
static_assert(max_pattern_bytes <= 64 * max_fixed_words);

std::uint32_t foldAscii(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool isAsciiLetter(std::uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct Range {
    std::uint32_t lo;
    std::uint32_t hi;
};

struct Item {
    enum Kind : std::uint8_t { literal, folded, any, set } kind;
    bool invert;         // a set: matches what none of its ranges hold
    std::uint32_t c;     // literal; folded: lower case
    std::uint32_t first; // a set: its ranges in Pattern::ranges
    std::uint32_t count;

    bool accepts(const Range* ranges, std::uint32_t ch) const {
        switch (kind) {
        case literal:
            return ch == c;
        case folded:
            return foldAscii(ch) == c;
        case any:
            return true;
        case set:
            break;
        }
        bool seen = false;
        for (std::uint32_t i = 0; i < count && !seen; i++)
            seen = ch >= ranges[first + i].lo && ch <= ranges[first + i].hi;
        return seen != invert;
    }
};

// The scan's fields are set for a middle segment only: the first and the
// last are never scanned for.
struct Segment {
    std::uint32_t first; // its items in Pattern::items
    std::uint32_t count;
    std::uint32_t words;     // of the scan's state
    std::uint32_t intervals; // of code points from 0x80 up
    std::uint64_t* masks;    // (128 + intervals) * words: what each character keeps
    std::uint32_t* starts;   // the first code point of each interval
};

template <class T> T* allocate(std::size_t n) { return n == 0 ? nullptr : new (std::nothrow) T[n](); }

} // namespace

struct Pattern {
    Syntax syntax;
    bool never = false; // holds an item no text matches
    Item* items = nullptr;
    std::uint32_t item_count = 0;
    Range* ranges = nullptr;
    std::uint32_t range_count = 0;
    Segment* segments = nullptr;
    std::uint32_t segment_count = 0;

    ~Pattern() {
        for (std::uint32_t i = 0; i < segment_count; i++) {
            delete[] segments[i].masks;
            delete[] segments[i].starts;
        }
        delete[] segments;
        delete[] ranges;
        delete[] items;
    }
};

namespace {

// Splits the pattern into items and segments as SQLite's matcher reads it.
// False for a pattern that can never match.
bool parse(Pattern& p, const std::uint8_t* z) {
    const Syntax& s = p.syntax;
    p.segments[0] = {};
    p.segment_count = 1;
    auto add = [&](Item item) {
        p.items[p.item_count++] = item;
        p.segments[p.segment_count - 1].count++;
    };
    auto literal = [&](std::uint32_t c) {
        if (s.no_case && isAsciiLetter(c))
            add({Item::folded, false, foldAscii(c), 0, 0});
        else
            add({Item::literal, false, c, 0, 0});
    };
    bool after_all = false;
    for (std::uint32_t c; (c = readCharacter(z)) != 0;) {
        if (c == s.match_all && c != 0) {
            if (!after_all) p.segments[p.segment_count++] = {p.item_count, 0, 0, 0, nullptr, nullptr};
            after_all = true;
            continue;
        }
        after_all = false;
        const std::uint32_t other = s.match_set != 0 ? s.match_set : s.escape;
        if (c == other && other != 0) {
            if (s.match_set == 0) {
                c = readCharacter(z);
                if (c == 0) return false; // an escape with nothing after it
                literal(c);
                continue;
            }
            // A class: an optional '^', a ']' first is literal, a '-'
            // between two characters makes a range unless it ends the
            // class; a '-' right after a range is literal.
            Item item{Item::set, false, 0, p.range_count, 0};
            std::uint32_t prior = 0;
            std::uint32_t c2 = readCharacter(z);
            if (c2 == '^') {
                item.invert = true;
                c2 = readCharacter(z);
            }
            if (c2 == ']') {
                p.ranges[p.range_count++] = {']', ']'};
                c2 = readCharacter(z);
            }
            while (c2 != 0 && c2 != ']') {
                if (c2 == '-' && z[0] != ']' && z[0] != 0 && prior > 0) {
                    c2 = readCharacter(z);
                    p.ranges[p.range_count++] = {prior, c2};
                    prior = 0;
                } else {
                    p.ranges[p.range_count++] = {c2, c2};
                    prior = c2;
                }
                c2 = readCharacter(z);
            }
            if (c2 == 0) return false; // the class never closes
            item.count = p.range_count - item.first;
            add(item);
            continue;
        }
        if (c == s.match_one && c != 0)
            add({Item::any, false, 0, 0, 0});
        else
            literal(c);
    }
    return true;
}

// The tables of one segment's scan.
bool buildScan(Pattern& p, Segment& seg) {
    if (seg.count == 0) return true;
    seg.words = (seg.count + 63) / 64;
    const Item* items = p.items + seg.first;
    // Code points from 0x80 up where some item's answer may change.
    std::size_t bound_count = 0;
    for (std::uint32_t i = 0; i < seg.count; i++)
        bound_count += items[i].kind == Item::set ? 2 * items[i].count : 2;
    auto* bounds = allocate<std::uint64_t>(bound_count + 1);
    if (bounds == nullptr) return false;
    std::size_t n = 0;
    bounds[n++] = ascii_count;
    auto note = [&](std::uint64_t lo, std::uint64_t hi) { // [lo, hi]
        if (hi < ascii_count || lo > hi) return;
        bounds[n++] = std::max<std::uint64_t>(lo, ascii_count);
        if (hi + 1 <= UINT32_MAX) bounds[n++] = hi + 1;
    };
    for (std::uint32_t i = 0; i < seg.count; i++) {
        if (items[i].kind == Item::literal) note(items[i].c, items[i].c);
        if (items[i].kind == Item::set)
            for (std::uint32_t r = 0; r < items[i].count; r++)
                note(p.ranges[items[i].first + r].lo, p.ranges[items[i].first + r].hi);
    }
    std::sort(bounds, bounds + n);
    n = std::size_t(std::unique(bounds, bounds + n) - bounds);
    seg.intervals = std::uint32_t(n);
    seg.starts = allocate<std::uint32_t>(n);
    seg.masks = allocate<std::uint64_t>((ascii_count + n) * seg.words);
    if (seg.starts == nullptr || seg.masks == nullptr) {
        delete[] bounds;
        return false;
    }
    auto fill = [&](std::uint64_t* mask, std::uint32_t c) {
        for (std::uint32_t i = 0; i < seg.count; i++)
            if (items[i].accepts(p.ranges, c)) mask[i / 64] |= std::uint64_t(1) << (i % 64);
    };
    for (std::uint32_t c = 1; c < ascii_count; c++)
        fill(seg.masks + c * seg.words, c);
    for (std::size_t i = 0; i < n; i++) {
        seg.starts[i] = std::uint32_t(bounds[i]);
        fill(seg.masks + (ascii_count + i) * seg.words, seg.starts[i]);
    }
    delete[] bounds;
    return true;
}

// What character `c` keeps of a segment's state.
const std::uint64_t* maskOf(const Segment& seg, std::uint32_t c) {
    if (c < ascii_count) return seg.masks + c * seg.words;
    const std::uint32_t* at = std::upper_bound(seg.starts, seg.starts + seg.intervals, c);
    return seg.masks + (ascii_count + std::uint32_t(at - seg.starts) - 1) * seg.words;
}

// Matches the segment's items one by one from text[at]; the end of what
// they took, or none.
std::size_t matchAt(const Pattern& p, const Segment& seg, const std::uint8_t* text, std::size_t at,
                    std::size_t end) {
    for (std::uint32_t i = 0; i < seg.count; i++) {
        if (at >= end) return none;
        if (!p.items[seg.first + i].accepts(p.ranges, decode(text, at, end))) return none;
    }
    return at;
}

// Where the last `count` characters of text[from, end) begin, or none when
// it holds fewer.
std::size_t startOfLast(const std::uint8_t* text, std::size_t from, std::size_t end, std::uint32_t count) {
    std::size_t at = end;
    while (count > 0) {
        if (at == from) return none;
        if (!isContinuation(text[at - 1])) {
            at--;
            count--;
            continue;
        }
        std::size_t run = at - 1;
        while (run > from && isContinuation(text[run - 1]))
            run--;
        if (run > from && text[run - 1] >= 0xc0) {
            at = run - 1; // a lead byte and its continuation bytes
            count--;
        } else {
            const std::size_t taken = std::min<std::size_t>(count, at - run);
            at -= taken;
            count -= std::uint32_t(taken);
        }
    }
    return at;
}

// The first byte at or after `from` that can start an occurrence of a
// segment whose first item is a literal ASCII character, or `end`.
struct FirstByte {
    int lower = -1; // the byte sought, and its other case for a folded one
    int upper = -1;
    std::size_t next_lower = none; // none: not sought yet
    std::size_t next_upper = none;

    static std::size_t find(const std::uint8_t* text, std::size_t from, std::size_t end, int b) {
        const void* hit = std::memchr(text + from, b, end - from);
        return hit == nullptr ? end : std::size_t(static_cast<const std::uint8_t*>(hit) - text);
    }
    std::size_t skip(const std::uint8_t* text, std::size_t from, std::size_t end) {
        if (lower < 0) return from;
        if (next_lower == none || next_lower < from) next_lower = find(text, from, end, lower);
        if (upper < 0) return next_lower;
        if (next_upper == none || next_upper < from) next_upper = find(text, from, end, upper);
        return std::min(next_lower, next_upper);
    }
};

FirstByte firstByteOf(const Pattern& p, const Segment& seg) {
    FirstByte f;
    const Item& first = p.items[seg.first];
    if (first.kind == Item::literal && first.c < ascii_count) f.lower = int(first.c);
    if (first.kind == Item::folded) {
        f.lower = int(first.c);
        f.upper = int(first.c) - 32;
    }
    return f;
}

template <std::uint32_t W>
std::size_t scanFixed(const Segment& seg, FirstByte first, const std::uint8_t* text, std::size_t at,
                      std::size_t end) {
    std::uint64_t state[W] = {};
    const std::uint64_t accept = std::uint64_t(1) << ((seg.count - 1) % 64);
    while (at < end) {
        if (state[0] == 0) {
            std::uint64_t any = 0;
            for (std::uint32_t w = 1; w < W; w++)
                any |= state[w];
            if (any == 0) {
                at = first.skip(text, at, end);
                if (at >= end) break;
            }
        }
        const std::uint32_t c = text[at] < 0x80 ? text[at++] : decode(text, at, end);
        const std::uint64_t* mask = maskOf(seg, c);
        std::uint64_t carry = 1;
        for (std::uint32_t w = 0; w < W; w++) {
            const std::uint64_t next = (state[w] << 1) | carry;
            carry = state[w] >> 63;
            state[w] = next & mask[w];
        }
        if (state[W - 1] & accept) return at;
    }
    return none;
}

using Scan = std::size_t (*)(const Segment&, FirstByte, const std::uint8_t*, std::size_t, std::size_t);

template <std::size_t... I> constexpr std::array<Scan, sizeof...(I)> scansOf(std::index_sequence<I...>) {
    return {&scanFixed<std::uint32_t(I + 1)>...};
}

constexpr std::array<Scan, max_fixed_words> fixed_scans =
    scansOf(std::make_index_sequence<max_fixed_words>{});

// The end of the leftmost occurrence of the segment within text[from, end),
// or none.
std::size_t findLeftmost(const Pattern& p, const Segment& seg, const std::uint8_t* text, std::size_t from,
                         std::size_t end) {
    QD_ASSERT(seg.words >= 1 && seg.words <= max_fixed_words);
    return fixed_scans[seg.words - 1](seg, firstByteOf(p, seg), text, from, end);
}

} // namespace

Pattern* compile(const std::uint8_t* pattern, const Syntax& syntax) {
    const std::size_t length = std::strlen(reinterpret_cast<const char*>(pattern));
    if (length > max_pattern_bytes) return nullptr;
    auto* p = new (std::nothrow) Pattern;
    if (p == nullptr) return nullptr;
    p->syntax = syntax;
    p->items = allocate<Item>(length + 1);
    p->ranges = allocate<Range>(length + 1);
    p->segments = allocate<Segment>(length + 2);
    if (p->items == nullptr || p->ranges == nullptr || p->segments == nullptr) {
        delete p;
        return nullptr;
    }
    if (!parse(*p, pattern)) {
        p->never = true;
        return p;
    }
    // Only a segment between two wildcards is sought by a scan; the first
    // and the last are compared item by item where they must stand.
    for (std::uint32_t i = 1; i + 1 < p->segment_count; i++)
        if (!buildScan(*p, p->segments[i])) {
            delete p;
            return nullptr;
        }
    return p;
}

void release(Pattern* p) { delete p; }

const Syntax& syntaxOf(const Pattern& p) { return p.syntax; }

bool matches(const Pattern& p, const std::uint8_t* text, std::size_t bytes) {
    if (p.never) return false;
    const void* nul = std::memchr(text, 0, bytes);
    const std::size_t end =
        nul == nullptr ? bytes : std::size_t(static_cast<const std::uint8_t*>(nul) - text);
    const Segment* segs = p.segments;
    std::size_t at = matchAt(p, segs[0], text, 0, end);
    if (at == none) return false;
    if (p.segment_count == 1) return at == end;
    const Segment& last = segs[p.segment_count - 1];
    const std::size_t tail = startOfLast(text, at, end, last.count);
    if (tail == none) return false;
    for (std::uint32_t i = 1; i + 1 < p.segment_count; i++) {
        if (segs[i].count == 0) continue;
        at = findLeftmost(p, segs[i], text, at, tail);
        if (at == none || at > tail) return false;
    }
    return matchAt(p, last, text, tail, end) == end;
}

} // namespace quend::sqlite::like_matcher
