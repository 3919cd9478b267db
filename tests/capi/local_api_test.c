/* The local C interface as an application sees it: this program includes
 * only the public header and links only the shared library, so a symbol
 * that is not exported, a record laid out differently in C, or a function
 * that lets an exception or a crash through fails here and nowhere else.
 *
 * Each check prints its line when it fails; the program returns non-zero
 * when any did. */
#define _POSIX_C_SOURCE 200809L
/* The feature macros must come before every include, so that the headers declare POSIX and X/Open
   functions such as mkdtemp, nftw, pread and pwrite under a strict C standard. */
#define _XOPEN_SOURCE 700

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quendalog.h>

/* Counts every failed check across all tests. main turns a non-zero count into exit status 1
   instead of stopping at the first failure. */
static int failures = 0;

/* The do/while(0) wrapper makes the macro a single statement, so it also works as the body of an
   unbraced if, as the round-trip test uses it. */
#define CHECK(condition)                                                                                     \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                    \
            failures++;                                                                                      \
        }                                                                                                    \
    } while (0)

/* A call's code, and the handle's last error when the code is not 0. */
#define CHECK_CODE(db, call, code)                                                                           \
    do {                                                                                                     \
        int rc_ = (call);                                                                                    \
        if (rc_ != (code)) {                                                                                 \
            fprintf(stderr, "%s:%d: %s gave %d, expected %d (last error \"%s\", category %d)\n", __FILE__,   \
                    __LINE__, #call, rc_, (code), quendalog_last_error(db),                                  \
                    quendalog_last_error_category(db));                                                      \
            failures++;                                                                                      \
        }                                                                                                    \
    } while (0)

/* A failing call's code, category and text. */
#define CHECK_ERROR(db, call, code, category, text)                                                          \
    do {                                                                                                     \
        CHECK_CODE(db, call, code);                                                                          \
        CHECK(quendalog_last_error_category(db) == (category));                                              \
        if (strcmp(quendalog_last_error(db), (text)) != 0) {                                                 \
            fprintf(stderr, "%s:%d: last error \"%s\", expected \"%s\"\n", __FILE__, __LINE__,               \
                    quendalog_last_error(db), (text));                                                       \
            failures++;                                                                                      \
        }                                                                                                    \
    } while (0)

/* Under $TMPDIR, else /var/tmp: /tmp is often a memory file system. */
static char scratch[400];

/* Returns a path under the scratch directory. The eight static buffers rotate, so up to eight
   returned paths stay valid together and the ninth call overwrites the first. For example, the
   fourth call writes into paths[3] and the eleventh writes into paths[2]. */
static char* path_in(const char* name) {
    static char paths[8][512];
    static int next = 0;
    char* p = paths[next++ % 8];
    snprintf(p, 512, "%s/%s", scratch, name);
    return p;
}

/* Callback for nftw in main. With FTW_DEPTH each directory's entries are visited before the
   directory itself, so remove() deletes the files and then the emptied directories. A non-zero
   result from remove stops the walk. */
static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)st;
    (void)flag;
    (void)ftw;
    return remove(path);
}

/* Opens a database by name under the scratch directory. On failure it exits the whole program,
   because every later check in the calling test needs the handle. */
static quendalog* open_db(const char* name) {
    quendalog* db = NULL;
    int rc = quendalog_open(path_in(name), &db);
    if (rc != 0 || db == NULL) {
        fprintf(stderr, "open %s failed with %d\n", name, rc);
        exit(1);
    }
    return db;
}

/* The initialisers fill the value record in its declared order: type, integer, real, bytes
   pointer, length. Members the type does not use are zeroed. */
static quendalog_value integer(int64_t v) {
    quendalog_value out = {QUENDALOG_INTEGER, v, 0.0, NULL, 0};
    return out;
}

/* The length comes from strlen, so the terminating zero is not part of the value. The record keeps
   the caller's pointer, so s must stay valid until the call that reads it. */
static quendalog_value text(const char* s) {
    quendalog_value out = {QUENDALOG_TEXT, 0, 0.0, s, strlen(s)};
    return out;
}

/* The first cell of the first row of `sql`, as an integer; -1 when absent. */
static int64_t scalar(quendalog* db, const char* sql) {
    /* Returns -1 both when the query fails and when the first cell is absent or not an integer.
       Callers compare the result only against counts, which are never negative. */
    quendalog_result* r = NULL;
    if (quendalog_query_prepared_result(db, sql, NULL, 0, &r) != 0) return -1;
    quendalog_value v;
    int64_t out = -1;
    /* The result is closed even when reading the cell failed; out then stays -1. */
    if (quendalog_result_value(r, 0, 0, &v) == 0 && v.type == QUENDALOG_INTEGER) out = v.integer;
    quendalog_result_close(r);
    return out;
}

/* Calls each entry point with NULL handles or NULL arguments. Functions that return text, counts
   or flags give neutral answers, and the close and free functions accept NULL. The other calls
   return 2. */
