// Serving a state transfer: a peer that asked for a snapshot gets this
// member's registry blob, then the header, the image in chunks of 1 MiB and
// the end, all copied from one pin of the image.
//
// The pin starts under the server mutex (a fresh anchor, the files); the
// image is then copied into a pin file of its own in "consensus" piece by piece,
// each read without the mutex and stored under it, while the node saves
// the pinned pages that its own writes would change (node_transfer.cpp):
// a member pinning a large image keeps serving reads, writes and
// heartbeats. The stream then reads the pin file with no lock held,
// offering each frame with the sender's waiting admission, so a slow
// receiver throttles only its own stream. A
// request is declined when consensus can still bring the peer up to date:
// a transfer is for what no journal keeps any more, or for a member that is
// joining a later configuration. What this member's journal keeps is not
// told by its first segment alone: a member that took a transferred image
// holds nothing below that anchor (the journal counts itself trimmed
// through it) though its journal may start at slot 1, and its feed skips
// past what it lacks, so only an image brings a learner below it across.
//
// The stream holds the peer's sender without the server mutex. It is
// listed in `streaming_senders` for as long as it does, and a rebuild waits
// for the list to let go of a sender before freeing it (a stopped sender
// refuses every frame, so the stream ends at once). Whatever happens after
// the pin, the pin file is closed and deleted; no error here fails the
// member.
#include <algorithm>
#include <memory>

#include "platform/log.h"
#include "server/server.h"

namespace quend::server {

namespace {

inline constexpr std::size_t chunk_bytes = wire::max_snapshot_chunk;
inline constexpr std::size_t chunk_offset_bytes = 8;
// Pieces of the pin copy, each stored under the server mutex.
inline constexpr std::size_t pin_piece_bytes = 64 * 1024;

void warnPinFailed(Error error) {
    const std::string_view name = errorName(error);
    log::write(log::Level::warning, "transfer pin failed: %.*s", int(name.size()), name.data());
}

// What the stream needs once the server mutex is released.
struct Stream {
    node::Node::TransferPin pin;
    std::array<std::uint8_t, wire::snapshot_begin_size> header{};
    std::optional<registry::BlobFile> blob;
};

Result<bool> serves(node::Node& node, std::uint64_t requested) {
    if (!node.capabilities.materializes) return false;
    if (requested == 0 && node.identity.configuration_id >= 2) return true;
    if (requested + 1 < node.journal->retainedFirstSlot()) return true;
    if (requested >= node.journal->trimmedThrough()) return false;
    return !QD_TRY_VALUE(node.holdsChosen(requested + 1));
}

wire::SnapshotBegin headerOf(const node::Node::TransferPin& pin, const digest::Digest& registry_digest) {
    wire::SnapshotBegin h;
    h.configuration_id = pin.anchor.configuration_id;
    h.anchor_slot = pin.anchor.global_slot;
    h.history_hash = pin.anchor.history_hash;
    h.db_size = pin.size;
    h.image_sha256 = pin.image_sha256;
    h.sqlite_page_size = pin.anchor.sqlite_page_size;
    h.last_data_slot = pin.anchor.last_data_slot;
    h.last_batch_id = pin.anchor.last_batch_id;
    h.last_chain = pin.anchor.last_chain;
    h.registry_digest = registry_digest;
    return h;
}

// The chunks of the pin file, each offered with the waiting admission; a
// refused chunk or a read error ends the stream without its end frame.
bool streamChunks(io::Runtime& rt, PeerSender& sender, const io::Fd& file) {
    std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[chunk_bytes]);
    if (!piece) return false;
    for (std::uint64_t offset = 0;;) {
        auto got = rt.readAt(file, {piece.get(), chunk_bytes}, offset);
        if (!got.ok()) return false;
        if (got.value() == 0) return true;
        std::array<std::uint8_t, chunk_offset_bytes> head;
        types::Cursor c(head);
        c.int_<std::uint64_t>(offset);
        auto frame = wire::frameAlloc(wire::FrameKind::snapshot_chunk,
                                      {std::span<const std::uint8_t>(head), {piece.get(), got.value()}});
        if (!frame.ok() || !sender.enqueueBackpressure(std::move(frame.value()))) return false;
        offset += got.value();
    }
}

} // namespace

