// Writes: one transaction on the live connection, captured from the WAL,
// sealed into a payload and a batch on the hash chain, and proposed.
//
// A write runs inside "begin immediate"; after its commit the frames that
// the commit appended to "current.db-wal" (located by the frame counter the
// WAL hook keeps, never by scanning, and from frame 0 when the header's salts
// say SQLite started the log over since the last capture) are read back and
// packed, in WAL order, into the payload every member applies. From the
// commit on, a failure leaves committed pages in the image that may never be
// chosen: the node then forgets its capture and sets needs_resync, so the
// next use rebuilds the image from the journal. The image never holds a row
// the log lacks.
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "base/saturating.h"
#include "node/node.h"
#include "platform/failpoint.h"
#include "platform/random.h"
#include "sqlite/sql_text.h"
#include "sqlite/wal_file.h"
#include "storage/chain.h"

namespace quend::node {

namespace {

constexpr std::size_t wal_header_size = sqlite::wal_file::header_size;

// What a write answers when its text goes on after its first statement:
// several statements run as one write through the script functions.
constexpr std::string_view more_statements_write_message =
    "a write runs one statement: the text holds more after its first statement; run several with "
    "exec_script (quendalog_exec)";
constexpr std::size_t wal_frame_header_size = sqlite::wal_file::frame_header_size;
using sqlite::wal_file::bigEndian32;

// Reads exactly out.size() bytes; a file that ends first is a torn WAL.
Status readExactly(io::Runtime& rt, const io::Fd& f, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < out.size()) {
        const std::size_t n = QD_TRY_VALUE(rt.readAt(f, out.subspan(got), offset + got));
        if (n == 0) return Error::TornWal;
        got += n;
    }
    return okStatus();
}

bool scalarMatches(const sqlite::core::Stmt& stmt, const prepared::Value& expected) {
    if (stmt.columnCount() != 1) return false;
    using Tag = prepared::Value::Tag;
    using Type = sqlite::core::ColumnType;
    const Type type = stmt.columnValueType(0);
    switch (expected.tag) {
    case Tag::null_value:
        return type == Type::null;
    case Tag::integer:
        return type == Type::integer && stmt.columnInt64(0) == expected.integer;
    case Tag::real:
        return type == Type::real && stmt.columnDouble(0) == expected.real;
    case Tag::text: {
        if (type != Type::text) return false;
        const std::string_view got = stmt.columnText(0);
        return got == expected.text();
    }
    case Tag::blob: {
        if (type != Type::blob) return false;
        const auto got = stmt.columnBlob(0);
        return got.size() == expected.bytes.size() &&
               (got.empty() || std::memcmp(got.data(), expected.bytes.data(), got.size()) == 0);
    }
    }
    return false;
}

// The session row and the batch id, inside the transaction, then the commit.
// None of them deletes a row or changes a key, so no foreign-key action of
// the application ever has cause to run here; the guard refuses any that
// would.
Status commitWithBookkeeping(sqlite::core::Db& db, U128 batch_id, std::int64_t changes,
                             std::optional<Node::SessionUpdate> session) {
    if (session) {
        QD_TRY(db.exec("update __quend_meta set value = cast(value as integer) + 1 where key = 'write_seq'"));
        auto stmt = QD_TRY_VALUE(db.prepare(
            "update __quend_sessions set next_sequence = ?1, last_sequence = ?2, last_changes = ?3, "
            "last_activity_slot = (select cast(value as integer) from __quend_meta where key = 'write_seq') "
            "where id = ?4"));
        QD_TRY(stmt.bindInt64(1, std::int64_t(session->sequence + 1)));
        QD_TRY(stmt.bindInt64(2, std::int64_t(session->sequence)));
        QD_TRY(stmt.bindInt64(3, changes));
        QD_TRY(stmt.bindInt64(4, std::int64_t(session->session_id)));
        while (QD_TRY_VALUE(stmt.step()) == sqlite::core::StepOutcome::row) {
        }
    }
    {
        const auto hex = batchIdHex(batch_id);
        auto stmt = QD_TRY_VALUE(db.prepare("insert into __quend_meta(key, value) values ('batch_id', ?1) "
                                            "on conflict(key) do update set value = excluded.value"));
        QD_TRY(stmt.bindText(1, std::string_view(hex.data(), hex.size())));
        while (QD_TRY_VALUE(stmt.step()) == sqlite::core::StepOutcome::row) {
        }
    }
    return db.exec("commit");
}

} // namespace

