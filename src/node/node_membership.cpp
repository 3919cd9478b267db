// Voter replacements and the node's half of finishing a chosen membership
// change.
//
// A replacement is recorded in "PENDING-OP" before anything is proposed, so
// that a crash of the submitting member neither loses the request nor lets a
// retry submit it twice. The file is key-value text, each line ended by a
// line feed, at most 512 bytes:
//   format=1 / operation_id=<u64> / expected_configuration_id=<u64>
//   / old_node_id=<u32> / new_node_id=<u32> / endpoint=<1..64 bytes of
//   0x21..0x7E with a ':'> / phase=prepared|proposed
// It is replaced only by the durable replace and removed only by the durable
// delete. The endpoint is checked byte by byte before it is written: a line
// feed in it would add a key of its own choosing to the file.
//
// Lifecycle: prepared (before the stop sign is proposed), proposed (once
// its writes were handled), gone when the change completes or the log shows
// that it never will: another stop sign holds the log, or the configuration
// moved past the one the operation expected. A "proposed" file whose stop
// sign the log no longer holds lost its slot and counts as prepared, so a
// retry may propose it again (a second chosen stop sign for the same
// configuration is never acted on).
//
// Finishing a change moves the node in an order a crash can stop anywhere:
// the journal is synced first, so the stop sign's commit is durable before
// any file names the new configuration (a node reopened on the new
// configuration below its stop sign would let a new leader fill old slots
// with noops); then the registry blob, its pointer and the identity; then
// the members and the log core. Once the identity names the new
// configuration, `membership_completion` remembers the steps left, because
// the restarted core no longer holds the stop sign the first steps read.
//
// The configuration a change ended and its stop sign's slot are kept in
// "ENDED-CONFIG" (key-value text, durable replace, written before the
// identity moves): format=1 / configuration_id=<u64> / stop_slot=<u64>.
// A leader names every slot up to that stop sign with the ended
// configuration when it feeds a learner, the only name a learner still on
// it takes; without the file a leader restarted after the change would
// name them with the new one, and a read replica that missed the stop sign
// could never be carried across. A record that names the identity's own
// configuration or a later one is left by a change a crash stopped before
// the identity moved (the change is finished again) and is not used; a
// record that does not read is ignored with a warning, costing only that
// carry.

#include <charconv>
#include <cstdio>

#include "node/node.h"
#include "platform/failpoint.h"
#include "platform/io_net.h"
#include "platform/log.h"

