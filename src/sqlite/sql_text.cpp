#include "sqlite/sql_text.h"

#include <cstddef>

namespace quend::sql_text {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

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

    void skipBlanksAndComments() {
        while (at < text.size()) {
            if (isBlank(text[at])) {
                at++;
            } else if (text.substr(at, 2) == "--") {
                const std::size_t end = text.find('\n', at);
                at = end == std::string_view::npos ? text.size() : end + 1;
            } else if (text.substr(at, 2) == "/*") {
                const std::size_t end = text.find("*/", at + 2);
                at = end == std::string_view::npos ? text.size() : end + 2;
            } else {
                return;
            }
        }
    }

    Token next() {
        skipBlanksAndComments();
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

} // namespace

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
    std::size_t i = 0;
    while (i < rest.size()) {
        const char c = rest[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ';') {
            i++;
        } else if (rest.substr(i, 2) == "--") {
            const std::size_t end = rest.find('\n', i);
            i = end == std::string_view::npos ? rest.size() : end + 1;
        } else if (rest.substr(i, 2) == "/*" && i + 2 < rest.size()) {
            const std::size_t end = rest.find("*/", i + 2);
            i = end == std::string_view::npos ? rest.size() : end + 2;
        } else {
            return false;
        }
    }
    return true;
}

bool holdsNul(std::string_view sql) { return sql.find('\0') != std::string_view::npos; }

} // namespace quend::sql_text
