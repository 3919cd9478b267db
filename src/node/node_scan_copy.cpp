// The image copied for a scan on a member without the live connection.
//
// There the image changes by direct applies, which write pages into
// "current.db" under the caller's lock and outside SQLite, so no SQLite
// snapshot can keep a scan consistent once the lock is gone. The file is
// consistent while the lock is held (no WAL: an apply removes it), and a
// copy of it made then is the image at the applied slot: the kernel copies
// it (the pages are usually cached), which takes a fraction of a full scan,
// and the scan then reads the copy without the lock.
//
// The copy is ".scan-copy-" + node id + ".db" beside "current.db"; a
// leftover of a crash is deleted before the next copy, and the copy with
// the WAL and shared-memory files SQLite makes beside it when the scan ends.
// It is never synced: nothing reads it after the scan.
#include <fcntl.h>

#include <cstdio>

#include "node/node.h"

namespace quend::node {

namespace {

void scanCopyName(const Node& n, std::array<char, 48>& name, const char* suffix) {
    std::snprintf(name.data(), name.size(), ".scan-copy-%u.db%s", unsigned(n.identity.node_id), suffix);
}

constexpr const char* scan_copy_suffixes[] = {"", "-wal", "-shm", "-journal"};

} // namespace

bool Node::scansCopyTheImage() const {
    return !db_open && capabilities.materializes && !fatal_storage_error && !needs_resync;
}

Result<std::string> Node::copyImageForScan() {
    QD_ASSERT(scansCopyTheImage());
    removeScanCopy();
    io::Fd image = QD_TRY_VALUE(io->openFile(&dir, image_name, O_RDONLY));
    const std::uint64_t length = QD_TRY_VALUE(io->size(image));
    std::array<char, 48> name{};
    scanCopyName(*this, name, "");
    io::Fd copy = QD_TRY_VALUE(io->openFile(&dir, name.data(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    auto copied = io->copyAll(image, copy, length);
    if (!copied.ok() || copied.value() != length) {
        removeScanCopy();
        return copied.ok() ? Error::InputOutput : copied.error();
    }
    const std::size_t slash = db_path.rfind('/');
    return (slash == std::string::npos ? std::string() : db_path.substr(0, slash + 1)) + name.data();
}

void Node::removeScanCopy() {
    std::array<char, 48> name{};
    for (const char* suffix : scan_copy_suffixes) {
        scanCopyName(*this, name, suffix);
        (void)io->unlink(&dir, name.data());
    }
}

} // namespace quend::node
