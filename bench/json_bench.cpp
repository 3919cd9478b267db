// Parse time and peak memory of the JSON reader on the largest request a
// client can send: one dense 60 MiB body (a typed-v1 "exec" whose "params"
// hold small typed values), alone and eight at once on eight threads. The
// baseline is simdjson's own DOM parse of the same body in the same run,
// without this system's name and shape checks. A third figure is the
// in-place reader that client requests go through (codec/json_scan.h),
// reading every value of the body where it lies.
//
// Peak memory is the resident high-water mark above the resident size just
// before the parse (the kernel's peak is reset through /proc/self/clear_refs
// first), so the input bodies themselves are not counted.
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "codec/json_scan.h"

namespace {

constexpr std::size_t body_bytes = std::size_t(60) << 20;

std::vector<std::byte> denseBody() {
    std::string text =
        "{\"op\":\"exec\",\"sql\":\"insert into t values (?, ?)\",\"format\":\"typed-v1\",\"params\":[";
    const std::string tail = "]}";
    for (std::uint64_t i = 0;; i++) {
        std::string value = i % 2 == 0 ? "{\"t\":\"int\",\"i\":" + std::to_string(i * 7919 % 1000003) + "}"
                                       : "{\"t\":\"text\",\"v\":\"v" + std::to_string(i % 997) + "\"}";
        if (text.size() + value.size() + 1 + tail.size() > body_bytes) break;
        if (i != 0) text += ',';
        text += value;
    }
    text += tail;
    text.resize(body_bytes, ' ');
    std::vector<std::byte> body(body_bytes + quend::json::padding, std::byte{0});
    std::memcpy(body.data(), text.data(), text.size());
    return body;
}

std::size_t statusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool parseOurs(const std::vector<std::byte>& body) {
    auto parsed = quend::json::Document::parse(body, body_bytes);
    if (!parsed.ok()) return false;
    return parsed.value().root().find("params").has_value();
}

// Reads every value of the body in place; the body is the caller's copy.
bool scanInPlace(std::vector<std::byte>& body) {
    quend::json::Scanner s({reinterpret_cast<char*>(body.data()), body_bytes});
    if (!s.open().ok()) return false;
    std::string_view name;
    for (;;) {
        auto more = s.nextMember(name);
        if (!more.ok()) return false;
        if (!more.value()) break;
        if (!s.skip().ok()) return false;
    }
    return s.close().ok();
}

bool parseBaseline(const std::vector<std::byte>& body) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    return parser.parse(reinterpret_cast<const std::uint8_t*>(body.data()), body_bytes, false).get(root) ==
           simdjson::SUCCESS;
}

struct Figure {
    double seconds = 0;
    double peak_mib = 0;
    bool ok = true;
};

template <class Parse, class Bodies> Figure measure(Bodies& bodies, Parse parse) {
    const std::size_t before = statusKib("VmRSS:");
    resetPeak();
    const auto start = std::chrono::steady_clock::now();
    Figure figure;
    std::vector<char> ok(bodies.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < bodies.size(); i++)
        threads.emplace_back([&, i] { ok[i] = parse(bodies[i]); });
    for (auto& t : threads)
        t.join();
    figure.seconds = seconds(start);
    figure.peak_mib = double(statusKib("VmHWM:") - before) / 1024.0;
    for (char o : ok)
        figure.ok = figure.ok && o;
    return figure;
}

void reportInPlace(const Figure& scanned, std::size_t bodies) {
    const double input_mib = double(body_bytes) / double(1 << 20);
    std::printf("%-28s in place %7.3f s (%6.0f MiB/s), peak %7.1f MiB (%.1f bytes/byte)%s\n", "",
                scanned.seconds, input_mib * double(bodies) / scanned.seconds, scanned.peak_mib,
                scanned.peak_mib / input_mib, scanned.ok ? "" : "  PARSE FAILED");
}

void report(const char* what, const Figure& ours, const Figure& baseline, std::size_t bodies) {
    const double input_mib = double(body_bytes) / double(1 << 20);
    std::printf("%-28s ours %7.3f s (%6.0f MiB/s), peak %7.1f MiB (%.1f bytes/byte)%s\n", what, ours.seconds,
                input_mib * double(bodies) / ours.seconds, ours.peak_mib, ours.peak_mib / input_mib,
                ours.ok ? "" : "  PARSE FAILED");
    std::printf("%-28s base %7.3f s (%6.0f MiB/s), peak %7.1f MiB; time ratio %.2f, peak ratio %.2f\n", "",
                baseline.seconds, input_mib * double(bodies) / baseline.seconds, baseline.peak_mib,
                ours.seconds / baseline.seconds, ours.peak_mib / baseline.peak_mib);
}

} // namespace

double warmParseSeconds(const std::vector<std::byte>& body) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    if (parser.parse(bytes, body_bytes, false).get(root) != simdjson::SUCCESS) return -1;
    const auto start = std::chrono::steady_clock::now();
    if (parser.parse(bytes, body_bytes, false).get(root) != simdjson::SUCCESS) return -1;
    return seconds(start);
}

int main() {
    std::printf("building a dense %zu MiB request...\n", body_bytes >> 20);
    std::vector<std::vector<std::byte>> one;
    one.push_back(denseBody());
    std::printf("simdjson with a warm parser: %.3f s\n", warmParseSeconds(one[0]));
    const Figure single_base = measure(one, parseBaseline);
    const Figure single = measure(one, parseOurs);
    report("one 60 MiB request", single, single_base, 1);
    {
        std::vector<std::vector<std::byte>> copy(one);
        reportInPlace(measure(copy, scanInPlace), 1);
    }

    std::vector<std::vector<std::byte>> eight(8, one[0]);
    one.clear();
    // Ours parses big bodies one at a time; simdjson alone runs all eight at once.
    const Figure eight_base = measure(eight, parseBaseline);
    const Figure eight_ours = measure(eight, parseOurs);
    report("8 at once on 8 threads", eight_ours, eight_base, 8);
    reportInPlace(measure(eight, scanInPlace), 8);
    return 0;
}
