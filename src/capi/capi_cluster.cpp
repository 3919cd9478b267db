// The exported functions of embedded cluster members: open (both option
// versions), the three requests, the state, the last error and close.
//
// Requests leave the process like a remote client's: over the handle's one
// client connection, serialised by the member's client_mutex. Each request
// records its error before it releases that mutex, so the last error is the
// text of the request that failed last, and a reader always copies one
// whole text (LastError). Every request error is 4 with the error's name.
//
// Answers are parsed with the JSON reader, which refuses text that is not
// valid UTF-8; call_json hands the raw answer out without parsing it.
#include <cstdlib>
#include <cstring>

#include "capi/capi.h"
#include "codec/json.h"
#include "server/server.h"

namespace quend::capi {

namespace {

// Records `error` as the handle's last error; every request error is 4.
int mapClusterError(ClusterHandle& handle, Error error) {
    handle.last_error.set(errorName(error), category_none);
    return unavailable_code;
}

// A request of the form {"op":"<op>","sql":<sql>[,<tail>]}.
Result<char*> sqlRequest(std::string_view op, const char* sql, std::string_view tail) {
    server::JsonBuffer out;
    out.append(R"({"op":")");
    out.append(op);
    out.append(R"(","sql":)");
    QD_TRY(server::writeJsonString(out, std::string_view(sql)));
    out.append(tail);
    out.push('}');
    char* text = out.release();
    if (text == nullptr) return Error::OutOfMemory;
    return text;
}

struct FreeText {
    char* text;
    ~FreeText() { std::free(text); }
};

// The answer parsed as an object whose "ok" is true: the reader's error,
// InvalidResponse without "ok", RemoteOperationFailed for anything but true.
Result<json::Document> requireOk(const wire::Bytes& body) {
    json::Document doc =
        QD_TRY_VALUE(json::Document::parseText({reinterpret_cast<const char*>(body.data.get()), body.size}));
    const std::optional<json::Value> ok = doc.root().find("ok");
    if (!ok) return Error::InvalidResponse;
    auto value = ok->boolean();
    if (!value.ok() || !value.value()) return Error::RemoteOperationFailed;
    return doc;
}

// Sends a request built from `sql` and hands back the parsed, successful
// answer.
Result<json::Document> sqlCall(Embedded& member, std::string_view op, const char* sql,
                               std::string_view tail) {
    FreeText request{QD_TRY_VALUE(sqlRequest(op, sql, tail))};
    wire::Bytes body = QD_TRY_VALUE(member.call(request.text, true));
    return requireOk(body);
}

Result<std::int64_t> execLocked(Embedded& member, const char* sql) {
    json::Document doc = QD_TRY_VALUE(sqlCall(member, "exec", sql, ""));
    const std::optional<json::Value> changes = doc.root().find("changes");
    if (!changes) return 0;
    auto count = changes->i64();
    return count.ok() ? count.value() : 0;
}

// The answer's "columns" and "rows" as a text result whose views point into
// `doc`: every name a string, every row an array, every cell null or a
// string; else InvalidResponse.
Result<node::QueryResult> copyQueryResult(const json::Document& doc) {
    const json::Object root = doc.root();
    const std::optional<json::Value> columns_value = root.find("columns");
    const std::optional<json::Value> rows_value = root.find("rows");
    if (!columns_value || !rows_value) return Error::InvalidResponse;
    auto columns = columns_value->array();
    auto rows = rows_value->array();
    if (!columns.ok() || !rows.ok()) return Error::InvalidResponse;

    node::QueryResult result;
    auto names = QD_TRY_VALUE(result.arena.array<std::string_view>(columns.value().size()));
    std::size_t i = 0;
    for (json::Value name : columns.value()) {
        auto text = name.string();
        if (!text.ok()) return Error::InvalidResponse;
        names[i++] = text.value();
    }
    auto out_rows = QD_TRY_VALUE(result.arena.array<node::QueryResult::Row>(rows.value().size()));
    std::size_t r = 0;
    for (json::Value row_value : rows.value()) {
        auto row = row_value.array();
        if (!row.ok()) return Error::InvalidResponse;
        auto cells = QD_TRY_VALUE(result.arena.array<node::QueryResult::Cell>(row.value().size()));
        std::size_t c = 0;
        for (json::Value cell : row.value()) {
            if (!cell.isNull()) {
                auto text = cell.string();
                if (!text.ok()) return Error::InvalidResponse;
                cells[c] = text.value();
            }
            ++c;
        }
        out_rows[r++] = cells;
    }
    result.columns = names;
    result.rows = out_rows;
    return result;
}

// The query's result rendered as the local handle renders it; a rendering
// failure is 4 without a new text.
int queryLocked(ClusterHandle& handle, const char* sql, char** json_out) {
    auto doc = sqlCall(*handle.member, "query", sql, R"(,"level":"linearizable")");
    if (!doc.ok()) return mapClusterError(handle, doc.error());
    auto result = copyQueryResult(doc.value());
    if (!result.ok()) return mapClusterError(handle, result.error());
    std::size_t invalid_column = 0;
    auto rendered = resultJson(result.value(), invalid_column);
    if (!rendered.ok()) return unavailable_code;
    *json_out = rendered.value();
    return ok_code;
}

int callLocked(ClusterHandle& handle, const char* request, bool require_leader, char** json_out) {
    auto body = handle.member->call(request, require_leader);
    if (!body.ok()) return mapClusterError(handle, body.error());
    const wire::Bytes& answer = body.value();
    auto* text = static_cast<char*>(std::malloc(answer.size + 1));
    if (text == nullptr) return mapClusterError(handle, Error::OutOfMemory);
    if (answer.size != 0) std::memcpy(text, answer.data.get(), answer.size);
    text[answer.size] = '\0';
    *json_out = text;
    return ok_code;
}

// Copies `name` cut to out_len - 1 bytes, with a NUL, when there is a buffer.
void copyFailure(std::string_view name, char* out, std::size_t out_len) {
    if (out == nullptr || out_len == 0) return;
    const std::size_t n = std::min(name.size(), out_len - 1);
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
}

} // namespace

} // namespace quend::capi

