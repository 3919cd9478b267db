// The database node: one member's data directory, replicated log and SQLite
// image, and the bookkeeping that keeps the three in step.
//
// The node is the host of its replicated log. After every call into the log
// it carries out the step's effects in the one order the log's gate allows
// (the simulation's model host follows the same order, and the two must
// change together): append the writes; when they need a barrier, hand the
// leader's accepts to the pre-durable hook and fsync the journal; confirm;
// apply the chosen entries (a chosen trim is stored before it is
// installed); queue the other messages, stepping its own before it
// returns; raise the memory floor; serve requested ranges.
//
// Every write, the bootstrap of the internal tables included, runs inside
// "begin immediate" on the live connection; the frames its commit leaves in
// "current.db-wal" are read back, sealed into a payload file and a batch
// command on the hash chain, and proposed. The image is only ever what the
// journal's chosen batches make of it: whenever the live image may hold
// committed pages that will never be chosen, `needs_resync` is set and the
// next use rebuilds it from the applied anchor and the journal.
//
// The node has no lock of its own and starts no thread: callers serialise
// every call (a local handle's single caller, or a member's server mutex).
// One header for the whole node; each concern lives in its own file:
//   node_files.cpp        small files: identity, JOIN, key-value text, LOCK, probe
//   node_open.cpp         open and close
//   node_live.cpp         the live connection and read access to the image
//   node_schema.cpp       internal tables, meta values, checks at open
//   node_effects.cpp      carrying out the log's effects, core restarts
//   node_apply.cpp        applying chosen entries, the chain check
//   node_materialize.cpp  rebuilding the image from the journal
//   node_capture.cpp      write requests, capture of WAL frames, sealing
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cursor.h"
#include "base/result.h"
#include "paxos/src/replicated_log.h"
#include "platform/io.h"
#include "sqlite/core.h"
#include "sqlite/guard.h"
#include "sqlite/prepared.h"
#include "storage/journal.h"
#include "storage/payload_store.h"
#include "storage/registry.h"
#include "storage/roles.h"
#include "storage/trim.h"
#include "storage/wal.h"

namespace quend::node {

using Log = replicated_log::ReplicatedLog;
using LogNode = Log::Node;
using Effects = Log::Effects;
using Envelope = Log::Envelope;
using DurableState = Log::DurableState;
using Entry = replicated_log::EntryType;
using Hash = command::Hash;

inline constexpr std::size_t max_members = 9;
inline constexpr std::size_t inbox_capacity = 595;
inline constexpr std::size_t recent_count = 64;
inline constexpr std::size_t reorder_slots = 2048;
// The room the admission check keeps free for the next write.
inline constexpr std::uint64_t admission_reserve_bytes = 67'114'271;
// A payload this large or larger is refused (64 MiB less 72).
inline constexpr std::size_t max_payload_bytes = 67'108'792;
inline constexpr std::int64_t supported_search_feature_version = 1;
inline constexpr std::size_t saved_error_capacity = 512;
inline constexpr std::size_t max_identity_bytes = 4096;
inline constexpr std::size_t max_join_bytes = 512;

inline constexpr char lock_name[] = "LOCK";
inline constexpr char identity_name[] = "identity";
inline constexpr char join_name[] = "JOIN";
inline constexpr char image_name[] = "current.db";
inline constexpr char image_wal_name[] = "current.db-wal";
inline constexpr char image_shm_name[] = "current.db-shm";
inline constexpr char probe_held_name[] = ".qd-probe-held";
inline constexpr char probe_spare_name[] = ".qd-probe-spare";
inline constexpr char legacy_current_name[] = "CURRENT";
inline constexpr char legacy_log_name[] = "paxos-0000000000000001.log";

struct OpenOptions {
    std::optional<U128> database_id;
    std::string directory;
    std::vector<std::uint32_t> members;
    std::optional<std::vector<registry::NodeRecord>> registry_nodes;
    std::uint64_t test_storage_delay_ms = 0;
    std::uint64_t mmap_size = 0;
    std::uint64_t retention_slots = 0;
    std::uint64_t journal_cap_bytes = 0;
    std::uint32_t node_id = 1;
    std::uint32_t leader_priority = 1;
    roles::Role role = roles::Role::data_voter;
};

struct Identity {
    U128 database_id = 0;
    std::uint64_t configuration_id = 0;
    std::uint32_t node_id = 0;
    roles::Role role;
    bool operator==(const Identity&) const = default;
};

struct JoinDescriptor {
    U128 database_id = 0;
    std::uint64_t configuration_id = 0;
    Hash registry_digest{};
};

struct RecentBatch {
    U128 batch_id = 0;
    std::uint64_t slot = 0;
};

struct HistoryMark {
    std::uint64_t slot = 0;
    Hash hash{};
};

struct ExecResult {
    std::int64_t changes = 0;
    std::uint64_t slot = 0;
    std::optional<std::int64_t> last_insert_rowid;
    bool replayed = false;
};

// Column names and typed rows; every text and blob byte is owned by `arena`.
struct TypedResult {
    std::vector<std::unique_ptr<std::uint8_t[]>> arena;
    std::vector<std::string_view> columns;
    std::vector<std::vector<prepared::Value>> rows;

