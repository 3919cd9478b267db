// Memory released only as a whole: a result's cells, a statement batch's
// copies. Taken from a chain of blocks (1 KiB less a header, doubling up to 1 MiB; a larger
// request gets a block of its own), never returned piece by piece. Only
// trivially destructible objects live in it. Moving an arena keeps every
// address it handed out. Allocation failures are OutOfMemory, never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "base/invariant.h"
#include "base/result.h"

namespace quend {

class Arena {
  public:
    Arena() = default;
    Arena(Arena&& other) noexcept
        : head(std::exchange(other.head, nullptr)), next_block(other.next_block),
          cursor(std::exchange(other.cursor, 0)), limit(std::exchange(other.limit, 0)) {}
    Arena& operator=(Arena&& other) noexcept;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { release(); }

    // `size` bytes aligned to `align` (a power of two up to 16); OutOfMemory.
    // Inline while the current block has room: a small result makes several
    // requests per read.
    Result<void*> allocate(std::size_t size, std::size_t align) {
        QD_ASSERT(align != 0 && (align & (align - 1)) == 0 && align <= 16);
        const std::uintptr_t at = (cursor + align - 1) & ~std::uintptr_t(align - 1);
        if (cursor != 0 && at <= limit && size <= limit - at) {
            cursor = at + size;
            return reinterpret_cast<void*>(at);
        }
        return allocateInNewBlock(size, align);
    }
    // A copy of `bytes` in the arena; empty stays empty without allocating.
    Result<std::span<const std::uint8_t>> copy(std::span<const std::uint8_t> bytes);
    template <class T> Result<std::span<T>> array(std::size_t count) {
        static_assert(std::is_trivially_destructible_v<T>);
        if (count == 0) return std::span<T>();
        if (count > SIZE_MAX / sizeof(T)) return Error::OutOfMemory;
        void* p = QD_TRY_VALUE(allocate(count * sizeof(T), alignof(T)));
        std::uninitialized_value_construct_n(static_cast<T*>(p), count);
        return std::span<T>(static_cast<T*>(p), count);
    }
    void release();

  private:
    struct Block;
    Result<void*> allocateInNewBlock(std::size_t size, std::size_t align);
    Block* head = nullptr;
    std::size_t next_block = 0;
    // The free room of the head block (block data is 16-byte aligned, so an
    // address's alignment is its offset's); 0 and 0 before the first block.
    std::uintptr_t cursor = 0;
    std::uintptr_t limit = 0;
};

} // namespace quend
