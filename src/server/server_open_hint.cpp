/*
 * Maps a node's open failure to fixed operator guidance: some errors get their own text, several
 * format errors share one text, and every other error falls back to a generic check.
 */
#include "server/server_open_hint.h"

namespace quend::server_open_hint {

std::string_view forError(Error error) {
    switch (error) {
    case Error::StateUnavailable:
        return "The image or anchor no longer reaches retained history. v1 repairs a damaged voter by "
               "replacement: enroll a new node and replace this one (QDN 0008); the frozen conservative trim "
               "keeps every slot the successor needs.";
    // All four unsupported-format errors share one answer: the formats changed with no migration,
    // so the only remedy offered is recreating every member's directory together.
    case Error::UnsupportedSegmentVersion:
    case Error::UnsupportedIdentityVersion:
    case Error::UnsupportedManifestVersion:
    case Error::UnsupportedTrimVersion:
        return "This data directory was written by quendalog 0.6.x. 0.7.0 changed the journal, manifest, "
               "TRIM, "
               "and identity formats with no migration; stop every member, delete each member's data "
               "directory, and recreate the cluster together.";
    case Error::JoinRequiresDataVoter:
        return "A JOIN descriptor is valid only for an enrolled replacement data-voter. Remove this data "
               "directory and enroll the decided replacement again with role data-voter (QDN 0008).";
    case Error::JoinDescriptorRequired:
        return "This fresh voter belongs to a later configuration but has no JOIN descriptor. Re-enroll it "
               "from "
               "the decided replacement; do not copy or synthesize membership files (QDN 0008).";
    // Any error not named above gets this hint; each returned view points at a string literal, so
    // it stays valid for the caller.
    default:
        return "Check the role-pinned identity and durable files before retrying.";
    }
}

} // namespace quend::server_open_hint
