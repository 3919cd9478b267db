#include "base/arena.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/invariant.h"

namespace quend {

struct Arena::Block {
    Block* next;
    std::size_t capacity;

    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this) + header_size; }
    static constexpr std::size_t header_size = 32;
};

namespace {

// With its header, a first block stays within the sizes glibc's per-thread
// cache serves: a small result costs no trip into the general allocator.
constexpr std::size_t first_block_bytes = 1024 - 32;
constexpr std::size_t largest_block_bytes = std::size_t(1) << 20;

} // namespace

Arena& Arena::operator=(Arena&& other) noexcept {
    if (this != &other) {
        release();
        head = std::exchange(other.head, nullptr);
        next_block = other.next_block;
        cursor = std::exchange(other.cursor, 0);
        limit = std::exchange(other.limit, 0);
    }
    return *this;
}

void Arena::release() {
    while (head != nullptr) {
        Block* next = head->next;
        std::free(head);
        head = next;
    }
    next_block = 0;
    cursor = 0;
    limit = 0;
}

Result<void*> Arena::allocateInNewBlock(std::size_t size, std::size_t align) {
    static_assert(sizeof(Block) <= Block::header_size && Block::header_size % 16 == 0);
    // Block data starts 16-byte aligned: offset 0 suits every alignment.
    (void)align;
    if (next_block == 0) next_block = first_block_bytes;
    const bool own_block = size > next_block;
    const std::size_t capacity = own_block ? size : next_block;
    if (capacity > SIZE_MAX - Block::header_size) return Error::OutOfMemory;
    auto* block = static_cast<Block*>(std::malloc(Block::header_size + capacity));
    if (block == nullptr) return Error::OutOfMemory;
    QD_ASSERT(reinterpret_cast<std::uintptr_t>(block->data()) % 16 == 0);
    block->capacity = capacity;
    if (own_block && head != nullptr) {
        // A large request gets a block of its own behind the current one,
        // whose free room stays in use for the small requests that follow.
        block->next = head->next;
        head->next = block;
    } else {
        block->next = head;
        head = block;
        cursor = reinterpret_cast<std::uintptr_t>(block->data()) + size;
        limit = reinterpret_cast<std::uintptr_t>(block->data()) + capacity;
        if (next_block < largest_block_bytes) next_block *= 2;
    }
    return static_cast<void*>(block->data());
}

Result<std::span<const std::uint8_t>> Arena::copy(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::span<const std::uint8_t>();
    void* p = QD_TRY_VALUE(allocate(bytes.size(), 1));
    std::memcpy(p, bytes.data(), bytes.size());
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), bytes.size());
}

} // namespace quend