static void test_version_and_null_arguments(void) {
    CHECK(strcmp(quendalog_version(), "0.7.0") == 0);
    CHECK(strcmp(quendalog_last_error(NULL), "invalid handle") == 0);
    CHECK(quendalog_last_error_category(NULL) == 0);
    CHECK(quendalog_result_row_count(NULL) == 0);
    CHECK(quendalog_result_column_count(NULL) == 0);
    CHECK(quendalog_result_column_name(NULL, 0) == NULL);
    CHECK(!quendalog_live_active(NULL));
    quendalog_close(NULL);
    quendalog_free(NULL);
    quendalog_result_close(NULL);
    quendalog_transaction_close(NULL);

    quendalog* out = (quendalog*)&out;
    CHECK(quendalog_open(NULL, &out) == 2);
    CHECK(quendalog_open(path_in("never"), NULL) == 2);

    /* changes starts at 77, so the check below shows that a failing exec still writes 0 through
       the pointer. */
    int64_t changes = 77;
    CHECK(quendalog_exec(NULL, "select 1", &changes) == 2);
    CHECK(changes == 0);

    /* On an open handle, a NULL pointer is 2 and records nothing. */
    quendalog* db = open_db("nulls");
    char* json = (char*)&json;
    quendalog_result* result = (quendalog_result*)&result;
    quendalog_transaction* batch = NULL;
    /* session starts at 9, and the open with a NULL handle below must reset it to 0. */
    uint64_t session = 9;
    quendalog_statement_info info;
    char name[8];
    /* None of these calls may set the handle's last error: the two checks at the end expect it
       empty, with category 0, after all of them. */
    CHECK(quendalog_exec(db, NULL, NULL) == 2);
    CHECK(quendalog_exec_prepared(db, NULL, NULL, 0, NULL) == 2);
    CHECK(quendalog_exec_prepared_result(db, NULL, NULL, 0, NULL, NULL) == 2);
    CHECK(quendalog_query_json(db, NULL, &json) == 2);
    CHECK(quendalog_query_json(db, "select 1", NULL) == 2);
    CHECK(quendalog_query_prepared_json(db, "select 1", NULL, 0, NULL) == 2);
    CHECK(quendalog_query_prepared_result(db, "select 1", NULL, 0, NULL) == 2);
    CHECK(quendalog_query_prepared_result(db, NULL, NULL, 0, &result) == 2);
    CHECK(quendalog_transaction_begin(db, NULL) == 2);
    CHECK(quendalog_transaction_begin(NULL, &batch) == 2);
    CHECK(quendalog_transaction_exec(NULL, "select 1", NULL, 0) == 2);
    CHECK(quendalog_transaction_commit(NULL, NULL) == 2);
    CHECK(quendalog_session_open(db, NULL) == 2);
    CHECK(quendalog_session_open(NULL, &session) == 2);
    CHECK(session == 0);
    CHECK(quendalog_exec_idempotent(db, 1, 1, NULL, NULL, NULL) == 2);
    CHECK(quendalog_expire_sessions(NULL, 0, NULL) == 2);
    CHECK(quendalog_backup(db, NULL) == 2);
    CHECK(quendalog_integrity_check(NULL) == 2);
    CHECK(quendalog_state_anchor(NULL) == 2);
    CHECK(quendalog_statement_describe(db, "select 1", NULL) == 2);
    CHECK(quendalog_statement_describe(db, NULL, &info) == 2);
    /* A NULL buffer and a zero-sized buffer are both refused with 2. */
    CHECK(quendalog_statement_parameter_name(db, "select ?", 1, NULL, 8) == 2);
    CHECK(quendalog_statement_parameter_name(db, "select ?", 1, name, 0) == 2);
    CHECK(quendalog_search(db, NULL, &result) == 2);
    CHECK(quendalog_live_begin(NULL) == 2);
    CHECK(quendalog_live_exec(db, NULL, NULL, 0, NULL, NULL) == 2);
    CHECK(quendalog_live_commit(NULL, NULL) == 2);
    CHECK(quendalog_result_value(NULL, 0, 0, NULL) == 2);
    CHECK(strcmp(quendalog_last_error(db), "") == 0);
    CHECK(quendalog_last_error_category(db) == 0);
    quendalog_close(db);
}

/* Opening a database that another handle already holds must fail with 4 and write NULL into the
   out-pointer. second starts non-NULL so that this write can be observed. */
static void test_open_refusals(void) {
    quendalog* first = open_db("locked");
    quendalog* second = (quendalog*)&second;
    CHECK(quendalog_open(path_in("locked"), &second) == 4);
    CHECK(second == NULL);
    quendalog_close(first);
    /* Closing released the lock. */
    CHECK(quendalog_open(path_in("locked"), &second) == 0);
    quendalog_close(second);
}

