// The node's journal under the consensus simulation: a journal backend
// (paxos/tests/sim/journal_backend.h) that gives each simulated member a
// data directory holding the real journal (segments, MANIFEST, rotation,
// configuration boundaries, trims), watched by the storage crash model.
//
// A crash cuts the member's directory after every file operation so far:
// what was synced survives, of the rest per file either a random prefix in
// order, the write at the cut torn at 512- or 4096-byte sectors, or any
// subset as a device leaves it (per sector, the first of the writes to it).
// The member then reopens the journal from the rebuilt directory, and the
// replay is what the model host checks against its own record. The TRIM
// file, the identity and the installed state stay the host's; the
// simulation has no transaction batches, so there are no payload files.
#pragma once

#include <cstdint>

#include "paxos/tests/sim/journal_backend.h"

namespace quend::sim {

// One journal per member (0 .. members - 1); the backend owns them until
// destroyRealJournalBackend.
JournalBackend makeRealJournalBackend(std::uint32_t members);
void destroyRealJournalBackend(JournalBackend& backend);

// What the crashes so far did to the members' journals.
struct RealJournalStats {
    std::uint64_t crashes = 0;
    std::uint64_t out_of_order = 0;     // crash states that no in-order prefix leaves
    std::uint64_t out_of_order_cut = 0; // of those, the ones whose open cut a torn tail
};
RealJournalStats realJournalStats(const JournalBackend& backend);

} // namespace quend::sim
