// The database node: one member's data directory, replicated log and SQLite
// image, and the bookkeeping that keeps the three in step.
//
// The node is the host of its replicated log. After every call into the log
// it carries out the step's effects in the one order the log's gate allows
// (the simulation's model host follows the same order, and the two must
// change together): append the writes; when they need a barrier, hand the
// leader's accepts to the pre-durable hook and fsync the journal; confirm;
// apply the chosen entries (a chosen trim is stored before it is
// installed, and a batch reaches the image only after a sync of the
// journal that holds its commit); queue the other messages, stepping its
// own before it returns; raise the memory floor; serve requested ranges.
//
// Every write, the bootstrap of the internal tables included, runs inside
// "begin immediate" on the live connection; the frames its commit leaves in
// "current.db-wal" are read back, sealed into a payload file and a batch
// command on the hash chain, and proposed. The image is only ever what the
// journal's chosen batches make of it: whenever the live image may hold
// committed pages that will never be chosen, `needs_resync` is set and the
// next use rebuilds it from the applied anchor and the journal. A leader
// that is deposed while its own write awaits its slot can no longer know
// that write's fate, so it gives the capture up the same way.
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
//   node_read.cpp         read queries with limits, result arenas
//   node_budget.cpp       the step, time and stop budget of one run of client SQL
//   node_session.cpp      sessions: exactly-once writes
//   node_anchor.cpp       state anchors, trims, reclaim of journal and payloads
//   node_maintenance.cpp  backups, the integrity check, file digests
//   node_scratch.cpp      scratch copies of the image: their names, sweep, room
//   node_membership.cpp   voter replacements ("PENDING-OP"), finishing a change
//   node_transfer.cpp     state transfer: pinning, installing, fetched registries
#pragma once

#include <array>
#include <atomic>
#include <charconv>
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
#include "storage/applied_anchor.h"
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
// Pin files, in "consensus": each pin its own "transfer-pin-" + 16 hex
// digits + ".db"; "transfer-pin.db" is the one name earlier versions used,
// removed at open with every other leftover.
inline constexpr char transfer_pin_name[] = "transfer-pin.db";
inline constexpr char transfer_pin_prefix[] = "transfer-pin-";
inline constexpr char transfer_pin_suffix[] = ".db";
inline constexpr char transfer_install_name[] = ".transfer-install.db"; // in the data directory
inline constexpr char transfer_marker_name[] = ".transfer-install.anchor";
// Scratch copies of the image in the data directory: every name starts with
// one of these, and so do the files SQLite makes beside each ("-journal",
// "-wal", "-shm"). Open removes them all; nothing else is named so.
inline constexpr char remote_backup_prefix[] = ".remote-backup-"; // the server's streamed backup
inline constexpr char scan_copy_prefix[] = ".scan-copy-";         // + node id + ".db"
inline constexpr char content_hash_prefix[] = ".content-hash-";   // + node id + ".db"
// What a copy of the image must leave free on the data directory's own file
// system: room for the journal, payloads and WAL of the writes that go on
// while it is made, so that no copy can make a write fail for want of space.
inline constexpr std::uint64_t scratch_headroom_bytes = 64ull << 20;

// What bounds each statement of client SQL on a member, so that no client
// holds the caller's lock, the thread it runs on or the process's memory for
// long: every other client's request waits behind it. A local database sets
// none; its one caller owns the connection and its thread.
struct StatementBounds {
    // SQLite's length limit on every connection that runs client SQL: no
    // string, blob or row record may be larger. 0 keeps SQLite's 1e9.
    int max_value_bytes = 0;
    // Client SQL still running this long after it began (monotonic clock)
    // is interrupted; 0: never.
    std::uint64_t time_limit_ms = 0;
    // Client SQL is interrupted once this is set: the host's request to
    // stop, which the member could not otherwise act on while a statement
    // holds its lock.
    const std::atomic<bool>* stop = nullptr;

    bool stopping() const { return stop != nullptr && stop->load(); }
};

