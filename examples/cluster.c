/* A replicated cluster through the C interface: three members run inside
 * this process, and a remote client, as another program would use them,
 * creates a table and writes, reads at the three levels, goes on writing
 * after the leading member is closed, and the two members left are checked
 * to hold the same content.
 *
 * A member on a Unix socket serves only a one-member cluster, so the three
 * members listen on 127.0.0.1 and share a development key: a pre-shared key
 * file that members and clients accept without TLS on loopback only. Across
 * a network, members and clients use mutual TLS (README, "Run a cluster").
 *
 * Every wait is for a state (a leader that every member names, a slot that
 * every member applied) and gives up after a bound generous enough for a
 * loaded or instrumented machine. Everything lives in a fresh directory
 * under $TMPDIR (or /tmp), removed on the way out whether the run succeeded
 * or not. A step that fails prints what failed and the program exits with
 * status 1.
 *
 * Build and run: scripts/example (or build/release/example_cluster). */
#define _XOPEN_SOURCE 700

#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "quendalog.h"

#define MEMBERS 3
/* An idle machine needs well under a second for any wait below. */
#define WAIT_MS 120000
#define POLL_MS 50
#define MAX_POLLS (WAIT_MS / POLL_MS)
/* How long one call may try before its write is left pending. */
#define OPERATION_MS 20000

/* What the run holds, released by finish() on every way out. */
static struct {
    char base[512];
    char key[600];
    char addresses[MEMBERS][32];
    quendalog_cluster* members[MEMBERS];
    quendalog_remote* client;
} run;

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)st, (void)flag, (void)ftw;
    return remove(path);
}

/* Closes the client and the members, then removes the directory. */
static int finish(void) {
    int removed = 0;
    quendalog_remote_close(run.client);
    run.client = NULL;
    for (int i = 0; i < MEMBERS; i++) {
        quendalog_cluster_close(run.members[i]);
        run.members[i] = NULL;
    }
    if (run.base[0] != '\0') removed = nftw(run.base, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return removed;
}

static void fail(const char* format, ...) {
    va_list args;
    fflush(stdout);
    fprintf(stderr, "error: ");
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
    if (finish() != 0) fprintf(stderr, "error: could not remove %s\n", run.base);
    exit(1);
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* SIGINT, SIGTERM and SIGHUP, blocked from the start (the members' threads
 * inherit that) and taken only here, so that a stop asked for while the
 * example runs still closes everything and removes the directory. */
static sigset_t stop_signals;

/* Sleeps, or fails the run when a stop signal arrives meanwhile. */
static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    if (sigtimedwait(&stop_signals, NULL, &t) > 0) fail("interrupted");
}

static void random_bytes(void* out, size_t length) {
    FILE* f = fopen("/dev/urandom", "rb");
    size_t got = f ? fread(out, 1, length, f) : 0;
    if (f) fclose(f);
    if (got != length) fail("cannot read /dev/urandom");
}

/* ---- Setting up: a key file and three loopback ports. */

/* 32 random bytes as hex, in a file only its owner may read (a member
 * refuses any other). */
static void write_key_file(void) {
    unsigned char key[32];
    char text[2 * sizeof key + 2];
    random_bytes(key, sizeof key);
    for (size_t i = 0; i < sizeof key; i++)
        snprintf(text + 2 * i, 3, "%02x", key[i]);
    strcat(text, "\n");
    snprintf(run.key, sizeof run.key, "%s/key", run.base);
    int fd = open(run.key, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) fail("cannot create %s", run.key);
    ssize_t written = write(fd, text, strlen(text));
    memset(key, 0, sizeof key);
    memset(text, 0, sizeof text);
    if (close(fd) != 0 || written < 0) fail("cannot write %s", run.key);
}

/* A loopback port nobody uses now, below the range the kernel takes ports
 * of outgoing connections from (such a port could be taken again before the
 * member binds it). The drawing socket stays bound, with address reuse
 * allowed, until the member listens: the member, which binds with reuse
 * too, can listen beside it, while a program that binds without reuse
 * meanwhile finds the port taken. */
static unsigned hold_port(int* hold) {
    unsigned low = 32768, first = 0, last = 0;
    FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (f != NULL && fscanf(f, "%u %u", &first, &last) == 2 && first > 2048 && first <= 65535) low = first;
    if (f != NULL) fclose(f);
    const unsigned floor = 1024 + (low - 1024) / 4; /* clear of the usual fixed service ports */
    for (int attempt = 0; attempt < 64; attempt++) {
        unsigned short draw;
        random_bytes(&draw, sizeof draw);
        const unsigned port = floor + draw % (low - floor);
        const int one = 1;
        struct sockaddr_in a;
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) break;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((unsigned short)port);
        if (bind(s, (struct sockaddr*)&a, sizeof a) == 0 &&
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) {
            *hold = s;
            return port;
        }
        close(s);
    }
    fail("no free loopback port found");
    return 0;
}

