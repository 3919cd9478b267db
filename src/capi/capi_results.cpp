// Result handles and the JSON form of a text query.
//
// A result handle takes over a node result whole: the rows, the cells' bytes
// and the NUL-terminated column names all live in the result's one arena, so
// closing the handle is one release, and the handle outlives the local
// handle that produced it. A JSON text is valid JSON or not made: a column
// name or cell that is not UTF-8 (blob bytes, most often) fails the query
// with a text naming the column, never an answer no JSON reader accepts. Out of memory while making a handle
// or a JSON text returns 4 and leaves the last error alone: the caller's statement did not fail, and its
// error text would mislead.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "capi/capi.h"
#include "codec/json.h"

namespace quend::capi {

Result<ResultHandle*> typedResultHandle(node::TypedResult&& result) {
    // Taken over at once, so that every failure below releases it.
    node::TypedResult owned = std::move(result);
    auto names = QD_TRY_VALUE(owned.arena.array<const char*>(owned.columns.size()));
    for (std::size_t i = 0; i < owned.columns.size(); i++) {
        const std::string_view name = owned.columns[i];
        void* copy = QD_TRY_VALUE(owned.arena.allocate(name.size() + 1, 1));
        if (!name.empty()) std::memcpy(copy, name.data(), name.size());
        static_cast<char*>(copy)[name.size()] = '\0';
        names[i] = static_cast<const char*>(copy);
    }
    void* memory = std::malloc(sizeof(ResultHandle));
    if (memory == nullptr) return Error::OutOfMemory;
    auto* handle = new (memory) ResultHandle();
    handle->result = std::move(owned);
    handle->column_names = names;
    return handle;
}

int handOut(node::TypedResult&& result, quendalog_result** out) {
    QD_ASSERT(out != nullptr);
    auto made = typedResultHandle(std::move(result));
    if (!made.ok()) return unavailable_code;
    *out = toC(made.value());
    return ok_code;
}

int writeDone(const node::ExecResult& done, node::WriteCapture& capture, quendalog_exec_result* exec_out,
              quendalog_result** out_returning) {
    if (exec_out != nullptr) {
        exec_out->changes = done.changes;
        exec_out->last_insert_rowid = capture.last_insert_rowid.value_or(0);
        exec_out->has_last_insert_rowid = capture.last_insert_rowid.has_value();
        exec_out->replayed = done.replayed;
    }
    if (capture.returning && out_returning != nullptr)
        return handOut(std::move(*capture.returning), out_returning);
    return ok_code;
}

Result<char*> resultJson(const node::QueryResult& result, std::size_t& invalid_column) {
    server::JsonBuffer out;
    auto written = [&](Status status, std::size_t column) {
        if (!status.ok()) invalid_column = column;
        return status;
    };
    out.append("{\"columns\":[");
    for (std::size_t i = 0; i < result.columns.size(); i++) {
        if (i != 0) out.push(',');
        QD_TRY(written(server::writeJsonString(out, result.columns[i]), i));
    }
    out.append("],\"rows\":[");
    for (std::size_t r = 0; r < result.rows.size(); r++) {
        if (r != 0) out.push(',');
        out.push('[');
        const node::QueryResult::Row& row = result.rows[r];
        for (std::size_t i = 0; i < row.size(); i++) {
            if (i != 0) out.push(',');
            if (row[i])
                QD_TRY(written(server::writeJsonString(out, *row[i]), i));
            else
                out.append("null");
        }
        out.push(']');
    }
    out.append("]}");
    char* text = out.release();
    if (text == nullptr) return Error::OutOfMemory;
    return text;
}

int queryPreparedJson(Handle& handle, const char* sql, std::span<const prepared::Value> values,
                      char** json_out) {
    auto queried = handle.node->queryPreparedWithLimits(sql, values, node::QueryLimits{});
    if (!queried.ok()) return mapError(handle, queried.error());
    std::size_t invalid_column = 0;
    auto rendered = resultJson(queried.value(), invalid_column);
    if (!rendered.ok() && rendered.error() == Error::InvalidUtf8) {
        const std::string_view name = queried.value().columns[invalid_column];
        std::array<char, error_text_capacity + 1> text;
        const int n = std::snprintf(text.data(), text.size(),
                                    "column \"%.*s\" is not valid UTF-8 and cannot be written as JSON; "
                                    "select hex(%.*s) to read its bytes",
                                    int(name.size()), name.data(), int(name.size()), name.data());
        handle.setCategorizedError({text.data(), std::min(std::size_t(n), error_text_capacity)},
                                   category_sql_other);
        queried.value().deinit();
        return sql_code;
    }
    queried.value().deinit();
    if (!rendered.ok()) return unavailable_code;
    *json_out = rendered.value();
    return ok_code;
}

} // namespace quend::capi

using namespace quend;
using capi::fromC;

extern "C" {

QUENDALOG_API void quendalog_result_close(quendalog_result* result) {
    if (result == nullptr) return;
    capi::ResultHandle* r = fromC(result);
    r->~ResultHandle();
    std::free(r);
}

QUENDALOG_API size_t quendalog_result_row_count(const quendalog_result* result) {
    return result == nullptr ? 0 : fromC(result)->result.rows.size();
}

QUENDALOG_API size_t quendalog_result_column_count(const quendalog_result* result) {
    return result == nullptr ? 0 : fromC(result)->column_names.size();
}

QUENDALOG_API const char* quendalog_result_column_name(const quendalog_result* result, size_t column) {
    if (result == nullptr) return nullptr;
    const capi::ResultHandle* r = fromC(result);
    return column < r->column_names.size() ? r->column_names[column] : nullptr;
}

QUENDALOG_API int quendalog_result_value(const quendalog_result* result, size_t row, size_t column,
                                         quendalog_value* out_value) {
    if (out_value == nullptr) return capi::misuse_code;
    *out_value = quendalog_value{QUENDALOG_NULL, 0, 0.0, nullptr, 0};
    if (result == nullptr) return capi::misuse_code;
    const capi::ResultHandle* r = fromC(result);
    if (row >= r->result.rows.size() || column >= r->result.rows[row].size()) return capi::misuse_code;
    const prepared::Value& v = r->result.rows[row][column];
    switch (v.tag) {
    case prepared::Value::Tag::null_value:
        break;
    case prepared::Value::Tag::integer:
        out_value->type = QUENDALOG_INTEGER;
        out_value->integer = v.integer;
        break;
    case prepared::Value::Tag::real:
        out_value->type = QUENDALOG_REAL;
        out_value->real = v.real;
        break;
    case prepared::Value::Tag::text:
    case prepared::Value::Tag::blob:
        out_value->type = v.tag == prepared::Value::Tag::text ? QUENDALOG_TEXT : QUENDALOG_BLOB;
        out_value->bytes = v.bytes.data();
        out_value->length = v.bytes.size();
        break;
    }
    return capi::ok_code;
}

} // extern "C"
