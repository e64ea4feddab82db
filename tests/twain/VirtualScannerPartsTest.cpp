// The virtual scanner's parts on their own: fault lists, strips, the feeder's count, the
// configuration, page files, synthesised pages and the two encoders.

#include "twain/VirtualScannerPages.h"

#include "support/TempFolder.h"
#include "support/TestRows.h"
#include "twain/sources/virtual/FaultSchedule.h"
#include "twain/sources/virtual/Feeder.h"
#include "twain/sources/virtual/PageEncoders.h"
#include "twain/sources/virtual/PageFiles.h"
#include "twain/sources/virtual/PageSynthesis.h"
#include "twain/sources/virtual/ScannerSettings.h"
#include "twain/sources/virtual/StripCutter.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillet::virtualscanner {
namespace {

using test::TempFolder;

// --- Fault lists -------------------------------------------------------------------------------

struct StripListCase {
    // Becomes part of the test's name, so it must be unique in the suite and made of letters,
    // digits and underscores.
    const char* name;
    const char* text;
    std::uint32_t page, strip;
    bool strikes;

    // GoogleTest finds this by argument-dependent lookup and prints the row with it when a case
    // fails; without it the struct would appear as raw bytes.
    friend void PrintTo(const StripListCase& c, std::ostream* os) {
        test::printRow(os, c.name, "text", c.text, "page", c.page, "strip", c.strip, "strikes",
                       c.strikes);
    }
};

class StripListTest : public ::testing::TestWithParam<StripListCase> {};

TEST_P(StripListTest, StrikesWhereListed) {
    const auto& c = GetParam();
    EXPECT_EQ(StripList::parse(c.text).contains(c.page, c.strip), c.strikes);
}

// Entries are page:strip, with commas, semicolons and blanks allowed around them. A bad entry is
// dropped by itself: in "x:1, 3:1" the second pair still counts. "-1:2" must not pass as 1:2, and
// the "2:" case asks for strip 0 to show that a missing number is not read as zero.
INSTANTIATE_TEST_SUITE_P(
    Lists, StripListTest,
    ::testing::Values(StripListCase{"single", "2:3", 2, 3, true},
                      StripListCase{"otherStripOfPage", "2:3", 2, 2, false},
                      StripListCase{"commaList", "1:1,2:5", 2, 5, true},
                      StripListCase{"blanksAndSemicolons", " 1:1 ;  4:2 ", 4, 2, true},
                      StripListCase{"zeroIgnored", "0:1", 0, 1, false},
                      StripListCase{"pageOnlyIgnored", "3", 3, 1, false},
                      StripListCase{"textIgnoredRestKept", "x:1, 3:1", 3, 1, true},
                      StripListCase{"signIgnored", "-1:2", 1, 2, false},
                      StripListCase{"beyondRangeIgnored", "70000:1", 70000, 1, false},
                      StripListCase{"missingStrip", "2:", 2, 0, false},
                      StripListCase{"empty", "", 1, 1, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PageListTest, ReadsPagesAndIgnoresTheRest) {
    // The list mixes the separators with three entries to be dropped: a word, page 0 and a
    // page:strip pair. 65535 is a page that must still be accepted.
    const PageList list = PageList::parse("2, 5;x 0 7:1 65535");
    EXPECT_TRUE(list.contains(2));
    EXPECT_TRUE(list.contains(5));
    EXPECT_TRUE(list.contains(65535));
    EXPECT_FALSE(list.contains(0));
    // The pair 7:1 belongs to a strip list; its page number must not be taken alone.
    EXPECT_FALSE(list.contains(7));
    EXPECT_TRUE(PageList::parse("").empty());
}

// --- Strips ------------------------------------------------------------------------------------

struct StripCase {
    const char* name;
    // bytesPerRow is 0 for compressed data, which has no rows to respect and may be cut at any
    // byte. preferred is the strip size the cutter aims at; buffer is what the caller offers on
    // each call.
    std::size_t total, bytesPerRow, preferred, buffer;
    std::vector<std::size_t> sizes; // of each strip; the last one ends the page

    friend void PrintTo(const StripCase& c, std::ostream* os) {
        test::printRow(os, c.name, "total", c.total, "bytesPerRow", c.bytesPerRow, "preferred",
                       c.preferred, "buffer", c.buffer, "sizes", c.sizes);
    }
};

class StripCutterTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripCutterTest, CutsTheExpectedStrips) {
    const auto& c = GetParam();
    StripCutter cutter(c.total, c.bytesPerRow, c.preferred);
    std::vector<std::size_t> sizes;
    std::size_t offset = 0;
    // next gives nothing both at the end of the page and when the buffer cannot hold one row, so a
    // refused buffer ends the loop with no sizes collected.
    while (auto strip = cutter.next(c.buffer)) {
        // Strips follow one another without gap or overlap, each starting where the last one
        // ended.
        EXPECT_EQ(strip->offset, offset);
        offset += strip->bytes;
        sizes.push_back(strip->bytes);
        // last must be set on the final strip and on no earlier one, in step with finished.
        EXPECT_EQ(strip->last, cutter.finished());
        // Uncompressed strips hold whole rows, so bytes and rows must agree; compressed pieces
        // have no such relation to check.
        if (c.bytesPerRow) {
            EXPECT_EQ(strip->bytes, strip->rows * c.bytesPerRow);
        }
    }
    EXPECT_EQ(sizes, c.sizes);
}

// A strip is the largest whole number of rows within both preferred and buffer. With 30 bytes a
// row and 100 preferred that is 90: 3000 bytes make 33 strips of 90 and one of 30. With a buffer
// of 70 it is 60. A preferred size below one row still gives one row if the buffer holds it, while
// a buffer of 29 gives nothing. Compressed data is cut at the smaller of the two sizes, and an
// exact fit adds no empty strip at the end.
INSTANTIATE_TEST_SUITE_P(
    Pages, StripCutterTest,
    ::testing::Values(
        StripCase{"wholeRowsOfPreferred", 100 * 30, 30, 100, 1000, {90, 90, 90, 90, 90, 90, 90,
                                                                    90, 90, 90, 90, 90, 90, 90,
                                                                    90, 90, 90, 90, 90, 90, 90,
                                                                    90, 90, 90, 90, 90, 90, 90,
                                                                    90, 90, 90, 90, 90, 30}},
        StripCase{"smallerBufferGetsWhatFits", 300, 30, 200, 70, {60, 60, 60, 60, 60}},
        StripCase{"preferredBelowOneRowStillOneRow", 90, 30, 10, 30, {30, 30, 30}},
        StripCase{"bufferBelowOneRowRefused", 90, 30, 100, 29, {}},
        StripCase{"compressedPieces", 250, 0, 100, 100, {100, 100, 50}},
        StripCase{"compressedSmallBuffer", 250, 0, 100, 60, {60, 60, 60, 60, 10}},
        StripCase{"exactFit", 200, 0, 100, 100, {100, 100}}),
    [](const auto& row) { return std::string(row.param.name); });

// --- Feeder ------------------------------------------------------------------------------------

TEST(FeederTest, CountsPagesAsAFeeder) {
    struct Case {
        const char* name;
        std::uint32_t sheets;
        // The most pages the batch may deliver; -1 sets no limit.
        int transferCount;
        std::vector<char> steps; // e = end page, s = stop feeder, r = reset
        // One entry for each step, so both lists must have the same length.
        std::vector<int> pendingAfterEach;
        // Counts sheets still to be fed, without those delivered or ejected.
        std::uint32_t sheetsLeftAfter;
    };
    // With five sheets, stop leaves only the ready one pending; ending that page takes it and four
    // remain. Reset drops the ready sheet too: one page ended and one ejected leave three. A limit
    // of 2 on three sheets runs out with one sheet left. Ending a page on an empty feeder must not
    // take the count below zero.
    const Case cases[] = {
        {"allPages", 3, -1, {'e', 'e', 'e'}, {2, 1, 0}, 0},
        {"countLimits", 3, 2, {'e', 'e'}, {1, 0}, 1},
        {"stopKeepsReadySheet", 5, -1, {'s', 'e'}, {1, 0}, 4},
        {"resetEjectsReadySheet", 5, -1, {'e', 'r'}, {4, 0}, 3},
        {"emptyFeeder", 0, -1, {'e'}, {0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feeder;
        feeder.load(c.sheets);
        // The batch starts after loading, since what is pending depends on both the sheets and the
        // limit.
        feeder.startBatch(c.transferCount);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i] == 'e') {
                feeder.endPage();
            } else if (c.steps[i] == 's') {
                feeder.stop();
            } else {
                feeder.reset();
            }
            // Checked after each step and not just at the end, so a count that goes wrong on the
            // way and recovers still shows.
            EXPECT_EQ(feeder.pending(), c.pendingAfterEach[i]) << "after step " << i;
        }
        EXPECT_EQ(feeder.sheetsLeft(), c.sheetsLeftAfter);
    }
}

// Sheet numbers run on through a load while the page count starts again with each batch. A batch
// limited to one page takes sheet 1 of 3; the next, without a limit, begins at sheet 2 with two
// pages pending and none delivered.
TEST(FeederTest, NextBatchGoesOnWithTheSheetsLeft) {
    Feeder feeder;
    feeder.load(3);
    feeder.startBatch(1);
    EXPECT_EQ(feeder.readySheet(), 1u);
    feeder.endPage();
    EXPECT_EQ(feeder.pending(), 0);
    feeder.startBatch(-1);
    EXPECT_EQ(feeder.readySheet(), 2u);
    EXPECT_EQ(feeder.pagesIntoBatch(), 0u);
    EXPECT_EQ(feeder.pending(), 2);
}

// --- Configuration -----------------------------------------------------------------------------

TEST(ScannerSettingsTest, DefaultsWithoutAFile) {
    TempFolder folder;
    // A missing file is no error: load gives a complete set of defaults.
    const ScannerSettings s = ScannerSettings::load(folder.file("missing.ini"));
    EXPECT_EQ(s.manufacturer, "Velmora");
    EXPECT_EQ(s.productName, "Velmora VS-1000 Virtual");
    EXPECT_EQ(s.pages, 3u);
    EXPECT_EQ(s.resolution, 300u);
    EXPECT_EQ(s.preferredBuffer, 65536u);
    EXPECT_EQ(s.pattern, PagePattern::Text);
    EXPECT_EQ(s.compression, PageCompression::None);
    EXPECT_EQ(s.pagesPerMinute, 0u);
    EXPECT_TRUE(s.imagesFolder.empty());
    // Millimetres to pixels, rounded to the nearest: 210 * 300 / 25.4 = 2480.3 gives 2480 and 297
    // * 300 / 25.4 = 3507.9 gives 3508. Cutting off the fraction would give 3507 for the height.
    EXPECT_EQ(a4Pixels(210, 300), 2480u);
    EXPECT_EQ(a4Pixels(297, 300), 3508u);
}

TEST(ScannerSettingsTest, ReadsEveryKey) {
    TempFolder folder;
    // Section names and words come in mixed case on purpose, as in [SCAN], RGB and jpeg, to show
    // that case does not matter. One value is in quotes, one contains a blank, and two numbers lie
    // outside their range.
    const std::string ini = folder.write("scanner.ini", R"([identity]
Manufacturer=VELMORA
ProductFamily=Fam
ProductName="VS-2 Test"
Version=2.5 beta
[SCAN]
Pages=0
PixelType=RGB
Compression=jpeg
Resolution=99999
Width=640
Height=0
Pattern=photo
Images=pages
PreferredBuffer=12
PagesPerMinute=30
[Faults]
CancelAt=1:2
FailAt=2:1
EmptyStripAt=3:3
OversizedStripAt=1:1
ImageInfoFailsAt=4
JamAt=5
XferCountCheckStatus=yes
CompressionUnknown=1
)");
    const ScannerSettings s = ScannerSettings::load(ini);
    EXPECT_EQ(s.manufacturer, "VELMORA");
    EXPECT_EQ(s.productFamily, "Fam");
    // The quotes around the value are removed and the blank inside is kept.
    EXPECT_EQ(s.productName, "VS-2 Test");
    EXPECT_EQ(s.version, "2.5 beta");
    EXPECT_EQ(s.pages, 0u);
    // Pages=0 is a valid setting for an empty feeder, so a flag besides the number records that
    // the file gave it.
    EXPECT_TRUE(s.pagesGiven);
    EXPECT_EQ(s.pixelKind, PixelKind::Rgb);
    EXPECT_EQ(s.compression, PageCompression::Jpeg);
    EXPECT_EQ(s.resolution, 1200u); // brought into range
    EXPECT_EQ(s.width, 640u);
    EXPECT_EQ(s.height, 0u); // 0 = A4
    EXPECT_EQ(s.pattern, PagePattern::Photo);
    EXPECT_EQ(s.imagesFolder, folder.path() + "/pages"); // beside the INI
    // 12 is raised to the lower limit, just as the resolution above is lowered to the upper one.
    EXPECT_EQ(s.preferredBuffer, 256u);
    EXPECT_EQ(s.pagesPerMinute, 30u);
    EXPECT_TRUE(s.cancelAt.contains(1, 2));
    EXPECT_TRUE(s.failAt.contains(2, 1));
    EXPECT_TRUE(s.emptyStripAt.contains(3, 3));
    EXPECT_TRUE(s.oversizedStripAt.contains(1, 1));
    EXPECT_TRUE(s.imageInfoFailsAt.contains(4));
    EXPECT_TRUE(s.jamAt.contains(5));
    // Switches accept a word as well as a digit: this one was set with yes, the next with 1.
    EXPECT_TRUE(s.xferCountCheckStatus);
    EXPECT_TRUE(s.compressionUnknown);
}

// An unknown word does not make loading fail and affects its own key alone; the three settings end
// as if the file had not named them.
TEST(ScannerSettingsTest, WordsNotUnderstoodKeepTheDefault) {
    TempFolder folder;
    const std::string ini =
        folder.write("s.ini", "[Scan]\nPixelType=purple\nCompression=zip\nPattern=?\n");
    const ScannerSettings s = ScannerSettings::load(ini);
    EXPECT_EQ(s.pixelKind, PixelKind::Bw);
    EXPECT_EQ(s.compression, PageCompression::None);
    EXPECT_EQ(s.pattern, PagePattern::Text);
}

TEST(ScannerSettingsTest, ConfigurationBesideTheDataSource) {
    EXPECT_EQ(configurationPathFor("/opt/twain/velmora-virtual.ds"),
              "/opt/twain/velmora-virtual.ini");
    // The extension is matched without regard to case.
    EXPECT_EQ(configurationPathFor("/a/foo.DS"), "/a/foo.ini");
    // Only an ending .ds is replaced. Any other name keeps all of it and gets .ini added.
    EXPECT_EQ(configurationPathFor("/a/foo.ds.bak"), "/a/foo.ds.bak.ini");
    EXPECT_EQ(configurationPathFor("relative/foo.ds"), "relative/foo.ini");
}

// --- Page files --------------------------------------------------------------------------------

TEST(PageFilesTest, ListsPageFilesInNameOrder) {
    TempFolder folder;
    // Written out of order, with extensions in both cases and one that is not a page format.
    for (const char* name : {"b.pgm", "A.TIF", "c.txt", "a.ppm", "d.tiff", "e.pbm", "f.pnm"}) {
        // The content is no valid page in any format, so the listing has to go by name and not
        // open the files to decide.
        folder.write(name, "x");
    }
    folder.makeFolder("z.pnm"); // a folder, not a page
    std::vector<std::string> names;
    for (const auto& path : listPageFiles(folder.path())) {
        // Cuts off the folder and the slash after it, as the temporary path differs from run to
        // run.
        names.push_back(path.substr(folder.path().size() + 1));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"A.TIF", "a.ppm", "b.pgm", "d.tiff", "e.pbm", "f.pnm"}));
    // A folder that does not exist gives an empty list and not an error.
    EXPECT_TRUE(listPageFiles(folder.file("none")).empty());
}