    // A copy of `bytes` that lives as long as the result; OutOfMemory.
    Result<std::span<const std::uint8_t>> keep(std::span<const std::uint8_t> bytes);
};

// The optional companion of a write: the rows of the last statement that
// had result columns, and the last insert rowid when the write moved it.
struct WriteCapture {
    std::optional<TypedResult> returning;
    std::optional<std::int64_t> last_insert_rowid;
};

struct CheckedFailure {
    std::int64_t observed_changes = 0;
    std::uint64_t observed_rows = 0;
    std::uint32_t statement_index = 0;
};

// Run by consumeEffects between the journal append and its fsync, when the
// step queued accepts; the server moves the outbox onto its peer senders.
struct PreDurableOutboxHook {
    void* context = nullptr;
    Status (*run)(void* context) = nullptr;
};

class Node {
  public:
    struct SessionUpdate {
        std::uint64_t session_id = 0;
        std::uint64_t sequence = 0;
    };

    struct CheckedRequest {
        std::span<const prepared::CheckedStatement> statements;
        std::optional<CheckedFailure>* out_failure = nullptr;
    };

    struct WriteRequest {
        enum class Kind : std::uint8_t { raw = 0, prepared = 1, checked = 2 };
        Kind kind = Kind::raw;
        const char* raw = nullptr;
        std::span<const prepared::Statement> prepared;
        CheckedRequest checked;

        static WriteRequest ofRaw(const char* sql) { return {Kind::raw, sql, {}, {}}; }
        static WriteRequest ofPrepared(std::span<const prepared::Statement> s) {
            return {Kind::prepared, nullptr, s, {}};
        }
        static WriteRequest ofChecked(CheckedRequest c) { return {Kind::checked, nullptr, {}, c}; }
    };

    struct CheckedObservation {
        std::int64_t changes = 0;
        std::uint64_t rows = 0;
        bool scalar_ok = false;
    };