Result<U128> randomId() {
    std::array<std::uint8_t, 16> bytes;
    QD_TRY(random::fill(bytes));
    return types::ReadCursor(bytes).int_<U128>();
}

Status Node::checkJournalCap() const {
    if (journal_cap_bytes == 0) return okStatus();
    const std::uint64_t total = addSaturating(
        addSaturating(journal->stats().journal_bytes, store.retained_bytes), admission_reserve_bytes);
    if (total >= journal_cap_bytes) return Error::RecoveryRetentionExceeded;
    return okStatus();
}

bool Node::proposalFrontierSettled() const { return applied_slot + 1 >= log->proposalFrontier(); }

bool Node::leaderOvertaken() const { return log->core.isLeader() && log->proposalFrontier() <= applied_slot; }

void Node::saveMessage(std::string_view message, std::int32_t code) {
    saved_error_len = std::min(message.size(), saved_error.size());
    std::memcpy(saved_error.data(), message.data(), saved_error_len);
    saved_error_code = code;
}

Error Node::moreStatementsRefused() {
    saveMessage(more_statements_write_message, SQLITE_ERROR);
    return Error::SqliteError;
}

void Node::saveErrorFrom(sqlite::core::Db& conn) {
    // SQLite's own text, "not authorized", would not say what to remove.
    if (&conn == &db && !guard.internal_refusal.empty()) {
        saveMessage(guard.internal_refusal, SQLITE_AUTH);
        return;
    }
    if (&conn == &db && conn.extendedErrcode() == SQLITE_AUTH && !guard.application_refusal.empty()) {
        saveMessage(guard.application_refusal, SQLITE_AUTH);
        return;
    }
    const char* message = conn.errmsg();
    saveMessage(message ? std::string_view(message) : std::string_view(), conn.extendedErrcode());
}

Status Node::refuseReservedNames() {
    const std::string refusal = QD_TRY_VALUE(guard::reservedNameCreated(db, guard));
    if (refusal.empty()) return okStatus();
    // As the authorizer refuses every other use of the prefix.
    saveMessage(refusal, SQLITE_AUTH);
    return Error::SqliteError;
}

Status Node::beforeApplicationStatement(std::string_view sql) {
    // The system's own statements never touch a virtual table.
    if (guard.scope != guard::Scope::application) return okStatus();
    if (guard.shadow_hook.empty() || sql_text::isDrop(sql)) return okStatus();
    saveMessage(guard.shadow_hook + "; until it is dropped, only DROP statements run", SQLITE_AUTH);
    return Error::SqliteError;
}

Status Node::afterApplicationStatement(std::string_view sql) {
    if (guard.scope != guard::Scope::application) return okStatus();
    std::string found = QD_TRY_VALUE(guard::shadowTableHook(db, guard));
    // A DROP creates nothing: what it leaves stood before it.
    if (!found.empty() && !sql_text::isDrop(sql)) {
        saveMessage(found, SQLITE_AUTH);
        return Error::SqliteError;
    }
    guard.shadow_hook = std::move(found);
    return okStatus();
}

sqlite::core::StatementHooks Node::applicationStatementHooks() {
    return {this,
            [](void* node, std::string_view sql) {
                return static_cast<Node*>(node)->beforeApplicationStatement(sql);
            },
            [](void* node, std::string_view sql) {
                return static_cast<Node*>(node)->afterApplicationStatement(sql);
            }};
}

void Node::giveUpCapture() {
    capture_batch_id.reset();
    needs_resync = true;
}

// --------------------------------------------------------------- entry points

Result<ExecResult> Node::exec(const char* sql) {
    if (!capabilities.serves_writes) return Error::RoleCannotWrite;
    return writeRequest(guard::Scope::application, WriteRequest::ofRaw(sql), std::nullopt, nullptr);
}

Result<ExecResult> Node::execPrepared(const prepared::Statement& statement) {
    if (!capabilities.serves_writes) return Error::RoleCannotWrite;
    return writeRequest(guard::Scope::application, WriteRequest::ofPrepared({&statement, 1}), std::nullopt,
                        nullptr);
}

Result<ExecResult> Node::execPreparedResult(const prepared::Statement& statement, WriteCapture& capture) {
    if (!capabilities.serves_writes) return Error::RoleCannotWrite;
    return writeRequest(guard::Scope::application, WriteRequest::ofPrepared({&statement, 1}), std::nullopt,
                        &capture);
}