/* ---- Asking one member. A member's handle sends its requests to that
 * member first, and stays with it while it answers. Its answers are JSON
 * objects in which each name read here appears once, at the top level. */

/* The answer, when it says "ok"; NULL when the member could not be asked or
 * refused. Release it with quendalog_free. */
static char* ask(int member, const char* request) {
    char* answer = NULL;
    if (quendalog_cluster_call_json(run.members[member], request, false, &answer) != 0) return NULL;
    if (strncmp(answer, "{\"ok\":true", 10) != 0) {
        quendalog_free(answer);
        return NULL;
    }
    return answer;
}

/* The number after "name":, false when it is missing or null. */
static int json_number(const char* json, const char* name, unsigned long long* out) {
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\":", name);
    const char* at = strstr(json, pattern);
    if (at == NULL) return 0;
    at += strlen(pattern);
    if (*at < '0' || *at > '9') return 0;
    *out = strtoull(at, NULL, 10);
    return 1;
}

/* The text of "name":"...", copied into out (cut to its size). */
static int json_text(const char* json, const char* name, char* out, size_t size) {
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\":\"", name);
    const char* at = strstr(json, pattern);
    if (at == NULL) return 0;
    at += strlen(pattern);
    const char* end = strchr(at, '"');
    if (end == NULL) return 0;
    snprintf(out, size, "%.*s", (int)(end - at), at);
    return 1;
}

/* A member's "status": the leader it knows (0 for none) and the last slot
 * it applied. The answer names who gave it, which must be the member
 * asked. */
static int status_of(int member, unsigned long long* leader, unsigned long long* applied) {
    unsigned long long id = 0;
    char* status = ask(member, "{\"op\":\"status\"}");
    int ok =
        status != NULL && json_number(status, "node_id", &id) && json_number(status, "applied_slot", applied);
    if (ok && !json_number(status, "leader", leader)) *leader = 0;
    quendalog_free(status);
    if (ok && id != (unsigned long long)member + 1)
        fail("member %d's handle was answered by member %llu", member + 1, id);
    return ok;
}

/* Waits until every open member names the same open member as leader, and
 * returns that member's index. */
static int await_leader(void) {
    const long long deadline = now_ms() + WAIT_MS;
    for (int poll = 0; poll < MAX_POLLS && now_ms() < deadline; poll++) {
        unsigned long long agreed = 0;
        int everyone = 1;
        for (int i = 0; i < MEMBERS && everyone; i++) {
            unsigned long long leader = 0, applied = 0;
            if (run.members[i] == NULL) continue;
            everyone = status_of(i, &leader, &applied) && leader != 0 && (agreed == 0 || leader == agreed);
            agreed = leader;
        }
        if (everyone && agreed >= 1 && agreed <= MEMBERS && run.members[agreed - 1] != NULL)
            return (int)agreed - 1;
        pause_ms(POLL_MS);
    }
    fail("the members did not agree on a leader within %d s", WAIT_MS / 1000);
    return -1;
}

/* Waits until every open member has applied what the most advanced of them
 * has, and returns that slot. */
static unsigned long long await_applied(void) {
    unsigned long long target = 0;
    for (int i = 0; i < MEMBERS; i++) {
        unsigned long long leader = 0, applied = 0;
        if (run.members[i] == NULL) continue;
        if (!status_of(i, &leader, &applied)) fail("member %d did not answer \"status\"", i + 1);
        if (applied > target) target = applied;
    }
    char request[128];
    snprintf(request, sizeof request, "{\"op\":\"wait\",\"applied\":%llu,\"timeout_ms\":%d}", target,
             POLL_MS * 20);
    const long long deadline = now_ms() + WAIT_MS;
    for (int i = 0; i < MEMBERS; i++) {
        if (run.members[i] == NULL) continue;
        /* "wait" answers once the member applied the slot, or "timeout"
         * after its own bound; asked again until ours. */
        char* done = NULL;
        for (int poll = 0; poll < MAX_POLLS && now_ms() < deadline && done == NULL; poll++) {
            if (poll > 0) pause_ms(POLL_MS);
            done = ask(i, request);
        }
        if (done == NULL)
            fail("member %d did not apply slot %llu within %d s", i + 1, target, WAIT_MS / 1000);
        quendalog_free(done);
    }
    return target;
}