struct OpenOptions {
    std::optional<U128> database_id;
    std::string directory;
    std::vector<std::uint32_t> members;
    std::optional<std::vector<registry::NodeRecord>> registry_nodes;
    std::uint64_t test_storage_delay_ms = 0;
    // Tests: the long part of an anchor, "hash" and "integrity" waits for
    // the file "maintenance-release" in the data directory.
    bool test_maintenance_hold = false;
    // Tests: the free bytes every file system reports to the checks before
    // a copy of the image, in place of what it holds.
    std::optional<std::uint64_t> test_free_space_bytes;
    std::uint64_t mmap_size = 0;
    std::uint64_t retention_slots = 0;
    std::uint64_t journal_cap_bytes = 0;
    // A local handle's node: it anchors, trims and reclaims after a write
    // when an anchor falls due, as a member's pump does for a member.
    bool anchors_itself = false;
    std::uint32_t node_id = 1;
    std::uint32_t leader_priority = 1;
    roles::Role role = roles::Role::data_voter;
    StatementBounds statement_bounds;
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

struct ExecResult {
    std::int64_t changes = 0;
    std::uint64_t slot = 0;
    std::optional<std::int64_t> last_insert_rowid;
    bool replayed = false;
};

// ---- Read results and query limits (node_read.cpp)

// Column names and rows of cells; every byte they show lives in `arena`,
// released as a whole.
template <class C> struct ArenaResult {
    using Cell = C;
    using Row = std::span<const Cell>;
    Arena arena;
    std::span<const std::string_view> columns;
    std::span<const Row> rows;

    void deinit() {
        arena.release();
        columns = {};
        rows = {};
    }
};

// Typed cells.
using TypedResult = ArenaResult<prepared::Value>;
// The text form: a cell is none for SQL NULL.
using QueryResult = ArenaResult<std::optional<std::string_view>>;

// 0 means unlimited for each.
struct QueryLimits {
    std::size_t max_rows = 0;
    std::size_t max_bytes = 0;
    std::uint64_t max_vm_steps = 0;
};

// Why the progress callback interrupted a statement.
enum class Interruption : std::uint8_t { none, steps, time, stop };

// The budget of one statement, shared with the progress callback: steps in
// callbacks of 1000 virtual-machine instructions each (when counted), a
// deadline on `clock`'s monotonic time (0: none) and a stop request.
struct QueryProgress {
    std::uint64_t callbacks_remaining = 0;
    bool counts_steps = false;
    std::uint64_t deadline_ns = 0;
    io::Runtime* clock = nullptr;
    const std::atomic<bool>* stop = nullptr;
    Interruption cause = Interruption::none;
};

// The progress callback: non-zero (interrupt) once the stop is requested,
// the deadline has passed or the counted budget is spent, so a budget of n
// interrupts at the (n + 1)-th callback. Records the cause.
int queryProgress(void* context);

// Copies the column names and every row of `stmt` into `result`, counting
// bytes as the limits do (names by length, integers and reals 8, text and
// blobs by length, NULL 0); QueryRowLimit, QueryResultTooLarge, OutOfMemory
// or the step's error.
Status collectRows(sqlite::core::Stmt& stmt, TypedResult& result, const QueryLimits& limits);
// ---- end of read results

// The optional companion of a write: the rows of the last statement that
// had result columns, and the rowid of the last INSERT that changed rows.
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

// ---- Anchors, reclaim, backup and integrity (node_anchor.cpp, node_maintenance.cpp)
// What the integrity check found; a false flag names the part that failed.
struct IntegrityReport {
    bool sqlite_ok = false;
    bool chain_ok = false;
    bool payloads_ok = false;
    bool ok() const { return sqlite_ok && chain_ok && payloads_ok; }
};
// The caller's lock, handed to a scan that lets it go once its snapshot
// holds: `release` unlocks it, `reacquire` takes it again. A scan calls
// each at most once, `release` first; the caller knows from its own context
// whether it still holds the lock when the scan returns.
struct LockHandoff {
    void* context = nullptr;
    void (*release)(void* context) = nullptr;
    void (*reacquire)(void* context) = nullptr;
    bool offered() const { return release != nullptr; }
};
// ---- end of anchors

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
    // A connection over "current.db" for client SQL: the length limit of
    // the statement bounds, and the mmap size it got noted.
    Result<sqlite::core::Db> openClientConnection();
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
    // ---- Learner feed (node_learner.cpp)
    // Passes the chosen entries of `first` .. `first + count - 1` (count at
    // most max_feed_slots) to `fn` in slot order, never past the applied
    // slot: from the log's window, else from the journal's commit writes.
    // It stops at the first slot that neither holds. The journal is read
    // through its configuration boundary: an earlier configuration's commit
    // past its stop sign is never passed. A `first` at or below the
    // journal's trimmed-through slot that neither holds starts just above
    // that slot instead.
    static constexpr std::uint64_t max_feed_slots = 64;
    Status chosenEntries(std::uint64_t first, std::uint64_t count, void* ctx, journal::ServeFn fn);
    // Whether the window or the journal holds the chosen entry of `slot`
    // and, for a batch, its payload: whether a feed can send the slot.
    Result<bool> holdsChosen(std::uint64_t slot);
    // The configuration whose log chose `slot`, as far as this member
    // knows: a learner takes a slot only under that name.
    std::uint64_t chosenInConfiguration(std::uint64_t slot) const;
    // ---- end of learner feed
    void setPreDurableOutboxHook(PreDurableOutboxHook hook) { pre_durable_outbox_hook = hook; }
    Status restoreCoreOn(const DurableState& durable, std::uint64_t floor);
    Status continueOnConfiguration(std::uint64_t floor);
    Status continueOnConfigurationPreserving(std::uint64_t floor);
    Status adoptDecidedMembers();
    // ---- Campaign hold of a joining member (node_campaign.cpp)
    // Run every tick while the hold is on: once the first state is durable
    // "JOIN" is deleted crash-safely and forgotten; once a slot is applied
    // the hold is dropped and the log may campaign as the role allows.
    Status releaseCampaignHold();
    // ---- end of campaign hold

