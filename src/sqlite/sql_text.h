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

// True when `rest` holds nothing SQLite would run or refuse: blanks (SQLite's
// six), "--" comments to the end of a line, "/* */" comments (one left open
// runs to the end, as SQLite reads it) and empty statements (";"). Read
// after a text's first statement, false means the text goes on with more.
bool onlyBlanksAndComments(std::string_view rest);

// True when the text holds a NUL byte. SQLite reads a statement's text only
// up to the first NUL, so whatever follows one would silently not run.
bool holdsNul(std::string_view sql);

// Exact comparison, length included, with the ASCII letters of `text` folded
// to lower case (SQLite's own folding of keywords and names); `lower` is
// already lower case.
bool equalsFolded(std::string_view text, std::string_view lower);

} // namespace quend::sql_text
