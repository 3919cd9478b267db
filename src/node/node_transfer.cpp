// State transfer on the node's side: pinning the image a peer is sent,
// installing an image a peer sent, the history hashes a peer's probe asks
// about, and the registry a joining member fetches.
//
// A pin is a copy, not a reference: the image is copied once, under the
// caller's lock, into "consensus/transfer-pin.db" at the newest applied
// anchor, so the stream reads a file that no write or apply can change.
// Every failure deletes the pin file again; a crash leaves at most one
// leftover, which the next pin replaces.
//
// Installing checks everything that can refuse the image before it touches
// a file: a refusal leaves the node on its old image, and the staging file
// stays for the next header to replace. The rename of the staging file over
// "current.db" is the single point after which the new image is the
// database; everything after it (the anchor that names the image, the
// durable slots, the consensus restart) must complete, so a failure there
// fails the node's storage rather than leaving it half moved. A crash
// after the rename but before the anchor reopens on the old anchor over
// the new image: the anchor's page count still fits, and the journal's
// commits after the old anchor are replayed onto it, so the member is
// behind, never wrong, and asks again.
//
// A fetched registry is trusted only when it is byte for byte the one the
// join descriptor names: its trailer verifies, and the trailer is the
// descriptor's digest.
#include <fcntl.h>

#include <memory>

#include "node/node.h"
#include "platform/failpoint.h"
#include "storage/durability.h"

namespace quend::node {

namespace {

inline constexpr std::size_t pin_piece_bytes = 64 * 1024;

Status removeIfPresent(io::Runtime& rt, const io::Fd& dir, const char* name) {
    auto removed = rt.unlink(&dir, name);
    if (!removed.ok() && removed.error() != Error::FileNotFound) return removed.error();
    return okStatus();
}

// Copies the open image into the open pin file at the same offsets,
// returning the size copied and the digest of the bytes.
Status copyImage(io::Runtime& rt, const io::Fd& image, Node::TransferPin& pin) {
    std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[pin_piece_bytes]);
    if (!piece) return Error::OutOfMemory;
    digest::Sha256 sha;
    std::uint64_t offset = 0;
    for (;;) {
        const std::size_t got = QD_TRY_VALUE(rt.readAt(image, {piece.get(), pin_piece_bytes}, offset));
        if (got == 0) break;
        QD_TRY(rt.writeAll(pin.file, {piece.get(), got}, offset));
        sha.update({piece.get(), got});
        offset += got;
        failpoint::hit("during_transfer_pin");
    }
    failpoint::hit("after_transfer_pin");
    pin.size = offset;
    pin.image_sha256 = sha.finish();
    return okStatus();
}

} // namespace

void Node::TransferPin::close() {
    if (!node) return;
    file.reset();
    (void)node->io->unlink(&node->journal->directory(), transfer_pin_name);
    node = nullptr;
}

