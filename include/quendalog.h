/* quendalog: an embeddable SQL database that can also run as a replicated
 * cluster member inside the caller's process, or reach a remote cluster.
 *
 * This header is the whole binary interface. The records below are laid out
 * by the platform's C rules (sizes checked at compile time for x86-64 Linux),
 * so a program built against this header and the library agree; fields are
 * only ever appended in a new record version, never reordered.
 *
 * Conventions every function follows:
 * - Fallible functions return an int code: 0 success; 1 the SQL statement
 *   failed or the session refused the request; 2 invalid argument, misuse,
 *   wrong state or a refused request; 3 an integrity check found damage or
 *   the database identity differs; 4 any other failure (storage, start-up,
 *   time-out, unavailable member, out of memory).
 * - A NULL handle or required pointer gives 2 and records no error.
 *   Out-parameters are cleared before any other work, so a failed call never
 *   leaves stale output behind.
 * - Local and remote handles keep the last error per handle (not per thread):
 *   a text of at most 511 bytes and a category (quendalog_error_category).
 *   Only failing calls write them; a successful call leaves them as they were.
 *   A cluster handle keeps only a text.
 * - Texts returned through a char** are NUL-terminated and owned by the
 *   caller: release them with quendalog_free. Result handles are released
 *   with quendalog_result_close; their cells stay valid until then, even after
 *   the handle that produced them is closed.
 * - A handle is used by one thread at a time, except a remote handle, which
 *   may be shared between threads.
 * - A handle belongs to the process that opened it. In a child made by
 *   fork(), every call on an inherited handle gives 2 before anything of
 *   the handle is touched; its last error then reads "handle was opened in
 *   another process" with category 4, and closing it releases nothing the
 *   parent holds. A child opens its own handles.
 * - A write runs one statement (quendalog_exec runs a script): a text that
 *   goes on after its first statement is refused with 1 and runs nothing.
 */
#ifndef QUENDALOG_H
#define QUENDALOG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define QUENDALOG_API __attribute__((visibility("default")))
#else
#define QUENDALOG_API
#endif

#ifdef __cplusplus
#define QUENDALOG_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define QUENDALOG_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* ---- Enumerations: the numbers are shared with stored data and the wire. */

typedef enum quendalog_value_type {
    QUENDALOG_NULL = 0,
    QUENDALOG_INTEGER = 1,
    QUENDALOG_REAL = 2,
    QUENDALOG_TEXT = 3,
    QUENDALOG_BLOB = 4
} quendalog_value_type;

typedef enum quendalog_node_role {
    QUENDALOG_DATA_VOTER = 0,
    QUENDALOG_WITNESS = 1,
    QUENDALOG_STANDBY = 2,
    QUENDALOG_READ_REPLICA = 3,
    QUENDALOG_GATEWAY = 4
} quendalog_node_role;

typedef enum quendalog_search_fusion {
    QUENDALOG_SEARCH_RRF = 0,
    QUENDALOG_SEARCH_DBSF = 1
} quendalog_search_fusion;

/* What quendalog_last_error_category and quendalog_remote_last_error_category
 * return. */
typedef enum quendalog_error_category {
    QUENDALOG_CATEGORY_NONE = 0,         /* nothing recorded yet */
    QUENDALOG_CATEGORY_CONSTRAINT = 1,   /* a constraint was violated */
    QUENDALOG_CATEGORY_BUSY = 2,         /* busy or locked; remote: write-queue admission timed out */
    QUENDALOG_CATEGORY_INTERRUPT = 3,    /* the statement was interrupted */
    QUENDALOG_CATEGORY_MISUSE = 4,       /* invalid argument or call */
    QUENDALOG_CATEGORY_STORAGE = 5,      /* durable storage failed */
    QUENDALOG_CATEGORY_INTEGRITY = 6,    /* corruption, or a database identity mismatch */
    QUENDALOG_CATEGORY_AVAILABILITY = 7, /* unavailable, and any failure without a finer category */
    QUENDALOG_CATEGORY_SESSION = 8,      /* the idempotency session refused the request */
    QUENDALOG_CATEGORY_SQL_OTHER = 9,    /* any other SQL error */
    QUENDALOG_CATEGORY_VALIDATION = 10   /* invalid search request; remote: member without typed-v1 */
} quendalog_error_category;