void Server::onSnapshotRequest(std::uint32_t peer, const wire::SnapshotRequest& request) {
    Stream stream;
    PeerSender* sender = nullptr;
    digest::Digest registry_digest{};
    {
        io::LockGuard g(mutex);
        sender = senderFor(peer);
        if (!sender || failed) return;
        const std::uint32_t self = options.node_id;
        const Result<bool> served = serves(*node, request.applied_slot);
        if (!served.ok()) {
            // Nothing was pinned: the journal or the payload store could not
            // be read to tell whether the peer needs an image.
            const std::string_view name = errorName(served.error());
            log::write(log::Level::warning, "node %u: cannot tell whether peer %u needs a transfer: %.*s",
                       self, peer, int(name.size()), name.data());
            return;
        }
        if (!served.value()) {
            // A learner asks only once the feed stopped moving it: it dropped
            // commits this member counted as sent (named by a configuration
            // it had not reached yet, or lost with a link), or the feed,
            // started over from this member's oldest slot, stopped at one it
            // cannot send although the learner is past it. The feed goes on
            // from the learner's applied slot, whichever side of it the feed
            // stood; else it would wait forever.
            sender->learned_through = request.applied_slot;
            log::write(log::Level::info, "node %u: declining transfer for peer %u; range recovery covers it",
                       self, peer);
            return;
        }
        log::write(log::Level::info, "node %u: pinning transfer image for peer %u", self, peer);
        if (Status begun = node->beginTransferPin(stream.pin); !begun.ok()) {
            stream.pin.close();
            warnPinFailed(begun.error());
            return;
        }
        if (node->decided_registry) {
            registry_digest = digest::sha256(node->decided_registry->encode().slice());
            // A blob that cannot be read, or fails its own digest, is not
            // sent; the header still goes.
            auto blob = registry::readBlobFile(io, node->dir, node->decided_registry->configuration_id);
            if (blob.ok()) stream.blob = blob.value();
        }
        streaming_senders.push_back(sender);
    }

    [&] {
        // A header the pin cannot make is a failed pin: nothing is sent.
        Status pinned = copyPinned(stream.pin, sender);
        auto header = pinned.ok()
                          ? headerOf(stream.pin, registry_digest).encode()
                          : Result<std::array<std::uint8_t, wire::snapshot_begin_size>>(pinned.error());
        if (!header.ok()) {
            warnPinFailed(header.error());
            return;
        }
        stream.header = header.value();
        if (stream.blob) {
            auto frame = wire::RegistryData{stream.pin.anchor.configuration_id, stream.blob->slice()}.frame();
            if (frame.ok()) (void)sender->enqueueBackpressure(std::move(frame.value()));
        }
        auto begin =
            wire::frameAlloc(wire::FrameKind::snapshot_begin, {std::span<const std::uint8_t>(stream.header)});
        if (!begin.ok() || !sender->enqueueBackpressure(std::move(begin.value()))) return;
        if (!streamChunks(io, *sender, stream.pin.file)) return;
        auto end = wire::frameAlloc(wire::FrameKind::snapshot_end, {});
        if (end.ok()) (void)sender->enqueueBackpressure(std::move(end.value()));
    }();

    io::LockGuard g(mutex);
    stream.pin.close();
    auto held = std::find(streaming_senders.begin(), streaming_senders.end(), sender);
    QD_ASSERT(held != streaming_senders.end());
    streaming_senders.erase(held);
    stream_cond.broadcast();
}

Status Server::copyPinned(node::Node::TransferPin& pin, const PeerSender* sender) {
    std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[pin_piece_bytes]);
    if (!piece) return Error::OutOfMemory;
    const std::uint64_t page = pin.anchor.sqlite_page_size;
    for (std::uint64_t offset = 0; offset < pin.size; offset += pin_piece_bytes) {
        if (shutdown_flag.load()) return Error::Unavailable;
        // Pages a write changes meanwhile are saved before it, and those
        // stay: what this read saw of them is not stored.
        const std::size_t got = QD_TRY_VALUE(io.readAt(pin.image, {piece.get(), pin_piece_bytes}, offset));
        io::LockGuard g(mutex);
        // A rebuild replaced the link the image was for: it waits for this
        // stream to let go.
        if (sender && senderFor(sender->peer.id) != sender) return Error::Unavailable;
        QD_TRY(node->storeTransferPiece(pin, offset, {piece.get(), got - got % page}));
    }
    {
        io::LockGuard g(mutex);
        QD_TRY(node->finishTransferPin(pin));
    }
    return node->digestTransferPin(pin);
}

void Server::awaitTransferStreams(const SenderList& list) {
    auto holds = [&] {
        for (const PeerSender* s : streaming_senders)
            for (const auto& sender : list)
                if (sender.get() == s) return true;
        return false;
    };
    io::LockGuard g(mutex);
    while (holds())
        stream_cond.wait(mutex);
}

} // namespace quend::server
