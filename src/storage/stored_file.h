// Opening a file that the storage layer reads back: the MANIFEST, the
// journal's segments, TRIM, the applied anchors, the registry's pointer and
// blobs, the payloads.
//
// Each of them is a regular file that this system wrote into its own
// directory, and anything else found at the name is refused with the
// caller's error rather than read: O_NONBLOCK keeps a FIFO planted at the
// name from blocking the open forever (a plain read-only open of a FIFO waits
// for a writer), O_NOFOLLOW keeps a symbolic link from leading the read out
// of the directory, and the fstat of the open descriptor decides, so no name
// is looked up twice and nothing can be swapped in between.
#pragma once

#include "base/result.h"
#include "platform/io.h"

namespace quend::stored_file {

// Opens `name` in `dir` with `flags` (O_RDONLY or O_RDWR); a descriptor that
// is not a regular file is `not_regular`. Other failures (FileNotFound among
// them) come back unchanged.
Result<io::Fd> openRegular(io::Runtime& rt, const io::Fd& dir, const char* name, int flags,
                           Error not_regular);

} // namespace quend::stored_file
