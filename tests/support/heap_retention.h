// Keeps the memory a test frees resident for its next allocation.
//
// Opening a journal or a member allocates tables of several MiB (the
// segment table, the consensus window) and frees them on close. A loop that
// opens one per crash state would, with malloc's defaults, hand those pages
// back to the kernel on every close and fault them in again on the next
// open, spending most of its CPU in page faults instead of in what it
// checks. Fixed thresholds keep such blocks in the heap and the heap
// untrimmed, so each open reuses pages already mapped.
//
// It changes only where the process's allocator takes memory from, never
// what the code under test sees. Only glibc's allocator obeys; the
// sanitizers' allocator ignores it.
#pragma once

#include <malloc.h>

namespace quend::support {

inline void keepFreedMemoryResident() {
    // 32 MiB is the largest threshold glibc accepts on 64-bit; larger
    // blocks stay mapped on their own.
    (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

} // namespace quend::support
