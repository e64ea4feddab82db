// quillet-scan, the batch tool: one Scan from a Velmora TWAIN source into numbered files, the
// way the main window's Scan command runs it, without a window.
//
//   quillet-scan [--list] [--driver NAME] [--format BMP|JPEG|GIF|PDF|MPDF|TIFF|MTIFF]
//                [--output FOLDER/PREFIX] [--no-save] [--timeout SECONDS]
//   quillet-scan --help | --version
//
// Defaults come from the settings file as the window reads them ("ScannerName",
// "IDC_FileFormat", "IDC_Path", "IDC_SaveFile"); the tool never writes it. A line per page is
// printed once the page's file is written, with its real size. Exit status: 0 when the batch
// ran, 1 when no driver could be opened (or none can scan as asked), the output folder cannot be
// written, or the driver sent no event for SECONDS (default 120; the batch is then cancelled) or
// did not answer a call for SECONDS (the run is then ended at once), 2 for bad usage, 3 when the
// batch ran but a page was not saved (each one named on stderr with its reason).

#include "acquisition/FormatList.h"
#include "acquisition/FreeSpace.h"
#include "acquisition/PageRecordText.h"
#include "acquisition/ScanPreparation.h"
#include "acquisition/ScanView.h"
#include "acquisition/TransferLoop.h"
#include "acquisition/TwainSession.h"
#include "app/DiagLog.h"
#include "app/LanguageTable.h"
#include "app/SettingsFile.h"
#include "app/StartupSequence.h"
#include "pipeline/ConversionWorker.h"
#include "pipeline/FormatConversion.h"
#include "platform/AsciiText.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/PageMemory.h"
#include "platform/ProgramFolder.h"
#include "records/PageJob.h"
#include "records/ScanJobState.h"
#include "selection/DriverSelection.h"
#include "twain/manager/SourceIdentities.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quillet;

namespace {

constexpr int kBatchRan = 0;
constexpr int kNoDriver = 1;
constexpr int kCannotWrite = 1; // the output folder, named on stderr
constexpr int kBadUsage = 2;
constexpr int kPagesLost = 3;

const char* const kUsage =
    "usage: quillet-scan [--list] [--driver NAME] [--format BMP|JPEG|GIF|PDF|MPDF|TIFF|MTIFF]\n"
    "                    [--output FOLDER/PREFIX] [--no-save] [--timeout SECONDS]\n"
    "       quillet-scan --help | --version\n";

const char* const kOptions =
    "Scans one batch from a Velmora TWAIN source into numbered files.\n"
    "\n"
    "  --list             print the product names of the installed Velmora sources\n"
    "  --driver NAME      scan from this source (default: the stored or the first one)\n"
    "  --format FORMAT    BMP, JPEG, GIF, PDF, MPDF, TIFF or MTIFF (default: the stored one)\n"
    "  --output FOLDER/PREFIX\n"
    "                     where the files go and how their names begin\n"
    "  --no-save          show each page's size only and write nothing\n"
    "  --timeout SECONDS  cancel the batch when the source sends nothing that long, end the run\n"
    "                     when a call to it does not return that long (default 120)\n"
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Exit status: 0 when the batch ran, 1 when no driver could be opened or the source was\n"
    "silent too long, 2 for bad usage.\n";

constexpr int kDefaultTimeoutSeconds = 120;

struct Options {
    bool list = false;
    std::optional<std::string> driver;
    std::optional<std::string> format;
    std::optional<std::string> output;
    bool noSave = false;
    bool help = false;
    bool version = false;
    int timeoutSeconds = kDefaultTimeoutSeconds;
};

// False for anything not understood; `message` then says what.
bool parse(int argc, char** argv, Options& options, std::string& message) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](std::optional<std::string>& into) {
            if (i + 1 >= argc) {
                message = std::string(arg) + " needs a value";
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (arg == "--help") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--no-save") {
            options.noSave = true;
        } else if (arg == "--driver") {
            if (!value(options.driver)) {
                return false;
            }
        } else if (arg == "--format") {
            if (!value(options.format)) {
                return false;
            }
            if (!formatOfListText(*options.format)) {
                message = "unknown format " + *options.format;
                return false;
            }
        } else if (arg == "--output") {
            if (!value(options.output)) {
                return false;
            }
        } else if (arg == "--timeout") {
            std::optional<std::string> text;
            if (!value(text)) {
                return false;
            }
            const char* end = text->data() + text->size();
            const auto [rest, error] = std::from_chars(text->data(), end, options.timeoutSeconds);
            if (error != std::errc() || rest != end || options.timeoutSeconds < 1) {
                message = "--timeout needs a whole number of seconds above 0, not " + *text;
                return false;
            }
        } else {
            message = "unknown option " + std::string(arg);
            return false;
        }
    }
    return true;
}

