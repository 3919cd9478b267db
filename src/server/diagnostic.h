// Operator diagnostics and the report writer they go to.
//
// A host that runs a member hands the server one report writer: a context
// pointer with a write and a flush function. Start-up writes its refusals and
// its summary there; the embedded host passes a writer that discards
// everything. Log lines never go through it.
//
// A diagnostic is, byte for byte:
//   "-- " TITLE " --\n\n" message "\n\nHint: " hint "\n"
// where TITLE is the title with only the ASCII letters a to z upper-cased,
// every other byte unchanged. The writer is flushed after every diagnostic,
// so a member that stops right after a refusal has shown all of it.
#pragma once

#include <string_view>

#include "base/result.h"

namespace quend::diagnostic {

struct ReportWriter {
    void* ctx = nullptr;
    // Takes every byte of `text` or fails.
    Status (*write)(void* ctx, std::string_view text) = nullptr;
    Status (*flush)(void* ctx) = nullptr;
};

// Writes one diagnostic and flushes the writer.
Status write(const ReportWriter& writer, std::string_view title, std::string_view message,
             std::string_view hint);

} // namespace quend::diagnostic
