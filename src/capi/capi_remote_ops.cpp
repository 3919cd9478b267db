// The remote handle's operations: exec, batch, query, search, status and
// resolve. Each checks its C arguments in a fixed order, converts the C
// values, hands a request to the remote client and maps the outcome; the
// member's refusal travels with the call's own ServerError.
//
// Every function that uses the handle counts itself in (RemoteCall) before
// its first use and out after its last write of the handle's error, so
// close can wait for it.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "capi/capi.h"

namespace quend::capi {

namespace {

// Caps the search text and the embedding separately, each at 64 MiB, before any request is built.
constexpr std::size_t max_search_bytes = 67108864;
// Also sizes the stack array of column views in quendalog_remote_search, so a larger count must be
// refused before copying.
constexpr std::size_t max_metadata_columns = 64;

// Values in the remote client's shape; they borrow the C caller's bytes.
struct RemoteValues {
    // Stays null when count is 0.
    std::unique_ptr<remote::Value[]> data;
    std::size_t count = 0;
    std::span<const remote::Value> span() const { return {data.get(), count}; }
};

// Converts through the local valuesFromC rules first, then copies each value into the client's
// type; the tag is carried over by its numeric value.
Result<RemoteValues> remoteValues(const quendalog_value* values, std::size_t count) {
    // A conversion error is returned unchanged, so mapRemoteError sees NullValues, TooManyValues
    // and the like and maps them to misuse.
    const Values converted = QD_TRY_VALUE(valuesFromC(values, count));
    RemoteValues out;
    out.count = converted.span().size();
    // Zero values return without an allocation, leaving data null and span() empty.
    if (out.count == 0) return out;
    // With nothrow new, an allocation failure becomes Error::OutOfMemory; mapRemoteError has no
    // case for it and so reports unavailable_code, category_availability and the error's name.
    out.data.reset(new (std::nothrow) remote::Value[out.count]);
    if (!out.data) return Error::OutOfMemory;
    for (std::size_t i = 0; i < out.count; i++) {
        const prepared::Value& v = converted.span()[i];
        out.data[i] = remote::Value{remote::Value::Tag(std::uint8_t(v.tag)), v.integer, v.real, v.bytes};
    }
    return out;
}

// A missing rowid is reported as 0 with has_last_insert_rowid false, so callers must test the flag
// rather than the value.
void fillExec(const remote::ExecInfo& info, quendalog_exec_result* exec_out) {
    if (exec_out == nullptr) return;
    exec_out->changes = info.changes;
    exec_out->last_insert_rowid = info.last_insert_rowid.value_or(0);
    exec_out->has_last_insert_rowid = info.last_insert_rowid.has_value();
    exec_out->replayed = info.replayed;
}

// The remote client's typed answer as the node's typed result, in the same
// arena, then as a result handle.
int handOutRemote(remote::TypedResult&& answer, quendalog_result** out) {
    // The arena moves into the node's result, so the cells copied below point at bytes the result
    // now owns.
    node::TypedResult result;
    result.arena = std::move(answer.arena);
    result.columns = answer.columns;
    auto rows = result.arena.array<node::TypedResult::Row>(answer.rows.size());
    // Arena allocation failures return unavailable_code without recording any error text.
    if (!rows.ok()) return unavailable_code;
    for (std::size_t r = 0; r < answer.rows.size(); r++) {
        auto cells = result.arena.array<prepared::Value>(answer.rows[r].size());
        if (!cells.ok()) return unavailable_code;
        for (std::size_t c = 0; c < answer.rows[r].size(); c++) {
            const remote::Value& v = answer.rows[r][c];
            cells.value()[c] =
                prepared::Value{prepared::Value::Tag(std::uint8_t(v.tag)), v.integer, v.real, v.bytes};
        }
        // Each row is a view of the cell array just filled from the same arena.
        rows.value()[r] = cells.value();
    }
    result.rows = rows.value();
    return handOut(std::move(result), out);
}

// Only 0, 1 and 2 are accepted, because the level is cast straight to remote::Level afterwards.
bool validLevel(int level) { return level >= 0 && level <= 2; }

// Records text and category together and always returns misuse_code.
int invalid(RemoteHandle& h, std::string_view text, int category) {
    h.last_error.set(text, category);
    return misuse_code;
}

// search marks a call from quendalog_remote_search, which changes how a bad_request refusal is
// reported.
int runRead(RemoteHandle& h, const remote::Request& request, int level, quendalog_result** out_result,
            bool search) {
    remote::ServerError server;
    auto found = h.remote->query(request, remote::Level(level), server);
    if (!found.ok()) {
        // A member refusing a search's request judged the request: the
        // caller sees it as a validation failure.
        if (search && found.error() == Error::ServerRejected && server.code() == "bad_request")
            return invalid(h, server.message(), category_validation);
        return mapRemoteError(h, found.error(), server);
    }
    return handOutRemote(std::move(found.value()), out_result);
}

} // namespace

} // namespace quend::capi

