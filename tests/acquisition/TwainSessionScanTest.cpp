// The session end to end: our manager (libtwaindsm.so by plain name through the run path) with
// the virtual scanner installed in a data-source folder of the test's own, its configuration
// beside it. The source's events arrive through the callback on the source's thread and are
// handled here, on the test's thread, as the window or the batch tool handles them.

#include "acquisition/TwainSession.h"

#include "config/DiagLog.h"
#include "records/ScanJobState.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet {
namespace {

using test::readFile;
using test::TempFolder;

int window = 0;
CTwainSession::WindowHandle const kWindow = &window;
const std::string kScanner = "Velmora Test Scanner";

struct Page {
    TW_IMAGEINFO info;
    std::uint64_t bytes;    // received by memory transfer
    int transferActive;     // as the job showed it during the page
    std::int32_t pageCount; // pageCounter during the page
};

class ScanTest : public ::testing::Test {
protected:
    ScanTest() {
        sources = folder.makeFolder("sources");
        ::setenv("TWAIN_DS_PATH", sources.c_str(), 1);
        job.appTitle = "Velmora Quillet";
        job.saveToFile = 1;
        job.twainHiddenMode = 1;
        job.outputFormat = OutputFormat::TIFF;
    }
    ~ScanTest() override { ::unsetenv("TWAIN_DS_PATH"); }

    // Installs a copy of the virtual scanner as `name`.ds, configured by `settings` (INI lines
    // after the identity and page size of a small test scanner).
    void install(const std::string& name, const std::string& settings,
                 const std::string& product = kScanner, const std::string& maker = "Velmora") {
        std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/" + name + ".ds");
        folder.write("sources/" + name + ".ini",
                     "[Identity]\nManufacturer=" + maker + "\nProductName=" + product +
                         "\n[Scan]\nWidth=64\nHeight=48\nResolution=100\n" + settings);
    }

    // The session of the main window, with a page transfer that receives each page by memory
    // transfer and ends it, and a job completion that counts its runs.
    std::unique_ptr<CTwainSession> openSession() {
        auto session = std::make_unique<CTwainSession>(job, log);
        session->setPageTransfer([this](CTwainSession& s, const TW_IMAGEINFO& info) {
            ++job.pageCounter;
            pages.push_back({info, receive(s), job.transferActive, job.pageCounter});
            return s.endTransfer();
        });
        session->setJobCompletion([this] { completions.push_back(job.pageCounter); });
        EXPECT_EQ(session->openSourceManager(kWindow), 1);
        return session;
    }

    static std::uint64_t receive(CTwainSession& s) {
        TW_SETUPMEMXFER setup{};
        if (!s.callSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup)) {
            return 0;
        }
        std::vector<unsigned char> strip(setup.Preferred);
        std::uint64_t received = 0;
        for (;;) {
            TW_IMAGEMEMXFER memory{};
            memory.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
            memory.Memory.Length = static_cast<TW_UINT32>(strip.size());
            memory.Memory.TheMem = strip.data();
            const int ok = s.callSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &memory);
            if (!ok && s.lastReturnCode() != TWRC_XFERDONE) {
                return received;
            }
            received += memory.BytesWritten;
            if (s.lastReturnCode() == TWRC_XFERDONE) {
                return received;
            }
        }
    }

    // The owner's loop: waits for the source's message and hands it to the session.
    static int deliver(CTwainSession& session) {
        if (!session.waitForEvent(std::chrono::seconds(20))) {
            return 0;
        }
        return session.processQueuedEvents();
    }

    int scan(CTwainSession& session) {
        job.scanRequested = 1;
        return session.startScan(kScanner, -1);
    }

    // The scan log's messages, without their time stamps.
    std::vector<std::string> scanLogLines() const {
        const std::string text = readFile(folder.file("vmqt_scan.log"));
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (std::size_t end; (end = text.find("\r\n", from)) != std::string::npos;
             from = end + 2) {
            const std::string line = text.substr(from, end - from);
            lines.push_back(line.substr(line.find('\t') + 1));
        }
        return lines;
    }

    TempFolder folder;
    std::string sources;
    ScanJobState job;
    DiagLog log{folder.path()};
    std::vector<Page> pages;
    std::vector<std::int32_t> completions;
};