    // ---- Configuration boundary of the journal (node_effects.cpp)
    // At open, right after the journal is replayed into `durable`: names the
    // configuration of a journal that does not know it, and finishes a move
    // that the identity made but the journal did not (a crash between the
    // two), leaving in `durable` only what the new configuration keeps.
    Status settleJournalConfiguration(DurableState& durable);
    // ---- end of configuration boundary

    // --- applying (node_apply.cpp)
    Status applyChosen(std::uint64_t slot, const Entry& entry);
    // The payload of a batch, loaded by its hash and checked against it.
    Result<payload_store::Bytes> loadBatchPayload(const command::TransactionBatch& batch,
                                                  wal::PayloadView& view);
    // Loads a batch's payload and writes its pages into `image`.
    Status writeBatch(const io::Fd& image, const command::TransactionBatch& batch);
    // The applied chain and data slot move to a batch just applied.
    void noteBatchApplied(std::uint64_t slot, const command::TransactionBatch& batch);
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
    // A statement batch of the C interface: RoleCannotWrite, TransactionFinished,
    // EmptyTransaction; then it is marked finished and runs as one write.
    Result<ExecResult> execTransaction(prepared::Transaction& transaction);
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
    // Saves SQLite's last error on `db`; on the live connection, what the
    // guard refused in the internal scope takes its place, named.
    void saveErrorFrom(sqlite::core::Db& db);
    // After application SQL ran on the live connection: a schema object it
    // created or altered that names the reserved prefix (a table renamed
    // into it, a prefixed column, a foreign key, trigger or view naming a
    // system table) fails as the guard's refusals do (SqliteError, the
    // guard's text naming the object saved), for the caller to undo.
    Status refuseReservedNames();
    // Around each statement of application SQL on the live connection. While
    // the schema holds an application object on a virtual table's shadow
    // table (guard.shadow_hook), only a DROP may run; after a statement that
    // changed the schema, before the next one runs, such an object fails
    // the statement the same way, unless a DROP left it from before.
    Status beforeApplicationStatement(std::string_view sql);
    Status afterApplicationStatement(std::string_view sql);
    // Both as a statement run's hooks.
    sqlite::core::StatementHooks applicationStatementHooks();
    // Switches on `conn`'s defensive mode once the committed schema holds
    // no application object on a shadow table.
    Status defendShadowTables(sqlite::core::Db& conn);
    // After a write's commit is in, on the live connection: the schema's
    // shadow-table state taken as committed, the defence switched on when
    // the commit dropped the last object that kept it off, and the anchor
    // when one is due. Nothing here can undo the write.
    void afterCommit();
    void saveMessage(std::string_view message, std::int32_t code);
    // A write whose text went on after its first statement (MoreStatements)
    // answers as an SQL error, as such a read does: saves the text that
    // says so and gives SqliteError.
    Error moreStatementsRefused();
    // When the member's own bounds cut a statement short, saves what cut it
    // in place of SQLite's bare "interrupted"; a spent step budget, which
    // the read path names itself, and no cause leave the saved error alone.
    void saveInterruption(Interruption cause);
    bool proposalFrontierSettled() const;
    // A leader that applied a slot at or past its own proposal frontier: a
    // newer leader chose it, and a batch proposed there is never chosen.
    bool leaderOvertaken() const;
    // ---- Batches for the server's waiters (node_batches.cpp)
    // The batch this node proposed and has not applied yet.
    std::optional<U128> pendingBatchId() const { return capture_batch_id; }
    // The id of the batch applied at `slot`, while the ring of recent
    // batches still holds it.
    std::optional<U128> batchAtSlot(std::uint64_t slot) const;
    // The first slot a new leader proposes itself; the slots below it are
    // inherited.
    std::uint64_t leaderBase() const;
    // Remembers the batch chosen at `slot`, as each batch is applied.
    void noteRecentBatch(std::uint64_t slot, U128 batch_id);
    // Only the gate holder waits, and the pump looks at its slot after every
    // step that applies: 64 places leave ample room past it.
    static constexpr std::size_t recent_batch_count = 64;
    struct RecentBatch {
        U128 batch_id = 0;
        std::uint64_t slot = 0; // 0: empty, no batch is ever chosen at slot 0
    };
    // At slot mod 64; a place keeps the newest batch applied there.
    std::array<RecentBatch, recent_batch_count> recent_batches{};
    // ---- end of batches for the server's waiters
    // RecoveryRetentionExceeded when journal, payloads and the room kept for
    // the next write reach the admission cap; every write is checked.
    Status checkJournalCap() const;
    std::string_view savedError() const { return {saved_error.data(), saved_error_len}; }

