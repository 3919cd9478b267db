// What the text of one SQL statement says about its kind, read the way
// SQLite's tokenizer reads it: blanks and comments skipped, quoted names and
// string literals taken whole, so that a keyword inside them never counts.
//
// Only the statement's leading verb is found: the first keyword, or, after a
// WITH clause, the keyword that follows the clause's last parenthesis at
// depth 0 (a common table's name never stands there). The text is never
// changed and never read past its end; an unterminated literal or comment
// simply ends the scan.
#pragma once

#include <string_view>

namespace quend::sql_text {

// True when the statement is an INSERT (INSERT, REPLACE, INSERT OR ..., with
// or without a leading WITH clause): the one kind whose success sets the
// connection's last insert rowid.
bool isInsert(std::string_view sql);

// True when `rest` holds nothing SQLite would run or refuse: blanks (space,
// tab, newline, form feed and carriage return, and a vertical tab only
// after one of them, as SQLite reads it), "--" comments to the end of a
// line, "/* */" comments (one left open runs to the end, as SQLite reads
// it, though a "/*" that ends the text is no comment) and empty statements
// (";"). Read after a text's first statement, false means the text goes on
// with more.
bool onlyBlanksAndComments(std::string_view rest);

// True when the text holds a NUL byte. SQLite reads a statement's text only
// up to the first NUL, so whatever follows one would silently not run.
bool holdsNul(std::string_view sql);

// The first name in a schema object's definition (the SQL SQLite keeps for
// it) that begins with `lower_prefix` in any letter case, without its
// quotes; empty when none does. A name is an identifier, bare or quoted
// ("...", [...], `...`), that begins with the prefix, not one that holds it
// further on; and a string literal where SQLite reads a string as a name:
// after FROM, JOIN, INTO, UPDATE, TABLE, REFERENCES, ON, VIEW, TRIGGER,
// INDEX or AS, in a FROM list, beside a '.', as a column of a table's or
// view's column list, or among a virtual table's arguments (its content
// table, say). Every other string literal is a value, whatever it holds.
std::string_view firstNameWithPrefix(std::string_view sql, std::string_view lower_prefix);

// True when the statement is a DROP of a schema object.
bool isDrop(std::string_view sql);

// Exact comparison, length included, with the ASCII letters of `text` folded
// to lower case (SQLite's own folding of keywords and names); `lower` is
// already lower case.
bool equalsFolded(std::string_view text, std::string_view lower);

} // namespace quend::sql_text
