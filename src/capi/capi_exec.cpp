// Statements on a local handle: writes, read queries, and what a statement
// is without running it.
//
// Each function clears its out-parameters, checks its pointers (a NULL
// handle or SQL text is 2 and records nothing), converts the C values, and
// calls one node operation; node errors go through mapError. A failed value
// conversion records the error's name with category 0 or 4 depending on the
// function: that difference is public and callers compare against it, so it
// stays as it is.
#include <cstring>

#include "capi/capi.h"

using namespace quend;
using capi::fromC;

extern "C" {

// Runs SQL text with no bound values; of the node's result only the change count reaches the
// caller, and only on success, so *changes_out stays 0 on every failing path.
QUENDALOG_API int quendalog_exec(quendalog* db, const char* sql, int64_t* changes_out) {
    if (changes_out != nullptr) *changes_out = 0;
    if (db == nullptr || sql == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    // A handle whose owner check reports elsewhere is refused before the node is touched, and
    // nothing is written to its last error.
    if (h.owner.elsewhere()) return capi::misuse_code;
    auto done = h.node->exec(sql);
    if (!done.ok()) return capi::mapError(h, done.error());
    if (changes_out != nullptr) *changes_out = done.value().changes;
    return capi::ok_code;
}

QUENDALOG_API int quendalog_exec_prepared(quendalog* db, const char* sql, const quendalog_value* values,
                                          size_t value_count, int64_t* changes_out) {
    if (changes_out != nullptr) *changes_out = 0;
    if (db == nullptr || sql == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    // The span handed to the node points into converted, which lives until this function returns,
    // so the statement's values stay valid for the whole node call.
    auto converted = capi::valuesFromC(values, value_count);
    // This function and quendalog_query_prepared_json record category_none on a failed conversion,
    // while the two result-handle variants record category_misuse.
    if (!converted.ok()) return capi::valuesFailed(h, converted.error(), capi::category_none);
    auto done = h.node->execPrepared(prepared::Statement{sql, converted.value().span()});
    if (!done.ok()) return capi::mapError(h, done.error());
    if (changes_out != nullptr) *changes_out = done.value().changes;
    return capi::ok_code;
}

QUENDALOG_API int quendalog_exec_prepared_result(quendalog* db, const char* sql,
                                                 const quendalog_value* values, size_t value_count,
                                                 quendalog_exec_result* exec_out,
                                                 quendalog_result** out_returning) {
    // Both out-parameters are reset before the pointer checks, so even a misuse return leaves a
    // zeroed exec result and a null returning handle.
    if (exec_out != nullptr) *exec_out = quendalog_exec_result{0, 0, false, false};
    if (out_returning != nullptr) *out_returning = nullptr;
    if (db == nullptr || sql == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    auto converted = capi::valuesFromC(values, value_count);
    if (!converted.ok()) return capi::valuesFailed(h, converted.error(), capi::category_misuse);
    // The node records the write's details into capture, and writeDone combines them with
    // done.value() to fill exec_out and, when out_returning is non-NULL, the result handle for the
    // RETURNING rows.
    node::WriteCapture capture;
    auto done = h.node->execPreparedResult(prepared::Statement{sql, converted.value().span()}, capture);
    if (!done.ok()) return capi::mapError(h, done.error());
    return capi::writeDone(done.value(), capture, exec_out, out_returning);
}

QUENDALOG_API int quendalog_query_json(quendalog* db, const char* sql, char** json_out) {
    // Unlike the exec functions, json_out is required, and it is cleared only after the pointer
    // checks, so a NULL db or sql leaves *json_out untouched.
    if (db == nullptr || sql == nullptr || json_out == nullptr) return capi::misuse_code;
    *json_out = nullptr;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    // An empty value span sends the plain query down the same prepared path as
    // quendalog_query_prepared_json.
    return capi::queryPreparedJson(h, sql, {}, json_out);
}

QUENDALOG_API int quendalog_query_prepared_json(quendalog* db, const char* sql, const quendalog_value* values,
                                                size_t value_count, char** json_out) {
    if (db == nullptr || sql == nullptr || json_out == nullptr) return capi::misuse_code;
    *json_out = nullptr;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    auto converted = capi::valuesFromC(values, value_count);
    if (!converted.ok()) return capi::valuesFailed(h, converted.error(), capi::category_none);
    return capi::queryPreparedJson(h, sql, converted.value().span(), json_out);
}

QUENDALOG_API int quendalog_query_prepared_result(quendalog* db, const char* sql,
                                                  const quendalog_value* values, size_t value_count,
                                                  quendalog_result** out_result) {
    if (db == nullptr || sql == nullptr || out_result == nullptr) return capi::misuse_code;
    *out_result = nullptr;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    auto converted = capi::valuesFromC(values, value_count);
    if (!converted.ok()) return capi::valuesFailed(h, converted.error(), capi::category_misuse);
    // A default QueryLimits is passed, so this call takes whatever limits its default construction
    // sets.
    auto queried = h.node->queryPreparedTypedWithLimits(sql, converted.value().span(), node::QueryLimits{});
    if (!queried.ok()) return capi::mapError(h, queried.error());
    // handOut takes the typed result by move and turns it into the caller's result handle.
    return capi::handOut(std::move(queried.value()), out_result);
}

QUENDALOG_API int quendalog_statement_describe(quendalog* db, const char* sql,
                                               quendalog_statement_info* out_info) {
    // out_info is checked first so it can be zeroed even when db or sql is NULL.
    if (out_info == nullptr) return capi::misuse_code;
    *out_info = quendalog_statement_info{0, 0, false, false};
    if (db == nullptr || sql == nullptr) return capi::misuse_code;
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    auto info = h.node->statementInfo(sql);
    if (!info.ok()) return capi::mapError(h, info.error());
    *out_info = quendalog_statement_info{info.value().parameter_count, info.value().column_count,
                                         info.value().read_only, info.value().has_tail};
    return capi::ok_code;
}

QUENDALOG_API int quendalog_statement_parameter_name(quendalog* db, const char* sql, uint32_t index,
                                                     char* buffer, size_t buffer_length) {
    // A zero-length buffer has no room even for the terminator, so it is refused with the other
    // bad pointers.
    if (db == nullptr || sql == nullptr || buffer == nullptr || buffer_length == 0) return capi::misuse_code;
    // The buffer holds an empty string from here on, so every later failure leaves "" in it.
    buffer[0] = '\0';
    capi::Handle& h = *fromC(db);
    if (h.owner.elsewhere()) return capi::misuse_code;
    auto name = h.node->statementParameterName(sql, index);
    if (!name.ok()) return capi::mapError(h, name.error());
    const std::string_view text = name.value().text();
    // The name must be strictly shorter than buffer_length to leave room for the terminator: "abc"
    // needs 4 bytes, so buffer_length 3 records the error and leaves the buffer "".
    if (text.size() >= buffer_length) {
        h.setCategorizedError("parameter name buffer too small", capi::category_misuse);
        return capi::misuse_code;
    }
    // The copy is skipped for an empty name, since an empty view's data() may be null.
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return capi::ok_code;
}

} // extern "C"