/* What quendalog_cluster_state returns (3 is never returned). */
typedef enum quendalog_cluster_state_code {
    QUENDALOG_CLUSTER_HEALTHY = 0,  /* running, no stop requested */
    QUENDALOG_CLUSTER_STOPPING = 1, /* stop requested, member thread still running */
    QUENDALOG_CLUSTER_STOPPED = 2,  /* member thread ended cleanly */
    QUENDALOG_CLUSTER_FAILED = 4    /* a failure was published or the member ended with one */
} quendalog_cluster_state_code;

/* ---- Records. */

/* One typed cell, passed in as a parameter or read out of a result. Text is
 * UTF-8 and not NUL-terminated; with length 0, bytes may be NULL. Bytes
 * handed in must stay unchanged until the call returns; bytes read out point
 * into the result handle. */
typedef struct quendalog_value {
    quendalog_value_type type;
    int64_t integer;
    double real;
    const void* bytes;
    size_t length;
} quendalog_value;

/* One cluster member. address is "host:port" with a numeric host, or
 * "unix:/absolute/socket/path" for a one-member cluster. */
typedef struct quendalog_member {
    uint32_t id;
    const char* address;
    quendalog_node_role role;
} quendalog_member;

/* Version-1 options of an embedded cluster member; new code should use
 * quendalog_cluster_options_v2. */
typedef struct quendalog_cluster_options {
    const char* directory;
    uint32_t node_id;
    const quendalog_member* members;
    size_t member_count;
    const char* cluster_id;
    const void* auth_secret;
    size_t auth_secret_length;
    const char* tls_cert_path;
    const char* tls_key_path;
    const char* tls_ca_path;
    uint64_t startup_timeout_ms;
    bool allow_insecure_test_tcp;
} quendalog_cluster_options;

/* Options of an embedded cluster member. struct_size must be
 * sizeof(quendalog_cluster_options_v2). members lists every member, this one
 * included (1 to 36). The pre-shared key comes either inline (auth_secret,
 * 1 to 4096 bytes) or from auth_file_path, never both; the three TLS paths are
 * all set or all NULL. startup_timeout_ms 0 waits 10 seconds. */
typedef struct quendalog_cluster_options_v2 {
    size_t struct_size;
    const char* directory;
    uint32_t node_id;
    const quendalog_member* members;
    size_t member_count;
    const char* cluster_id;
    const void* auth_secret;
    size_t auth_secret_length;
    const char* auth_file_path;
    const char* tls_cert_path;
    const char* tls_key_path;
    const char* tls_ca_path;
    uint64_t startup_timeout_ms;
    bool allow_insecure_test_tcp;
    bool allow_psk_only_loopback;
} quendalog_cluster_options_v2;

/* The outcome of one write. replayed is true when a session returned the
 * stored outcome of an earlier identical write instead of running it again. */
typedef struct quendalog_exec_result {
    int64_t changes;
    int64_t last_insert_rowid;
    bool has_last_insert_rowid;
    bool replayed;
} quendalog_exec_result;

/* A hybrid search: full text, vector or both, fused by rank (RRF) or by
 * score (DBSF). text and embedding are byte buffers (embedding: 32-bit
 * floats); each may be NULL only with length 0. Table and column names are
 * NUL-terminated; at most 64 metadata columns. */
typedef struct quendalog_search_options {
    const char* fts_table;
    const char* vec_table;
    const void* text;
    size_t text_length;
    const void* embedding;
    size_t embedding_length;
    uint32_t k;
    uint32_t candidate_count;
    bool has_candidate_count;
    quendalog_search_fusion fusion;
    double text_weight;
    double vector_weight;
    const char* metadata_table;
    const char* metadata_id_column;
    const char* const* metadata_columns;
    size_t metadata_column_count;
} quendalog_search_options;

/* What quendalog_statement_describe learns without running the statement.
 * has_tail is true when more than blanks and semicolons follow the first
 * statement. */