TEST(PageFilesTest, BinaryPnmReadsBackExactly) {
    TempFolder folder;
    for (const PixelKind kind : {PixelKind::Bw, PixelKind::Gray, PixelKind::Rgb}) {
        // Width 203 needs 26 bytes for a bilevel row, with 3 pixels in the last, so the reader's
        // handling of a partly used byte is covered.
        PageImage page = test::testPage(kind, 203, 61);
        // Whole buffers are compared below, so the unused bits must have the value the reader
        // gives them, which is 0.
        test::clearRowPadding(page);
        // One name serves all three kinds, so the reader has to tell them apart by the magic
        // number.
        const std::string path = folder.write("p.pnm", test::pnmBytes(page));
        PageImage read;
        std::string error;
        ASSERT_TRUE(readPageFile(path, read, error)) << error;
        EXPECT_EQ(read.kind, kind);
        EXPECT_EQ(read.width, 203u);
        EXPECT_EQ(read.pixels, page.pixels);
    }
}

TEST(PageFilesTest, PlainAndDeepPnm) {
    TempFolder folder;
    PageImage page;
    std::string error;
    // Plain PBM: 1 is black.
    ASSERT_TRUE(readPageFile(folder.write("a.pbm", "P1\n3 2\n1 0 1\n0 1 0\n"), page, error));
    // Row "1 0 1" inverts to bits 010, which is 0x40 at the top of the byte; row "0 1 0" inverts
    // to 101, which is 0xa0.
    EXPECT_EQ(page.pixels, (std::vector<std::uint8_t>{0x40, 0xa0}));
    // Plain PGM with maximum 15, scaled to 8 bits.
    ASSERT_TRUE(readPageFile(folder.write("b.pgm", "P2 2 1 15 0 15"), page, error));
    EXPECT_EQ(page.pixels, (std::vector<std::uint8_t>{0, 255}));
    // 16-bit binary PGM.
    ASSERT_TRUE(readPageFile(
        folder.write("c.pgm", std::string("P5 2 1 65535\n\xff\xff\x00\x00", 17)), page, error));
    // The first sample, 0xffff, scales to 255 and the second to 0. The string above is built with
    // its length, 13 header bytes and 4 data bytes, because it contains zero bytes that would
    // otherwise end it.
    EXPECT_EQ(page.pixels, (std::vector<std::uint8_t>{255, 0}));
}

