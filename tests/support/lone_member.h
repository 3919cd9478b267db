// Member 1 as a process (serve_host), alone in a configuration of its own
// unless the test names other members with --member, that keeps its data in data/ of a scratch directory and
// its member.out and member.err beside it, ticking every 10 ms so that its deadlines come soon. It listens
// where its endpoint says: a Unix socket, or 127.0.0.1 and the endpoint's port. The caller adds what the test
// is about (TLS, limits, fail points) and waits for it to be ready, or to refuse to start.
//
// For the test programs that define QUEND_SERVE_HOST.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/member_process.h"
#include "support/scratch_dir.h"

namespace quend::support {

inline std::unique_ptr<MemberProcess> startLoneMember(const ScratchDir& where, const Endpoint& at,
                                                      const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {
        "--node-id", "1",
        "--dir",     where.pathOf("data"),
        "--listen",  at.unix_path.empty() ? "127.0.0.1:" + std::to_string(at.port) : "unix:" + at.unix_path,
        "--tick-ms", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<MemberProcess>(QUEND_SERVE_HOST, args, where.path(), at);
}

} // namespace quend::support