typedef struct quendalog_statement_info {
    uint32_t parameter_count;
    uint32_t column_count;
    bool read_only;
    bool has_tail;
} quendalog_statement_info;

/* Options of a remote client. seeds holds 1 to 36 member addresses. The TLS
 * paths are all set or all NULL. Zero means the default: pool_size twice the
 * seed count clamped to 4..32, connect_timeout_ms 5000, operation_timeout_ms
 * 10000, write_admission_timeout_ms no limit. expected_database_id is most
 * significant byte first. */
typedef struct quendalog_remote_options {
    const char* const* seeds;
    size_t seed_count;
    const char* tls_ca_path;
    const char* tls_cert_path;
    const char* tls_key_path;
    const char* auth_file_path;
    bool allow_psk_only_loopback;
    size_t pool_size;
    uint64_t connect_timeout_ms;
    uint64_t operation_timeout_ms;
    bool has_expected_database_id;
    uint8_t expected_database_id[16];
    uint64_t write_admission_timeout_ms;
} quendalog_remote_options;

QUENDALOG_STATIC_ASSERT(sizeof(quendalog_value_type) == 4, "quendalog_value_type is an int");
QUENDALOG_STATIC_ASSERT(sizeof(quendalog_value) == 40, "quendalog_value is 40 bytes");
QUENDALOG_STATIC_ASSERT(sizeof(quendalog_member) == 24, "quendalog_member is 24 bytes");
QUENDALOG_STATIC_ASSERT(sizeof(quendalog_cluster_options) == 96, "quendalog_cluster_options is 96 bytes");
QUENDALOG_STATIC_ASSERT(sizeof(quendalog_cluster_options_v2) == 112,
                        "quendalog_cluster_options_v2 is 112 bytes");
QUENDALOG_STATIC_ASSERT(sizeof(quendalog_exec_result) == 24, "quendalog_exec_result is 24 bytes");
QUENDALOG_STATIC_ASSERT(sizeof(quendalog_search_options) == 112, "quendalog_search_options is 112 bytes");
QUENDALOG_STATIC_ASSERT(sizeof(quendalog_statement_info) == 12, "quendalog_statement_info is 12 bytes");
QUENDALOG_STATIC_ASSERT(sizeof(quendalog_remote_options) == 112, "quendalog_remote_options is 112 bytes");

/* ---- Opaque handles. */

typedef struct quendalog quendalog;                         /* a local database */
typedef struct quendalog_transaction quendalog_transaction; /* a statement batch of a local database */
typedef struct quendalog_result quendalog_result;           /* typed rows, independent of their producer */
typedef struct quendalog_cluster quendalog_cluster;         /* an embedded cluster member */
typedef struct quendalog_remote quendalog_remote;           /* a client of a remote cluster */

/* ---- Local databases. quendalog_open creates or opens the directory as a
 * one-member database; when it fails, *out_handle is NULL and the code is 4
 * with no text to read. quendalog_last_error returns the handle's text, kept
 * in the handle for the calling thread: it stays whole and unchanged until
 * the handle's next failing call or its close, whatever other handles and
 * threads do ("invalid handle" for NULL). The cluster and remote last
 * errors keep their texts the same way.
 * quendalog_version's text is static and never freed. */

QUENDALOG_API const char* quendalog_version(void);
QUENDALOG_API int quendalog_open(const char* directory, quendalog** out_handle);
QUENDALOG_API void quendalog_close(quendalog* db);
QUENDALOG_API const char* quendalog_last_error(const quendalog* db);
QUENDALOG_API int quendalog_last_error_category(const quendalog* db);
QUENDALOG_API void quendalog_free(void* text);

/* ---- Statements. changes_out and exec_out may be NULL. A write's rows from
 * a RETURNING clause come back through out_returning when it is not NULL.
 * JSON texts have the form {"columns":[...],"rows":[[...],...]} with every
 * non-NULL cell as a string; release them with quendalog_free. JSON is
 * UTF-8: a column name or a text or blob cell that is not valid UTF-8 fails
 * quendalog_query_json and quendalog_query_prepared_json with 1 (category
 * 9) and a last error naming the column; select hex(column) to read such
 * bytes. Values are read only during the call. */