using namespace quend;
using capi::fromC;

extern "C" {

QUENDALOG_API int quendalog_cluster_open_v2(const quendalog_cluster_options_v2* options,
                                            quendalog_cluster** out_handle) {
    if (options == nullptr || options->struct_size != sizeof(quendalog_cluster_options_v2))
        return capi::misuse_code;
    return capi::clusterOpen(*options, out_handle, configuration::heapAllocator());
}

QUENDALOG_API int quendalog_cluster_open(const quendalog_cluster_options* options,
                                         quendalog_cluster** out_handle) {
    if (options == nullptr) return capi::misuse_code;
    quendalog_cluster_options_v2 v2{};
    v2.struct_size = sizeof v2;
    v2.directory = options->directory;
    v2.node_id = options->node_id;
    v2.members = options->members;
    v2.member_count = options->member_count;
    v2.cluster_id = options->cluster_id;
    v2.auth_secret = options->auth_secret;
    v2.auth_secret_length = options->auth_secret_length;
    v2.auth_file_path = nullptr;
    v2.tls_cert_path = options->tls_cert_path;
    v2.tls_key_path = options->tls_key_path;
    v2.tls_ca_path = options->tls_ca_path;
    v2.startup_timeout_ms = options->startup_timeout_ms;
    v2.allow_insecure_test_tcp = options->allow_insecure_test_tcp;
    v2.allow_psk_only_loopback = false;
    return quendalog_cluster_open_v2(&v2, out_handle);
}

QUENDALOG_API int quendalog_cluster_call_json(quendalog_cluster* cluster, const char* request,
                                              bool require_leader, char** json_out) {
    if (cluster == nullptr || request == nullptr || json_out == nullptr) return capi::misuse_code;
    *json_out = nullptr;
    capi::ClusterHandle& h = *fromC(cluster);
    if (h.owner.elsewhere()) return capi::misuse_code;
    io::LockGuard held(h.member->client_mutex);
    return capi::callLocked(h, request, require_leader, json_out);
}

QUENDALOG_API int quendalog_cluster_exec(quendalog_cluster* cluster, const char* sql, int64_t* changes_out) {
    if (changes_out != nullptr) *changes_out = 0;
    if (cluster == nullptr || sql == nullptr) return capi::misuse_code;
    capi::ClusterHandle& h = *fromC(cluster);
    if (h.owner.elsewhere()) return capi::misuse_code;
    io::LockGuard held(h.member->client_mutex);
    auto changes = capi::execLocked(*h.member, sql);
    if (!changes.ok()) return capi::mapClusterError(h, changes.error());
    if (changes_out != nullptr) *changes_out = changes.value();
    return capi::ok_code;
}

QUENDALOG_API int quendalog_cluster_query_json(quendalog_cluster* cluster, const char* sql, char** json_out) {
    if (cluster == nullptr || sql == nullptr || json_out == nullptr) return capi::misuse_code;
    *json_out = nullptr;
    capi::ClusterHandle& h = *fromC(cluster);
    if (h.owner.elsewhere()) return capi::misuse_code;
    io::LockGuard held(h.member->client_mutex);
    return capi::queryLocked(h, sql, json_out);
}

QUENDALOG_API int quendalog_cluster_state(quendalog_cluster* cluster, char* out_failure, size_t out_len) {
    if (cluster == nullptr) return capi::misuse_code;
    if (out_failure == nullptr && out_len != 0) return capi::misuse_code;
    if (out_failure != nullptr && out_len != 0) out_failure[0] = '\0';
    if (fromC(cluster)->owner.elsewhere()) {
        capi::copyFailure(capi::foreign_process_text, out_failure, out_len);
        return capi::misuse_code;
    }
    const capi::Embedded& m = *fromC(cluster)->member;
    if (const std::uint8_t n = m.failure_name_len.load(); n != 0) {
        capi::copyFailure({m.failure_name_buffer.data(), n}, out_failure, out_len);
        return QUENDALOG_CLUSTER_FAILED;
    }
    if (m.finished.load()) {
        if (m.exit_code.load() != server::exit_failed) return QUENDALOG_CLUSTER_STOPPED;
        capi::copyFailure(errorName(Error::LocalNodeFailed), out_failure, out_len);
        return QUENDALOG_CLUSTER_FAILED;
    }
    return m.gateway_shutdown.load() ? QUENDALOG_CLUSTER_STOPPING : QUENDALOG_CLUSTER_HEALTHY;
}

QUENDALOG_API const char* quendalog_cluster_last_error(const quendalog_cluster* cluster) {
    if (cluster == nullptr) return "invalid cluster handle";
    if (fromC(cluster)->owner.elsewhere()) return capi::foreign_process_text;
    return fromC(cluster)->last_error.read();
}

QUENDALOG_API void quendalog_cluster_close(quendalog_cluster* cluster) {
    if (cluster == nullptr) return;
    capi::ClusterHandle* h = fromC(cluster);
    if (h->owner.elsewhere()) return;
    // The member (its thread joined inside) goes before the runtime it
    // works through.
    h->member.reset();
    h->~ClusterHandle();
    std::free(h);
}

} // extern "C"