static void test_values_round_trip(void) {
    quendalog* db = open_db("values");
    CHECK_CODE(db, quendalog_exec(db, "create table t(k integer primary key, v)", NULL), 0);
    /* The blob has zero bytes inside it and at its end, plus a 0xff byte, so any length taken from
       a terminator, or any altered byte, shows up. */
    static const unsigned char blob[] = {0, 1, 2, 0xff, 0};
    /* One cell per type, each at an edge: INT64_MIN, a tiny negative real, and text whose given
       length of 8 bytes includes a zero byte before its last byte. */
    quendalog_value cells[5] = {
        {QUENDALOG_NULL, 0, 0.0, NULL, 0},           {QUENDALOG_INTEGER, INT64_MIN, 0.0, NULL, 0},
        {QUENDALOG_REAL, 0, -2.5e-300, NULL, 0},     {QUENDALOG_TEXT, 0, 0.0, "h\xc3\xa9llo\0x", 8},
        {QUENDALOG_BLOB, 0, 0.0, blob, sizeof blob},
    };
    for (int i = 0; i < 5; i++) {
        /* Each row gets key i, so ordering by k returns the cells in array order. */
        quendalog_value row[2] = {integer(i), cells[i]};
        int64_t changes = 0;
        CHECK_CODE(db, quendalog_exec_prepared(db, "insert into t values (?1, ?2)", row, 2, &changes), 0);
        CHECK(changes == 1);
    }
    quendalog_result* r = NULL;
    CHECK_CODE(db, quendalog_query_prepared_result(db, "select v from t order by k", NULL, 0, &r), 0);
    CHECK(quendalog_result_row_count(r) == 5);
    CHECK(quendalog_result_column_count(r) == 1);
    CHECK(strcmp(quendalog_result_column_name(r, 0), "v") == 0);
    /* A column index past the end gives NULL rather than an error code. */
    CHECK(quendalog_result_column_name(r, 1) == NULL);
    /* The result outlives its handle. */
    quendalog_close(db);
    /* The cells are read after the handle is closed, so the result must hold all its data by
       itself. */
    for (size_t i = 0; i < 5; i++) {
        quendalog_value v;
        /* Filling v with 0x5a first makes any member the call leaves unset fail its comparison.
           Every member must therefore be written, including a zero integer and real for the
           non-numeric types. */
        memset(&v, 0x5a, sizeof v);
        CHECK(quendalog_result_value(r, i, 0, &v) == 0);
        CHECK(v.type == cells[i].type);
        CHECK(v.integer == cells[i].integer);
        CHECK(v.real == cells[i].real);
        CHECK(v.length == cells[i].length);
        /* Bytes are compared only when there are some; for the NULL cell the pointer itself must
           be NULL. */
        if (cells[i].length != 0) CHECK(memcmp(v.bytes, cells[i].bytes, v.length) == 0);
        if (cells[i].type == QUENDALOG_NULL) CHECK(v.bytes == NULL);
    }
    quendalog_value v;
    /* Row 5 is one past the last row. The failure still writes a NULL value into v, and column 1
       is out of range in the same way. */
    CHECK(quendalog_result_value(r, 5, 0, &v) == 2);
    CHECK(v.type == QUENDALOG_NULL && v.bytes == NULL);
    CHECK(quendalog_result_value(r, 0, 1, &v) == 2);
    quendalog_result_close(r);
}

static void test_value_conversion_limits(void) {
    quendalog* db = open_db("limits");
    quendalog_result* r = NULL;
    /* 65536 values convert (and then do not fit the statement); 65537 do not. */
    quendalog_value* many = calloc(65537, sizeof *many);
    CHECK_ERROR(db, quendalog_query_prepared_result(db, "select ?1", many, 65536, &r), 2, 4,
                "ParameterCountMismatch");
    CHECK_ERROR(db, quendalog_query_prepared_result(db, "select ?1", many, 65537, &r), 2, 4, "TooManyValues");
    CHECK(r == NULL);
    free(many);

    /* 64 MiB of text is one value; one byte more is not. */
    size_t big = 67108864;
    char* bytes = malloc(big + 1);
    memset(bytes, 'a', big + 1);
    quendalog_value large = {QUENDALOG_TEXT, 0, 0.0, bytes, big};
    CHECK_CODE(db, quendalog_query_prepared_result(db, "select length(?1)", &large, 1, &r), 0);
    quendalog_value got;
    /* length() of the bound text equals the byte count here because every byte is 'a'. */
    CHECK(quendalog_result_value(r, 0, 0, &got) == 0 && got.integer == (int64_t)big);
    quendalog_result_close(r);
    large.length = big + 1;
    CHECK_ERROR(db, quendalog_query_prepared_result(db, "select length(?1)", &large, 1, &r), 2, 4,
                "ValueTooLarge");
    free(bytes);

    /* A table of inputs. A NULL name marks an input that must be accepted; otherwise the name is
       the expected error text. */
    struct {
        const quendalog_value* values;
        size_t count;
        const char* name; /* NULL: accepted */
    } cases[5];
    /* Empty text with a NULL pointer is accepted because its length is 0. A blob claiming one byte
       behind a NULL pointer is refused. */
    quendalog_value empty_text = {QUENDALOG_TEXT, 0, 0.0, NULL, 0};
    quendalog_value missing_bytes = {QUENDALOG_BLOB, 0, 0.0, NULL, 1};
    /* Type numbers outside the valid range, here -1 and 5, are both refused as InvalidValueType. */
    quendalog_value negative_type = {(quendalog_value_type)-1, 0, 0.0, NULL, 0};
    quendalog_value type_five = {(quendalog_value_type)5, 0, 0.0, NULL, 0};
    cases[0].values = &empty_text, cases[0].count = 1, cases[0].name = NULL;
    cases[1].values = &missing_bytes, cases[1].count = 1, cases[1].name = "NullValueBytes";
    cases[2].values = &negative_type, cases[2].count = 1, cases[2].name = "InvalidValueType";
    cases[3].values = &type_five, cases[3].count = 1, cases[3].name = "InvalidValueType";
    /* A NULL array with a count of 1 is refused, unlike the NULL array with count 0 that is
       accepted after the loop. */
    cases[4].values = NULL, cases[4].count = 1, cases[4].name = "NullValues";
    for (int i = 0; i < 5; i++) {
        const char* sql = "select length(?1)";
        int rc = quendalog_query_prepared_result(db, sql, cases[i].values, cases[i].count, &r);
        if (cases[i].name == NULL) {
            CHECK(rc == 0);
            /* The result must be the integer 0, not NULL. That shows the empty text reached the
               statement as zero-length text rather than as a SQL NULL. */
            CHECK(quendalog_result_value(r, 0, 0, &got) == 0 && got.type == QUENDALOG_INTEGER &&
                  got.integer == 0);
            quendalog_result_close(r);
            continue;
        }
        /* The query path reports these failures with category 4, while the write path below
           reports the same text with category 0. */
        CHECK(rc == 2);
        CHECK(quendalog_last_error_category(db) == 4);
        CHECK(strcmp(quendalog_last_error(db), cases[i].name) == 0);
        /* The same failure in a plain write records category 0. */
        CHECK_ERROR(db, quendalog_exec_prepared(db, sql, cases[i].values, cases[i].count, NULL), 2, 0,
                    cases[i].name);
    }
    /* No values at all, even without an array, is fine. */
    CHECK_CODE(db, quendalog_query_prepared_result(db, "select 1", NULL, 0, &r), 0);
    quendalog_result_close(r);
    quendalog_close(db);
}

