// The campaign hold of a joining member: a data voter that enters a later
// configuration with nothing applied must not campaign, or it could lead
// with an empty image and a ballot that outranks the members that hold the
// data. The hold is lifted in two stages, checked every tick:
//   1. while "JOIN" is still on disk, nothing moves until a state is
//      durable (an applied anchor): a crash before then must reopen as a
//      joiner again, and a directory at a later configuration with neither
//      "JOIN" nor an anchor refuses to open. Once it is, "JOIN" is deleted
//      crash-safely and forgotten; a failed delete keeps everything for the
//      next tick;
//   2. once a slot is applied, the hold is dropped and the log may campaign
//      as the role allows.
#include "node/node.h"

namespace quend::node {

Status Node::releaseCampaignHold() {
    if (!join_campaign_hold) return okStatus();
    if (join_descriptor) {
        if (durable_state_slot == 0) return okStatus();
        QD_TRY(durableDeleteFile(*io, dir, join_name));
        join_descriptor.reset();
    }
    if (applied_slot == 0) return okStatus();
    join_campaign_hold = false;
    log->setCampaignEnabled(capabilities.campaigns);
    return okStatus();
}

} // namespace quend::node
