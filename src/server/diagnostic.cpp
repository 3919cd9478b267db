#include "server/diagnostic.h"

#include <array>
#include <cstddef>

#include "base/invariant.h"

namespace quend::diagnostic {

Status write(const ReportWriter& writer, std::string_view title, std::string_view message,
             std::string_view hint) {
    QD_ASSERT(writer.write != nullptr && writer.flush != nullptr);
    QD_TRY(writer.write(writer.ctx, "-- "));
    // The title goes out in pieces through a small buffer, so a title of any
    // length needs no allocation.
    std::array<char, 64> upper;
    for (std::size_t done = 0; done < title.size();) {
        std::size_t n = 0;
        for (; n < upper.size() && done + n < title.size(); ++n) {
            char c = title[done + n];
            upper[n] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        }
        QD_TRY(writer.write(writer.ctx, std::string_view(upper.data(), n)));
        done += n;
    }
    QD_TRY(writer.write(writer.ctx, " --\n\n"));
    QD_TRY(writer.write(writer.ctx, message));
    QD_TRY(writer.write(writer.ctx, "\n\nHint: "));
    QD_TRY(writer.write(writer.ctx, hint));
    QD_TRY(writer.write(writer.ctx, "\n"));
    return writer.flush(writer.ctx);
}

} // namespace quend::diagnostic
