// quillet-scan, the batch tool: one Scan from a Velmora TWAIN source into numbered files, the
// way the main window's Scan command runs it, without a window.
//
//   quillet-scan [--list] [--driver NAME] [--format BMP|JPEG|GIF|PDF|MPDF|TIFF|MTIFF]
//                [--output FOLDER/PREFIX] [--no-save]
//
// Defaults come from the settings file as the window reads them ("ScannerName",
// "IDC_FileFormat", "IDC_Path", "IDC_SaveFile"); the tool never writes it. Exit status: 0 when
// the batch ran, 1 when no driver could be opened (or none can scan as asked), 2 for bad usage,
// 3 when the batch ran but a page was not saved (each one named on stderr with its reason).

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
#include "platform/ProgramFolder.h"
#include "records/PageJob.h"
#include "records/ScanJobState.h"
#include "selection/DriverSelection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
    "                    [--output FOLDER/PREFIX] [--no-save]\n";

struct Options {
    bool list = false;
    std::optional<std::string> driver;
    std::optional<std::string> format;
    std::optional<std::string> output;
    bool noSave = false;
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
        if (arg == "--list") {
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
        } else {
            message = "unknown option " + std::string(arg);
            return false;
        }
    }
    return true;
}

// The terminal as the views: a line per page, the system's messages on stderr.
class TerminalView final : public ScanView {
public:
    explicit TerminalView(const ScanJobState& job) : job_(job) {}

    void thumbnailAdded() override {
        std::printf("%s\n", informationLine(job_.pageRecords.back()).c_str());
        std::fflush(stdout);
        ++pages;
    }
    void showPreview(const PageJob& page) override {
        std::printf("preview %d x %d\n", page.width, page.height);
        std::fflush(stdout);
        ++pages;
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

    int pages = 0;
    int lostPages = 0;

private:
    const ScanJobState& job_;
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

    TerminalView view(job);
    FormatConversion conversion(job, log, environment, startup.programFolder);
    ConversionWorker worker(job, conversion);
    const FreeSpace freeSpace;
    TransferLoop loop(job, log, texts, view, worker, freeSpace, environment);
    loop.attachTo(session);
    session.setJobCompletion([&conversion] { conversion.CompleteJob(); });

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
    // source, until none is open.
    while (session.sourceOpen() != 0) {
        if (session.waitForEvent(std::chrono::milliseconds(500))) {
            session.processQueuedEvents();
        }
    }
    worker.waitForPreviousWorker();
    loop.reportLostPages(); // whatever the conversion lost after the batch's own report
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d pages, %zu files, %.1f seconds\n", view.pages, writtenFiles(job, 0), seconds);
    return view.lostPages > 0 ? kPagesLost : kBatchRan;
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