namespace quend::node {

namespace {

constexpr char pending_name[] = "PENDING-OP";
constexpr std::size_t max_pending_bytes = 512;
constexpr char ended_name[] = "ENDED-CONFIG";
constexpr std::size_t max_ended_bytes = 128;

const char* phaseName(Node::PendingOperationPhase phase) {
    return phase == Node::PendingOperationPhase::proposed ? "proposed" : "prepared";
}

std::string_view metadataText(const replicated_log::StopSignType& stop) {
    const auto bytes = stop.metadataSlice();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool describes(const registry::StopMetadata& metadata, const Node::PendingOperation& op) {
    return metadata.seed && metadata.seed->operation_id == op.operation_id &&
           metadata.seed->old_node_id == op.old_node_id && metadata.seed->new_node_id == op.new_node_id &&
           metadata.seed->endpointText() == op.endpointText();
}

enum class LogStop { none, this_operation, another };

// What the log holds in place of the operation's stop sign.
Result<LogStop> stopInLog(const LogNode& log, const Node::PendingOperation& op) {
    const auto* stop = log.pendingStopSign();
    if (stop == nullptr) return LogStop::none;
    const auto metadata = QD_TRY_VALUE(registry::parseStopMetadata(metadataText(*stop)));
    return describes(metadata, op) ? LogStop::this_operation : LogStop::another;
}

} // namespace

registry::ReplacementRequest Node::PendingOperation::request() const {
    return registry::ReplacementRequest{operation_id, expected_configuration_id, endpointText(), old_node_id,
                                        new_node_id};
}

bool Node::PendingOperation::matches(const registry::ReplacementRequest& r) const {
    return operation_id == r.operation_id && expected_configuration_id == r.expected_configuration_id &&
           old_node_id == r.old_node_id && new_node_id == r.new_node_id && endpointText() == r.new_endpoint;
}

Result<std::optional<Node::PendingOperation>> Node::pendingOperation() {
    auto text = QD_TRY_VALUE(
        readSmallFile(*io, dir, pending_name, max_pending_bytes, Error::CorruptPendingOperation));
    if (!text) return std::optional<PendingOperation>();
    auto format = manifestValue(*text, "format");
    auto operation_id = manifestValue(*text, "operation_id");
    auto expected = manifestValue(*text, "expected_configuration_id");
    auto old_node_id = manifestValue(*text, "old_node_id");
    auto new_node_id = manifestValue(*text, "new_node_id");
    auto endpoint = manifestValue(*text, "endpoint");
    auto phase = manifestValue(*text, "phase");
    if (!format || !operation_id || !expected || !old_node_id || !new_node_id || !endpoint || !phase)
        return Error::CorruptPendingOperation;
    if (*format != "1") return Error::CorruptPendingOperation;
    auto op = parseDecimal<std::uint64_t>(*operation_id);
    auto exp = parseDecimal<std::uint64_t>(*expected);
    auto old_id = parseDecimal<std::uint32_t>(*old_node_id);
    auto new_id = parseDecimal<std::uint32_t>(*new_node_id);
    if (!op || !exp || !old_id || !new_id) return Error::CorruptPendingOperation;
    if (!registry::validateEndpoint(*endpoint).ok()) return Error::CorruptPendingOperation;
    PendingOperation out;
    if (*phase == "prepared")
        out.phase = PendingOperationPhase::prepared;
    else if (*phase == "proposed")
        out.phase = PendingOperationPhase::proposed;
    else
        return Error::CorruptPendingOperation;
    out.operation_id = *op;
    out.expected_configuration_id = *exp;
    out.old_node_id = *old_id;
    out.new_node_id = *new_id;
    std::copy(endpoint->begin(), endpoint->end(), out.endpoint.begin());
    out.endpoint_len = std::uint8_t(endpoint->size());
    return std::optional<PendingOperation>(out);
}

Status Node::persistPendingOperation(const registry::ReplacementRequest& request,
                                     PendingOperationPhase phase) {
    QD_TRY(registry::validateEndpoint(request.new_endpoint));
    std::array<char, max_pending_bytes> text;
    const int n = std::snprintf(
        text.data(), text.size(),
        "format=1\noperation_id=%llu\nexpected_configuration_id=%llu\nold_node_id=%u\nnew_node_id=%u\n"
        "endpoint=%.*s\nphase=%s\n",
        static_cast<unsigned long long>(request.operation_id),
        static_cast<unsigned long long>(request.expected_configuration_id), request.old_node_id,
        request.new_node_id, static_cast<int>(request.new_endpoint.size()), request.new_endpoint.data(),
        phaseName(phase));
    // The longest file (20-digit ids, a 64-byte endpoint) is 225 bytes.
    QD_ASSERT(n > 0 && std::size_t(n) <= 225);
    return atomicWriteFile(*io, dir, pending_name,
                           {reinterpret_cast<const std::uint8_t*>(text.data()), std::size_t(n)});
}

Status Node::clearPendingOperation() { return durableDeleteFile(*io, dir, pending_name); }

Status Node::reconcilePendingOperation() {
    auto pending = QD_TRY_VALUE(pendingOperation());
    if (!pending) return okStatus();
    // Done or impossible either way: the configuration it expected is over.
    if (pending->expected_configuration_id < identity.configuration_id) return clearPendingOperation();
    switch (QD_TRY_VALUE(stopInLog(*log, *pending))) {
    case LogStop::none:
        return okStatus(); // a retry proposes it (again)
    case LogStop::this_operation:
        if (pending->phase == PendingOperationPhase::proposed) return okStatus();
        return persistPendingOperation(pending->request(), PendingOperationPhase::proposed);
    case LogStop::another:
        break;
    }
    return clearPendingOperation();
}

Status Node::prepareReplacement(const registry::ReplacementRequest& request) {
    if (!capabilities.serves_writes) return Error::RoleCannotWrite;
    if (fatal_storage_error) return Error::StorageFailed;
    if (!decided_registry) return Error::NoDecidedRegistry;

    auto pending = QD_TRY_VALUE(pendingOperation());
    if (pending && pending->expected_configuration_id < identity.configuration_id) {
        QD_TRY(clearPendingOperation());
        pending.reset();
    }
    if (pending) {
        if (!pending->matches(request)) return Error::OperationConflict;
        if (pending->phase == PendingOperationPhase::proposed &&
            QD_TRY_VALUE(stopInLog(*log, *pending)) == LogStop::this_operation)
            return Error::OperationAlreadyProposed;
    }
    const auto disposition = QD_TRY_VALUE(decided_registry->validateRequest(request));
    if (disposition.kind == registry::Disposition::retry) return Error::OperationAlreadyComplete;
    // The registry takes any endpoint with a colon, but once decided every
    // member's transport must reach it: a name or a bad port would leave the
    // new member unreachable and every transport rebuild failing.
    QD_TRY(io::endpointAddress(request.new_endpoint));

    if (needs_resync) QD_TRY(resyncImage());
    if (live_transaction) return Error::TransactionOpen;
    if (capture_batch_id) return Error::WriteInFlight;

    QD_TRY(persistPendingOperation(request, PendingOperationPhase::prepared));
    failpoint::hit("after_pending_op");

    const auto next = QD_TRY_VALUE(decided_registry->successor(request));
    const auto metadata = QD_TRY_VALUE(registry::renderStopMetadata(next.digest(), request));
    const auto voters = next.voterIds();
    const auto text = metadata.text();
    QD_TRY(log->reconfigure(*effects, next.configuration_id, voters.slice(),
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    QD_TRY(consumeEffects());
    failpoint::hit("after_replacement_submission");
    QD_TRY(persistPendingOperation(request, PendingOperationPhase::proposed));
    failpoint::hit("after_replacement_proposed");
    return okStatus();
}

Status Node::persistEndedConfiguration(const EndedConfiguration& ended) {
    std::array<char, max_ended_bytes> text;
    const int n = std::snprintf(text.data(), text.size(), "format=1\nconfiguration_id=%llu\nstop_slot=%llu\n",
                                static_cast<unsigned long long>(ended.configuration_id),
                                static_cast<unsigned long long>(ended.stop_slot));
    // Two 20-digit values make the longest file 71 bytes.
    QD_ASSERT(n > 0 && std::size_t(n) <= 71);
    return atomicWriteFile(*io, dir, ended_name,
                           {reinterpret_cast<const std::uint8_t*>(text.data()), std::size_t(n)});
}

namespace {

// The record as written, or nullopt when it does not read.
std::optional<Node::EndedConfiguration> parseEndedConfiguration(std::string_view text) {
    if (manifestValue(text, "format") != std::optional<std::string_view>("1")) return std::nullopt;
    auto id_text = manifestValue(text, "configuration_id");
    auto slot_text = manifestValue(text, "stop_slot");
    if (!id_text || !slot_text) return std::nullopt;
    auto id = parseDecimal<std::uint64_t>(*id_text);
    auto slot = parseDecimal<std::uint64_t>(*slot_text);
    if (!id || !slot || *id == 0) return std::nullopt;
    return Node::EndedConfiguration{*id, *slot};
}

} // namespace

Status Node::loadEndedConfiguration() {
    ended_configuration.reset();
    auto text = readSmallFile(*io, dir, ended_name, max_ended_bytes, Error::CorruptIdentity);
    if (text.ok() && !text.value()) return okStatus(); // no change ended here
    auto read = text.ok() ? parseEndedConfiguration(*text.value()) : std::nullopt;
    if (!read) {
        log::write(log::Level::warning, "%s does not read; learners are fed under the current configuration",
                   ended_name);
        return okStatus();
    }
    if (read->configuration_id < identity.configuration_id) ended_configuration = read;
    return okStatus();
}

Result<registry::Decided> Node::reconstructNextRegistry(const registry::Decided& decided,
                                                        std::uint64_t configuration_id,
                                                        const registry::StopMetadata& metadata) {
    registry::Decided candidate = decided;
    if (decided.configuration_id != configuration_id) {
        if (configuration_id < 2) return Error::RegistryDigestMismatch;
        registry::Decided base = decided;
        // Configurations this node never installed changed no member
        // (checkpoints); the stop sign's digest proves it.
        if (base.configuration_id < configuration_id - 1) {
            base.configuration_id = configuration_id - 1;
            base.predecessor_configuration_id = configuration_id - 2;
        }
        Result<registry::Decided> next = Error::RegistryDigestMismatch;
        if (const auto& seed = metadata.seed)
            next = base.successor(registry::ReplacementRequest{seed->operation_id, base.configuration_id,
                                                               seed->endpointText(), seed->old_node_id,
                                                               seed->new_node_id});
        else
            next = base.checkpointSuccessor();
        if (!next.ok()) return Error::RegistryDigestMismatch;
        candidate = next.value();
        if (candidate.configuration_id != configuration_id) return Error::RegistryDigestMismatch;
    }
    if (candidate.digest() != metadata.registry_digest) return Error::RegistryDigestMismatch;
    return candidate;
}

Status Node::completeMembershipChange() {
    using Step = MembershipCompletion::Step;
    if (!membership_completion) {
        if (!log->stop_sign) return Error::NoStopSign;
        const std::uint64_t slot = log->stop_slot;
        if (applied_slot < slot) return Error::StopNotApplied;
        const std::uint64_t configuration_id = log->stop_sign->configuration_id;
        const auto metadata = QD_TRY_VALUE(registry::parseStopMetadata(metadataText(*log->stop_sign)));
        if (capabilities.votes) {
            const auto ids = log->stop_sign->membersSlice();
            if (std::find(ids.begin(), ids.end(), identity.node_id) == ids.end())
                return Error::RetiredByReconfiguration;
        }
        if (!decided_registry) return Error::NoDecidedRegistry;
        const auto next =
            QD_TRY_VALUE(reconstructNextRegistry(*decided_registry, configuration_id, metadata));

        QD_TRY(syncJournal());
        QD_TRY(registry::storeBlob(*io, dir, next));
        failpoint::hit("after_registry_blob");
        QD_TRY(registry::activatePointer(*io, dir, configuration_id));
        failpoint::hit("after_registry_pointer");
        const EndedConfiguration ended{identity.configuration_id, slot};
        QD_TRY(persistEndedConfiguration(ended));
        failpoint::hit("after_ended_configuration");
        Identity moved = identity;
        moved.configuration_id = configuration_id;
        QD_TRY(writeIdentity(*io, dir, moved));
        ended_configuration = ended;
        identity = moved;
        decided_registry = next;
        MembershipCompletion started;
        started.configuration_id = configuration_id;
        started.stop_slot = slot;
        if (metadata.seed) started.operation_id = metadata.seed->operation_id;
        membership_completion = started;
    }
    MembershipCompletion& c = *membership_completion;
    if (c.next == Step::adopt_members) {
        QD_TRY(adoptDecidedMembers());
        c.next = Step::restart_log;
    }
    if (c.next == Step::restart_log) {
        QD_TRY(continueOnConfiguration(c.stop_slot));
        c.next = Step::take_anchor;
    }
    if (c.next == Step::take_anchor) {
        if (!join_descriptor && !join_campaign_hold && capabilities.materializes &&
            applied_slot > durable_state_slot)
            QD_TRY(createStateAnchor());
        c.next = Step::clear_operation;
    }
    auto pending = QD_TRY_VALUE(pendingOperation());
    if (pending && ((c.operation_id && pending->operation_id == *c.operation_id) ||
                    pending->expected_configuration_id < identity.configuration_id))
        QD_TRY(clearPendingOperation());
    membership_completion.reset();
    // A later stop sign may already have been applied while this one was
    // being finished: it stays pending.
    membership_change_pending = log->stop_sign.has_value() && applied_slot >= log->stop_slot;
    return okStatus();
}

} // namespace quend::node
