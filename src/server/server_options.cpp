/*
 * Fills host texts and member lists in place with bounds checks, reports whether any test fault is
 * set, and derives the database id from voter ids in a way that does not depend on their order.
 */
#include "server/server_options.h"

#include <algorithm>
#include <cstring>

#include "base/invariant.h"
#include "codec/digest.h"
#include "codec/domain_tags.h"

namespace quend::server_options {

Status HostText::set(std::string_view text) {
    // Checked before the copy, so an over-long text leaves bytes and len untouched; len fits a
    // byte because the capacity is 108.
    if (text.size() > bytes.size()) return Error::NameTooLong;
    std::memcpy(bytes.data(), text.data(), text.size());
    len = std::uint8_t(text.size());
    return okStatus();
}

bool TestFaults::enabled() const {
    return storage_delay_ms != 0 || maintenance_hold || vote_delay_ms != 0 || drop_every != 0 ||
           duplicate_every != 0 || fragment_bytes != 0 || reorder_pairs || free_space_bytes.has_value();
}

Status ServeOptions::addMember(const PeerAddress& member) {
    if (member_count == members.size()) return Error::TooManyMembers;
    members[member_count++] = member;
    return okStatus();
}

U128 deriveDatabaseId(std::span<const std::uint32_t> voter_ids, std::optional<std::string_view> cluster_id) {
    QD_ASSERT(voter_ids.size() <= registry::max_voters);
    std::array<std::uint32_t, registry::max_voters> sorted{};
    std::copy(voter_ids.begin(), voter_ids.end(), sorted.begin());
    // Only the filled prefix is sorted, so input order never matters: voters {3,1} and {1,3} hash
    // identically.
    std::sort(sorted.begin(), sorted.begin() + voter_ids.size());

    digest::Sha256 sha;
    sha.update(domain_tags::database_id);
    for (std::size_t i = 0; i < voter_ids.size(); ++i) {
        std::uint8_t le[4];
        for (int b = 0; b < 4; ++b)
            le[b] = std::uint8_t(sorted[i] >> (8 * b));
        sha.update(std::span<const std::uint8_t>(le, 4));
    }
    if (cluster_id) sha.update(*cluster_id);
    digest::Digest d = sha.finish();
    U128 id = 0;
    // Reads digest bytes 15 down to 0, so byte 0 ends up lowest: the first 16 bytes are read as a
    // little-endian number.
    for (int b = 15; b >= 0; --b)
        id = (id << 8) | d[std::size_t(b)];
    return id;
}

} // namespace quend::server_options
