// Sessions: exactly-once writes across retries.
//
// A session numbers its writes 1, 2, 3 ...; its row in `__quend_sessions`
// holds the next sequence it expects and the change count of its last
// write. The row lives in the replicated database, and an idempotent write
// moves it forward inside its own transaction (see sealCapturedTransaction),
// so every member holds the same session state at the same slot and a write
// that fails or rolls back leaves its sequence free to retry. Only the last
// result is kept: a retry of anything older is ResultExpired, never run
// again.
//
// 'write_seq' in `__quend_meta` rises by one with every session opening and
// every idempotent write; a session's last_activity_slot is its value at the
// session's last use, which is what expiry measures age against.
#include <string>

#include "node/node.h"

#if defined(QUEND_PLANTED_FAULTS)
// Test-only build: a retry of an applied sequence that runs again.
#include "platform/planted_member.h"
#endif

namespace quend::node {

Result<std::uint64_t> Node::openSession() {
    if (!capabilities.serves_writes) return Error::RoleCannotWrite;
    if (fatal_storage_error) return Error::StorageFailed;
    if (needs_resync) QD_TRY(resyncImage());
    const std::int64_t counter = QD_TRY_VALUE(metaInt("session_counter"));
    const std::string id = std::to_string(std::uint64_t(counter) + 1);
    const std::string sql = "update __quend_meta set value = " + id +
                            " where key = 'session_counter';\n"
                            "update __quend_meta set value = cast(value as integer) + 1\n"
                            "  where key = 'write_seq';\n"
                            "insert into __quend_sessions(id, next_sequence, last_sequence,\n"
                            "  last_changes, last_activity_slot) values (" +
                            id +
                            ", 1, null, null,\n"
                            "  (select cast(value as integer) from __quend_meta\n"
                            "   where key = 'write_seq'));";
    QD_TRY(writeRequest(guard::Scope::internal, WriteRequest::ofRaw(sql.c_str()), std::nullopt, nullptr));
    return std::uint64_t(counter) + 1;
}

Result<Node::SessionCheck> Node::checkSession(std::uint64_t session_id, std::uint64_t sequence) {
    if (fatal_storage_error) return Error::StorageFailed;
    if (needs_resync) QD_TRY(resyncImage());
    // The statement is the system's own: a connection of its own gets no
    // authorizer.
    sqlite::core::Db own;
    sqlite::core::Db* conn = &db;
    if (!db_open) {
        if (!QD_TRY_VALUE(imageExists())) return Error::NoDatabaseImage;
        own = QD_TRY_VALUE(sqlite::core::Db::openWithOptions(db_path.c_str(), mmap_size, false));
        effective_mmap_size = own.effective_mmap_size;
        conn = &own;
    }
    auto row = [&]() -> Result<SessionCheck> {
        auto stmt = QD_TRY_VALUE(conn->prepare(
            "select next_sequence, last_sequence, last_changes from __quend_sessions where id = ?1"));
        QD_TRY(stmt.bindInt64(1, std::int64_t(session_id)));
        if (QD_TRY_VALUE(stmt.step()) != sqlite::core::StepOutcome::row) return Error::UnknownSession;
        const auto next = std::uint64_t(stmt.columnInt64(0));
        if (!stmt.isColumnNull(1) && std::uint64_t(stmt.columnInt64(1)) == sequence) {
#if defined(QUEND_PLANTED_FAULTS)
            if (planted_member::fault == planted_member::Fault::no_session_check) return SessionCheck{};
#endif
            SessionCheck check;
            check.kind = SessionCheck::Kind::replay;
            check.replay = ExecResult{stmt.columnInt64(2), 0, std::nullopt, true};
            return check;
        }
        if (sequence < next) return Error::ResultExpired;
        if (sequence > next) return Error::SequenceGap;
        return SessionCheck{};
    }();
    // The SQLite layer compares codes whole and reads an extended busy code
    // as a plain error; sessions map by the primary code.
    if (!row.ok() && row.error() == Error::SqliteError)
        return sqlite::core::errorByPrimaryCode(conn->extendedErrcode());
    return row;
}

Result<ExecResult> Node::execIdempotentStatements(std::span<const prepared::Statement> statements,
                                                  std::uint64_t session_id, std::uint64_t sequence) {
    // The capture consumes rows that statements return; they are dropped.
    WriteCapture capture;
    return writeRequest(guard::Scope::application, WriteRequest::ofPrepared(statements),
                        SessionUpdate{session_id, sequence}, &capture);
}

Result<ExecResult> Node::execIdempotent(const char* sql, std::uint64_t session_id, std::uint64_t sequence) {
    const SessionCheck check = QD_TRY_VALUE(checkSession(session_id, sequence));
    if (check.kind == SessionCheck::Kind::replay) return check.replay;
    return writeRequest(guard::Scope::application, WriteRequest::ofRaw(sql),
                        SessionUpdate{session_id, sequence}, nullptr);
}

Result<ExecResult> Node::execIdempotentPrepared(const prepared::Statement& statement,
                                                std::uint64_t session_id, std::uint64_t sequence) {
    const SessionCheck check = QD_TRY_VALUE(checkSession(session_id, sequence));
    if (check.kind == SessionCheck::Kind::replay) return check.replay;
    return writeRequest(guard::Scope::application, WriteRequest::ofPrepared({&statement, 1}),
                        SessionUpdate{session_id, sequence}, nullptr);
}

Result<ExecResult> Node::execIdempotentPreparedBatch(std::string_view sql,
                                                     std::span<const std::vector<prepared::Value>> rows,
                                                     std::uint64_t session_id, std::uint64_t sequence) {
    const SessionCheck check = QD_TRY_VALUE(checkSession(session_id, sequence));
    if (check.kind == SessionCheck::Kind::replay) return check.replay;
    if (rows.empty()) return Error::EmptyTransaction;
    std::vector<prepared::Statement> statements;
    statements.reserve(rows.size());
    for (const auto& row : rows)
        statements.push_back(prepared::Statement{sql, row});
    return writeRequest(guard::Scope::application, WriteRequest::ofPrepared(statements),
                        SessionUpdate{session_id, sequence}, nullptr);
}

Result<ExecResult> Node::expireSessions(std::uint64_t retain) {
    const std::string sql = "delete from __quend_sessions where last_activity_slot <\n"
                            "  (select cast(value as integer) from __quend_meta\n"
                            "   where key = 'write_seq') - " +
                            std::to_string(retain) + ";";
    return writeRequest(guard::Scope::internal, WriteRequest::ofRaw(sql.c_str()), std::nullopt, nullptr);
}

} // namespace quend::node
