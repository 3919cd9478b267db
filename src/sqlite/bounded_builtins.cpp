// The replacements of instr, replace and the two-argument trims, and a
// member's LIKE, GLOB and json_patch.
//
// Substring search is glibc's memmem (two-way for long needles, so linear
// in the haystack whatever the needle); replace seeks short needles by
// their first byte. The trims index their character set
// once, so that each position of the input costs one table look-up or one
// walk down the sorted set of its multi-byte characters, never a pass over
// the whole set. Where SQLite's code has a quirk (a pattern that starts with
// a NUL byte, a character set cut at its first NUL, a match inside a UTF-8
// character that instr must skip), the replacement keeps it: the answer is
// defined as what the built-in answers.
#include "sqlite/bounded_builtins.h"

#include "sqlite/characters.h"
#include "sqlite/json_patch_cost.h"
#include "sqlite/like_matcher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string.h>

namespace quend::sqlite::bounded_builtins {

namespace {

// SQLite's own built-ins are deterministic; innocuous keeps them usable in
// schema objects and views as before.
constexpr int function_flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

using characters::characterLength;
using characters::isContinuation;

const std::uint8_t* textOf(sqlite3_value* v) {
    return static_cast<const std::uint8_t*>(sqlite3_value_text(v));
}

std::size_t bytesOf(sqlite3_value* v) { return std::size_t(sqlite3_value_bytes(v)); }

// A text or blob read failed although the value is not NULL: out of memory.
bool failedRead(sqlite3_context* ctx, sqlite3_value* v, const void* p) {
    if (p != nullptr || sqlite3_value_type(v) == SQLITE_NULL) return false;
    sqlite3_result_error_nomem(ctx);
    return true;
}

// ---------------------------------------------------------------- instr

// The position of the first occurrence SQLite's loop would find: for text,
// only position 0 and the starts of characters are tried, and the answer
// counts the characters before the match. A needle that starts inside a
// character can therefore match only at position 0.
std::int64_t firstPosition(const std::uint8_t* hay, std::size_t n, const std::uint8_t* needle, std::size_t m,
                           bool text) {
    if (m > n) return 0;
    if (text && isContinuation(needle[0])) return std::memcmp(hay, needle, m) == 0 ? 1 : 0;
    const void* hit = ::memmem(hay, n, needle, m);
    if (hit == nullptr) return 0;
    const std::size_t at = std::size_t(static_cast<const std::uint8_t*>(hit) - hay);
    if (!text) return std::int64_t(at) + 1;
    std::int64_t position = 1;
    for (std::size_t i = 1; i <= at; i++)
        position += isContinuation(hay[i]) ? 0 : 1;
    return position;
}

void instrFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int hay_type = sqlite3_value_type(argv[0]);
    const int needle_type = sqlite3_value_type(argv[1]);
    if (hay_type == SQLITE_NULL || needle_type == SQLITE_NULL) return;
    // SQLite reads the needle's length first; an empty needle is found at 1
    // without reading either value's bytes.
    if (sqlite3_value_bytes(argv[1]) == 0) {
        sqlite3_result_int(ctx, 1);
        return;
    }
    if (hay_type == SQLITE_BLOB && needle_type == SQLITE_BLOB) {
        const auto* hay = static_cast<const std::uint8_t*>(sqlite3_value_blob(argv[0]));
        const std::size_t n = bytesOf(argv[0]);
        const auto* needle = static_cast<const std::uint8_t*>(sqlite3_value_blob(argv[1]));
        const std::size_t m = bytesOf(argv[1]);
        if (needle == nullptr || (n != 0 && hay == nullptr)) return sqlite3_result_error_nomem(ctx);
        sqlite3_result_int64(ctx, firstPosition(hay, n, needle, m, false));
        return;
    }
    // One blob and one other value: both are read as text from copies, as
    // SQLite does, so the arguments keep their types.
    sqlite3_value* hay_value = argv[0];
    sqlite3_value* needle_value = argv[1];
    sqlite3_value* copies[2] = {nullptr, nullptr};
    if (hay_type == SQLITE_BLOB || needle_type == SQLITE_BLOB) {
        copies[0] = hay_value = sqlite3_value_dup(argv[0]);
        copies[1] = needle_value = sqlite3_value_dup(argv[1]);
    }
    const std::uint8_t* hay = hay_value == nullptr ? nullptr : textOf(hay_value);
    const std::uint8_t* needle = needle_value == nullptr ? nullptr : textOf(needle_value);
    if (hay == nullptr || needle == nullptr)
        sqlite3_result_error_nomem(ctx);
    else
        sqlite3_result_int64(ctx,
                             firstPosition(hay, bytesOf(hay_value), needle, bytesOf(needle_value), true));
    sqlite3_value_free(copies[0]);
    sqlite3_value_free(copies[1]);
}

// ---------------------------------------------------------------- replace

// Bytes appended to one sqlite3_malloc buffer that doubles as it fills.
struct Output {
    std::uint8_t* bytes = nullptr;
    std::size_t used = 0;
    std::size_t capacity = 0;

