/*
 * Opens a named file in a directory with O_NOFOLLOW and O_NONBLOCK added, and returns the
 * descriptor only when its own status shows a regular file.
 */
#include "storage/stored_file.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace quend::stored_file {

Result<io::Fd> openRegular(io::Runtime& rt, const io::Fd& dir, const char* name, int flags,
                           Error not_regular) {
    QD_ASSERT((flags & O_ACCMODE) != O_WRONLY); // files read back only
    io::Fd file = QD_TRY_VALUE(rt.openFile(&dir, name, flags | O_NONBLOCK | O_NOFOLLOW));
    struct stat st = QD_TRY_VALUE(rt.status(file));
    if (!S_ISREG(st.st_mode)) return not_regular;
    return file;
}

} // namespace quend::stored_file
