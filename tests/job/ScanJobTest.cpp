// The scan job end to end: our manager and the virtual scanner in a data-source folder of the
// test's own, the real conversion with the maker's libraries of the program folder, and the
// source's events handed on here as the batch tool does. What is checked is what a program
// driving the job learns from its events and its summary.

#include "job/ScanJob.h"

#include "acquisition/PageRecordText.h"
#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "pipeline/codecs/Image.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "records/PageRecord.h"
#include "records/ScanJobState.h"
#include "support/DrawnPages.h"
#include "support/ScanFolders.h"
#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace quillet {
namespace {

using test::TempFolder;

int window = 0;
const std::string kScanner = "Velmora Job Scanner";

// What the job told its events.
struct RecordingEvents : ScanJobEvents {
    void thumbnailAdded() override { ++thumbnails; }
    void showPreview(const PageJob&) override { ++previews; }
    void refresh() override {}
    void tellUser(const std::string& text, const std::string&) override {
        messages.push_back(text);
    }
    void pageNotSaved(int pageNumber, const std::string& reason) override {
        lost.push_back(std::to_string(pageNumber) + ": " + reason);
    }
    void pageLeftOut(int pageNumber, const std::string& text) override {
        leftOut.push_back(std::to_string(pageNumber) + ": " + text);
    }
    void pageWritten(const PageRecord& record) override {
        std::lock_guard lock(written);
        lines.push_back(informationLine(record));
        writtenFiles.push_back(record.documentPath.empty() ? record.fileName : record.documentPath);
        writtenBlank.push_back(record.blank);
    }
    void batchEnded(const BatchSummary& summary) override { ends.push_back(summary); }

    int thumbnails = 0;
    int previews = 0;
    std::vector<std::string> messages;
    std::vector<std::string> lost;
    std::vector<std::string> leftOut;
    std::mutex written;
    std::vector<std::string> lines;
    std::vector<std::string> writtenFiles;
    std::vector<bool> writtenBlank; // the records' `blank`, by writtenFiles
    std::vector<BatchSummary> ends;
};

class ScanJobTest : public ::testing::Test {
protected:
    ScanJobTest() {
        texts.load(folder.file("no-language-file.ini"));
        folders.startJob(job);
        job.scannerName = kScanner;
    }

    void install(const std::string& settings) {
        std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/scanner.ds",
                                   std::filesystem::copy_options::skip_existing);
        folder.write("sources/scanner.ini", "[Identity]\nProductName=" + kScanner +
                                                "\n[Scan]\nWidth=64\nHeight=48\nResolution=100\n" +
                                                settings);
    }

    // One batch as a program drives the job: start, the events until the source is closed,
    // finish.
    BatchSummary scan(ScanJob::Start expected = ScanJob::Start::Started) {
        EXPECT_EQ(scanJob.session().openSourceManager(&window), 1);
        job.scanRequested = 1;
        const ScanJob::Start started = scanJob.start();
        EXPECT_EQ(started, expected);
        if (started == ScanJob::Start::Started) {
            while (scanJob.session().sourceOpen() != 0 &&
                   scanJob.session().waitForEvent(std::chrono::seconds(30))) {
                scanJob.session().processQueuedEvents();
            }
        }
        return scanJob.finish();
    }

    // The feeder holds `pages`, a sheet each, scanned grey at 300 dpi.
    void installSheets(std::initializer_list<Pix*> pages) {
        folder.makeFolder("sources/sheets");
        int sheet = 0;
        for (Pix* pix : pages) {
            const std::string file =
                folder.file("sources/sheets/" + std::to_string(++sheet) + ".pgm");
            ASSERT_EQ(pixWrite(file.c_str(), pix, IFF_PNM), 0);
        }
        std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/scanner.ds");
        folder.write("sources/scanner.ini", "[Identity]\nProductName=" + kScanner +
                                                "\n[Scan]\nPixelType=gray\nResolution=300\n"
                                                "Images=sheets\n");
    }

    std::string name(const std::string& path) const {
        return std::filesystem::path(path).filename().string();
    }

    TempFolder folder;
    test::ScanFolders folders{folder};
    const std::string& sources = folders.sources;
    const std::string& output = folders.output;
    ScanJobState job;
    DiagLog log{folder.path()};
    LanguageTable texts;
    Environment environment = Environment::isolatedIn(folder.path());
    RecordingEvents events;
    ScanJob scanJob{job, log, texts, environment, QUILLET_TEST_PROGRAM_FOLDER, events};
};

struct BatchCase {
    const char* name;
    const char* settings;
    OutputFormat format;
    int saveToFile;
    std::vector<std::string> written; // the files pageWritten named, in order
    int previews;
    std::size_t files; // the summary's
    std::vector<std::string> lost;

    friend void PrintTo(const BatchCase& c, std::ostream* os) {
        test::printRow(os, c.name, "settings", c.settings, "format", c.format, "saveToFile",
                       c.saveToFile, "written", c.written, "previews", c.previews, "files", c.files,
                       "lost", c.lost);
    }
};

