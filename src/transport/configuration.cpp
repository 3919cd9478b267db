#include "transport/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace quend::configuration {

namespace {

std::uint8_t* heapAlloc(void*, std::size_t size) { return new (std::nothrow) std::uint8_t[size]; }
void heapFree(void*, std::uint8_t* p, std::size_t) { delete[] p; }

// The status of the descriptor that was opened, not of the path, so the
// file checked is the file read.
Status checkPrivate(io::Runtime& rt, const io::Fd& fd) {
    struct stat st = QD_TRY_VALUE(rt.status(fd));
    if (!S_ISREG(st.st_mode)) return Error::UnsafePrivateFile;
    if ((st.st_mode & 077) != 0) return Error::UnsafePrivateFile;
    return okStatus();
}

// Reopens for reading the very file an O_PATH descriptor names, through its
// /proc entry, so that the file read is the file whose mode was checked
// even if the path is replaced in between. The status of the new
// descriptor is checked again: it must be the same file, still private.
Result<io::Fd> reopenForReading(io::Runtime& rt, const io::Fd& checked) {
    struct stat before = QD_TRY_VALUE(rt.status(checked));
    char proc_path[40];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", checked.get());
    // O_NONBLOCK: nothing but a regular file passed the check, but a FIFO
    // swapped in must never hang the open.
    io::Fd fd = QD_TRY_VALUE(rt.openFile(nullptr, proc_path, O_RDONLY | O_NONBLOCK));
    struct stat after = QD_TRY_VALUE(rt.status(fd));
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) return Error::UnsafePrivateFile;
    QD_TRY(checkPrivate(rt, fd));
    return fd;
}

} // namespace

Allocator heapAllocator() { return Allocator{nullptr, heapAlloc, heapFree}; }

Secret::Secret(Secret&& o) noexcept : allocator(o.allocator), allocation(o.allocation), bytes(o.bytes) {
    o.allocation = {};
    o.bytes = {};
}

Secret& Secret::operator=(Secret&& o) noexcept {
    if (this != &o) {
        deinit();
        allocator = o.allocator;
        allocation = o.allocation;
        bytes = o.bytes;
        o.allocation = {};
        o.bytes = {};
    }
    return *this;
}

void Secret::deinit() {
    if (allocation.data() == nullptr) return;
    // explicit_bzero: a plain memset before a free may be optimised away.
    ::explicit_bzero(allocation.data(), allocation.size());
    allocator.free(allocator.ctx, allocation.data(), allocation.size());
    allocation = {};
    bytes = {};
}

Status validatePrivateFile(io::Runtime& rt, const char* path) {
    // O_PATH needs no read permission, like a status call on the path; with
    // O_NOFOLLOW it opens a final symbolic link itself, which then fails the
    // regular-file check.
    io::Fd fd = QD_TRY_VALUE(rt.openFile(nullptr, path, O_PATH | O_NOFOLLOW));
    return checkPrivate(rt, fd);
}

Result<Secret> loadSecret(io::Runtime& rt, const char* path, Allocator allocator) {
    QD_ASSERT(allocator.alloc && allocator.free);
    // The mode is checked before the file is opened for reading, so a file
    // that others may read is refused as unsafe even when this process
    // cannot read it either.
    io::Fd checked = QD_TRY_VALUE(rt.openFile(nullptr, path, O_PATH | O_NOFOLLOW));
    QD_TRY(checkPrivate(rt, checked));
    io::Fd fd = QD_TRY_VALUE(reopenForReading(rt, checked));

    // One byte more than the limit tells a file at the limit from a longer one.
    Secret secret;
    secret.allocator = allocator;
    std::uint8_t* p = allocator.alloc(allocator.ctx, max_secret_file_size + 1);
    if (!p) return Error::OutOfMemory;
    secret.allocation = {p, max_secret_file_size + 1};
    std::memset(p, 0, secret.allocation.size());

    // From here every return releases `secret`, which wipes what was read.
    std::size_t n = QD_TRY_VALUE(rt.readAt(fd, secret.allocation, 0));
    if (n > max_secret_file_size) return Error::StreamTooLong;
    if (n > 0 && p[n - 1] == '\n') n--;
    if (n > 0 && p[n - 1] == '\r') n--;
    if (n < min_secret_size) return Error::SecretTooShort;
    secret.bytes = {p, n};
    return secret;
}

} // namespace quend::configuration
