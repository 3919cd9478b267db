// The request loop of a client connection and the streamed backup.
//
// One request at a time, in order: an `rpc_request` frame in, one
// `rpc_response` frame out. A frame of any other kind ends the connection
// before its body is allocated. Once the member is stopping the loop ends
// after the reply it is sending; the reply to "stop" itself is marked sent,
// which the stop sequence waits for.
//
// Backup stream: `backup_begin` (size u64, SHA-256 of the image), then
// `backup_chunk` frames (offset u64, at most 1 MiB of bytes), then an empty
// `backup_end`. Only a leader copies, after the read fence (on more than one
// member) and once every slot it proposed is applied, in the same hold of
// the server mutex: the copy never holds a write committed on the live
// connection whose batch is not chosen. The image is copied to a temporary
// file under the mutex, so no write lands while it is taken, and streamed
// without it. The temporary file is a scratch copy (node_scratch.cpp): the
// copy is refused unless the disk has room for it, it is deleted with what
// SQLite made beside it on every way out of the stream, and a crash's
// leftover is deleted when the member next opens. A full disk is answered
// as such ("disk_full"), never as an internal failure.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "codec/digest.h"
#include "platform/random.h"
#include "server/server.h"

namespace quend::server {

namespace {

inline constexpr std::size_t backup_chunk_bytes = 1024 * 1024;

Status sendFrame(wire::Writer& writer, transport_auth::Session* session, wire::FrameKind kind,
                 std::span<const std::uint8_t> body) {
    if (session) return session->writeFrame(writer, kind, body);
    return wire::writeFrame(writer, kind, body);
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The temporary copy, deleted when the stream ends however it ends, or
// before a refusal is answered.
struct BackupFile {
    io::Runtime& io;
    std::string path;
    int fd = -1;
    ~BackupFile() { discard(); }
    // Closes and deletes the copy with what SQLite made beside it; once
    // done, nothing is left to do again.
    void discard() {
        if (fd >= 0) ::close(std::exchange(fd, -1));
        if (!path.empty()) node::removeScratch(io, nullptr, path);
        path.clear();
    }
};

// Up to out.size() bytes at `offset`, repeating short reads; fewer only at
// the end of the file.
Result<std::size_t> readAt(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return io::errorFromErrno(errno);
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    return got;
}

Result<digest::Digest> sha256Of(int fd, std::uint64_t size, std::span<std::uint8_t> buffer) {
    digest::Sha256 hasher;
    std::uint64_t offset = 0;
    while (offset < size) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(buffer.size(), size - offset));
        std::size_t n = QD_TRY_VALUE(readAt(fd, offset, buffer.first(want)));
        if (n == 0) return Error::InputOutput;
        hasher.update(buffer.first(n));
        offset += n;
    }
    return hasher.finish();
}

// Under the server mutex: the image copied to a fresh temporary file beside
// the database, opened, measured and digested.
Status takeBackupCopy(node::Node& node, BackupFile& file, std::uint64_t& size, digest::Digest& sha,
                      std::span<std::uint8_t> buffer) {
    std::uint64_t r = 0;
    QD_TRY(random::fill({reinterpret_cast<std::uint8_t*>(&r), sizeof r}));
    char name[48];
    std::snprintf(name, sizeof name, "/%s%llx.db", node::remote_backup_prefix,
                  static_cast<unsigned long long>(r));
    file.path = node.directoryPath() + name;
    node::removeScratch(file.io, nullptr, file.path);
    QD_TRY(node.backup(file.path));
    file.fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return io::errorFromErrno(errno);
    off_t end = ::lseek(file.fd, 0, SEEK_END);
    if (end < 0) return io::errorFromErrno(errno);
    size = std::uint64_t(end);
    sha = QD_TRY_VALUE(sha256Of(file.fd, size, buffer));
    return okStatus();
}

} // namespace

Status Server::writeBackupError(wire::Writer& writer, transport_auth::Session* session, std::string_view code,
                                std::string_view message) {
    JsonBuffer reply;
    QD_TRY(writeErrorResponse(reply, code, message));
    if (reply.failed()) return Error::OutOfMemory;
    QD_TRY(sendFrame(writer, session, wire::FrameKind::rpc_response, bytesOf(reply.text())));
    return wire::flush(writer);
}

