// The clean-up's steps on one A4 page at 300 dpi, grey, on one core: the blank test (run on
// the transfer loop's thread, before the page is named), and straightening and turning upright
// (run on the conversion's thread). Target: each under 40 ms. Besides, the reading that
// settles a borderline page with OCR on (a page of nothing but blots: only those are read),
// and the same turns of a page at 600 dpi in the mapped temporary file.

#include "cleanup/PageCleanup.h"
#include "config/DiagLog.h"
#include "ocr/OcrStep.h"
#include "pagestore/TempTiffFile.h"
#include "platform/Environment.h"
#include "records/ScanJobState.h"
#include "support/DrawnPages.h"
#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

namespace quillet {
namespace {

using namespace test::drawn;

struct Discard final : PageConversion {
    void convertPage(PageJob&) override {}
};

// The blank test on a full letter (decided by its ink at once) and on a dusty empty page
// (decided by its connected pieces).
void blankTest(benchmark::State& state) {
    Page pix = letter();
    if (state.range(0) == 0) {
        pix = whitePage();
        addDust(pix.get());
    }
    const PageJob page = pageJobOf(pix.get());
    test::TempFolder folder;
    const DiagLog log(folder.path());
    Discard discard;
    const PageCleanup cleanup(log, discard);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            cleanup.isBlank(page, {page.imageData.data(), page.imageData.size()}));
    }
}
BENCHMARK(blankTest)->ArgName("letter")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A borderline page settled by reading, as the blank test does with OCR on: its measure, then
// one engine (already made, on its own thread) reading the area of its ink from the page's
// bytes. Smudges alone (stamped:0, read as no word) and with a word stamped among them
// (stamped:1).
void borderlineReading(benchmark::State& state) {
    Page pix = whitePage();
    addDust(pix.get());
    addSmudges(pix.get());
    if (state.range(0) == 1) {
        stamp(pix.get(), "PAID", 1100, 1700);
    }
    const PageJob page = pageJobOf(pix.get());
    const std::span<const std::uint8_t> bytes(page.imageData.data(), page.imageData.size());
    test::TempFolder folder;
    const DiagLog log(folder.path());
    Discard discard;
    const PageCleanup cleanup(log, discard);
    OcrPool pool({"eng", OcrOptions::defaultDataPath(), 1, std::chrono::milliseconds(60000)});
    const auto read = [&] {
        const BlankMeasure measure = cleanup.measureBlankPage(page, bytes);
        const InkArea& area = measure.inkArea;
        const auto task =
            std::make_shared<OcrTask>(bytes.data(), bytes.size(), page.xResolution,
                                      OcrTask::Clip{area.x, area.y, area.width, area.height});
        pool.submitFirst(task);
        return task->wait().words.size();
    };
    read(); // the engine is made with its first page
    for (auto _ : state) {
        benchmark::DoNotOptimize(read());
    }
}
BENCHMARK(borderlineReading)
    ->ArgName("stamped")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Straightening a letter 3.5 degrees askew (measure and turn; grey, and bilevel with
// deskew:2), and turning an upside-down one upright (orientation and quarter turn), each on a
// fresh copy of the page.
void turnPage(benchmark::State& state) {
    const bool deskew = state.range(0) >= 1;
    const Page upright = letter();
    Page fed(deskew ? pixRotate(upright.get(), 3.5f * 3.14159265f / 180.0f, L_ROTATE_AREA_MAP,
                                L_BRING_IN_WHITE, 0, 0)
                    : pixRotateOrth(upright.get(), 2));
    if (state.range(0) == 2) {
        fed.reset(pixThresholdToBinary(fed.get(), 128));
    }
    test::TempFolder folder;
    const DiagLog log(folder.path());
    Discard discard;
    PageCleanup cleanup(log, discard);
    cleanup.setOptions(CleanupOptions{false, deskew, !deskew});
    for (auto _ : state) {
        state.PauseTiming();
        PageJob page = pageJobOf(fed.get());
        state.ResumeTiming();
        cleanup.cleanPage(page);
        benchmark::DoNotOptimize(page.imageData.data());
    }
}
BENCHMARK(turnPage)->ArgName("deskew")->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);

// The same turns of an A4 letter at 600 dpi that lies in the mapped temporary file (35 MB
// grey), as the transfer leaves such a page: turned in the file through scratch files, each
// time on the page as it came.
void turnMappedPage(benchmark::State& state) {
    const bool deskew = state.range(0) == 1;
    const Page upright(pixScale(letter().get(), 2.0f, 2.0f));
    const Page fed(deskew ? pixRotate(upright.get(), 3.5f * 3.14159265f / 180.0f, L_ROTATE_AREA_MAP,
                                      L_BRING_IN_WHITE, 0, 0)
                          : pixRotateOrth(upright.get(), 2));
    test::TempFolder folder;
    folder.makeFolder("run"); // the mapping's lock files
    const DiagLog log(folder.path());
    const Environment environment = Environment::isolatedIn(folder.path());
    ScanJobState job;
    job.outputFolder = folder.makeFolder("out");
    job.pageInMappedFile = 1;
    const PageJob received = pageJobOf(fed.get());
    Discard discard;
    PageCleanup cleanup(log, discard, &job, &environment);
    cleanup.setOptions(CleanupOptions{false, deskew, !deskew});
    for (auto _ : state) {
        state.PauseTiming();
        writeTempFile(tempFilePath(job.outputFolder), received.imageData.data(),
                      received.imageData.size(), false);
        PageJob page;
        page.width = received.width;
        page.height = received.height;
        page.xResolution = page.yResolution = 600;
        page.bitsPerPixel = received.bitsPerPixel;
        page.imageByteCount = received.imageByteCount;
        state.ResumeTiming();
        if (!cleanup.cleanPage(page)) {
            state.SkipWithError("the page was not turned");
            break;
        }
    }
}
BENCHMARK(turnMappedPage)->ArgName("deskew")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quillet
