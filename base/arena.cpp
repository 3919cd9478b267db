#include "base/arena.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/invariant.h"

namespace quend {

struct Arena::Block {
    Block* next;
    std::size_t capacity;
    std::size_t used;

    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this) + header_size; }
    static constexpr std::size_t header_size = 32;
};

namespace {

constexpr std::size_t first_block_bytes = 1024 - 32;
constexpr std::size_t largest_block_bytes = std::size_t(1) << 20;

} // namespace

Arena& Arena::operator=(Arena&& other) noexcept {
    if (this != &other) {
        release();
        head = std::exchange(other.head, nullptr);
        next_block = other.next_block;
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
}

Result<void*> Arena::allocate(std::size_t size, std::size_t align) {
    static_assert(sizeof(Block) <= Block::header_size && Block::header_size % 16 == 0);
    QD_ASSERT(align != 0 && (align & (align - 1)) == 0 && align <= 16);
    if (head != nullptr) {
        const std::size_t at = (head->used + align - 1) & ~(align - 1);
        if (at <= head->capacity && size <= head->capacity - at) {
            head->used = at + size;
            return static_cast<void*>(head->data() + at);
        }
    }
    if (next_block == 0) next_block = first_block_bytes;
    const bool own_block = size > next_block;
    const std::size_t capacity = own_block ? size : next_block;
    if (capacity > SIZE_MAX - Block::header_size) return Error::OutOfMemory;
    auto* block = static_cast<Block*>(std::malloc(Block::header_size + capacity));
    if (block == nullptr) return Error::OutOfMemory;
    block->capacity = capacity;
    block->used = size;
    if (own_block && head != nullptr) {
        // A large request gets a block of its own behind the current one,
        // whose free room stays in use for the small requests that follow.
        block->next = head->next;
        head->next = block;
    } else {
        block->next = head;
        head = block;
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
