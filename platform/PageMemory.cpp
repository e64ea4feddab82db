#include "platform/PageMemory.h"

#include <malloc.h>

namespace quillet {

namespace {

// glibc refuses a larger mmap threshold (it is half its largest heap on 64-bit systems).
constexpr int kLargestHeapBlock = 32 * 1024 * 1024;
// Free memory at the top of a heap is kept up to this much: a few pages' worth, so a batch
// does not hand its blocks back and fault them in again page after page.
constexpr int kKeptFreeMemory = 256 * 1024 * 1024;

} // namespace

void keepPageBlocksInHeap(HeapSharing sharing) {
    // Setting either fixes both thresholds: glibc no longer adjusts them.
    ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
    ::mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
    if (sharing == HeapSharing::OneHeap) {
        ::mallopt(M_ARENA_MAX, 1);
    }
}

void returnFreeMemory() {
    ::malloc_trim(0);
}

} // namespace quillet
