// quillet-scan, the batch tool: one Scan from a Velmora TWAIN source into numbered files, the
// way the main window's Scan command runs it, without a window.
//
//   quillet-scan [--list] [--driver NAME] [--format BMP|JPEG|GIF|PDF|MPDF|TIFF|MTIFF]
//                [--output FOLDER/PREFIX] [--no-save] [--timeout SECONDS]
//                [--skip-blank] [--deskew] [--auto-rotate]
//                [--ocr LANG] [--pdfa 1b|2b] [--profile NAME]
//   quillet-scan --help | --version
//
// Defaults come from the settings file as the window reads them ("ScannerName",
// "IDC_FileFormat", "IDC_Path", "IDC_SaveFile"); the tool never writes it. A line per page is
// printed once the page's file is written, with its real size. Exit status: 0 when the batch
// ran, 1 when no driver could be opened (or none can scan as asked), the output folder cannot be
// written, or the driver sent no event for SECONDS (default 120; the batch is then cancelled) or
// did not answer a call for SECONDS (the run is then ended at once), 2 for bad usage, 3 when the
// batch ran but a page was not saved (each one named on stderr with its reason). A blank page
// left out (--skip-blank) is named on stdout ("Page 4 is blank: left out") and is no page lost.
// The first SIGINT or SIGTERM stops the batch after the page in transfer (its file is written
// whole, the feeder is stopped, the summary printed); a second one ends the tool at once.

#include "acquisition/FormatList.h"
#include "acquisition/PageRecordText.h"
#include "acquisition/ScanPreparation.h"
#include "acquisition/SourceCatalogue.h"
#include "app/StartupSequence.h"
#include "cleanup/CleanupOptions.h"
#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "config/SettingsFile.h"
#include "job/ScanJob.h"
#include "job/ScanProfile.h"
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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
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
    "                    [--skip-blank] [--deskew] [--auto-rotate]\n"
    "                    [--ocr LANG] [--pdfa 1b|2b] [--profile NAME]\n"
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
    "  --skip-blank       leave blank pages out; the next page takes the number\n"
    "  --deskew           straighten pages scanned askew\n"
    "  --auto-rotate      turn pages fed upside down or sideways upright\n"
    "  --ocr LANG         PDF and MPDF pages get their words as searchable text, recognised in\n"
    "                     LANG (tesseract codes joined by +, for example eng+deu)\n"
    "  --pdfa 1b|2b       PDF and MPDF files are PDF/A-1b or PDF/A-2b\n"
    "  --profile NAME     scan with the driver, format, output, OCR, PDF/A and clean-up of the\n"
    "                     profile NAME (a file name); the options given beside it win\n"
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Exit status: 0 when the batch ran, 1 when no driver could be opened, the output folder\n"
    "cannot be written or the source was silent too long, 2 for bad usage, 3 when a page was\n"
    "not saved.\n"
    "\n"
    "The first Ctrl+C (SIGINT) or SIGTERM stops the batch after the page in transfer.\n";

constexpr int kDefaultTimeoutSeconds = 120;

// "1 page", "2 pages".
std::string counted(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}
std::string counted(int count, const char* one, const char* many) {
    return counted(static_cast<std::size_t>(std::max(count, 0)), one, many);
}