// Bounds the whole run by --timeout, also while a call into TWAIN does not return: when the run
// has shown no sign of life for that long (a step done, an event handled, a page received or
// written), the watchdog lets a file being written be finished, names what did not answer and
// ends the process with status 1 at once, as nothing can take the hung call back. Every file
// written before stays as it is.
class RunWatchdog {
public:
    using Clock = std::chrono::steady_clock;

    RunWatchdog(int seconds, std::string waitingFor)
        : seconds_(seconds), what_(std::move(waitingFor)), last_(Clock::now()),
          thread_([this] { watch(); }) {}
    ~RunWatchdog() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    RunWatchdog(const RunWatchdog&) = delete;
    RunWatchdog& operator=(const RunWatchdog&) = delete;

    // What the run waits for from now on, named if it does not answer; the clock starts again.
    void waitingFor(std::string what) {
        std::lock_guard<std::mutex> hold(lock_);
        what_ = std::move(what);
        last_ = Clock::now();
    }
    void alive() {
        std::lock_guard<std::mutex> hold(lock_);
        last_ = Clock::now();
    }
    // Held while a page's file is written: the run is never ended in the middle of one.
    std::timed_mutex& fileWriting() { return fileWriting_; }

private:
    void watch() {
        std::unique_lock<std::mutex> hold(lock_);
        const std::chrono::seconds limit(seconds_);
        while (!stopping_) {
            if (Clock::now() < last_ + limit) {
                wake_.wait_until(hold, last_ + limit);
                continue;
            }
            const std::string what = what_;
            hold.unlock();
            // A file being written is waited for; one stuck for as long again is given up.
            static_cast<void>(fileWriting_.try_lock_for(limit));
            std::fflush(stdout);
            std::fprintf(stderr,
                         "quillet-scan: %s did not answer in %d seconds; the run is ended\n",
                         what.c_str(), seconds_);
            std::fflush(stderr);
            ::_exit(kNoDriver);
        }
    }

    const int seconds_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::string what_;
    Clock::time_point last_;
    bool stopping_ = false;
    std::timed_mutex fileWriting_;
    std::thread thread_;
};

// The manager gives each source a time limit of its own to say who it is. Kept within half the
// run's (but 2 seconds, or the whole run's when shorter, for a good source to answer), a source
// that does not answer is left out while the run goes on. Called before any thread starts.
void limitIdentityReading(int timeoutSeconds) {
    using std::chrono::milliseconds;
    const char* set = std::getenv("TWAINDSM_IDENTITY_TIMEOUT");
    const milliseconds current = identityTimeLimit(set != nullptr ? set : "");
    const milliseconds run = std::chrono::seconds(timeoutSeconds);
    const milliseconds wanted = std::max(run / 2, std::min(run, milliseconds(2000)));
    if (wanted < current) {
        ::setenv("TWAINDSM_IDENTITY_TIMEOUT",
                 std::to_string(static_cast<double>(wanted.count()) / 1000).c_str(), 1);
    }
}

// The terminal as the views: a line per preview, the system's messages on stderr. The lines
// of saved pages come from WrittenPageLines, once their files exist.
class TerminalView final : public ScanView {
public:
    explicit TerminalView(RunWatchdog& watchdog) : watchdog_(watchdog) {}

    void thumbnailAdded() override { watchdog_.alive(); }
    void showPreview(const PageJob& page) override {
        watchdog_.alive();
        std::printf("preview %d x %d\n", page.width, page.height);
        std::fflush(stdout);
        ++previews;
    }
    void refresh() override {}
    void tellUser(const std::string& text, const std::string& caption) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    }
    void pageNotSaved(int pageNumber, const std::string& reason) override {
        std::fprintf(stderr, "quillet-scan: page %d was not saved: %s\n", pageNumber,
                     reason.c_str());
        ++lostPages;
    }

    int previews = 0;
    int lostPages = 0;

private:
    RunWatchdog& watchdog_;
};

