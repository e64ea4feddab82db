// The transfer loop end to end: our manager and the virtual scanner installed in a data-source
// folder of the test's own, the session's events handed on here as the batch tool does, and a
// conversion that writes each queued page exactly as the loop handed it over (the page buffer
// is a TIFF file behind its header, or the received JPEG stream), so the files show with
// outside tools what the loop received, named and queued.

#include "acquisition/TransferLoop.h"

#include "acquisition/FreeSpace.h"
#include "acquisition/OutputNames.h"
#include "acquisition/PageRecordText.h"
#include "acquisition/ScanView.h"
#include "acquisition/TwainSession.h"
#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "pagestore/TempTiffFile.h"
#include "pipeline/ConversionWorker.h"
#include "pipeline/FormatConversion.h"
#include "pipeline/PageConversion.h"
#include "platform/FileSystem.h"
#include "records/PageHeader.h"
#include "records/ScanJobState.h"
#include "support/ScanFolders.h"
#include "support/ScratchDisk.h"
#include "support/TempFolder.h"

#include "support/Command.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillet {
namespace {

using test::commandOutput;
using test::readFile;
using test::TempFolder;

int window = 0;
CTwainSession::WindowHandle const kWindow = &window;
const std::string kScanner = "Velmora Loop Scanner";

std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// What the views were asked to do.
struct RecordingView : ScanView {
    void thumbnailAdded() override { ++thumbnails; }
    bool showsThumbnails() const override { return thumbnailsShown; }
    void showPreview(const PageJob& page) override {
        previews.push_back({page.width, page.height, page.bitsPerPixel, page.imageData.size()});
    }
    void refresh() override { ++refreshes; }
    void betweenPages() override { ++pauses; }
    void recordsRenamed() override { ++renames; }
    void tellUser(const std::string& text, const std::string& caption) override {
        messages.push_back(caption + ": " + text);
    }
    void pageNotSaved(int pageNumber, const std::string& reason) override {
        lostPages.push_back(pageNumber);
        lostReasons.push_back(reason);
    }
    std::vector<int> lostPages;
    std::vector<std::string> lostReasons;
    struct Preview {
        std::int32_t width, height;
        std::uint8_t bits;
        std::size_t bytes;
    };
    bool thumbnailsShown = true;
    int thumbnails = 0;
    int refreshes = 0;
    int pauses = 0;  // betweenPages calls
    int renames = 0; // recordsRenamed calls
    std::vector<Preview> previews;
    std::vector<std::string> messages;
};

// Writes each page as it came to its output path (a multi-page format: to its document path,
// which is enough to see the document names taken). A mapped page is copied from "~tmp.tif".
struct PassThroughConversion : PageConversion {
    explicit PassThroughConversion(ScanJobState& j) : job(j) {}
    void convertPage(PageJob& page) override {
        Converted c;
        c.outputPath = page.outputPath;
        c.documentPath = page.documentPath;
        c.pageNumber = page.pageNumber;
        // Only a page without its own buffer may ask for the flag: it is converted on the
        // loop's thread, which sets the flag.
        c.mapped = !page.imageData.ownsMemory() && job.pageInMappedFile == 1;
        c.thread = std::this_thread::get_id();
        {
            std::lock_guard lock(job.queueLock);
            c.queued = job.pageQueue.size();
        }
        if (std::find(losePages.begin(), losePages.end(), page.pageNumber) != losePages.end()) {
            // As the real conversion reports a page it could not write.
            page.imageData.release();
            std::lock_guard lock(job.queueLock);
            job.lostPages.push_back({page.pageNumber, "the conversion failed"});
            return;
        }
        const std::string target = isMultiPage(page.format) ? page.documentPath : page.outputPath;
        std::string bytes;
        if (c.mapped) {
            bytes = readFile(tempFilePath(job.outputFolder));
        } else {
            const std::size_t header = page.compression == 0   ? pageHeaderSize(page.bitsPerPixel)
                                       : page.compression == 5 ? kPageHeaderSize
                                                               : 0;
            bytes.assign(reinterpret_cast<const char*>(page.imageData.data()),
                         header + page.imageByteCount);
        }
        std::ofstream(target, std::ios::binary | std::ios::trunc) << bytes;
        page.imageData.release();
        if (moveSecondPageTo.size() && c.pageNumber == 2) {
            // As the real conversion reports a page it had to put into another document.
            std::lock_guard lock(job.queueLock);
            job.movedPages.push_back({page.outputPath, moveSecondPageTo, 1});
        }
        std::lock_guard lock(seen);
        converted.push_back(c);
    }
    std::string moveSecondPageTo;        // set: page 2 of a document is reported moved there
    std::vector<std::int32_t> losePages; // by pageNumber: reported lost, not written
    struct Converted {
        std::string outputPath, documentPath;
        std::int32_t pageNumber = 0;
        std::int32_t mapped = 0;
        std::thread::id thread;
        std::size_t queued = 0; // pages in the queue, this one included
    };
    ScanJobState& job;
    std::mutex seen;
    std::vector<Converted> converted;
};

struct FixedFreeSpace : FreeSpace {
    std::uint64_t megabytesFree(const std::string&) const override {
        if (answers.empty()) {
            return megabytes;
        }
        return answers[std::min(asked++, answers.size() - 1)];
    }
    std::uint64_t megabytes = 100000;
    std::vector<std::uint64_t> answers; // set: one a question, the last one repeated
    mutable std::size_t asked = 0;
};

class TransferLoopTest : public ::testing::Test {
protected:
    TransferLoopTest() {
        texts.load(folder.file("no-language-file.ini"));
        folders.startJob(job);
    }

