// Where a model host's journal lives besides its in-memory record.
//
// The host always keeps the in-memory journal (mem_journal.h): the checker,
// the trim limit and the failure reports read it. A backend plugged in
// through SimOptions mirrors every journal operation of the host onto
// another journal, and at a crash decides what survives: the host then cuts
// its in-memory journal to the number of records the backend's reopened
// journal holds, and a restart must find the backend's replayed state and
// commit writes equal to the ones the host folds from its own record. The
// backend also serves ranges, as the node serves them from its journal.
//
// Without a backend (every function pointer null) the host runs exactly as
// before, and draws nothing more from the run's random stream. The node's
// journal replays into the production window's durable state, so a backend
// runs only with that window (makeSimulation refuses the other).
//
// A record of a context pointer and function pointers, filled by whoever
// owns the backend (outside this library: paxos/ links only base/). Member
// indexes are the host's, 0 .. voters + learners - 1.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "paxos/src/replicated_log.h"
#include "paxos/src/types.h"

namespace quend::sim {

using NodeDurableState = replicated_log::ReplicatedLog::DurableState;

// Receives one commit write; an error stops the walk and is returned.
using CommitFn = Status (*)(void* ctx, std::uint64_t slot, const types::Entry& entry);

struct JournalBackend {
    void* context = nullptr;
    // A new, empty journal for the member, in configuration 1.
    Status (*create)(void* context, std::uint32_t member) = nullptr;
    Status (*append)(void* context, std::uint32_t member, const types::Write& write) = nullptr;
    Status (*sync)(void* context, std::uint32_t member) = nullptr;
    Status (*begin_configuration)(void* context, std::uint32_t member, std::uint64_t configuration_id,
                                  std::uint64_t stop_slot) = nullptr;
    // After every round of effects, as the node notes the decided slot.
    // Names the configuration of a journal that reopened without knowing
    // its own, as the node's open does with its identity's.
    void (*note_configuration)(void* context, std::uint32_t member, std::uint64_t configuration_id) = nullptr;
    void (*note_chosen)(void* context, std::uint32_t member, std::uint64_t slot) = nullptr;
    // An adopted trim, stored and installed: noted in the journal, then the
    // reclaim the node runs (segments wholly below what the member's
    // installed state and the trim both cover are dropped).
    Status (*adopt_trim)(void* context, std::uint32_t member, std::uint64_t decision_slot,
                         std::uint64_t through_slot, const protocol::Hash& history_hash,
                         std::uint64_t installed_slot, std::uint64_t applied_slot) = nullptr;
    // A power cut of the member's storage, `seed` choosing what survives,
    // then the open that replays what did. Gives the number of records the
    // journal has ever taken that it still holds (trimmed ones count).
    Result<std::uint64_t> (*crash)(void* context, std::uint32_t member, std::uint64_t seed) = nullptr;
    // What the last open replayed, and the configuration its records are of
    // (0: not known).
    const NodeDurableState& (*replayed)(void* context, std::uint32_t member) = nullptr;
    std::uint64_t (*configuration)(void* context, std::uint32_t member) = nullptr;
    // Every commit write that counts, in journal order.
    Status (*commits)(void* context, std::uint32_t member, void* ctx, CommitFn fn) = nullptr;
    Status (*serve_range)(void* context, std::uint32_t member, std::uint64_t first, std::uint64_t count,
                          void* ctx, CommitFn fn) = nullptr;

    bool plugged() const { return create != nullptr; }
};

} // namespace quend::sim
