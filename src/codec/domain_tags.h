// The fixed domain tags that begin the system's separated digests and MACs.
//
// These bytes are part of every data directory and every peer's protocol: a
// chain hash stored on disk, a database id derived by every member and a MAC
// checked by the other end all depend on them. They never change. Each tag
// is distinct from every other, so no digest of one kind can be passed off
// as another; the lengths are fixed by the formats that carry them.
#pragma once

#include <string_view>

namespace quend::domain_tags {

// The step of the batch chain: tag, base chain hash, batch fields.
inline constexpr std::string_view batch_chain_step = "quendalog batch chain 1";
// The chain hash of a database before its first batch.
inline constexpr std::string_view chain_genesis = "quendalog chain genesis v1";
// The database id derived from a cluster's voter ids and cluster id.
inline constexpr std::string_view database_id = "quendalog database 1";
// The digest of a voter-replacement request.
inline constexpr std::string_view replacement_request = "quendalog replace v1";
// Pre-shared-key sessions: the two proofs, the session key and each frame's MAC.
inline constexpr std::string_view psk_server_proof = "quendalog psk server";
inline constexpr std::string_view psk_client_proof = "quendalog psk client";
inline constexpr std::string_view psk_session_key = "quendalog psk session";
inline constexpr std::string_view psk_frame = "quendalog psk frame";
// The stored hash of an enrollment token's secret.
inline constexpr std::string_view enrollment_secret = "quendalog enrollment token v1";

static_assert(batch_chain_step.size() == 23);
static_assert(chain_genesis.size() == 26);
static_assert(database_id.size() == 20);
static_assert(replacement_request.size() == 20);
static_assert(psk_server_proof.size() == 20);
static_assert(psk_client_proof.size() == 20);
static_assert(psk_session_key.size() == 21);
static_assert(psk_frame.size() == 19);
static_assert(enrollment_secret.size() == 29);

} // namespace quend::domain_tags