static void test_errors_and_json(void) {
    quendalog* db = open_db("errors");
    CHECK_CODE(
        db, quendalog_exec(db, "create table u(k integer primary key, name text not null unique)", NULL), 0);
    /* The text holds a quote, a backslash, a newline, a tab and a control byte, all of which the
       JSON output below must escape. */
    quendalog_value row[2] = {integer(1), text("a\"b\\c\n\t\x01")};
    CHECK_CODE(db, quendalog_exec_prepared(db, "insert into u values (?1, ?2)", row, 2, NULL), 0);
    row[0] = integer(2);
    int64_t changes = 5;
    /* changes starts at 5, so the check after it shows that a failed write resets the count to 0. */
    CHECK_ERROR(db, quendalog_exec_prepared(db, "insert into u values (?1, ?2)", row, 2, &changes), 1, 1,
                "UNIQUE constraint failed: u.name");
    CHECK(changes == 0);
    /* A failed write left nothing behind. */
    CHECK(scalar(db, "select count(*) from u") == 1);

    /* A later success keeps the last error. */
    CHECK_CODE(db, quendalog_exec(db, "insert into u values (3, 'x')", NULL), 0);
    /* The category after the successful insert is still 1, left by the UNIQUE failure before it. */
    CHECK(quendalog_last_error_category(db) == 1);

    CHECK_ERROR(db, quendalog_exec(db, "insert into nowhere values (1)", NULL), 1, 9,
                "no such table: nowhere");
    char* json = NULL;
    /* query_json accepts only read-only statements, and the refusal leaves the json pointer NULL. */
    CHECK_ERROR(db, quendalog_query_json(db, "delete from u", &json), 2, 4, "statement is not read-only");
    CHECK(json == NULL);

    /* In the JSON every non-null cell is a string, integers and reals included, while SQL NULL
       stays a bare null. Rows appear in query order. */
    CHECK_CODE(db, quendalog_query_json(db, "select k, name, null as n, 1.5 as r from u order by k", &json),
               0);
    CHECK(json != NULL &&
          strcmp(json,
                 "{\"columns\":[\"k\",\"name\",\"n\",\"r\"],\"rows\":[[\"1\",\"a\\\"b\\\\c\\n\\t\\u0001\","
                 "null,\"1.5\"],[\"3\",\"x\",null,\"1.5\"]]}") == 0);
    quendalog_free(json);
    quendalog_value key = integer(99);
    CHECK_CODE(db, quendalog_query_prepared_json(db, "select k from u where k = ?1", &key, 1, &json), 0);
    /* A query with no matching rows still returns its columns, with an empty rows array. */
    CHECK(json != NULL && strcmp(json, "{\"columns\":[\"k\"],\"rows\":[]}") == 0);
    quendalog_free(json);

    /* RETURNING rows come back as a result; without a receiver they are dropped. */
    quendalog_exec_result outcome;
    quendalog_result* returning = NULL;
    quendalog_value named = text("y");
    CHECK_CODE(db,
               quendalog_exec_prepared_result(db, "insert into u(name) values (?1) returning k, name", &named,
                                              1, &outcome, &returning),
               0);
    /* k is left out of the insert, so the integer primary key takes the next rowid, 4, after keys
       1 and 3. */
    CHECK(outcome.changes == 1 && outcome.has_last_insert_rowid && outcome.last_insert_rowid == 4);
    CHECK(!outcome.replayed);
    CHECK(quendalog_result_row_count(returning) == 1 && quendalog_result_column_count(returning) == 2);
    quendalog_result_close(returning);
    CHECK_CODE(db,
               quendalog_exec_prepared_result(db, "update u set name = name || '!' where k = 4", NULL, 0,
                                              &outcome, &returning),
               0);
    /* An update reports no insert rowid and, having no RETURNING clause, sets the receiver to
       NULL. */
    CHECK(outcome.changes == 1 && !outcome.has_last_insert_rowid && returning == NULL);

    /* Statement description and parameter names. */
    quendalog_statement_info info;
    /* Trailing whitespace and a semicolon do not count as a tail; a second statement after the
       semicolon does. */
    CHECK_CODE(db, quendalog_statement_describe(db, "select k, name from u where k = :k ; \n", &info), 0);
    CHECK(info.parameter_count == 1 && info.column_count == 2 && info.read_only && !info.has_tail);
    CHECK_CODE(db, quendalog_statement_describe(db, "delete from u where k = ?; select 1", &info), 0);
    CHECK(info.parameter_count == 1 && info.column_count == 0 && !info.read_only && info.has_tail);
    /* Empty SQL is refused with a message rather than described as a statement with no parameters. */
    CHECK_ERROR(db, quendalog_statement_describe(db, "", &info), 2, 4, "the SQL text holds no statement");
    char name[4];
    /* :abc needs 5 bytes with its terminator. A 4-byte buffer is refused and left holding an empty
       string, while 5 bytes fit exactly. */
    CHECK_ERROR(db, quendalog_statement_parameter_name(db, "select :abc", 1, name, 4), 2, 4,
                "parameter name buffer too small");
    CHECK(name[0] == '\0');
    char wider[5];
    CHECK_CODE(db, quendalog_statement_parameter_name(db, "select :abc", 1, wider, 5), 0);
    CHECK(strcmp(wider, ":abc") == 0);
    /* An anonymous ? parameter has no name, so the call succeeds and writes an empty string. */
    CHECK_CODE(db, quendalog_statement_parameter_name(db, "select ?", 1, wider, 5), 0);
    CHECK(strcmp(wider, "") == 0);
    /* Parameter indexes start at 1, so index 2 of a one-parameter statement is refused. */
    CHECK_ERROR(db, quendalog_statement_parameter_name(db, "select ?", 2, wider, 5), 2, 4,
                "ParameterCountMismatch");
    quendalog_close(db);
}