Status Server::backupStream(wire::Writer& writer, transport_auth::Session* session) {
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[8 + backup_chunk_bytes]);
    if (!chunk) return Error::OutOfMemory;
    std::span<std::uint8_t> data(chunk.get() + 8, backup_chunk_bytes);

    BackupFile file{io};
    std::uint64_t size = 0;
    digest::Digest sha{};
    // Set when the backup cannot start: what the client is answered.
    std::optional<ScanRefusal> refusal;
    auto unavailable = [&](std::string_view code) { refusal = ScanRefusal{code, "backup unavailable"}; };
    {
        io::LockGuard g(mutex);
        bool leads = node->log && node->log->core.isLeader();
        if (failed || !leads) {
            unavailable("not_leader");
        } else if (!node->single && !awaitReadFence().ok()) {
            unavailable("retry");
        } else if (Status settled = awaitReadFrontierLocked(); !settled.ok()) {
            // Writes may have run while the fence waited: the copy must not
            // hold one committed on the live connection but not chosen.
            unavailable(settled.error() == Error::NotLeader || settled.error() == Error::Unavailable
                            ? "not_leader"
                            : "retry");
        } else if (Status taken = takeBackupCopy(*node, file, size, sha, data); !taken.ok()) {
            // A full disk in words that name it; any other failure by its
            // name, as a backup that cannot start is answered.
            if (taken.error() == Error::NoSpaceLeft)
                refusal = scanRefusal(taken.error(), true);
            else
                unavailable(errorName(taken.error()));
        }
    }
    if (refusal) {
        // Gone before the answer: a client that heard the refusal finds no
        // copy left behind.
        file.discard();
        return writeBackupError(writer, session, refusal->code, refusal->message);
    }

    std::array<std::uint8_t, 40> begin{};
    types::Cursor out(begin);
    out.int_<std::uint64_t>(size);
    out.bytes(sha);
    QD_TRY(sendFrame(writer, session, wire::FrameKind::backup_begin, begin));
    std::uint64_t offset = 0;
    // Each pass sends at least one byte; a file that ends early stops it.
    while (offset < size) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(backup_chunk_bytes, size - offset));
        std::size_t n = QD_TRY_VALUE(readAt(file.fd, offset, data.first(want)));
        if (n == 0) return Error::EndOfStream;
        types::Cursor at(std::span<std::uint8_t>(chunk.get(), 8));
        at.int_<std::uint64_t>(offset);
        QD_TRY(sendFrame(writer, session, wire::FrameKind::backup_chunk, {chunk.get(), 8 + n}));
        offset += n;
    }
    QD_TRY(sendFrame(writer, session, wire::FrameKind::backup_end, {}));
    return wire::flush(writer);
}

void Server::clientLoop(int socket, wire::Reader& reader, wire::Writer& writer,
                        transport_auth::Session* session, const Principal& principal) {
    while (!shutdown_flag.load()) {
        auto frame = readConnectionFrame(socket, reader, session, wire::FrameKind::rpc_request);
        if (!frame.ok()) return;
        auto parsed = parseRequest(std::move(frame->body));
        if (parsed.ok() && parsed.value()->request.op == "backup") {
            if (!backupStream(writer, session).ok()) return;
            continue;
        }
        bool stop = parsed.ok() && parsed.value()->request.op == "stop";
        JsonBuffer reply, internal;
        JsonBuffer* answer = &reply;
        if (Status done = dispatchParsed(parsed, principal, reply); !done.ok()) {
            if (!writeErrorResponse(internal, "internal", errorName(done.error())).ok()) return;
            answer = &internal;
        }
        if (answer->failed()) return;
        std::string_view text = answer->text();
        if (!sendFrame(writer, session, wire::FrameKind::rpc_response, bytesOf(text)).ok()) return;
        if (!wire::flush(writer).ok()) return;
        if (shutdown_flag.load()) {
            // Only an obeyed stop owes the stopping member its reply; a
            // refused one must not let the stop go on before that reply.
            if (stop && text.starts_with("{\"ok\":true")) stop_response_sent.fire();
            return;
        }
    }
}

} // namespace quend::server
