// Helpers for the embedded cluster tests: options built from a small
// description, a handle closed on every path, and the JSON of an answer.
#pragma once

#include <gtest/gtest.h>
#include <quendalog.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"
#include "support/time_scale.h"
#include "support/wait_for.h"

namespace quend::support {

struct ClusterCloser {
    void operator()(quendalog_cluster* c) const { quendalog_cluster_close(c); }
};
using ClusterPtr = std::unique_ptr<quendalog_cluster, ClusterCloser>;

// Options whose texts live in the record itself.
struct ClusterSpec {
    std::string directory;
    std::uint32_t node_id = 1;
    std::vector<std::string> addresses;
    std::vector<quendalog_member> members;
    std::string cluster_id;
    std::string key;
    std::string auth_file;
    std::string tls_cert, tls_key, tls_ca;
    std::uint64_t startup_timeout_ms = 0; // 0: the library's 10 s, scaled
    bool insecure_tcp = false;
    bool dev_psk = false;

    void add(std::uint32_t id, std::string address, quendalog_node_role role = QUENDALOG_DATA_VOTER) {
        addresses.push_back(std::move(address));
        members.push_back({id, nullptr, role});
    }
    quendalog_cluster_options_v2 options() {
        for (std::size_t i = 0; i < members.size(); ++i)
            members[i].address = addresses[i].c_str();
        quendalog_cluster_options_v2 o{};
        o.struct_size = sizeof o;
        o.directory = directory.c_str();
        o.node_id = node_id;
        o.members = members.data();
        o.member_count = members.size();
        if (!key.empty()) {
            o.auth_secret = key.data();
            o.auth_secret_length = key.size();
        }
        if (!tls_cert.empty()) {
            o.tls_cert_path = tls_cert.c_str();
            o.tls_key_path = tls_key.c_str();
            o.tls_ca_path = tls_ca.c_str();
        }
        o.startup_timeout_ms = startup_timeout_ms != 0
                                   ? startup_timeout_ms
                                   : std::uint64_t(scaled(std::chrono::seconds(10)).count());
        o.allow_insecure_test_tcp = insecure_tcp;
        o.allow_psk_only_loopback = dev_psk;
        if (!cluster_id.empty()) o.cluster_id = cluster_id.c_str();
        if (!auth_file.empty()) o.auth_file_path = auth_file.c_str();
        return o;
    }
};

// A text handed out by the library, released on every path.
inline std::string takeText(char* text) {
    std::string s = text ? text : "";
    quendalog_free(text);
    return s;
}

// Calls `attempt` until it returns 0, pausing between tries, for at most
// 10 s (scaled): what a cluster refuses while it has no leader, as while it
// elects its first or leadership moves on a slow machine. The last code.
template <class Attempt> int untilOk(Attempt attempt) {
    int rc = -1;
    waitFor(
        std::chrono::seconds(10), [&] { return (rc = attempt()) == 0; }, std::chrono::milliseconds(100));
    return rc;
}

// Waits (at most 10 s, scaled) until the member's state is `state`; the
// last state read.
inline int awaitState(quendalog_cluster* c, int state) {
    int now = -1;
    waitFor(
        std::chrono::seconds(10), [&] { return (now = quendalog_cluster_state(c, nullptr, 0)) == state; },
        std::chrono::milliseconds(25));
    return now;
}

// The number of threads of this process.
inline int threadCount() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

} // namespace quend::support