    // ---- Reads (node_read.cpp)
    // One read-only statement over the image, every row at once; a statement
    // that would write is WriteInReadQuery. On the live connection in the
    // application scope, otherwise on a connection of its own that is
    // closed before returning; either way the progress callback is removed
    // and the scope restored on every path.
    Result<TypedResult> queryPreparedTypedWithLimits(std::string_view sql,
                                                     std::span<const prepared::Value> values,
                                                     const QueryLimits& limits);
    // The same rows as text (integers in decimal, reals as "%!.15g"); the
    // limits apply to the typed values.
    Result<QueryResult> queryPreparedWithLimits(std::string_view sql, std::span<const prepared::Value> values,
                                                const QueryLimits& limits);
    // ---- end of reads

    // ---- Sessions (node_session.cpp)
    struct SessionCheck {
        enum class Kind : std::uint8_t { execute = 0, replay = 1 };
        Kind kind = Kind::execute;
        ExecResult replay; // the stored result when kind is replay
    };
    Result<std::uint64_t> openSession();
    // execute, replay, or UnknownSession, ResultExpired, SequenceGap.
    Result<SessionCheck> checkSession(std::uint64_t session_id, std::uint64_t sequence);
    // Callers run checkSession first and call this only for execute.
    Result<ExecResult> execIdempotentStatements(std::span<const prepared::Statement> statements,
                                                std::uint64_t session_id, std::uint64_t sequence);
    // The session check, then the plain write carrying the session update;
    // a sequence already applied returns its stored result, replayed.
    Result<ExecResult> execIdempotent(const char* sql, std::uint64_t session_id, std::uint64_t sequence);
    Result<ExecResult> execIdempotentPrepared(const prepared::Statement& statement, std::uint64_t session_id,
                                              std::uint64_t sequence);
    Result<ExecResult> execIdempotentPreparedBatch(std::string_view sql,
                                                   std::span<const std::vector<prepared::Value>> rows,
                                                   std::uint64_t session_id, std::uint64_t sequence);
    // changes is the number of sessions deleted.
    Result<ExecResult> expireSessions(std::uint64_t retain);
    // ---- end of sessions

    // ---- Interactive transactions and statement description (node_interactive.cpp, node_statement.cpp)
    // A transaction an application drives statement by statement on the live
    // connection of a lone member, sealed at commit into exactly one batch.
    // While it is open every other write is TransactionOpen and reads see its
    // uncommitted rows. Savepoints are named "qd_sp_" + index.
    Status beginLive();
    // One statement in the application scope. The outcome's changes come
    // from the connection's total change count; last_insert_rowid is set
    // only for an INSERT that changed rows. Rows of a statement with result
    // columns go to capture.returning. A failed statement changes nothing
    // (it runs inside a savepoint of its own); a failure that ended SQLite's
    // transaction ends this one.
    Result<ExecResult> liveExec(const prepared::Statement& statement, WriteCapture& capture);
    Status liveSavepoint(std::uint32_t index);
    Status liveReleaseSavepoint(std::uint32_t index);
    Status liveRollbackToSavepoint(std::uint32_t index);
    // The transaction's change count. Past its first checks the transaction
    // is over, whatever the outcome; LogSealed leaves it open.
    Result<std::int64_t> commitLive();
    // A failed rollback marks the image for a rebuild.
    Status rollbackLive();

    // What preparing a statement tells without running it, on a read lease.
    struct StatementInfo {
        std::uint32_t parameter_count = 0;
        std::uint32_t column_count = 0;
        bool read_only = false;
        bool has_tail = false; // more than blanks and semicolons after the first statement
    };
    // A parameter's name with its prefix character, cut to 256 bytes; empty
    // for a nameless parameter.
    struct ParameterName {
        std::array<char, 256> bytes{};
        std::size_t length = 0;
        std::string_view text() const { return {bytes.data(), length}; }
    };
    Result<StatementInfo> statementInfo(std::string_view sql);
    // `index` counts from 1; 0 or above the count is ParameterCountMismatch.
    Result<ParameterName> statementParameterName(std::string_view sql, std::uint32_t index);
    // ---- end of interactive transactions and statement description

    // ---- Anchors, reclaim, backup and integrity (node_anchor.cpp, node_maintenance.cpp)
    // Makes the image durable at the applied slot (checkpoint, fsync,
    // applied anchor); a lone voter then trims through it and reclaims.
    // Succeeds without an anchor while no batch has been applied. A running
    // preparation is waited for first.
    Status createStateAnchor();

    // When an anchor falls due of its own accord (node_anchor_due.cpp), for
    // a member's pump and a local handle alike: the first batch applied
    // without an anchor, `anchor_slot_distance` slots or `anchor_interval_ns`
    // since the last one (the clock starts at the first look), or a WAL
    // over `anchor_wal_bytes` (counted from the live connection's commits,
    // read from the file only before its first). Never on a node that keeps
    // no image or with no batch applied since the last anchor.
    static constexpr std::uint64_t anchor_slot_distance = 10000;
    static constexpr std::uint64_t anchor_interval_ns = 30'000'000'000ull;
    static constexpr std::uint64_t anchor_wal_bytes = 67108863;
    Result<bool> anchorDue();
    // After a write on a node that anchors itself, outside any transaction:
    // the anchor (with its trim and reclaim) when one is due. The write
    // stands whatever happens here; an anchor that failed the node shows in
    // the next call, and any other failure is tried again after the next
    // write.
    void anchorIfDue();

