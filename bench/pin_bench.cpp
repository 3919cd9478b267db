// "status" latency on a member while it pins a transfer image: a lone
// voter in this process fills its database to 256 MiB (QUEND_PIN_MIB
// changes that), then pins the image for a peer while this thread asks for
// "status" in a loop, each answer timed. Two pins: the whole copy under the
// server mutex, as a pin once was, and the copy as a member now takes it,
// each piece read without the mutex. The page cache is warm for both.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"

namespace {

using namespace quend;
using Clock = std::chrono::steady_clock;

struct Figures {
    double pin_seconds = 0;
    std::size_t answers = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
};

// Times "status" answers until `pin` returns on another thread.
template <class Pin> Figures measure(server::Server& s, const Pin& pin) {
    std::atomic<bool> done{false};
    double pin_seconds = 0;
    std::thread pinning([&] {
        const auto start = Clock::now();
        pin();
        pin_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        done.store(true);
    });
    const std::string_view request = R"({"op":"status"})";
    std::vector<double> ms;
    while (!done.load()) {
        server::JsonBuffer out;
        const auto start = Clock::now();
        (void)s.dispatch({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()},
                         server::Principal{}, out);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pinning.join();
    Figures f;
    f.pin_seconds = pin_seconds;
    f.answers = ms.size();
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.p50_ms = ms[ms.size() / 2];
    f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    f.max_ms = ms.back();
    return f;
}

void print(const char* name, const Figures& f) {
    std::printf("  %-34s pin %6.2f s, %6zu answers, p50 %8.3f ms, p99 %8.3f ms, max %8.1f ms\n", name,
                f.pin_seconds, f.answers, f.p50_ms, f.p99_ms, f.max_ms);
}

} // namespace

int main() {
    const char* mib_text = std::getenv("QUEND_PIN_MIB");
    const int mib = mib_text ? std::max(1, std::atoi(mib_text)) : 256;
    char tmpl[] = "/var/tmp/quend-pin-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;

    io::Runtime rt;
    node::OpenOptions o;
    o.directory = dir + "/data";
    o.node_id = 1;
    o.database_id = 0xbe7c;
    auto opened = node::Node::open(rt, o);
    if (!opened.ok()) return 1;
    std::unique_ptr<node::Node> n = std::move(opened).value();
    if (!n->exec("create table t(v blob)").ok()) return 1;
    for (int i = 0; i < mib; i++)
        if (!n->exec("insert into t values (randomblob(1048000))").ok()) return 1;
    // The fill's own checkpoint is not part of either pin.
    if (!n->createStateAnchor().ok()) return 1;

    server_options::ServeOptions options;
    options.node_id = 1;
    options.tick_ms = 25;
    server::Server s(rt, options, std::move(n));
    auto generation = server::buildMemberGeneration(*s.node, options.memberList());
    if (!generation.ok()) return 1;
    s.member_generations.push_back(std::make_unique<server::MemberGeneration>(generation.value()));
    s.membership_.store(s.member_generations.back().get());
    s.transport_configuration_id = generation->configuration_id;

    std::printf("\"status\" on a member pinning a %d MiB image for a transfer\n", mib);
    // A write before each pin leaves the anchor something to take, as a
    // member that serves writes would.
    auto writeOne = [&] {
        io::LockGuard g(s.mutex);
        return s.node->exec("insert into t values (1)").ok();
    };
    if (!writeOne()) return 1;
    print("whole copy under the server mutex", measure(s, [&] {
              io::LockGuard g(s.mutex);
              node::Node::TransferPin pin;
              if (s.node->pinTransferImage(pin).ok()) pin.close();
          }));
    if (!writeOne()) return 1;
    print("pieces read without the mutex", measure(s, [&] {
              node::Node::TransferPin pin;
              {
                  io::LockGuard g(s.mutex);
                  if (!s.node->beginTransferPin(pin).ok()) return;
              }
              (void)s.copyPinned(pin, nullptr);
              io::LockGuard g(s.mutex);
              pin.close();
          }));
    std::filesystem::remove_all(dir);
    return 0;
}