    // The virtual scanner as the one source, configured by `settings` (INI lines of its [Scan]
    // section and after); a small page unless they say otherwise.
    void install(const std::string& settings) {
        // The copy is made once: a later batch of the test only changes its configuration,
        // which the source reads again when it is opened.
        std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/scanner.ds",
                                   std::filesystem::copy_options::skip_existing);
        std::string scan;
        for (const char* key : {"Width=64", "Height=48", "Resolution=100", "PreferredBuffer=256"}) {
            const std::string name = std::string(key).substr(0, std::string(key).find('=') + 1);
            if (settings.find(name) == std::string::npos) {
                scan += std::string(key) + "\n";
            }
        }
        folder.write("sources/scanner.ini",
                     "[Identity]\nProductName=" + kScanner + "\n[Scan]\n" + scan + settings);
    }

    // One Scan: the source enabled, its transfer-ready event handed on, everything converted.
    void scan() { scanWith(loop, worker); }
    // The same through another loop and worker, with the job completion given.
    void scanWith(TransferLoop& transfer, ConversionWorker& conversionWorker,
                  CTwainSession::JobCompletion completion = {}) {
        CTwainSession session(job, log);
        transfer.attachTo(session);
        session.setJobCompletion(std::move(completion));
        ASSERT_EQ(session.openSourceManager(kWindow), 1);
        job.scanRequested = 1;
        ASSERT_EQ(session.startScan(kScanner, -1), 1);
        ASSERT_TRUE(session.waitForEvent(std::chrono::seconds(30)));
        session.processQueuedEvents();
        conversionWorker.waitForPreviousWorker();
        session.closeAll();
    }

    std::vector<std::string> recordNames() const {
        std::vector<std::string> names;
        for (const PageRecord& r : job.pageRecords) {
            names.push_back(
                r.fileName.substr(output.size() + 1) +
                (r.documentPath.empty() ? "" : " in " + r.documentPath.substr(output.size() + 1)));
        }
        return names;
    }
    std::vector<std::int32_t> recordPageNumbers() const {
        std::vector<std::int32_t> numbers;
        for (const PageRecord& r : job.pageRecords) {
            numbers.push_back(r.pageNumber);
        }
        return numbers;
    }

    TempFolder folder;
    test::ScanFolders folders{folder};
    const std::string& sources = folders.sources;
    const std::string& output = folders.output;
    ScanJobState job;
    DiagLog log{folder.path()};
    LanguageTable texts;
    RecordingView view;
    PassThroughConversion conversion{job};
    ConversionWorker worker{job, conversion};
    FixedFreeSpace freeSpace;
    Environment environment = Environment::isolatedIn(folder.path());
    TransferLoop loop{job, log, texts, view, worker, freeSpace, environment};
};

// --- Pages, names and what the files hold --------------------------------------------------------

struct PageCase {
    const char* name;
    const char* settings;
    OutputFormat format;
    std::vector<std::string> records; // file (and document) names, in order
    const char* check;                // what the outside tool says of the first written file

    friend void PrintTo(const PageCase& c, std::ostream* os) {
        test::printRow(os, c.name, "settings", c.settings, "format", c.format, "records", c.records,
                       "check", c.check);
    }
};

class TransferLoopPages : public TransferLoopTest,
                          public ::testing::WithParamInterface<PageCase> {};

