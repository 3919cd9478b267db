/* The local C interface against raw SQLite built from the same amalgamation,
 * in WAL mode with synchronous=FULL, in the same directory and the same run.
 * Figures: single-row autocommit inserts, 100-row batches, point selects by
 * primary key through a typed query, and peak resident memory.
 *
 * Every figure of each side runs in a forked child of a small parent, the two
 * sides alternating figure by figure, so that a change in the machine's load
 * weighs on both alike and each side's peak memory (the largest ru_maxrss of
 * its children, each read by the child itself) holds only its own
 * allocations. The raw side reuses one
 * prepared statement per figure, which is the best an application can do on
 * SQLite alone; the library prepares every call.
 *
 * Usage: capi_bench [directory] [--seconds S]: a scratch directory is made
 * inside the directory (default $TMPDIR, else /var/tmp) and removed
 * afterwards; each figure runs S seconds per side (default 2). */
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

static const char* const insert_sql = "insert into t(id, v) values (?1, ?2)";
static const char* const select_sql = "select v from t where id = ?1";
/* A row's text: a short record, as an application writes one. */
static const char row_text[] = "the quick brown fox jumps over the lazy dog, 0123456789";

enum side { LIBRARY = 0, RAW = 1 };
enum figure { AUTOCOMMIT = 0, BATCHES = 1, SELECTS = 2, FIGURES = 3 };