/* ---- The client. */

static quendalog_value integer_value(int64_t v) {
    quendalog_value out = {QUENDALOG_INTEGER, v, 0.0, NULL, 0};
    return out;
}

static quendalog_value text_value(const char* s) {
    quendalog_value out = {QUENDALOG_TEXT, 0, 0.0, s, strlen(s)};
    return out;
}

static void client_failed(const char* what, int code) {
    fail("%s failed with code %d: %s", what, code, quendalog_remote_last_error(run.client));
}

/* One write, run exactly once. The client sends each write with its session
 * and the next sequence number and resends it while its outcome is
 * unknown; a write still unknown when the call gives up (no leader answered
 * in time, as while the members elect one) is left pending and settled here
 * by resolving it, which resends the same bytes. A write that failed with
 * nothing pending never ran and is sent again. */
static void client_write(const char* sql, const quendalog_value* values, size_t count, const char* what) {
    const long long deadline = now_ms() + WAIT_MS;
    int code = quendalog_remote_exec(run.client, sql, values, count, NULL);
    for (int attempt = 0; code == 4 && attempt < MAX_POLLS && now_ms() < deadline; attempt++) {
        pause_ms(POLL_MS);
        if (strncmp(quendalog_remote_last_error(run.client), "write pending", 13) == 0)
            code = quendalog_remote_resolve_pending(run.client, NULL);
        else
            code = quendalog_remote_exec(run.client, sql, values, count, NULL);
    }
    if (code != 0) client_failed(what, code);
}

static void write_note(int64_t id, const char* body) {
    const quendalog_value values[2] = {integer_value(id), text_value(body)};
    client_write("insert into notes(id, body) values (?1, ?2)", values, 2, "an insert");
}

/* The number of notes, read at a level (0 any member, 1 the leader, 2
 * linearizable); a read that found no leader is asked again. */
static int64_t count_notes(int level) {
    const long long deadline = now_ms() + WAIT_MS;
    quendalog_result* result = NULL;
    int code = 4;
    for (int attempt = 0; code == 4 && attempt < MAX_POLLS && now_ms() < deadline; attempt++) {
        if (attempt > 0) pause_ms(POLL_MS);
        code = quendalog_remote_query(run.client, "select count(*) from notes", NULL, 0, level, 0, &result);
    }
    if (code != 0) client_failed("a read", code);
    quendalog_value cell;
    code = quendalog_result_value(result, 0, 0, &cell);
    quendalog_result_close(result);
    if (code != 0 || cell.type != QUENDALOG_INTEGER) fail("a read returned no count");
    return cell.integer;
}

static void expect_notes(int level, int64_t expected, const char* name) {
    const int64_t got = count_notes(level);
    if (got != expected)
        fail("a read at \"%s\" counted %lld notes, not %lld", name, (long long)got, (long long)expected);
}

/* ---- The check that the members left agree. */

struct digest {
    unsigned long long slot;
    char content[72];
    char chain[72];
};

static int hash_of(int member, struct digest* out) {
    char* answer = ask(member, "{\"op\":\"hash\"}");
    int ok = answer != NULL && json_number(answer, "applied_slot", &out->slot) &&
             json_text(answer, "content", out->content, sizeof out->content) &&
             json_text(answer, "chain", out->chain, sizeof out->chain);
    quendalog_free(answer);
    return ok;
}

/* Compares "hash" of the two open members once both applied the same slot;
 * a member may apply one more slot between the wait and its hash, so the
 * pair is asked again until their slots match. */
static void check_agreement(void) {
    int pair[2], n = 0;
    for (int i = 0; i < MEMBERS; i++)
        if (run.members[i] != NULL) pair[n++] = i;
    const long long deadline = now_ms() + WAIT_MS;
    for (int attempt = 0; attempt < MAX_POLLS && now_ms() < deadline; attempt++) {
        struct digest a, b;
        await_applied();
        if (!hash_of(pair[0], &a) || !hash_of(pair[1], &b) || a.slot != b.slot) {
            pause_ms(POLL_MS);
            continue;
        }
        if (strcmp(a.content, b.content) != 0 || strcmp(a.chain, b.chain) != 0)
            fail("members %d and %d differ at slot %llu: content %s and %s", pair[0] + 1, pair[1] + 1, a.slot,
                 a.content, b.content);
        printf("members %d and %d agree at slot %llu: content hash %.16s...\n", pair[0] + 1, pair[1] + 1,
               a.slot, a.content);
        return;
    }
    fail("members %d and %d did not reach the same slot within %d s", pair[0] + 1, pair[1] + 1,
         WAIT_MS / 1000);
}