static void test_batches(void) {
    quendalog* db = open_db("batches");
    CHECK_CODE(db, quendalog_exec(db, "create table b(k integer primary key)", NULL), 0);
    quendalog_transaction* t = NULL;
    CHECK_CODE(db, quendalog_transaction_begin(db, &t), 0);
    int64_t changes = 7;
    /* A batch with no statements cannot commit. changes starts at 7 and is reset to 0 by the
       refusal. */
    CHECK_ERROR(db, quendalog_transaction_commit(t, &changes), 2, 4, "EmptyTransaction");
    CHECK(changes == 0);
    /* Exactly 1024 statements are accepted. The next one is refused with TooManyStatements and is
       not queued. */
    for (int64_t i = 0; i < 1024; i++) {
        quendalog_value k = integer(i);
        CHECK_CODE(db, quendalog_transaction_exec(t, "insert into b values (?1)", &k, 1), 0);
    }
    quendalog_value k = integer(5000);
    CHECK_ERROR(db, quendalog_transaction_exec(t, "insert into b values (?1)", &k, 1), 2, 0,
                "TooManyStatements");
    /* A refused statement, whether over the count or with a bad value type, leaves the batch
       usable: the commit still applies all 1024 inserts. */
    quendalog_value bad = {(quendalog_value_type)9, 0, 0.0, NULL, 0};
    CHECK_ERROR(db, quendalog_transaction_exec(t, "insert into b values (?1)", &bad, 1), 2, 0,
                "InvalidValueType");
    CHECK_CODE(db, quendalog_transaction_commit(t, &changes), 0);
    CHECK(changes == 1024);
    /* After a commit the batch is finished. A second commit and any further exec are refused, and
       the batch is still closed afterwards. */
    CHECK_ERROR(db, quendalog_transaction_commit(t, &changes), 2, 4, "TransactionFinished");
    CHECK_ERROR(db, quendalog_transaction_exec(t, "insert into b values (1)", NULL, 0), 2, 0,
                "TransactionFinished");
    quendalog_transaction_close(t);
    CHECK(scalar(db, "select count(*) from b") == 1024);

    /* All or nothing: the failing last statement takes the first with it. */
    CHECK_CODE(db, quendalog_transaction_begin(db, &t), 0);
    CHECK_CODE(db, quendalog_transaction_exec(t, "insert into b values (-1)", NULL, 0), 0);
    CHECK_CODE(db, quendalog_transaction_exec(t, "insert into b values (0)", NULL, 0), 0);
    /* Keys -1 and 0 are queued, and key 0 already exists. The commit therefore fails, and neither
       row is written, as the count below shows. */
    CHECK_ERROR(db, quendalog_transaction_commit(t, NULL), 1, 1, "UNIQUE constraint failed: b.k");
    CHECK_ERROR(db, quendalog_transaction_commit(t, NULL), 2, 4, "TransactionFinished");
    quendalog_transaction_close(t);
    CHECK(scalar(db, "select count(*) from b where k < 0") == 0);

    /* Input bytes: exactly 64 MiB fits; one more byte does not and changes nothing. */
    const char* sql = "select ?1";
    /* The byte limit counts SQL text and value bytes together. sql is 9 bytes long, so room is
       67108864 - 9 = 67108855. A value one byte longer puts the statement 1 byte over the limit,
       while room fills the batch exactly. */
    size_t room = 67108864 - strlen(sql);
    char* bytes = malloc(room + 1);
    memset(bytes, 'z', room + 1);
    quendalog_value v = {QUENDALOG_BLOB, 0, 0.0, bytes, room + 1};
    CHECK_CODE(db, quendalog_transaction_begin(db, &t), 0);
    CHECK_ERROR(db, quendalog_transaction_exec(t, sql, &v, 1), 2, 0, "TransactionInputTooLarge");
    v.length = room;
    CHECK_CODE(db, quendalog_transaction_exec(t, sql, &v, 1), 0);
    free(bytes);
    /* The batch already holds exactly 64 MiB, so even the one-byte statement ";" goes over. This
       shows that the budget accumulates across exec calls. */
    CHECK_ERROR(db, quendalog_transaction_exec(t, ";", NULL, 0), 2, 0, "TransactionInputTooLarge");
    quendalog_transaction_close(t);
    quendalog_close(db);
}

