// A report writer that keeps what it is given, for tests that compare the
// exact bytes of diagnostics and summaries. A write can be made to fail, to
// see that the error comes back.
#pragma once

#include <string>
#include <string_view>

#include "server/diagnostic.h"

namespace quend::test {

struct ReportCapture {
    std::string text;
    int flushes = 0;
    bool fail_writes = false;

    diagnostic::ReportWriter writer() {
        return {this,
                [](void* ctx, std::string_view bytes) -> Status {
                    auto* self = static_cast<ReportCapture*>(ctx);
                    if (self->fail_writes) return Error::WriteFailed;
                    self->text.append(bytes);
                    return okStatus();
                },
                [](void* ctx) -> Status {
                    ++static_cast<ReportCapture*>(ctx)->flushes;
                    return okStatus();
                }};
    }
};

} // namespace quend::test