TEST_F(ScanTest, CataloguesTheMakersSources) {
    install("scanner", "");
    install("wia", "", "WIA-" + kScanner);
    install("other", "", "Other Scanner", "Elsewhere");
    auto session = openSession();
    ASSERT_EQ(session->enumerateSources(), 1);
    std::vector<std::string> names;
    for (unsigned i = 1; i <= session->sourceCount(); ++i) {
        ASSERT_EQ(session->selectSourceRecord(i), 1);
        names.push_back(session->selectedSource().productName);
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), kScanner), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "WIA-" + kScanner), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Other Scanner"), 0);

    // The dialog proves the choice by opening it, then closes everything.
    EXPECT_EQ(session->ensureSourceOpen(kScanner), 1);
    EXPECT_EQ(session->sourceOpen(), 1);
    EXPECT_EQ(session->ensureSourceOpen(kScanner), 1); // already open

    // Listing again while the source is open leaves the open source's identity alone.
    ASSERT_EQ(session->enumerateSources(), 1);
    EXPECT_GE(session->sourceCount(), 1);
    EXPECT_STREQ(session->sourceIdentity().ProductName, kScanner.c_str());
    ASSERT_EQ(scan(*session), 1);
    ASSERT_EQ(deliver(*session), 1);
    EXPECT_EQ(pages.size(), 3u);

    session->closeAll();
    EXPECT_FALSE(session->isLoaded());
    EXPECT_EQ(session->sourceOpen(), 0);
}

// Opening by identity asks for the manager's default source when none is known yet, and opens a
// given identity as it is otherwise.
TEST_F(ScanTest, OpensByIdentity) {
    install("scanner", "");
    auto session = openSession();
    ASSERT_EQ(session->openSourceByIdentity(nullptr), 1);
    EXPECT_EQ(session->sourceKnown(), 1);
    const TW_IDENTITY opened = session->sourceIdentity();
    session->closeSource();
    EXPECT_EQ(session->sourceOpen(), 0);
    ASSERT_EQ(session->openSourceByIdentity(&opened), 1);
    EXPECT_STREQ(session->sourceIdentity().ProductName, opened.ProductName);
}

// Each batch ends with the source closed; the next Scan opens it again by name.
TEST_F(ScanTest, ScansTwiceInARow) {
    install("scanner", "Pages=2\n");
    auto session = openSession();
    ASSERT_EQ(session->ensureSourceOpen(kScanner), 1);
    for (int batch = 1; batch <= 2; ++batch) {
        SCOPED_TRACE(batch);
        ASSERT_EQ(scan(*session), 1);
        EXPECT_EQ(session->sourceEnabled(), 1);
        EXPECT_EQ(job.scanRequested, 1); // until the source's message is handled
        EXPECT_EQ(session->transferCount(), -1);
        EXPECT_EQ(deliver(*session), 1);
        ASSERT_EQ(pages.size(), std::size_t(2 * batch));
        EXPECT_EQ(session->sourceOpen(), 0);
        EXPECT_EQ(session->sourceEnabled(), 0);
        EXPECT_EQ(job.scanRequested, 0);
        EXPECT_EQ(job.transferActive, 0);
        EXPECT_EQ(job.pageCounter, 0);
    }
    for (const Page& page : pages) {
        EXPECT_EQ(page.transferActive, 1);
        EXPECT_EQ(page.info.ImageWidth, 64);
        EXPECT_EQ(page.info.ImageLength, 48);
        EXPECT_EQ(page.bytes, 8u * 48u); // 1 bit per pixel
    }
    EXPECT_EQ(pages[1].pageCount, 2);
    EXPECT_EQ(pages[2].pageCount, 1);
    EXPECT_TRUE(completions.empty());
}

// A window's loop watches the queue's descriptor instead of blocking on it.
TEST_F(ScanTest, WindowLoopWatchesTheDescriptor) {
    install("scanner", "Pages=2\n");
    auto session = openSession();
    ASSERT_EQ(scan(*session), 1);
    pollfd ready{session->events().readyDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20000), 1);
    EXPECT_EQ(session->processQueuedEvents(), 1);
    EXPECT_EQ(pages.size(), 2u);
    ready.revents = 0;
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
}

