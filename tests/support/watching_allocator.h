// An allocator for secret bytes that records, for every allocation it
// hands out, whether it came back wiped: the tests of every holder of a key
// pass it instead of the heap's.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>

#include "transport/configuration.h"

namespace quend::support {

// Records, for every allocation it hands out, whether it came back wiped.
struct WatchingAllocator {
    std::map<std::uint8_t*, std::size_t> live;
    int released = 0;
    int released_dirty = 0;

    static std::uint8_t* alloc(void* ctx, std::size_t size) {
        auto* a = static_cast<WatchingAllocator*>(ctx);
        auto* p = new std::uint8_t[size];
        a->live[p] = size;
        return p;
    }
    static void free(void* ctx, std::uint8_t* p, std::size_t size) {
        auto* a = static_cast<WatchingAllocator*>(ctx);
        EXPECT_EQ(a->live.at(p), size);
        for (std::size_t i = 0; i < size; i++) {
            if (p[i] != 0) {
                a->released_dirty++;
                break;
            }
        }
        a->released++;
        a->live.erase(p);
        delete[] p;
    }
    configuration::Allocator allocator() { return {this, alloc, free}; }
};

} // namespace quend::support
