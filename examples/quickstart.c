/* A first tour of quendalog through its C interface: open a data directory,
 * create tables (a plain one, a full-text one and a vector one), write in
 * the three ways the library offers, read rows back as JSON and as typed
 * cells, run a hybrid search, take a backup and check integrity.
 *
 * The data directory and the backup are left in a fresh directory under
 * $TMPDIR (or /tmp) so that you can look at them afterwards; the program
 * prints where. Every call's code is checked: on failure the program prints
 * the handle's last error and exits with status 1.
 *
 * Build and run: scripts/example (or build/release/example_quickstart). */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quendalog.h"

#define DIMENSIONS 8

/* Exits with the handle's last error when a call did not return 0. */
static void check(quendalog* db, int code, const char* what) {
    if (code == 0) return;
    fflush(stdout);
    if (code == 3)
        fprintf(stderr, "error: %s: the integrity check found damage\n", what);
    else
        fprintf(stderr, "error: %s failed with code %d: %s\n", what, code, quendalog_last_error(db));
    quendalog_close(db);
    exit(1);
}

static quendalog_value integer_value(int64_t v) {
    quendalog_value out = {QUENDALOG_INTEGER, v, 0.0, NULL, 0};
    return out;
}

static quendalog_value text_value(const char* s) {
    quendalog_value out = {QUENDALOG_TEXT, 0, 0.0, s, strlen(s)};
    return out;
}

static quendalog_value blob_value(const void* bytes, size_t length) {
    quendalog_value out = {QUENDALOG_BLOB, 0, 0.0, bytes, length};
    return out;
}

static void print_cell(const quendalog_value* v) {
    switch (v->type) {
    case QUENDALOG_NULL:
        printf("NULL");
        break;
    case QUENDALOG_INTEGER:
        printf("%lld", (long long)v->integer);
        break;
    case QUENDALOG_REAL:
        printf("%.4f", v->real);
        break;
    case QUENDALOG_TEXT:
        printf("'%.*s'", (int)v->length, (const char*)v->bytes);
        break;
    case QUENDALOG_BLOB:
        printf("<%zu-byte blob>", v->length);
        break;
    }
}

static void print_rows(quendalog* db, const quendalog_result* result) {
    for (size_t row = 0; row < quendalog_result_row_count(result); row++) {
        printf("    ");
        for (size_t column = 0; column < quendalog_result_column_count(result); column++) {
            quendalog_value v;
            check(db, quendalog_result_value(result, row, column, &v), "reading a cell");
            printf("%s%s=", column > 0 ? "  " : "", quendalog_result_column_name(result, column));
            print_cell(&v);
        }
        printf("\n");
    }
}

struct note {
    int64_t id;
    const char* title;
    const char* body;
    float embedding[DIMENSIONS]; /* stands in for a real embedding model's output */
};

static const struct note notes[] = {
    {1,
     "Tea",
     "green tea steeps at 80 degrees for two minutes",
     {0.9f, 0.8f, 0.1f, -0.2f, 0.3f, -0.5f, 0.1f, 0.2f}},
    {2, "Coffee", "espresso needs finely ground beans", {0.7f, 0.9f, -0.1f, -0.3f, 0.2f, -0.4f, 0.3f, 0.1f}},
    {3,
     "Bread",
     "sourdough rises overnight in the fridge",
     {-0.6f, 0.1f, 0.8f, 0.7f, -0.2f, 0.4f, -0.3f, 0.5f}},
    {4,
     "Iced tea",
     "black tea poured over ice with lemon",
     {0.8f, 0.7f, 0.2f, -0.1f, 0.4f, -0.6f, 0.2f, 0.1f}},
};

/* A note goes to three tables; the vector table keeps the embedding and its
 * one-bit-per-dimension code that the search's first, coarse pass uses. A
 * statement takes exactly as many values as its highest parameter number. */
static const struct {
    const char* sql;
    size_t value_count;
} note_writes[] = {
    {"insert into notes(id, title, body) values (?1, ?2, ?3)", 3},
    {"insert into notes_fts(rowid, title, body) values (?1, ?2, ?3)", 3},
    {"insert into notes_vec(item_id, embedding, embedding_coarse) values (?1, ?4, vec_quantize_binary(?4))",
     4},
};

static void note_values(const struct note* n, quendalog_value values[4]) {
    values[0] = integer_value(n->id);
    values[1] = text_value(n->title);
    values[2] = text_value(n->body);
    values[3] = blob_value(n->embedding, sizeof n->embedding);
}

