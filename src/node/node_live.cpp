// The live connection: the one SQLite connection on which every write runs.
//
// It is configured so that the node, not SQLite, decides what reaches the
// database file: WAL mode with automatic checkpoints off, so every commit's
// frames stay in "current.db-wal" until the node reads them back; a frame
// counter hook that says how many frames the WAL holds after each commit;
// the guard's authorizer, whose scope the write path switches; SQLite's
// defensive mode, which keeps application SQL off the shadow tables that a
// virtual table writes inside the node's commit; and, on a member, the
// length limit of its statement bounds and the built-ins that bound one
// step's work (a local database keeps SQLite's own).
#include "node/node.h"
#include "sqlite/bounded_builtins.h"

namespace quend::node {

Result<sqlite::core::Db> Node::openClientConnection() {
    sqlite::core::Db conn =
        QD_TRY_VALUE(sqlite::core::Db::openWithOptions(db_path.c_str(), mmap_size, false));
    if (statement_bounds.max_value_bytes != 0) conn.limitValueLength(statement_bounds.max_value_bytes);
    if (statement_bounds.time_limit_ms != 0 &&
        !sqlite::bounded_builtins::registerMemberBounds(conn.handle).ok())
        return Error::SqliteError;
    effective_mmap_size = conn.effective_mmap_size;
    return conn;
}

Status Node::openLiveDatabase() {
    sqlite::core::Db conn = QD_TRY_VALUE(openClientConnection());
    static constexpr const char* pragmas[] = {"pragma page_size = 4096", "pragma journal_mode = wal",
                                              "pragma wal_autocheckpoint = 0", "pragma synchronous = normal",
                                              "pragma foreign_keys = on"};
    for (const char* p : pragmas)
        QD_TRY(conn.exec(p));
    captured_frames = 0;
    committed_frames = 0;
    conn.trackCommittedFrames(&committed_frames);
    page_size = QD_TRY_VALUE(conn.pageSize());
    guard.scope = guard::Scope::internal;
    guard.install(conn);
    // What the schema already holds is no later SQL's doing.
    QD_TRY(guard::noteStandingSchema(conn, guard));
    QD_TRY(defendShadowTables(conn));
    db = std::move(conn);
    db_open = true;
    return okStatus();
}

Status Node::defendShadowTables(sqlite::core::Db& conn) {
    // A schema that holds an object on a shadow table (written before the
    // guard refused them) would not even load in defensive mode: the guard
    // lets only DROP statements run until a commit leaves none.
    if (!guard.committed_shadow_hook.empty()) return okStatus();
    return conn.setDefensive(true);
}

void Node::afterCommit() {
    const bool defence_was_off = !guard.committed_shadow_hook.empty();
    guard.committed_shadow_hook = guard.shadow_hook;
    // A failure leaves only the defence off, as it was.
    if (defence_was_off) (void)defendShadowTables(db);
    anchorIfDue();
}

Status Node::ensureWriter() {
    if (!capabilities.serves_writes) return Error::RoleCannotWrite;
    if (db_open) return okStatus();
    return openLiveDatabase();
}

void Node::closeLiveDatabase() {
    settleSideConnections();
    db.close();
    db_open = false;
}

} // namespace quend::node