struct Options {
    bool list = false;
    std::optional<std::string> driver;
    std::optional<std::string> format;
    std::optional<std::string> output;
    bool noSave = false;
    bool help = false;
    bool version = false;
    int timeoutSeconds = kDefaultTimeoutSeconds;
    CleanupOptions cleanup;
    OcrOptions ocr;
    std::optional<std::string> profile;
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
        } else if (arg == "--skip-blank") {
            options.cleanup.skipBlank = true;
        } else if (arg == "--deskew") {
            options.cleanup.deskew = true;
        } else if (arg == "--auto-rotate") {
            options.cleanup.autoRotate = true;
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
        } else if (arg == "--profile") {
            if (!value(options.profile)) {
                return false;
            }
            if (!isProfileName(*options.profile)) {
                message = "--profile needs a profile name, a file name without '/' or '..', not " +
                          *options.profile;
                return false;
            }
        } else if (arg == "--ocr" || arg == "--pdfa") {
            std::optional<std::string> text;
            if (!value(text)) {
                return false;
            }
            if (arg == "--ocr") {
                options.ocr.ocrLanguages = *text;
            } else if (const auto archive = archiveOfText(*text)) {
                options.ocr.archive = *archive;
            } else {
                message = "--pdfa needs 1b or 2b, not " + *text;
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
// written), the watchdog lets a file being written be finished, removes the files the batch
// left unfinished (beforeEnding), names what did not answer and ends the
// process with status 1 at once, as nothing can take the hung call back. Every file written
// before stays as it is.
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
    // What is done just before the run is ended, told whether the file being written was
    // finished (else it was given up after waiting as long again); none: nothing.
    void beforeEnding(std::function<void(bool writingDone)> step) {
        std::lock_guard<std::mutex> hold(ending_);
        beforeEnding_ = std::move(step);
    }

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
            const bool writingDone = fileWriting_.try_lock_for(limit);
            {
                std::lock_guard<std::mutex> ending(ending_);
                if (beforeEnding_) {
                    beforeEnding_(writingDone);
                }
            }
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
    std::mutex ending_; // guards beforeEnding_, also while it runs
    std::function<void(bool)> beforeEnding_;
    std::thread thread_;
};

// The job's unfinished files removed should the watchdog end the run, for as long as the job
// lives.
class UnfinishedFilesRemoved {
public:
    UnfinishedFilesRemoved(RunWatchdog& watchdog, ScanJob& scan) : watchdog_(watchdog) {
        watchdog_.beforeEnding(
            [&scan](bool writingDone) { scan.removeUnfinishedFiles(writingDone); });
    }
    ~UnfinishedFilesRemoved() { watchdog_.beforeEnding(nullptr); }
    UnfinishedFilesRemoved(const UnfinishedFilesRemoved&) = delete;
    UnfinishedFilesRemoved& operator=(const UnfinishedFilesRemoved&) = delete;

private:
    RunWatchdog& watchdog_;
};

// The manager gives each source a time limit of its own to say who it is. Kept within half the
// run's (but 2 seconds, or the whole run's when shorter, for a good source to answer), a source
// that does not answer is left out while the run goes on. Called before any thread starts.
void limitIdentityReading(const Environment& environment, int timeoutSeconds) {
    using std::chrono::milliseconds;
    const milliseconds current = identityTimeLimit(environment.twainDsmIdentityTimeout);
    const milliseconds run = std::chrono::seconds(timeoutSeconds);
    const milliseconds wanted = std::max(run / 2, std::min(run, milliseconds(2000)));
    if (wanted < current) {
        ::setenv("TWAINDSM_IDENTITY_TIMEOUT",
                 std::to_string(static_cast<double>(wanted.count()) / 1000).c_str(), 1);
    }
}

// The job a SIGINT or SIGTERM stops after its page; the signal handler only stores into it.
std::atomic<ScanJob*> g_stoppedJob = nullptr;
static_assert(std::atomic<ScanJob*>::is_always_lock_free);

extern "C" void stopAfterPage(int) {
    if (ScanJob* job = g_stoppedJob.load()) {
        job->stopAfterPage(); // a lock-free store
    }
}

// The first SIGINT or SIGTERM stops the batch after its page; the handler then gives way to the
// default, so a second one ends the tool at once.
void stopOnSignals(ScanJob& scan) {
    g_stoppedJob.store(&scan);
    struct sigaction action {};
    action.sa_handler = stopAfterPage;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM}) {
        ::sigaction(signal, &action, nullptr);
    }
}

// The options over the profile's choices: what the options give wins, a switch is on when
// either sets it.
void applyProfile(const ScanProfile& profile, Options& options) {
    for (const auto& [given, stored] : {std::pair{&options.driver, &profile.driver},
                                        {&options.format, &profile.format},
                                        {&options.output, &profile.output}}) {
        if (!*given) {
            *given = *stored;
        }
    }
    if (options.ocr.ocrLanguages.empty()) {
        options.ocr.ocrLanguages = profile.ocrLanguages.value_or("");
    }
    if (options.ocr.archive == PdfArchive::None) {
        options.ocr.archive = profile.archive.value_or(PdfArchive::None);
    }
    const CleanupOptions stored = profile.cleanupOver({});
    options.cleanup.skipBlank = options.cleanup.skipBlank || stored.skipBlank;
    options.cleanup.deskew = options.cleanup.deskew || stored.deskew;
    options.cleanup.autoRotate = options.cleanup.autoRotate || stored.autoRotate;
}

// The terminal as the scan job's views: a line per preview and per written page (the
// information line of the thumbnail list, naming the page's own file or its place in its
// document, with the size the file has then), the system's messages and the pages not saved
// on stderr.
class TerminalEvents final : public ScanJobEvents {
public:
    explicit TerminalEvents(RunWatchdog& watchdog) : watchdog_(watchdog) {}