static void test_sessions(void) {
    quendalog* db = open_db("sessions");
    CHECK_CODE(db, quendalog_exec(db, "create table s(k integer primary key autoincrement, v)", NULL), 0);
    uint64_t session = 0;
    CHECK_CODE(db, quendalog_session_open(db, &session), 0);
    /* A new session id must be non-zero. */
    CHECK(session != 0);
    int64_t changes = 0;
    bool replayed = true;
    CHECK_CODE(
        db,
        quendalog_exec_idempotent(db, session, 1, "insert into s(v) values (1), (2)", &changes, &replayed),
        0);
    CHECK(changes == 2 && !replayed);
    /* The retry returns the first outcome and does not run its SQL. */
    CHECK_CODE(
        db, quendalog_exec_idempotent(db, session, 1, "insert into s(v) values (3)", &changes, &replayed), 0);
    /* The retry with sequence 1 reports the stored count 2 with replayed set. The table still has
       two rows, so the insert of 3 never ran. */
    CHECK(changes == 2 && replayed);
    CHECK(scalar(db, "select count(*) from s") == 2);
    /* Sequence numbers must advance by one. Jumping from 1 to 3 is a SequenceGap, and the outputs
       are reset to 0 and false. */
    CHECK_ERROR(db,
                quendalog_exec_idempotent(db, session, 3, "insert into s(v) values (4)", &changes, &replayed),
                1, 8, "SequenceGap");
    CHECK(changes == 0 && !replayed);
    CHECK_ERROR(db, quendalog_exec_idempotent(db, session + 100, 1, "select 1", NULL, NULL), 1, 8,
                "UnknownSession");
    CHECK_CODE(
        db, quendalog_exec_idempotent(db, session, 2, "insert into s(v) values (5)", &changes, &replayed), 0);
    /* Once sequence 2 has succeeded, the outcome for sequence 1 is no longer kept, so retrying it
       gives ResultExpired rather than a replay. */
    CHECK_ERROR(db, quendalog_exec_idempotent(db, session, 1, "insert into s(v) values (6)", NULL, NULL), 1,
                8, "ResultExpired");
    int64_t expired = -1;
    /* With a threshold of 1000 no session expires. With 0, after the second session opens, exactly
       one session expires, and later calls for the first session give UnknownSession. */
    CHECK_CODE(db, quendalog_expire_sessions(db, 1000, &expired), 0);
    CHECK(expired == 0);
    /* A second session moves the write sequence past the first one's last use. */
    uint64_t second = 0;
    CHECK_CODE(db, quendalog_session_open(db, &second), 0);
    /* Session ids are handed out consecutively: the second is the first plus one. */
    CHECK(second == session + 1);
    CHECK_CODE(db, quendalog_expire_sessions(db, 0, &expired), 0);
    CHECK(expired == 1);
    CHECK_ERROR(db, quendalog_exec_idempotent(db, session, 3, "select 1", NULL, NULL), 1, 8,
                "UnknownSession");
    quendalog_close(db);
}

