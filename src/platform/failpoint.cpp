/*
 * Decides at each named point whether the process dies, checking first a name armed through arm(),
 * then the environment variable, re-read on every call. arm() copies the name into a shared buffer
 * under a mutex and publishes its length atomically; a length of zero means nothing is armed, so
 * an empty name also disarms.
 */
#include "platform/failpoint.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quend::failpoint {

namespace {

// Written only under armed_mutex; armed_len is also published atomically so
// that hit() skips the mutex when nothing is armed.
std::mutex armed_mutex;
char armed_name[max_armed_name];
std::atomic<std::size_t> armed_len{0};

bool armedMatches(std::string_view name) {
    // The acquire load pairs with arm()'s release stores; the length is read again under the lock
    // because arm() may have changed it meanwhile.
    if (armed_len.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(armed_mutex);
    std::size_t len = armed_len.load(std::memory_order_relaxed);
    return len != 0 && len == name.size() && std::memcmp(armed_name, name.data(), len) == 0;
}

} // namespace

void hit(std::string_view name) {
    if (armedMatches(name)) crash(name);
    const char* env = std::getenv("QUEND_FAILPOINT");
    if (env != nullptr && std::string_view(env) == name) crash(name);
}

void crash(std::string_view name) {
    static constexpr char prefix[] = "quend: failpoint '";
    static constexpr char suffix[] = "' hit\n";
    static constexpr char short_line[] = "quend: failpoint hit\n";
    char line[96];
    std::size_t n = 0;
    std::size_t needed = sizeof prefix - 1 + name.size() + sizeof suffix - 1;
    // The prefix is 18 bytes and the suffix 6, so names up to 72 bytes fill at most the 96-byte
    // line; longer names get the short line.
    if (needed <= sizeof line) {
        std::memcpy(line, prefix, sizeof prefix - 1);
        n = sizeof prefix - 1;
        std::memcpy(line + n, name.data(), name.size());
        n += name.size();
        std::memcpy(line + n, suffix, sizeof suffix - 1);
        n += sizeof suffix - 1;
    } else {
        std::memcpy(line, short_line, sizeof short_line - 1);
        n = sizeof short_line - 1;
    }
    ssize_t ignored = ::write(2, line, n);
    (void)ignored;
    ::_exit(137);
}

void arm(std::optional<std::string_view> name) {
    std::lock_guard<std::mutex> lock(armed_mutex);
    if (!name) {
        armed_len.store(0, std::memory_order_release);
        return;
    }
    // The buffer keeps no terminator: a match goes by this length.
    std::size_t len = std::min(name->size(), max_armed_name);
    std::memcpy(armed_name, name->data(), len);
    armed_len.store(len, std::memory_order_release);
}

} // namespace quend::failpoint
