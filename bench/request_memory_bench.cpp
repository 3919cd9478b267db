// Peak memory of a one-member server serving the largest requests a client
// can send: one 60 MiB "exec" alone and four at once on four connections,
// for each request shape that stresses a different road in: one long SQL
// text, typed parameters holding large text and blob values, a parameter
// batch of many small values, one parameter list of many small values, and
// a parameter batch of as many empty rows as a body holds. Then malformed
// bodies the member refuses, whose arrays hold empty elements ("[0,,,]") or
// elements of the wrong kind (numbers, empty objects): they must cost no
// more than the valid shapes.
//
// The member runs in a child process of its own, started fresh for every
// figure, so that neither the client's bodies nor memory a previous figure
// left in the allocator count. The figure is the child's resident
// high-water mark (VmHWM, reset through /proc/<pid>/clear_refs just before
// the requests go out) above its resident size at that moment, per input
// byte of all the requests sent.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_frames.h"
#include "codec/encoding.h"
#include "server/server.h"

namespace {

using namespace quend;
using bench::frame;
using bench::readFrameBody;
using bench::sendAll;

constexpr std::size_t body_bytes = std::size_t(60) << 20;

// The reply to one request frame, or "" when the connection failed.
std::string roundTrip(int fd, std::string_view request_frame) {
    std::string body;
    if (!sendAll(fd, request_frame) || !readFrameBody(fd, body)) return "";
    return body;
}

int connectTo(const std::string& path) {
    for (int i = 0; i < 400; i++) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::string hello(31, '\0');
            hello[0] = 10;
            hello[2] = 1;
            if (sendAll(fd, frame(1, hello))) return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -1;
}

std::size_t statusKib(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

// The member, in the calling (child) process, until a "stop" request.
[[noreturn]] void runMember(const std::string& dir, const std::string& socket_path) {
    // The options keep views of these.
    static std::string data;
    data = dir + "/data";
    server_options::ServeOptions o;
    o.node_id = 1;
    o.directory = data;
    o.listen_unix = socket_path;
    o.tick_ms = 25;
    diagnostic::ReportWriter quiet{nullptr, [](void*, std::string_view) { return okStatus(); },
                                   [](void*) { return okStatus(); }};
    io::Runtime rt;
    auto served = server::serve(rt, o, quiet);
    std::_Exit(served.ok() ? 0 : 1);
}

// ---- request shapes, each exactly body_bytes long

std::string pad(std::string text) {
    text.resize(body_bytes, ' ');
    return text;
}

// One insert whose SQL carries a single long text literal.
std::string longSql() {
    const std::string head = "{\"op\":\"exec\",\"sql\":\"insert into t(a) values ('";
    const std::string tail = "')\"}";
    std::string text = head;
    text.reserve(body_bytes);
    for (std::size_t i = 0; text.size() + tail.size() < body_bytes; i++)
        text.push_back(char('a' + i % 26));
    return text + tail;
}

// Two typed values: a text and a blob of about 30 MiB of JSON each.
std::string largeValues() {
    const std::size_t each = body_bytes / 2 - 64;
    std::string text(each, 'x');
    for (std::size_t i = 0; i < each; i += 7)
        text[i] = char('a' + i % 26);
    std::vector<std::uint8_t> blob(each / 4 * 3);
    for (std::size_t i = 0; i < blob.size(); i++)
        blob[i] = std::uint8_t(i * 131 + (i >> 9));
    std::string b64(encoding::base64EncodedSize(blob.size()), '\0');
    encoding::base64Encode(blob, {b64.data(), b64.size()});
    return pad("{\"op\":\"exec\",\"sql\":\"insert into t(a, b) values (?, ?)\",\"format\":\"typed-v1\","
               "\"params\":[{\"t\":\"text\",\"v\":\"" +
               text + "\"},{\"t\":\"blob\",\"v\":\"" + b64 + "\"}]}");
}

// The n-th small typed value: an integer or a short text, in turn.
void appendSmallValue(std::string& text, std::uint64_t n) {
    char value[48];
    if (n % 2 == 0)
        std::snprintf(value, sizeof value, "{\"t\":\"int\",\"i\":%llu}",
                      static_cast<unsigned long long>(n * 7919 % 1000003));
    else
        std::snprintf(value, sizeof value, "{\"t\":\"text\",\"v\":\"v%llu\"}",
                      static_cast<unsigned long long>(n % 99991));
    text += value;
}

// 1024 rows (the batch limit) of many small integers and short texts, each
// row one multi-row insert.
std::string smallValueBatch() {
    constexpr std::size_t rows = 1024;
    const std::size_t row_budget = (body_bytes - 4096) / rows;
    // About 25 bytes of JSON per value: the placeholders per row follow.
    const std::size_t per_row = row_budget / 25 - 16;
    std::string sql = "insert into t(a) values (?)";
    for (std::size_t i = 1; i < per_row; i++)
        sql += ",(?)";
    std::string text = "{\"op\":\"exec\",\"sql\":\"" + sql + "\",\"format\":\"typed-v1\",\"param_batch\":[";
    text.reserve(body_bytes);
    std::uint64_t n = 0;
    for (std::size_t r = 0; r < rows; r++) {
        text += r == 0 ? "[" : ",[";
        for (std::size_t i = 0; i < per_row; i++, n++) {
            if (i != 0) text += ',';
            appendSmallValue(text, n);
        }
        text += ']';
    }
    text += "]}";
    if (text.size() > body_bytes) std::fprintf(stderr, "batch shape overflows: %zu\n", text.size());
    return pad(text);
}

// One "params" list of small values, as dense as a request gets. No
// statement has that many parameters, so SQLite refuses it once bound; the
// peak is the request's own.
std::string smallValueParams() {
    std::string text =
        "{\"op\":\"exec\",\"sql\":\"insert into t(a, b) values (?, ?)\",\"format\":\"typed-v1\","
        "\"params\":[";
    text.reserve(body_bytes);
    for (std::uint64_t n = 0; text.size() + 64 < body_bytes; n++) {
        if (n != 0) text += ',';
        appendSmallValue(text, n);
    }
    text += "]}";
    return pad(text);
}

// The most array elements a body can hold: empty parameter rows, 3 bytes
// each, on a request that reads none of them.
std::string emptyRows() {
    std::string text = "{\"op\":\"status\",\"param_batch\":[[]";
    text.reserve(body_bytes);
    while (text.size() + 8 < body_bytes)
        text += ",[]";
    text += "]}";
    return pad(text);
}

// ---- arrays of one element repeated: the densest typed values, and
// malformed shapes refused as "malformed request"

// An "exec" whose array member `member` starts with `first` and goes on
// with `element` after every comma until the body is full.
std::string malformedArray(std::string_view member, std::string_view first, std::string_view element,
                           std::string_view close) {
    std::string text = "{\"op\":\"exec\",\"sql\":\"insert into t(a) values (?)\",\"format\":\"typed-v1\",\"";
    text += member;
    text += "\":";
    text += first;
    text.reserve(body_bytes);
    while (text.size() + 1 + element.size() + close.size() + 8 < body_bytes) {
        text += ',';
        text += element;
    }
    text += close;
    text += '}';
    return pad(text);
}

struct Figure {
    double peak_mib = 0;
    std::string reply; // the first reply, cut short
    bool ok = true;
};

Figure measure(const std::string& body, std::size_t count) {
    Figure figure;
    char tmpl[] = "/var/tmp/quend-request-memory-XXXXXX";
    if (!::mkdtemp(tmpl)) return {0, "no scratch directory", false};
    const std::string dir = tmpl, socket_path = dir + "/s.sock";
    const pid_t child = ::fork();
    if (child < 0) return {0, "fork failed", false};
    if (child == 0) runMember(dir, socket_path);

    std::vector<int> fds;
    for (std::size_t i = 0; i < count; i++)
        fds.push_back(connectTo(socket_path));
    bool connected = true;
    for (int fd : fds)
        connected = connected && fd >= 0;
    std::string setup = connected
                            ? roundTrip(fds[0], frame(11, R"x({"op":"exec","sql":"create table t(a, b)"})x"))
                            : std::string();
    if (setup.rfind("{\"ok\":true", 0) != 0) {
        figure = {0, "setup failed: " + setup, false};
    } else {
        const std::string request = frame(11, body);
        const std::size_t before = statusKib(child, "VmRSS:");
        std::ofstream("/proc/" + std::to_string(child) + "/clear_refs") << "5";
        std::vector<std::string> replies(count);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < count; i++)
            threads.emplace_back([&, i] { replies[i] = roundTrip(fds[i], request); });
        for (auto& t : threads)
            t.join();
        figure.peak_mib = double(statusKib(child, "VmHWM:") - before) / 1024.0;
        for (const auto& r : replies)
            figure.ok = figure.ok && !r.empty();
        figure.reply = replies[0].substr(0, 100);
    }
    if (!fds.empty() && fds[0] >= 0) (void)roundTrip(fds[0], frame(11, R"({"op":"stop"})"));
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(child, &status, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    std::filesystem::remove_all(dir);
    return figure;
}

void report(const char* shape, const std::string& body) {
    const double input_mib = double(body.size()) / double(1 << 20);
    for (std::size_t count : {std::size_t(1), std::size_t(4)}) {
        Figure f = measure(body, count);
        std::printf("%-30s x%zu  peak %7.1f MiB  %5.2f bytes/input byte%s\n", shape, count, f.peak_mib,
                    f.peak_mib / (input_mib * double(count)), f.ok ? "" : "  FAILED");
        std::printf("    reply: %s\n", f.reply.c_str());
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    // An optional argument picks one shape: sql, values, batch, params, empty,
    // null-params (the densest well-formed values), or a malformed one:
    // empty-params, number-params, object-params, empty-values, number-rows.
    const std::string only = argc > 1 ? argv[1] : "";
    std::printf("peak resident memory of a one-member server above its idle size, %zu MiB requests\n",
                body_bytes >> 20);
    if (only.empty() || only == "sql") report("long SQL text", longSql());
    if (only.empty() || only == "values") report("typed large text and blob", largeValues());
    if (only.empty() || only == "batch") report("param_batch of small values", smallValueBatch());
    if (only.empty() || only == "params") report("params of small values", smallValueParams());
    if (only.empty() || only == "empty") report("param_batch of empty rows", emptyRows());
    if (only.empty() || only == "null-params")
        report("params of nulls", malformedArray("params", "[{\"t\":\"null\"}", "{\"t\":\"null\"}", "]"));
    if (only.empty() || only == "empty-params")
        report("params [0,,,] (malformed)", malformedArray("params", "[0", "", "]"));
    if (only.empty() || only == "number-params")
        report("params [0,0,0] (malformed)", malformedArray("params", "[0", "0", "]"));
    if (only.empty() || only == "object-params")
        report("params [{},{}] (malformed)", malformedArray("params", "[{}", "{}", "]"));
    if (only.empty() || only == "empty-values")
        report("param_batch [[0,,,]] (malformed)", malformedArray("param_batch", "[[0", "", "]]"));
    if (only.empty() || only == "number-rows")
        report("param_batch [0,0,0] (malformed)", malformedArray("param_batch", "[0", "0", "]"));
    return 0;
}
