// Interactive transactions: an application runs statements one at a time on
// the live connection between begin and commit, and the commit seals them
// into one batch exactly as the write path seals a whole request.
//
// Only a lone member has them: its batch is chosen inside the commit call,
// so nothing can be decided between the statements. The transaction is the
// node's, not a thread's; between begin and its end no other write may use
// the live connection (the write path refuses with TransactionOpen), while
// reads share it and see the uncommitted rows.
//
// Application statements run in the guard's application scope, so they can
// neither end the transaction nor make savepoints of their own; savepoints
// are made here, in the internal scope, under names the application cannot
// spell through the guard anyway. Each statement runs inside a savepoint
// of its own, so a failed one leaves the transaction as it found it. Every
// SQLite failure saves SQLite's message before it returns, for the caller's
// error text. A commit never
// leaves half a batch behind: the capture contract fails and the transaction
// rolls back, the seal fails and it rolls back (the seal itself gives up a
// capture that reached the image), or one batch is sealed and proposed.
#include <charconv>

#include "node/node.h"

namespace quend::node {

namespace {

// "savepoint qd_sp_4294967295" and its siblings fit with room to spare.
constexpr std::size_t savepoint_text_capacity = 48;

// Around each application statement. The application cannot name
// savepoints at all, and the caller's are all "qd_sp_" + a number.
constexpr const char* statement_begin = "savepoint qd_statement";
constexpr const char* statement_release = "release qd_statement";
constexpr const char* statement_undo = "rollback to qd_statement";

// `prefix` + the index in decimal + NUL, in `out`.
const char* savepointText(std::array<char, savepoint_text_capacity>& out, std::string_view prefix,
                          std::uint32_t index) {
    QD_ASSERT(prefix.size() + 10 + 1 <= out.size());
    std::copy(prefix.begin(), prefix.end(), out.begin());
    char* end = std::to_chars(out.data() + prefix.size(), out.data() + out.size() - 1, index).ptr;
    *end = '\0';
    return out.data();
}

} // namespace

Status Node::beginLive() {
    if (!single) return Error::ClusterTransactionUnsupported;
    if (!capabilities.serves_writes) return Error::RoleCannotWrite;
    if (live_transaction) return Error::TransactionOpen;
    if (fatal_storage_error) return Error::StorageFailed;
    QD_TRY(checkJournalCap());
    if (needs_resync) QD_TRY(resyncImage());
    if (membership_change_pending || log->stop_sign || log->stop_pending) return Error::LogSealed;
    QD_TRY(ensureWriter());
    if (capture_batch_id) return Error::WriteInFlight;

    live_batch_id = QD_TRY_VALUE(randomId());
    saved_error_len = 0;
    saved_error_code = 0;
    if (Status begun = db.exec("begin immediate"); !begun.ok()) {
        saveErrorFrom(db);
        return begun.error();
    }
    live_changes_base = db.totalChanges64();
    guard.shadow_hook = guard.committed_shadow_hook;
    live_transaction = true;
    return okStatus();
}

Result<ExecResult> Node::liveExec(const prepared::Statement& statement, WriteCapture& capture) {
    if (!live_transaction) return Error::NoTransaction;
    if (fatal_storage_error) return Error::StorageFailed;
    saved_error_len = 0;
    saved_error_code = 0;
    // SQLite undoes what a failed statement wrote itself, but not what ran
    // on its behalf (the ANALYZE of a refused "pragma optimize", say): the
    // statement's own savepoint undoes all of it.
    if (Status begun = db.exec(statement_begin); !begun.ok()) {
        saveErrorFrom(db);
        return begun.error();
    }
    const std::int64_t changes_before = db.totalChanges64();
    guard.enter(guard::Scope::application);
    Status ran = executePreparedCapture({&statement, 1}, capture);
    guard.scope = guard::Scope::internal;
    if (ran.ok()) ran = refuseReservedNames();
    if (ran.ok()) ran = db.exec(statement_release);
    if (!ran.ok()) {
        if (ran.error() == Error::MoreStatements) ran = moreStatementsRefused();
        if (saved_error_len == 0) saveErrorFrom(db);
        // SQLite rolls the whole transaction back on some failures (a full
        // disk, an interrupt); there is nothing left to commit then. A
        // statement that cannot be undone alone takes the transaction along.
        if (db.inTransaction() && !(db.exec(statement_undo).ok() && db.exec(statement_release).ok()))
            (void)db.exec("rollback");
        if (!db.inTransaction()) live_transaction = false;
        capture = WriteCapture{};
        return ran.error();
    }
    ExecResult out;
    out.changes = db.totalChanges64() - changes_before;
    out.last_insert_rowid = capture.last_insert_rowid;
    return out;
}

namespace {

enum class SavepointVerb : std::uint8_t { make, release, rollback_to };

std::string_view savepointPrefix(SavepointVerb verb) {
    switch (verb) {
    case SavepointVerb::make:
        return "savepoint qd_sp_";
    case SavepointVerb::release:
        return "release qd_sp_";
    case SavepointVerb::rollback_to:
        return "rollback to qd_sp_";
    }
    QD_ASSERT(false);
    return {};
}

// One family: the three differ only in the statement they run.
Status runSavepoint(Node& n, SavepointVerb verb, std::uint32_t index) {
    if (!n.live_transaction) return Error::NoTransaction;
    if (n.fatal_storage_error) return Error::StorageFailed;
    std::array<char, savepoint_text_capacity> text;
    QD_ASSERT(n.guard.scope == guard::Scope::internal);
    Status ran = n.db.exec(savepointText(text, savepointPrefix(verb), index));
    if (!ran.ok()) n.saveErrorFrom(n.db);
    return ran;
}

} // namespace

Status Node::liveSavepoint(std::uint32_t index) { return runSavepoint(*this, SavepointVerb::make, index); }

Status Node::liveReleaseSavepoint(std::uint32_t index) {
    return runSavepoint(*this, SavepointVerb::release, index);
}

Status Node::liveRollbackToSavepoint(std::uint32_t index) {
    return runSavepoint(*this, SavepointVerb::rollback_to, index);
}

Result<std::int64_t> Node::commitLive() {
    if (!live_transaction) return Error::NoTransaction;
    if (fatal_storage_error) return Error::StorageFailed;
    // The application may still roll back what the log cannot take.
    QD_TRY(checkJournalCap());
    if (log->stop_sign || log->stop_pending) return Error::LogSealed;
    // An earlier statement's failure is not this commit's.
    saved_error_len = 0;
    saved_error_code = 0;

    const std::int64_t changes = db.totalChanges64() - live_changes_base;
    live_transaction = false;

    Status contract = guard::verifyCaptureContract(db, page_size, &committed_frames);
    if (!contract.ok()) {
        saveMessage("application SQL broke the capture contract", 0);
        if (!db.inTransaction()) giveUpCapture();
        (void)db.exec("rollback");
        return contract.error();
    }
    auto sealed = sealCapturedTransaction(live_batch_id, changes, std::nullopt);
    if (!sealed.ok()) {
        if (db.inTransaction()) (void)db.exec("rollback");
        return sealed.error();
    }
    afterCommit();
    return changes;
}

Status Node::rollbackLive() {
    if (!live_transaction) return Error::NoTransaction;
    live_transaction = false;
    Status rolled = db.exec("rollback");
    if (!rolled.ok()) {
        saveErrorFrom(db);
        // The image may still hold the transaction's pages; only a rebuild
        // from the journal is sure to drop them.
        needs_resync = true;
    }
    return rolled;
}

} // namespace quend::node