    ~Output() { sqlite3_free(bytes); }
    bool reserve(std::size_t total) {
        if (total <= capacity) return true;
        const std::size_t grown = std::max(total, capacity * 2);
        auto* p = static_cast<std::uint8_t*>(sqlite3_realloc64(bytes, grown));
        if (p == nullptr) return false;
        bytes = p;
        capacity = grown;
        return true;
    }
    bool append(const std::uint8_t* p, std::size_t n) {
        if (n == 0) return true;
        if (!reserve(used + n)) return false;
        std::memcpy(bytes + used, p, n);
        used += n;
        return true;
    }
};

// A needle up to this long is sought by its first byte and compared in
// place, which costs a few bytes' work per position at worst and keeps
// dense matches cheap; a longer one goes to memmem, linear whatever the
// needle, whose set-up per call a run of close matches would pay each time.
constexpr std::size_t short_needle = 8;

// The first occurrence of the needle in [p, end), or null.
const std::uint8_t* nextOccurrence(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* needle,
                                   std::size_t m) {
    if (m > short_needle)
        return static_cast<const std::uint8_t*>(::memmem(p, std::size_t(end - p), needle, m));
    const std::uint8_t* last = end - m; // the last place an occurrence may start
    for (; p <= last; p++) {
        if (*p != needle[0]) {
            p = static_cast<const std::uint8_t*>(std::memchr(p, needle[0], std::size_t(last - p) + 1));
            if (p == nullptr) return nullptr;
        }
        std::size_t i = 1;
        while (i < m && p[i] == needle[i])
            i++;
        if (i == m) return p;
    }
    return nullptr;
}

void replaceFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const std::uint8_t* str = textOf(argv[0]);
    if (str == nullptr) return (void)failedRead(ctx, argv[0], str);
    const std::size_t n = bytesOf(argv[0]);
    const std::uint8_t* pattern = textOf(argv[1]);
    if (pattern == nullptr) return (void)failedRead(ctx, argv[1], pattern);
    // SQLite tests the first byte, not the length: a pattern that starts
    // with NUL leaves the string as it is, and the replacement is not read.
    if (pattern[0] == 0) {
        sqlite3_result_text64(ctx, reinterpret_cast<const char*>(str), n, SQLITE_TRANSIENT, SQLITE_UTF8);
        return;
    }
    const std::size_t m = bytesOf(argv[1]);
    const std::uint8_t* rep = textOf(argv[2]);
    if (rep == nullptr) return (void)failedRead(ctx, argv[2], rep);
    const std::size_t r = bytesOf(argv[2]);

