// Client frames for the benchmarks that talk to a member over a socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quend::bench {

// One frame: the length (kind byte included), the kind, the body.
inline std::string frame(std::uint8_t kind, std::string_view body) {
    std::string f(5, '\0');
    std::uint32_t length = std::uint32_t(body.size() + 1);
    for (int i = 0; i < 4; i++)
        f[i] = char(length >> (8 * i));
    f[4] = char(kind);
    f.append(body);
    return f;
}

inline bool sendAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

inline bool readExact(int fd, char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::recv(fd, out + done, n - done, 0);
        if (got <= 0) return false;
        done += std::size_t(got);
    }
    return true;
}

// The body of the next frame into `body`; false when the connection failed.
inline bool readFrameBody(int fd, std::string& body) {
    char h[5];
    if (!readExact(fd, h, 5)) return false;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; i++)
        length |= std::uint32_t(std::uint8_t(h[i])) << (8 * i);
    if (length == 0) return false;
    body.resize(length - 1);
    return readExact(fd, body.data(), body.size());
}

} // namespace quend::bench