int main(void) {
    const char* tmp = getenv("TMPDIR");
    char base[512], data[600], backup[600];
    snprintf(base, sizeof base, "%s/quendalog-quickstart-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(base) == NULL) {
        perror("error: cannot create a scratch directory");
        return 1;
    }
    snprintf(data, sizeof data, "%s/data", base);
    snprintf(backup, sizeof backup, "%s/backup.db", base);

    quendalog* db = NULL;
    int code = quendalog_open(data, &db);
    if (code != 0) {
        fprintf(stderr, "error: cannot open %s (code %d)\n", data, code);
        return 1;
    }
    printf("quendalog %s, data directory %s\n", quendalog_version(), data);

    /* A script of several statements runs as one atomic write. */
    check(db,
          quendalog_exec(db,
                         "create table notes(id integer primary key, title text not null, body text);"
                         "create virtual table notes_fts using fts5(title, body);"
                         "create virtual table notes_vec using vec0(item_id integer primary key, "
                         "embedding float[8], embedding_coarse bit[8]);",
                         NULL),
          "creating the tables");

    /* Prepared statements: values are bound, never pasted into the SQL. */
    quendalog_value values[4];
    note_values(&notes[0], values);
    for (size_t i = 0; i < 3; i++)
        check(db, quendalog_exec_prepared(db, note_writes[i].sql, values, note_writes[i].value_count, NULL),
              "a prepared insert");
    printf("prepared statements: note 1 written to notes, notes_fts and notes_vec\n");

    /* A batch: statements queued here and committed as one write, all or
     * nothing. */
    quendalog_transaction* batch = NULL;
    check(db, quendalog_transaction_begin(db, &batch), "beginning a batch");
    for (size_t n = 1; n < sizeof notes / sizeof notes[0]; n++) {
        note_values(&notes[n], values);
        for (size_t i = 0; i < 3; i++) {
            code = quendalog_transaction_exec(batch, note_writes[i].sql, values, note_writes[i].value_count);
            if (code != 0) quendalog_transaction_close(batch);
            check(db, code, "queueing a statement");
        }
    }
    code = quendalog_transaction_commit(batch, NULL);
    quendalog_transaction_close(batch);
    check(db, code, "committing the batch");
    printf("batch: notes 2 to 4 written by 9 statements in one atomic commit\n");

    /* A session makes a write exactly-once: sending the same sequence again,
     * as a client does after a lost reply, returns the stored outcome. */
    uint64_t session = 0;
    check(db, quendalog_session_open(db, &session), "opening a session");
    const char* review = "update notes set body = body || ' (reviewed)' where id = 2";
    for (int attempt = 1; attempt <= 2; attempt++) {
        int64_t changes = 0;
        bool replayed = false;
        check(db, quendalog_exec_idempotent(db, session, 1, review, &changes, &replayed),
              "an idempotent write");
        printf("session %llu, sequence 1, attempt %d: %lld change, replayed=%s\n",
               (unsigned long long)session, attempt, (long long)changes, replayed ? "true" : "false");
    }

    char* json = NULL;
    check(db, quendalog_query_json(db, "select id, title from notes order by id", &json), "a JSON query");
    printf("query as JSON: %s\n", json);
    quendalog_free(json);

    quendalog_result* result = NULL;
    quendalog_value range[2] = {integer_value(2), integer_value(3)};
    check(db,
          quendalog_query_prepared_result(
              db,
              "select id, title, length(body) as length, embedding from notes "
              "join notes_vec on item_id = id where id between ?1 and ?2 order by id",
              range, 2, &result),
          "a typed query");
    printf("query as typed cells:\n");
    print_rows(db, result);
    quendalog_result_close(result);

    /* Hybrid search: full-text matches and nearest vectors, fused by rank,
     * with each hit's title joined from the notes table. */
    const float query_embedding[DIMENSIONS] = {0.85f, 0.75f, 0.15f, -0.15f, 0.35f, -0.55f, 0.15f, 0.15f};
    const char* const title_column[] = {"title"};
    quendalog_search_options search;
    memset(&search, 0, sizeof search);
    search.fts_table = "notes_fts";
    search.vec_table = "notes_vec";
    search.text = "tea";
    search.text_length = strlen(search.text);
    search.embedding = query_embedding;
    search.embedding_length = sizeof query_embedding;
    search.k = 3;
    search.fusion = QUENDALOG_SEARCH_RRF;
    search.text_weight = 1.0;
    search.vector_weight = 1.0;
    search.metadata_table = "notes";
    search.metadata_id_column = "id";
    search.metadata_columns = title_column;
    search.metadata_column_count = 1;
    check(db, quendalog_search(db, &search, &result), "the hybrid search");
    printf("hybrid search for \"tea\" near a tea-like vector:\n");
    print_rows(db, result);
    quendalog_result_close(result);

    check(db, quendalog_backup(db, backup), "the backup");
    printf("backup: %s (a plain SQLite file)\n", backup);
    check(db, quendalog_integrity_check(db), "the integrity check");
    printf("integrity check: ok\n");

    quendalog_close(db);
    printf("done; remove the files with: rm -r %s\n", base);
    return 0;
}