using namespace quend;
using capi::fromC;

extern "C" {

QUENDALOG_API int quendalog_remote_exec(quendalog_remote* r, const char* sql, const quendalog_value* values,
                                        size_t value_count, quendalog_exec_result* exec_out) {
    if (exec_out != nullptr) *exec_out = quendalog_exec_result{};
    if (r == nullptr || sql == nullptr) return capi::misuse_code;
    capi::RemoteHandle& h = *fromC(r);
    if (h.owner.elsewhere()) return capi::misuse_code;
    // Counted in after the owner check and before the first use of the handle; the destructor
    // counts out at return, after any error write.
    capi::RemoteCall call(h);
    auto converted = capi::remoteValues(values, value_count);
    if (!converted.ok()) return capi::mapRemoteError(h, converted.error());
    remote::ServerError server;
    auto done = h.remote->exec(sql, converted.value().span(), server);
    if (!done.ok()) return capi::mapRemoteError(h, done.error(), server);
    capi::fillExec(done.value(), exec_out);
    return capi::ok_code;
}

QUENDALOG_API int quendalog_remote_exec_batch(quendalog_remote* r, const char* sql,
                                              const quendalog_value* values, size_t per_row_count,
                                              size_t row_count, quendalog_exec_result* exec_out) {
    if (exec_out != nullptr) *exec_out = quendalog_exec_result{};
    if (r == nullptr || sql == nullptr) return capi::misuse_code;
    capi::RemoteHandle& h = *fromC(r);
    if (h.owner.elsewhere()) return capi::misuse_code;
    capi::RemoteCall call(h);
    // The rows array has a fixed size, so row_count must be between 1 and max_batch_rows before it
    // indexes that array.
    if (row_count < 1 || row_count > remote::max_batch_rows)
        return capi::invalid(h, "invalid batch row count", capi::category_misuse);
    // Guards the product below: with per_row_count 3 and row_count 2, six values are converted and
    // the rows are [0,3) and [3,6); a per_row_count of 0 gives every row an empty span.
    if (per_row_count != 0 && row_count > SIZE_MAX / per_row_count)
        return capi::invalid(h, "batch value count overflow", capi::category_misuse);
    auto converted = capi::remoteValues(values, per_row_count * row_count);
    if (!converted.ok()) return capi::mapRemoteError(h, converted.error());
    // Each row views part of converted's values, which live until the function returns.
    std::array<remote::Row, remote::max_batch_rows> rows;
    for (std::size_t i = 0; i < row_count; i++)
        rows[i] = converted.value().span().subspan(i * per_row_count, per_row_count);
    remote::ServerError server;
    auto done = h.remote->execBatch(sql, std::span<const remote::Row>(rows.data(), row_count), server);
    if (!done.ok()) return capi::mapRemoteError(h, done.error(), server);
    capi::fillExec(done.value(), exec_out);
    return capi::ok_code;
}

QUENDALOG_API int quendalog_remote_query(quendalog_remote* r, const char* sql, const quendalog_value* values,
                                         size_t value_count, int level, uint64_t freshness_ms,
                                         quendalog_result** out_result) {
    if (r == nullptr || sql == nullptr || out_result == nullptr) return capi::misuse_code;
    *out_result = nullptr;
    capi::RemoteHandle& h = *fromC(r);
    if (h.owner.elsewhere()) return capi::misuse_code;
    capi::RemoteCall call(h);
    // The level is checked before the values, so an invalid level is reported even when the values
    // are also bad.
    if (!capi::validLevel(level)) return capi::invalid(h, "invalid read level", capi::category_misuse);
    auto converted = capi::remoteValues(values, value_count);
    if (!converted.ok()) return capi::mapRemoteError(h, converted.error());
    auto request =
        remote::buildQueryRequest(sql, converted.value().span(), remote::Level(level), freshness_ms);
    // Request building fails without any member involved, so only the error reaches the mapping.
    if (!request.ok()) return capi::mapRemoteError(h, request.error());
    return capi::runRead(h, request.value(), level, out_result, false);
}

QUENDALOG_API int quendalog_remote_search(quendalog_remote* r, const quendalog_search_options* options,
                                          int level, uint64_t freshness_ms, quendalog_result** out_result) {
    if (r == nullptr || options == nullptr || out_result == nullptr) return capi::misuse_code;
    *out_result = nullptr;
    capi::RemoteHandle& h = *fromC(r);
    if (h.owner.elsewhere()) return capi::misuse_code;
    capi::RemoteCall call(h);
    const quendalog_search_options& o = *options;
    if (!capi::validLevel(level)) return capi::invalid(h, "invalid read level", capi::category_misuse);
    // A null pointer is allowed only with length 0, meaning that input is absent.
    if (o.text_length > capi::max_search_bytes || (o.text == nullptr && o.text_length != 0) ||
        o.embedding_length > capi::max_search_bytes || (o.embedding == nullptr && o.embedding_length != 0))
        return capi::invalid(h, "invalid search byte buffer", capi::category_validation);
    if (o.metadata_column_count > capi::max_metadata_columns)
        return capi::invalid(h, "too many metadata columns", capi::category_validation);
    // The views borrow the caller's strings, which must stay valid for the whole call.
    std::array<std::string_view, capi::max_metadata_columns> columns;
    // A null list is refused only when it claims columns.
    if (o.metadata_column_count != 0 && o.metadata_columns == nullptr)
        return capi::invalid(h, "metadata columns are missing", capi::category_validation);
    for (std::size_t i = 0; i < o.metadata_column_count; i++) {
        if (o.metadata_columns[i] == nullptr)
            return capi::invalid(h, "metadata column is null", capi::category_validation);
        columns[i] = o.metadata_columns[i];
    }
    // Reading the enum as a number catches values from C outside the two known kinds.
    const int fusion = capi::enumNumber(o.fusion);
    if (fusion != QUENDALOG_SEARCH_RRF && fusion != QUENDALOG_SEARCH_DBSF)
        return capi::invalid(h, "invalid fusion", capi::category_validation);
    // Non-finite weights go through mapRemoteError's InvalidWeight case, giving misuse_code with
    // category_validation and its fixed text.
    if (!std::isfinite(o.text_weight) || !std::isfinite(o.vector_weight))
        return capi::mapRemoteError(h, Error::InvalidWeight);

    remote::SearchRequest s;
    // Null optional names leave the request's own defaults in place.
    if (o.fts_table != nullptr) s.fts_table = o.fts_table;
    if (o.vec_table != nullptr) s.vec_table = o.vec_table;
    if (o.text != nullptr) s.text = std::string_view(static_cast<const char*>(o.text), o.text_length);
    if (o.embedding != nullptr)
        s.embedding =
            std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(o.embedding), o.embedding_length);
    s.k = o.k;
    s.dbsf = fusion == QUENDALOG_SEARCH_DBSF;
    s.text_weight = o.text_weight;
    s.vector_weight = o.vector_weight;
    // candidate_count is set only when the caller's flag says it was given.
    if (o.has_candidate_count) s.candidate_count = o.candidate_count;
    if (o.metadata_table != nullptr) s.metadata_table = o.metadata_table;
    if (o.metadata_id_column != nullptr) s.metadata_id_column = o.metadata_id_column;
    s.metadata_columns = std::span<const std::string_view>(columns.data(), o.metadata_column_count);
    auto request = remote::buildSearchRequest(s, remote::Level(level), freshness_ms);
    if (!request.ok()) return capi::mapRemoteError(h, request.error());
    return capi::runRead(h, request.value(), level, out_result, true);
}

