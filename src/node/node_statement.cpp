// Statement description: what SQLite's preparation tells about a text
// (parameters, result columns, whether it writes, whether more follows)
// without running anything.
//
// It takes a read lease like a read query: the role must serve reads, the
// storage must be trusted, and an image marked for a rebuild is rebuilt
// first. Preparation happens on the live connection when it is open, in
// the read scope, so that a text the write guard would refuse is refused
// here too, and a pragma that SQLite would apply while preparing it is
// refused before it changes the connection; otherwise on a short-lived connection of its own with a
// guard of its own, closed before returning. Only the first statement of
// the text is prepared. A parameter's name is cut to 256 bytes, never
// inside a character.

#include "codec/json.h"
#include "node/node.h"

namespace quend::node {

namespace {

constexpr std::string_view tail_blanks = " \t\r\n;";

bool hasTail(std::string_view tail) {
    const std::size_t first = tail.find_first_not_of(tail_blanks);
    return first != std::string_view::npos;
}

// Prepares the first statement of `sql` on `conn`. A failure of SQLite is
// saved on the node; a text without any statement is SqliteMisuse.
Result<sqlite::core::StmtWithTail> prepareFirst(Node& n, sqlite::core::Db& conn, std::string_view sql) {
    QD_TRY(conn.checkSqlLength(sql.size()));
    sqlite3_stmt* handle = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(conn.handle, sql.data(), int(sql.size()), &handle, &tail);
    sqlite::core::StmtWithTail out{sqlite::core::Stmt(handle, conn.handle), {}};
    if (Status checked = sqlite::core::check(rc); !checked.ok()) {
        n.saveErrorFrom(conn);
        return checked.error();
    }
    if (handle == nullptr) return Error::SqliteMisuse;
    const std::size_t used = tail == nullptr ? sql.size() : std::size_t(tail - sql.data());
    QD_ASSERT(used <= sql.size());
    out.tail = sql.substr(used);
    return out;
}

// Runs `fn` on the first statement of `sql`, prepared under the read lease.
template <class F>
auto withPrepared(Node& n, std::string_view sql, F&& fn)
    -> decltype(fn(std::declval<sqlite::core::StmtWithTail&>())) {
    if (!n.capabilities.serves_reads) return Error::RoleCannotRead;
    if (n.fatal_storage_error) return Error::StorageFailed;
    if (n.needs_resync) QD_TRY(n.resyncImage());

    if (n.db_open) {
        const guard::Scope saved = n.guard.scope;
        n.guard.scope = guard::Scope::read;
        auto prepared = prepareFirst(n, n.db, sql);
        n.guard.scope = saved;
        if (!prepared.ok()) return prepared.error();
        return fn(prepared.value());
    }
    if (!QD_TRY_VALUE(n.io->exists(&n.dir, image_name))) return Error::NoDatabaseImage;
    // Declared before the connection: the connection goes first.
    guard::Guard own_guard{guard::Scope::read};
    sqlite::core::Db own =
        QD_TRY_VALUE(sqlite::core::Db::openWithOptions(n.db_path.c_str(), n.mmap_size, false));
    n.effective_mmap_size = own.effective_mmap_size;
    own_guard.install(own);
    auto prepared = prepareFirst(n, own, sql);
    if (!prepared.ok()) return prepared.error();
    return fn(prepared.value());
}

} // namespace

Result<Node::StatementInfo> Node::statementInfo(std::string_view sql) {
    return withPrepared(*this, sql, [](sqlite::core::StmtWithTail& p) -> Result<StatementInfo> {
        StatementInfo info;
        info.parameter_count = std::uint32_t(p.stmt.parameterCount());
        info.column_count = std::uint32_t(p.stmt.columnCount());
        info.read_only = p.stmt.isReadOnly();
        info.has_tail = hasTail(p.tail);
        return info;
    });
}

Result<Node::ParameterName> Node::statementParameterName(std::string_view sql, std::uint32_t index) {
    return withPrepared(*this, sql, [index](sqlite::core::StmtWithTail& p) -> Result<ParameterName> {
        const int count = p.stmt.parameterCount();
        if (index == 0 || std::int64_t(index) > count) return Error::ParameterCountMismatch;
        const char* name = p.stmt.parameterName(int(index));
        const std::string_view text = name ? std::string_view(name) : std::string_view();
        ParameterName out;
        // A cut inside a character would hand out a name no caller decodes.
        out.length = json::utf8Prefix(text, out.bytes.size());
        std::copy_n(text.data(), out.length, out.bytes.data());
        return out;
    });
}

} // namespace quend::node
