#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace quend::random {

Status fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // getrandom returns at most 32 MiB per call and may be interrupted; loop
    // until every byte is filled.
    for (int rounds = 0; done < out.size(); rounds++) {
        QD_ASSERT(rounds < 1 << 20);
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::SystemResources;
        }
        done += std::size_t(n);
    }
    return okStatus();
}

} // namespace quend::random
