// Questions about where a path leads and how much room a file system has
// left: what a caller asks before it writes a copy of the image somewhere.
//
// Neither changes a file, so the fault hook is not consulted. A path is
// resolved as the kernel would resolve an open that creates it: a chain of
// symbolic links at its end is followed by hand (realpath refuses a
// dangling one, which an open would still follow to create its target),
// then the directory that would hold the file is resolved whole. Every
// directory from there up to the root is compared with the one asked about
// by device and inode, so no spelling of the path (a link, "..", a bind
// mount) hides that it lands inside.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/io.h"

namespace quend::io {

namespace {

// Links followed at the end of a path before giving up, as the kernel does.
constexpr int max_link_hops = 40;

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

Result<std::uint64_t> Runtime::freeBytes(const Fd& f) {
    struct statvfs st {};
    int rc;
    do {
        rc = ::fstatvfs(f.get(), &st);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return errorFromErrno(errno);
    return std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
}

Result<bool> Runtime::pathInside(const char* path, const Fd& dir) {
    struct stat inside {};
    if (::fstat(dir.get(), &inside) < 0) return errorFromErrno(errno);
    std::string at = path;
    if (at.empty()) return Error::FileNotFound;
    for (int hops = 0;; hops++) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) < 0) {
            if (errno == ENOENT) break;
            return errorFromErrno(errno);
        }
        if (!S_ISLNK(st.st_mode)) break;
        if (hops == max_link_hops) return errorFromErrno(ELOOP);
        char target[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
        if (n < 0) return errorFromErrno(errno);
        target[n] = '\0';
        at = target[0] == '/' ? std::string(target) : parentOf(at) + "/" + target;
    }
    char resolved[PATH_MAX];
    if (::realpath(parentOf(at).c_str(), resolved) == nullptr) return errorFromErrno(errno);
    for (std::string up = resolved;; up = parentOf(up)) {
        struct stat st {};
        if (::stat(up.c_str(), &st) < 0) return errorFromErrno(errno);
        if (st.st_dev == inside.st_dev && st.st_ino == inside.st_ino) return true;
        if (up == "/") return false;
    }
}

} // namespace quend::io