// The conversion with a line per page printed when the page's file has been written: the
// information line of the thumbnail list, naming the page's own file or, for a page of a
// multi-page document, the page in the document ("Image_00001(2).pdf", counted as the
// document received them), with the size the file has then. A page whose file did not come
// out (or a document that did not grow) gets no line. Runs on whichever thread converts.
class WrittenPageLines final : public PageConversion {
public:
    WrittenPageLines(PageConversion& conversion, RunWatchdog& watchdog)
        : conversion_(conversion), watchdog_(watchdog) {}

    void runStarted() override { conversion_.runStarted(); }
    void runFinished() override { conversion_.runFinished(); }
    void convertPage(PageJob& page) override {
        const std::lock_guard<std::timed_mutex> writing(watchdog_.fileWriting());
        watchdog_.alive();
        PageRecord record;
        record.width = page.width;
        record.height = page.height;
        record.xResolution = page.xResolution;
        record.yResolution = page.yResolution;
        record.bitsPerPixel = page.bitsPerPixel;
        record.fileName = page.outputPath;
        record.documentPath = page.documentPath;
        const bool inDocument = !page.documentPath.empty();
        const std::string named = inDocument ? page.documentPath : page.outputPath;
        const std::optional<std::uint64_t> before = sizeOf(named);

        conversion_.convertPage(page);

        // The conversion points documentPath at the document that really took the page when
        // the named one was changed or taken by someone else.
        const std::string file = inDocument ? page.documentPath : page.outputPath;
        const std::optional<std::uint64_t> after = sizeOf(file);
        if (!after || (inDocument && file == named && before && *after <= *before)) {
            return;
        }
        if (inDocument) {
            record.documentPath = file;
            record.pageNumber = ++documentPages_[file];
        }
        std::printf("%s\n", informationLine(record).c_str());
        std::fflush(stdout);
        ++written;
    }

    std::atomic<int> written = 0;

private:
    static std::optional<std::uint64_t> sizeOf(const std::string& path) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        return error ? std::nullopt : std::optional<std::uint64_t>(size);
    }

    PageConversion& conversion_;
    RunWatchdog& watchdog_;
    std::map<std::string, std::int32_t> documentPages_; // pages each document received
};

// The files the batch left: each page's own file, or the document it went into.
std::size_t writtenFiles(const ScanJobState& job, std::size_t firstRecord) {
    std::set<std::string> files;
    for (std::size_t i = firstRecord; i < job.pageRecords.size(); ++i) {
        const PageRecord& record = job.pageRecords[i];
        const std::string& file =
            record.documentPath.empty() ? record.fileName : record.documentPath;
        if (isRegularFile(file)) {
            files.insert(file);
        }
    }
    return files.size();
}

