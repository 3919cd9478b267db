/* The local C interface against raw SQLite built from the same amalgamation,
 * in WAL mode with synchronous=FULL, in the same directory and the same run.
 * Figures: single-row autocommit inserts after a warm-up of 2,000 of them in
 * the first round (so the library's payload fan-out directories exist: a
 * steady state), 100-row batches, point selects by primary key through a
 * typed query on a small table (2,000 rows) and on the large one the writes
 * filled (on the keys both sides wrote), the syncs one write costs the
 * library (counted by its I/O runtime: SQLite's own are not among them, and
 * the library's connection makes none at commit), and peak resident memory.
 *
 * Every figure of each side runs in forked children of a small parent, the
 * two sides alternating in three rounds per figure, and each side's best
 * round counts, so that a change in the machine's load weighs on both alike
 * and each side's peak memory (the largest ru_maxrss of its children, each
 * read by the child itself) holds only its own allocations. The raw side
 * reuses one prepared statement per figure, which is the best an application
 * can do on SQLite alone.
 *
 * Usage: capi_bench [directory] [--seconds S]: a scratch directory is made
 * inside the directory (default $TMPDIR, else /var/tmp) and removed
 * afterwards; each figure runs S seconds per side (default 2), split over
 * the rounds. */
#define _POSIX_C_SOURCE 200809L
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include "quendalog.h"

#define BATCH_ROWS 100
#define WARMUP_WRITES 2000
#define SMALL_ROWS 2000
#define ROUNDS 3

static const char* const insert_sql = "insert into t(id, v) values (?1, ?2)";
static const char* const select_sql = "select v from t where id = ?1";
static const char* const small_create_sql =
    "create table if not exists small(id integer primary key, v text not null)";
static const char* const small_fill_sql =
    "with recursive n(i) as (select 1 union all select i + 1 from n "
    "where i < 2000) insert or ignore into small(id, v) select i, ?1 from n";
static const char* const small_select_sql = "select v from small where id = ?1";
/* The keys the large-table selects draw from: those both sides wrote, so that
 * each side reads the same number of rows and pages, whatever each wrote
 * beyond them. Set by the parent before it forks. */
static long long large_keys;
/* A row's text: a short record, as an application writes one. */
static const char row_text[] = "the quick brown fox jumps over the lazy dog, 0123456789";

enum side { LIBRARY = 0, RAW = 1 };
enum figure { AUTOCOMMIT = 0, BATCHES = 1, SMALL_SELECTS = 2, LARGE_SELECTS = 3, FIGURES = 4 };

/* The library's handle's sync count (capi_bench_syncs.cpp). */
unsigned long long capi_bench_syncs(quendalog* db);

/* What a child sends back through its pipe. */
struct measured {
    int ok;
    long long operations; /* rows inserted, batches committed or rows selected */
    long long rows_written;
    long long syncs; /* the library's, during the timed part */
    double seconds;
    long peak_kib; /* the child's own ru_maxrss when it finished */
    char error[1600];
};

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* A reproducible spread of primary keys in 1..rows. */
static long long next_key(unsigned long long* state, long long rows) {
    *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (long long)((*state >> 33) % (unsigned long long)rows) + 1;
}

/* ---- The library's side. */

static int library_fail(quendalog* db, const char* what, struct measured* m) {
    snprintf(m->error, sizeof m->error, "%s: %s", what, quendalog_last_error(db));
    return 0;
}

/* One single-row insert, or one batch of BATCH_ROWS. */
static int library_write(quendalog* db, enum figure f, quendalog_value* values, long long* id,
                         struct measured* m) {
    if (f == AUTOCOMMIT) {
        values[0].integer = (*id)++;
        m->rows_written++;
        return quendalog_exec_prepared(db, insert_sql, values, 2, NULL) == 0 || library_fail(db, "insert", m);
    }
    quendalog_transaction* batch = NULL;
    if (quendalog_transaction_begin(db, &batch) != 0) return library_fail(db, "begin", m);
    int ok = 1;
    for (int r = 0; r < BATCH_ROWS && ok; r++) {
        values[0].integer = (*id)++;
        if (quendalog_transaction_exec(batch, insert_sql, values, 2) != 0) ok = library_fail(db, "queue", m);
    }
    if (ok && quendalog_transaction_commit(batch, NULL) != 0) ok = library_fail(db, "commit", m);
    quendalog_transaction_close(batch);
    m->rows_written += BATCH_ROWS;
    return ok;
}