TEST(PageFilesTest, RefusesBrokenFiles) {
    struct Case {
        const char* name;
        std::string content;
    };
    // The truncated file promises 16 pixels and brings 3. The area case would need 65535 * 65535 *
    // 3 bytes, nearly 12.9 billion, which also overflows 32 bits. A maximum of 0 would be a
    // division by zero when samples are scaled.
    const Case cases[] = {
        {"truncated", "P5 4 4 255\nabc"},
        {"notPnm", "hello"},
        {"zeroWidth", "P5 0 4 255\n"},
        {"beyondSideLimit", "P4 70000 1\n"},
        {"beyondAreaLimit", "P6 65535 65535 255\n"},
        {"maxValueZero", "P5 1 1 0\n\x01"},
        {"brokenTiff", "II*\0garbage"},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + (c.content[0] == 'I' ? ".tif" : ".pnm");
        PageImage page;
        // Fresh for each case, so the check for a reason cannot pass on text left by the case
        // before.
        std::string error;
        EXPECT_FALSE(readPageFile(folder.write(name, c.content), page, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(PageFilesTest, WhiteIsZeroTiffComesOutBlackIsZero) {
    TempFolder folder;
    // Width 77 puts 5 pixels in the last of 10 bytes, so the padding mask here is 0xf8.
    PageImage page = test::testPage(PixelKind::Bw, 77, 40);
    test::clearRowPadding(page);
    ASSERT_TRUE(test::writeMinIsWhiteTiff(folder.file("p.tif"), page));
    PageImage read;
    std::string error;
    ASSERT_TRUE(readPageFile(folder.file("p.tif"), read, error)) << error;
    EXPECT_EQ(read.kind, PixelKind::Bw);
    // The file holds the inverted bits, so a reader that ignored the photometric tag would give
    // back a negative.
    EXPECT_EQ(read.pixels, page.pixels);
}

// A TIFF page file read a band of rows at a time, as the strips of a transfer take it, is the
// file read whole: bands of one row, of rows that cut through the file's strips, and of bilevel
// rows that end inside a byte.
TEST(PageFilesTest, TiffRowsReadInBandsAreTheWholeFile) {
    struct Case {
        PixelKind kind;
        std::uint32_t width;
        std::uint16_t compression;
    };
    // Fifty rows at 8 a strip make seven strips, the last with only 2 rows. Width 77 ends inside a
    // byte and 200 does not; the compressed files make the reader decode a strip before it can
    // hand out part of it.
    for (const Case c :
         {Case{PixelKind::Bw, 77, COMPRESSION_NONE},
          Case{PixelKind::Bw, 200, COMPRESSION_CCITTFAX4},
          Case{PixelKind::Gray, 61, COMPRESSION_LZW}, Case{PixelKind::Rgb, 45, COMPRESSION_NONE}}) {
        TempFolder folder;
        PageImage page = test::testPage(c.kind, c.width, 50);
        test::clearRowPadding(page);
        ASSERT_TRUE(test::writeTiffPage(folder.file("p.tif"), page, c.compression));
        PageImage whole;
        std::string error;
        ASSERT_TRUE(readPageFile(folder.file("p.tif"), whole, error)) << error;
        // Ties the whole read to the source page first; otherwise the bands could match a result
        // that is itself wrong.
        ASSERT_EQ(whole.pixels, page.pixels);
        for (const std::uint32_t band : {1u, 7u, 50u}) {
            // Opened again for each band height, so no run starts from a position an earlier one
            // left behind.
            const auto rows = TiffPageRows::open(folder.file("p.tif"), error);
            ASSERT_TRUE(rows) << error;
            EXPECT_EQ(rows->kind(), c.kind);
            EXPECT_EQ(rows->width(), c.width);
            EXPECT_EQ(rows->height(), 50u);
            // Filled with a marker byte, so bytes that a read leaves out do not pass for pixels by
            // chance as zeros might.
            std::vector<std::uint8_t> banded(whole.pixels.size(), 0x5a);
            for (std::uint32_t first = 0; first < 50; first += band) {
                // The last band may be shorter: with 7 rows a band the eighth starts at row 49 and
                // has one row. first stays below 50, so the unsigned subtraction cannot wrap.
                const std::uint32_t count = std::min(band, 50 - first);
                ASSERT_TRUE(
                    rows->read(first, count, banded.data() + first * whole.bytesPerRow(), error))
                    << error;
            }
            EXPECT_TRUE(banded == whole.pixels)
                << "kind " << static_cast<int>(c.kind) << " bands of " << band;
            // Rows 45 to 50 are asked for and 49 is the last; the read must fail as a whole and
            // not deliver the five rows that exist.
            EXPECT_FALSE(rows->read(45, 6, banded.data(), error)); // beyond the last row
        }
    }
}

// A file whose header reads but whose data is damaged opens (the page can be measured), and
// fails with a reason at the rows it cannot give; a file of a kind kept whole is not opened.
TEST(PageFilesTest, TiffRowsTellWhereTheFileCannotBeRead) {
    TempFolder folder;
    const PageImage page = test::testPage(PixelKind::Gray, 64, 32);
    ASSERT_TRUE(test::writeTiffPage(folder.file("p.tif"), page, COMPRESSION_ADOBE_DEFLATE));
    // Strip 1 holds rows 8 to 15, the second of the four strips of this page.
    ASSERT_TRUE(test::damageStrip(folder.file("p.tif"), 1));
    std::string error;
    const auto rows = TiffPageRows::open(folder.file("p.tif"), error);
    ASSERT_TRUE(rows) << error;
    // Room for one strip: 8 rows of 64 grey bytes.
    std::vector<std::uint8_t> out(64 * 8);
    EXPECT_TRUE(rows->read(0, 8, out.data(), error)) << error;
    // Only the first 512 bytes of the page are compared, as out is the shorter range.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), page.pixels.begin()));
    // Emptied so that the text found below must come from the failing read.
    error.clear();
    EXPECT_FALSE(rows->read(8, 8, out.data(), error));
    EXPECT_FALSE(error.empty());

    // Grey in spite of its name. These pixels fill a file with white as zero, a layout that
    // TiffPageRows declines but readPageFile accepts.
    PageImage palette = test::testPage(PixelKind::Gray, 16, 16);
    TIFF* tif = TIFFOpen(folder.file("q.tif").c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE); // grey, white is zero
    for (std::uint32_t y = 0; y < 16; ++y) {
        // A row is 16 bytes, one for each grey pixel.
        TIFFWriteScanline(tif, palette.pixels.data() + y * 16, y, 0);
    }
    TIFFClose(tif);
    error.clear();
    EXPECT_FALSE(TiffPageRows::open(folder.file("q.tif"), error));
    EXPECT_FALSE(error.empty());
    // The same file can still be used through the whole-page path, so a refusal by open does not
    // mean the file is broken.
    EXPECT_TRUE(readPageFile(folder.file("q.tif"), palette, error)) << error; // read whole
}

// --- Synthesised pages -------------------------------------------------------------------------

TEST(PageSynthesisTest, SamePageSameBytesOtherPageOtherBytes) {
    for (const PagePattern pattern : {PagePattern::Text, PagePattern::Photo}) {
        for (const PixelKind kind : {PixelKind::Bw, PixelKind::Gray, PixelKind::Rgb}) {
            const auto a = synthesizePage(pattern, kind, 620, 877, 75, 1);
            const auto b = synthesizePage(pattern, kind, 620, 877, 75, 1);
            const auto c = synthesizePage(pattern, kind, 620, 877, 75, 2);
            // The results may be empty, so they are checked before the lines below dereference
            // them.
            ASSERT_TRUE(a && b && c);
            EXPECT_EQ(a->pixels, b->pixels);
            // A bilevel row of 620 pixels takes 77.5 bytes, rounded up to 78, so the page is 78 *
            // 877 = 68406 bytes.
            EXPECT_EQ(a->pixels.size(), rowBytes(kind, 620) * 877);
            if (pattern == PagePattern::Text) {
                EXPECT_NE(a->pixels, c->pixels); // the layout follows the page number
            }
            // Both black and white occur.
            const auto dark = std::count(a->pixels.begin(), a->pixels.end(), std::uint8_t{0});
            // Counts zero bytes: a black pixel in grey, one channel at zero in colour, and in
            // bilevel a byte with no white bit.
            EXPECT_GT(dark, 0);
        }
    }
}

// A text page is one drawing in all three kinds: its grey page is the colour page's luma and its
// bilevel page the grey page at the threshold, checked pixel by pixel against the plain
// conversion, for widths that end inside a byte as well.
TEST(PageSynthesisTest, TheKindsOfATextPageAreOneDrawing) {
    // 13, 620 and 1701 leave 5, 4 and 5 pixels in the last bilevel byte.
    for (const std::uint32_t width : {13u, 620u, 1701u}) {
        const auto colour = synthesizePage(PagePattern::Text, PixelKind::Rgb, width, 400, 100, 3);
        const auto grey = synthesizePage(PagePattern::Text, PixelKind::Gray, width, 400, 100, 3);
        const auto bilevel = synthesizePage(PagePattern::Text, PixelKind::Bw, width, 400, 100, 3);
        ASSERT_TRUE(colour && grey && bilevel);
        // convertPage provides the expected values from the finished colour page, while grey and
        // bilevel were each asked for directly. A change to the luma weights or the threshold must
        // be made on both sides, or this test fails.
        const auto greyOfColour = convertPage(*colour, PixelKind::Gray);
        const auto bilevelOfGrey = convertPage(*grey, PixelKind::Bw);
        ASSERT_TRUE(greyOfColour && bilevelOfGrey);
        EXPECT_EQ(greyOfColour->pixels, grey->pixels) << "width " << width;
        EXPECT_EQ(bilevelOfGrey->pixels, bilevel->pixels) << "width " << width;
    }
}

// A page drawn a band of rows at a time, as the strips of a transfer take it, is the page drawn
// whole: bands of one row, of a few rows that cut through the heading, the lines and the page
// number, and of rows that end inside a byte of a bilevel row.
TEST(PageSynthesisTest, RowsDrawnInBandsAreTheWholePage) {
    for (const PagePattern pattern : {PagePattern::Text, PagePattern::Photo, PagePattern::Blank}) {
        for (const PixelKind kind : {PixelKind::Bw, PixelKind::Gray, PixelKind::Rgb}) {
            for (const std::uint32_t width : {621u, 1701u}) {
                const std::uint32_t height = 877;
                const auto whole = synthesizePage(pattern, kind, width, height, 100, 4);
                ASSERT_TRUE(whole);
                // One object serves all band heights; draw takes the first row and the count on
                // each call, so the result must not depend on what was drawn before.
                const PageRows rows(pattern, kind, width, height, 100, 4);
                const std::size_t bytesPerRow = rowBytes(kind, width);
                // None of the heights above 1 divides 877: 7 leaves a last band of 2 rows, 64 one
                // of 45 and 300 one of 277.
                for (const std::uint32_t band : {1u, 7u, 64u, 300u}) {
                    // The marker byte makes rows or row ends that draw leaves untouched show up as
                    // differences, on a blank page as well.
                    std::vector<std::uint8_t> banded(bytesPerRow * height, 0x5a);
                    for (std::uint32_t first = 0; first < height; first += band) {
                        const std::uint32_t count = std::min(band, height - first);
                        ASSERT_TRUE(rows.draw(first, count, banded.data() + first * bytesPerRow));
                    }
                    // Compared as one bool, so a failure prints the combination at fault and not
                    // the contents of the buffers.
                    EXPECT_TRUE(banded == whole->pixels)
                        << static_cast<int>(pattern) << " kind " << static_cast<int>(kind)
                        << " width " << width << " bands of " << band;
                }
            }
        }
    }
}

TEST(PageSynthesisTest, TextPageIsMostlyWhite) {
    // An A4 page at 300 dots per inch, about 8.7 million pixels.
    const auto page = synthesizePage(PagePattern::Text, PixelKind::Gray, 2480, 3508, 300, 1);
    ASSERT_TRUE(page);
    const auto white = std::count(page->pixels.begin(), page->pixels.end(), std::uint8_t{255});
    // Multiplied before dividing, since 6 / 10 in integers would be 0. The lower bound asks for
    // more than 5219904 white pixels; the upper one, 8525843, fails a page on which hardly
    // anything was drawn.
    EXPECT_GT(white, static_cast<long>(page->pixels.size() * 6 / 10));
    EXPECT_LT(white, static_cast<long>(page->pixels.size() * 98 / 100));
}

TEST(PageSynthesisTest, BlankIsWhiteAndTinyPagesWork) {
    const auto blank = synthesizePage(PagePattern::Blank, PixelKind::Bw, 13, 5, 300, 1);
    ASSERT_TRUE(blank);
    for (std::uint32_t y = 0; y < 5; ++y) {
        EXPECT_EQ(blank->row(y)[0], 0xff);
        EXPECT_EQ(blank->row(y)[1], 0xf8); // padding bits stay 0
    }
    // One pixel at 1200 dots per inch is far smaller than any margin or letter, so the layout has
    // to cope with having no room.
    EXPECT_TRUE(synthesizePage(PagePattern::Text, PixelKind::Rgb, 1, 1, 1200, 9));
    // A zero side gives an empty result and not a page without pixels.
    EXPECT_FALSE(synthesizePage(PagePattern::Text, PixelKind::Rgb, 0, 1, 300, 1));
}

// --- Encoders ----------------------------------------------------------------------------------

TEST(PageEncodersTest, Group4DecodesToThePageExactly) {
    TempFolder folder;
    // A single pixel, a width that ends inside a byte, and 1728, which fills 216 bytes exactly.
    for (const std::uint32_t width : {1u, 203u, 1728u}) {
        SCOPED_TRACE(width);
        PageImage page = test::testPage(PixelKind::Bw, width, 97);
        // Decoding clears the padding, so the source must have it cleared too for the buffers to
        // match.
        test::clearRowPadding(page);
        std::vector<std::uint8_t> g4;
        std::string error;
        ASSERT_TRUE(encodeGroup4(page, g4, error)) << error;
        // The encoder delivers bare Group 4 data with no sizes in it. A TIFF header supplies them,
        // and libtiff then serves as an independent decoder.
        ASSERT_TRUE(test::writeGroup4Tiff(folder.file("g4.tif"), width, 97, g4));
        PageImage decoded;
        ASSERT_TRUE(test::readBilevelTiff(folder.file("g4.tif"), decoded));
        EXPECT_EQ(decoded.pixels, page.pixels);
    }
}

TEST(PageEncodersTest, JpegDecodesCloseToThePage) {
    for (const PixelKind kind : {PixelKind::Gray, PixelKind::Rgb}) {
        const auto page = synthesizePage(PagePattern::Photo, kind, 640, 480, 100, 1);
        ASSERT_TRUE(page);
        std::vector<std::uint8_t> jpeg;
        std::string error;
        ASSERT_TRUE(encodeJpeg(*page, 90, jpeg, error)) << error;
        // Stops the test here if the output is too short, before the lines below index into it.
        ASSERT_GE(jpeg.size(), 4u);
        // 0xff 0xd8 is the start-of-image marker that opens a JPEG stream.
        EXPECT_EQ(jpeg[0], 0xff);
        EXPECT_EQ(jpeg[1], 0xd8);
        PageImage decoded;
        ASSERT_TRUE(test::decodeJpeg(jpeg, decoded));
        // The decoder derives the kind from the number of components, so a grey page encoded as
        // three channels would fail here.
        EXPECT_EQ(decoded.kind, kind);
        // JPEG loses detail, so closeness is asked for and not equality. 30 dB allows a root mean
        // square error of about 8 levels of 255, and a page of the wrong size scores 0 and fails.
        EXPECT_GE(test::psnr(decoded, *page), 30.0);
    }
}

TEST(PageEncodersTest, RefuseTheWrongKindOfPage) {
    std::vector<std::uint8_t> out;
    std::string error;
    // Group 4 codes bilevel pages only, and encodeJpeg in turn takes grey and colour but not
    // bilevel; a caller has to convert the page first.
    EXPECT_FALSE(encodeGroup4(test::testPage(PixelKind::Gray, 8, 8), out, error));
    EXPECT_FALSE(encodeJpeg(test::testPage(PixelKind::Bw, 8, 8), 90, out, error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace quillet::virtualscanner