Result<ExecResult> Node::execPreparedBatch(std::string_view sql,
                                           std::span<const std::vector<prepared::Value>> rows) {
    if (!capabilities.serves_writes) return Error::RoleCannotWrite;
    if (rows.empty()) return Error::EmptyTransaction;
    std::vector<prepared::Statement> statements;
    statements.reserve(rows.size());
    for (const auto& row : rows)
        statements.push_back(prepared::Statement{sql, row});
    return writeRequest(guard::Scope::application, WriteRequest::ofPrepared(statements), std::nullopt,
                        nullptr);
}

Result<ExecResult> Node::execTransaction(prepared::Transaction& transaction) {
    if (!capabilities.serves_writes) return Error::RoleCannotWrite;
    if (transaction.finished) return Error::TransactionFinished;
    if (transaction.count == 0) return Error::EmptyTransaction;
    // Finished before anything runs, so a failed commit is never retried
    // by accident.
    transaction.finished = true;
    return writeRequest(guard::Scope::application, WriteRequest::ofPrepared(transaction.queued()),
                        std::nullopt, nullptr);
}

Result<ExecResult> Node::writeTransaction(guard::Scope scope, const char* sql,
                                          std::optional<SessionUpdate> session) {
    return writeRequest(scope, WriteRequest::ofRaw(sql), session, nullptr);
}

Result<ExecResult> Node::writePreparedTransaction(guard::Scope scope,
                                                  std::span<const prepared::Statement> statements,
                                                  WriteCapture* capture,
                                                  std::optional<SessionUpdate> session) {
    return writeRequest(scope, WriteRequest::ofPrepared(statements), session, capture);
}

// --------------------------------------------------------------- the write

Result<ExecResult> Node::writeRequest(guard::Scope scope, const WriteRequest& request,
                                      std::optional<SessionUpdate> session, WriteCapture* capture) {
    if (fatal_storage_error) return Error::StorageFailed;
    QD_TRY(checkJournalCap());
    if (needs_resync) QD_TRY(resyncImage());
    if (membership_change_pending || log->stop_sign || log->stop_pending) return Error::LogSealed;
    if (log->core.isLeader() && !proposalFrontierSettled()) return Error::LeaderNotReady;
    if (leaderOvertaken()) return Error::NotLeader;
    if (!capabilities.serves_writes) return Error::RoleCannotWrite;
    if (!db_open) QD_TRY(openLiveDatabase());
    if (capture_batch_id) return Error::WriteInFlight;
    if (live_transaction) return Error::TransactionOpen;

    const U128 batch_id = QD_TRY_VALUE(randomId());

    QD_TRY(db.exec("begin immediate"));
    const std::int64_t changes_before = db.totalChanges64();
    saved_error_len = 0;
    guard.enter(scope);
    guard.shadow_hook = guard.committed_shadow_hook;
    // The system's own SQL may delete a row of its tables; an application's
    // foreign-key action must not ride along.
    if (scope == guard::Scope::internal) {
        auto reached = guard::foreignKeyIntoSystemTable(db, guard);
        if (!reached.ok() || reached.value()) {
            if (reached.ok()) saveMessage(guard.internal_refusal, SQLITE_AUTH);
            (void)db.exec("rollback");
            return reached.ok() ? Error::SqliteError : reached.error();
        }
    }

    // Only client SQL is bounded; the system's own statements, the
    // bookkeeping and the commit below included, run to their end.
    std::optional<StatementBudget> budget;
    if (scope == guard::Scope::application) budget.emplace(*this, db, 0);
    Status ran = okStatus();
    switch (request.kind) {
    case WriteRequest::Kind::raw:
        ran = db.execEach(request.raw, applicationStatementHooks());
        break;
    case WriteRequest::Kind::prepared:
        ran = capture ? executePreparedCapture(request.prepared, *capture)
                      : prepared::execute(db, request.prepared, applicationStatementHooks());
        break;
    case WriteRequest::Kind::checked:
        ran = executeCheckedStatements(request.checked.statements, request.checked.out_failure);
        break;
    }
    const Interruption cut = budget ? budget->end() : Interruption::none;
    guard.scope = guard::Scope::internal;
    if (ran.ok()) ran = refuseReservedNames();
    if (!ran.ok()) {
        if (ran.error() == Error::SqliteInterrupted) saveInterruption(cut);
        if (ran.error() == Error::MoreStatements) ran = moreStatementsRefused();
        // A failure that saved no text of its own leaves SQLite's.
        if (saved_error_len == 0) saveErrorFrom(db);
        (void)db.exec("rollback");
        return ran.error();
    }

    if (scope == guard::Scope::application) {
        auto contract = guard::verifyCaptureContract(db, page_size, &committed_frames);
        if (!contract.ok()) {
            saveMessage("application SQL broke the capture contract", 0);
            // SQL that ended the transaction left committed frames no batch
            // will ever carry: only a rebuild removes them from the image.
            if (!db.inTransaction()) giveUpCapture();
            (void)db.exec("rollback");
            return contract.error();
        }
    }
    const std::int64_t changes = db.totalChanges64() - changes_before;
    auto sealed = sealCapturedTransaction(batch_id, changes, session);
    if (!sealed.ok()) {
        if (db.inTransaction()) (void)db.exec("rollback");
        return sealed.error();
    }
    afterCommit();
    return sealed;
}