    // The long part of an anchor, run without the caller's lock: the WAL
    // written back, then its frames of applied slots copied into
    // "current.db" by a passive checkpoint on a connection of the node's
    // own, which a reader holding the applied snapshot keeps from copying
    // any later frame, and the image written back. The anchor taken
    // afterwards under the lock copies and syncs only what came since.
    struct AnchorPreparation {
        io::Fd image;
        std::optional<io::Fd> wal;
        sqlite::core::Db reader; // holds the snapshot the copy stops at
        sqlite::core::Db copier;
        std::uint32_t copied_frames = 0;
        Status outcome = okStatus(); // under side.mutex, set with `done`
        bool done = false;           // under side.mutex
    };
    // Under the lock. False when no preparation is to run now (what would
    // refuse or skip an anchor, or a transfer pin copying the image); the
    // journal is synced first, so that the image never holds a page of a
    // slot whose commit a power cut could take away.
    Result<bool> beginAnchorPreparation(AnchorPreparation& p);
    // Without the lock, on the caller's thread; touches only `p`, the I/O
    // runtime and the side connections. A connection it cannot open or a
    // busy WAL only leave more to the anchor; a failed write or sync of
    // either file is kept in `p.outcome`.
    void runAnchorPreparation(AnchorPreparation& p);
    // Under the lock, once run returned: the bytes of WAL the anchor would
    // still copy. A failed write or sync of the preparation fails the node
    // (StorageFailed from then on), as any failed sync of its files does:
    // the image may lack pages a later sync would not report missing.
    Result<std::uint64_t> finishAnchorPreparation(AnchorPreparation& p);
    // Under the lock: waits until a running preparation returned, and fails
    // the node as finishing it would when it failed.
    Status awaitAnchorPreparation();
    AnchorPreparation* preparing_anchor = nullptr;
    // Proposes a trim through the log unless one reaching as far is adopted
    // or a proposal of this node is still unapplied.
    Status proposeTrim(const trim::Candidate& candidate);
    // Drops whole journal segments and unreferenced payload files at or
    // below the floor that the trim, the anchor, retention and leases allow.
    Status reclaim();
    // Problems are flags of the report; only StorageFailed, a failed resync
    // and NoSpaceLeft (no room for the copy of the image, ensureRoom) are
    // errors. With a handoff, the image is checked without the lock (on a
    // snapshot, or on a copy without the live connection), and so are the
    // payloads.
    Result<IntegrityReport> integrityCheck(LockHandoff handoff = {});
    // A complete copy of the image at `target`; SQLite refuses a target that
    // already holds data. The message of a SQLite failure is saved. Refused
    // with NoSpaceLeft when the target's file system lacks the room
    // (ensureRoom, naming `purpose`); a failure leaves nothing it made: the
    // target it created is deleted, an empty one it was given emptied again,
    // and SQLite's files beside it deleted.
    Status backup(std::string_view target, const char* purpose = "backup");
    // ---- Content hash (node_content_hash.cpp)
    // The SHA-256 of a fresh backup of the image, taken into the scratch
    // file ".content-hash-" + node id + ".db" beside "current.db", which is
    // deleted before (a crash's leftover) and after. With a handoff and a
    // live connection, the copy runs on a snapshot of the image as the lock
    // left it, and the lock is released once the snapshot holds; without
    // the live connection, on a copy of the image taken under the lock. One
    // call at a time: the scratch files are one per node.
    Result<Hash> contentHash(LockHandoff handoff = {});
    // The copy of contentHash on a side connection, into `path`.
    Status snapshotCopy(const std::string& path, LockHandoff handoff);
    // ---- end of content hash
    // ---- Scan copies (node_scan_copy.cpp)
    // Whether a scan that may let the lock go needs a copy of the image
    // first: without the live connection the image changes by direct
    // applies, outside SQLite.
    bool scansCopyTheImage() const;
    // Under the lock: a copy of "current.db" as it stands, by path, for a
    // scan to read without the lock. removeScanCopy deletes it and the
    // files SQLite made beside it (and a crash's leftover); cannot fail.
    Result<std::string> copyImageForScan();
    void removeScanCopy();
    // ---- end of scan copies
    // ---- Scratch copies (node_scratch.cpp)
    // "current.db" and its WAL: what a copy of the image may take, at most.
    Result<std::uint64_t> imageBytes();
    // The size of the file `name` in the data directory; 0 when it is not there.
    Result<std::uint64_t> bytesIfPresent(const char* name);
    // Under the lock: NoSpaceLeft, with the text "not enough free space for
    // <purpose> in <directory>: needs N bytes, M free" saved, unless the file
    // system holding `at` (the directory `at_path`) has room for
    // `image_copies` copies of the image (imageBytes each), and
    // scratch_headroom_bytes more when it is the data directory's.
    Status ensureRoom(const char* purpose, const io::Fd& at, const std::string& at_path,
                      std::uint64_t image_copies);
    // The data directory's path, as "current.db"'s directory part.
    std::string directoryPath() const;
    // ---- end of scratch copies
    // Tests: with test_maintenance_hold, creates "maintenance-held" in the
    // data directory and waits (at most 120 s) for "maintenance-release".
    void holdForTest();
    // Connections of the node's own over the image that run without the
    // caller's lock. Opened only while the live connection is open (the
    // image then changes only through SQLite); closing the live connection
    // interrupts them and waits until they are closed, since everything
    // that follows may rewrite the image or delete its WAL under them.
    struct SideConnections {
        static constexpr std::size_t capacity = 4;
        io::Mutex mutex;
        io::Condition changed;
        std::array<sqlite3*, capacity> open{};
        std::size_t count = 0;
    };
    SideConnections side;
    // Under the lock, with the live connection open. SqliteBusy when all
    // places are taken.
    Result<sqlite::core::Db> openSideConnection();
    // From any thread.
    void closeSideConnection(sqlite::core::Db& conn);
    // Under the lock.
    void settleSideConnections();
    // Whether a side connection is open: a scan's snapshot keeps a TRUNCATE
    // checkpoint from emptying the WAL.
    bool sideConnectionsOpen();
    // ---- end of anchors