class ScanJobBatches : public ScanJobTest, public ::testing::WithParamInterface<BatchCase> {};

// Every page is told once, as written or as not saved; the batch's end is told once, with the
// same counts as the summary that finish answers afterwards.
TEST_P(ScanJobBatches, TellsEveryPageAndEndsWithTheSummary) {
    const BatchCase& c = GetParam();
    install(c.settings);
    job.outputFormat = c.format;
    job.saveToFile = c.saveToFile;
    const BatchSummary summary = scan();

    std::vector<std::string> written;
    for (const std::string& file : events.writtenFiles) {
        written.push_back(name(file));
        EXPECT_TRUE(isRegularFile(file)) << file;
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(events.previews, c.previews);
    EXPECT_EQ(events.lost, c.lost);
    EXPECT_TRUE(events.messages.empty());

    EXPECT_EQ(summary.pagesWritten, static_cast<int>(c.written.size()));
    EXPECT_EQ(summary.previews, c.previews);
    EXPECT_EQ(summary.pages(), static_cast<int>(c.written.size()) + c.previews);
    EXPECT_EQ(summary.pagesNotSaved, static_cast<int>(c.lost.size()));
    EXPECT_EQ(summary.files, c.files);
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0].pagesWritten, summary.pagesWritten);
    EXPECT_EQ(events.ends[0].files, summary.files);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, ScanJobBatches,
    ::testing::Values(
        BatchCase{"GreyTiffs",
                  "Pages=3\nPixelType=gray\n",
                  OutputFormat::TIFF,
                  1,
                  {"Image_00001.tif", "Image_00002.tif", "Image_00003.tif"},
                  0,
                  3,
                  {}},
        BatchCase{"BilevelMultiPagePdf",
                  "Pages=3\nPixelType=bw\n",
                  OutputFormat::MPDF,
                  1,
                  {"Image_00001.pdf", "Image_00001.pdf", "Image_00001.pdf"},
                  0,
                  1,
                  {}},
        BatchCase{"ColourJpegsWithAFailedPage",
                  "Pages=3\nPixelType=rgb\n[Faults]\nFailAt=2:1\n",
                  OutputFormat::JPEG,
                  1,
                  {"Image_00001.jpg", "Image_00002.jpg"},
                  0,
                  2,
                  {"2: the source failed (condition code 5)"}},
        BatchCase{
            "PreviewsOnly", "Pages=2\nPixelType=gray\n", OutputFormat::JPEG, 0, {}, 2, 0, {}}),
    test::RowName());

// A page of a multi-page document is told with its place in the document, as the list labels
// it.
TEST_F(ScanJobTest, APageOfADocumentIsToldWithItsPlaceInIt) {
    install("Pages=2\nPixelType=gray\n");
    job.outputFormat = OutputFormat::MTIFF;
    scan();
    ASSERT_EQ(events.lines.size(), 2u);
    EXPECT_NE(events.lines[0].find("Image_00001(1).tif"), std::string::npos) << events.lines[0];
    EXPECT_NE(events.lines[1].find("Image_00001(2).tif"), std::string::npos) << events.lines[1];
}

