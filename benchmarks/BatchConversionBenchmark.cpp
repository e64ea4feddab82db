// The conversion alone, per A4 300 dpi page as the transfer loop hands it over (the page behind
// its header), for each output format: the "conversion-only" figure that
// scripts/batch-benchmark.sh sets beside the whole batch and the transfer alone. Filling the
// page buffer is the transfer's work and stays outside the timing. Also the thumbnail of such a
// page, which the transfer makes while saving.

#include "config/DiagLog.h"
#include "pipeline/FormatConversion.h"
#include "pipeline/codecs/Thumbnail.h"
#include "platform/Environment.h"
#include "records/PageHeader.h"
#include "records/PageJob.h"
#include "records/ScanJobState.h"
#include "support/TempFolder.h"
#include "twain/sources/virtual/PageSynthesis.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <span>

namespace {

using namespace quillet;
using virtualscanner::PixelKind;

// A4 is 210 x 297 mm; at 300 dots per 25.4 mm that is 2480 x 3508 pixels.
constexpr std::uint32_t kWidth = 2480;
constexpr std::uint32_t kHeight = 3508;

// The page buffer of `page` as the transfer loop queues it: header, then the pixels.
PageJob pageJobOf(const virtualscanner::PageImage& page) {
    PageJob job;
    job.width = kWidth;
    job.height = kHeight;
    job.xResolution = job.yResolution = 300;
    job.bitsPerPixel = page.kind == PixelKind::Bw ? 1 : page.kind == PixelKind::Gray ? 8 : 24;
    job.imageByteCount = static_cast<std::uint32_t>(page.pixels.size());
    const std::size_t header = pageHeaderSize(job.bitsPerPixel);
    if (!job.imageData.allocate(header + page.pixels.size())) {
        std::abort();
    }
    buildUncompressedHeader(job, std::span(job.imageData.data(), job.imageData.size()));
    std::memcpy(job.imageData.data() + header, page.pixels.data(), page.pixels.size());
    return job;
}

void ConvertA4Page(benchmark::State& state) {
    const auto format = static_cast<OutputFormat>(state.range(0));
    const auto kind = static_cast<PixelKind>(state.range(1));
    const auto page = virtualscanner::synthesizePage(virtualscanner::PagePattern::Text, kind,
                                                     kWidth, kHeight, 300, 1);
    if (!page) {
        std::abort();
    }
    test::TempFolder folder;
    ScanJobState job;
    job.osFamily = 2;
    job.saveToFile = 1;
    job.outputFolder = folder.path();
    job.outputFormat = format;
    DiagLog log(folder.path());
    FormatConversion conversion(job, log, Environment::isolatedIn(folder.path()),
                                QUILLET_BENCH_PROGRAM_FOLDER);
    std::int32_t number = 0;
    conversion.runStarted();
    for (auto _ : state) {
        state.PauseTiming();
        PageJob job1 = pageJobOf(*page);
        job1.format = format;
        job1.pageNumber = ++number;
        const std::string name = folder.path() + "/Image_" + std::to_string(number);
        job1.outputPath = name + "." + std::string(suffixOf(format));
        if (isMultiPage(format)) {
            job1.documentPath = folder.path() + "/Document." + std::string(suffixOf(format));
        }
        state.ResumeTiming();
        conversion.convertPage(job1);
    }
    conversion.runFinished();
    if (format == OutputFormat::MTIFF) {
        conversion.CompleteJob();
    }
}
// Formats by code (BMP 0 ... MPDF 6) and pixel kinds (bw 0, gray 1, rgb 2).
void everyBatchRow(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"format", "kind"})
        ->Args({0, 1})
        ->Args({1, 0})
        ->Args({1, 1})
        ->Args({1, 2})
        ->Args({2, 1})
        ->Args({2, 2})
        ->Args({3, 1})
        ->Args({4, 0})
        ->Args({4, 1})
        ->Args({6, 0})
        ->Args({5, 0})
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(ConvertA4Page)->Apply(everyBatchRow);

// The thumbnail that the transfer loop makes of every page it queues while saving, from the
// page buffer, per pixel kind (bw 0, gray 1, rgb 2): the part of the transfer that a batch
// without saving (the transfer alone of scripts/batch-benchmark.sh) leaves out.
void ThumbnailOfA4PageBuffer(benchmark::State& state) {
    const auto kind = static_cast<PixelKind>(state.range(0));
    const auto page = virtualscanner::synthesizePage(virtualscanner::PagePattern::Text, kind,
                                                     kWidth, kHeight, 300, 1);
    if (!page) {
        std::abort();
    }
    const PageJob job = pageJobOf(*page);
    ImageFrame thumbnail;
    for (auto _ : state) {
        if (makeThumbnailOfFile(
                std::span<const std::uint8_t>(job.imageData.data(), job.imageData.size()),
                thumbnail) != ImageStatus::Ok) {
            std::abort();
        }
        benchmark::DoNotOptimize(thumbnail.pixels());
    }
}
BENCHMARK(ThumbnailOfA4PageBuffer)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

// ConvertA4Pages: with QUILLET_BENCH_BATCH_PAGES=n set, exactly n pages in one run, as a batch
// of n pages converts them. Its files stay until the run ends, as a batch's do, and a page
// cache that has grown by a gigabyte makes the later pages dearer than the first few that a
// run of half a second converts.
const bool batchRunsRegistered = [] {
    const char* pages = std::getenv("QUILLET_BENCH_BATCH_PAGES");
    const long count = pages != nullptr ? std::strtol(pages, nullptr, 10) : 0;
    if (count > 0) {
        auto* pagesOfABatch = benchmark::RegisterBenchmark("ConvertA4Pages", ConvertA4Page);
        everyBatchRow(pagesOfABatch);
        pagesOfABatch->Iterations(count);
    }
    return true;
}();

} // namespace