    // --- open and close (node_open.cpp)
    static Result<std::unique_ptr<Node>> open(io::Runtime& rt, const OpenOptions& options);
    // Releases everything; cannot fail. Also run by the destructor.
    void close();
    ~Node() { close(); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // --- internal tables (node_schema.cpp)
    Result<bool> schemaReady();
    Result<ExecResult> bootstrapSchemaIfMissing();
    Result<std::int64_t> metaInt(const char* key);
    Status validateMaterializedBatch();
    Status verifySearchFeatureVersion();

    // --- the live connection (node_live.cpp)
    Status openLiveDatabase();
    Status ensureWriter();
    void closeLiveDatabase();

    // --- effects (node_effects.cpp)
    Status consumeEffects();
    Status consumeEffectsRecovery();
    Status stepEnvelope(const Envelope& envelope);
    Status tickProtocol();
    Status peerReconnected(std::uint32_t peer);
    Status requestCatchUp(std::uint32_t peer);
    Status learnChosen(std::uint32_t from, std::uint64_t slot, const Entry& entry);
    void setPreDurableOutboxHook(PreDurableOutboxHook hook) { pre_durable_outbox_hook = hook; }
    Status restoreCoreOn(const DurableState& durable, std::uint64_t floor);
    Status continueOnConfiguration(std::uint64_t floor);
    Status continueOnConfigurationPreserving(std::uint64_t floor);
    Status adoptDecidedMembers();

    // --- applying (node_apply.cpp)
    Status applyChosen(std::uint64_t slot, const Entry& entry);
    // The payload of a batch, loaded by its hash and checked against it.
    Result<payload_store::Bytes> loadBatchPayload(const command::TransactionBatch& batch,
                                                  wal::PayloadView& view);
    Result<wal::PayloadView> validateBatchPayload(const command::TransactionBatch& batch,
                                                  std::span<const std::uint8_t> bytes) const;
    // The chain check of a batch against the applied chain; writes the
    // chain-mismatch line on failure.
    Status checkChain(std::uint64_t slot, const command::TransactionBatch& batch) const;

    // --- the image (node_materialize.cpp)
    Status materializeFromJournal();
    Status resyncImage();
    Status discardImageAndRematerialize();
    Status applyReplayCommit(const io::Fd& image, std::uint64_t slot, const Entry& entry,
                             std::uint64_t& configuration_cursor);

    // --- writes (node_capture.cpp)
    Result<ExecResult> writeRequest(guard::Scope scope, const WriteRequest& request,
                                    std::optional<SessionUpdate> session, WriteCapture* capture);
    Result<ExecResult> exec(const char* sql);
    Result<ExecResult> execPrepared(const prepared::Statement& statement);
    Result<ExecResult> execPreparedResult(const prepared::Statement& statement, WriteCapture& capture);
    Result<ExecResult> execPreparedBatch(std::string_view sql,
                                         std::span<const std::vector<prepared::Value>> rows);
    Result<ExecResult> writeTransaction(guard::Scope scope, const char* sql,
                                        std::optional<SessionUpdate> session);
    Result<ExecResult> writePreparedTransaction(guard::Scope scope,
                                                std::span<const prepared::Statement> statements,
                                                WriteCapture* capture, std::optional<SessionUpdate> session);
    Status executePreparedCapture(std::span<const prepared::Statement> statements, WriteCapture& capture);
    Status executeCheckedStatements(std::span<const prepared::CheckedStatement> statements,
                                    std::optional<CheckedFailure>* out_failure);
    Result<ExecResult> sealCapturedTransaction(U128 batch_id, std::int64_t changes,
                                               std::optional<SessionUpdate> session);
    void saveErrorFrom(sqlite::core::Db& db);
    void saveMessage(std::string_view message, std::int32_t code);
    bool proposalFrontierSettled() const;
    std::string_view savedError() const { return {saved_error.data(), saved_error_len}; }

    // --- directory and resources
    io::Runtime* io = nullptr;
    io::Fd dir;
    io::Fd lock_file;
    std::string db_path;

    // --- identity
    Identity identity;
    std::optional<JoinDescriptor> join_descriptor;
    roles::Capabilities capabilities;
    roles::Role product_role;
    std::array<std::uint32_t, max_members> members{};
    std::uint16_t member_count = 0;
    bool single = false;
    std::uint32_t leader_priority = 1;

    // --- storage
    std::optional<journal::Journal> journal;
    payload_store::PayloadStore store;
    std::optional<registry::Decided> decided_registry;
    trim::State trim_state{};
    std::uint64_t swept_trim_decision_slot = 0;
    std::uint64_t retention_slots = 0;
    std::uint64_t journal_cap_bytes = 0;
    std::uint64_t test_storage_delay_ms = 0;

    // --- consensus
    std::unique_ptr<LogNode> log;
    std::unique_ptr<Effects> effects;
    std::vector<Envelope> outbox;
    std::unique_ptr<std::array<Envelope, inbox_capacity>> inbox;
    std::size_t inbox_head = 0; // a ring: messages to self, stepped oldest first
    std::size_t inbox_count = 0;
    std::optional<PreDurableOutboxHook> pre_durable_outbox_hook;
    bool membership_change_pending = false;
    bool join_campaign_hold = false;

    // --- image
    sqlite::core::Db db;
    bool db_open = false;
    std::uint64_t mmap_size = 0;
    std::int64_t effective_mmap_size = 0;
    std::uint32_t page_size = 4096;
    guard::Guard guard;
    std::uint32_t captured_frames = 0;
    std::uint32_t committed_frames = 0;
    std::int64_t search_feature_version = 0;
    std::array<char, 32> sqlite_vec_version_buffer{};
    std::size_t sqlite_vec_version_len = 0;

    // --- applied state
    std::uint64_t applied_slot = 0;
    std::uint64_t durable_state_slot = 0;
    std::uint64_t durable_data_slot = 0;
    std::uint64_t last_data_slot = 0;
    U128 last_batch_id = 0;
    Hash last_chain{};
    Hash history_hash{};
    Hash history_hash_at_anchor{};
    std::array<RecentBatch, recent_count> recent_batches{};
    std::array<HistoryMark, recent_count> recent_history{};
    std::uint64_t anchor_generation = 0;
    __int128 last_anchor_ns = 0;
    std::uint64_t trim_ignored_count = 0;

    // --- write state
    std::optional<U128> capture_batch_id;
    bool live_transaction = false;
    std::array<std::uint8_t, 16> live_batch_id_bytes{};
    std::int64_t live_changes_base = 0;
    ExecResult last_append;
    std::int32_t saved_error_code = 0;
    std::array<char, saved_error_capacity> saved_error{};
    std::size_t saved_error_len = 0;
    bool fatal_storage_error = false;
    bool needs_resync = false;

  private:
    Node() = default;
    // Runs `fn` on the live connection, or on a temporary one over
    // "current.db"; NoDatabaseImage when there is neither.
    template <class F> auto withImage(F&& fn) -> decltype(fn(std::declval<sqlite::core::Db&>()));
    Result<bool> imageExists();
    Status openSteps(const OpenOptions& options);
    Status appendLateWrites(std::size_t already_written);
    Status queueMessages(std::span<const Envelope> messages, bool skip_accepts);
    Status stepInbox(bool& stepped);
    Status serveRanges();
    Status syncJournal();
    Status applyBatch(std::uint64_t slot, const command::TransactionBatch& batch);
    Status applyTrim(std::uint64_t slot, const command::TrimRecord& record);
    void advanceHistory(std::uint64_t slot, const Entry& entry, std::uint64_t configuration_id);
    Status fatal(Error error);
    void giveUpCapture();
};

// --- small files (node_files.cpp)

// The value of `key` in key-value text: the first line whose part before
// its first "=" is exactly the key; spaces and carriage returns trimmed.
std::optional<std::string_view> manifestValue(std::string_view text, std::string_view key);

// The exact text of "identity".
std::string identityText(const Identity& identity);
Status writeIdentity(io::Runtime& rt, const io::Fd& dir, const Identity& identity);
// CorruptIdentity or UnsupportedIdentityVersion.
Result<Identity> parseIdentity(std::string_view text);
// CorruptJoinDescriptor.
Result<JoinDescriptor> parseJoin(std::string_view text);
// The whole of a small file, or none when it does not exist. A file longer
// than `limit` is read only up to the limit.
Result<std::optional<std::string>> readSmallFile(io::Runtime& rt, const io::Fd& dir, const char* name,
                                                 std::size_t limit);

Status atomicWriteFile(io::Runtime& rt, const io::Fd& dir, const char* name,
                       std::span<const std::uint8_t> bytes);
Status durableDeleteFile(io::Runtime& rt, const io::Fd& dir, const char* name);

// The 32 lowercase hexadecimal digits of a 128-bit id, most significant first.
std::array<char, 32> idHex(U128 id);
// The 32 lowercase hexadecimal digits of the 16 bytes of a batch id, byte 0
// first (the batch id's little-endian bytes).
std::array<char, 32> batchIdHex(U128 id);

} // namespace quend::node
