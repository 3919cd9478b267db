// The gateway: not served yet; every start fails.
#include "server/gateway.h"

namespace quend::gateway {

void publishFailure(server_options::FailureName*, std::atomic<std::uint8_t>*, Error) {}

Result<int> serve(io::Runtime&, const Options&, const diagnostic::ReportWriter&) { return 4; }

} // namespace quend::gateway
