// The three disciplines by which every crash-surviving file of a data
// directory is written, and the directory fsync beneath them.
//
// - Durable replace (atomicWriteFile): new content in an unnamed temporary
//   file of the target's directory, fsync, rename over the target, fsync of
//   the directory. A failure before the rename leaves the old file exactly
//   as it was and no temporary file behind.
// - Durable create (durableCreateFile): for immutable files named by their
//   content (payloads). Written to an unnamed file, fsynced, linked under the
//   final name without replacing; an existing file of that name already has
//   the same bytes and counts as success.
// - Durable delete (durableDeleteFile): rename to the fixed tombstone
//   ".QD-DELETED", fsync the directory, delete the tombstone. Once the
//   directory fsync has returned, the old name is durably gone even if the
//   process dies before the tombstone goes; the next delete in that
//   directory clears a leftover tombstone.
//
// A write is durable when the fsync that follows it has returned success;
// there is no write cache of the system's own. Nothing here takes a lock:
// callers serialise access to one data directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/io.h"

namespace quend::durability {

inline constexpr char tombstone_name[] = ".QD-DELETED";
inline constexpr mode_t replace_file_mode = 0666;
inline constexpr mode_t create_file_mode = 0600;
inline constexpr mode_t fanout_dir_mode = 0700;

// fsync of a directory; a handle opened for path operations only is synced
// through "." opened relative to it. Fails with DirectorySyncFailed.
Status directoryFsync(io::Runtime& rt, const io::Fd& dir);

Status syncFile(io::Runtime& rt, const io::Fd& file);
Status syncDirectory(io::Runtime& rt, const io::Fd& dir);
// After a rename, link or delete in `dir`.
Status syncPathnameTransition(io::Runtime& rt, const io::Fd& dir);
// Opens the named child directory, fsyncs it, closes it.
Status syncChildDirectory(io::Runtime& rt, const io::Fd& dir, const char* child);
// The same, as the payload store uses it for its fan-out directories: an
// error opening the child comes back unchanged.
Status syncChildDirectoryBeforeBarrier(io::Runtime& rt, const io::Fd& dir, const char* child);

// The durable replace of `dir`/`name` with `bytes` (mode 0666 before umask).
Status atomicWriteFile(io::Runtime& rt, const io::Fd& dir, const char* name,
                       std::span<const std::uint8_t> bytes);

// The durable create of `dir`/`fanout`/`name` (mode 0600; the fan-out
// directory is made with mode 0700 when missing, and then its parent synced).
Status durableCreateFile(io::Runtime& rt, const io::Fd& dir, const char* fanout, const char* name,
                         std::span<const std::uint8_t> bytes);

// The durable delete of `dir`/`name`; a missing file succeeds at once.
Status durableDeleteFile(io::Runtime& rt, const io::Fd& dir, const char* name);

// Removes the temporary names a durable replace leaves when the process dies
// between giving its new content a temporary name and the rename. Called
// when a directory is opened, before anything is written in it.
Status sweepTemporaries(io::Runtime& rt, const io::Fd& dir);

} // namespace quend::durability