// The multi-page TIFF job is completed once after the last page, seeing the batch's page count;
// other formats are not completed here.
TEST_F(ScanTest, CompletesMultiPageTiffOnly) {
    install("scanner", "Pages=3\n");
    const struct {
        OutputFormat format;
        std::size_t completions;
    } cases[] = {{OutputFormat::MTIFF, 1}, {OutputFormat::MPDF, 0}, {OutputFormat::TIFF, 0}};
    auto session = openSession();
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        completions.clear();
        job.outputFormat = c.format;
        ASSERT_EQ(scan(*session), 1);
        ASSERT_EQ(deliver(*session), 1);
        ASSERT_EQ(completions.size(), c.completions);
        if (c.completions != 0) {
            EXPECT_EQ(completions[0], 3);
        }
        EXPECT_EQ(job.pageCounter, 0);
    }
}

// The batch ends only when the conversion worker is no longer busy: the completion sees it idle.
TEST_F(ScanTest, WaitsForTheWorkerBeforeCompleting) {
    install("scanner", "Pages=1\n");
    job.outputFormat = OutputFormat::MTIFF;
    auto session = openSession();
    std::thread worker;
    session->setPageTransfer([&](CTwainSession& s, const TW_IMAGEINFO&) {
        ++job.pageCounter;
        {
            std::lock_guard lock(job.queueLock);
            job.workerBusy = 1;
        }
        worker = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the page's conversion
            std::lock_guard lock(job.queueLock);
            job.workerBusy = 0;
            job.workerEvent.notify_all();
        });
        return s.endTransfer();
    });
    std::int32_t busyAtCompletion = -1;
    session->setJobCompletion([&] {
        std::lock_guard lock(job.queueLock);
        busyAtCompletion = job.workerBusy;
    });
    ASSERT_EQ(scan(*session), 1);
    ASSERT_EQ(deliver(*session), 1);
    worker.join();
    EXPECT_EQ(busyAtCompletion, 0);
}

// Without a page transfer of its own the session ends every page untransferred and the source
// goes on to the next; nothing is left pending.
TEST_F(ScanTest, DefaultPageTransferEndsEachPage) {
    install("scanner", "Pages=3\n");
    CTwainSession session(job, log);
    ASSERT_EQ(session.openSourceManager(kWindow), 1);
    log.diagLogEnabled = 1;
    ASSERT_EQ(scan(session), 1);
    ASSERT_EQ(deliver(session), 1);
    EXPECT_EQ(scanLogLines(),
              (std::vector<std::string>{"TransferImage: in", "GetImageInfo: 1", "GetImageInfo: 1",
                                        "GetImageInfo: 1", "TransferImage: out"}));
    EXPECT_EQ(session.sourceOpen(), 0);
}