Status Node::executePreparedCapture(std::span<const prepared::Statement> statements, WriteCapture& capture) {
    for (const auto& s : statements) {
        auto stmt = QD_TRY_VALUE(prepared::prepareOne(db, s.sql));
        QD_TRY(prepared::bind(stmt, s.values));
        QD_TRY(beforeApplicationStatement(s.sql));
        if (stmt.columnCount() == 0) {
            while (QD_TRY_VALUE(stmt.step()) == sqlite::core::StepOutcome::row) {
            }
        } else {
            QD_TRY(collectRows(stmt, capture.returning.emplace(), QueryLimits{}));
        }
        // The statement itself says whether it set the rowid: an INSERT that
        // changed rows. The connection's rowid alone cannot tell, as an insert
        // may well repeat the last one's rowid in another table.
        if (db.changes64() > 0 && sql_text::isInsert(s.sql)) capture.last_insert_rowid = db.lastInsertRowId();
        stmt.finalize();
        QD_TRY(afterApplicationStatement(s.sql));
    }
    return okStatus();
}

Status Node::executeCheckedStatements(std::span<const prepared::CheckedStatement> statements,
                                      std::optional<CheckedFailure>* out_failure) {
    using Tag = prepared::Expectation::Tag;
    for (std::size_t i = 0; i < statements.size(); i++) {
        const auto& s = statements[i];
        const std::int64_t before = db.totalChanges64();
        auto stmt = QD_TRY_VALUE(prepared::prepareOne(db, s.sql));
        QD_TRY(prepared::bind(stmt, s.values));
        QD_TRY(beforeApplicationStatement(s.sql));
        CheckedObservation seen;
        if (QD_TRY_VALUE(stmt.step()) == sqlite::core::StepOutcome::row) {
            seen.rows = 1;
            if (s.expectation.tag == Tag::scalar_equals)
                seen.scalar_ok = scalarMatches(stmt, s.expectation.scalar);
            while (QD_TRY_VALUE(stmt.step()) == sqlite::core::StepOutcome::row)
                seen.rows++;
        }
        seen.changes = db.totalChanges64() - before;
        stmt.finalize();
        QD_TRY(afterApplicationStatement(s.sql));
        bool holds = true;
        switch (s.expectation.tag) {
        case Tag::any:
            break;
        case Tag::changes_exactly:
            holds = seen.changes >= 0 && std::uint64_t(seen.changes) == s.expectation.count;
            break;
        case Tag::rows_exactly:
            holds = seen.rows == s.expectation.count;
            break;
        case Tag::scalar_equals:
            holds = seen.rows == 1 && seen.scalar_ok;
            break;
        }
        if (!holds) {
            if (out_failure) *out_failure = CheckedFailure{seen.changes, seen.rows, std::uint32_t(i)};
            saveMessage("checked transaction expectation failed", 0);
            return Error::ExpectationFailed;
        }
    }
    return okStatus();
}