    void thumbnailAdded() override { watchdog_.alive(); }
    bool showsThumbnails() const override { return false; }
    void showPreview(const PageJob& page) override {
        watchdog_.alive();
        std::printf("preview %d x %d\n", page.width, page.height);
        std::fflush(stdout);
    }
    void refresh() override {}
    void tellUser(const std::string& text, const std::string& caption) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    }
    void pageNotSaved(int pageNumber, const std::string& reason) override {
        std::fprintf(stderr, "quillet-scan: page %d was not saved: %s\n", pageNumber,
                     reason.c_str());
    }
    // The run is never ended by the watchdog in the middle of a file.
    void fileWriteStarts() override {
        watchdog_.fileWriting().lock();
        watchdog_.alive();
    }
    void fileWriteEnds() override { watchdog_.fileWriting().unlock(); }
    void pageLeftOut(int pageNumber, const std::string& text) override {
        (void)pageNumber;
        watchdog_.alive();
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    // Runs on whichever thread converts; stdio keeps each line whole.
    void pageWritten(const PageRecord& record) override {
        watchdog_.alive();
        std::printf("%s\n", informationLine(record).c_str());
        std::fflush(stdout);
    }

private:
    RunWatchdog& watchdog_;
};

// What the program runs with: the start-up's results and the settings file's values.
struct ToolState {
    Environment environment = Environment::fromProcess();
    ScanJobState job;
    LanguageTable texts;
    DiagLog log{environment.systemDrive()};
    StartupOutcome startup;
    std::optional<SettingsFile> settings;
    WindowSettings window;
};

// The start-up steps and the settings, with the options over the stored values.
void setUp(const Options& options, ToolState& state) {
    const StartupInputs inputs{executablePath(), state.environment};
    // The reminder about a PDF reader belongs to the window; the batch tool shows none.
    state.startup = runStartupSteps(inputs, state.job, state.texts, state.log);
    state.settings.emplace(state.startup.settingsFile);
    setStartingJobValues(state.job, state.environment.home);
    const FrameSettings frame = readFrameSettings(*state.settings, state.job);
    state.window.notSaving = options.noSave || frame.saveToFile == 0;
    state.window.formatText = options.format.value_or(
        std::string(kFormatListTexts[static_cast<std::size_t>(frame.formatIndex)]));
    state.window.pathText = options.output.value_or(frame.pathText);
}

// The driver named, else the stored one as the selection dialog would preselect it; empty
// when there is none. Only the maker's catalogued sources are scanned from, as in the
// selection dialog.
std::string chooseDriver(const Options& options, const SettingsFile& settings,
                         const std::vector<std::string>& drivers) {
    if (options.driver) {
        return installedDriverNamed(*options.driver, drivers);
    }
    const int index = DriverSelection(settings).preselectedDriver(drivers);
    return index >= 0 ? drivers[static_cast<std::size_t>(index)] : std::string();
}

// What came of opening the driver named, before any list is asked for.
struct NamedOpening {
    bool opened = false;  // open, and one of the maker's catalogued sources
    bool refused = false; // the manager has a source of that name, but it did not open
};

// A driver named as the manager lists it is opened by that name at once, so that the run does not
// wait for every other source to say who it is (the SANE source may be looking for network
// scanners). Any other outcome leaves nothing open and the choice to the catalogue, as ever.
NamedOpening openNamedDriver(const Options& options, CTwainSession& session,
                             RunWatchdog& watchdog) {
    NamedOpening named;
    if (!options.driver) {
        return named;
    }
    watchdog.waitingFor("the driver " + *options.driver);
    if (session.openSourceByName(*options.driver) != 0) {
        named.opened = isCataloguedSource(SourceRecord::fromIdentity(session.sourceIdentity()));
        if (!named.opened) {
            session.closeSource();
        }
        return named;
    }
    named.refused = session.status().ConditionCode != TWCC_NODS;
    return named;
}

// The Scan command's preparation. Without saving nothing is created or probed, so that
// nothing at all is written. False when the output folder cannot be written: the window falls
// back to the default folder; a batch tool told where to write says that it cannot, and
// writes nowhere else.
bool prepareScan(ToolState& state) {
    ScanJobState& job = state.job;
    applyWindowSettings(state.window, job, state.environment.home);
    job.twainHiddenMode = 1;
    if (job.saveToFile == 0) {
        return true;
    }
    createFolderPath(job.outputFolder);
    if (!canCreateFileIn(job.outputFolder)) {
        std::fprintf(stderr, "quillet-scan: the output folder %s cannot be written\n",
                     job.outputFolder.c_str());
        return false;
    }
    return true;
}

