// The non-template parts of the consensus state machine: memberships and the
// gate's two aborts.
#include "paxos/src/protocol.h"

#include <cstdio>
#include <cstdlib>

namespace quend::protocol {

// Checks the ids in the given order, which fixes each member's position for the node's per-member
// arrays; the first failing check decides the error.
Result<Membership> Membership::init(std::span<const std::uint32_t> member_ids) {
    if (member_ids.empty()) return Error::EmptyMembership;
    if (member_ids.size() > max_members) return Error::TooManyMembers;
    Membership m{};
    for (std::size_t i = 0; i < member_ids.size(); i++) {
        if (member_ids[i] == 0) return Error::InvalidNodeId;
        // Catches a duplicate at its second occurrence; the quadratic scan is bounded by
        // max_members.
        for (std::size_t j = 0; j < i; j++)
            if (member_ids[j] == member_ids[i]) return Error::DuplicateNodeId;
        m.ids[i] = member_ids[i];
    }
    m.count = static_cast<std::uint16_t>(member_ids.size());
    // Both quorums are a strict majority: with 4 members each is 3, and 3 + 3 > 4, so any read and
    // any write quorum share a member.
    m.read_quorum_size = static_cast<std::uint16_t>(m.count / 2 + 1);
    m.write_quorum_size = static_cast<std::uint16_t>(m.count / 2 + 1);
    if (m.read_quorum_size + m.write_quorum_size <= m.count) return Error::NonIntersectingQuorums;
    return m;
}

int Membership::positionOf(std::uint32_t id) const {
    for (std::size_t i = 0; i < count; i++)
        if (ids[i] == id) return static_cast<int>(i);
    // -1 marks an absent id; contains relies on it.
    return -1;
}

namespace {

// Unbuffered and unformatted, so that the text is complete before the abort.
[[noreturn]] void gateAbort(const char* text) {
    std::fputs(text, stderr);
    // Flushing before std::abort ensures the whole text reaches stderr, since abort does not flush
    // streams.
    std::fflush(stderr);
    std::abort();
}

} // namespace

void abortResetUnconfirmed() { gateAbort("paxos: reset discarded unconfirmed writes\n"); }

void abortMessagesUnconfirmed() { gateAbort("paxos: messagesSlice before confirmWritesDurable\n"); }

} // namespace quend::protocol