static int library_run(const char* directory, enum figure f, double seconds, long long first_id,
                       struct measured* m) {
    quendalog* db = NULL;
    if (quendalog_open(directory, &db) != 0) {
        snprintf(m->error, sizeof m->error, "cannot open %s", directory);
        return 0;
    }
    int ok = 1;
    quendalog_value values[2] = {{QUENDALOG_INTEGER, 0, 0.0, NULL, 0},
                                 {QUENDALOG_TEXT, 0, 0.0, row_text, sizeof row_text - 1}};
    if (f == AUTOCOMMIT && first_id == 1 &&
        quendalog_exec(db, "create table t(id integer primary key, v text not null)", NULL) != 0)
        ok = library_fail(db, "create table", m);
    if (ok && f == SMALL_SELECTS &&
        (quendalog_exec(db, small_create_sql, NULL) != 0 ||
         quendalog_exec_prepared(db, small_fill_sql, &values[1], 1, NULL) != 0))
        ok = library_fail(db, "small table", m);
    long long id = first_id;
    for (int w = 0; ok && f == AUTOCOMMIT && first_id == 1 && w < WARMUP_WRITES; w++)
        ok = library_write(db, f, values, &id, m);
    const char* select = f == SMALL_SELECTS ? small_select_sql : select_sql;
    const long long keys = f == SMALL_SELECTS ? SMALL_ROWS : large_keys;
    unsigned long long key_state = 1;
    const unsigned long long syncs_before = capi_bench_syncs(db);
    double start = now();
    while (ok && now() - start < seconds) {
        if (f == AUTOCOMMIT || f == BATCHES) {
            ok = library_write(db, f, values, &id, m);
        } else {
            quendalog_value key = {QUENDALOG_INTEGER, next_key(&key_state, keys), 0.0, NULL, 0};
            quendalog_result* result = NULL;
            quendalog_value cell;
            if (quendalog_query_prepared_result(db, select, &key, 1, &result) != 0)
                ok = library_fail(db, "select", m);
            else if (quendalog_result_row_count(result) != 1 ||
                     quendalog_result_value(result, 0, 0, &cell) != 0 || cell.type != QUENDALOG_TEXT)
                ok = library_fail(db, "select found no row", m);
            quendalog_result_close(result);
        }
        m->operations++;
    }
    m->seconds = now() - start;
    m->syncs = (long long)(capi_bench_syncs(db) - syncs_before);
    quendalog_close(db);
    return ok;
}

/* ---- Raw SQLite's side. */

static int raw_fail(sqlite3* db, const char* what, struct measured* m) {
    snprintf(m->error, sizeof m->error, "%s: %s", what, sqlite3_errmsg(db));
    return 0;
}

static int raw_step(sqlite3_stmt* st, int expected) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == expected;
}

static int raw_write(sqlite3* db, enum figure f, sqlite3_stmt* const* st, long long* id, struct measured* m) {
    sqlite3_stmt *insert = st[0], *begin = st[1], *commit = st[2];
    if (f == AUTOCOMMIT) {
        sqlite3_bind_int64(insert, 1, (*id)++);
        m->rows_written++;
        return raw_step(insert, SQLITE_DONE) || raw_fail(db, "insert", m);
    }
    if (!raw_step(begin, SQLITE_DONE)) return raw_fail(db, "begin", m);
    for (int r = 0; r < BATCH_ROWS; r++) {
        sqlite3_bind_int64(insert, 1, (*id)++);
        if (!raw_step(insert, SQLITE_DONE)) return raw_fail(db, "insert", m);
    }
    m->rows_written += BATCH_ROWS;
    return raw_step(commit, SQLITE_DONE) || raw_fail(db, "commit", m);
}

