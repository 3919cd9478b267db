// State transfer on the node's side: pinning the image a peer is sent,
// installing an image a peer sent, the history hashes a peer's probe asks
// about, and the registry a joining member fetches.
//
// A pin is a copy, not a reference: the image is copied once into a pin
// file of its own in "consensus" at the newest applied anchor, so the
// stream reads a file that no write or apply can change. The copy of a
// large image takes seconds, too long to hold the caller's lock: it runs
// piece by piece outside it, and the node saves into every copying pin,
// before it changes them, the pinned pages that anything writing
// "current.db" would overwrite or cut off (a batch written into the image,
// the WAL frames a checkpoint copies back, a rebuild). A leader writes only
// into the WAL, so its copy waits for nothing, and a second pin (two peers
// asking at once) copies beside the first, from its own anchor, without
// finishing the first. Pins never share a file name: one that ends deletes
// only its own. Every failure deletes the pin file again; the leftovers of a
// crash are deleted at the next open.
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

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "node/node.h"
#include "platform/failpoint.h"
#include "sqlite/wal_file.h"
#include "storage/durability.h"

namespace quend::node {

namespace {

inline constexpr std::size_t pin_piece_bytes = 64 * 1024;

Status removeIfPresent(io::Runtime& rt, const io::Fd& dir, const char* name) {
    auto removed = rt.unlink(&dir, name);
    if (!removed.ok() && removed.error() != Error::FileNotFound) return removed.error();
    return okStatus();
}

// Writes the pinned pages [first, end) that are not in the pin yet from
// `bytes` (the image's bytes from page `first` on) into the pin file, and
// marks them.
Status storePages(io::Runtime& rt, Node::TransferPin& pin, std::uint64_t first, std::uint64_t end,
                  std::span<const std::uint8_t> bytes) {
    const std::uint64_t page = pin.anchor.sqlite_page_size;
    for (std::uint64_t p = first; p < end;) {
        if (pin.copied[p]) {
            p++;
            continue;
        }
        std::uint64_t run = p;
        while (run < end && !pin.copied[run])
            run++;
        QD_TRY(rt.writeAll(pin.file, bytes.subspan((p - first) * page, (run - p) * page), p * page));
        for (; p < run; p++)
            pin.copied[p] = true;
    }
    return okStatus();
}

// Reads the pinned pages [first, end) from the image and stores those not
// in the pin yet; the image must still hold them.
Status copyPages(io::Runtime& rt, Node::TransferPin& pin, std::uint64_t first, std::uint64_t end) {
    const std::uint64_t page = pin.anchor.sqlite_page_size;
    const std::uint64_t per_piece = std::max<std::uint64_t>(1, pin_piece_bytes / page);
    std::unique_ptr<std::uint8_t[]> piece;
    for (std::uint64_t p = first; p < end; p += per_piece) {
        const std::uint64_t stop = std::min(end, p + per_piece);
        const auto from = pin.copied.begin() + std::ptrdiff_t(p);
        const auto to = pin.copied.begin() + std::ptrdiff_t(stop);
        if (std::find(from, to, false) == to) continue;
        // A write saves its pages one at a time: no more buffer than the
        // range needs.
        if (!piece) piece.reset(new (std::nothrow) std::uint8_t[std::min(per_piece, end - first) * page]);
        if (!piece) return Error::OutOfMemory;
        const std::span<std::uint8_t> want(piece.get(), (stop - p) * page);
        if (QD_TRY_VALUE(rt.readAt(pin.image, want, p * page)) != want.size()) return Error::InputOutput;
        QD_TRY(storePages(rt, pin, p, stop, want));
        failpoint::hit("during_transfer_pin");
    }
    return okStatus();
}

// A copy that failed saves no more pages; the error is the pin's answer
// to every later step.
void failCopy(Node::TransferPin& pin, Error error) {
    pin.copy_error = error;
    pin.copying = false;
}

bool isPinFile(std::string_view name) {
    const std::string_view prefix = transfer_pin_prefix;
    const std::string_view suffix = transfer_pin_suffix;
    if (name == transfer_pin_name) return true;
    return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// The pages a checkpoint of the WAL in `file` writes into the image: every
// page a frame of the log's current run names (the checksums are not
// followed, so a torn tail only saves more), and the smallest image size a
// commit names, to which the checkpoint may cut the image. None for a log
// without a valid header: SQLite checkpoints nothing from it.
struct WalPages {
    std::vector<std::uint64_t> pages; // 0-based
    std::uint64_t smallest_commit = UINT64_MAX;
};

Result<WalPages> walPages(io::Runtime& rt, const io::Fd& file, std::uint64_t page_size) {
    WalPages found;
    const auto header = QD_TRY_VALUE(sqlite::wal_file::readHeader(rt, file));
    if (!header) return found;
    if (header->page_size != page_size) return Error::InputOutput;
    const std::uint64_t frame_bytes = sqlite::wal_file::frame_header_size + page_size;
    std::array<std::uint8_t, sqlite::wal_file::frame_header_size> frame{};
    for (std::uint64_t at = sqlite::wal_file::header_size;; at += frame_bytes) {
        if (QD_TRY_VALUE(rt.readAt(file, frame, at)) != frame.size()) break;
        if (!std::equal(header->salts.begin(), header->salts.end(), frame.begin() + 8)) break;
        const std::uint32_t page = sqlite::wal_file::bigEndian32(frame.data());
        const std::uint32_t commit = sqlite::wal_file::bigEndian32(frame.data() + 4);
        if (page != 0) found.pages.push_back(std::uint64_t(page) - 1);
        if (commit != 0) found.smallest_commit = std::min<std::uint64_t>(found.smallest_commit, commit);
    }
    return found;
}

} // namespace

void Node::TransferPin::close() {
    if (!node) return;
    auto& pins = node->transfer_pins;
    pins.erase(std::remove(pins.begin(), pins.end(), this), pins.end());
    copying = false;
    image.reset();
    file.reset();
    (void)node->io->unlink(&node->journal->directory(), file_name.data());
    node = nullptr;
}

Status Node::beginTransferPin(TransferPin& pin) {
    pin.close();
    QD_TRY(createStateAnchor());
    auto anchor = applied_anchor::select(*io, journal->directory(), identity.database_id);
    if (!anchor) return Error::StateUnavailable;
    io::Fd image = QD_TRY_VALUE(io->openFile(&dir, image_name, O_RDONLY | O_CLOEXEC));
    const std::uint64_t size = QD_TRY_VALUE(io->size(image));
    // The copy goes by pages: an anchor without a page size, or an image
    // that is not whole pages, cannot be pinned.
    const std::uint32_t page = anchor->sqlite_page_size;
    if (page == 0 || size % page != 0) return Error::StateUnavailable;
    const io::Fd& consensus = journal->directory();
    std::array<char, 40> name{};
    std::snprintf(name.data(), name.size(), "%s%016llx%s", transfer_pin_prefix,
                  static_cast<unsigned long long>(next_pin_number++), transfer_pin_suffix);
    // Numbers are not reused while the node is open, and open removed the
    // leftovers; a leftover it could not remove is replaced.
    QD_TRY(removeIfPresent(*io, consensus, name.data()));
    pin.file =
        QD_TRY_VALUE(io->openFile(&consensus, name.data(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    pin.node = this;
    pin.file_name = name;
    pin.anchor = *anchor;
    pin.image = std::move(image);
    pin.size = size;
    pin.copy_error.reset();
    pin.copied.assign(size / page, false);
    pin.copying = true;
    transfer_pins.push_back(&pin);
    return okStatus();
}

Status Node::storeTransferPiece(TransferPin& pin, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (pin.copy_error) return *pin.copy_error;
    QD_ASSERT(pin.node == this && pin.copying);
    const std::uint64_t page = pin.anchor.sqlite_page_size;
    QD_ASSERT(offset % page == 0);
    const std::uint64_t first = offset / page;
    const std::uint64_t end = std::min<std::uint64_t>(pin.copied.size(), first + bytes.size() / page);
    if (first < end) {
        if (Status stored = storePages(*io, pin, first, end, bytes); !stored.ok()) {
            failCopy(pin, stored.error());
            return stored.error();
        }
    }
    failpoint::hit("during_transfer_pin");
    return okStatus();
}

Status Node::finishTransferPin(TransferPin& pin) {
    QD_ASSERT(pin.node == this);
    Status done = pin.copy_error ? Status(*pin.copy_error) : copyPages(*io, pin, 0, pin.copied.size());
    pin.copying = false;
    pin.image.reset();
    if (!done.ok()) {
        pin.close();
        return done.error();
    }
    failpoint::hit("after_transfer_pin");
    return okStatus();
}

Status Node::digestTransferPin(TransferPin& pin) {
    auto digest = [&]() -> Result<Hash> {
        std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[pin_piece_bytes]);
        if (!piece) return Error::OutOfMemory;
        digest::Sha256 sha;
        for (std::uint64_t offset = 0; offset < pin.size;) {
            const std::size_t got =
                QD_TRY_VALUE(io->readAt(pin.file, {piece.get(), pin_piece_bytes}, offset));
            if (got == 0) return Error::InputOutput;
            sha.update({piece.get(), got});
            offset += got;
        }
        return sha.finish();
    }();
    if (!digest.ok()) return digest.error();
    pin.image_sha256 = digest.value();
    return okStatus();
}

Status Node::pinTransferImage(TransferPin& pin) {
    auto pinned = [&]() -> Status {
        QD_TRY(beginTransferPin(pin));
        QD_TRY(finishTransferPin(pin));
        return digestTransferPin(pin);
    }();
    if (!pinned.ok()) pin.close();
    return pinned;
}

bool Node::pinCopying() const {
    return std::any_of(transfer_pins.begin(), transfer_pins.end(),
                       [](const TransferPin* pin) { return pin->copying; });
}

void Node::savePinnedPages(const wal::PayloadView& batch) {
    for (TransferPin* pin : transfer_pins) {
        if (!pin->copying) continue;
        const std::uint64_t pages = pin->copied.size();
        auto saved = [&]() -> Status {
            std::uint64_t commit_pages = 0;
            for (std::uint32_t i = 0; i < batch.frame_count; i++) {
                const wal::FrameInfo info = batch.frameInfoAt(i);
                const std::uint64_t p = std::uint64_t(info.page_number) - 1;
                if (p < pages && !pin->copied[p]) QD_TRY(copyPages(*io, *pin, p, p + 1));
                if (info.commit_size != 0) commit_pages = info.commit_size;
            }
            // The batch ends by cutting the image to its last commit's size.
            if (commit_pages < pages) QD_TRY(copyPages(*io, *pin, commit_pages, pages));
            return okStatus();
        }();
        if (!saved.ok()) failCopy(*pin, saved.error());
    }
}

void Node::savePinnedWalPages() {
    if (!pinCopying()) return;
    auto wal = io->openFile(&dir, image_wal_name, O_RDONLY | O_CLOEXEC);
    if (!wal.ok() && wal.error() == Error::FileNotFound) return;
    auto found = wal.ok() ? walPages(*io, wal.value(), page_size) : Result<WalPages>(wal.error());
    // A log that cannot be read could name any page: the whole rest is
    // saved instead.
    if (!found.ok()) return settlePinCopy();
    for (TransferPin* pin : transfer_pins) {
        if (!pin->copying) continue;
        const std::uint64_t pages = pin->copied.size();
        auto saved = [&]() -> Status {
            for (std::uint64_t p : found->pages)
                if (p < pages && !pin->copied[p]) QD_TRY(copyPages(*io, *pin, p, p + 1));
            if (found->smallest_commit < pages) QD_TRY(copyPages(*io, *pin, found->smallest_commit, pages));
            return okStatus();
        }();
        if (!saved.ok()) failCopy(*pin, saved.error());
    }
}

void Node::settlePinCopy() {
    for (TransferPin* pin : transfer_pins) {
        if (!pin->copying) continue;
        if (Status copied = copyPages(*io, *pin, 0, pin->copied.size()); !copied.ok())
            failCopy(*pin, copied.error());
    }
}

void Node::removeStalePins() {
    std::vector<std::string> stale;
    auto collect = [](void* ctx, const char* name, bool is_dir) {
        if (!is_dir && isPinFile(name)) static_cast<std::vector<std::string>*>(ctx)->emplace_back(name);
        return true;
    };
    if (!io->listDir(journal->directory(), &stale, collect).ok()) return;
    for (const std::string& name : stale)
        (void)io->unlink(&journal->directory(), name.c_str());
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
