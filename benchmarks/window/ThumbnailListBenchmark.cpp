// The time from a page's last strip to its thumbnail painted in the list: the real list in a
// window on Qt's offscreen platform, our manager and the virtual scanner delivering A4 pages at
// 300 dpi, the real conversion beside it.
//
// The last strip is taken from the scan log: the transfer loop writes "DG_IMAGE,
// DAT_IMAGEMEMXFER: 0" right after the strip call that ended the page, and the log's clock
// notes when each line of the user-interface thread was written. The thumbnail is on screen
// when the list's thumbnailAdded returns: the list repaints itself before it returns. What lies
// between: MSG_ENDXFER, decoding the page buffer, the 80 x 80 thumbnail, the record, the new
// item and its paint. Each iteration scans a batch; its time is the mean of its pages.

#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "config/SettingsFile.h"
#include "platform/Environment.h"
#include "records/ScanJobState.h"
#include "support/TempFolder.h"
#include "views/CLListView.h"
#include "views/FrameLink.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kScanner = "Velmora Bench Scanner";
constexpr int kPagesPerBatch = 3;

// When each line of the scan log was written: the lines of the user-interface thread, in order.
struct LogTimes {
    std::thread::id uiThread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<Clock::time_point> uiLines;

    LocalTime note() {
        if (std::this_thread::get_id() == uiThread) {
            std::lock_guard lock(mutex);
            uiLines.push_back(Clock::now());
        }
        return LocalTime{};
    }
};

class TimedList final : public CLListView {
public:
    using CLListView::CLListView;
    void thumbnailAdded() override {
        CLListView::thumbnailAdded();
        shown.push_back(Clock::now());
    }
    std::vector<Clock::time_point> shown;
};

// The frame as far as the list needs it for a scan with thumbnails: no right pane.
class BareFrame final : public QMainWindow, public FrameLink {
public:
    void ShowRightPane(int) override {}
    CRScrollView* imageViewer() const override { return nullptr; }
    CRHtmlView* pdfViewer() const override { return nullptr; }
    bool ApplyWindowSettings() override { return true; }
    QString ProbeOutputFolder() override { return {}; }
    void SetStatusText(const QString&) override {}
    void SetBatchReport(const QString&, const QString&) override {}
    void SetFitPage() override {}
};

void lastStripToThumbnail(benchmark::State& state, const char* pixelType) {
    test::TempFolder folder;
    const Environment environment = Environment::isolatedIn(folder.path());
    const std::string sources = folder.makeFolder("sources");
    const std::string output = folder.makeFolder("home/My Scan");
    std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/bench.ds");
    folder.write("sources/bench.ini", "[Identity]\nProductName=" + kScanner +
                                          "\n[Scan]\nPages=" + std::to_string(kPagesPerBatch) +
                                          "\nResolution=300\nPixelType=" + pixelType + "\n");
    ::setenv("TWAIN_DS_PATH", sources.c_str(), 1);

    ScanJobState job;
    job.appTitle = "Velmora Quillet";
    job.osFamily = 2;
    job.scannerName = kScanner;
    job.thumbnailView = 1;
    job.saveToFile = 1;
    job.outputFormat = OutputFormat::TIFF;
    job.outputFolder = output;
    job.filePrefix = "Image";
    LanguageTable texts;
    texts.load(folder.file("no-language-file.ini"));
    LogTimes times;
    DiagLog log(environment.systemDrive(), [&times] { return times.note(); });
    log.diagLogEnabled = 1;
    const SettingsFile settings(folder.file("no-settings.ini"));
    const WindowContext context{job,         texts,    log,
                                environment, settings, QUILLET_BENCH_PROGRAM_FOLDER};

    BareFrame frame;
    auto* list = new TimedList(context, frame);
    frame.setCentralWidget(list);
    frame.resize(400, 800);
    frame.show();
    list->OnInitialUpdate();

    const std::string scanLog = environment.systemDrive() + "/" + std::string(DiagLog::kScanLog);
    double totalSeconds = 0;
    std::size_t pages = 0;
    for (auto _ : state) {
        std::filesystem::remove(scanLog);
        times.uiLines.clear();
        list->shown.clear();
        job.pageRecords.clear(); // the numbering starts again; the files are replaced freely
        for (const auto& entry : std::filesystem::directory_iterator(output)) {
            std::filesystem::remove(entry.path());
        }

        list->OnScan();
        while (list->session().sourceOpen() != 0 || job.workerBusy != 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }

        // The k-th last strip of the log belongs to the k-th thumbnail.
        std::ifstream lines(scanLog, std::ios::binary);
        std::vector<Clock::time_point> lastStrips;
        std::string line;
        for (std::size_t index = 0; std::getline(lines, line); ++index) {
            if (line.find("\tDG_IMAGE, DAT_IMAGEMEMXFER: 0") != std::string::npos &&
                index < times.uiLines.size()) {
                lastStrips.push_back(times.uiLines[index]);
            }
        }
        if (lastStrips.size() != kPagesPerBatch || list->shown.size() != kPagesPerBatch) {
            state.SkipWithError("the batch did not come in as planned");
            break;
        }
        double seconds = 0;
        for (int page = 0; page < kPagesPerBatch; ++page) {
            seconds += std::chrono::duration<double>(list->shown[page] - lastStrips[page]).count();
        }
        state.SetIterationTime(seconds / kPagesPerBatch);
        totalSeconds += seconds;
        pages += kPagesPerBatch;
    }
    state.counters["pages"] = static_cast<double>(pages);
    state.counters["ms_per_page"] = pages == 0 ? 0.0 : totalSeconds * 1000.0 / double(pages);
    ::unsetenv("TWAIN_DS_PATH");
}

BENCHMARK_CAPTURE(lastStripToThumbnail, A4_300dpi_bilevel, "bw")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(lastStripToThumbnail, A4_300dpi_grey, "gray")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(lastStripToThumbnail, A4_300dpi_colour, "rgb")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace
} // namespace quillet

int main(int argc, char** argv) {
    // Offscreen unless the caller chose a platform: the list paints into its backing store.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