static int raw_run(const char* path, enum figure f, double seconds, long long first_id, struct measured* m) {
    sqlite3* db = NULL;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) != SQLITE_OK) {
        snprintf(m->error, sizeof m->error, "cannot open %s", path);
        sqlite3_close_v2(db);
        return 0;
    }
    int ok = 1;
    if (sqlite3_exec(db, "pragma journal_mode=wal; pragma synchronous=full", NULL, NULL, NULL) != SQLITE_OK)
        ok = raw_fail(db, "pragmas", m);
    if (ok && f == AUTOCOMMIT && first_id == 1 &&
        sqlite3_exec(db, "create table t(id integer primary key, v text not null)", NULL, NULL, NULL) !=
            SQLITE_OK)
        ok = raw_fail(db, "create table", m);
    sqlite3_stmt* fill = NULL;
    if (ok && f == SMALL_SELECTS) {
        if (sqlite3_exec(db, small_create_sql, NULL, NULL, NULL) != SQLITE_OK ||
            sqlite3_prepare_v2(db, small_fill_sql, -1, &fill, NULL) != SQLITE_OK ||
            sqlite3_bind_text(fill, 1, row_text, (int)sizeof row_text - 1, SQLITE_STATIC) != SQLITE_OK ||
            !raw_step(fill, SQLITE_DONE))
            ok = raw_fail(db, "small table", m);
        sqlite3_finalize(fill);
    }
    /* insert, begin, commit, select */
    sqlite3_stmt* st[4] = {NULL, NULL, NULL, NULL};
    const char* select_text = f == SMALL_SELECTS ? small_select_sql : select_sql;
    if (ok && (sqlite3_prepare_v2(db, insert_sql, -1, &st[0], NULL) != SQLITE_OK ||
               sqlite3_prepare_v2(db, "begin", -1, &st[1], NULL) != SQLITE_OK ||
               sqlite3_prepare_v2(db, "commit", -1, &st[2], NULL) != SQLITE_OK ||
               sqlite3_prepare_v2(db, select_text, -1, &st[3], NULL) != SQLITE_OK))
        ok = raw_fail(db, "prepare", m);
    if (ok) sqlite3_bind_text(st[0], 2, row_text, (int)sizeof row_text - 1, SQLITE_STATIC);
    long long id = first_id;
    for (int w = 0; ok && f == AUTOCOMMIT && first_id == 1 && w < WARMUP_WRITES; w++)
        ok = raw_write(db, f, st, &id, m);
    const long long keys = f == SMALL_SELECTS ? SMALL_ROWS : large_keys;
    unsigned long long key_state = 1;
    double start = now();
    while (ok && now() - start < seconds) {
        if (f == AUTOCOMMIT || f == BATCHES) {
            ok = raw_write(db, f, st, &id, m);
        } else {
            sqlite3_bind_int64(st[3], 1, next_key(&key_state, keys));
            int rc = sqlite3_step(st[3]);
            if (rc != SQLITE_ROW || sqlite3_column_text(st[3], 0) == NULL) ok = raw_fail(db, "select", m);
            sqlite3_reset(st[3]);
        }
        m->operations++;
    }
    m->seconds = now() - start;
    for (int i = 0; i < 4; i++)
        sqlite3_finalize(st[i]);
    sqlite3_close_v2(db);
    return ok;
}

/* ---- The parent: one child per figure and side. */

struct side_state {
    const char* name;
    char path[600];
    long long next_id;
    double rate[FIGURES];
    long long operations[FIGURES];
    long long syncs[FIGURES];
    long peak_kib;
};

static int run_child(struct side_state* s, enum side which, enum figure f, double seconds) {
    int fds[2];
    if (pipe(fds) != 0) {
        perror("pipe");
        return 0;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 0;
    }
    if (pid == 0) {
        close(fds[0]);
        struct measured m;
        memset(&m, 0, sizeof m);
        m.ok = which == LIBRARY ? library_run(s->path, f, seconds, s->next_id, &m)
                                : raw_run(s->path, f, seconds, s->next_id, &m);
        struct rusage usage;
        if (getrusage(RUSAGE_SELF, &usage) == 0) m.peak_kib = usage.ru_maxrss;
        _exit(write(fds[1], &m, sizeof m) == (ssize_t)sizeof m ? 0 : 1);
    }
    close(fds[1]);
    struct measured m;
    memset(&m, 0, sizeof m);
    ssize_t got = read(fds[0], &m, sizeof m);
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        got != (ssize_t)sizeof m) {
        fprintf(stderr, "%s: the child for figure %d did not report\n", s->name, (int)f);
        return 0;
    }
    if (!m.ok) {
        fprintf(stderr, "%s: %s\n", s->name, m.error);
        return 0;
    }
    s->next_id += m.rows_written;
    /* The best round: the one the machine's other load disturbed least. */
    double rate = m.seconds > 0 ? (double)m.operations / m.seconds : 0;
    if (rate > s->rate[f]) s->rate[f] = rate;
    s->operations[f] += m.operations;
    s->syncs[f] += m.syncs;
    if (m.peak_kib > s->peak_kib) s->peak_kib = m.peak_kib;
    return 1;
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)st;
    (void)flag;
    (void)ftw;
    return remove(path);
}

