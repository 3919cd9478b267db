// Definitions of the replicated log's templates; included by
// replicated_log.h only.
#pragma once

namespace quend::replicated_log {

template <class O> BasicReplicatedLog<O>::Node::Node() {
    configuration_id = 0;
    stop_sign.reset();
    stop_slot = 0;
    stop_pending = false;
}

template <class O>
Result<std::unique_ptr<typename BasicReplicatedLog<O>::Node>> BasicReplicatedLog<O>::Node::create() {
    auto* n = new (std::nothrow) Node;
    if (n == nullptr) return Error::OutOfMemory;
    return std::unique_ptr<Node>(n);
}

template <class O>
Status BasicReplicatedLog<O>::Node::restoreAt(std::uint32_t id, std::uint64_t config_id,
                                              const Membership& membership, const DurableState& durable,
                                              std::uint64_t floor, std::uint32_t leader_priority) {
    if (config_id == 0) return Error::InvalidConfigurationId;
    if (!membership.contains(id)) return Error::NotMember;
    QD_TRY(core.restoreAt(id, membership, leader_priority, durable, floor));
    configuration_id = config_id;
    return restoreStopState();
}

template <class O>
Status BasicReplicatedLog<O>::Node::restoreLearner(std::uint32_t id, std::uint64_t config_id,
                                                   const Membership& membership, const DurableState& durable,
                                                   std::uint64_t floor) {
    if (config_id == 0) return Error::InvalidConfigurationId;
    if (id == 0) return Error::InvalidNodeId;
    if (membership.contains(id)) return Error::LearnerIsVoter;
    QD_TRY(core.restoreLearner(id, membership, durable, floor));
    configuration_id = config_id;
    return restoreStopState();
}

template <class O>
bool BasicReplicatedLog<O>::Node::endsConfiguration(const void* context, const EntryType& entry) {
    const auto* log = static_cast<const Node*>(context);
    return entry.isStop() && entry.stop.configuration_id > log->configuration_id;
}

// The stop state of a restored log comes from its durable cells alone.
template <class O> Status BasicReplicatedLog<O>::Node::restoreStopState() {
    core.ends_log = {this, &Node::endsConfiguration};
    stop_sign.reset();
    stop_slot = 0;
    for (const auto& cell : core.durable.cells) {
        if (cell.slot == 0 || !cell.committed || !cell.committed->isStop()) continue;
        if (cell.committed->stop.configuration_id <= configuration_id) continue;
        if (stop_sign && stop_slot < cell.slot) continue; // the first one ends the configuration
        stop_sign = cell.committed->stop;
        stop_slot = cell.slot;
    }
    stop_pending = stop_sign.has_value() || pendingStopSign() != nullptr;
    return okStatus();
}

template <class O> Status BasicReplicatedLog<O>::Node::step(Effects& effects, const Envelope& envelope) {
    Status result = core.step(effects, envelope);
    observeEffects(effects);
    return result;
}

template <class O> Status BasicReplicatedLog<O>::Node::tick(Effects& effects) {
    Status result = core.tick(effects, EntryType::noop());
    observeEffects(effects);
    return result;
}

template <class O> Status BasicReplicatedLog<O>::Node::campaign(Effects& effects) {
    Status result = core.campaign(effects, EntryType::noop());
    observeEffects(effects);
    return result;
}

template <class O>
Result<std::uint64_t> BasicReplicatedLog<O>::Node::append(Effects& effects, const Command& command) {
    if (stop_pending || stop_sign) return Error::LogSealed;
    auto slot = core.propose(effects, EntryType::ofCommand(command));
    observeEffects(effects);
    return slot;
}

template <class O>
Result<std::uint64_t> BasicReplicatedLog<O>::Node::reconfigure(Effects& effects,
                                                               std::uint64_t next_configuration_id,
                                                               std::span<const std::uint32_t> members,
                                                               std::span<const std::uint8_t> metadata) {
    if (stop_pending || stop_sign) return Error::LogSealed;
    if (next_configuration_id <= configuration_id) return Error::ConfigurationIdRegression;
    StopSignType stop = QD_TRY_VALUE(StopSignType::make(next_configuration_id, members, metadata));
    auto slot = core.propose(effects, EntryType::ofStop(stop));
    if (slot.ok()) stop_pending = true;
    observeEffects(effects);
    return slot;
}

template <class O>
Status BasicReplicatedLog<O>::Node::learnChosen(Effects& effects, std::uint32_t from, std::uint64_t slot,
                                                const EntryType& entry) {
    Status result = core.learnChosen(effects, from, slot, entry);
    observeEffects(effects);
    return result;
}

template <class O>
Status BasicReplicatedLog<O>::Node::requestCatchUp(Effects& effects, std::uint64_t from_slot,
                                                   std::uint32_t peer) {
    return core.requestCatchUp(effects, from_slot, peer);
}

template <class O> Status BasicReplicatedLog<O>::Node::reconnected(Effects& effects, std::uint32_t peer) {
    return core.reconnected(effects, peer);
}

template <class O>
Status BasicReplicatedLog<O>::Node::installChosenTrim(Effects& effects, std::uint64_t trim_id,
                                                      std::uint64_t chosen_trim_slot,
                                                      const protocol::Hash& history_hash) {
    return core.installChosenTrim(effects, trim_id, chosen_trim_slot, history_hash);
}

// A stop sign above the configuration that is held chosen but not yet
// delivered (a gap below it) seals the log as well: a command proposed after
// it could never be applied in this configuration.
template <class O>
const typename BasicReplicatedLog<O>::StopSignType* BasicReplicatedLog<O>::Node::pendingStopSign() const {
    if (stop_sign) return &*stop_sign;
    auto above = [&](const EntryType& e) { return e.isStop() && e.stop.configuration_id > configuration_id; };
    for (const auto& cell : core.durable.cells) {
        if (cell.slot == 0) continue;
        if (cell.committed) {
            if (above(*cell.committed)) return &cell.committed->stop;
            continue;
        }
        if (cell.accepted && above(cell.accepted->value)) return &cell.accepted->value.stop;
    }
    for (const auto& lc : core.lead) {
        if (lc.slot == 0 || !lc.proposal || !above(*lc.proposal)) continue;
        const auto& cell = core.durable.cellOf(lc.slot);
        if (cell.slot == lc.slot && cell.committed) continue;
        return &lc.proposal->stop;
    }
    return nullptr;
}

// Only accepts and commits bring a stop sign into the cells, and a proposal
// always comes with its accept write, so a step without such a write cannot
// start sealing; the full scan runs only when it could, or while sealed.
template <class O> void BasicReplicatedLog<O>::Node::observeEffects(Effects& effects) {
    for (const auto& c : effects.committedSlice()) {
        if (stop_sign) break;
        if (!c.value.isStop() || c.value.stop.configuration_id <= configuration_id) continue;
        stop_sign = c.value.stop;
        stop_slot = c.slot;
    }
    // The first chosen stop sign ends this configuration: entries chosen
    // after it (a later leader may re-propose what an earlier one left
    // there) are never handed to the host in this configuration.
    if (stop_sign) effects.dropCommittedAfter(stop_slot);
    if (stop_sign) {
        stop_pending = true;
        return;
    }
    bool wrote_stop = false;
    for (const auto& w : effects.writesSlice()) {
        if (w.kind == protocol::WriteKind::accept && w.accept.value.isStop()) wrote_stop = true;
        if (w.kind == protocol::WriteKind::commit && w.commit.value.isStop()) wrote_stop = true;
    }
    if (stop_pending || wrote_stop) stop_pending = pendingStopSign() != nullptr;
}

} // namespace quend::replicated_log
