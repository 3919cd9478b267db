// The log entry and the stop sign, and the system's instance of the log.
#include "paxos/src/replicated_log.h"

#include <algorithm>

namespace quend::replicated_log {

// Checks run in a fixed order: empty, then the count, then each id in turn. An id of zero is
// reported before a later duplicate of it. For example, {3, 0, 3} fails with InvalidNodeId at
// index 1, before index 2 is compared. The pairwise scan is bounded by max_stop_members.
Status StopSignType::validateMembers(std::span<const std::uint32_t> member_ids) {
    if (member_ids.empty()) return Error::EmptyMembership;
    if (member_ids.size() > max_stop_members) return Error::TooManyMembers;
    for (std::size_t i = 0; i < member_ids.size(); i++) {
        if (member_ids[i] == 0) return Error::InvalidNodeId;
        for (std::size_t j = 0; j < i; j++)
            if (member_ids[j] == member_ids[i]) return Error::DuplicateNodeId;
    }
    return okStatus();
}

Result<StopSignType> StopSignType::make(std::uint64_t configuration_id,
                                        std::span<const std::uint32_t> member_ids,
                                        std::span<const std::uint8_t> metadata_bytes) {
    // Both lengths are checked before the copies below, so neither std::copy can write past its
    // fixed array. Metadata is checked before membership, so an oversized metadata span with an
    // empty member list reports InvalidMetadata.
    if (member_ids.size() > max_stop_members) return Error::TooManyMembers;
    if (metadata_bytes.size() > max_metadata_bytes) return Error::InvalidMetadata;
    QD_TRY(validateMembers(member_ids));
    // Value-initialisation leaves every array element past the two counts zero.
    StopSignType stop{};
    stop.configuration_id = configuration_id;
    std::copy(member_ids.begin(), member_ids.end(), stop.members.begin());
    // The narrowing casts are exact because the counts were bounded by 9 and 512 above.
    stop.member_count = static_cast<std::uint16_t>(member_ids.size());
    std::copy(metadata_bytes.begin(), metadata_bytes.end(), stop.metadata.begin());
    stop.metadata_count = static_cast<std::uint16_t>(metadata_bytes.size());
    return stop;
}

// Only the used prefixes are compared through the slices, so whatever lies past member_count or
// metadata_count never affects equality.
bool StopSignType::operator==(const StopSignType& other) const {
    return configuration_id == other.configuration_id &&
           std::ranges::equal(membersSlice(), other.membersSlice()) &&
           std::ranges::equal(metadataSlice(), other.metadataSlice());
}

EntryType EntryType::ofCommand(const Command& c) {
    EntryType e{};
    e.kind = EntryKind::command;
    e.command = c;
    return e;
}

EntryType EntryType::ofStop(const StopSignType& s) {
    EntryType e{};
    e.kind = EntryKind::stop;
    e.stop = s;
    return e;
}

EntryType EntryType::noop() { return ofCommand(Command::noop()); }

bool EntryType::operator==(const EntryType& other) const {
    if (kind != other.kind) return false;
    // The kinds match at this point, so only the union member that kind names is read on both
    // sides.
    return kind == EntryKind::command ? command == other.command : stop == other.stop;
}

} // namespace quend::replicated_log

// The system's instance, compiled once here.
namespace quend::protocol {
// The header declares these instantiations extern, so other translation units use this one rather
// than instantiating their own.
template struct ProtocolGated<replicated_log::EntryType, replicated_log::Options>;
} // namespace quend::protocol

namespace quend::replicated_log {
template struct BasicReplicatedLog<Options>;
} // namespace quend::replicated_log