Result<Node::TransferPin> Node::pinTransferImage() {
    QD_TRY(createStateAnchor());
    auto anchor = applied_anchor::select(*io, journal->directory(), identity.database_id);
    if (!anchor) return Error::StateUnavailable;
    io::Fd image = QD_TRY_VALUE(io->openFile(&dir, image_name, O_RDONLY | O_CLOEXEC));
    const io::Fd& consensus = journal->directory();
    QD_TRY(removeIfPresent(*io, consensus, transfer_pin_name));
    TransferPin pin;
    pin.anchor = *anchor;
    pin.file = QD_TRY_VALUE(
        io->openFile(&consensus, transfer_pin_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    pin.node = this;
    if (Status copied = copyImage(*io, image, pin); !copied.ok()) {
        pin.close();
        return copied.error();
    }
    return pin;
}

applied_anchor::Anchor Node::transferredAnchor(const TransferredImage& image) const {
    applied_anchor::Anchor anchor{};
    anchor.database_id = identity.database_id;
    anchor.last_batch_id = image.last_batch_id;
    anchor.generation = anchor_generation + 1;
    anchor.global_slot = image.anchor_slot;
    anchor.configuration_id = image.configuration_id;
    anchor.sqlite_page_count = image.db_size / image.page_size;
    anchor.last_data_slot = image.last_data_slot;
    anchor.sqlite_page_size = image.page_size;
    anchor.history_hash = image.history_hash;
    anchor.last_chain = image.last_chain;
    return anchor;
}

Status Node::installTransferredState(const TransferredImage& image) {
    QD_ASSERT(image.page_size != 0 && image.anchor_slot != 0);
    if (fatal_storage_error) return Error::StorageFailed;
    if (!capabilities.materializes) return Error::RoleCannotWrite;
    if (image.configuration_id != identity.configuration_id) return Error::ConfigurationMismatch;
    if (image.anchor_slot <= applied_slot) return Error::StaleTransfer;
    if (live_transaction) return Error::TransactionOpen;
    if (QD_TRY_VALUE(fileSha256(*io, dir, transfer_install_name)) != image.image_sha256)
        return Error::TransferDigestMismatch;

    failpoint::hit("before_transfer_install");
    const applied_anchor::Anchor anchor = transferredAnchor(image);
    const applied_anchor::Record record = applied_anchor::encode(anchor);
    QD_TRY(atomicWriteFile(*io, dir, transfer_marker_name, record));
    closeLiveDatabase();
    capture_batch_id.reset();
    needs_resync = false;
    auto staged = [&]() -> Status {
        QD_TRY(removeIfPresent(*io, dir, image_wal_name));
        QD_TRY(removeIfPresent(*io, dir, image_shm_name));
        return io->rename(&dir, transfer_install_name, &dir, image_name);
    }();
    if (!staged.ok()) {
        // The old image is still the database: the next open rebuilds
        // whatever the deleted WAL held from the journal.
        needs_resync = true;
        (void)durableDeleteFile(*io, dir, transfer_marker_name);
        return staged.error();
    }
    // From here on the image on disk is the transferred one: whatever fails
    // leaves a node that must not go on as if it were not, and the marker
    // lets the next open finish the anchor.
    auto finish = [&]() -> Status {
        QD_TRY(durability::directoryFsync(*io, dir));
        failpoint::hit("after_transfer_install");

        history_hash = image.history_hash;
        history_hash_at_anchor = image.history_hash;
        last_chain = image.last_chain;
        last_data_slot = image.last_data_slot;
        last_batch_id = image.last_batch_id;
        page_size = image.page_size;
        applied_slot = image.anchor_slot;
        recent_batches = {};
        recent_history = {};
        anchor_generation = anchor.generation;
        QD_TRY(noteTransferredAnchor(anchor));
        QD_TRY(applied_anchor::publish(*io, journal->directory(), anchor));
        QD_TRY(durableDeleteFile(*io, dir, transfer_marker_name));
        durable_state_slot = image.anchor_slot;
        durable_data_slot = last_data_slot;

        if (join_descriptor) {
            QD_TRY(durableDeleteFile(*io, dir, join_name));
            join_descriptor.reset();
        }
        failpoint::hit("after_transfer_anchor");
        QD_TRY(continueOnConfigurationPreserving(image.anchor_slot));
        failpoint::hit("after_transfer_resume");
        return okStatus();
    };
    if (Status finished = finish(); !finished.ok()) return fatal(finished.error());
    return okStatus();
}

// The journal below a transferred anchor holds nothing the node needs, and
// an anchor beyond what the journal reached would read at open as synced
// records lost: the journal counts itself trimmed through the anchor first.
Status Node::noteTransferredAnchor(const applied_anchor::Anchor& anchor) {
    if (journal->trimDecisionSlot() >= anchor.global_slot) return okStatus();
    journal->noteTrimAnchor(anchor.global_slot, anchor.global_slot, anchor.history_hash);
    return journal->publishManifest();
}

Status Node::settleTransferInstall() {
    auto marker = io->openFile(&dir, transfer_marker_name, O_RDONLY | O_CLOEXEC);
    if (!marker.ok()) return marker.error() == Error::FileNotFound ? okStatus() : marker.error();
    applied_anchor::Record record{};
    const std::size_t got = QD_TRY_VALUE(io->readAt(marker.value(), record, 0));
    marker.value().reset();
    // A staging file still there: the rename never happened, and the old
    // image and its anchor stand.
    const bool renamed = !QD_TRY_VALUE(io->exists(&dir, transfer_install_name));
    if (renamed) {
        const std::optional<applied_anchor::Anchor> anchor =
            got == record.size() ? applied_anchor::decode(record) : std::nullopt;
        if (!anchor || anchor->database_id != identity.database_id) return Error::CorruptJournal;
        const auto current = applied_anchor::select(*io, journal->directory(), identity.database_id);
        if (!current || current->generation < anchor->generation) {
            QD_TRY(noteTransferredAnchor(*anchor));
            QD_TRY(applied_anchor::publish(*io, journal->directory(), *anchor));
        }
    }
    return durableDeleteFile(*io, dir, transfer_marker_name);
}

std::optional<Hash> Node::historyHashAt(std::uint64_t slot) const {
    const HistoryMark& mark = recent_history[slot % recent_history_count];
    if (slot != 0 && mark.slot == slot) return mark.hash;
    if (slot != 0 && slot == durable_state_slot) return history_hash_at_anchor;
    if (slot != 0 && slot == trim_state.through_slot) return trim_state.history_hash;
    return std::nullopt;
}

Status Node::installFetchedRegistry(std::span<const std::uint8_t> blob_file) {
    if (!join_descriptor) return Error::RegistryMismatch;
    const JoinDescriptor join = *join_descriptor;
    auto blob = registry::verifiedBlob(blob_file);
    if (!blob.ok()) return Error::RegistryMismatch;
    if (!std::equal(join.registry_digest.begin(), join.registry_digest.end(),
                    blob_file.end() - join.registry_digest.size()))
        return Error::RegistryMismatch;
    auto decoded = registry::Decided::decode(blob.value());
    if (!decoded.ok()) return Error::RegistryMismatch;
    const registry::Decided& fetched = decoded.value();
    if (fetched.database_id != identity.database_id || fetched.configuration_id != join.configuration_id)
        return Error::RegistryMismatch;

    QD_TRY(registry::storeBlob(*io, dir, fetched));
    failpoint::hit("after_registry_blob");
    QD_TRY(registry::activatePointer(*io, dir, fetched.configuration_id));
    failpoint::hit("after_registry_pointer");

    Identity moved = identity;
    moved.configuration_id = join.configuration_id;
    QD_TRY(writeIdentity(*io, dir, moved));
    identity = moved;
    decided_registry = fetched;
    QD_TRY(adoptDecidedMembers());
    return continueOnConfiguration(applied_slot);
}

} // namespace quend::node
