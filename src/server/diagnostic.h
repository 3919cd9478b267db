// STAND-IN until the options layer lands.
#pragma once
#include "base/result.h"
#include "server/server_options.h"
#include <string_view>
namespace quend::diagnostic {
Status write(server_options::ReportWriter& writer, std::string_view title, std::string_view message,
             std::string_view hint);
}
