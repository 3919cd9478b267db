// Text forms of the log's values for the simulation's event log and
// failure reports: entries, ballots, messages and durable writes, each on
// one short line. Test code only; nothing here is parsed back.
#pragma once

#include <cstdio>
#include <string>

#include "paxos/src/protocol.h"
#include "paxos/src/replicated_log.h"

namespace quend::sim {

// Prints a stop sign as its configuration id and member count, and a command by its kind. The
// widest stop text is 6 + 20 digits + 1 + 10 digits + 8 = 45 characters, so it fits the 48-byte
// buffer with its terminator.
inline std::string entryText(const replicated_log::EntryType& e) {
    char text[48];
    // The stop test comes first: `e.command` is read only for entries that are not stop signs.
    if (e.isStop()) {
        std::snprintf(text, sizeof text, "stop(c%llu,%u voters)",
                      static_cast<unsigned long long>(e.stop.configuration_id), e.stop.member_count);
        return text;
    }
    switch (e.command.kind) {
    case command::Kind::noop:
        return "noop";
    // A read barrier is printed by its nonce, which tells apart commands that would otherwise
    // print alike.
    case command::Kind::read_barrier:
        std::snprintf(text, sizeof text, "cmd%llu",
                      static_cast<unsigned long long>(e.command.read_barrier.nonce));
        return text;
    case command::Kind::trim:
        std::snprintf(text, sizeof text, "trim(<=%llu)",
                      static_cast<unsigned long long>(e.command.trim.through_slot));
        return text;
    // Any command kind without its own text, `noop`, `read_barrier` and `trim` aside, prints as
    // "other".
    default:
        return "other";
    }
}

// Prints a ballot as (round,priority,node). The widest case is 1 + 20 + 1 + 10 + 1 + 10 + 1 = 44
// characters, inside the 48-byte buffer.
inline std::string ballotText(const protocol::Ballot& b) {
    char text[48];
    std::snprintf(text, sizeof text, "(%llu,%u,%u)", static_cast<unsigned long long>(b.round), b.priority,
                  b.node);
    return text;
}

// Reads only `e.message`, so any envelope type with that member works. The sender and receiver are
// not printed. `snprintf` bounds every text to the 160-byte buffer and cuts what does not fit.
template <class Envelope> std::string messageText(const Envelope& e) {
    char text[160];
    const auto& m = e.message;
    switch (m.kind) {
    case protocol::MessageKind::prepare:
        std::snprintf(text, sizeof text, "prepare %s first=%llu", ballotText(m.prepare.ballot).c_str(),
                      static_cast<unsigned long long>(m.prepare.first));
        break;
    // A promise carries one slot's accepted ballot and value, and both go into the line after the
    // promised ballot.
    case protocol::MessageKind::promise:
        std::snprintf(text, sizeof text, "promise %s s=%llu acc=%s %s", ballotText(m.promise.ballot).c_str(),
                      static_cast<unsigned long long>(m.promise.slot),
                      ballotText(m.promise.accepted.ballot).c_str(),
                      entryText(m.promise.accepted.value).c_str());
        break;
    // `more` is printed with %d, so it shows as 0 or 1. The trim slot comes from the range's
    // anchor, not from the range itself.
    case protocol::MessageKind::promise_range:
        std::snprintf(text, sizeof text, "promise_range %s %llu..%llu n=%u more=%d chosen=%llu trim=%llu",
                      ballotText(m.promise_range.ballot).c_str(),
                      static_cast<unsigned long long>(m.promise_range.first),
                      static_cast<unsigned long long>(m.promise_range.last), m.promise_range.accepted_count,
                      m.promise_range.more, static_cast<unsigned long long>(m.promise_range.chosen_through),
                      static_cast<unsigned long long>(m.promise_range.anchor.chosen_trim_slot));
        break;
    case protocol::MessageKind::accept:
        std::snprintf(text, sizeof text, "accept %s s=%llu %s", ballotText(m.accept.ballot).c_str(),
                      static_cast<unsigned long long>(m.accept.slot), entryText(m.accept.value).c_str());
        break;
    case protocol::MessageKind::accepted:
        std::snprintf(text, sizeof text, "accepted %s s=%llu decided=%llu",
                      ballotText(m.accepted.ballot).c_str(), static_cast<unsigned long long>(m.accepted.slot),
                      static_cast<unsigned long long>(m.accepted.decided_through));
        break;
    case protocol::MessageKind::commit:
        std::snprintf(text, sizeof text, "commit s=%llu %s", static_cast<unsigned long long>(m.commit.slot),
                      entryText(m.commit.value).c_str());
        break;
    case protocol::MessageKind::learn:
        std::snprintf(text, sizeof text, "learn from=%llu n=%u",
                      static_cast<unsigned long long>(m.learn.from_slot), m.learn.count);
        break;
    // A nack shows the ballot it rejected next to the ballot the sender had promised.
    case protocol::MessageKind::nack:
        std::snprintf(text, sizeof text, "nack rejected=%s promised=%s", ballotText(m.nack.rejected).c_str(),
                      ballotText(m.nack.promised).c_str());
        break;
    case protocol::MessageKind::heartbeat:
        std::snprintf(text, sizeof text, "heartbeat %s decided=%llu", ballotText(m.heartbeat.ballot).c_str(),
                      static_cast<unsigned long long>(m.heartbeat.decided_through));
        break;
    }
    return text;
}

// Gives only the kind's name, with no fields, as a static string that needs no buffer. A value
// outside the listed kinds falls through to "?".
inline const char* kindName(protocol::MessageKind kind) {
    switch (kind) {
    case protocol::MessageKind::prepare:
        return "prepare";
    case protocol::MessageKind::promise:
        return "promise";
    case protocol::MessageKind::promise_range:
        return "promise_range";
    case protocol::MessageKind::accept:
        return "accept";
    case protocol::MessageKind::accepted:
        return "accepted";
    case protocol::MessageKind::commit:
        return "commit";
    case protocol::MessageKind::learn:
        return "learn";
    case protocol::MessageKind::nack:
        return "nack";
    case protocol::MessageKind::heartbeat:
        return "heartbeat";
    }
    return "?";
}

// Prints a durable write in the same style as the messages. A promise write holds only its ballot,
// and accept and commit writes reuse `entryText` for their values.
inline std::string writeText(const protocol::Write<replicated_log::EntryType>& w) {
    char text[160];
    switch (w.kind) {
    case protocol::WriteKind::promise:
        std::snprintf(text, sizeof text, "promise %s", ballotText(w.promise).c_str());
        break;
    case protocol::WriteKind::accept:
        std::snprintf(text, sizeof text, "accept s=%llu %s %s",
                      static_cast<unsigned long long>(w.accept.slot), ballotText(w.accept.ballot).c_str(),
                      entryText(w.accept.value).c_str());
        break;
    case protocol::WriteKind::commit:
        std::snprintf(text, sizeof text, "commit s=%llu %s", static_cast<unsigned long long>(w.commit.slot),
                      entryText(w.commit.value).c_str());
        break;
    // The anchor's history hash is left out; only its id and chosen trim slot are printed.
    case protocol::WriteKind::trim_anchor:
        std::snprintf(text, sizeof text, "trim_anchor id=%llu slot=%llu",
                      static_cast<unsigned long long>(w.trim_anchor.trim_id),
                      static_cast<unsigned long long>(w.trim_anchor.chosen_trim_slot));
        break;
    }
    return text;
}

} // namespace quend::sim
