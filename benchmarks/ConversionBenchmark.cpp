// Pages per second of the conversion routine per output format on A4 300 dpi pages (2480 x
// 3508): bitonal, grey and colour, each page as the transfer loop queues it, converted the way
// a run converts it (input file, codec or maker library, output file; the conversion log off).
// Multi-page formats add every iteration's page to one document, completed at the end.
// scripts/conversion-benchmark.sh runs the peers (tiffcp, cjpeg, ImageMagick, ...) on the same
// pixels beside it.
// Run it with the release preset: build/release/benchmarks/quillet_benchmarks
// --benchmark_filter=Conversion/

#include "config/DiagLog.h"
#include "pipeline/FormatConversion.h"
#include "pipeline/codecs/EncoderPool.h"
#include "records/PageHeader.h"
#include "records/ScanJobState.h"
#include "support/ImageFixtures.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace quillet;

constexpr std::int32_t kA4Width = 2480;
constexpr std::int32_t kA4Height = 3508;

struct BenchFolder {
    BenchFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillet-conversion-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path = pattern;
    }
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// The page buffer of `frame` behind its header, built once per depth.
const std::vector<std::uint8_t>& pageBytes(PixelFormat pixels) {
    static std::vector<std::uint8_t> built[3];
    const int slot = pixels == PixelFormat::Bilevel ? 0 : pixels == PixelFormat::Grey8 ? 1 : 2;
    if (built[slot].empty()) {
        const ImageFrame frame = test::pageOf(pixels, kA4Width, kA4Height);
        PageJob page;
        page.width = kA4Width;
        page.height = kA4Height;
        page.xResolution = page.yResolution = 300;
        page.bitsPerPixel = static_cast<std::uint8_t>(bitsPerPixel(pixels));
        page.imageByteCount = static_cast<std::uint32_t>(frame.rowBytes() * kA4Height);
        const std::size_t header = pageHeaderSize(page.bitsPerPixel);
        built[slot].resize(header + page.imageByteCount);
        buildUncompressedHeader(page, built[slot]);
        for (std::int32_t y = 0; y < kA4Height; ++y)
            std::memcpy(built[slot].data() + header + frame.rowBytes() * y, frame.row(y),
                        frame.rowBytes());
    }
    return built[slot];
}

void convertPages(benchmark::State& state, OutputFormat format, PixelFormat pixels) {
    BenchFolder folder;
    const Environment environment = Environment::isolatedIn(folder.path);
    DiagLog log(environment.systemDrive());
    ScanJobState job;
    job.outputFolder = folder.path;
    job.outputFormat = format;
    job.saveToFile = 1;
    job.osFamily = 2;
    FormatConversion conversion(job, log, environment, QUILLET_BENCH_PROGRAM_FOLDER);
    const std::vector<std::uint8_t>& bytes = pageBytes(pixels);
    const std::string document = folder.path + "/scan_00001." + std::string(suffixOf(format));
    std::int32_t number = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++number;
        PageJob page;
        page.width = kA4Width;
        page.height = kA4Height;
        page.xResolution = page.yResolution = 300;
        page.bitsPerPixel = static_cast<std::uint8_t>(bitsPerPixel(pixels));
        page.imageByteCount =
            static_cast<std::uint32_t>(bytes.size() - pageHeaderSize(page.bitsPerPixel));
        page.format = format;
        page.pageNumber = number;
        // Every page of a run is a file of its own; the one before goes outside the timing, so
        // that the disk does not fill.
        const std::string suffix(suffixOf(format));
        if (number > 1) {
            std::remove(
                (folder.path + "/page" + std::to_string(number - 1) + "." + suffix).c_str());
        }
        page.outputPath = folder.path + "/page" + std::to_string(number) + "." + suffix;
        page.documentPath = isMultiPage(format) ? document : std::string();
        if (!page.imageData.allocate(bytes.size()))
            std::abort();
        std::memcpy(page.imageData.data(), bytes.data(), bytes.size());
        job.pageQueue.push_back(std::move(page));
        state.ResumeTiming();
        // The run's own steps: the page at the front, converted, then removed.
        conversion.convertPage(job.pageQueue.front());
        job.pageQueue.pop_front();
    }
    job.pageCounter = number;
    if (format == OutputFormat::MTIFF)
        conversion.CompleteJob();
    state.counters["pages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void registerAll() {
    const struct {
        const char* name;
        OutputFormat format;
    } formats[] = {{"BMP", OutputFormat::BMP},   {"TIFF", OutputFormat::TIFF},
                   {"JPEG", OutputFormat::JPEG}, {"GIF", OutputFormat::GIF},
                   {"PDF", OutputFormat::PDF},   {"MTIFF", OutputFormat::MTIFF},
                   {"MPDF", OutputFormat::MPDF}};
    const struct {
        const char* name;
        PixelFormat pixels;
    } depths[] = {{"bitonal", PixelFormat::Bilevel},
                  {"grey", PixelFormat::Grey8},
                  {"colour", PixelFormat::Rgb24}};
    for (const auto& format : formats) {
        for (const auto& depth : depths) {
            benchmark::RegisterBenchmark(
                (std::string("Conversion/") + format.name + "/" + depth.name).c_str(),
                [format = format.format, pixels = depth.pixels](benchmark::State& state) {
                    convertPages(state, format, pixels);
                })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(1.0);
        }
    }
}

// With QUILLET_CONVERSION_PAGES set to a folder, the three page buffers are also written
// there as "bitonal.tif", "grey.tif" and "colour.tif" (a page buffer is a TIFF file), so that
// scripts/conversion-benchmark.sh converts the same pixels with the peers.
void writePages() {
    const char* folder = std::getenv("QUILLET_CONVERSION_PAGES");
    if (folder == nullptr || *folder == '\0')
        return;
    const std::pair<const char*, PixelFormat> pages[] = {{"bitonal", PixelFormat::Bilevel},
                                                         {"grey", PixelFormat::Grey8},
                                                         {"colour", PixelFormat::Rgb24}};
    for (const auto& [name, pixels] : pages) {
        const std::vector<std::uint8_t>& bytes = pageBytes(pixels);
        std::FILE* out = std::fopen((std::string(folder) + "/" + name + ".tif").c_str(), "wb");
        if (out == nullptr)
            std::abort();
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
}

// With QUILLET_ENCODER_THREADS set to a number, the encoder pool is held to that many threads,
// for the figures of a smaller machine.
void holdEncoderPool() {
    const char* threads = std::getenv("QUILLET_ENCODER_THREADS");
    if (threads != nullptr && *threads != '\0')
        EncoderPool::shared().limitTo(static_cast<std::size_t>(std::strtoul(threads, nullptr, 10)));
}

const bool registered = (registerAll(), writePages(), holdEncoderPool(), true);

} // namespace
