// A LIKE and GLOB matcher whose work is linear in the text for any pattern,
// answering exactly what SQLite's own matcher answers.
//
// SQLite's matcher retries the rest of the pattern after every wildcard at
// every later position of the text, so its work grows with the text's length
// times the pattern's. Here a pattern is compiled once into segments: the
// runs of one-character items (a literal, a literal either ASCII case
// matches, any character, a GLOB class) between the multi-character
// wildcards. Every item takes exactly one character, so a greedy match is
// exact: the first segment must start the text, the last must end it, and
// each one between takes its leftmost occurrence after the one before. A
// segment is sought by a bit-parallel scan (one bit per item, one machine
// word per 64 items) that reads each character of the text once, so a match
// costs the text's length times the words of its longest segment, and the
// pattern's length bounds that.
//
// Characters are what SQLite reads: a lead byte of 0xc0 or above takes every
// continuation byte after it (decoded as SQLite does, overlong and surrogate
// forms as U+FFFD), any other byte stands alone, and both the pattern and
// the text end at their first NUL. Case folding is ASCII only. What SQLite
// reads as a pattern that can never match (an escape at the very end, a
// GLOB class without its closing bracket) compiles to a segment that never
// matches.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quend::sqlite::like_matcher {

// The wildcards of one operator as SQLite's matcher takes them; 0 turns one
// off (LIKE's ESCAPE may name '%' or '_', which are then literal).
struct Syntax {
    std::uint32_t match_all = 0; // '%' or '*'
    std::uint32_t match_one = 0; // '_' or '?'
    std::uint32_t match_set = 0; // '[' for GLOB, 0 for LIKE
    std::uint32_t escape = 0;    // LIKE's escape character; 0 for none or for GLOB
    bool no_case = false;        // LIKE folds ASCII letters
};

struct Pattern;

// The longest pattern compile takes, in bytes: every segment's scan then
// keeps its state in registers.
inline constexpr std::size_t max_pattern_bytes = 1024;

// Compiles the NUL-terminated `pattern`; null when out of memory or longer
// than max_pattern_bytes, which the caller's pattern limit rules out. The
// result is released with release(); matching only reads it.
Pattern* compile(const std::uint8_t* pattern, const Syntax& syntax);
void release(Pattern* p);

// The syntax a pattern was compiled with.
const Syntax& syntaxOf(const Pattern& p);

// Whether `text` (read up to its first NUL or `bytes`) matches.
bool matches(const Pattern& p, const std::uint8_t* text, std::size_t bytes);

} // namespace quend::sqlite::like_matcher
