// Paint time of the image viewer for an A4 page at 300 dpi (2480 x 3508), bitonal, grey and
// colour, in a pane of 1200 x 900: a repaint at fit page and at actual size from the cached
// drawing, a zoom change and a resized pane (the drawing made again), and a new preview from
// a page buffer.
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include "ViewTestSupport.h"
#include "records/PageHeader.h"
#include "records/PageJob.h"
#include "support/ImageFixtures.h"
#include "views/CRScrollView.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace quillet {
namespace {

constexpr int kA4Width = 2480;
constexpr int kA4Height = 3508;

// One viewer in a pane of 1200 x 900 with its job and texts.
struct Bench {
    Bench() : frame(pane.job) {
        viewer = std::make_unique<CRScrollView>(pane.context, frame);
        viewer->resize(1200, 900);
        viewer->show();
        QApplication::processEvents();
    }

    static Bench& instance() {
        static Bench bench;
        return bench;
    }

    test::PaneContext pane;
    test::RecordingFrame frame;
    std::unique_ptr<CRScrollView> viewer;
};

ImageFrame a4Page(int bits) {
    const PixelFormat format = bits == 1   ? PixelFormat::Bilevel
                               : bits == 8 ? PixelFormat::Grey8
                                           : PixelFormat::Rgb24;
    return test::pageOf(format, kA4Width, kA4Height);
}

// The page written as an uncompressed TIFF file, listed as record 0.
void showPageFile(Bench& bench, int bits) {
    const ImageFrame page = a4Page(bits);
    const std::vector<std::uint8_t> bytes = test::tiffInMemory(page, 1);
    const std::string path = bench.pane.folder.file("page" + std::to_string(bits) + ".tif");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    PageRecord record;
    record.width = kA4Width;
    record.height = kA4Height;
    record.bitsPerPixel = static_cast<std::uint8_t>(bits);
    record.fileName = path;
    bench.pane.job.pageRecords.assign(1, record);
    bench.viewer->ShowImageFile(path, 0);
    QApplication::processEvents();
}

// The page as the transfer loop holds it: header, then unpadded rows.
PageJob pageBuffer(int bits) {
    const ImageFrame frame = a4Page(bits);
    PageJob page;
    page.width = kA4Width;
    page.height = kA4Height;
    page.bitsPerPixel = static_cast<std::uint8_t>(bits);
    page.xResolution = page.yResolution = 300;
    const std::size_t rowBytes = frame.rowBytes();
    page.imageByteCount = static_cast<std::uint32_t>(rowBytes * kA4Height);
    const std::size_t header = pageHeaderSize(page.bitsPerPixel);
    if (!page.imageData.allocate(header + page.imageByteCount)) {
        return page;
    }
    buildUncompressedHeader(page, std::span(page.imageData.data(), page.imageData.size()));
    for (int y = 0; y < kA4Height; ++y) {
        std::memcpy(page.imageData.data() + header + rowBytes * static_cast<std::size_t>(y),
                    frame.row(y), rowBytes);
    }
    return page;
}

const char* depthName(int bits) {
    return bits == 1 ? "bitonal" : bits == 8 ? "grey" : "colour";
}

// A repaint of the whole pane from the cached drawing.
void BM_ViewerRepaint(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    const bool actual = state.range(1) != 0;
    Bench& bench = Bench::instance();
    bench.pane.job.viewActualSize = actual ? 1 : 0;
    showPageFile(bench, bits);
    for (auto _ : state) {
        bench.viewer->viewport()->repaint();
    }
    state.SetLabel(std::string(depthName(bits)) + (actual ? " actual size" : " fit page"));
}

// A zoom change into the mode under test and back: each UpdateLayout scales the page anew
// into the cached drawing, then paints it. The figure is the time of one change pair.
void BM_ViewerZoomChange(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    const bool actual = state.range(1) != 0;
    Bench& bench = Bench::instance();
    bench.pane.job.viewActualSize = actual ? 0 : 1;
    showPageFile(bench, bits);
    for (auto _ : state) {
        bench.pane.job.viewActualSize = actual ? 1 : 0;
        bench.viewer->UpdateLayout();
        bench.pane.job.viewActualSize = actual ? 0 : 1;
        bench.viewer->UpdateLayout();
    }
    state.SetLabel(std::string(depthName(bits)) +
                   (actual ? " to actual size and back" : " to fit page and back"));
}

// The pane made one row shorter and back: at fit page each size scales the page again. The
// figure includes Qt's own work for a resized window.
void BM_ViewerResize(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    const bool actual = state.range(1) != 0;
    Bench& bench = Bench::instance();
    bench.pane.job.viewActualSize = actual ? 1 : 0;
    showPageFile(bench, bits);
    bool shorter = false;
    for (auto _ : state) {
        shorter = !shorter;
        bench.viewer->resize(1200, shorter ? 899 : 900);
        QApplication::processEvents();
    }
    bench.viewer->resize(1200, 900);
    QApplication::processEvents();
    state.SetLabel(std::string(depthName(bits)) + (actual ? " actual size" : " fit page"));
}

// A new preview from a page buffer: copy, scale, paint.
void BM_ViewerPreview(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    const bool actual = state.range(1) != 0;
    Bench& bench = Bench::instance();
    bench.pane.job.saveToFile = 0;
    bench.pane.job.viewActualSize = actual ? 1 : 0;
    const PageJob page = pageBuffer(bits);
    for (auto _ : state) {
        bench.viewer->ShowPreview(page);
    }
    bench.pane.job.saveToFile = 1;
    state.SetLabel(std::string(depthName(bits)) + (actual ? " actual size" : " fit page"));
}

void pageArgs(benchmark::internal::Benchmark* bench) {
    for (int bits : {1, 8, 24}) {
        for (int actual : {0, 1}) {
            bench->Args({bits, actual});
        }
    }
    bench->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ViewerRepaint)->Apply(pageArgs);
BENCHMARK(BM_ViewerZoomChange)->Apply(pageArgs);
BENCHMARK(BM_ViewerResize)->Apply(pageArgs);
BENCHMARK(BM_ViewerPreview)->Apply(pageArgs);

} // namespace
} // namespace quillet

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