static void test_interactive(void) {
    quendalog* db = open_db("live");
    CHECK_CODE(db, quendalog_exec(db, "create table l(k integer primary key, v text)", NULL), 0);
    /* Without quendalog_live_begin there is no transaction to run in. A second begin while one is
       open is refused and leaves that transaction active. */
    CHECK_ERROR(db, quendalog_live_exec(db, "insert into l values (1, 'a')", NULL, 0, NULL, NULL), 2, 4,
                "NoTransaction");
    CHECK_CODE(db, quendalog_live_begin(db), 0);
    CHECK(quendalog_live_active(db));
    CHECK_ERROR(db, quendalog_live_begin(db), 2, 4, "TransactionOpen");
    CHECK(quendalog_live_active(db));

    quendalog_exec_result outcome;
    quendalog_result* returning = NULL;
    CHECK_CODE(
        db,
        quendalog_live_exec(db, "insert into l values (1, 'a') returning v", NULL, 0, &outcome, &returning),
        0);
    /* last_insert_rowid is 1 because the row was inserted with the explicit key 1. */
    CHECK(outcome.changes == 1 && outcome.has_last_insert_rowid && outcome.last_insert_rowid == 1);
    CHECK(quendalog_result_row_count(returning) == 1 && quendalog_result_column_count(returning) == 1);
    quendalog_result_close(returning);
    /* An update that matches nothing reports 0 changes, and NULL is accepted as the RETURNING
       receiver. */
    CHECK_CODE(db, quendalog_live_exec(db, "update l set v = v where k = 42", NULL, 0, &outcome, NULL), 0);
    CHECK(outcome.changes == 0 && !outcome.has_last_insert_rowid);

    /* Savepoint 3, then rollback to 3, undoes what ran in between. */
    CHECK_CODE(db, quendalog_live_savepoint(db, 3), 0);
    quendalog_value kv[2] = {integer(2), text("b")};
    CHECK_CODE(db, quendalog_live_exec(db, "insert into l values (?1, ?2)", kv, 2, NULL, NULL), 0);
    CHECK(scalar(db, "select count(*) from l") == 2); /* reads see the open transaction */
    /* Rolling back to savepoint 3 leaves savepoint 3 open, which is why the release after it still
       succeeds. */
    CHECK_CODE(db, quendalog_live_rollback_to_savepoint(db, 3), 0);
    CHECK(scalar(db, "select count(*) from l") == 1);
    CHECK_CODE(db, quendalog_live_release_savepoint(db, 3), 0);

    /* Savepoint numbers become names of the form qd_sp_<n>, as the error text shows. The failure
       returns 1, and the transaction stays open. */
    CHECK_CODE(db, quendalog_live_release_savepoint(db, 4), 1);
    CHECK(strcmp(quendalog_last_error(db), "no such savepoint: qd_sp_4") == 0);
    CHECK(quendalog_live_active(db));
    /* A raw COMMIT or SAVEPOINT statement sent through live_exec is refused with 1 and the
       transaction stays active. The transaction can only end through live_commit or live_rollback. */
    CHECK_CODE(db, quendalog_live_exec(db, "COMMIT", NULL, 0, NULL, NULL), 1);
    CHECK(quendalog_live_active(db));
    CHECK_CODE(db, quendalog_live_exec(db, "savepoint x", NULL, 0, NULL, NULL), 1);

    /* Other writes wait for the transaction to end. */
    CHECK_ERROR(db, quendalog_exec(db, "insert into l values (7, 'x')", NULL), 2, 4, "TransactionOpen");
    quendalog_transaction* t = NULL;
    CHECK_CODE(db, quendalog_transaction_begin(db, &t), 0);
    CHECK_CODE(db, quendalog_transaction_exec(t, "insert into l values (8, 'x')", NULL, 0), 0);
    CHECK_ERROR(db, quendalog_transaction_commit(t, NULL), 2, 4, "TransactionOpen");
    quendalog_transaction_close(t);
    uint64_t session = 0;
    CHECK_ERROR(db, quendalog_session_open(db, &session), 2, 4, "TransactionOpen");

    CHECK_CODE(db, quendalog_live_exec(db, "insert into l values (3, 'c')", NULL, 0, NULL, NULL), 0);
    int64_t changes = 0;
    /* The count is 3: the inserts of keys 1, 2 and 3, including key 2, which the rollback to the
       savepoint removed. The update touched nothing. */
    CHECK_CODE(db, quendalog_live_commit(db, &changes), 0);
    /* Every change made counts, the one a savepoint undid included. */
    CHECK(changes == 3);
    CHECK(!quendalog_live_active(db));
    CHECK_ERROR(db, quendalog_live_commit(db, &changes), 2, 4, "NoTransaction");

    /* A rolled-back transaction leaves nothing. */
    CHECK_CODE(db, quendalog_live_begin(db), 0);
    CHECK_CODE(db, quendalog_live_exec(db, "delete from l", NULL, 0, NULL, NULL), 0);
    /* Rollback ends the transaction, so a second rollback, like the second commit above, finds
       NoTransaction. */
    CHECK_CODE(db, quendalog_live_rollback(db), 0);
    CHECK(!quendalog_live_active(db));
    CHECK_ERROR(db, quendalog_live_rollback(db), 2, 4, "NoTransaction");
    quendalog_close(db);

    /* The commit is in the journal: a reopen without the image still has it. */
    unlink(path_in("live/current.db"));
    /* With the database image and its WAL and shared-memory files gone, the reopen must rebuild
       the table from the journal. It must hold two rows, keys 1 and 3, and neither the deleted nor
       the rolled-back changes. */
    unlink(path_in("live/current.db-wal"));
    unlink(path_in("live/current.db-shm"));
    db = open_db("live");
    CHECK(scalar(db, "select count(*) from l") == 2);
    CHECK(scalar(db, "select count(*) from l where k in (1, 3)") == 2);
    quendalog_close(db);
}

/* Flips one byte of every payload file; how many it flipped. */
static int flip_payload_bytes(const char* payloads) {
    DIR* top = opendir(payloads);
    if (top == NULL) return 0;
    struct dirent* fan;
    int flipped = 0;
    while ((fan = readdir(top)) != NULL) {
        if (fan->d_name[0] == '.') continue;
        char fan_path[1024];
        snprintf(fan_path, sizeof fan_path, "%s/%s", payloads, fan->d_name);
        DIR* inner = opendir(fan_path);
        if (inner == NULL) continue;
        struct dirent* file;
        while ((file = readdir(inner)) != NULL) {
            if (file->d_name[0] == '.') continue;
            char file_path[2048];
            snprintf(file_path, sizeof file_path, "%s/%s", fan_path, file->d_name);
            /* Write permission is added first because an O_RDWR open fails on a read-only file. A
               failed chmod is ignored, and the open check decides. */
            chmod(file_path, 0600);
            int fd = open(file_path, O_RDWR);
            unsigned char byte;
            /* Byte 100 has its lowest bit inverted. Files shorter than 101 bytes are skipped
               because pread then returns 0, and only a successful write is counted. */
            if (fd >= 0 && pread(fd, &byte, 1, 100) == 1) {
                byte ^= 0x01;
                if (pwrite(fd, &byte, 1, 100) == 1) flipped++;
            }
            if (fd >= 0) close(fd);
        }
        closedir(inner);
    }
    closedir(top);
    return flipped;
}