    // SQLite allocates the string's length plus one before anything else,
    // and refuses that allocation above the length limit; a growing result
    // is refused as soon as it passes the limit.
    const std::size_t limit =
        std::size_t(sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1));
    if (n + 1 > limit) return sqlite3_result_error_toobig(ctx);
    Output out;
    if (!out.reserve(n + 1)) return sqlite3_result_error_nomem(ctx);
    if (m == 1 && r == 1) {
        // One byte for another: a translation, with no search at all.
        const std::uint8_t from = pattern[0];
        const std::uint8_t to = rep[0];
        for (std::size_t i = 0; i < n; i++)
            out.bytes[i] = str[i] == from ? to : str[i];
        sqlite3_result_text64(ctx, reinterpret_cast<const char*>(out.bytes), n, sqlite3_free, SQLITE_UTF8);
        out.bytes = nullptr;
        return;
    }
    const std::uint8_t* const end = str + n;
    const std::uint8_t* copied = str; // what is before it is in the output
    std::size_t grown = n;
    while (std::size_t(end - copied) >= m) {
        const std::uint8_t* hit = nextOccurrence(copied, end, pattern, m);
        if (hit == nullptr) break;
        if (r > m) {
            grown += r - m;
            if (grown > limit) return sqlite3_result_error_toobig(ctx);
        }
        const std::size_t gap = std::size_t(hit - copied);
        if (out.used + gap + r > out.capacity && !out.reserve(out.used + gap + r))
            return sqlite3_result_error_nomem(ctx);
        if (gap != 0) std::memcpy(out.bytes + out.used, copied, gap);
        out.used += gap;
        if (r > short_needle)
            std::memcpy(out.bytes + out.used, rep, r);
        else
            for (std::size_t i = 0; i < r; i++)
                out.bytes[out.used + i] = rep[i];
        out.used += r;
        copied = hit + m;
    }
    if (!out.append(copied, std::size_t(end - copied))) return sqlite3_result_error_nomem(ctx);
    sqlite3_result_text64(ctx, reinterpret_cast<const char*>(out.bytes), out.used, sqlite3_free, SQLITE_UTF8);
    out.bytes = nullptr;
}

// ---------------------------------------------------------------- trim

constexpr std::uint32_t no_entry = UINT32_MAX;

// One multi-byte character of a trim set: a lead byte of 0xc0 or above and
// the continuation bytes after it, as SQLite splits the set.
struct SetEntry {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t index; // its first place in the set: the earliest wins
};

// The character set of one trim call. SQLite tries the characters in the
// order of the set and takes the first that matches; two characters can
// match at one place only when one is a prefix of the other (a lead byte
// alone and the lead with its continuation bytes), so the index keeps each
// character's first place and a search takes the smallest.
class TrimSet {
  public:
    ~TrimSet() { sqlite3_free(multi_); }

    // False when out of memory. The set ends at its first NUL, as SQLite
    // reads it.
    bool build(const std::uint8_t* set) {
        set_ = set;
        single_.fill(no_entry);
        std::size_t count = 0;
        std::size_t multi = 0;
        for (const std::uint8_t* z = set; *z != 0; count++)
            if (characterLength(z) > 1) multi++;
        count_ = count;
        if (multi > 0) {
            multi_ = static_cast<SetEntry*>(sqlite3_malloc64(multi * sizeof(SetEntry)));
            if (multi_ == nullptr) return false;
        }
        std::uint32_t index = 0;
        for (const std::uint8_t* z = set; *z != 0; index++) {
            const std::uint8_t* start = z;
            const std::size_t length = characterLength(z);
            if (length == 1) {
                if (single_[*start] == no_entry) single_[*start] = index;
            } else {
                multi_[multi_count_++] = {std::uint32_t(start - set), std::uint32_t(length), index};
                longest_ = std::max(longest_, length);
            }
        }
        std::sort(multi_, multi_ + multi_count_, [this](const SetEntry& a, const SetEntry& b) {
            const int c = compare(a, b);
            return c != 0 ? c < 0 : a.index < b.index;
        });
        // Keep each character once, at its first place.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < multi_count_; i++)
            if (kept == 0 || compare(multi_[kept - 1], multi_[i]) != 0) multi_[kept++] = multi_[i];
        multi_count_ = kept;
        return true;
    }

    bool empty() const { return count_ == 0; }
    std::size_t longest() const { return longest_; }
    std::uint32_t single(std::uint8_t b) const { return single_[b]; }

    // Walks the multi-byte characters along `input` (at most `n` bytes)
    // and calls found(length, index) for each character that is a prefix of
    // it, shortest first.
    template <typename Found> void prefixes(const std::uint8_t* input, std::size_t n, Found found) const {
        std::size_t lo = 0;
        std::size_t hi = multi_count_;
        const std::size_t depth_limit = std::min(n, longest_);
        for (std::size_t d = 0; d < depth_limit && lo < hi; d++) {
            // Within [lo, hi) every entry agrees with the input on its first
            // d bytes; those of length d sort first and have been reported.
            const int want = input[d];
            auto key = [&](const SetEntry& e) { return e.length > d ? int(set_[e.offset + d]) : -1; };
            lo = std::size_t(std::partition_point(multi_ + lo, multi_ + hi,
                                                  [&](const SetEntry& e) { return key(e) < want; }) -
                             multi_);
            hi = std::size_t(std::partition_point(multi_ + lo, multi_ + hi,
                                                  [&](const SetEntry& e) { return key(e) <= want; }) -
                             multi_);
            if (lo < hi && multi_[lo].length == d + 1) found(d + 1, multi_[lo].index);
        }
    }

