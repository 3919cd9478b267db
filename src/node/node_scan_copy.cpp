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
// The copy is ".scan-copy-" + node id + ".db" beside "current.db", a
// scratch copy (node_scratch.cpp): a leftover of a crash is deleted at open
// and before the next copy, and the copy with the files SQLite makes beside
// it when the scan ends. It is never synced: nothing reads it after the
// scan. The caller makes sure of the room first.
#include <fcntl.h>

#include <cstdio>

#include "node/node.h"

namespace quend::node {

namespace {

std::string scanCopyName(const Node& n) {
    std::array<char, 48> name{};
    std::snprintf(name.data(), name.size(), "%s%u.db", scan_copy_prefix, unsigned(n.identity.node_id));
    return name.data();
}

} // namespace

bool Node::scansCopyTheImage() const {
    return !db_open && capabilities.materializes && !fatal_storage_error && !needs_resync;
}

Result<std::string> Node::copyImageForScan() {
    QD_ASSERT(scansCopyTheImage());
    removeScanCopy();
    io::Fd image = QD_TRY_VALUE(io->openFile(&dir, image_name, O_RDONLY));
    const std::uint64_t length = QD_TRY_VALUE(io->size(image));
    const std::string name = scanCopyName(*this);
    auto copied = [&]() -> Result<std::uint64_t> {
        io::Fd copy = QD_TRY_VALUE(io->openFile(&dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        return io->copyAll(image, copy, length);
    }();
    if (!copied.ok() || copied.value() != length) {
        removeScanCopy();
        return copied.ok() ? Error::InputOutput : copied.error();
    }
    return directoryPath() + "/" + name;
}

void Node::removeScanCopy() { removeScratch(*io, &dir, scanCopyName(*this)); }

} // namespace quend::node