TEST_F(ScanTest, ScanLogLines) {
    const struct {
        const char* name;
        const char* settings;
        std::vector<std::string> lines;
    } cases[] = {
        {"two pages",
         "Pages=2\n",
         {"TransferImage: in", "GetImageInfo: 1", "GetImageInfo: 1", "TransferImage: out"}},
        // The page the source could not describe is given up with MSG_ENDXFER and the page
        // behind it is still taken; the source closes, and the next Scan opens it again.
        {"image information fails",
         "Pages=2\n[Faults]\nImageInfoFailsAt=1\n",
         {"TransferImage: in", "GetImageInfo: 0", "GetImageInfo: 1", "TransferImage: out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(sources);
        std::filesystem::create_directory(sources);
        std::filesystem::remove(folder.file("vmqt_scan.log"));
        install("scanner", c.settings);
        auto session = openSession();
        log.diagLogEnabled = 1;
        ASSERT_EQ(scan(*session), 1);
        ASSERT_EQ(deliver(*session), 1);
        EXPECT_EQ(scanLogLines(), c.lines);
        EXPECT_EQ(session->sourceOpen(), 0);

        log.diagLogEnabled = 0;
        ASSERT_EQ(scan(*session), 1);
        EXPECT_EQ(session->sourceEnabled(), 1);
        ASSERT_EQ(deliver(*session), 1);
        EXPECT_EQ(session->sourceOpen(), 0);
    }
}

// A source whose CAP_XFERCOUNT set answers TWRC_CHECKSTATUS: the session reads the count back,
// sets it again unsigned, and the scan goes on.
TEST_F(ScanTest, TransferCountCheckStatus) {
    install("scanner", "Pages=2\n[Faults]\nXferCountCheckStatus=1\n");
    auto session = openSession();
    ASSERT_EQ(scan(*session), 1);
    EXPECT_EQ(session->sourceEnabled(), 1);
    EXPECT_EQ(session->transferCount(), -1);
    ASSERT_EQ(deliver(*session), 1);
    EXPECT_EQ(pages.size(), 2u);
}

// The source's compression against the Save state and the hidden mode.
TEST_F(ScanTest, CompressionAtScanStart) {
    const struct {
        const char* name;
        const char* settings;
        std::int32_t saveToFile;
        std::uint8_t hiddenMode;
        int answer;
        std::int32_t compressionActive;
        bool enabled;
        TW_UINT16 pageCompression;
    } cases[] = {
        {"compressing, not saving", "Compression=group4\n", 0, 1, 0, 1, false, 0},
        {"compressing, saving, hidden", "Compression=group4\n", 1, 1, 1, 1, true, TWCP_GROUP4},
        {"compressing, saving, forced none", "Compression=group4\n", 1, 0, 1, 1, true, TWCP_NONE},
        {"not compressing, not saving", "Compression=none\n", 0, 1, 1, 0, true, TWCP_NONE},
        // A source that cannot tell counts as not compressing; its pages say what they are.
        {"unknown, not saving", "Compression=group4\n[Faults]\nCompressionUnknown=1\n", 0, 1, 1, 0,
         true, TWCP_GROUP4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(sources);
        std::filesystem::create_directory(sources);
        install("scanner", std::string("PixelType=bw\nPages=1\n") + c.settings);
        pages.clear();
        job.saveToFile = c.saveToFile;
        job.twainHiddenMode = c.hiddenMode;
        auto session = openSession();
        EXPECT_EQ(scan(*session), c.answer);
        EXPECT_EQ(job.compressionActive, c.compressionActive);
        EXPECT_EQ(session->sourceEnabled() == 1, c.enabled);
        if (!c.enabled) {
            EXPECT_EQ(job.scanRequested, 0);
            EXPECT_EQ(session->sourceOpen(), 1); // the source stays open for the next Scan
            continue;
        }
        ASSERT_EQ(deliver(*session), 1);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].info.Compression, c.pageCompression);
    }
}

// Setup shows the source's own dialog without scanning; closing it closes the source.
TEST_F(ScanTest, SetupClosesTheSourceWithoutPages) {
    install("scanner", "Pages=2\n");
    auto session = openSession();
    job.scanRequested = 1;
    EXPECT_EQ(session->runSetup(kScanner), 1);
    EXPECT_EQ(session->sourceEnabled(), 1);
    ASSERT_EQ(deliver(*session), 1);
    EXPECT_TRUE(pages.empty());
    EXPECT_EQ(session->sourceOpen(), 0);
    EXPECT_EQ(job.scanRequested, 0);
    EXPECT_EQ(job.transferActive, 0);

    // The next Scan finds the source again.
    ASSERT_EQ(scan(*session), 1);
    ASSERT_EQ(deliver(*session), 1);
    EXPECT_EQ(pages.size(), 2u);
}

// Closing everything while the source holds its pages (state 6) and its transfer-ready message
// is still queued: the pages are given up, the source and the manager close, and nothing is left
// to handle.
TEST_F(ScanTest, CloseAllWithPagesPending) {
    install("scanner", "Pages=2\n");
    auto session = openSession();
    ASSERT_EQ(scan(*session), 1);
    ASSERT_EQ(session->sourceEnabled(), 1);
    ASSERT_TRUE(session->waitForEvent(std::chrono::seconds(20)));
    session->closeAll();
    EXPECT_FALSE(session->isLoaded());
    EXPECT_EQ(session->managerOpen(), 0);
    EXPECT_EQ(session->sourceOpen(), 0);
    EXPECT_EQ(session->sourceEnabled(), 0);
    EXPECT_EQ(session->processQueuedEvents(), 0);
    EXPECT_TRUE(pages.empty());
}

} // namespace
} // namespace quillet