int scanMain(int argc, char** argv) {
    Options options;
    std::string usageError;
    if (!parse(argc, argv, options, usageError)) {
        std::fprintf(stderr, "quillet-scan: %s\n%s", usageError.c_str(), kUsage);
        return kBadUsage;
    }
    if (options.help) {
        std::printf("%s\n%s", kUsage, kOptions);
        return kBatchRan;
    }
    if (options.version) {
        std::printf("quillet-scan %s\n", QUILLET_VERSION);
        return kBatchRan;
    }

    const Environment environment = Environment::fromProcess();
    const StartupInputs inputs{executablePath(), environment};
    ScanJobState job;
    LanguageTable texts;
    DiagLog log(environment.systemDrive());
    // The reminder about a PDF reader belongs to the window; the batch tool shows none.
    const StartupOutcome startup = runStartupSteps(inputs, job, texts, log);

    const SettingsFile settings(startup.settingsFile);
    setStartingJobValues(job, environment.home);
    const FrameSettings frame = readFrameSettings(settings, job);

    WindowSettings window;
    window.notSaving = options.noSave || frame.saveToFile == 0;
    window.formatText = options.format.value_or(
        std::string(kFormatListTexts[static_cast<std::size_t>(frame.formatIndex)]));
    window.pathText = options.output.value_or(frame.pathText);

    // The watchdog outlives the session: closing the manager at the end calls the sources too.
    limitIdentityReading(options.timeoutSeconds);
    RunWatchdog watchdog(options.timeoutSeconds, "the data sources being listed");
    int token = 0;
    CTwainSession session(job, log);
    if (!session.openSourceManager(&token) || !session.managerOpen()) {
        std::fprintf(stderr, "quillet-scan: the TWAIN data source manager cannot be opened\n");
        return kNoDriver;
    }
    session.enumerateSources();
    std::vector<std::string> drivers;
    for (const SourceRecord& source : session.catalogue().sources) {
        drivers.push_back(source.productName);
    }
    if (options.list) {
        for (const std::string& name : drivers) {
            std::printf("%s\n", name.c_str());
        }
        return kBatchRan;
    }

    // The driver named, else the stored one as the selection dialog would preselect it.
    // Only the maker's catalogued sources are scanned from, as in the selection dialog.
    std::string driver;
    if (options.driver) {
        const auto named = std::find_if(drivers.begin(), drivers.end(), [&](const std::string& d) {
            return equalNoCase(d, *options.driver);
        });
        if (named != drivers.end()) {
            driver = *named;
        }
    } else if (const int index = DriverSelection(settings).preselectedDriver(drivers); index >= 0) {
        driver = drivers[static_cast<std::size_t>(index)];
    }
    watchdog.waitingFor("the driver " + driver);
    if (driver.empty() || !session.ensureSourceOpen(driver)) {
        std::fprintf(stderr, "quillet-scan: no driver could be opened%s%s\n",
                     driver.empty() ? "" : ": ", driver.c_str());
        return kNoDriver;
    }
    job.driverType = 0;
    job.scannerName = driver;

    // The Scan command's preparation. Without saving nothing is created or probed, so that
    // nothing at all is written.
    applyWindowSettings(window, job, environment.home);
    job.twainHiddenMode = 1;
    if (job.saveToFile != 0) {
        // The window falls back to the default folder; a batch tool told where to write says
        // that it cannot, and writes nowhere else.
        createFolderPath(job.outputFolder);
        if (!canCreateFileIn(job.outputFolder)) {
            std::fprintf(stderr, "quillet-scan: the output folder %s cannot be written\n",
                         job.outputFolder.c_str());
            return kCannotWrite;
        }
    }

    TerminalView view(watchdog);
    FormatConversion conversion(job, log, environment, startup.programFolder);
    WrittenPageLines lines(conversion, watchdog);
    ConversionWorker worker(job, lines);
    const FreeSpace freeSpace;
    TransferLoop loop(job, log, texts, view, worker, freeSpace, environment);
    loop.attachTo(session);
    session.setJobCompletion([&conversion, &watchdog] {
        const std::lock_guard<std::timed_mutex> writing(watchdog.fileWriting());
        conversion.CompleteJob();
    });

    const auto started = std::chrono::steady_clock::now();
    job.scanRequested = 1;
    if (!session.startScan(job.scannerName, -1)) {
        if (job.compressionActive == 1) {
            std::fprintf(stderr, "%s: Must select save file.\n", job.appTitle.c_str());
        }
        return kNoDriver;
    }
    if (session.sourceEnabled() == 0) {
        std::fprintf(stderr, "quillet-scan: the driver %s did not start scanning\n",
                     job.scannerName.c_str());
        return kNoDriver;
    }
    // The source raises its events on its own thread; they are handled here, each closing the
    // source, until none is open. A source that sends nothing for the timeout is given up: the
    // batch is cancelled and the source closed, so the tool never waits without end.
    const std::chrono::seconds timeout(options.timeoutSeconds);
    auto lastEvent = std::chrono::steady_clock::now();
    while (session.sourceOpen() != 0) {
        watchdog.alive(); // silence while waiting here is this loop's own timeout
        if (session.waitForEvent(std::chrono::milliseconds(200))) {
            session.processQueuedEvents();
            lastEvent = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastEvent >= timeout) {
            session.closeSource();
            worker.waitForPreviousWorker();
            std::fprintf(stderr,
                         "quillet-scan: no event from the driver %s in %d seconds; the batch is "
                         "cancelled\n",
                         job.scannerName.c_str(), options.timeoutSeconds);
            return kNoDriver;
        }
    }
    worker.waitForPreviousWorker();
    loop.reportLostPages(); // whatever the conversion lost after the batch's own report
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d pages, %zu files, %.1f seconds\n", view.previews + lines.written.load(),
                writtenFiles(job, 0), seconds);
    return view.lostPages > 0 ? kPagesLost : kBatchRan;
}

} // namespace

int main(int argc, char** argv) {
    quillet::keepPageBlocksInHeap();
    try {
        return scanMain(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillet-scan: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "quillet-scan: unexpected failure\n");
    }
    return kNoDriver;
}
