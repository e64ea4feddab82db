// What appending a page to a multi-page PDF costs as the document grows: page n of an A4
// 300 dpi Group 4 document for n = 10, 100 and 500, through the binding (library loaded and
// unloaded per page, as the conversion does it). Beside it, in the same run, qpdf adding the
// same page by rewriting the document (qpdf doc.pdf --pages doc.pdf page.pdf -- out.pdf).
// Both are wall-clock times: qpdf runs as a child process. Then the same append to a
// searchable document (every page with a text layer), page 10 against page 200.

#include "ocr/OcrStep.h"
#include "pipeline/MakerPdfLibrary.h"

#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace quillet;

using Folder = quillet::test::TempFolder;

Folder& folder() {
    static Folder f;
    return f;
}

// An A4 page at 300 dpi of text-like strokes, as a single-strip Group 4 TIFF (about 150 KB).
const std::string& pageImage() {
    static const std::string path = [] {
        const std::string image = folder().file("page.pdf~.tif");
        const int width = 2480, height = 3508;
        TIFF* tiff = TIFFOpen(image.c_str(), "w");
        if (tiff == nullptr)
            std::abort();
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0f);
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0f);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        std::mt19937 random(7);
        std::vector<std::uint8_t> glyphs(width);
        for (auto& column : glyphs)
            column = static_cast<std::uint8_t>(random() % 4 == 0);
        std::vector<std::uint8_t> row(static_cast<std::size_t>((width + 7) / 8));
        for (int y = 0; y < height; ++y) {
            std::fill(row.begin(), row.end(), 0);
            const int lineRow = (y - 300) % 50;
            if (y > 300 && y < height - 300 && lineRow < 30)
                for (int x = 300; x < width - 300; ++x)
                    if (glyphs[static_cast<std::size_t>((x + y / 50 * 37 + lineRow / 6) % width)] &&
                        (x / 60) % 7 != 0)
                        row[static_cast<std::size_t>(x / 8)] |=
                            static_cast<std::uint8_t>(0x80 >> (x % 8));
            TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0);
        }
        TIFFClose(tiff);
        return image;
    }();
    return path;
}

// A searchable page: about 600 words in 41 lines, as a page of text at 300 dpi gets them, in
// the glyphless font, which the first page embeds and every later one refers to.
const PdfPageExtras& searchableExtras() {
    static const PdfPageExtras extras = [] {
        PdfPageExtras made;
        made.fontFile = OcrOptions::defaultDataPath() + "/pdf.ttf";
        for (std::uint32_t line = 0; line < 41; ++line) {
            for (std::uint32_t word = 0; word < 14; ++word) {
                const std::uint32_t left = 150 + word * 150, top = 170 + line * 80;
                made.words.push_back({left, top, left + 130, top + 36,
                                      "word" + std::to_string(line * 14 + word), word == 13});
            }
        }
        return made;
    }();
    return extras;
}

// A document of `pages` pages of that image, each with `extras` (none, or searchableExtras),
// made once per size and kind.
const std::string& documentOf(int pages, const PdfPageExtras& extras = {}) {
    static std::map<std::pair<int, bool>, std::string> documents;
    const bool searchable = !extras.words.empty();
    auto& path = documents[{pages, searchable}];
    if (path.empty()) {
        path = folder().file((searchable ? "searchable" : "doc") + std::to_string(pages) + ".pdf");
        for (int i = 0; i < pages; ++i)
            ImageToPdf(pageImage(), path, QUILLET_BENCH_PROGRAM_FOLDER, extras);
    }
    return path;
}

// Page n = state.range(0) with `extras`, appended again and again to the same n - 1 pages.
void appendPage(benchmark::State& state, const PdfPageExtras& extras) {
    const int n = static_cast<int>(state.range(0));
    const std::string& pdf = documentOf(n - 1, extras);
    const auto size = static_cast<off_t>(std::filesystem::file_size(pdf));
    for (auto _ : state) {
        ImageToPdf(pageImage(), pdf, QUILLET_BENCH_PROGRAM_FOLDER, extras);
        state.PauseTiming();
        // Back to n - 1 pages: an update is only ever added at the end.
        if (::truncate(pdf.c_str(), size) != 0)
            state.SkipWithError("truncate failed");
        state.ResumeTiming();
    }
    state.SetLabel(std::to_string(size / 1024) + " KiB before");
}

void appendPageN(benchmark::State& state) {
    appendPage(state, {});
}
BENCHMARK(appendPageN)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same for a searchable document (every page with its words), page 10 against page 200.
void appendSearchablePageN(benchmark::State& state) {
    appendPage(state, searchableExtras());
}
BENCHMARK(appendSearchablePageN)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void qpdfRewritePageN(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string pdf = documentOf(n - 1);
    std::string page = documentOf(1);
    std::string out = folder().file("qpdf-out.pdf");
    std::string qpdf = "qpdf", pages = "--pages", end = "--";
    char* arguments[] = {qpdf.data(), pdf.data(), pages.data(), pdf.data(),
                         page.data(), end.data(), out.data(),   nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t child = 0;
        int status = 0;
        if (::posix_spawnp(&child, "qpdf", &quiet, nullptr, arguments, environ) != 0 ||
            ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("qpdf failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&quiet);
}
BENCHMARK(qpdfRewritePageN)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