  private:
    int compare(const SetEntry& a, const SetEntry& b) const {
        const int c = std::memcmp(set_ + a.offset, set_ + b.offset, std::min(a.length, b.length));
        if (c != 0) return c;
        return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
    }

    const std::uint8_t* set_ = nullptr;
    std::size_t count_ = 0;
    std::array<std::uint32_t, 256> single_;
    SetEntry* multi_ = nullptr;
    std::size_t multi_count_ = 0;
    std::size_t longest_ = 0;
};

// How many bytes SQLite's left trim removes.
std::size_t trimLeft(const TrimSet& set, const std::uint8_t* in, std::size_t n) {
    std::size_t at = 0;
    while (at < n) {
        std::uint32_t best = set.single(in[at]);
        std::size_t best_length = 1;
        if (in[at] >= 0xc0)
            set.prefixes(in + at, n - at, [&](std::size_t length, std::uint32_t index) {
                if (index < best) best = index, best_length = length;
            });
        if (best == no_entry) break;
        at += best_length;
    }
    return at;
}

// How many bytes remain after SQLite's right trim of in[0, n). A character
// of two bytes or more that ends at the end must start at the last byte
// that is not a continuation byte; the characters starting there are found
// once per such byte and remembered by length while the end moves back.
std::size_t trimRight(const TrimSet& set, const std::uint8_t* in, std::size_t n, bool& out_of_memory) {
    std::uint32_t* by_length = nullptr; // by_length[l]: the index of in[start, start + l), or none
    std::size_t capacity = 0;
    std::size_t start = SIZE_MAX;
    std::size_t known = 0;
    while (n > 0) {
        if (start == SIZE_MAX || n <= start) {
            start = n - 1;
            while (start > 0 && isContinuation(in[start]))
                start--;
            known = 0;
            if (in[start] >= 0xc0 && n - start >= 2) {
                known = std::min(n - start, set.longest()) + 1;
                if (known > capacity) {
                    auto* grown = static_cast<std::uint32_t*>(
                        sqlite3_realloc64(by_length, std::max(known, capacity * 2) * sizeof(std::uint32_t)));
                    if (grown == nullptr) {
                        sqlite3_free(by_length);
                        out_of_memory = true;
                        return n;
                    }
                    by_length = grown;
                    capacity = std::max(known, capacity * 2);
                }
                std::fill(by_length, by_length + known, no_entry);
                set.prefixes(in + start, n - start,
                             [&](std::size_t length, std::uint32_t index) { by_length[length] = index; });
            }
        }
        std::uint32_t best = set.single(in[n - 1]);
        std::size_t best_length = 1;
        const std::size_t length = n - start;
        if (length >= 2 && length < known && by_length[length] < best) {
            best = by_length[length];
            best_length = length;
        }
        if (best == no_entry) break;
        n -= best_length;
    }
    sqlite3_free(by_length);
    return n;
}

void trimFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    const std::uint8_t* in = textOf(argv[0]);
    if (in == nullptr) return (void)failedRead(ctx, argv[0], in);
    std::size_t n = bytesOf(argv[0]);
    const std::uint8_t* chars = textOf(argv[1]);
    if (chars == nullptr) return (void)failedRead(ctx, argv[1], chars);
    TrimSet set;
    if (!set.build(chars)) return sqlite3_result_error_nomem(ctx);
    if (!set.empty()) {
        const auto sides = reinterpret_cast<std::uintptr_t>(sqlite3_user_data(ctx));
        if (sides & 1) {
            const std::size_t removed = trimLeft(set, in, n);
            in += removed;
            n -= removed;
        }
        if (sides & 2) {
            bool out_of_memory = false;
            n = trimRight(set, in, n, out_of_memory);
            if (out_of_memory) return sqlite3_result_error_nomem(ctx);
        }
    }
    sqlite3_result_text64(ctx, reinterpret_cast<const char*>(in), n, SQLITE_TRANSIENT, SQLITE_UTF8);
}

// ---------------------------------------------------------------- like and glob

