// The node's internal tables and the checks it makes of the image at open.
//
// `__quend_meta` and `__quend_sessions` are created by a replicated write
// like any other, so every member's image receives them through the log and
// no member ever creates them on its own. The image's `batch_id` row names
// the last batch sealed into it, which lets open prove that the image and
// the journal agree on the last applied batch.
#include <charconv>

#include "node/node.h"

namespace quend::node {

namespace {

constexpr std::string_view bootstrap_head =
    "create table __quend_meta(key text primary key, value) without rowid;\n"
    "create table __quend_sessions(\n"
    "  id integer primary key,\n"
    "  next_sequence integer not null,\n"
    "  last_sequence integer,\n"
    "  last_changes integer,\n"
    "  last_activity_slot integer not null default 0);\n"
    "insert into __quend_meta(key, value) values\n"
    "  ('schema_version', '1'),\n"
    "  ('search_feature_version', '1'),\n"
    "  ('database_id', '";
constexpr std::string_view bootstrap_tail = "'),\n"
                                            "  ('session_counter', '0'),\n"
                                            "  ('write_seq', '0');";

} // namespace

Result<bool> Node::imageExists() { return io->exists(&dir, image_name); }

// The live connection when it is open; otherwise a temporary one over an
// existing "current.db".
template <class F> auto Node::withImage(F&& fn) -> decltype(fn(std::declval<sqlite::core::Db&>())) {
    if (db_open) return fn(db);
    if (!QD_TRY_VALUE(imageExists())) return Error::NoDatabaseImage;
    auto temp = QD_TRY_VALUE(sqlite::core::Db::openWithOptions(db_path.c_str(), mmap_size, false));
    effective_mmap_size = temp.effective_mmap_size;
    return fn(temp);
}

Result<bool> Node::schemaReady() {
    if (!db_open && !QD_TRY_VALUE(imageExists())) return false;
    return withImage([](sqlite::core::Db& conn) -> Result<bool> {
        auto stmt = QD_TRY_VALUE(conn.prepare("select 1 from sqlite_master where name = '__quend_meta'"));
        return QD_TRY_VALUE(stmt.step()) == sqlite::core::StepOutcome::row;
    });
}

Result<ExecResult> Node::bootstrapSchemaIfMissing() {
    if (QD_TRY_VALUE(schemaReady())) return ExecResult{0, 0, std::nullopt, true};
    const auto hex = idHex(identity.database_id);
    std::string sql(bootstrap_head);
    sql.append(hex.data(), hex.size());
    sql += bootstrap_tail;
    return writeRequest(guard::Scope::internal, WriteRequest::ofRaw(sql.c_str()), std::nullopt, nullptr);
}

Result<std::int64_t> Node::metaInt(const char* key) {
    return withImage([key](sqlite::core::Db& conn) -> Result<std::int64_t> {
        auto stmt = QD_TRY_VALUE(conn.prepare("select value from __quend_meta where key = ?1"));
        QD_TRY(stmt.bindText(1, key));
        if (QD_TRY_VALUE(stmt.step()) != sqlite::core::StepOutcome::row) return Error::MetaMissing;
        const std::string_view text = stmt.columnText(0);
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return Error::MetaMissing;
        return v;
    });
}

Status Node::validateMaterializedBatch() {
    if (last_data_slot == 0) return okStatus();
    const auto expected = batchIdHex(last_batch_id);
    return withImage([&](sqlite::core::Db& conn) -> Status {
        auto stmt = QD_TRY_VALUE(conn.prepare("select value from __quend_meta where key = 'batch_id'"));
        if (QD_TRY_VALUE(stmt.step()) != sqlite::core::StepOutcome::row) return Error::StateMismatch;
        if (stmt.columnText(0) != std::string_view(expected.data(), expected.size()))
            return Error::StateMismatch;
        return okStatus();
    });
}

Status Node::verifySearchFeatureVersion() {
    auto ready = schemaReady();
    if (!ready.ok() || !ready.value()) return okStatus();
    auto version = metaInt("search_feature_version");
    if (!version.ok()) {
        if (version.error() != Error::MetaMissing) return version.error();
        search_feature_version = 0;
        return okStatus();
    }
    search_feature_version = version.value();
    if (search_feature_version > supported_search_feature_version) {
        saveMessage("image search-feature version is newer than this binary", 0);
        return Error::SearchFeatureTooNew;
    }
    return okStatus();
}

} // namespace quend::node