// Compressed pages with saving off cannot be shown: the scan is refused with the text the
// window and the batch tool show, and nothing is written.
TEST_F(ScanJobTest, CompressedPagesWithoutSavingAreRefused) {
    install("Pages=2\nPixelType=gray\nCompression=jpeg\n");
    job.outputFormat = OutputFormat::JPEG;
    job.saveToFile = 0;
    const BatchSummary summary = scan(ScanJob::Start::MustSelectSaveFile);
    EXPECT_EQ(std::string(kMustSelectSaveFile), "Must select save file.");
    EXPECT_EQ(summary.pages(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(output));
}

// A second batch counts from nothing again.
TEST_F(ScanJobTest, EachBatchIsCountedOnItsOwn) {
    install("Pages=2\nPixelType=bw\n");
    job.outputFormat = OutputFormat::TIFF;
    EXPECT_EQ(scan().pagesWritten, 2);
    const BatchSummary second = scan();
    EXPECT_EQ(second.pagesWritten, 2);
    EXPECT_EQ(second.files, 2u);
    EXPECT_EQ(events.ends.size(), 2u);
}

// A feeder batch cleaned as it comes: the blank back of a sheet is left out and named, the
// pages after it take the numbers on without a gap, the pages holding only a signature line or
// a page number are kept, and the page fed upside down is written upright. No page is lost.
TEST_F(ScanJobTest, CleanedBatchLeavesOutTheBlankPageAndTurnsTheUpsideDownOne) {
    using namespace test::drawn;
    const Page upright = letter();
    Page dusty = whitePage();
    addDust(dusty.get());
    Page signature = whitePage();
    write(signature.get(), "Signature ______ Date ______", 300, 2900);
    Page number = whitePage();
    write(number.get(), "4", 1230, 3330);
    const Page upsideDown(pixRotateOrth(upright.get(), 2));
    installSheets({upright.get(), dusty.get(), signature.get(), number.get(), upsideDown.get()});
    job.outputFormat = OutputFormat::TIFF;
    scanJob.setCleanup(CleanupOptions{true, true, true});
    const BatchSummary summary = scan();

    EXPECT_EQ(events.leftOut, std::vector<std::string>{"2: Page 2 is blank: left out"});
    EXPECT_TRUE(events.lost.empty());
    EXPECT_EQ(summary.pagesNotSaved, 0);
    EXPECT_EQ(summary.pagesLeftOut, 1);
    std::vector<std::string> written;
    for (const std::string& file : events.writtenFiles) {
        written.push_back(name(file));
    }
    EXPECT_EQ(written, (std::vector<std::string>{"Image_00001.tif", "Image_00002.tif",
                                                 "Image_00003.tif", "Image_00004.tif"}));
    EXPECT_EQ(job.pageRecords.size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(output + "/Image_00005.tif"));

    Image last;
    ASSERT_EQ(Image::fromFile(output + "/Image_00004.tif", last), ImageStatus::Ok);
    ASSERT_EQ(last.pixelFormat(), PixelFormat::Grey8);
    ASSERT_EQ(last.width(), kA4Width);
    int differing = 0;
    for (int y = 0; y < last.height(); ++y) {
        for (int x = 0; x < last.width(); ++x) {
            l_uint32 value = 0;
            pixGetPixel(upright.get(), x, y, &value);
            differing += last.frame().row(y)[x] != value;
        }
    }
    EXPECT_EQ(differing, 0);
}

// Blank pages kept and marked: the blank back of a sheet is written and numbered like any
// other page, its record (in the job's records and the one pageWritten hands over) says it was
// found blank, and the scan log names it; nothing is left out. With leaving out asked too,
// leaving out wins.
struct MarkCase {
    const char* name;
    bool skipBlank;
    std::vector<std::string> written;
    std::vector<bool> blank;
    std::vector<std::string> leftOut;
    const char* logLine;
};
void PrintTo(const MarkCase& row, std::ostream* os) {
    test::printRow(os, row.name, "skipBlank", row.skipBlank);
}
class ScanJobMarkTest : public ScanJobTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(ScanJobMarkTest, BlankPagesAreKeptAndMarkedUnlessLeftOut) {
    using namespace test::drawn;
    const Page text = letter();
    Page dusty = whitePage();
    addDust(dusty.get());
    installSheets({text.get(), dusty.get(), text.get()});
    log.diagLogEnabled = 1;
    job.outputFormat = OutputFormat::TIFF;
    CleanupOptions options;
    options.skipBlank = GetParam().skipBlank;
    options.markBlank = true;
    scanJob.setCleanup(options);
    const BatchSummary summary = scan();

    std::vector<std::string> written;
    for (const std::string& file : events.writtenFiles) {
        written.push_back(name(file));
    }
    EXPECT_EQ(written, GetParam().written);
    EXPECT_EQ(events.writtenBlank, GetParam().blank);
    std::vector<bool> recorded;
    for (const PageRecord& record : job.pageRecords) {
        recorded.push_back(record.blank);
    }
    EXPECT_EQ(recorded, GetParam().blank);
    EXPECT_EQ(events.leftOut, GetParam().leftOut);
    EXPECT_EQ(summary.pagesLeftOut, static_cast<int>(GetParam().leftOut.size()));
    EXPECT_TRUE(events.lost.empty());
    const std::string scanLog = test::readFile(folder.file("vmqt_scan.log"));
    EXPECT_NE(scanLog.find(std::string("\t") + GetParam().logLine + "\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Batches, ScanJobMarkTest,
                         ::testing::Values(MarkCase{"Marked",
                                                    false,
                                                    {"Image_00001.tif", "Image_00002.tif",
                                                     "Image_00003.tif"},
                                                    {false, true, false},
                                                    {},
                                                    "Page 2 is blank: kept and marked"},
                                           MarkCase{"LeftOutWins",
                                                    true,
                                                    {"Image_00001.tif", "Image_00002.tif"},
                                                    {false, false},
                                                    {"2: Page 2 is blank: left out"},
                                                    "Page 2 is blank: left out"}),
                         test::RowName());

// With the clean-up off nothing is left out: the dusty page is written like any other.
TEST_F(ScanJobTest, WithoutTheCleanupTheBlankPageIsWritten) {
    using namespace test::drawn;
    folder.makeFolder("sources/sheets");
    Page dusty = whitePage();
    addDust(dusty.get());
    ASSERT_EQ(pixWrite(folder.file("sources/sheets/1.pgm").c_str(), dusty.get(), IFF_PNM), 0);
    std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/scanner.ds");
    folder.write("sources/scanner.ini", "[Identity]\nProductName=" + kScanner +
                                            "\n[Scan]\nPixelType=gray\nImages=sheets\n");
    job.outputFormat = OutputFormat::TIFF;
    scanJob.setCleanup(CleanupOptions{true, false, false});
    scanJob.setCleanup(CleanupOptions{});
    EXPECT_EQ(scan().pagesWritten, 1);
    EXPECT_TRUE(events.leftOut.empty());
}

} // namespace
} // namespace quillet
