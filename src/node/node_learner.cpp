// The leader's feed of members that keep the log without voting: the
// chosen entries they lack, in slot order.
//
// A learner's progress restarts from nothing on every new connection and
// every configuration, and it may lag far behind the window, so the window
// alone cannot feed it: slots the window no longer holds come from the
// journal's commit writes. The journal is read only through its
// configuration boundary, whose rule is that a commit behind a boundary
// counts only up to that configuration's stop sign; a later commit there
// was never chosen in the history the learner follows. A slot neither
// holds ends the walk, so a learner never receives a gap.
//
// Each slot goes out under the configuration that chose it. A learner that
// missed the stop sign before the leader moved on (it was down, or its
// queue was full) is still on the old configuration and takes nothing named
// by the new one, nor the new one's image: the slots up to the stop sign,
// under the old name, are what carries it across.
//
// A slot at or below the journal's trimmed-through slot that neither holds
// (nor the payload of its batch) was reclaimed, or was never journaled
// here: a member that took a transferred image holds nothing of the history
// below its anchor, though it may keep commits from before its image. The
// feed then goes on just above the trim instead of ending there for good;
// a learner still below it takes those slots out of order and needs a
// state transfer all the same.
#include <algorithm>
#include <memory>
#include <optional>

#include "node/node.h"

namespace quend::node {

Status Node::chosenEntries(std::uint64_t first, std::uint64_t count, void* ctx, journal::ServeFn fn) {
    QD_ASSERT(first != 0 && count <= max_feed_slots);
    const std::uint64_t trimmed = journal->trimmedThrough();
    if (first <= trimmed && !QD_TRY_VALUE(holdsChosen(first))) first = trimmed + 1;
    if (first > applied_slot) return okStatus();
    count = std::min(count, applied_slot - first + 1);

    // Slots the window still holds go out without touching the journal.
    std::uint64_t slot = first;
    for (; slot < first + count; slot++) {
        const Entry* entry = log->read(slot);
        if (entry == nullptr) break;
        QD_TRY(fn(ctx, slot, *entry));
    }
    if (slot == first + count) return okStatus();

    // The rest from the journal. A slot's commit may be written more than
    // once and out of slot order: the first write of each slot is kept.
    struct Gathered {
        std::uint64_t first;
        std::uint64_t count;
        std::unique_ptr<std::optional<Entry>[]> entries;
    };
    Gathered gathered{slot, first + count - slot, nullptr};
    gathered.entries.reset(new (std::nothrow) std::optional<Entry>[gathered.count]);
    if (!gathered.entries) return Error::OutOfMemory;
    auto keep = [](void* p, std::uint64_t s, const types::Entry& entry) -> Status {
        auto* g = static_cast<Gathered*>(p);
        auto& cell = g->entries[s - g->first];
        if (!cell) cell = entry;
        return okStatus();
    };
    QD_TRY(journal->serveRange(gathered.first, gathered.count, &gathered, keep));
    for (std::uint64_t i = 0; i < gathered.count; i++) {
        if (!gathered.entries[i]) return okStatus();
        QD_TRY(fn(ctx, gathered.first + i, *gathered.entries[i]));
    }
    return okStatus();
}

Result<bool> Node::holdsChosen(std::uint64_t slot) {
    if (slot > applied_slot) return false;
    std::optional<Entry> held;
    if (const Entry* entry = log->read(slot)) held = *entry;
    auto note = [](void* p, std::uint64_t, const types::Entry& entry) -> Status {
        auto& cell = *static_cast<std::optional<Entry>*>(p);
        if (!cell) cell = entry;
        return okStatus();
    };
    if (!held) QD_TRY(journal->serveRange(slot, 1, &held, note));
    if (!held) return false;
    // A batch goes out with its payload ahead of it: a commit whose payload
    // is gone (reclaimed below a trim, or never fetched below a transferred
    // anchor) cannot be fed, and a feed that reaches it stops there.
    if (held->isStop() || held->command.kind != command::Kind::transaction_batch) return true;
    return store.contains(held->command.transaction_batch.payload_hash);
}

std::uint64_t Node::chosenInConfiguration(std::uint64_t slot) const {
    if (ended_configuration && slot <= ended_configuration->stop_slot)
        return ended_configuration->configuration_id;
    return identity.configuration_id;
}

} // namespace quend::node
