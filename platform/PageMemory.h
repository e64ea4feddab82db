#pragma once

namespace quillet {

// Every page of a batch allocates and frees blocks of its own size: the page buffer, the
// decoded frame, the JPEG coefficient arrays (26 MB and more for a colour A4 page at 300 dpi).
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
void keepPageBlocksInHeap();
void returnFreeMemory();

} // namespace quillet