    // ---- Pending membership operations (node_membership.cpp)
    enum class PendingOperationPhase : std::uint8_t { prepared = 0, proposed = 1 };

    // The voter replacement recorded in "PENDING-OP".
    struct PendingOperation {
        std::uint64_t operation_id = 0;
        std::uint64_t expected_configuration_id = 0;
        std::uint32_t old_node_id = 0;
        std::uint32_t new_node_id = 0;
        std::array<char, registry::max_endpoint> endpoint{};
        std::uint8_t endpoint_len = 0;
        PendingOperationPhase phase = PendingOperationPhase::prepared;

        std::string_view endpointText() const { return {endpoint.data(), endpoint_len}; }
        // A view of the operation; it lives as long as this record.
        registry::ReplacementRequest request() const;
        bool matches(const registry::ReplacementRequest& request) const;
    };

    // A chosen change whose identity already names the new configuration:
    // a repeat after a failure resumes at `next` (the log core may already
    // have moved on and no longer holds the stop sign).
    struct MembershipCompletion {
        enum class Step : std::uint8_t { adopt_members, restart_log, take_anchor, clear_operation };
        std::uint64_t configuration_id = 0;
        std::uint64_t stop_slot = 0;
        std::optional<std::uint64_t> operation_id;
        Step next = Step::adopt_members;
    };

    // None when there is no file; CorruptPendingOperation.
    Result<std::optional<PendingOperation>> pendingOperation();
    // InvalidEndpoint before anything is written.
    Status persistPendingOperation(const registry::ReplacementRequest& request, PendingOperationPhase phase);
    Status clearPendingOperation();
    Status reconcilePendingOperation();
    Status prepareReplacement(const registry::ReplacementRequest& request);
    Status completeMembershipChange();
    static Result<registry::Decided> reconstructNextRegistry(const registry::Decided& decided,
                                                             std::uint64_t configuration_id,
                                                             const registry::StopMetadata& metadata);
    std::optional<MembershipCompletion> membership_completion;
    // The configuration the last change this member made ended, and its
    // stop sign's slot: the slots up to it were chosen in that
    // configuration. Kept in "ENDED-CONFIG", read at open.
    struct EndedConfiguration {
        std::uint64_t configuration_id = 0;
        std::uint64_t stop_slot = 0;
    };
    std::optional<EndedConfiguration> ended_configuration;
    Status persistEndedConfiguration(const EndedConfiguration& ended);
    // A missing or unreadable file leaves none; never fails the open.
    Status loadEndedConfiguration();
    // ---- end of pending membership operations

    // ---- State transfer (node_transfer.cpp)
    // The serving side: the image copied once into a pin file of its own in
    // "consensus" at the newest applied anchor, streamed from there while
    // the database moves on. The file is deleted when the pin ends; leftovers
    // of a crash are removed at open.
    //
    // The copy may run without the caller's lock, piece by piece: while it
    // runs the pin is `copying`, and everything that writes "current.db"
    // first saves into every copying pin the pinned pages it is about to
    // change (a batch, a checkpoint's WAL frames, a rebuild: the whole rest).
    // `copied` marks the pages already in the pin file. Several pins may
    // copy at once, each from its own anchor.
    //
    // A pin is not copied or moved (the node lists it by address while it
    // is open) and ends itself when destroyed; it begins, copies, ends and
    // is destroyed under the lock that guards the node, and the node's
    // close ends what is left.
    struct TransferPin {
        Node* node = nullptr;
        applied_anchor::Anchor anchor{};
        std::uint64_t size = 0;
        io::Fd file;
        Hash image_sha256{};
        io::Fd image; // "current.db" as pinned, while the copy runs
        std::vector<bool> copied;
        std::optional<Error> copy_error;
        bool copying = false;
        std::array<char, 40> file_name{}; // NUL-terminated, in "consensus"

