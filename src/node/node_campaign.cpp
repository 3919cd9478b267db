// The campaign hold of a joining member. Not built yet: the hold stays.
#include "node/node.h"

namespace quend::node {

Status Node::releaseCampaignHold() { return okStatus(); }

} // namespace quend::node
