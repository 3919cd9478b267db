// The test controls a member offers to its own test suites: arming a fail
// point in the member's process, delaying its votes and pausing before each
// journal sync (a disk that stalls). All are refused unless the member runs
// with fail points enabled, so no production member can be crashed or
// slowed through its client port.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "codec/json.h"
#include "server/server.h"

namespace quend::server_test_control {

enum class Action : std::uint8_t { arm_failpoint = 0, set_vote_delay = 1, set_storage_delay = 2 };

// "failpoint" (arm_failpoint, with "name"; none disarms),
// "test-vote-delay" (set_vote_delay, with "delay_ms") and
// "test-storage-delay" (set_storage_delay, with "delay_ms"); writes the
// reply.
// "test-vote-delay" also answers how many read fences and wait waiters are
// listed, so tests can see that every request took its waiter out again.
Status apply(server::Server& server, Action action, const server::Request& request, server::JsonBuffer& out);

} // namespace quend::server_test_control
