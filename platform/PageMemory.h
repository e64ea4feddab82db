#pragma once

#include <cstddef>

namespace quillet {

// Every page of a batch allocates and frees blocks of its own size: the page buffer (26 MB and
// more for a colour A4 page at 300 dpi), the decoded frame, an encoder's working memory.
// glibc maps blocks above its mmap threshold afresh on each allocation, and that threshold
// moves with the size of the last mapped block freed; so whether the next page's blocks come
// from memory already in use or from thousands of new zero-filled pages depends on what the
// process did before (a grey page ahead of a colour one made colour JPEG pages 60 % slower).
// Fixed thresholds keep blocks up to the largest threshold glibc accepts in its heaps, where
// the next page reuses them; returnFreeMemory gives what is left over back once a batch ends.
// All threads also share one heap: a page's blocks are freed on one thread (the source's page
// and the page buffer on the transfer's, the frame on the worker's) and wanted next on another,
// and with a heap per thread each of them would take fresh pages from the system instead (a
// colour A4 page as a process of its own faulted in 26 MB more, a quarter of its time).
//
// A process that recognises text keeps a heap per thread instead (HeapPerThread, glibc's own
// rule): a tesseract engine allocates and frees all through its recognition, and engines on
// one heap take its lock in turn (fourteen engines sharing one took 4.5 times as long as on
// heaps of their own). glibc settles how many heaps there may be when a second thread first
// allocates, so this is called before any thread starts, and the choice holds for the
// process's life.
enum class HeapSharing { OneHeap, HeapPerThread };
void keepPageBlocksInHeap(HeapSharing sharing = HeapSharing::OneHeap);
void returnFreeMemory();

// A page-sized block that the process has not touched yet is faulted in 4 KiB at a time: some
// 6,400 faults for a colour A4 page, each with its page zeroed, which cost about as much as
// converting the page. Asks the system to back the whole 2 MiB pages inside [block, block +
// bytes) with large pages when they are first touched (one fault for each 2 MiB). Only a
// request: the system may have none free or large pages turned off, and the block's bytes are
// the same either way; memory already in use stays as it is. Call it on a fresh block before
// it is first written.
void adviseLargePages(void* block, std::size_t bytes);

} // namespace quillet
