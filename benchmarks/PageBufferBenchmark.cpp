// What a page buffer costs before the first strip: the heap buffer of an ordinary page against
// the mapped temporary file of a high-resolution one (sized, mapped, locked, header written,
// filled as the source would fill it, flushed and closed), for A4 pages.

#include "acquisition/FreeSpace.h"
#include "pagestore/CMemMapFile.h"
#include "pagestore/TempTiffFile.h"
#include "records/PageHeader.h"
#include "records/PageJob.h"

#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using namespace quillet;

using Folder = quillet::test::TempFolder;

// Gives the shape of an A4 page without allocating pixels. Multiplying before dividing keeps the
// hundredths of an inch: at 300 dpi the width is 827 * 300 / 100 = 2481 and the height 3507.
PageJob a4Page(std::uint8_t bits, std::int32_t dpi) {
    PageJob job;
    job.bitsPerPixel = bits;
    job.width = 827 * dpi / 100;   // 8.27 inches
    job.height = 1169 * dpi / 100; // 11.69 inches
    job.xResolution = dpi;
    job.yResolution = dpi;
    const auto pixels =
        static_cast<std::uint32_t>(job.width) * static_cast<std::uint32_t>(job.height);
    // At 24 bits and 300 dpi this is 2481 * 3507 * 3 = 26,102,601 bytes, with no padding between
    // rows. At 600 dpi it is 104,410,404, still within 32 bits.
    job.imageByteCount = bits == 24 ? pixels * 3 : bits == 8 ? pixels : pixels / 8;
    return job;
}

void BM_HeapPage(benchmark::State& state) {
    const PageJob shape = a4Page(static_cast<std::uint8_t>(state.range(0)),
                                 static_cast<std::int32_t>(state.range(1)));
    const std::size_t header = pageHeaderSize(shape.bitsPerPixel);
    for (auto _ : state) {
        // Constructed inside the loop, so every iteration pays for a new allocation and its
        // release.
        PageBuffer buffer;
        if (!buffer.allocate(header + shape.imageByteCount)) {
            state.SkipWithError("no memory");
            break;
        }
        buildUncompressedHeader(shape, {buffer.data(), buffer.size()});
        // Writing every byte makes the system back the whole block with memory; allocation alone
        // could leave that cost out of the figure.
        std::memset(buffer.data() + header, 0x5A, shape.imageByteCount);
        benchmark::DoNotOptimize(buffer.data());
    }
    // Counts image bytes only, not the header. The product needs 64 bits: 42 colour pages at 600
    // dpi already pass the 32-bit limit.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * shape.imageByteCount);
}

void BM_MappedPage(benchmark::State& state) {
    const PageJob shape = a4Page(static_cast<std::uint8_t>(state.range(0)),
                                 static_cast<std::int32_t>(state.range(1)));
    const std::size_t header = pageHeaderSize(shape.bitsPerPixel);
    Folder folder;
    folder.makeFolder("run"); // the lock files' folder of the isolated environment
    Environment env = Environment::isolatedIn(folder.path());
    const std::string path = tempFilePath(folder.path());
    for (auto _ : state) {
        writeTempFile(path, nullptr, 0, false);
        // The file must have its full length before the view is written, because a store beyond
        // the end of a mapped file raises SIGBUS.
        std::filesystem::resize_file(path, header + shape.imageByteCount);
        CMemMapFile file(env);
        // A failed open and a failed lock both end as a null view, so one check covers them.
        std::uint8_t* view =
            file.open(path, 0, 0, 0, 0) ? file.lock(CMemMapFile::kInfinite) : nullptr;
        if (!view) {
            state.SkipWithError("no view");
            break;
        }
        buildUncompressedHeader(shape, {view, file.viewLength()});
        std::memset(view + header, 0x5A, shape.imageByteCount);
        // Closing inside the loop keeps its cost in the measured time, as the buffer's release is
        // in BM_HeapPage.
        file.close();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * shape.imageByteCount);
}

void BM_FreeSpace(benchmark::State& state) {
    Folder folder;
    // Neither folder level is created here, so the figure is for a path that does not exist yet.
    const std::string missing = folder.path() + "/My Scan/not yet";
    for (auto _ : state) {
        benchmark::DoNotOptimize(freeMegabytes(missing));
    }
}

// {bits per pixel, dpi}
BENCHMARK(BM_HeapPage)
    ->Args({24, 300})
    ->Args({8, 600})
    ->Args({24, 600})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MappedPage)
    ->Args({24, 300})
    ->Args({8, 600})
    ->Args({24, 600})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreeSpace);

} // namespace
