// STAND-IN until the options layer lands.
#include "server/diagnostic.h"
#include <string>
namespace quend::diagnostic {
Status write(server_options::ReportWriter& writer, std::string_view title, std::string_view message,
             std::string_view hint) {
    std::string t(title);
    for (auto& c : t)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    std::string s = "-- " + t + " --\n\n" + std::string(message) + "\n\nHint: " + std::string(hint) + "\n";
    return writer.write(writer.ctx, s);
}
} // namespace quend::diagnostic