// What SQLite's like() and glob() do around their matcher: the pattern
// limit first, then the escape character, then NULL for a NULL pattern or
// text. The compiled pattern is kept with the pattern argument while it
// stays the same (a constant or a bound parameter), so a scan compiles it
// once.
constexpr like_matcher::Syntax like_syntax{'%', '_', 0, 0, true};
static_assert(member_like_pattern_limit <= like_matcher::max_pattern_bytes,
              "the matcher compiles every pattern a member's limit lets through");
constexpr like_matcher::Syntax glob_syntax{'*', '?', '[', 0, false};

void releasePattern(void* p) { like_matcher::release(static_cast<like_matcher::Pattern*>(p)); }

bool sameSyntax(const like_matcher::Syntax& a, const like_matcher::Syntax& b) {
    return a.match_all == b.match_all && a.match_one == b.match_one && a.match_set == b.match_set &&
           a.escape == b.escape && a.no_case == b.no_case;
}

void patternFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    like_matcher::Syntax syntax = *static_cast<const like_matcher::Syntax*>(sqlite3_user_data(ctx));
    const int pattern_bytes = sqlite3_value_bytes(argv[0]);
    if (pattern_bytes > sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))
        return sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    if (argc == 3) {
        const std::uint8_t* escape = textOf(argv[2]);
        if (escape == nullptr) return;
        const std::uint8_t* z = escape;
        if (z[0] == 0 || (characters::readCharacter(z), z[0] != 0))
            return sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
        syntax.escape = characters::readCharacter(escape);
        if (syntax.escape == syntax.match_all) syntax.match_all = 0;
        if (syntax.escape == syntax.match_one) syntax.match_one = 0;
    }
    const std::uint8_t* pattern = textOf(argv[0]);
    const std::uint8_t* text = textOf(argv[1]);
    if (pattern == nullptr || text == nullptr) return;
    auto* compiled = static_cast<like_matcher::Pattern*>(sqlite3_get_auxdata(ctx, 0));
    const bool fresh = compiled == nullptr || !sameSyntax(like_matcher::syntaxOf(*compiled), syntax);
    if (fresh) {
        compiled = like_matcher::compile(pattern, syntax);
        if (compiled == nullptr) return sqlite3_result_error_nomem(ctx);
    }
    sqlite3_result_int(ctx, like_matcher::matches(*compiled, text, bytesOf(argv[1])) ? 1 : 0);
    // SQLite releases it at once when it cannot keep it, and releases one
    // it kept when it is replaced.
    if (fresh) sqlite3_set_auxdata(ctx, 0, compiled, releasePattern);
}

Status registerPatternFunction(sqlite3* db, const char* name, int argc, const like_matcher::Syntax& syntax) {
    if (sqlite3_create_function_v2(db, name, argc, function_flags, const_cast<like_matcher::Syntax*>(&syntax),
                                   patternFunc, nullptr, nullptr, nullptr) != SQLITE_OK)
        return Error::SqliteError;
    return okStatus();
}

// ---------------------------------------------------------------- json_patch

// On a member the merge is SQLite's own, run on a private in-memory
// connection of this connection (JSON functions read no database) after
// its cost has been counted on the two documents in SQLite's binary form,
// which the private connection makes first; a merge that would cost more
// than the bound is refused. When either document is NULL or not JSON,
// SQLite's own function gets the arguments as they came, and fails or
// answers NULL before any merge. The private connection is opened on first
// use, serves one function and is closed with its connection.
struct JsonPatch {
    const char* sql;
    sqlite3* db;
    sqlite3_stmt* convert; // both arguments in the binary form
    sqlite3_stmt* merge;
    bool text_result; // json_patch answers JSON text with SQLite's JSON subtype, jsonb_patch a blob
};

constexpr unsigned json_subtype = 74; // SQLite's mark on a text that holds JSON

void closeJsonPatch(void* p) {
    auto* patch = static_cast<JsonPatch*>(p);
    sqlite3_finalize(patch->convert);
    sqlite3_finalize(patch->merge);
    sqlite3_close(patch->db);
    sqlite3_free(patch);
}

