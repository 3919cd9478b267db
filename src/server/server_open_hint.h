// STAND-IN until the options layer lands.
#pragma once
#include "base/error.h"
#include <string_view>
namespace quend::server_open_hint {
std::string_view forError(Error e);
}