        TransferPin() = default;
        TransferPin(const TransferPin&) = delete;
        TransferPin& operator=(const TransferPin&) = delete;
        ~TransferPin() { close(); }
        // Closes and deletes the pin file; cannot fail.
        void close();
    };
    // What the receiving side installs: the values of the transfer's header.
    struct TransferredImage {
        std::uint64_t configuration_id = 0;
        std::uint64_t anchor_slot = 0;
        Hash history_hash{};
        std::uint64_t db_size = 0;
        Hash image_sha256{};
        std::uint32_t page_size = 0;
        std::uint64_t last_data_slot = 0;
        U128 last_batch_id = 0;
        Hash last_chain{};
    };
    struct HistoryMark {
        std::uint64_t slot = 0; // 0: empty
        Hash hash{};
    };
    static constexpr std::size_t recent_history_count = 64;
    // A state anchor, then the anchor's image copied in 64 KiB pieces into a
    // fresh pin file with its SHA-256. StateUnavailable without an anchor;
    // on any error the pin is closed and its file gone.
    Status pinTransferImage(TransferPin& pin);
    // The same pin in steps, so that the copy can run without the caller's
    // lock: begin (a state anchor, the files; a pin still open is closed
    // first), then each piece read from `pin.image` at `offset` is stored
    // under the lock (pages saved meanwhile are kept), then finish (what is
    // left, under the lock) and the digest (without it: the pin file no
    // longer changes). An error of finish closes the pin; after one of the
    // others the caller closes it.
    Status beginTransferPin(TransferPin& pin);
    Status storeTransferPiece(TransferPin& pin, std::uint64_t offset, std::span<const std::uint8_t> bytes);
    Status finishTransferPin(TransferPin& pin);
    Status digestTransferPin(TransferPin& pin);
    // Whether a pin is copying: something that writes "current.db" must save
    // the pinned pages first.
    bool pinCopying() const;
    // Before "current.db" changes, for every copying pin: saves the pinned
    // pages a batch overwrites or cuts off; the pages a checkpoint of the
    // WAL as it is now writes or cuts off (the WAL must not gain frames
    // until the checkpoint has begun); or, for a change of the whole image,
    // the whole rest of the copy. A failure ends that pin's copy, never the
    // write.
    void savePinnedPages(const wal::PayloadView& batch);
    void savePinnedWalPages();
    void settlePinCopy();
    // Every open pin, copying or not, and the number of the next pin file.
    std::vector<TransferPin*> transfer_pins;
    std::uint64_t next_pin_number = 1;
    // At open: deletes the pin files a crash left; one that cannot be
    // deleted costs only space.
    void removeStalePins();
    // Installs ".transfer-install.db" in place of "current.db" at the
    // image's anchor. Refusals, in order, before anything changes:
    // StorageFailed, RoleCannotWrite, ConfigurationMismatch, StaleTransfer,
    // TransactionOpen, TransferDigestMismatch. The rename is the one point
    // after which the new image is the database; a failure past it fails the
    // node's storage.
    Status installTransferredState(const TransferredImage& image);
    // The history hash known for `slot`: a recent mark, the anchor's, or
    // the adopted trim's; none otherwise.
    std::optional<Hash> historyHashAt(std::uint64_t slot) const;
    // At open, before the image is built: finishes or drops an install that
    // a crash interrupted (see node_transfer.cpp).
    Status settleTransferInstall();
    Status noteTransferredAnchor(const applied_anchor::Anchor& anchor);
    // The anchor an install publishes for `image`, one generation on.
    applied_anchor::Anchor transferredAnchor(const TransferredImage& image) const;
    // Installs a fetched registry blob file for the join descriptor's
    // configuration and moves the node onto it; RegistryMismatch for a
    // blob that is not exactly the descriptor's registry of this database.
    Status installFetchedRegistry(std::span<const std::uint8_t> blob_file);
    // ---- end of state transfer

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
    bool test_maintenance_hold = false;
    std::optional<std::uint64_t> test_free_space_bytes;
    bool anchors_itself = false;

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
    // The WAL header's salts when captured_frames was last counted: new
    // ones mean SQLite started the log over since.
    std::array<std::uint8_t, 8> captured_salts{};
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
    // At slot mod 64: the history hash after each slot applied.
    std::array<HistoryMark, recent_history_count> recent_history{};
    std::uint64_t anchor_generation = 0;
    __int128 last_anchor_ns = 0;
    std::uint64_t trim_ignored_count = 0;