int main(void) {
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_signals, NULL);

    const char* tmp = getenv("TMPDIR");
    snprintf(run.base, sizeof run.base, "%s/quendalog-cluster-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(run.base) == NULL) {
        perror("error: cannot create a scratch directory");
        return 1;
    }
    write_key_file();

    /* Each member is given the whole list, itself included. */
    quendalog_member list[MEMBERS];
    int holds[MEMBERS];
    for (int i = 0; i < MEMBERS; i++) {
        snprintf(run.addresses[i], sizeof run.addresses[i], "127.0.0.1:%u", hold_port(&holds[i]));
        list[i].id = (uint32_t)i + 1;
        list[i].address = run.addresses[i];
        list[i].role = QUENDALOG_DATA_VOTER;
    }
    for (int i = 0; i < MEMBERS; i++) {
        char directory[600];
        snprintf(directory, sizeof directory, "%s/member%d", run.base, i + 1);
        quendalog_cluster_options_v2 o;
        memset(&o, 0, sizeof o);
        o.struct_size = sizeof o;
        o.directory = directory;
        o.node_id = list[i].id;
        o.members = list;
        o.member_count = MEMBERS;
        o.cluster_id = "example";
        o.auth_file_path = run.key;
        o.allow_psk_only_loopback = true;
        o.startup_timeout_ms = WAIT_MS;
        const int code = quendalog_cluster_open_v2(&o, &run.members[i]);
        if (code != 0) {
            for (int h = 0; h < MEMBERS; h++)
                close(holds[h]);
            fail("member %d did not open on %s (code %d)", i + 1, run.addresses[i], code);
        }
    }
    for (int i = 0; i < MEMBERS; i++)
        close(holds[i]);
    printf("quendalog %s: members 1, 2 and 3 run in this process on %s, %s and %s\n", quendalog_version(),
           run.addresses[0], run.addresses[1], run.addresses[2]);
    int leader = await_leader();
    printf("member %d leads\n", leader + 1);

    /* The client knows only the members' addresses; it finds the leader
     * itself and follows it when it changes. */
    const char* seeds[MEMBERS] = {run.addresses[0], run.addresses[1], run.addresses[2]};
    quendalog_remote_options ro;
    memset(&ro, 0, sizeof ro);
    ro.seeds = seeds;
    ro.seed_count = MEMBERS;
    ro.auth_file_path = run.key;
    ro.allow_psk_only_loopback = true;
    ro.operation_timeout_ms = OPERATION_MS;
    int code = quendalog_remote_open(&ro, &run.client);
    if (code != 0) fail("the client did not open (code %d)", code);

    client_write("create table notes(id integer primary key, body text not null)", NULL, 0, "create table");
    write_note(1, "replicated to every member");
    write_note(2, "chosen by a majority before it is acknowledged");
    write_note(3, "never applied twice: the session remembers it");
    printf("client: created table notes and wrote 3 notes, each exactly once under its session\n");

    expect_notes(2, 3, "linearizable");
    expect_notes(1, 3, "leader");
    /* "any" reads whichever member answers, as far as it has applied. */
    const unsigned long long slot = await_applied();
    expect_notes(0, 3, "any");
    printf("client: 3 notes read at \"linearizable\", \"leader\" and \"any\" (every member at slot %llu)\n",
           slot);

    quendalog_cluster_close(run.members[leader]);
    run.members[leader] = NULL;
    printf("closed member %d, the leader\n", leader + 1);
    leader = await_leader();
    printf("member %d leads now\n", leader + 1);

    write_note(4, "written after the leader was closed");
    write_note(5, "through the new leader");
    expect_notes(2, 5, "linearizable");
    printf("client: wrote 2 more notes; a linearizable read counts 5\n");

    check_agreement();
    pause_ms(0);

    if (finish() != 0) {
        fprintf(stderr, "error: could not remove %s\n", run.base);
        return 1;
    }
    printf("closed the client and the members; removed %s\n", run.base);
    return 0;
}
