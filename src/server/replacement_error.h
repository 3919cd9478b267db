// The one table that turns a failed voter replacement into the code and
// message of its "replace-voter" refusal. Codes and messages are what
// clients match on, so a row, once shipped, never changes; an error outside
// the table is answered with the generic code and the error's own name.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quend::replacement_error {

struct Entry {
    std::string_view code;
    std::string_view message;
    Error error;
};

struct Response {
    std::string_view code;
    std::string_view message;
};

// The code for an error outside the table.
inline constexpr std::string_view rejected_code = "replace_rejected";

// The table's row for `error`, else rejected_code with the error's name.
Response classify(Error error);

} // namespace quend::replacement_error