QUENDALOG_API int quendalog_exec(quendalog* db, const char* sql, int64_t* changes_out);
QUENDALOG_API int quendalog_exec_prepared(quendalog* db, const char* sql, const quendalog_value* values,
                                          size_t value_count, int64_t* changes_out);
QUENDALOG_API int quendalog_exec_prepared_result(quendalog* db, const char* sql,
                                                 const quendalog_value* values, size_t value_count,
                                                 quendalog_exec_result* exec_out,
                                                 quendalog_result** out_returning);
QUENDALOG_API int quendalog_query_json(quendalog* db, const char* sql, char** json_out);
QUENDALOG_API int quendalog_query_prepared_json(quendalog* db, const char* sql, const quendalog_value* values,
                                                size_t value_count, char** json_out);
QUENDALOG_API int quendalog_query_prepared_result(quendalog* db, const char* sql,
                                                  const quendalog_value* values, size_t value_count,
                                                  quendalog_result** out_result);
/* A description never runs the statement, and neither a description nor a
 * read changes the connection: a pragma given a value is refused there (a
 * read reports it as not read-only) unless the value only names what to
 * read, as in "pragma table_info(t)"; so is "pragma optimize". */
QUENDALOG_API int quendalog_statement_describe(quendalog* db, const char* sql,
                                               quendalog_statement_info* out_info);
/* index is 1-based; the name keeps its prefix character and is empty for a
 * nameless parameter. */
QUENDALOG_API int quendalog_statement_parameter_name(quendalog* db, const char* sql, uint32_t index,
                                                     char* buffer, size_t buffer_length);

/* ---- Result handles. Row and column counts of NULL are 0; column names and
 * cell bytes stay valid until quendalog_result_close. */

QUENDALOG_API void quendalog_result_close(quendalog_result* result);
QUENDALOG_API size_t quendalog_result_row_count(const quendalog_result* result);
QUENDALOG_API size_t quendalog_result_column_count(const quendalog_result* result);
QUENDALOG_API const char* quendalog_result_column_name(const quendalog_result* result, size_t column);
QUENDALOG_API int quendalog_result_value(const quendalog_result* result, size_t row, size_t column,
                                         quendalog_value* out_value);

/* ---- Statement batches: statements queued on the client and committed as
 * one atomic write. At most 1024 statements and 64 MiB of input; a batch is
 * finished once a commit was attempted, whatever its outcome. Errors are
 * recorded on the local handle the batch belongs to, which must outlive it. */

QUENDALOG_API int quendalog_transaction_begin(quendalog* db, quendalog_transaction** out_transaction);
QUENDALOG_API int quendalog_transaction_exec(quendalog_transaction* transaction, const char* sql,
                                             const quendalog_value* values, size_t value_count);
QUENDALOG_API int quendalog_transaction_commit(quendalog_transaction* transaction, int64_t* changes_out);
QUENDALOG_API void quendalog_transaction_close(quendalog_transaction* transaction);

/* ---- Sessions: exactly-once writes. A sequence already stored returns its
 * stored outcome with *replayed_out true and does not run the SQL again. */

QUENDALOG_API int quendalog_session_open(quendalog* db, uint64_t* session_out);
QUENDALOG_API int quendalog_exec_idempotent(quendalog* db, uint64_t session, uint64_t sequence,
                                            const char* sql, int64_t* changes_out, bool* replayed_out);
QUENDALOG_API int quendalog_expire_sessions(quendalog* db, uint64_t retain, int64_t* expired_out);

/* ---- Interactive transactions on a one-member database: statements run one
 * at a time and are committed as one write; a statement that fails leaves the
 * transaction as it was before it. Savepoints are made only through
 * the savepoint functions, by number. quendalog_live_active is false for
 * NULL. */

QUENDALOG_API int quendalog_live_begin(quendalog* db);
QUENDALOG_API int quendalog_live_exec(quendalog* db, const char* sql, const quendalog_value* values,
                                      size_t value_count, quendalog_exec_result* exec_out,
                                      quendalog_result** out_returning);