bool openJsonPatch(JsonPatch& patch) {
    if (patch.merge != nullptr) return true;
    if (patch.db == nullptr && sqlite3_open_v2(":memory:", &patch.db,
                                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                   SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                                               nullptr) != SQLITE_OK)
        return false;
    if (patch.convert == nullptr &&
        sqlite3_prepare_v2(patch.db, "select jsonb(?1), jsonb(?2)", -1, &patch.convert, nullptr) != SQLITE_OK)
        return false;
    return sqlite3_prepare_v2(patch.db, patch.sql, -1, &patch.merge, nullptr) == SQLITE_OK;
}

// Binds `n` bytes at `p` as a blob without copying them. SQLite hands a
// zero-length blob over as a null pointer, which bound as it is would be
// NULL rather than an empty blob.
bool bindBlobInPlace(sqlite3_stmt* stmt, int i, const void* p, std::size_t n) {
    if (n == 0) return sqlite3_bind_zeroblob(stmt, i, 0) == SQLITE_OK;
    return sqlite3_bind_blob64(stmt, i, p, n, SQLITE_STATIC) == SQLITE_OK;
}

// Binds `v` to `stmt` without copying its bytes, which stay the caller's
// until the call ends; false when out of memory.
bool bindInPlace(sqlite3_stmt* stmt, int i, sqlite3_value* v) {
    if (sqlite3_value_type(v) == SQLITE_BLOB) {
        const void* p = sqlite3_value_blob(v);
        if (p == nullptr && sqlite3_value_bytes(v) != 0) return false;
        return bindBlobInPlace(stmt, i, p, bytesOf(v));
    }
    if (sqlite3_value_type(v) == SQLITE_TEXT) {
        const unsigned char* p = sqlite3_value_text(v);
        if (p == nullptr) return false;
        return sqlite3_bind_text64(stmt, i, reinterpret_cast<const char*>(p), bytesOf(v), SQLITE_STATIC,
                                   SQLITE_UTF8) == SQLITE_OK;
    }
    return sqlite3_bind_value(stmt, i, v) == SQLITE_OK;
}

// Binds the two documents the merge takes: a blob as it came (SQLite's
// merge reads it as its binary form), any other value converted to that
// form once the merge's cost is known to be within the bound, or, when
// either is NULL or fails to convert, both as they came. False after
// setting the call's error.
bool bindMergeArguments(sqlite3_context* ctx, JsonPatch& patch, sqlite3_value** argv) {
    sqlite3_stmt* convert = patch.convert;
    bool as_they_came = false;
    for (int i = 0; i < 2; i++) {
        const int type = sqlite3_value_type(argv[i]);
        as_they_came = as_they_came || type == SQLITE_NULL;
        if (type != SQLITE_BLOB && !bindInPlace(convert, i + 1, argv[i])) {
            sqlite3_result_error_nomem(ctx);
            return false;
        }
    }
    const int rc = as_they_came ? SQLITE_DONE : sqlite3_step(convert);
    if ((rc & 0xff) == SQLITE_NOMEM) {
        sqlite3_result_error_nomem(ctx);
        return false;
    }
    if ((rc & 0xff) == SQLITE_TOOBIG) {
        sqlite3_result_error_toobig(ctx);
        return false;
    }
    std::span<const std::uint8_t> documents[2];
    if (rc == SQLITE_ROW)
        for (int i = 0; i < 2; i++) {
            const bool converted = sqlite3_value_type(argv[i]) != SQLITE_BLOB;
            if (converted && sqlite3_column_type(convert, i) != SQLITE_BLOB) as_they_came = true;
            const void* p = converted ? sqlite3_column_blob(convert, i) : sqlite3_value_blob(argv[i]);
            const int bytes = converted ? sqlite3_column_bytes(convert, i) : sqlite3_value_bytes(argv[i]);
            documents[i] = {static_cast<const std::uint8_t*>(p), std::size_t(bytes)};
            if (p == nullptr && bytes != 0 && !as_they_came) {
                sqlite3_result_error_nomem(ctx);
                return false;
            }
        }
    if (rc != SQLITE_ROW || as_they_came) {
        if (bindInPlace(patch.merge, 1, argv[0]) && bindInPlace(patch.merge, 2, argv[1])) return true;
        sqlite3_result_error_nomem(ctx);
        return false;
    }
    auto work = json_patch_cost::mergeWork(documents[0], documents[1], json_patch_work_limit);
    if (!work.ok()) {
        sqlite3_result_error_nomem(ctx);
        return false;
    }
    if (work.value() > json_patch_work_limit) {
        sqlite3_result_error(ctx, "json_patch: target and patch too large to merge in one step", -1);
        return false;
    }
    // The conversion's row stays until it is reset, after the merge.
    for (int i = 0; i < 2; i++)
        if (!bindBlobInPlace(patch.merge, i + 1, documents[i].data(), documents[i].size())) {
            sqlite3_result_error_nomem(ctx);
            return false;
        }
    return true;
}

void jsonPatchFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* patch = static_cast<JsonPatch*>(sqlite3_user_data(ctx));
    if (!openJsonPatch(*patch)) return sqlite3_result_error_nomem(ctx);
    // The conversion may build what the caller could not return (it never
    // returns it); the merge's result takes the caller's length limit, so
    // one too large fails there as it would here.
    sqlite3_limit(patch->db, SQLITE_LIMIT_LENGTH, INT32_MAX);
    if (bindMergeArguments(ctx, *patch, argv)) {
        sqlite3_limit(patch->db, SQLITE_LIMIT_LENGTH,
                      sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1));
        sqlite3_stmt* stmt = patch->merge;
        if (const int rc = sqlite3_step(stmt); rc == SQLITE_ROW) {
            sqlite3_value* merged = sqlite3_column_value(stmt, 0);
            sqlite3_result_value(ctx, merged);
            if (patch->text_result && sqlite3_value_type(merged) == SQLITE_TEXT)
                sqlite3_result_subtype(ctx, json_subtype);
        } else if ((rc & 0xff) == SQLITE_TOOBIG) {
            sqlite3_result_error_toobig(ctx);
        } else if ((rc & 0xff) == SQLITE_NOMEM) {
            sqlite3_result_error_nomem(ctx);
        } else {
            sqlite3_result_error(ctx, sqlite3_errmsg(patch->db), -1);
        }
    }
    sqlite3_reset(patch->merge);
    sqlite3_clear_bindings(patch->merge);
    sqlite3_reset(patch->convert);
    sqlite3_clear_bindings(patch->convert);
}

Status registerJsonPatch(sqlite3* db, const char* name, const char* sql, bool text_result) {
    auto* patch = static_cast<JsonPatch*>(sqlite3_malloc(sizeof(JsonPatch)));
    if (patch == nullptr) return Error::SqliteError;
    *patch = {sql, nullptr, nullptr, nullptr, text_result};
    const int flags = function_flags | (text_result ? SQLITE_RESULT_SUBTYPE : 0);
    // SQLite calls closeJsonPatch itself when the registration fails.
    if (sqlite3_create_function_v2(db, name, 2, flags, patch, jsonPatchFunc, nullptr, nullptr,
                                   closeJsonPatch) != SQLITE_OK)
        return Error::SqliteError;
    return okStatus();
}

using ScalarFunc = void (*)(sqlite3_context*, int, sqlite3_value**);

Status scalar(sqlite3* db, const char* name, int argc, ScalarFunc f, std::uintptr_t user_data = 0) {
    if (sqlite3_create_function_v2(db, name, argc, function_flags, reinterpret_cast<void*>(user_data), f,
                                   nullptr, nullptr, nullptr) != SQLITE_OK)
        return Error::SqliteError;
    return okStatus();
}

} // namespace

Status registerOn(sqlite3* db) {
    QD_TRY(scalar(db, "instr", 2, instrFunc));
    QD_TRY(scalar(db, "replace", 3, replaceFunc));
    QD_TRY(scalar(db, "ltrim", 2, trimFunc, 1));
    QD_TRY(scalar(db, "rtrim", 2, trimFunc, 2));
    QD_TRY(scalar(db, "trim", 2, trimFunc, 3));
    return okStatus();
}

Status registerMemberBounds(sqlite3* db) {
    QD_TRY(registerPatternFunction(db, "like", 2, like_syntax));
    QD_TRY(registerPatternFunction(db, "like", 3, like_syntax));
    QD_TRY(registerPatternFunction(db, "glob", 2, glob_syntax));
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, member_like_pattern_limit);
    QD_TRY(registerJsonPatch(db, "json_patch", "select json_patch(?1, ?2)", true));
    QD_TRY(registerJsonPatch(db, "jsonb_patch", "select jsonb_patch(?1, ?2)", false));
    return okStatus();
}

} // namespace quend::sqlite::bounded_builtins