static void test_maintenance_and_search(void) {
    quendalog* db = open_db("maintenance");
    CHECK_CODE(db, quendalog_exec(db, "create table m(k integer primary key, v text)", NULL), 0);
    CHECK_CODE(db, quendalog_exec(db, "insert into m values (1, 'one'), (2, 'two')", NULL), 0);
    CHECK_CODE(db, quendalog_integrity_check(db), 0);
    CHECK_CODE(db, quendalog_backup(db, path_in("backup.db")), 0);
    struct stat st;
    /* The backup must produce a file that exists and is not empty. */
    CHECK(stat(path_in("backup.db"), &st) == 0 && st.st_size > 0);
    /* SQLite refuses to back up over a file that holds data. */
    CHECK_CODE(db, quendalog_backup(db, path_in("backup.db")), 1);

    /* Search: the C-side checks, then a plain full-text search. */
    CHECK_CODE(db, quendalog_exec(db, "create virtual table docs using fts5(body)", NULL), 0);
    CHECK_CODE(
        db,
        quendalog_exec(db, "insert into docs(rowid, body) values (1, 'red apple'), (2, 'green pear')", NULL),
        0);
    /* Zeroing the options first leaves every member not set below at 0, fusion and
       metadata_column_count included. */
    quendalog_search_options o;
    memset(&o, 0, sizeof o);
    o.fts_table = "docs";
    o.text = "apple";
    o.text_length = 5;
    o.k = 5;
    o.text_weight = 1.0;
    o.vector_weight = 1.0;
    quendalog_result* r = NULL;
    CHECK_CODE(db, quendalog_search(db, &o, &r), 0);
    quendalog_value v;
    CHECK(quendalog_result_row_count(r) == 1);
    /* Only the row containing apple matches, and its first column is its rowid, 1. */
    CHECK(quendalog_result_value(r, 0, 0, &v) == 0 && v.type == QUENDALOG_INTEGER && v.integer == 1);
    quendalog_result_close(r);
    /* The refusals below come one at a time: a fusion of 2, then 65 metadata columns, then a NULL
       text with length 5, then NULL text with length 0, then a table name containing a space. Each
       restores the previous field before breaking the next, and each expects category 10. */
    o.fusion = (quendalog_search_fusion)2;
    CHECK_ERROR(db, quendalog_search(db, &o, &r), 2, 10, "invalid fusion");
    o.fusion = QUENDALOG_SEARCH_RRF;
    o.metadata_column_count = 65;
    CHECK_ERROR(db, quendalog_search(db, &o, &r), 2, 10, "InvalidMetadata");
    o.metadata_column_count = 0;
    o.text = NULL;
    /* A NULL text pointer with a non-zero length counts as bad bytes; with a length of 0 as well,
       the search has no text at all. */
    CHECK_ERROR(db, quendalog_search(db, &o, &r), 2, 10, "InvalidSearchBytes");
    o.text_length = 0;
    CHECK_ERROR(db, quendalog_search(db, &o, &r), 2, 10, "MissingText");
    o.fts_table = "bad name";
    o.text = "apple";
    o.text_length = 5;
    CHECK_ERROR(db, quendalog_search(db, &o, &r), 2, 10, "InvalidIdentifier");
    /* After these refusals r is still NULL. */
    CHECK(r == NULL);
    quendalog_close(db);

    /* A flipped byte in the payload files is damage the check finds; it
     * reports it by its code alone. Every file is flipped: the database
     * anchors itself, so its oldest payloads may lie below its anchor,
     * where nothing reads them any more. */
    db = open_db("maintenance");
    /* At least one file must have been flipped, or the integrity check below would prove nothing. */
    CHECK(flip_payload_bytes(path_in("maintenance/payloads")) > 0);
    /* The syntax error sets a known last error. The integrity failure then returns 3 and leaves
       that text in place. */
    CHECK_CODE(db, quendalog_exec(db, "no sql", NULL), 1);
    CHECK_CODE(db, quendalog_integrity_check(db), 3);
    CHECK(strcmp(quendalog_last_error(db), "near \"no\": syntax error") == 0);
    quendalog_close(db);

    db = open_db("anchored");
    CHECK_CODE(db, quendalog_exec(db, "create table a(k)", NULL), 0);
    /* After state_anchor, the integrity check still passes on an undamaged database. */
    CHECK_CODE(db, quendalog_state_anchor(db), 0);
    CHECK_CODE(db, quendalog_integrity_check(db), 0);
    quendalog_close(db);
}

int main(void) {
    const char* base = getenv("TMPDIR");
    /* mkdtemp replaces the six X characters in place, so scratch ends up holding the created
       directory's name. An empty TMPDIR is treated like an unset one. */
    snprintf(scratch, sizeof scratch, "%s/quendalog-capi-XXXXXX", base && *base ? base : "/var/tmp");
    if (mkdtemp(scratch) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    /* The tests share only the scratch directory and the failure count, and each opens its own
       database name, so a failure in one leaves the others' files alone. */
    test_version_and_null_arguments();
    test_open_refusals();
    test_values_round_trip();
    test_value_conversion_limits();
    test_errors_and_json();
    test_batches();
    test_sessions();
    test_interactive();
    test_maintenance_and_search();
    /* Removes the scratch tree from the bottom up. FTW_PHYS keeps the walk from following symbolic
       links, and 16 caps the number of directories it holds open. */
    nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("local C interface: all checks passed\n");
    return 0;
}