    // --- write state
    std::optional<U128> capture_batch_id;
    bool live_transaction = false;
    U128 live_batch_id = 0;
    std::int64_t live_changes_base = 0;
    ExecResult last_append;
    std::int32_t saved_error_code = 0;
    std::array<char, saved_error_capacity> saved_error{};
    std::size_t saved_error_len = 0;
    bool fatal_storage_error = false;
    bool needs_resync = false;

    // ---- Reads: the budget of the running read or client write, never
    // left behind on a connection after the statement returns.
    QueryProgress query_progress;
    StatementBounds statement_bounds;
    // ---- end of reads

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
    // Syncs the journal when it holds unsynced writes, before the image
    // takes pages that only those writes can rebuild: a power cut may keep
    // the image's pages, and the next open rebuilds on them from the
    // commits the journal kept, which must reach every slot they hold.
    Status syncBeforeImageWrite();
    Status applyBatch(std::uint64_t slot, const command::TransactionBatch& batch);
    Status applyTrim(std::uint64_t slot, const command::TrimRecord& record);
    void advanceHistory(std::uint64_t slot, const Entry& entry, std::uint64_t configuration_id);
    Status fatal(Error error);
    void giveUpCapture();
    // A deposed leader's own write awaiting its slot is given up.
    void settleDeposedCapture();
};

// --- small files (node_files.cpp)

// The value of `key` in key-value text: the first line whose part before
// its first "=" is exactly the key; spaces and carriage returns trimmed.
std::optional<std::string_view> manifestValue(std::string_view text, std::string_view key);
// A decimal value of the small files: digits only (no sign, no spaces), in
// range for T; none otherwise.
template <class T> std::optional<T> parseDecimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The exact text of "identity".
std::string identityText(const Identity& identity);
Status writeIdentity(io::Runtime& rt, const io::Fd& dir, const Identity& identity);
// CorruptIdentity or UnsupportedIdentityVersion.
Result<Identity> parseIdentity(std::string_view text);
// CorruptJoinDescriptor.
Result<JoinDescriptor> parseJoin(std::string_view text);
// The whole of a small file, or none when it does not exist. A file longer
// than `limit` is `too_long`: the node never writes one.
Result<std::optional<std::string>> readSmallFile(io::Runtime& rt, const io::Fd& dir, const char* name,
                                                 std::size_t limit, Error too_long);

Status atomicWriteFile(io::Runtime& rt, const io::Fd& dir, const char* name,
                       std::span<const std::uint8_t> bytes);
Status durableDeleteFile(io::Runtime& rt, const io::Fd& dir, const char* name);

// A fresh 128-bit id from the secure random source, its 16 bytes read
// little-endian.
Result<U128> randomId();
// The 32 lowercase hexadecimal digits of a 128-bit id, most significant first.
std::array<char, 32> idHex(U128 id);
// The 32 lowercase hexadecimal digits of the 16 bytes of a batch id, byte 0
// first (the batch id's little-endian bytes).
std::array<char, 32> batchIdHex(U128 id);

// ---- Statement budgets (node_budget.cpp)
// The budget of one run of client SQL on `conn`, for as long as it lives:
// `max_vm_steps` (0: none) and the node's statement bounds. The callback is
// removed by `end` or the destructor, on every path, so that no budget
// outlives its statement on a connection that other clients share.
class StatementBudget {
  public:
    StatementBudget(Node& node, sqlite::core::Db& conn, std::uint64_t max_vm_steps);
    ~StatementBudget() { end(); }
    StatementBudget(const StatementBudget&) = delete;
    StatementBudget& operator=(const StatementBudget&) = delete;

    // Removes the callback (once); gives why it interrupted, if it did.
    Interruption end();

  private:
    Node& node_;
    sqlite::core::Db* conn_ = nullptr;
};

// ---- end of statement budgets

// ---- Anchors, reclaim, backup and integrity (node_maintenance.cpp)
// The SHA-256 of a file's bytes, read from offset 0 in chunks of 64 KiB.
Result<Hash> fileSha256(io::Runtime& rt, const io::Fd& directory, const char* name);
// Opens a read transaction on `conn` that holds the image as it is now
// until the connection ends it or closes.
Status beginReadSnapshot(sqlite::core::Db& conn);
// ---- end of anchors

// ---- Scratch copies (node_scratch.cpp)
// Deletes `name` in `dir` (none: the current directory) and the files
// SQLite makes beside it; a file that is not there is no failure.
void removeScratch(io::Runtime& rt, const io::Fd* dir, const std::string& name);
// At open, under "LOCK": deletes every scratch copy a crash left in the data
// directory (names of the scratch prefixes).
Status sweepScratch(io::Runtime& rt, const io::Fd& dir);
// "vacuum into" `path` on `conn`: a copy of its database in one statement.
// A write the disk had no room for is NoSpaceLeft, not an SQL error.
Status vacuumInto(sqlite::core::Db& conn, std::string_view path);
// ---- end of scratch copies

} // namespace quend::node
