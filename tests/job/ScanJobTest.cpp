// The scan job end to end: our manager and the virtual scanner in a data-source folder of the
// test's own, the real conversion with the maker's libraries of the program folder, and the
// source's events handed on here as the batch tool does. What is checked is what a program
// driving the job learns from its events and its summary.

#include "job/ScanJob.h"

#include "acquisition/PageRecordText.h"
#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "pipeline/codecs/Image.h"
#include "pipeline/codecs/Thumbnail.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "records/PageRecord.h"
#include "records/ScanJobState.h"
#include "support/Command.h"
#include "support/DrawnPages.h"
#include "support/ScanFolders.h"
#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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
    void pageTurned(std::size_t record, const ImageFrame& thumbnail) override {
        turnedRecords.push_back(record);
        ImageFrame copy;
        thumbnail.copyTo(copy);
        turnedThumbnails.push_back(std::move(copy));
    }
    void pageWritten(const PageRecord& record) override {
        std::lock_guard lock(written);
        writtenSizes.push_back(std::to_string(record.width) + " x " +
                               std::to_string(record.height));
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
    std::vector<std::string> writtenSizes; // "width x height" of each pageWritten record
    std::vector<std::size_t> turnedRecords;
    std::vector<ImageFrame> turnedThumbnails;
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

    // The virtual scanner feeding `sheets` (one file each, of the sheet's depth) with `scan`
    // keys; grey unless they say otherwise.
    void installSheets(const std::vector<Pix*>& sheets, const std::string& scan) {
        folder.makeFolder("sources/sheets");
        int sheet = 0;
        for (Pix* pix : sheets) {
            const std::string file =
                folder.file("sources/sheets/" + std::to_string(++sheet) + ".pnm");
            ASSERT_EQ(pixWrite(file.c_str(), pix, IFF_PNM), 0);
        }
        std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/scanner.ds");
        const std::string grey =
            scan.find("PixelType=") == std::string::npos ? "PixelType=gray\n" : "";
        folder.write("sources/scanner.ini", "[Identity]\nProductName=" + kScanner + "\n[Scan]\n" +
                                                grey + "Images=sheets\n" + scan);
    }

    // The scanner made to feed `pages` (grey, 300 dpi) as its sheets, in their order.
    void feed(std::initializer_list<Pix*> pages) {
        installSheets(std::vector<Pix*>(pages), "Resolution=300\n");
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
    feed({upright.get(), dusty.get(), signature.get(), number.get(), upsideDown.get()});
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

struct BorderlineCase {
    const char* name;
    bool ocr;
    std::vector<std::string> leftOut;
    std::vector<std::string> written;

    friend void PrintTo(const BorderlineCase& c, std::ostream* os) {
        test::printRow(os, c.name, "ocr", c.ocr, "leftOut", c.leftOut, "written", c.written);
    }
};

class BorderlinePages : public ScanJobTest, public ::testing::WithParamInterface<BorderlineCase> {};

// A page of nothing but smudges is kept without OCR, as any ink keeps a page; with OCR on it
// is read, no word is found (a character made of a smudge is none), and it is left out before
// it is named, so the pages after it take the numbers on. The page holding a word stamped among
// smudges is read too and kept; the pages holding only a signature line, a page number or one line
// of text are kept whatever is read on them (a signature line has no words).
TEST_P(BorderlinePages, AreSettledByTheWordsReadOnThem) {
    using namespace test::drawn;
    const BorderlineCase& c = GetParam();
    Page signature = whitePage();
    write(signature.get(), "Signature ______ Date ______", 300, 2900);
    Page smudges = whitePage();
    addDust(smudges.get());
    addSmudges(smudges.get());
    Page number = whitePage();
    addDust(number.get());
    write(number.get(), "4", 1230, 3330);
    Page stamped = whitePage();
    addSmudges(stamped.get());
    stamp(stamped.get(), "PAID", 1100, 1700);
    Page line = whitePage();
    write(line.get(), kText[0], 300, 600);
    // Smudges of which tesseract makes a character ("&", at a confidence of 84): no word.
    Page smudged = whitePage();
    addSmudges(smudged.get(), 11);
    feed({signature.get(), smudges.get(), number.get(), stamped.get(), smudged.get(), line.get()});
    job.outputFormat = OutputFormat::PDF;
    scanJob.setCleanup(CleanupOptions{true, false, false});
    if (c.ocr) {
        OcrOptions ocr;
        ocr.ocrLanguages = "eng";
        ocr.workers = 1;
        scanJob.setOcrOptions(ocr);
    }
    const BatchSummary summary = scan();

    EXPECT_EQ(events.leftOut, c.leftOut);
    EXPECT_TRUE(events.lost.empty());
    EXPECT_TRUE(events.messages.empty());
    EXPECT_EQ(summary.pagesLeftOut, static_cast<int>(c.leftOut.size()));
    std::vector<std::string> written;
    for (const std::string& file : events.writtenFiles) {
        written.push_back(name(file));
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(job.pageRecords.size(), c.written.size());
    if (c.ocr) {
        // The stamped page is the third file, and its word is in its text.
        const std::string text =
            test::commandOutput("pdftotext '" + output + "/Image_00003.pdf' -");
        EXPECT_NE(text.find("PAID"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Batches, BorderlinePages,
                         ::testing::Values(BorderlineCase{"WithOcr",
                                                          true,
                                                          {"2: Page 2 is blank: left out",
                                                           "5: Page 5 is blank: left out"},
                                                          {"Image_00001.pdf", "Image_00002.pdf",
                                                           "Image_00003.pdf", "Image_00004.pdf"}},
                                           BorderlineCase{"WithoutOcr",
                                                          false,
                                                          {},
                                                          {"Image_00001.pdf", "Image_00002.pdf",
                                                           "Image_00003.pdf", "Image_00004.pdf",
                                                           "Image_00005.pdf", "Image_00006.pdf"}}),
                         test::RowName());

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
    feed({text.get(), dusty.get(), text.get()});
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
    Page dusty = whitePage();
    addDust(dusty.get());
    installSheets({dusty.get()}, "");
    job.outputFormat = OutputFormat::TIFF;
    scanJob.setCleanup(CleanupOptions{true, false, false});
    scanJob.setCleanup(CleanupOptions{});
    EXPECT_EQ(scan().pagesWritten, 1);
    EXPECT_TRUE(events.leftOut.empty());
}

// A page of the drawn letter as the scanner gives it at 600 dpi: a part of it three and a
// half inches wide, at twice the size, so that the transfer takes it through the mapped
// temporary file while the test stays small.
test::drawn::Page narrowLetter() {
    const test::drawn::Page whole = test::drawn::letter();
    Box* part = boxCreate(250, 150, 1050, 1600);
    const test::drawn::Page cut(pixClipRectangle(whole.get(), part, nullptr));
    boxDestroy(&part);
    return test::drawn::Page(pixScale(cut.get(), 2.0f, 2.0f));
}

// The size of the first page of `file` as a reader shows it, in pixels at `dpi`: identify's
// for an image, pdfinfo's page size turned by the page's /Rotate for a PDF.
std::string shownSize(const std::string& file, int dpi) {
    if (file.ends_with(".pdf")) {
        const std::string info = test::commandOutput("pdfinfo '" + file + "' 2>&1");
        double width = 0;
        double height = 0;
        int rotation = 0;
        const std::size_t size = info.find("Page size:");
        const std::size_t rot = info.find("Page rot:");
        if (size == std::string::npos || rot == std::string::npos ||
            std::sscanf(info.c_str() + size, "Page size: %lf x %lf", &width, &height) != 2 ||
            std::sscanf(info.c_str() + rot, "Page rot: %d", &rotation) != 1) {
            return info;
        }
        if (rotation % 180 == 90) {
            std::swap(width, height);
        }
        return std::to_string(std::lround(width * dpi / 72)) + " x " +
               std::to_string(std::lround(height * dpi / 72));
    }
    return test::commandOutput("/usr/bin/identify -format '%w x %h' '" + file + "' 2>&1");
}

struct TurnedSizeCase {
    const char* name;
    const char* scan; // the source's [Scan] keys besides the pages
    int dpi;
    bool narrow; // the narrow page at 600 dpi, else the A4 letter
    OutputFormat format;
    const char* file; // what the page is written to

    friend void PrintTo(const TurnedSizeCase& c, std::ostream* os) {
        test::printRow(os, c.name, "scan", c.scan, "dpi", c.dpi, "narrow", c.narrow, "format",
                       c.format, "file", c.file);
    }
};

class TurnedPageSizes : public ScanJobTest, public ::testing::WithParamInterface<TurnedSizeCase> {};

// A page fed sideways is written upright, with its sides swapped: the file, the page's record
// (the list's information line, and the byte count of its rows as written, which the turn
// changes for bilevel rows) and what the job tells its events all have the size of the page as
// written, and the list's thumbnail is made anew from the upright page.
TEST_P(TurnedPageSizes, AreTheSizeOfThePageAsWritten) {
    const TurnedSizeCase& c = GetParam();
    const bool bilevel = std::string(c.scan).find("PixelType=bw") != std::string::npos;
    const test::drawn::Page drawn = c.narrow ? narrowLetter() : test::drawn::letter();
    const test::drawn::Page upright(bilevel ? pixThresholdToBinary(drawn.get(), 128)
                                            : pixClone(drawn.get()));
    const test::drawn::Page sideways(pixRotateOrth(upright.get(), 1));
    installSheets({sideways.get()},
                  c.scan + std::string("Resolution=") + std::to_string(c.dpi) + "\n");
    job.outputFormat = c.format;
    log.diagLogEnabled = 1;
    scanJob.setCleanup(CleanupOptions{false, false, true});
    scan();

    const std::string size = std::to_string(pixGetWidth(upright.get())) + " x " +
                             std::to_string(pixGetHeight(upright.get()));
    EXPECT_EQ(shownSize(output + "/" + c.file, c.dpi), size);
    ASSERT_EQ(job.pageRecords.size(), 1u);
    const PageRecord& record = job.pageRecords[0];
    EXPECT_EQ(std::to_string(record.width) + " x " + std::to_string(record.height), size);
    if (std::string(c.scan).find("Compression=") == std::string::npos) {
        const std::size_t rowBytes =
            bilevel ? (static_cast<std::size_t>(record.width) + 7) / 8 : record.width;
        EXPECT_EQ(record.imageByteCount, rowBytes * static_cast<std::size_t>(record.height));
    }
    EXPECT_EQ(events.writtenSizes, std::vector<std::string>{size});
    EXPECT_EQ(events.turnedRecords, std::vector<std::size_t>{0});
    ASSERT_EQ(events.turnedThumbnails.size(), 1u);
    const ImageFrame& thumbnail = events.turnedThumbnails[0];
    ASSERT_EQ(thumbnail.width(), kThumbnailSize);
    const auto pixel = [&](int x, int y) {
        return reinterpret_cast<const std::uint32_t*>(thumbnail.row(y))[x];
    };
    // Upright, the page stands in the middle of the square, grey beside it, white at the top.
    EXPECT_EQ(pixel(0, kThumbnailSize / 2), kThumbnailBackground);
    EXPECT_NE(pixel(kThumbnailSize / 2, 0), kThumbnailBackground);
    const std::string conversionLog = test::readFile(folder.file(DiagLog::kConversionLog));
    EXPECT_NE(conversionLog.find("Page 1 turned upright by 270 degrees"), std::string::npos)
        << conversionLog;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, TurnedPageSizes,
    ::testing::Values(
        TurnedSizeCase{"GreyTiff", "", 300, false, OutputFormat::TIFF, "Image_00001.tif"},
        TurnedSizeCase{"Jpeg", "Compression=jpeg\n", 300, false, OutputFormat::JPEG,
                       "Image_00001.jpg"},
        TurnedSizeCase{"JpegInItsPdfPage", "Compression=jpeg\n", 300, false, OutputFormat::MPDF,
                       "Image_00001.pdf"},
        TurnedSizeCase{"MappedAt600Dpi", "", 600, true, OutputFormat::TIFF, "Image_00001.tif"},
        TurnedSizeCase{"MappedAt600DpiToJpeg", "", 600, true, OutputFormat::JPEG,
                       "Image_00001.jpg"},
        TurnedSizeCase{"BilevelTiff", "PixelType=bw\n", 300, false, OutputFormat::TIFF,
                       "Image_00001.tif"},
        TurnedSizeCase{"BilevelMappedAt600Dpi", "PixelType=bw\n", 600, true, OutputFormat::TIFF,
                       "Image_00001.tif"}),
    test::RowName());

// The slope in degrees of the drawn rule of the narrow letter in the grey `page`, measured from
// the middle row of its ink in two columns far apart, and the row it crosses the middle at
// (rows 340 to 700 hold the rule and nothing else, upright or 3.5 degrees askew).
struct Rule {
    double degrees = 0;
    double row = 0;
};
Rule ruleOf(Pix* page) {
    const auto centre = [&](int x) {
        double sum = 0;
        int count = 0;
        for (int y = 340; y < 700 && y < pixGetHeight(page); ++y) {
            l_uint32 value = 255;
            pixGetPixel(page, x, y, &value);
            if (value < 128) {
                sum += y;
                ++count;
            }
        }
        return count > 0 ? sum / count : -1.0;
    };
    const int a = 200;
    const int b = 1900;
    return {std::atan2(centre(b) - centre(a), b - a) * 180.0 / 3.14159265358979,
            (centre(a) + centre(b)) / 2};
}

struct MappedCase {
    const char* name;
    const char* pixelType;
    int depth;    // leptonica's depth of the written page
    int fedTurns; // clockwise quarter turns of the page as fed

    friend void PrintTo(const MappedCase& c, std::ostream* os) {
        test::printRow(os, c.name, "pixelType", c.pixelType, "depth", c.depth, "fedTurns",
                       c.fedTurns);
    }
};

class MappedPages : public ScanJobTest, public ::testing::WithParamInterface<MappedCase> {};

// A page at 600 dpi goes through the mapped temporary file; fed upside down or sideways and
// 3.5 degrees askew it comes out upright and straight all the same, in its own size and depth:
// its rule back at the top (the rows it was drawn at), level within 0.3 degrees. The file
// "~tmp.tif" and the scratch files are gone afterwards.
TEST_P(MappedPages, AreTurnedUprightAndStraightened) {
    const MappedCase& c = GetParam();
    const test::drawn::Page upright = narrowLetter();
    const test::drawn::Page askew(pixRotate(upright.get(), 3.5f * 3.14159265f / 180.0f,
                                            L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, 0, 0));
    ASSERT_GT(std::fabs(ruleOf(askew.get()).degrees), 3.0) << "the measure sees the drawn skew";
    const test::drawn::Page fedGrey(pixRotateOrth(askew.get(), c.fedTurns));
    const test::drawn::Page fed(c.depth == 1    ? pixThresholdToBinary(fedGrey.get(), 128)
                                : c.depth == 32 ? pixConvertTo32(fedGrey.get())
                                                : pixClone(fedGrey.get()));
    installSheets({fed.get()}, "Resolution=600\nPixelType=" + std::string(c.pixelType) + "\n");
    log.diagLogEnabled = 1;
    scanJob.setCleanup(CleanupOptions{false, true, true});
    EXPECT_EQ(scan().pagesWritten, 1);

    const std::string conversionLog = test::readFile(folder.file(DiagLog::kConversionLog));
    EXPECT_EQ(conversionLog.find("temporary file"), std::string::npos) << conversionLog;
    const std::string turned =
        "Page 1 turned upright by " + std::to_string((4 - c.fedTurns) % 4 * 90) + " degrees";
    EXPECT_NE(conversionLog.find(turned), std::string::npos) << conversionLog;
    EXPECT_NE(conversionLog.find("Page 1 straightened by"), std::string::npos) << conversionLog;
    const test::drawn::Page written(pixRead((output + "/Image_00001.tif").c_str()));
    ASSERT_TRUE(written);
    EXPECT_EQ(pixGetDepth(written.get()), c.depth);
    EXPECT_EQ(pixGetWidth(written.get()), pixGetWidth(upright.get()));
    EXPECT_EQ(pixGetHeight(written.get()), pixGetHeight(upright.get()));
    const test::drawn::Page grey(pixConvertTo8(written.get(), 0));
    const Rule rule = ruleOf(grey.get());
    EXPECT_LT(std::fabs(rule.degrees), 0.3);
    EXPECT_NEAR(rule.row, 508, 8) << "the rule is drawn at rows 500 to 516";
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(output)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"Image_00001.tif"});
}

INSTANTIATE_TEST_SUITE_P(Pages, MappedPages,
                         ::testing::Values(MappedCase{"GreyUpsideDown", "gray", 8, 2},
                                           MappedCase{"BilevelUpsideDown", "bw", 1, 2},
                                           MappedCase{"BilevelSideways", "bw", 1, 1},
                                           MappedCase{"ColourSideways", "rgb", 32, 3}),
                         test::RowName());

} // namespace
} // namespace quillet
