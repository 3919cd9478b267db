// The node's journal under the consensus simulation: a journal backend
// (paxos/tests/sim/journal_backend.h) that gives each simulated member a
// data directory holding the real journal (segments, MANIFEST, rotation,
// configuration boundaries, trims), watched by the storage crash model.
//
// A crash cuts the member's directory after every file operation so far:
// what was synced survives, of the rest a random prefix in order per file,
// the write at the cut torn at 512- or 4096-byte sectors (the journal
// refuses by design a segment in which a later unsynced record survived an
// earlier lost one, so the any-subset mode is not used). The member then
// reopens the journal from the rebuilt directory, and the replay is what
// the model host checks against its own record. The TRIM file, the
// identity and the installed state stay the host's; the simulation has no
// transaction batches, so there are no payload files.
#pragma once

#include <cstdint>

#include "paxos/tests/sim/journal_backend.h"

namespace quend::sim {

// One journal per member (0 .. members - 1); the backend owns them until
// destroyRealJournalBackend.
JournalBackend makeRealJournalBackend(std::uint32_t members);
void destroyRealJournalBackend(JournalBackend& backend);

} // namespace quend::sim