TEST_P(TransferLoopPages, NamesAndHandsOverEveryPage) {
    const PageCase& c = GetParam();
    install(c.settings);
    job.outputFormat = c.format;
    scan();

    EXPECT_EQ(recordNames(), c.records);
    EXPECT_EQ(recordPageNumbers(), (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(view.thumbnails, 3);
    ASSERT_EQ(job.thumbnailImages.size(), 3u);
    for (const ImageFrame& thumbnail : job.thumbnailImages) {
        EXPECT_EQ(thumbnail.width(), 80);
        EXPECT_EQ(thumbnail.height(), 80);
    }
    EXPECT_EQ(view.refreshes, 1);
    EXPECT_EQ(view.pauses, 2); // between the three pages, not after the last
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(conversion.converted.size(), 3u);
    EXPECT_EQ(job.pageCounter, 0); // reset by the session after the batch
    EXPECT_FALSE(fileExists(tempFilePath(output)));

    const std::string first = conversion.converted.front().documentPath.empty()
                                  ? conversion.converted.front().outputPath
                                  : conversion.converted.front().documentPath;
    const std::string report =
        commandOutput("(tiffinfo '" + first + "'; /usr/bin/identify '" + first + "') 2>&1");
    EXPECT_NE(report.find(c.check), std::string::npos) << report;
}

// A view that shows no thumbnails (the batch tool's terminal) gets every record and call as
// before, beside an empty image: the loop does not read the pages for it.
TEST_F(TransferLoopTest, ViewWithoutThumbnailsGetsRecordsAndEmptyImages) {
    view.thumbnailsShown = false;
    install("PixelType=rgb\n");
    job.outputFormat = OutputFormat::TIFF;
    scan();

    EXPECT_EQ(recordNames(),
              (std::vector<std::string>{"Image_00001.tif", "Image_00002.tif", "Image_00003.tif"}));
    EXPECT_EQ(view.thumbnails, 3);
    ASSERT_EQ(job.thumbnailImages.size(), 3u);
    for (const ImageFrame& thumbnail : job.thumbnailImages) {
        EXPECT_TRUE(thumbnail.empty());
    }
    EXPECT_EQ(conversion.converted.size(), 3u);
    EXPECT_TRUE(view.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Batches, TransferLoopPages,
    ::testing::Values(
        PageCase{"BwTiff",
                 "PixelType=bw\n",
                 OutputFormat::TIFF,
                 {"Image_00001.tif", "Image_00002.tif", "Image_00003.tif"},
                 "Image Width: 64 Image Length: 48"},
        PageCase{"GrayBmp",
                 "PixelType=gray\n",
                 OutputFormat::BMP,
                 {"Image_00001.bmp", "Image_00002.bmp", "Image_00003.bmp"},
                 "Bits/Sample: 8"},
        PageCase{"RgbGif",
                 "PixelType=rgb\n",
                 OutputFormat::GIF,
                 {"Image_00001.gif", "Image_00002.gif", "Image_00003.gif"},
                 "Samples/Pixel: 3"},
        PageCase{"RgbPdf",
                 "PixelType=rgb\n",
                 OutputFormat::PDF,
                 {"Image_00001.pdf", "Image_00002.pdf", "Image_00003.pdf"},
                 "Photometric Interpretation: RGB"},
        PageCase{"Group4Jpeg",
                 "PixelType=bw\nCompression=group4\n",
                 OutputFormat::JPEG,
                 {"Image_00001.tif", "Image_00002.tif", "Image_00003.tif"},
                 "Compression Scheme: CCITT Group 4"},
        PageCase{"GrayJpegTiff",
                 "PixelType=gray\nCompression=jpeg\n",
                 OutputFormat::TIFF,
                 {"Image_00001.jpg", "Image_00002.jpg", "Image_00003.jpg"},
                 "JPEG 64x48"},
        PageCase{"RgbJpegBmp",
                 "PixelType=rgb\nCompression=jpeg\n",
                 OutputFormat::BMP,
                 {"Image_00001.jpg", "Image_00002.jpg", "Image_00003.jpg"},
                 "JPEG 64x48"},
        PageCase{"GrayMtiff",
                 "PixelType=gray\n",
                 OutputFormat::MTIFF,
                 {"Image1_00001.tif in Image_00001.tif", "Image1_00002.tif in Image_00001.tif",
                  "Image1_00003.tif in Image_00001.tif"},
                 "Bits/Sample: 8"},
        PageCase{"BwMpdf",
                 "PixelType=bw\n",
                 OutputFormat::MPDF,
                 {"Image1_00001.pdf in Image_00001.pdf", "Image1_00002.pdf in Image_00001.pdf",
                  "Image1_00003.pdf in Image_00001.pdf"},
                 "Bits/Sample: 1"},
        PageCase{"JpegMpdf",
                 "PixelType=rgb\nCompression=jpeg\n",
                 OutputFormat::MPDF,
                 {"Image_00001.jpg in Image_00001.pdf", "Image_00002.jpg in Image_00001.pdf",
                  "Image_00003.jpg in Image_00001.pdf"},
                 "JPEG 64x48"},
        PageCase{"Group4Mtiff",
                 "PixelType=bw\nCompression=group4\n",
                 OutputFormat::MTIFF,
                 {"Image_00001.tif in Image_00001.tif", "Image_00002.tif in Image_00001.tif",
                  "Image_00003.tif in Image_00001.tif"},
                 "Compression Scheme: CCITT Group 4"}),
    [](const ::testing::TestParamInfo<PageCase>& row) { return row.param.name; });

TEST_F(TransferLoopTest, TheThirdMultiPageBatchFillsTheThirdDocument) {
    install("Pages=2\n");
    job.outputFormat = OutputFormat::MTIFF;
    scan();
    scan();
    job.pageRecords.clear();
    job.thumbnailImages.clear();
    scan();
    EXPECT_EQ(job.documentCounter, 3);
    EXPECT_EQ(recordNames(), (std::vector<std::string>{"Image3_00001.tif in Image_00003.tif",
                                                       "Image3_00002.tif in Image_00003.tif"}));
}

// A page the conversion put into another document than its record named: the record follows
// it, and the view is told to show the new name.
TEST_F(TransferLoopTest, ARecordFollowsItsPageIntoAnotherDocument) {
    install("Pages=3\n");
    job.outputFormat = OutputFormat::MTIFF;
    conversion.moveSecondPageTo = output + "/Image_00002.tif";
    scan();
    EXPECT_EQ(recordNames(), (std::vector<std::string>{"Image1_00001.tif in Image_00001.tif",
                                                       "Image1_00002.tif in Image_00002.tif",
                                                       "Image1_00003.tif in Image_00001.tif"}));
    EXPECT_EQ(itemLabel(job.pageRecords[1]), "Image_00002(1).tif");
    EXPECT_GE(view.renames, 1);
    EXPECT_TRUE(view.lostPages.empty());
}

// --- Faults of the source ----------------------------------------------------------------------

struct FaultCase {
    const char* name;
    const char* faults;                    // [Faults] lines; each spoils page 2 of 3
    std::vector<std::int32_t> pageNumbers; // of the recorded pages

    friend void PrintTo(const FaultCase& c, std::ostream* os) {
        test::printRow(os, c.name, "faults", c.faults, "pageNumbers", c.pageNumbers);
    }
};

class TransferLoopFaults : public TransferLoopTest,
                           public ::testing::WithParamInterface<FaultCase> {};

// Page 2 is given up; pages 1 and 3 become the first two files, and no byte outside a page
// buffer is written (the sanitizer builds watch that).
TEST_P(TransferLoopFaults, GivesUpTheSpoiltPageAndKeepsTheOthers) {
    install(std::string("PixelType=gray\n[Faults]\n") + GetParam().faults);
    scan();
    EXPECT_EQ(recordNames(), (std::vector<std::string>{"Image_00001.tif", "Image_00002.tif"}));
    EXPECT_EQ(recordPageNumbers(), GetParam().pageNumbers);
    EXPECT_EQ(conversion.converted.size(), 2u);
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(view.lostPages, (std::vector<int>{2}));
    for (const auto& name : {"Image_00001.tif", "Image_00002.tif"}) {
        const std::string report = commandOutput("tiffinfo -D '" + output + "/" + name + "' 2>&1");
        EXPECT_EQ(report.find("rror"), std::string::npos) << report;
        EXPECT_NE(report.find("Image Width: 64 Image Length: 48"), std::string::npos) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TransferLoopFaults,
    ::testing::Values(FaultCase{"Cancel", "CancelAt=2:2\n", {1, 3}},
                      FaultCase{"Failure", "FailAt=2:3\n", {1, 3}},
                      FaultCase{"EmptyStrip", "EmptyStripAt=2:2\n", {1, 3}},
                      FaultCase{"OversizedStrip", "OversizedStripAt=2:2\n", {1, 3}},
                      // The page is never counted: its information is not there to be had.
                      FaultCase{"ImageInfoFails", "ImageInfoFailsAt=2\n", {1, 2}},
                      FaultCase{"SetupMemXferFails", "SetupMemXferFailsAt=2\n", {1, 3}},
                      FaultCase{"FourBitPage", "FourBitInfoAt=2\n", {1, 3}},
                      FaultCase{"PackBitsPage", "PackBitsInfoAt=2\n", {1, 3}}),
    [](const ::testing::TestParamInfo<FaultCase>& row) { return row.param.name; });

// The first page's information is the one the session asks for itself: that page is given up
// and the batch goes on with the pages behind it.
TEST_F(TransferLoopTest, AFirstPageWithoutImageInformationIsGivenUpAndTheRestKept) {
    install("PixelType=gray\n[Faults]\nImageInfoFailsAt=1\n");
    scan();
    EXPECT_EQ(recordNames(), (std::vector<std::string>{"Image_00001.tif", "Image_00002.tif"}));
    EXPECT_EQ(conversion.converted.size(), 2u);
    EXPECT_EQ(view.lostPages, (std::vector<int>{1}));
    EXPECT_EQ(view.lostReasons,
              (std::vector<std::string>{"the image information could not be read"}));
}

// A page of the mapped temporary file larger than the disk: its blocks are reserved before a
// strip is written, so the page is refused as short of space (no SIGBUS), "~tmp.tif" goes, and
// the next page is still offered.
TEST_F(TransferLoopTest, AMappedPageLargerThanTheDiskIsRefusedWithoutACrash) {
    test::ScratchDisk disk = test::ScratchDisk::tmpfs(4);
    if (!disk.ready()) {
        GTEST_SKIP() << disk.why();
    }
    job.outputFolder = disk.path();
    install("PixelType=gray\nResolution=600\nWidth=2400\nHeight=2400\nPages=2\n"
            "PreferredBuffer=65536\n");
    scan();
    EXPECT_EQ(view.messages,
              (std::vector<std::string>(2, "Velmora Quillet: Not enough disk space")));
    EXPECT_EQ(view.lostPages, (std::vector<int>{1, 2}));
    EXPECT_TRUE(job.pageRecords.empty());
    EXPECT_TRUE(conversion.converted.empty());
    EXPECT_TRUE(filesIn(disk.path()).empty());
}

TEST_F(TransferLoopTest, AnOversizedCompressedStripGivesUpItsPage) {
    install("PixelType=rgb\nCompression=jpeg\n[Faults]\nOversizedStripAt=2:1\n");
    scan();
    EXPECT_EQ(recordNames(), (std::vector<std::string>{"Image_00001.jpg", "Image_00002.jpg"}));
    EXPECT_EQ(recordPageNumbers(), (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(view.lostPages, (std::vector<int>{2}));
}

// The pixels of every file in `folder` (identify's signature, one per image), in name order;
// "~tmp.tif", which the pass-through conversion leaves, aside.
std::vector<std::string> pageSignatures(const std::string& folder) {
    std::vector<std::string> signatures;
    for (const std::string& name : filesIn(folder)) {
        if (name == "~tmp.tif") {
            continue;
        }
        signatures.push_back(
            commandOutput("/usr/bin/identify -format '%#' '" + folder + "/" + name + "' 2>&1"));
    }
    return signatures;
}

struct EarlyEndCase {
    const char* name;
    const char* scan; // [Scan] lines of the source
    const char* fault;
    int lostPage; // of four
    const char* reason;
};

class TransferLoopEarlyEnds : public TransferLoopTest,
                              public ::testing::WithParamInterface<EarlyEndCase> {};

// A page whose source ends it before its last row is reported lost with what was missing and
// becomes no file (nor leaves a claim behind); the pages around it are the same
// files, pixel for pixel, as in a batch without the fault.
TEST_P(TransferLoopEarlyEnds, APageEndedEarlyIsLostAndTheOthersKept) {
    const EarlyEndCase& c = GetParam();
    install(std::string(c.scan) + "Pages=4\n");
    scan();
    ASSERT_TRUE(view.lostPages.empty());
    std::vector<std::string> expected = pageSignatures(output);
    ASSERT_EQ(expected.size(), 4u);
    expected.erase(expected.begin() + (c.lostPage - 1));
    std::filesystem::remove_all(output);
    std::filesystem::create_directories(output);
    job.pageRecords.clear();
    job.thumbnailImages.clear();

    install(std::string(c.scan) + "Pages=4\n[Faults]\n" + c.fault + "\n");
    scan();
    EXPECT_EQ(view.lostPages, (std::vector<int>{c.lostPage}));
    EXPECT_EQ(view.lostReasons, (std::vector<std::string>{c.reason}));
    EXPECT_EQ(job.pageRecords.size(), 3u);
    EXPECT_EQ(pageSignatures(output), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TransferLoopEarlyEnds,
    ::testing::Values(EarlyEndCase{"GreyPage", "PixelType=gray\nHeight=240\nPreferredBuffer=2048\n",
                                   "EndsEarlyAt=3:2", 3, "the source sent 64 of its 240 rows"},
                      EarlyEndCase{"BwPageAtItsFirstStrip", "PixelType=bw\n", "EndsEarlyAt=1:1", 1,
                                   "the source sent 32 of its 48 rows"},
                      // Above 499 dpi the page lives in the mapped "~tmp.tif".
                      EarlyEndCase{"MappedPage", "PixelType=gray\nResolution=600\n",
                                   "EndsEarlyAt=4:3", 4, "the source sent 12 of its 48 rows"},
                      EarlyEndCase{"JpegPage", "PixelType=rgb\nCompression=jpeg\n",
                                   "EndsEarlyAt=2:2", 2,
                                   "the source ended its JPEG data before the last row"},
                      // Group 4 codes state no length: a page cut off decodes to fewer rows.
                      EarlyEndCase{"Group4Page",
                                   "PixelType=bw\nCompression=group4\nWidth=512\nHeight=512\n",
                                   "EndsEarlyAt=2:2", 2, "the source sent 121 of its 512 rows"}),
    [](const ::testing::TestParamInfo<EarlyEndCase>& row) { return row.param.name; });

struct PlaceCase {
    const char* name;
    const char* faults;                        // [Faults] lines
    std::vector<std::int32_t> conversionLoses; // by the loop's page counter
    std::vector<std::uint64_t> freeSpace;      // megabytes free at each question; empty: plenty
    std::vector<int> lost;                     // as reported, in order of place
};

class TransferLoopPlaces : public TransferLoopTest,
                           public ::testing::WithParamInterface<PlaceCase> {};

// Every lost page is named once, by its place in the batch, whether it was lost before it was
// counted (no image information, no room), by the loop or in its conversion.
TEST_P(TransferLoopPlaces, NamesEveryLostPageByItsPlace) {
    const PlaceCase& c = GetParam();
    install(std::string("Pages=4\n[Faults]\n") + c.faults);
    conversion.losePages = c.conversionLoses;
    freeSpace.answers = c.freeSpace;
    scan();
    std::vector<int> lost = view.lostPages;
    std::sort(lost.begin(), lost.end()); // the conversion's losses come when the loop learns them
    EXPECT_EQ(lost, c.lost);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, TransferLoopPlaces,
    ::testing::Values(
        PlaceCase{"NoInformationThenCancel", "ImageInfoFailsAt=1\nCancelAt=2:1\n", {}, {}, {1, 2}},
        PlaceCase{"NoInformationThenFailure", "ImageInfoFailsAt=2\nFailAt=4:1\n", {}, {}, {2, 4}},
        PlaceCase{
            "NoInformationThenEarlyEnd", "ImageInfoFailsAt=1\nEndsEarlyAt=3:1\n", {}, {}, {1, 3}},
        PlaceCase{"NoInformationThenConversion", "ImageInfoFailsAt=2\n", {3}, {}, {2, 4}},
        // A full disk: page 1's file fails, no room is left for page 2 (its sheet is ended
        // unread), page 3 fails to be written too, and the disk is full again for page 4.
        PlaceCase{"FullDisk", "", {1, 2}, {400, 0, 400, 0}, {1, 2, 3, 4}}),
    [](const ::testing::TestParamInfo<PlaceCase>& row) { return row.param.name; });

// G4 codes of noise take more bytes than the page's bits: the page still arrives whole.
TEST_F(TransferLoopTest, AGroup4PageLongerThanItsBitsIsKept) {
    const int width = 512;
    const int height = 384;
    std::string pbm = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    std::uint32_t seed = 12345;
    for (int i = 0; i < width / 8 * height; ++i) {
        seed = seed * 1664525u + 1013904223u;
        pbm += static_cast<char>(seed >> 24);
    }
    folder.makeFolder("sources/pages");
    const std::string noise = folder.write("sources/pages/noise.pbm", pbm);
    install("PixelType=bw\nCompression=group4\nImages=pages\nPreferredBuffer=8192\n");
    scan();
    EXPECT_TRUE(view.lostPages.empty());
    ASSERT_EQ(recordNames(), (std::vector<std::string>{"Image_00001.tif"}));
    const std::string written = output + "/Image_00001.tif";
    EXPECT_GT(std::filesystem::file_size(written), pbm.size()) << "the noise did not grow";
    const auto compared =
        test::runCommand("compare -metric AE '" + noise + "' '" + written + "' null: 2>&1");
    EXPECT_EQ(compared.output, "0") << compared.output;
}

TEST_F(TransferLoopTest, AColourPageTooWideIsRefusedAsInsufficientMemory) {
    install("PixelType=rgb\nWidth=21846\nHeight=2\nPages=2\n");
    scan();
    EXPECT_TRUE(job.pageRecords.empty());
    EXPECT_EQ(view.messages,
              (std::vector<std::string>(2, "Velmora Quillet: Insufficient memory.")));
    EXPECT_TRUE(filesIn(output).empty());
}

TEST_F(TransferLoopTest, ShortOfSpaceEveryRemainingPageIsRefused) {
    install("");
    freeSpace.megabytes = 299;
    scan();
    EXPECT_EQ(view.messages,
              (std::vector<std::string>(3, "Velmora Quillet: Not enough disk space")));
    EXPECT_EQ(view.lostPages, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(view.lostReasons, (std::vector<std::string>(3, "Not enough disk space")));
    EXPECT_TRUE(job.pageRecords.empty());
    EXPECT_TRUE(filesIn(output).empty());
}

// --- Names that cannot be claimed ----------------------------------------------------------------

// Where a batch is told to write, spoilt in one way.
enum class Spoilt {
    Nothing,
    LongPrefix,       // a prefix of 300 characters: every name is longer than the file system takes
    MissingFolder,    // the output folder is not there
    FolderIsAFile,    // the output folder is a regular file
    UnwritableFolder, // mode 0555 (root writes anyway: skipped)
    ReadOnlyDisk,     // a tmpfs mounted read-only (needs root: skipped otherwise)
    TempFileFolder,   // "~tmp.tif" is a folder
};

// Spoils the job's output folder and prefix as `how` says; false (with `why`) when it cannot
// be done here.
bool spoil(Spoilt how, ScanJobState& job, std::optional<test::ScratchDisk>& disk,
           std::string& why) {
    switch (how) {
    case Spoilt::Nothing:
        return true;
    case Spoilt::LongPrefix:
        job.filePrefix = std::string(300, 'x');
        return true;
    case Spoilt::MissingFolder:
        job.outputFolder += "/missing";
        return true;
    case Spoilt::FolderIsAFile:
        job.outputFolder += "/a file";
        std::ofstream(job.outputFolder) << "kept";
        return true;
    case Spoilt::UnwritableFolder:
        if (::geteuid() == 0) {
            why = "root may write into a folder of mode 0555";
            return false;
        }
        ::chmod(job.outputFolder.c_str(), 0555);
        return true;
    case Spoilt::ReadOnlyDisk:
        disk.emplace(test::ScratchDisk::tmpfs(1));
        if (!disk->ready() ||
            ::mount(nullptr, disk->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            why = disk->ready() ? "the tmpfs cannot be made read-only here" : disk->why();
            return false;
        }
        job.outputFolder = disk->path();
        return true;
    case Spoilt::TempFileFolder:
        std::filesystem::create_directory(tempFilePath(job.outputFolder));
        return true;
    }
    return false;
}

struct ClaimCase {
    const char* name;
    Spoilt spoilt;
    int error;         // of the claim; 0: claimed
    const char* words; // strerror's words for it
};

class OutputNameClaims : public ::testing::TestWithParam<ClaimCase> {};

// Only a taken name (a file, or a dangling link) moves the claim on; any other failure ends it
// at once with its reason, never trying the numbers behind it, and creates nothing.
TEST_P(OutputNameClaims, OnlyATakenNameMovesOn) {
    const ClaimCase& c = GetParam();
    TempFolder folder;
    ScanJobState job;
    job.outputFolder = folder.makeFolder("My Scan");
    job.filePrefix = "Image";
    std::ofstream(job.outputFolder + "/Image_00001.tif") << "an earlier page";
    std::filesystem::create_symlink("gone", job.outputFolder + "/Image_00002.tif");
    std::optional<test::ScratchDisk> disk;
    std::string why;
    if (!spoil(c.spoilt, job, disk, why)) {
        GTEST_SKIP() << why;
    }
    const std::set<std::string> before = filesIn(job.outputFolder);

    const NumberClaim claim = claimFirstUnusedNumber(job, 1, "tif");
    ::chmod(folder.file("My Scan").c_str(), 0755);

    EXPECT_EQ(claim.error, c.error) << std::strerror(claim.error);
    if (c.error == 0) {
        EXPECT_EQ(claim.number, 3);
        EXPECT_EQ(readFile(job.outputFolder + "/Image_00003.tif"), "");
        return;
    }
    EXPECT_EQ(filesIn(job.outputFolder), before);
    EXPECT_EQ(nameClaimFailure(job.outputFolder, claim.error),
              "no file can be created in " + job.outputFolder + ": " + c.words);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, OutputNameClaims,
    ::testing::Values(
        ClaimCase{"TakenNames", Spoilt::Nothing, 0, ""},
        ClaimCase{"NameTooLong", Spoilt::LongPrefix, ENAMETOOLONG, "File name too long"},
        ClaimCase{"FolderMissing", Spoilt::MissingFolder, ENOENT, "No such file or directory"},
        ClaimCase{"FolderIsAFile", Spoilt::FolderIsAFile, ENOTDIR, "Not a directory"},
        ClaimCase{"FolderUnwritable", Spoilt::UnwritableFolder, EACCES, "Permission denied"},
        ClaimCase{"ReadOnlyDisk", Spoilt::ReadOnlyDisk, EROFS, "Read-only file system"}),
    [](const ::testing::TestParamInfo<ClaimCase>& row) { return row.param.name; });

struct UnnamedCase {
    const char* name;
    const char* settings; // of the source; three pages
    OutputFormat format;
    Spoilt spoilt;
    const char* words;          // strerror's words for what failed
    std::vector<int> lostPages; // a page's own file ends the page, a document the batch
};

class TransferLoopUnnamed : public TransferLoopTest,
                            public ::testing::WithParamInterface<UnnamedCase> {};

// A page whose file cannot be made ends at once, told with the folder and the reason; no page
// is recorded or converted and nothing is left behind. A document that cannot be made ends
// the batch: the source is not asked for the pages behind the first.
TEST_P(TransferLoopUnnamed, EndsWithTheFolderAndTheReason) {
    const UnnamedCase& c = GetParam();
    install(c.settings);
    job.outputFormat = c.format;
    std::optional<test::ScratchDisk> disk;
    std::string why;
    if (!spoil(c.spoilt, job, disk, why)) {
        GTEST_SKIP() << why;
    }
    const std::set<std::string> before = filesIn(job.outputFolder);
    scan();
    ::chmod(output.c_str(), 0755);

    const std::string reason =
        c.spoilt == Spoilt::TempFileFolder
            ? "the temporary file " + tempFilePath(job.outputFolder) +
                  " could not be made: " + c.words
            : "no file can be created in " + job.outputFolder + ": " + c.words;
    EXPECT_EQ(view.lostPages, c.lostPages);
    EXPECT_EQ(view.lostReasons, std::vector<std::string>(c.lostPages.size(), reason));
    EXPECT_EQ(view.messages,
              std::vector<std::string>(c.lostPages.size(), "Velmora Quillet: " + reason));
    EXPECT_TRUE(job.pageRecords.empty());
    EXPECT_TRUE(conversion.converted.empty());
    EXPECT_EQ(job.pageCounter, 0);
    EXPECT_EQ(filesIn(job.outputFolder), before);
}

INSTANTIATE_TEST_SUITE_P(Folders, TransferLoopUnnamed,
                         ::testing::Values(UnnamedCase{"LongPrefixTiff",
                                                       "PixelType=gray\n",
                                                       OutputFormat::TIFF,
                                                       Spoilt::LongPrefix,
                                                       "File name too long",
                                                       {1, 2, 3}},
                                           UnnamedCase{"LongPrefixJpegPages",
                                                       "PixelType=rgb\nCompression=jpeg\n",
                                                       OutputFormat::BMP,
                                                       Spoilt::LongPrefix,
                                                       "File name too long",
                                                       {1, 2, 3}},
                                           UnnamedCase{"LongPrefixMappedPage",
                                                       "PixelType=bw\nResolution=600\n",
                                                       OutputFormat::TIFF,
                                                       Spoilt::LongPrefix,
                                                       "File name too long",
                                                       {1, 2, 3}},
                                           UnnamedCase{"LongPrefixMtiff",
                                                       "PixelType=gray\n",
                                                       OutputFormat::MTIFF,
                                                       Spoilt::LongPrefix,
                                                       "File name too long",
                                                       {1}},
                                           UnnamedCase{"LongPrefixMpdf",
                                                       "PixelType=bw\n",
                                                       OutputFormat::MPDF,
                                                       Spoilt::LongPrefix,
                                                       "File name too long",
                                                       {1}},
                                           UnnamedCase{"FolderMissingGif",
                                                       "PixelType=rgb\n",
                                                       OutputFormat::GIF,
                                                       Spoilt::MissingFolder,
                                                       "No such file or directory",
                                                       {1, 2, 3}},
                                           UnnamedCase{"FolderIsAFileMpdf",
                                                       "PixelType=gray\n",
                                                       OutputFormat::MPDF,
                                                       Spoilt::FolderIsAFile,
                                                       "Not a directory",
                                                       {1}},
                                           UnnamedCase{"FolderUnwritablePdf",
                                                       "PixelType=gray\n",
                                                       OutputFormat::PDF,
                                                       Spoilt::UnwritableFolder,
                                                       "Permission denied",
                                                       {1, 2, 3}},
                                           UnnamedCase{"ReadOnlyDiskJpeg",
                                                       "PixelType=gray\n",
                                                       OutputFormat::JPEG,
                                                       Spoilt::ReadOnlyDisk,
                                                       "Read-only file system",
                                                       {1, 2, 3}},
                                           UnnamedCase{"TempFileIsAFolder",
                                                       "PixelType=gray\nResolution=600\n",
                                                       OutputFormat::TIFF,
                                                       Spoilt::TempFileFolder,
                                                       "Is a directory",
                                                       {1, 2, 3}}),
                         [](const ::testing::TestParamInfo<UnnamedCase>& row) {
                             return row.param.name;
                         });

// --- Saving off, earlier files, the mapped page, back-pressure ----------------------------------

TEST_F(TransferLoopTest, WithoutSavingEveryPageIsPreviewedAndNothingWritten) {
    install("Resolution=600\nPixelType=gray\n");
    job.saveToFile = 0;
    scan();
    ASSERT_EQ(view.previews.size(), 3u);
    EXPECT_EQ(view.previews[0].width, 64);
    EXPECT_EQ(view.previews[0].bytes, 64u * 48 + 186);
    EXPECT_TRUE(job.pageRecords.empty());
    EXPECT_TRUE(job.pageQueue.empty());
    EXPECT_TRUE(conversion.converted.empty());
    EXPECT_TRUE(filesIn(output).empty());
}

TEST_F(TransferLoopTest, ASecondRunKeepsEveryFileOfTheFirst) {
    install("PixelType=bw\n");
    scan();
    const std::string firstPage = readFile(output + "/Image_00002.tif");
    // A new run starts with no records and the document counter at 0.
    job.pageRecords.clear();
    job.thumbnailImages.clear();
    std::ofstream(output + "/Image_00005.tif") << "kept";
    install("PixelType=gray\n");
    scan();
    EXPECT_EQ(recordNames(),
              (std::vector<std::string>{"Image_00004.tif", "Image_00006.tif", "Image_00007.tif"}));
    EXPECT_EQ(readFile(output + "/Image_00002.tif"), firstPage);
    EXPECT_EQ(readFile(output + "/Image_00005.tif"), "kept");
}

TEST_F(TransferLoopTest, ADocumentNameOfAnEarlierRunIsPassedOver) {
    install("Pages=1\n");
    std::ofstream(output + "/Image_00001.pdf") << "an earlier document";
    job.outputFormat = OutputFormat::MPDF;
    scan();
    EXPECT_EQ(recordNames(), (std::vector<std::string>{"Image2_00001.pdf in Image_00002.pdf"}));
    EXPECT_EQ(readFile(output + "/Image_00001.pdf"), "an earlier document");
}

TEST_F(TransferLoopTest, AHighResolutionPageGoesThroughTheMappedFileOnTheLoopsThread) {
    install("Resolution=600\nPixelType=bw\nPages=2\n");
    scan();
    ASSERT_EQ(conversion.converted.size(), 2u);
    for (const auto& c : conversion.converted) {
        EXPECT_EQ(c.mapped, 1);
        EXPECT_EQ(c.thread, std::this_thread::get_id());
    }
    const std::string report = commandOutput("tiffinfo '" + output + "/Image_00002.tif' 2>&1");
    EXPECT_NE(report.find("Resolution: 600, 600 pixels/inch"), std::string::npos) << report;
}

// The first conversion holds its run until six pages are queued; the loop must then wait for
// the run to end instead of queuing a seventh.
struct GatedConversion : PassThroughConversion {
    using PassThroughConversion::PassThroughConversion;
    void convertPage(PageJob& page) override {
        if (!opened) {
            std::unique_lock lock(job.queueLock);
            job.workerEvent.wait(lock, [this] { return job.pageQueue.size() >= 6; });
            opened = true;
        }
        PassThroughConversion::convertPage(page);
    }
    bool opened = false;
};

TEST_F(TransferLoopTest, TheLoopWaitsWhenSixPagesAreQueued) {
    install("Pages=10\n");
    GatedConversion gated(job);
    // Queuing notifies no one, so the gate is re-checked on a tick of its own.
    std::atomic<bool> done = false;
    std::thread ticker([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(job.queueLock);
            job.workerEvent.notify_all();
        }
    });
    {
        ConversionWorker gatedWorker(job, gated);
        TransferLoop gatedLoop(job, log, texts, view, gatedWorker, freeSpace, environment);
        CTwainSession session(job, log);
        gatedLoop.attachTo(session);
        ASSERT_EQ(session.openSourceManager(kWindow), 1);
        job.scanRequested = 1;
        ASSERT_EQ(session.startScan(kScanner, -1), 1);
        ASSERT_TRUE(session.waitForEvent(std::chrono::seconds(30)));
        session.processQueuedEvents();
        gatedWorker.waitForPreviousWorker();
        session.closeAll();
    }
    done = true;
    ticker.join();
    ASSERT_EQ(gated.converted.size(), 10u);
    std::size_t most = 0;
    for (std::size_t i = 0; i < gated.converted.size(); ++i) {
        EXPECT_EQ(gated.converted[i].pageNumber, static_cast<std::int32_t>(i + 1));
        most = std::max(most, gated.converted[i].queued);
    }
    EXPECT_EQ(most, 6u);
}

// --- Multi-page documents after a failed page ---------------------------------------------------

struct DocumentCase {
    const char* name;
    OutputFormat format;
    int failedPage; // of four

    friend void PrintTo(const DocumentCase& c, std::ostream* os) {
        test::printRow(os, c.name, "format", c.format, "failedPage", c.failedPage);
    }
};

class TransferLoopDocuments : public TransferLoopTest,
                              public ::testing::WithParamInterface<DocumentCase> {
protected:
    // Pages in the document file, as an outside tool counts them.
    static int pagesIn(const std::string& path, OutputFormat format) {
        if (format == OutputFormat::MPDF) {
            return std::atoi(
                commandOutput("qpdf --show-npages '" + path + "' 2>/dev/null").c_str());
        }
        const std::string report = commandOutput("tiffinfo '" + path + "' 2>/dev/null");
        int pages = 0;
        for (std::size_t at = 0; (at = report.find("TIFF Directory at", at)) != std::string::npos;
             ++at) {
            ++pages;
        }
        return pages;
    }
};

// A page that fails ends the loop's call; the next call starts a new document. Every record
// must name a document that exists and a page it holds, and the documents hold nothing else.
TEST_P(TransferLoopDocuments, EveryRecordNamesTheDocumentAndPageThatHoldIt) {
    const DocumentCase& c = GetParam();
    install("Pages=4\nPixelType=gray\n[Faults]\nFailAt=" + std::to_string(c.failedPage) + ":1\n");
    job.outputFormat = c.format;
    FormatConversion realConversion(job, log, environment, QUILLET_TEST_PROGRAM_FOLDER);
    {
        ConversionWorker realWorker(job, realConversion);
        TransferLoop realLoop(job, log, texts, view, realWorker, freeSpace, environment);
        scanWith(realLoop, realWorker, [&] { realConversion.CompleteJob(); });
    }

    ASSERT_EQ(job.pageRecords.size(), 3u);
    std::map<std::string, std::vector<std::int32_t>> pagesOfDocument;
    for (const PageRecord& r : job.pageRecords) {
        pagesOfDocument[r.documentPath].push_back(r.pageNumber);
    }
    std::set<std::string> documents;
    for (const auto& [document, pages] : pagesOfDocument) {
        documents.insert(document.substr(output.size() + 1));
        std::vector<std::int32_t> expected(pages.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            expected[i] = static_cast<std::int32_t>(i + 1);
        }
        EXPECT_EQ(pages, expected) << document;
        EXPECT_EQ(pagesIn(document, c.format), static_cast<int>(pages.size())) << document;
    }
    // Nothing but the documents the records name is left in the folder.
    EXPECT_EQ(filesIn(output), documents);
    // The label of the first page after the failure names page 1 of the new document.
    if (c.failedPage < 4) {
        const PageRecord& after = job.pageRecords[static_cast<std::size_t>(c.failedPage - 1)];
        const std::string extension = c.format == OutputFormat::MTIFF ? ".tif" : ".pdf";
        EXPECT_EQ(itemLabel(after), "Image_00002(1)" + extension);
    }
}

INSTANTIATE_TEST_SUITE_P(FailedPage, TransferLoopDocuments,
                         ::testing::Values(DocumentCase{"MtiffFirst", OutputFormat::MTIFF, 1},
                                           DocumentCase{"MtiffSecond", OutputFormat::MTIFF, 2},
                                           DocumentCase{"MtiffThird", OutputFormat::MTIFF, 3},
                                           DocumentCase{"MtiffFourth", OutputFormat::MTIFF, 4},
                                           DocumentCase{"MpdfFirst", OutputFormat::MPDF, 1},
                                           DocumentCase{"MpdfSecond", OutputFormat::MPDF, 2},
                                           DocumentCase{"MpdfThird", OutputFormat::MPDF, 3},
                                           DocumentCase{"MpdfFourth", OutputFormat::MPDF, 4}),
                         [](const ::testing::TestParamInfo<DocumentCase>& row) {
                             return row.param.name;
                         });

// --- The scan log ------------------------------------------------------------------------------

TEST_F(TransferLoopTest, TheScanLogHoldsTheTransferLines) {
    install("Pages=2\nPixelType=bw\n[Faults]\nCancelAt=2:1\n");
    log.diagLogEnabled = 1;
    scan();
    const std::string text = readFile(folder.file("vmqt_scan.log"));
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2) {
        const std::string line = text.substr(from, end - from);
        lines.push_back(line.substr(line.find('\t') + 1));
    }
    const auto in = std::find(lines.begin(), lines.end(), "TransferImage: in");
    const auto out = std::find(lines.begin(), lines.end(), "TransferImage: out");
    ASSERT_NE(in, lines.end());
    ASSERT_NE(out, lines.end());
    // Page 1: a strip of 256 bytes, then the last of 128; page 2 cancelled at its first strip,
    // and said so.
    EXPECT_EQ(
        std::vector<std::string>(in, out + 1),
        (std::vector<std::string>{
            "TransferImage: in", "GetImageInfo: 1", "DG_CONTROL, DAT_SETUPMEMXFER: 1",
            "DG_IMAGE, DAT_IMAGEMEMXFER: 0", "Return Code: 6", "DG_CONTROL, DAT_SETUPMEMXFER: 1",
            "DG_IMAGE, DAT_IMAGEMEMXFER: 0", "Return Code: 3",
            "Page 2 was not saved: the source cancelled the page", "TransferImage: out"}));
}

} // namespace
} // namespace quillet
