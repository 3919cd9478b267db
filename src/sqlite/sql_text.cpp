#include "sqlite/sql_text.h"

#include <array>
#include <cstddef>

namespace quend::sql_text {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Where the blanks and comments from text[at] end, as SQLite's tokenizer
// reads them: a run of blanks begins with one of the five and then takes a
// vertical tab too (SQLite's test for the rest of the run is wider than its
// test for the start, so a vertical tab alone is an illegal token); a "--"
// comment stops before its newline; a "/*" with nothing after it is two
// operators, and one with anything after it is a comment to its "*/" or to
// the end of the text.
std::size_t skipBlanksAndComments(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        if (isBlank(text[at])) {
            at++;
            while (at < text.size() && (isBlank(text[at]) || text[at] == '\v'))
                at++;
        } else if (text.substr(at, 2) == "--") {
            const std::size_t end = text.find('\n', at);
            at = end == std::string_view::npos ? text.size() : end;
        } else if (text.substr(at, 2) == "/*" && at + 2 < text.size()) {
            const std::size_t end = text.find("*/", at + 2);
            at = end == std::string_view::npos ? text.size() : end + 2;
        } else {
            break;
        }
    }
    return at;
}

bool isWordByte(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || u >= 0x80;
}

// One token at a time. A word token is its text; a quoted one or a single
// punctuation byte is returned whole with `word` false.
struct Scanner {
    std::string_view text;
    std::size_t at = 0;

    struct Token {
        std::string_view text; // empty at the end
        bool word = false;
    };

    Token next() {
        at = skipBlanksAndComments(text, at);
        if (at >= text.size()) return {};
        const std::size_t start = at;
        const char c = text[at];
        if (isWordByte(c)) {
            while (at < text.size() && isWordByte(text[at]))
                at++;
            return {text.substr(start, at - start), true};
        }
        const char close = c == '[' ? ']' : c;
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            // A doubled closing quote stays inside; "[...]" has no escape.
            at++;
            while (at < text.size()) {
                if (text[at] != close) {
                    at++;
                } else if (close != ']' && at + 1 < text.size() && text[at + 1] == close) {
                    at += 2;
                } else {
                    at++;
                    break;
                }
            }
            return {text.substr(start, at - start), false};
        }
        at++;
        return {text.substr(start, 1), false};
    }
};

bool insertVerb(std::string_view word) {
    return equalsFolded(word, "insert") || equalsFolded(word, "replace");
}

bool otherVerb(std::string_view word) {
    return equalsFolded(word, "select") || equalsFolded(word, "values") || equalsFolded(word, "update") ||
           equalsFolded(word, "delete");
}

bool startsFolded(std::string_view text, std::string_view lower) {
    return text.size() >= lower.size() && equalsFolded(text.substr(0, lower.size()), lower);
}

// A token's text without its quotes (a doubled quote inside stays doubled:
// only the prefix is ever compared, and it holds no quote).
std::string_view unquoted(std::string_view token) {
    if (token.empty()) return token;
    const char open = token[0];
    if (open != '\'' && open != '"' && open != '`' && open != '[') return token;
    const char close = open == '[' ? ']' : open;
    token.remove_prefix(1);
    if (!token.empty() && token.back() == close) token.remove_suffix(1);
    return token;
}

// The keywords after which SQLite reads a string literal as a name.
bool namesNext(std::string_view word) {
    static constexpr std::string_view keywords[] = {
        "from", "join", "into", "update", "table", "references", "on", "trigger", "index", "view", "as"};
    for (std::string_view k : keywords)
        if (equalsFolded(word, k)) return true;
    return false;
}

// The keywords that end a FROM list at its own depth.
bool endsFromList(std::string_view word) {
    static constexpr std::string_view keywords[] = {"where",  "group",     "order",  "limit",     "having",
                                                    "window", "union",     "except", "intersect", "on",
                                                    "using",  "returning", "set",    "values",    "select"};
    for (std::string_view k : keywords)
        if (equalsFolded(word, k)) return true;
    return false;
}

// Where the scan stands, by parenthesis depth: whether a FROM list is open
// there, and which group's strings are all names.
struct NameScan {
    static constexpr std::size_t max_depth = 64;
    std::size_t depth = 0;
    std::array<bool, max_depth + 1> from_list{};
    // The depth inside a virtual table's (or a join's) USING group, or 0.
    std::size_t using_group = 0;
    // The depth inside a table's or view's column list, or 0.
    std::size_t column_list = 0;
    int after_using = 0;          // tokens left in which a '(' opens USING's group
    bool creating = false;        // a CREATE statement before its first group
    bool creates_columns = false; // ... of a table or a view

