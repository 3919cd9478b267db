// The operator's hint for a node that failed to open: what the error means
// for this data directory and what to do about it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quend::server_open_hint {

std::string_view forError(Error error);

} // namespace quend::server_open_hint
