// The replacement refusal table: twenty fixed rows, searched in order. Two
// pairs of errors share a reply on purpose: the client can only wait and
// retry either way.
#include "server/replacement_error.h"

#include <array>

namespace quend::replacement_error {

namespace {

// The reply shared by TransactionOpen and WriteInFlight: both rows carry the code
// "replacement_busy", so a client cannot tell the two apart.
constexpr std::string_view busy_write = "A database write is still in progress.";
// The reply shared by LeaderCatchingUp and LeaderNotReady, under the same "replacement_busy" code
// as the write pair.
constexpr std::string_view busy_leader = "The leader is still applying slots it inherited; retry.";

// Each of the twenty rows names a different Error, so the search order never changes which row
// answers. Rows hold only views of string literals, so returned responses need no copying.
constexpr std::array<Entry, 20> table = {{
    {"stale_configuration", "The expected configuration is no longer active.", Error::StaleConfiguration},
    {"unknown_voter", "The node being replaced is not a current data voter.", Error::UnknownVoter},
    {"node_id_not_fresh", "The replacement node ID has already been allocated.", Error::NodeIdNotFresh},
    {"node_id_exhausted", "The node ID allocation fence cannot advance.", Error::NodeIdExhausted},
    {"operation_id_exhausted", "The replacement operation ID space cannot advance.",
     Error::OperationIdExhausted},
    {"configuration_id_exhausted", "The configuration ID space cannot advance.",
     Error::ConfigurationIdExhausted},
    {"invalid_endpoint", "The replacement endpoint is empty, malformed, or too long.",
     Error::InvalidEndpoint},
    {"endpoint_in_use", "Another current node already uses the replacement endpoint.", Error::EndpointInUse},
    {"too_few_voters", "Replacing a voter would leave an unsupported voter set.", Error::TooFewVoters},
    {"operation_conflict", "This operation ID is bound to different replacement arguments.",
     Error::OperationConflict},
    {"operation_pending", "Another voter replacement is still pending.", Error::OperationPending},
    {"operation_history_expired", "This operation ID is older than the retained result history.",
     Error::OperationHistoryExpired},
    {"corrupt_pending_operation", "The durable pending replacement record is unreadable.",
     Error::CorruptPendingOperation},
    {"replacement_busy", busy_write, Error::TransactionOpen},
    {"replacement_busy", busy_write, Error::WriteInFlight},
    {"replacement_busy", busy_leader, Error::LeaderCatchingUp},
    {"replacement_busy", busy_leader, Error::LeaderNotReady},
    {"storage_failed", "Durable storage failed, so this node cannot replace a voter.", Error::StorageFailed},
    {"no_registry", "This node does not have decided registry membership.", Error::NoDecidedRegistry},
    {"role_cannot_write", "This node role cannot coordinate a voter replacement.", Error::RoleCannotWrite},
}};

} // namespace

// A linear scan of the table. For example, Error::WriteInFlight matches the fifteenth row and
// yields {"replacement_busy", busy_write}, while Error::OutOfMemory matches no row and yields
// {"replace_rejected", errorName(Error::OutOfMemory)}.
Response classify(Error error) {
    for (const Entry& entry : table)
        if (entry.error == error) return {entry.code, entry.message};
    // Reached only when no row carries this error; the message is then whatever errorName returns
    // for it.
    return {rejected_code, errorName(error)};
}

} // namespace quend::replacement_error