    bool inFromList() const { return depth <= max_depth && from_list[depth]; }
    void setFromList(bool open) {
        if (depth <= max_depth) from_list[depth] = open;
    }
};

} // namespace

std::string_view firstNameWithPrefix(std::string_view sql, std::string_view lower_prefix) {
    Scanner scan{sql};
    NameScan at;
    Scanner::Token prev;
    bool first = true;
    for (Scanner::Token t = scan.next(); !t.text.empty(); prev = t, t = scan.next()) {
        const char c = t.text[0];
        if (t.word || c == '"' || c == '`' || c == '[') {
            // Numbers are words too, but none begins with the prefix's '_'.
            if (startsFolded(unquoted(t.text), lower_prefix)) return unquoted(t.text);
        } else if (c == '\'') {
            const Scanner::Token next = Scanner(scan).next();
            const bool name =
                (prev.word && namesNext(prev.text)) || prev.text == "." || next.text == "." ||
                (prev.text == "," && at.inFromList()) ||
                (at.using_group != 0 && at.depth >= at.using_group) ||
                (at.column_list != 0 && at.depth == at.column_list && (prev.text == "(" || prev.text == ","));
            if (name && startsFolded(unquoted(t.text), lower_prefix)) return unquoted(t.text);
        }
        // USING's group follows it at once (a join's) or after the module's
        // name (a virtual table's).
        if (t.word && equalsFolded(t.text, "using")) at.after_using = 4;
        if (at.after_using > 0) at.after_using--;
        if (t.word) {
            // CREATE [TEMP] TABLE or VIEW: its column list is the first
            // group at depth 0, unless AS comes first.
            if (first) at.creating = equalsFolded(t.text, "create");
            first = false;
            if (at.creating && at.depth == 0) {
                if (equalsFolded(t.text, "table") || equalsFolded(t.text, "view")) at.creates_columns = true;
                if (equalsFolded(t.text, "as") || equalsFolded(t.text, "using") ||
                    equalsFolded(t.text, "trigger") || equalsFolded(t.text, "index")) {
                    at.creating = false;
                    at.creates_columns = false;
                }
            }
            if (equalsFolded(t.text, "from") || equalsFolded(t.text, "join"))
                at.setFromList(true);
            else if (endsFromList(t.text))
                at.setFromList(false);
        }
        if (t.text == "(") {
            at.depth++;
            at.setFromList(false);
            if (at.after_using > 0 && at.using_group == 0) {
                at.using_group = at.depth;
                at.after_using = 0;
            }
            if (at.creates_columns && at.depth == 1) {
                at.column_list = 1;
                at.creating = false;
                at.creates_columns = false;
            }
        } else if (t.text == ")") {
            at.setFromList(false);
            if (at.using_group == at.depth) at.using_group = 0;
            if (at.column_list == at.depth) at.column_list = 0;
            if (at.depth > 0) at.depth--;
        } else if (t.text == ";") {
            at.setFromList(false);
        }
    }
    return {};
}

bool isDrop(std::string_view sql) {
    Scanner scan{sql};
    const Scanner::Token first = scan.next();
    return first.word && equalsFolded(first.text, "drop");
}

bool equalsFolded(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); i++) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
        if (c != lower[i]) return false;
    }
    return true;
}

bool isInsert(std::string_view sql) {
    Scanner scan{sql};
    const Scanner::Token first = scan.next();
    if (!first.word) return false;
    if (insertVerb(first.text)) return true;
    if (!equalsFolded(first.text, "with")) return false;
    // Every step takes at least one byte, so the scan ends with the text.
    std::size_t depth = 0;
    bool after_close = false;
    for (Scanner::Token t = scan.next(); !t.text.empty(); t = scan.next()) {
        const bool follows_close = after_close;
        after_close = false;
        if (t.text == "(") {
            depth++;
        } else if (t.text == ")") {
            if (depth > 0) depth--;
            after_close = depth == 0;
        } else if (depth == 0 && follows_close && t.word) {
            if (insertVerb(t.text)) return true;
            if (otherVerb(t.text)) return false;
        }
    }
    return false;
}

bool onlyBlanksAndComments(std::string_view rest) {
    std::size_t at = skipBlanksAndComments(rest, 0);
    while (at < rest.size() && rest[at] == ';')
        at = skipBlanksAndComments(rest, at + 1);
    return at == rest.size();
}

bool holdsNul(std::string_view sql) { return sql.find('\0') != std::string_view::npos; }

} // namespace quend::sql_text