Result<ExecResult> Node::sealCapturedTransaction(U128 batch_id, std::int64_t changes,
                                                 std::optional<SessionUpdate> session) {
    // SQLite's error is saved here, before the caller's rollback resets it:
    // a deferred constraint fails only at the commit.
    guard.internal_refusal.clear();
    if (Status committed = commitWithBookkeeping(db, batch_id, changes, session); !committed.ok()) {
        saveErrorFrom(db);
        return committed.error();
    }

    // From here on the image holds the commit: every failure gives it up.
    std::uint64_t slot = 0;
    auto proposed = [&]() -> Status {
        io::Fd walf = QD_TRY_VALUE(io->openFile(&dir, image_wal_name, O_RDONLY));
        const auto wal_header = QD_TRY_VALUE(sqlite::wal_file::readHeader(*io, walf));
        if (!wal_header || wal_header->page_size != page_size) return Error::TornWal;
        // New salts: a checkpoint by another connection let SQLite start the
        // log over, and this commit's frames begin at frame 0. Counting on
        // from the last capture would seal only the tail of the commit.
        std::uint32_t first = captured_frames;
        if (first != 0 && wal_header->salts != captured_salts) first = 0;
        if (committed_frames <= first) return Error::CaptureLost;
        const std::uint32_t count = committed_frames - first;
        const std::size_t P = page_size;
        const std::size_t infos_at = wal::payload_header_size + wal::transaction_size;
        const std::size_t pages_at = infos_at + std::size_t(count) * wal::frame_info_size;
        const std::uint64_t total = std::uint64_t(pages_at) + std::uint64_t(count) * P;
        if (total >= max_payload_bytes) return Error::TransactionTooLarge;
        std::unique_ptr<std::uint8_t[]> payload(new (std::nothrow) std::uint8_t[total]);
        if (!payload) return Error::OutOfMemory;
        std::span<std::uint8_t> bytes(payload.get(), total);

        // The WAL holds header, page, header, page ...: after the first
        // header, one read per frame takes its page and the next frame's
        // header, which lands at the start of the next page's place and is
        // taken from there before that page's own read overwrites it.
        std::array<std::uint8_t, wal_frame_header_size> first_header;
        std::uint64_t at = wal_header_size + std::uint64_t(first) * (wal_frame_header_size + P);
        QD_TRY(readExactly(*io, walf, first_header, at));
        const std::uint8_t* header = first_header.data();
        std::uint32_t last_commit_size = 0;
        for (std::uint32_t i = 0; i < count; i++) {
            types::Cursor info(
                bytes.subspan(infos_at + std::size_t(i) * wal::frame_info_size, wal::frame_info_size));
            // A frame of another run is no part of this commit.
            if (!std::equal(wal_header->salts.begin(), wal_header->salts.end(), header + 8))
                return Error::CaptureLost;
            info.int_(bigEndian32(header));
            last_commit_size = bigEndian32(header + 4);
            info.int_(last_commit_size);
            const bool last = i + 1 == count;
            auto frame = bytes.subspan(pages_at + std::size_t(i) * P, last ? P : P + wal_frame_header_size);
            QD_TRY(readExactly(*io, walf, frame, at + wal_frame_header_size));
            header = frame.data() + P;
            at += wal_frame_header_size + P;
        }
        walf.reset();
        if (last_commit_size == 0) return Error::NonCommitTail;
        captured_frames = committed_frames;
        captured_salts = wal_header->salts;

        types::Cursor head(bytes.first(infos_at));
        head.bytes(wal::payload_magic);
        head.byte(wal::payload_version);
        head.byte(0);
        head.byte(0);
        head.byte(0);
        head.int_(std::uint32_t(P));
        head.int_(identity.database_id);
        head.int_(std::uint32_t(1));
        head.int_(count);
        head.int_(session ? session->session_id : std::uint64_t(0));
        head.int_(session ? session->sequence : std::uint64_t(0));
        head.int_(std::uint32_t(0));
        head.int_(count);
        head.int_(changes);
        QD_ASSERT(head.offset == infos_at);

        failpoint::hit("before_payload_sync");
        auto stored = store.put(bytes);
        if (!stored.ok()) return fatal(stored.error());
        failpoint::hit("after_payload_sync");

        command::TransactionBatch batch{};
        batch.database_id = identity.database_id;
        batch.batch_id = batch_id;
        batch.base_data_slot = last_data_slot;
        batch.payload_bytes = total;
        batch.transaction_count = 1;
        batch.frame_count = count;
        batch.base_chain_hash = last_chain;
        batch.payload_hash = stored.value();
        batch.result_chain_hash = chain::chainStep(last_chain, batch);
        QD_ASSERT(chain::chainValid(batch));

        if (log->stop_sign || log->stop_pending) return Error::LogSealed;
        // No apply would ever reach a slot already applied, so a capture
        // proposed there would stay in the image, settled to every waiter,
        // as if chosen: reads would show it and a resent write would be
        // answered from its session row.
        if (leaderOvertaken()) return Error::NotLeader;
        slot = QD_TRY_VALUE(log->append(*effects, command::Command::ofBatch(batch)));
        capture_batch_id = batch_id;
        return consumeEffects();
    }();
    if (!proposed.ok()) {
        giveUpCapture();
        return proposed.error();
    }
    if (single && applied_slot < slot) return Error::CommitIncomplete;
    last_append = ExecResult{changes, slot, std::nullopt, false};
    return last_append;
}

} // namespace quend::node