QUENDALOG_API int quendalog_live_savepoint(quendalog* db, uint32_t index);
QUENDALOG_API int quendalog_live_release_savepoint(quendalog* db, uint32_t index);
QUENDALOG_API int quendalog_live_rollback_to_savepoint(quendalog* db, uint32_t index);
QUENDALOG_API int quendalog_live_commit(quendalog* db, int64_t* changes_out);
QUENDALOG_API int quendalog_live_rollback(quendalog* db);
QUENDALOG_API bool quendalog_live_active(const quendalog* db);

/* ---- Maintenance and search. quendalog_integrity_check returns 3 when a
 * check found damage and then leaves the last error unchanged. */

QUENDALOG_API int quendalog_backup(quendalog* db, const char* target_path);
QUENDALOG_API int quendalog_integrity_check(quendalog* db);
QUENDALOG_API int quendalog_state_anchor(quendalog* db);
QUENDALOG_API int quendalog_search(quendalog* db, const quendalog_search_options* options,
                                   quendalog_result** out_result);

/* ---- Embedded cluster members. Open returns once the member answers on its
 * own address; an open failure gives 2 (the options were refused) or 4 and
 * no text. The member runs on its own threads until quendalog_cluster_close,
 * which stops and joins it. Request failures give 4 with the error's name as
 * the last error ("invalid cluster handle" for NULL). quendalog_cluster_state
 * returns a quendalog_cluster_state_code and copies a failure's name into
 * out_failure (cut to out_len - 1 bytes), or 2 for misuse.
 *
 * allow_insecure_test_tcp serves plain TCP without authentication and turns
 * test fail points on; it is refused (2) unless every member's host is a
 * loopback address (127.0.0.0/8 or ::1).
 *
 * quendalog_cluster_call_json sends the request text unchanged and returns
 * the answer's raw JSON text, success or not; it follows "not_leader"
 * redirects only when require_leader is true. A handle sends its requests to
 * its own member first and keeps that connection while it answers (after a
 * failed call, the next member in list order), so a request sent with
 * require_leader false is answered by this member while it runs. The
 * embedded member has no administrators and no enrollment CA key: through it
 * "replace-voter" answers "unauthorized" ("privileged_unavailable" without
 * TLS) and "issue-enrollment-token" answers "enrollment_disabled"; both need
 * a member started with administrator names and a CA key.
 *
 * quendalog_cluster_exec and quendalog_cluster_query_json follow redirects to
 * the leader; the query reads at "linearizable" and returns
 * {"columns":[...],"rows":[[...],...]} with every non-NULL cell as a string.
 * Answers are parsed as JSON, which must be valid UTF-8: an answer that is
 * not fails with the JSON reader's error name. A text query cannot carry a
 * text or blob cell that is not UTF-8: the member refuses it with an SQL
 * error that names the column and suggests hex() (RemoteOperationFailed):
 * select hex(column) instead. quendalog_cluster_call_json returns whatever
 * the member answered, unparsed.
 *
 * A gateway member in the list is reached with mutual TLS passed through to
 * a member behind it: the handle accepts there the certificate of any data
 * voter, standby or read replica of the list, never the gateway's own. */

QUENDALOG_API int quendalog_cluster_open(const quendalog_cluster_options* options,
                                         quendalog_cluster** out_handle);
QUENDALOG_API int quendalog_cluster_open_v2(const quendalog_cluster_options_v2* options,
                                            quendalog_cluster** out_handle);
QUENDALOG_API int quendalog_cluster_call_json(quendalog_cluster* cluster, const char* request,
                                              bool require_leader, char** json_out);
QUENDALOG_API int quendalog_cluster_exec(quendalog_cluster* cluster, const char* sql, int64_t* changes_out);
QUENDALOG_API int quendalog_cluster_query_json(quendalog_cluster* cluster, const char* sql, char** json_out);
QUENDALOG_API int quendalog_cluster_state(quendalog_cluster* cluster, char* out_failure, size_t out_len);
QUENDALOG_API const char* quendalog_cluster_last_error(const quendalog_cluster* cluster);
QUENDALOG_API void quendalog_cluster_close(quendalog_cluster* cluster);

