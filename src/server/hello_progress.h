// What a connection that has not finished its hello has done so far, from
// the kernel's own counts: the one thing admission may rank connections by
// without waiting for any of them. Used by the member's admission and the
// gateway's.
//
// A connection is heard once its first whole unit has arrived: a TLS record
// (first byte 22, a handshake record; its five-byte header gives the length
// of what follows in bytes 3-4, big-endian) or else a frame (a four-byte
// little-endian length of the kind and body that follow). A byte or a
// header alone is not a hello begun: such a connection is no more heard
// than one that sent nothing. The one to close for room is, in this order:
// one that sent part of a unit (a client sends its first unit whole, so a
// part is a stall), then one that sent nothing (it may be a client about
// to speak), the first admitted of either; then, among heard ones, the one
// silent longest since its last byte. A handshake that advances has its
// first unit in and sends again each time it is its turn, so it outlasts
// any number of connections that sent nothing or part of a unit, however
// slowly its own steps run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quend::server {

inline constexpr std::uint8_t tls_handshake_record = 22;
// Room kept beside a connection limit for connections already closed to
// make room whose threads have not ended yet: admission never waits for
// them, and a flood that reconnects as fast as it is closed can outrun
// their ends by this many before a newcomer finds no room.
inline constexpr std::size_t closing_room = 1024;
inline constexpr std::size_t first_unit_head = 5;

// How many bytes the first whole unit takes, given its first five bytes:
// a TLS record's header and body, or a frame's length field and the kind
// and body it counts; never less than the five.
std::size_t firstUnitSize(std::span<const std::uint8_t, first_unit_head> head);

// The kernel's counts for a TCP connection: bytes received in order (read
// or not) and milliseconds since the last of them arrived (since the
// connection was set up when none has); nothing for any other socket.
struct ReceivedCounts {
    std::uint64_t bytes = 0;
    std::uint64_t last_ms = 0;
};
std::optional<ReceivedCounts> tcpReceived(int socket);

// Bytes that arrived on the socket and were not read yet; 0 when unknown.
std::uint64_t unreadBytes(int socket);

// The first unit's size read from the socket without taking anything off
// it: valid only while nothing of the stream was read. Without waiting
// (`wait` false) 0 when its header has not all arrived; waiting, until it
// has or the stream ends (0 then).
std::size_t peekFirstUnitSize(int socket, bool wait);

// Where a connection stands for the choice of the one to close.
struct Standing {
    bool heard = false;
    bool sent_some = false;           // any byte arrived
    std::uint64_t silent_ms = 0;      // since its last byte; ranks heard ones
    std::uint64_t admitted_nanos = 0; // monotonic clock; ranks the others
};

// Whether `a` is closed before `b`.
inline bool closeFirst(const Standing& a, const Standing& b) {
    auto rank = [](const Standing& s) { return s.heard ? 2 : s.sent_some ? 0 : 1; };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (a.heard && a.silent_ms != b.silent_ms) return a.silent_ms > b.silent_ms;
    return a.admitted_nanos < b.admitted_nanos;
}

} // namespace quend::server
