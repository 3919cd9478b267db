// The acceptor's durable state: the strict fold a running node applies to its
// own writes, the lenient fold of journal replay, and the TRIM file's decision
// at open. A fold that fails changes nothing. The strict fold empties a cell
// for a newer slot only when the older slot is chosen, so nothing the
// acceptor still owes is lost; replay also lets an accept reuse a cell whose
// older slot was never chosen, since a node rebuilt above its floor empties
// those without a record. The promise never falls in either fold, so checking
// only the touched cell keeps the invariants and replay stays linear.
// Included by protocol.h only.
#pragma once

namespace quend::protocol {

// ---------------------------------------------------------------- DurableState

template <class V, std::size_t W> Result<std::unique_ptr<DurableState<V, W>>> DurableState<V, W>::create() {
    auto* s = new (std::nothrow) DurableState<V, W>;
    if (s == nullptr) return Error::OutOfMemory;
    return std::unique_ptr<DurableState<V, W>>(s);
}

template <class V, std::size_t W> void DurableState<V, W>::clear() {
    for (auto& cell : cells) {
        cell.accepted.reset();
        cell.committed.reset();
        cell.slot = 0;
    }
    promised = Ballot{};
    anchor = TrimAnchor{};
}

template <class V, std::size_t W> void DurableState<V, W>::copyFrom(const DurableState& other) {
    if (&other == this) return;
    for (std::size_t i = 0; i < W; i++) {
        const auto& from = other.cells[i];
        auto& to = cells[i];
        to.slot = from.slot;
        if (from.slot == 0) {
            to.accepted.reset();
            to.committed.reset();
        } else {
            to.accepted = from.accepted;
            to.committed = from.committed;
        }
    }
    promised = other.promised;
    anchor = other.anchor;
}

namespace detail {

// Whether a cell holding `held` (non-zero, not `slot`) may be emptied for
// `slot` without losing anything the acceptor still owes: only an older slot
// whose value is known chosen.
template <class V> bool reusable(const DurableCell<V>& cell, std::uint64_t slot) {
    return cell.slot == 0 || cell.slot == slot || (cell.slot < slot && cell.committed.has_value());
}

template <class V> void emptyFor(DurableCell<V>& cell, std::uint64_t slot) {
    if (cell.slot == slot) return;
    cell.accepted.reset();
    cell.committed.reset();
    cell.slot = slot;
}

} // namespace detail

template <class V, std::size_t W> Status DurableState<V, W>::apply(const Write<V>& write) {
    switch (write.kind) {
    case WriteKind::promise:
        if (write.promise < promised) return Error::PromiseRegression;
        promised = write.promise;
        break;
    case WriteKind::accept: {
        const auto& a = write.accept;
        if (a.slot == 0) return Error::InvalidSlot;
        if (a.ballot < promised) return Error::PromiseRegression;
        auto& cell = cellOf(a.slot);
        if (!detail::reusable(cell, a.slot)) return Error::WindowOverrun;
        if (cell.slot == a.slot && cell.accepted && cell.accepted->ballot == a.ballot &&
            !(cell.accepted->value == a.value))
            return Error::ConflictingValue;
        detail::emptyFor(cell, a.slot);
        promised = a.ballot;
        cell.accepted = Accepted<V>{a.value, a.ballot};
        break;
    }
    case WriteKind::commit: {
        const auto& c = write.commit;
        if (c.slot == 0) return Error::InvalidSlot;
        auto& cell = cellOf(c.slot);
        if (!detail::reusable(cell, c.slot)) break; // the cell belongs to another slot
        if (cell.slot == c.slot && cell.committed && !(*cell.committed == c.value))
            return Error::ConflictingCommit;
        detail::emptyFor(cell, c.slot);
        cell.committed = c.value;
        break;
    }
    case WriteKind::trim_anchor: {
        const auto& t = write.trim_anchor;
        if (t.trim_id < anchor.trim_id || t.chosen_trim_slot < anchor.chosen_trim_slot)
            return Error::TrimRegression;
        if (t.trim_id == anchor.trim_id && t.trim_id != 0 && !(t == anchor)) return Error::TrimRegression;
        anchor = t;
        break;
    }
    default:
        QD_PANIC("protocol: unknown write kind");
    }
    assertTouched(write);
    return okStatus();
}

template <class V, std::size_t W> Status DurableState<V, W>::replayFold(const Write<V>& write) {
    switch (write.kind) {
    case WriteKind::promise:
        if (promised < write.promise) promised = write.promise;
        break;
    case WriteKind::accept: {
        const auto& a = write.accept;
        if (a.slot == 0) return Error::CorruptJournal;
        auto& cell = cellOf(a.slot);
        if (cell.slot > a.slot) break; // stale: the cell moved on to a newer slot
        // An older slot without a commit is no corruption: a node rebuilt
        // above its floor empties such cells without a record, and its
        // later accepts reuse them.
        if (cell.slot == a.slot && cell.accepted && cell.accepted->ballot == a.ballot &&
            !(cell.accepted->value == a.value))
            return Error::CorruptJournal;
        detail::emptyFor(cell, a.slot);
        if (promised < a.ballot) promised = a.ballot;
        cell.accepted = Accepted<V>{a.value, a.ballot};
        break;
    }
    case WriteKind::commit:
    case WriteKind::trim_anchor:
        return apply(write);
    default:
        QD_PANIC("protocol: unknown write kind");
    }
    assertTouched(write);
    return okStatus();
}

template <class V, std::size_t W>
Status DurableState<V, W>::installTrimAtOpen(std::uint64_t decision_slot, std::uint64_t through_slot,
                                             const Hash& history_hash) {
    if (decision_slot < anchor.trim_id) return Error::TrimRegression;
    if (decision_slot == anchor.trim_id) {
        if (decision_slot != 0 &&
            (through_slot != anchor.chosen_trim_slot || history_hash != anchor.history_hash))
            return Error::TrimRegression;
        return okStatus();
    }
    return apply(Write<V>::ofTrimAnchor(TrimAnchor{decision_slot, through_slot, history_hash}));
}

// The promised ballot never falls in apply or replayFold, so a write can
// only break the invariants at the cell it touched; checking that cell is
// enough and keeps replay linear in the journal's length.
template <class V, std::size_t W> void DurableState<V, W>::assertTouched(const Write<V>& write) const {
    std::uint64_t slot = 0;
    if (write.kind == WriteKind::accept) slot = write.accept.slot;
    if (write.kind == WriteKind::commit) slot = write.commit.slot;
    if (slot == 0) return;
    const auto& cell = cellOf(slot);
    QD_ASSERT(cell.slot % W == slot % W);
    if (cell.accepted) QD_ASSERT(cell.accepted->ballot <= promised);
}

template <class V, std::size_t W> void DurableState<V, W>::assertValid() const {
    for (std::size_t i = 0; i < W; i++) {
        const auto& cell = cells[i];
        if (cell.slot == 0) continue;
        QD_ASSERT(cell.slot % W == i);
        if (cell.accepted) QD_ASSERT(cell.accepted->ballot <= promised);
    }
}

} // namespace quend::protocol