/* ---- Remote clients. Open probes a seed for the database identity: a
 * member of another database gives 3. Every later connection of the handle
 * is probed too: one that reaches another database fails its call with 3
 * (a write that may already have run stays pending instead), so a read
 * never returns another database's rows. TCP seeds need the three TLS paths; a Unix socket seed stands alone
 * and refuses TLS; allow_psk_only_loopback allows a key file without TLS to
 * 127.0.0.1 and ::1 only.
 *
 * Writes run exactly once, one at a time per handle in arrival order: each
 * carries the handle's session and the next sequence number and is resent
 * unchanged while its outcome is unknown. A write refused with code 1
 * (category 9: the statement's SQL error; category 8: the session refused
 * it) or code 2 (category 4: the member found the request malformed or the
 * statement unusable before it ran, such as a parameter count that does not
 * match or SQL that holds no statement) did not run now: nothing is pending
 * and the next write takes the same sequence. A request too large for one
 * frame (64 MiB, values base64-encoded) is refused before anything is sent:
 * 2, "request too large: it exceeds the 64 MiB frame limit and was not
 * sent", and nothing is pending. A member answers "internal" only when a
 * write's outcome is unknown. A write whose outcome is still unknown after
 * operation_timeout_ms (the member's answer was lost, it failed with
 * "internal", or a later answer cannot tell whether it ran) stays pending:
 * every new write then fails with 4 ("write pending: call
 * quendalog_remote_resolve_pending") without reaching a member, until
 * quendalog_remote_resolve_pending resends the same bytes and the member
 * settles them: by success (replayed is true when the write had run) or by
 * one of the refusals above, after which nothing is pending. A write
 * refused with code 1 and category 8 (the member's session refused it: the
 * session is unknown or the stored result expired) may nevertheless have run
 * on an earlier attempt whose answer was lost; the client cannot tell.
 *
 * level is 0 any member, 1 the leader, 2 linearizable; freshness_ms 0 sets no
 * bound. A stored TEXT value that is not valid UTF-8 is returned by
 * quendalog_remote_query and quendalog_remote_search as a blob
 * (QUENDALOG_BLOB) holding its bytes; a column name that is not UTF-8 fails
 * the read with 1 (category 9). quendalog_remote_last_error gives "invalid remote handle" for NULL.
 * A handle may be used from several threads; its last error is the handle's,
 * so concurrent failing calls overwrite each other's text. Close it once:
 * close waits for the calls still inside the handle, which fail with 2
 * ("remote handle is closing"), and no call may start after it returns. */

QUENDALOG_API int quendalog_remote_open(const quendalog_remote_options* options,
                                        quendalog_remote** out_handle);
QUENDALOG_API int quendalog_remote_exec(quendalog_remote* remote, const char* sql,
                                        const quendalog_value* values, size_t value_count,
                                        quendalog_exec_result* exec_out);
/* Runs sql once per row, atomically: values holds row_count rows of
 * per_row_count values each, row after row; 1 to 1024 rows. */
QUENDALOG_API int quendalog_remote_exec_batch(quendalog_remote* remote, const char* sql,
                                              const quendalog_value* values, size_t per_row_count,
                                              size_t row_count, quendalog_exec_result* exec_out);
QUENDALOG_API int quendalog_remote_query(quendalog_remote* remote, const char* sql,
                                         const quendalog_value* values, size_t value_count, int level,
                                         uint64_t freshness_ms, quendalog_result** out_result);
QUENDALOG_API int quendalog_remote_search(quendalog_remote* remote, const quendalog_search_options* options,
                                          int level, uint64_t freshness_ms, quendalog_result** out_result);
QUENDALOG_API int quendalog_remote_status_json(quendalog_remote* remote, char** json_out);
QUENDALOG_API int quendalog_remote_resolve_pending(quendalog_remote* remote, quendalog_exec_result* exec_out);
QUENDALOG_API const char* quendalog_remote_last_error(const quendalog_remote* remote);
QUENDALOG_API int quendalog_remote_last_error_category(const quendalog_remote* remote);
QUENDALOG_API void quendalog_remote_close(quendalog_remote* remote);

#ifdef __cplusplus
}
#endif

#endif /* QUENDALOG_H */
