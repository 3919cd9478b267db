// An allocator for secrets that remembers, for every buffer it hands out,
// whether it came back wiped: tests give it to code that must overwrite a
// secret's memory with zeros before it is released, failures included.
// Assertions report through GoogleTest, so only tests include this.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>

#include "transport/configuration.h"

namespace quend::support {

struct WatchingAllocator {
    std::map<std::uint8_t*, std::size_t> live;
    int allocated = 0;
    int released = 0;
    int released_dirty = 0;

    static std::uint8_t* alloc(void* ctx, std::size_t size) {
        auto* a = static_cast<WatchingAllocator*>(ctx);
        auto* p = new std::uint8_t[size];
        a->live[p] = size;
        a->allocated++;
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
    configuration::Allocator allocator() { return configuration::Allocator{this, alloc, free}; }
};

} // namespace quend::support