/* What a child sends back through its pipe. */
struct measured {
    int ok;
    long long operations; /* rows inserted, batches committed or rows selected */
    long long rows_written;
    double seconds;
    long peak_kib; /* the child's own ru_maxrss when it finished */
    char error[1400];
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

static int library_run(const char* directory, enum figure f, double seconds, long long first_id,
                       struct measured* m) {
    quendalog* db = NULL;
    if (quendalog_open(directory, &db) != 0) {
        snprintf(m->error, sizeof m->error, "cannot open %s", directory);
        return 0;
    }
    int ok = 1;
    if (f == AUTOCOMMIT && first_id == 1 &&
        quendalog_exec(db, "create table t(id integer primary key, v text not null)", NULL) != 0)
        ok = library_fail(db, "create table", m);
    quendalog_value values[2] = {{QUENDALOG_INTEGER, 0, 0.0, NULL, 0},
                                 {QUENDALOG_TEXT, 0, 0.0, row_text, sizeof row_text - 1}};
    long long id = first_id;
    unsigned long long key_state = 1;
    double start = now();
    while (ok && now() - start < seconds) {
        if (f == AUTOCOMMIT) {
            values[0].integer = id++;
            if (quendalog_exec_prepared(db, insert_sql, values, 2, NULL) != 0)
                ok = library_fail(db, "insert", m);
            m->rows_written++;
        } else if (f == BATCHES) {
            quendalog_transaction* batch = NULL;
            if (quendalog_transaction_begin(db, &batch) != 0) {
                ok = library_fail(db, "begin", m);
                break;
            }
            for (int r = 0; r < BATCH_ROWS && ok; r++) {
                values[0].integer = id++;
                if (quendalog_transaction_exec(batch, insert_sql, values, 2) != 0)
                    ok = library_fail(db, "queue", m);
            }
            if (ok && quendalog_transaction_commit(batch, NULL) != 0) ok = library_fail(db, "commit", m);
            quendalog_transaction_close(batch);
            m->rows_written += BATCH_ROWS;
        } else {
            quendalog_value key = {QUENDALOG_INTEGER, next_key(&key_state, first_id - 1), 0.0, NULL, 0};
            quendalog_result* result = NULL;
            quendalog_value cell;
            if (quendalog_query_prepared_result(db, select_sql, &key, 1, &result) != 0)
                ok = library_fail(db, "select", m);
            else if (quendalog_result_row_count(result) != 1 ||
                     quendalog_result_value(result, 0, 0, &cell) != 0 || cell.type != QUENDALOG_TEXT)
                ok = library_fail(db, "select found no row", m);
            quendalog_result_close(result);
        }
        m->operations++;
    }
    m->seconds = now() - start;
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
    sqlite3_stmt *insert = NULL, *select = NULL, *begin = NULL, *commit = NULL;
    if (ok && (sqlite3_prepare_v2(db, insert_sql, -1, &insert, NULL) != SQLITE_OK ||
               sqlite3_prepare_v2(db, select_sql, -1, &select, NULL) != SQLITE_OK ||
               sqlite3_prepare_v2(db, "begin", -1, &begin, NULL) != SQLITE_OK ||
               sqlite3_prepare_v2(db, "commit", -1, &commit, NULL) != SQLITE_OK))
        ok = raw_fail(db, "prepare", m);
    if (ok) sqlite3_bind_text(insert, 2, row_text, (int)sizeof row_text - 1, SQLITE_STATIC);
    long long id = first_id;
    unsigned long long key_state = 1;
    double start = now();
    while (ok && now() - start < seconds) {
        if (f == AUTOCOMMIT) {
            sqlite3_bind_int64(insert, 1, id++);
            if (!raw_step(insert, SQLITE_DONE)) ok = raw_fail(db, "insert", m);
            m->rows_written++;
        } else if (f == BATCHES) {
            if (!raw_step(begin, SQLITE_DONE)) ok = raw_fail(db, "begin", m);
            for (int r = 0; r < BATCH_ROWS && ok; r++) {
                sqlite3_bind_int64(insert, 1, id++);
                if (!raw_step(insert, SQLITE_DONE)) ok = raw_fail(db, "insert", m);
            }
            if (ok && !raw_step(commit, SQLITE_DONE)) ok = raw_fail(db, "commit", m);
            m->rows_written += BATCH_ROWS;
        } else {
            sqlite3_bind_int64(select, 1, next_key(&key_state, first_id - 1));
            int rc = sqlite3_step(select);
            if (rc != SQLITE_ROW || sqlite3_column_text(select, 0) == NULL) ok = raw_fail(db, "select", m);
            sqlite3_reset(select);
        }
        m->operations++;
    }
    m->seconds = now() - start;
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    sqlite3_close_v2(db);
    return ok;
}

/* ---- The parent: one child per figure and side. */

struct side_state {
    const char* name;
    char path[600];
    long long next_id;
    double rate[FIGURES];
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
    s->rate[f] = m.seconds > 0 ? (double)m.operations / m.seconds : 0;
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
    struct side_state sides[2] = {{"quendalog", "", 1, {0}, 0}, {"raw SQLite", "", 1, {0}, 0}};
    snprintf(sides[LIBRARY].path, sizeof sides[LIBRARY].path, "%s/quendalog", scratch);
    snprintf(sides[RAW].path, sizeof sides[RAW].path, "%s/raw.db", scratch);

    int ok = 1;
    for (int f = 0; f < FIGURES && ok; f++)
        for (int s = 0; s < 2 && ok; s++)
            ok = run_child(&sides[s], (enum side)s, (enum figure)f, seconds);
    nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (!ok) return 1;

    static const char* const labels[FIGURES] = {
        "single-row autocommit inserts /s",
        "100-row transaction batches /s",
        "point selects by primary key /s",
    };
    const struct side_state* lib = &sides[LIBRARY];
    const struct side_state* raw = &sides[RAW];
    printf("directory: %s (both sides); raw SQLite %s in WAL mode with synchronous=FULL; %.1f s per figure\n",
           base, sqlite3_libversion(), seconds);
    printf("%-34s %12s %12s %8s\n", "", "quendalog", "raw SQLite", "ratio");
    for (int f = 0; f < FIGURES; f++)
        printf("%-34s %12.0f %12.0f %8.2f\n", labels[f], lib->rate[f], raw->rate[f],
               raw->rate[f] > 0 ? lib->rate[f] / raw->rate[f] : 0.0);
    printf("%-34s %12ld %12ld %8.2f\n", "peak resident memory (KiB)", lib->peak_kib, raw->peak_kib,
           raw->peak_kib > 0 ? (double)lib->peak_kib / (double)raw->peak_kib : 0.0);
    return 0;
}