static void usage(void) { fprintf(stderr, "usage: capi_bench [directory] [--seconds S]\n"); }

int main(int argc, char** argv) {
    const char* tmp = getenv("TMPDIR");
    const char* base = tmp && *tmp ? tmp : "/var/tmp";
    double seconds = 2.0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
            if (seconds <= 0) {
                usage();
                return 2;
            }
        } else if (argv[i][0] != '-') {
            base = argv[i];
        } else {
            usage();
            return 2;
        }
    }
    char scratch[512];
    snprintf(scratch, sizeof scratch, "%s/quendalog-capi-bench-XXXXXX", base);
    if (mkdtemp(scratch) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    struct side_state sides[2] = {{"quendalog", "", 1, {0}, {0}, {0}, 0},
                                  {"raw SQLite", "", 1, {0}, {0}, {0}, 0}};
    snprintf(sides[LIBRARY].path, sizeof sides[LIBRARY].path, "%s/quendalog", scratch);
    snprintf(sides[RAW].path, sizeof sides[RAW].path, "%s/raw.db", scratch);

    int ok = 1;
    for (int f = 0; f < FIGURES && ok; f++) {
        large_keys =
            sides[LIBRARY].next_id < sides[RAW].next_id ? sides[LIBRARY].next_id - 1 : sides[RAW].next_id - 1;
        for (int r = 0; r < ROUNDS && ok; r++)
            for (int s = 0; s < 2 && ok; s++)
                ok = run_child(&sides[s], (enum side)s, (enum figure)f, seconds / ROUNDS);
    }
    nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (!ok) return 1;

    const struct side_state* lib = &sides[LIBRARY];
    const struct side_state* raw = &sides[RAW];
    char large_label[64];
    snprintf(large_label, sizeof large_label, "point selects, %lld keys /s", large_keys);
    const char* const labels[FIGURES] = {
        "single-row inserts /s (warm)",
        "100-row batches /s",
        "point selects, 2000 rows /s",
        large_label,
    };
    printf("directory: %s (both sides); raw SQLite %s in WAL mode with synchronous=FULL; %.1f s per figure\n",
           base, sqlite3_libversion(), seconds);
    printf("writes after a warm-up of %d single-row inserts; the large table as both sides left it "
           "(quendalog %lld rows, raw %lld)\n",
           WARMUP_WRITES, lib->next_id - 1, raw->next_id - 1);
    printf("%-34s %12s %12s %8s\n", "", "quendalog", "raw SQLite", "ratio");
    for (int f = 0; f < FIGURES; f++)
        printf("%-34s %12.0f %12.0f %8.2f\n", labels[f], lib->rate[f], raw->rate[f],
               raw->rate[f] > 0 ? lib->rate[f] / raw->rate[f] : 0.0);
    for (int f = AUTOCOMMIT; f <= BATCHES; f++)
        printf("%-34s %12.2f %12s\n",
               f == AUTOCOMMIT ? "syncs per single-row insert" : "syncs per 100-row batch",
               lib->operations[f] > 0 ? (double)lib->syncs[f] / (double)lib->operations[f] : 0.0, "-");
    printf("%-34s %12ld %12ld %8.2f\n", "peak resident memory (KiB)", lib->peak_kib, raw->peak_kib,
           raw->peak_kib > 0 ? (double)lib->peak_kib / (double)raw->peak_kib : 0.0);
    return 0;
}
