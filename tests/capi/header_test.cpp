/*
 * Checks at compile time and at test time that the public C header agrees with the library's
 * internal definitions. Each row of the field and record tables from header_layout.h is checked
 * twice: by static_asserts against the expected offsets and sizes as C++ measures them, and by a
 * test that compares C++'s own measurements with the numbers a C translation unit wrote into two
 * extern arrays. Public enum constants are asserted equal to the internal enumerators they mirror.
 * Every exported function's type is compared with a fixed signature, so a mismatch stops the build
 * instead of surfacing in a linked program.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <quendalog.h>
#include <string>
#include <type_traits>

#include "capi/capi.h"
#include "header_layout.h"
#include "search/search_api.h"
#include "sqlite/prepared.h"
#include "storage/roles.h"

// Published by header_c_check.c, compiled as C.
extern "C" const std::size_t quend_header_c_fields[];
// The field array above interleaves offset then size for each field, in QUEND_HEADER_FIELDS order.
// This array holds one size per record, in QUEND_HEADER_RECORDS order. Neither array carries its
// length, so the C++ tables in the test decide how many entries are read.
extern "C" const std::size_t quend_header_c_records[];

namespace quend::capi {
namespace {

// Each field row becomes two compile-time checks. std::declval is allowed here because sizeof does
// not evaluate its operand, so it yields the member's type without constructing a record. The
// stringised record and field names become the assertion message, so a failed build names the
// field.
#define QUEND_CPP_CHECK_FIELD(record, field, offset, size)                                                   \
    static_assert(offsetof(record, field) == (offset), #record "." #field " offset");                        \
    static_assert(sizeof(std::declval<record>().field) == (size), #record "." #field " size");
// Expands the macro once per row of the field table, so a changed offset or size in the header
// fails compilation here before the runtime comparison runs.
QUEND_HEADER_FIELDS(QUEND_CPP_CHECK_FIELD)

#define QUEND_CPP_CHECK_RECORD(record, size) static_assert(sizeof(record) == (size), #record " size");
QUEND_HEADER_RECORDS(QUEND_CPP_CHECK_RECORD)

// A program built in C and a library built in C++ must agree on every field.
TEST(PublicHeader, CAndCppAgreeOnLayout) {
    // One row per field as measured by this C++ build; the name only labels a failed expectation.
    struct Field {
        const char* name;
        std::size_t offset;
        std::size_t size;
    } fields[] = {
#define QUEND_CPP_FIELD_ROW(record, field, offset, size)                                                     \
    {#record "." #field, offsetof(record, field), sizeof(std::declval<record>().field)},
        QUEND_HEADER_FIELDS(QUEND_CPP_FIELD_ROW)};
    // Entry i of the C array pairs with row i here only because both sides expand the same
    // QUEND_HEADER_FIELDS list in the same order, with the offset at 2*i and the size at 2*i+1.
    // For example, the third field is read from indices 4 and 5.
    for (std::size_t i = 0; i < std::size(fields); i++) {
        EXPECT_EQ(quend_header_c_fields[2 * i], fields[i].offset) << fields[i].name;
        EXPECT_EQ(quend_header_c_fields[2 * i + 1], fields[i].size) << fields[i].name;
    }

    // Records are compared by total size only, one entry per record at index i of the C array.
    struct Record {
        const char* name;
        std::size_t size;
    } records[] = {
#define QUEND_CPP_RECORD_ROW(record, size) {#record, sizeof(record)},
        QUEND_HEADER_RECORDS(QUEND_CPP_RECORD_ROW)};
    for (std::size_t i = 0; i < std::size(records); i++)
        EXPECT_EQ(quend_header_c_records[i], records[i].size) << records[i].name;
}

// The public enumerations reuse the numbers stored on disk and sent on the
// wire; the header and the internal types must never drift apart.
static_assert(QUENDALOG_NULL == int(prepared::Value::Tag::null_value));
// Casting each scoped enumerator to int compares its underlying number with the header constant,
// so reordering or inserting an internal enumerator fails the build here.
static_assert(QUENDALOG_INTEGER == int(prepared::Value::Tag::integer));
static_assert(QUENDALOG_REAL == int(prepared::Value::Tag::real));
static_assert(QUENDALOG_TEXT == int(prepared::Value::Tag::text));
static_assert(QUENDALOG_BLOB == int(prepared::Value::Tag::blob));

// Node roles follow the same rule: the header constant and the roles::Role enumerator must hold
// the same number.
static_assert(QUENDALOG_DATA_VOTER == int(roles::Role::data_voter));
static_assert(QUENDALOG_WITNESS == int(roles::Role::witness));
static_assert(QUENDALOG_STANDBY == int(roles::Role::standby));
static_assert(QUENDALOG_READ_REPLICA == int(roles::Role::read_replica));
static_assert(QUENDALOG_GATEWAY == int(roles::Role::gateway));

// Two fusion methods are pinned here, and the local C test expects a fusion value of 2 to be
// refused with "invalid fusion".
static_assert(QUENDALOG_SEARCH_RRF == int(search_api::Fusion::rrf));
static_assert(QUENDALOG_SEARCH_DBSF == int(search_api::Fusion::dbsf));

// The error categories are compared directly, without the int cast the scoped enumerators above
// need.
static_assert(QUENDALOG_CATEGORY_NONE == category_none);
static_assert(QUENDALOG_CATEGORY_CONSTRAINT == category_constraint);
static_assert(QUENDALOG_CATEGORY_BUSY == category_busy);
static_assert(QUENDALOG_CATEGORY_INTERRUPT == category_interrupt);
static_assert(QUENDALOG_CATEGORY_MISUSE == category_misuse);
static_assert(QUENDALOG_CATEGORY_STORAGE == category_storage);
static_assert(QUENDALOG_CATEGORY_INTEGRITY == category_integrity);
static_assert(QUENDALOG_CATEGORY_AVAILABILITY == category_availability);
static_assert(QUENDALOG_CATEGORY_SESSION == category_session);
static_assert(QUENDALOG_CATEGORY_SQL_OTHER == category_sql_other);
static_assert(QUENDALOG_CATEGORY_VALIDATION == category_validation);

// The exported functions are part of the binary interface: a changed
// parameter or result type breaks every program built against an older
// header, so each signature is pinned here.
// decltype keeps this unevaluated: the functions need not be defined yet.
#define QUEND_HAS_SIGNATURE(function, ...)                                                                   \
    static_assert(std::is_same_v<decltype(function), __VA_ARGS__>, #function)

using value = quendalog_value;
using exec_result = quendalog_exec_result;
using result = quendalog_result;

// Local databases, statements, result handles.
QUEND_HAS_SIGNATURE(quendalog_version, const char*());
// The macro is variadic because a function type such as int(const char*, quendalog**) contains
// commas, which would otherwise split it into several macro arguments.
QUEND_HAS_SIGNATURE(quendalog_open, int(const char*, quendalog**));
QUEND_HAS_SIGNATURE(quendalog_close, void(quendalog*));
QUEND_HAS_SIGNATURE(quendalog_last_error, const char*(const quendalog*));
QUEND_HAS_SIGNATURE(quendalog_last_error_category, int(const quendalog*));
// quendalog_free takes void*, and local_api_test.c uses it to release the JSON text that the
// query_json calls return.
QUEND_HAS_SIGNATURE(quendalog_free, void(void*));
QUEND_HAS_SIGNATURE(quendalog_exec, int(quendalog*, const char*, int64_t*));
QUEND_HAS_SIGNATURE(quendalog_exec_prepared, int(quendalog*, const char*, const value*, size_t, int64_t*));
// The exec_result out-parameter and the result** receiver are separate, so a caller can take the
// counts and pass NULL for RETURNING rows, as the live_exec checks do.
QUEND_HAS_SIGNATURE(quendalog_exec_prepared_result,
                    int(quendalog*, const char*, const value*, size_t, exec_result*, result**));
QUEND_HAS_SIGNATURE(quendalog_query_json, int(quendalog*, const char*, char**));
QUEND_HAS_SIGNATURE(quendalog_query_prepared_json,
                    int(quendalog*, const char*, const value*, size_t, char**));
QUEND_HAS_SIGNATURE(quendalog_query_prepared_result,
                    int(quendalog*, const char*, const value*, size_t, result**));
QUEND_HAS_SIGNATURE(quendalog_statement_describe, int(quendalog*, const char*, quendalog_statement_info*));
// The parameter name is copied into a caller buffer of the given size, rather than returned as a
// pointer the caller must free.
QUEND_HAS_SIGNATURE(quendalog_statement_parameter_name,
                    int(quendalog*, const char*, uint32_t, char*, size_t));
QUEND_HAS_SIGNATURE(quendalog_result_close, void(result*));
QUEND_HAS_SIGNATURE(quendalog_result_row_count, size_t(const result*));
QUEND_HAS_SIGNATURE(quendalog_result_column_count, size_t(const result*));
QUEND_HAS_SIGNATURE(quendalog_result_column_name, const char*(const result*, size_t));
QUEND_HAS_SIGNATURE(quendalog_result_value, int(const result*, size_t, size_t, value*));

// Statement batches, sessions, interactive transactions, maintenance.
QUEND_HAS_SIGNATURE(quendalog_transaction_begin, int(quendalog*, quendalog_transaction**));
QUEND_HAS_SIGNATURE(quendalog_transaction_exec,
                    int(quendalog_transaction*, const char*, const value*, size_t));
QUEND_HAS_SIGNATURE(quendalog_transaction_commit, int(quendalog_transaction*, int64_t*));
QUEND_HAS_SIGNATURE(quendalog_transaction_close, void(quendalog_transaction*));
QUEND_HAS_SIGNATURE(quendalog_session_open, int(quendalog*, uint64_t*));
QUEND_HAS_SIGNATURE(quendalog_exec_idempotent,
                    int(quendalog*, uint64_t, uint64_t, const char*, int64_t*, bool*));
QUEND_HAS_SIGNATURE(quendalog_expire_sessions, int(quendalog*, uint64_t, int64_t*));
QUEND_HAS_SIGNATURE(quendalog_live_begin, int(quendalog*));
QUEND_HAS_SIGNATURE(quendalog_live_exec,
                    int(quendalog*, const char*, const value*, size_t, exec_result*, result**));
QUEND_HAS_SIGNATURE(quendalog_live_savepoint, int(quendalog*, uint32_t));
QUEND_HAS_SIGNATURE(quendalog_live_release_savepoint, int(quendalog*, uint32_t));
QUEND_HAS_SIGNATURE(quendalog_live_rollback_to_savepoint, int(quendalog*, uint32_t));
QUEND_HAS_SIGNATURE(quendalog_live_commit, int(quendalog*, int64_t*));
QUEND_HAS_SIGNATURE(quendalog_live_rollback, int(quendalog*));
QUEND_HAS_SIGNATURE(quendalog_live_active, bool(const quendalog*));
QUEND_HAS_SIGNATURE(quendalog_backup, int(quendalog*, const char*));
QUEND_HAS_SIGNATURE(quendalog_integrity_check, int(quendalog*));
QUEND_HAS_SIGNATURE(quendalog_state_anchor, int(quendalog*));
QUEND_HAS_SIGNATURE(quendalog_search, int(quendalog*, const quendalog_search_options*, result**));

// Embedded cluster members.
QUEND_HAS_SIGNATURE(quendalog_cluster_open, int(const quendalog_cluster_options*, quendalog_cluster**));
// The v2 open takes its own options record, and both open functions are pinned side by side.
QUEND_HAS_SIGNATURE(quendalog_cluster_open_v2, int(const quendalog_cluster_options_v2*, quendalog_cluster**));
QUEND_HAS_SIGNATURE(quendalog_cluster_call_json, int(quendalog_cluster*, const char*, bool, char**));
QUEND_HAS_SIGNATURE(quendalog_cluster_exec, int(quendalog_cluster*, const char*, int64_t*));
QUEND_HAS_SIGNATURE(quendalog_cluster_query_json, int(quendalog_cluster*, const char*, char**));
// Cluster state is written into a caller buffer of the given size instead of an allocated string.
QUEND_HAS_SIGNATURE(quendalog_cluster_state, int(quendalog_cluster*, char*, size_t));
QUEND_HAS_SIGNATURE(quendalog_cluster_last_error, const char*(const quendalog_cluster*));
QUEND_HAS_SIGNATURE(quendalog_cluster_close, void(quendalog_cluster*));

// Remote clients.
QUEND_HAS_SIGNATURE(quendalog_remote_open, int(const quendalog_remote_options*, quendalog_remote**));
QUEND_HAS_SIGNATURE(quendalog_remote_exec,
                    int(quendalog_remote*, const char*, const value*, size_t, exec_result*));
QUEND_HAS_SIGNATURE(quendalog_remote_exec_batch,
                    int(quendalog_remote*, const char*, const value*, size_t, size_t, exec_result*));
// Remote query and search take an int and a uint64_t ahead of the result receiver, and that
// argument order is part of the pinned interface.
QUEND_HAS_SIGNATURE(quendalog_remote_query,
                    int(quendalog_remote*, const char*, const value*, size_t, int, uint64_t, result**));
QUEND_HAS_SIGNATURE(quendalog_remote_search,
                    int(quendalog_remote*, const quendalog_search_options*, int, uint64_t, result**));
QUEND_HAS_SIGNATURE(quendalog_remote_status_json, int(quendalog_remote*, char**));
QUEND_HAS_SIGNATURE(quendalog_remote_resolve_pending, int(quendalog_remote*, exec_result*));
QUEND_HAS_SIGNATURE(quendalog_remote_last_error, const char*(const quendalog_remote*));
QUEND_HAS_SIGNATURE(quendalog_remote_last_error_category, int(const quendalog_remote*));
QUEND_HAS_SIGNATURE(quendalog_remote_close, void(quendalog_remote*));

} // namespace
} // namespace quend::capi
