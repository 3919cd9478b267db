/* One embedded cluster member as its own process, through the public header
 * and the shared library alone, as an application runs one.
 *
 * It opens the member from its command line, prints "READY" once open has
 * returned, and closes the member when SIGTERM (or SIGINT) arrives, then
 * exits 0. The data directory is kept, so running it again on the same
 * directory restarts the member with everything it had. An open that fails
 * prints "OPEN FAILED <code>" and exits with that code.
 *
 * Arguments (--dir, --node-id and at least one --member are required):
 *   --dir PATH  --node-id N  --member ID=ADDRESS[/ROLE] (repeatable; ROLE is
 *   the role's number)  --cluster-id TEXT  --auth-file PATH
 *   --tls-cert P --tls-key P --tls-ca P  --startup-timeout-ms N
 *   --insecure-test-tcp  --dev-psk */
#include <pthread.h>
#include <quendalog.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_MEMBERS 36

static void usage(const char* what) {
    fprintf(stderr, "member_host: bad argument: %s\n", what);
    exit(64);
}

static unsigned long long number(const char* text) {
    char* end = NULL;
    unsigned long long v = strtoull(text, &end, 10);
    if (end == text || *end != '\0') usage(text);
    return v;
}

/* "ID=ADDRESS[/ROLE]", split in place. */
static quendalog_member member(char* text) {
    quendalog_member m;
    char* eq = strchr(text, '=');
    char* slash;
    if (eq == NULL) usage(text);
    *eq = '\0';
    m.id = (uint32_t)number(text);
    m.address = eq + 1;
    m.role = QUENDALOG_DATA_VOTER;
    slash = strrchr(eq + 1, '/');
    /* A Unix socket path has slashes of its own; a role is a single digit. */
    if (slash != NULL && slash[1] >= '0' && slash[1] <= '9' && slash[2] == '\0') {
        *slash = '\0';
        m.role = (quendalog_node_role)number(slash + 1);
    }
    return m;
}

int main(int argc, char** argv) {
    quendalog_member members[MAX_MEMBERS];
    quendalog_cluster_options_v2 o;
    quendalog_cluster* cluster = NULL;
    sigset_t stop;
    int i, rc, sig = 0;

    memset(&o, 0, sizeof o);
    o.struct_size = sizeof o;
    o.members = members;
    for (i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (i + 1 >= argc && strcmp(a, "--insecure-test-tcp") != 0 && strcmp(a, "--dev-psk") != 0) usage(a);
        if (strcmp(a, "--dir") == 0) {
            o.directory = argv[++i];
        } else if (strcmp(a, "--node-id") == 0) {
            o.node_id = (uint32_t)number(argv[++i]);
        } else if (strcmp(a, "--member") == 0) {
            if (o.member_count == MAX_MEMBERS) usage(a);
            members[o.member_count++] = member(argv[++i]);
        } else if (strcmp(a, "--cluster-id") == 0) {
            o.cluster_id = argv[++i];
        } else if (strcmp(a, "--auth-file") == 0) {
            o.auth_file_path = argv[++i];
        } else if (strcmp(a, "--tls-cert") == 0) {
            o.tls_cert_path = argv[++i];
        } else if (strcmp(a, "--tls-key") == 0) {
            o.tls_key_path = argv[++i];
        } else if (strcmp(a, "--tls-ca") == 0) {
            o.tls_ca_path = argv[++i];
        } else if (strcmp(a, "--startup-timeout-ms") == 0) {
            o.startup_timeout_ms = number(argv[++i]);
        } else if (strcmp(a, "--insecure-test-tcp") == 0) {
            o.allow_insecure_test_tcp = true;
        } else if (strcmp(a, "--dev-psk") == 0) {
            o.allow_psk_only_loopback = true;
        } else {
            usage(a);
        }
    }
    if (o.directory == NULL || o.node_id == 0 || o.member_count == 0) usage("--dir, --node-id and --member");

    /* Blocked before open, so the member's own threads never take the signal. */
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    rc = quendalog_cluster_open_v2(&o, &cluster);
    if (rc != 0) {
        printf("OPEN FAILED %d\n", rc);
        fflush(stdout);
        return rc;
    }
    printf("READY\n");
    fflush(stdout);
    sigwait(&stop, &sig);
    quendalog_cluster_close(cluster);
    return 0;
}