QUENDALOG_API int quendalog_remote_status_json(quendalog_remote* r, char** json_out) {
    if (r == nullptr || json_out == nullptr) return capi::misuse_code;
    *json_out = nullptr;
    capi::RemoteHandle& h = *fromC(r);
    if (h.owner.elsewhere()) return capi::misuse_code;
    capi::RemoteCall call(h);
    auto answer = h.remote->statusJson();
    if (!answer.ok()) return capi::mapRemoteError(h, answer.error());
    // The copy is allocated with malloc so the caller releases it with quendalog_free; the extra
    // byte holds the terminator.
    char* text = static_cast<char*>(std::malloc(answer.value().size + 1));
    // Allocation failure returns unavailable_code and records no error text.
    if (text == nullptr) return capi::unavailable_code;
    if (answer.value().size != 0) std::memcpy(text, answer.value().data.get(), answer.value().size);
    text[answer.value().size] = '\0';
    *json_out = text;
    return capi::ok_code;
}

// The call that a WritePending error tells callers to make; when nothing is pending, the client's
// NoPendingWrite maps to misuse.
QUENDALOG_API int quendalog_remote_resolve_pending(quendalog_remote* r, quendalog_exec_result* exec_out) {
    if (exec_out != nullptr) *exec_out = quendalog_exec_result{};
    if (r == nullptr) return capi::misuse_code;
    capi::RemoteHandle& h = *fromC(r);
    if (h.owner.elsewhere()) return capi::misuse_code;
    capi::RemoteCall call(h);
    remote::ServerError server;
    auto done = h.remote->resolvePending(server);
    if (!done.ok()) return capi::mapRemoteError(h, done.error(), server);
    capi::fillExec(done.value(), exec_out);
    return capi::ok_code;
}

} // extern "C"