// Starts the batch and handles the source's events, each closing the source, until none is
// open; then prints the summary. A source that sends nothing for the timeout is given up: the
// batch is stopped, so the tool never waits without end.
int runBatch(ScanJob& scan, const ScanJobState& job, int timeoutSeconds, RunWatchdog& watchdog) {
    CTwainSession& session = scan.session();
    switch (scan.start()) {
    case ScanJob::Start::Started:
        break;
    case ScanJob::Start::MustSelectSaveFile:
        std::fprintf(stderr, "%s: %s\n", job.appTitle.c_str(), kMustSelectSaveFile);
        return kNoDriver;
    case ScanJob::Start::Refused:
        return kNoDriver;
    case ScanJob::Start::SourceIdle:
        std::fprintf(stderr, "quillet-scan: the driver %s did not start scanning\n",
                     job.scannerName.c_str());
        return kNoDriver;
    }
    const std::chrono::seconds timeout(timeoutSeconds);
    auto lastEvent = std::chrono::steady_clock::now();
    while (session.sourceOpen() != 0) {
        watchdog.alive(); // silence while waiting here is this loop's own timeout
        if (session.waitForEvent(std::chrono::milliseconds(200))) {
            session.processQueuedEvents();
            lastEvent = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastEvent >= timeout) {
            scan.stop();
            std::fprintf(stderr,
                         "quillet-scan: no event from the driver %s in %d seconds; the batch is "
                         "cancelled\n",
                         job.scannerName.c_str(), timeoutSeconds);
            return kNoDriver;
        }
    }
    const BatchSummary summary = scan.finish();
    if (scan.stopping()) {
        std::fprintf(stderr, "quillet-scan: the batch was stopped after the page in transfer\n");
    }
    std::printf("%s, %s, %.1f seconds\n", counted(summary.pages(), "page", "pages").c_str(),
                counted(summary.files, "file", "files").c_str(), summary.seconds);
    return summary.pagesNotSaved > 0 ? kPagesLost : kBatchRan;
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
    // Before the first thread: the engines of --ocr each want a heap of their own.
    keepPageBlocksInHeap(options.ocr.ocrLanguages.empty() ? HeapSharing::OneHeap
                                                          : HeapSharing::HeapPerThread);

    ToolState state;
    std::optional<ScanProfile> profile;
    if (options.profile) {
        ProfileReading reading = readProfile(state.environment, *options.profile);
        if (!reading.profile) {
            std::fprintf(stderr, "quillet-scan: %s\n", reading.error.c_str());
            return kBadUsage;
        }
        profile = std::move(reading.profile);
        if (options.driver) {
            profile->driver.reset(); // the driver named beside it is the one scanned from
        }
        applyProfile(*profile, options);
    }
    setUp(options, state);
    // The watchdog outlives the job: closing the manager at the end calls the sources too.
    limitIdentityReading(state.environment, options.timeoutSeconds);
    RunWatchdog watchdog(options.timeoutSeconds, "the data sources being listed");
    TerminalEvents events(watchdog);
    ScanJob scan(state.job, state.log, state.texts, state.environment, state.startup.programFolder,
                 events);
    const UnfinishedFilesRemoved unfinished(watchdog, scan);
    scan.setCleanup(options.cleanup);
    scan.setOcrOptions(options.ocr);
    CTwainSession& session = scan.session();
    int token = 0;
    if (!session.openSourceManager(&token) || !session.managerOpen()) {
        std::fprintf(stderr, "quillet-scan: the TWAIN data source manager cannot be opened\n");
        return kNoDriver;
    }
    const NamedOpening named =
        options.list ? NamedOpening{} : openNamedDriver(options, session, watchdog);
    std::string driver = named.opened ? *options.driver : std::string();
    if (!named.opened) {
        watchdog.waitingFor("the data sources being listed");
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

        if (profile) {
            if (const std::string missing = missingDriver(*profile, drivers); !missing.empty()) {
                std::fprintf(stderr, "quillet-scan: %s\n", missing.c_str());
                return kNoDriver;
            }
        }
        driver = chooseDriver(options, *state.settings, drivers);
        watchdog.waitingFor("the driver " + driver);
        // The driver that was just asked for by this very name and did not open is not asked
        // again.
        if (driver.empty() || (named.refused && driver == *options.driver) ||
            !session.ensureSourceOpen(driver)) {
            std::fprintf(stderr, "quillet-scan: no driver could be opened%s%s\n",
                         driver.empty() ? "" : ": ", driver.c_str());
            return kNoDriver;
        }
    }
    state.job.driverType = 0;
    state.job.scannerName = driver;
    if (!prepareScan(state)) {
        return kCannotWrite;
    }
    state.job.scanRequested = 1;
    stopOnSignals(scan);
    return runBatch(scan, state.job, options.timeoutSeconds, watchdog);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return scanMain(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillet-scan: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "quillet-scan: unexpected failure\n");
    }
    return kNoDriver;
}
