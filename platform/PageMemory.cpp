#include "platform/PageMemory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace quillet {

namespace {

// glibc refuses a larger mmap threshold (it is half its largest heap on 64-bit systems).
constexpr int kLargestHeapBlock = 32 * 1024 * 1024;
// Free memory at the top of a heap is kept up to this much: a few pages' worth, so a batch
// does not hand its blocks back and fault them in again page after page.
constexpr int kKeptFreeMemory = 256 * 1024 * 1024;
// The large pages of x86-64 and arm64 with 4 KiB base pages.
constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;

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

void adviseLargePages(void* block, std::size_t bytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kLargePage - 1);
    if (block != nullptr && end > first) {
        // Refused (no such support, or memory the call may not mark): the block is used as it
        // is.
        (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
}

} // namespace quillet
