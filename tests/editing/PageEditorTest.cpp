/*
 * Runs PageEditor against files written to a temporary folder and checks both what is on disk and
 * what is in the page list. A fixture writes the documents and fills two parallel lists, records
 * and thumbnails, which are handed to the editor; each edit must change the file and both lists
 * together. Pages are told apart by their widths and compared by their coded bytes, so a page that
 * was decoded and coded again without need is noticed. Outside tools (qpdf, pdfimages, pdfinfo,
 * jpegtran, tiffinfo) and libtiff judge the results independently of the editor. Undo and redo are
 * checked by comparing whole files with copies read before and after the edit.
 */
#include "editing/PageEditor.h"
#include "pipeline/codecs/FrameRotation.h"
#include "pipeline/codecs/ImageCodec.h"
#include "pipeline/maker/PdfAppender.h"
#include "platform/Environment.h"
#include "support/Command.h"
#include "support/ImageFixtures.h"
#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <span>

#include <unistd.h>

namespace quillet {
namespace {

using test::commandOutput;
using test::readFile;
using test::runCommand;
using test::TempFolder;

// The expected orders of the document edits and the pdfinfo text below are written out for four
// pages, so they have to change with this number.
constexpr int kPages = 4;

// A grey JPEG whose pixels depend on `seed`, so that every page's bytes differ.
std::string jpegOf(int width, int height, int seed) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The seed sets how fast the grey rises along a row, and the mask wraps it into a
            // byte: with seed 1, x 100 and y 20 give 200 + 60 = 260, stored as 4.
            pixels[static_cast<std::size_t>(y * width + x)] =
                static_cast<unsigned char>((x * (seed + 1) + y * 3) & 0xFF);
        }
    }
    tjhandle compressor = tjInitCompress();
    // Starting from a null pointer and size 0 lets TurboJPEG allocate the output buffer itself,
    // which is why it is released with tjFree and not with free or delete.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The pitch of 0 stands for rows without padding, which is how the pixel vector is laid out.
    tjCompress2(compressor, pixels.data(), width, 0, height, TJPF_GRAY, &out, &size, TJSAMP_GRAY,
                85, 0);
    // The bytes are copied out before tjFree releases the buffer they lie in.
    std::string bytes(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(compressor);
    return bytes;
}

// The raw strips of every directory of a TIFF, one text per page.
std::vector<std::string> rawPages(const std::string& path) {
    std::vector<std::string> pages;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) {
        // A file that libtiff cannot open gives no pages, so the callers' checks of the page count
        // fail instead of a strip comparison.
        return pages;
    }
    // TIFFOpen has already read the first directory, so the loop body runs once before
    // TIFFReadDirectory moves on; testing first would skip page one.
    do {
        std::string page;
        for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) {
            std::vector<char> strip(static_cast<std::size_t>(TIFFRawStripSize(tiff, s)));
            // The strip is read without decoding, so equal texts mean equal coded data and not
            // merely equal pixels.
            TIFFReadRawStrip(tiff, s, strip.data(), static_cast<tmsize_t>(strip.size()));
            page.append(strip.data(), strip.size());
        }
        pages.push_back(page);
    } while (TIFFReadDirectory(tiff) != 0);
    TIFFClose(tiff);
    return pages;
}

// The images of a PDF as pdfimages extracts them, in page order.
std::vector<std::string> pdfImages(const std::string& pdf, const TempFolder& folder) {
    // Each call extracts into a folder with a number of its own, so images left by an earlier
    // extraction are not counted again.
    static int extraction = 0;
    const std::string images = folder.makeFolder("images" + std::to_string(++extraction));
    // With -all, pdfimages writes a JPEG image out as the stream stored in the PDF, which makes
    // the result comparable with the bytes that went in.
    runCommand("pdfimages -all '" + pdf + "' '" + images + "/i'");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(images)) {
        names.push_back(entry.path().string());
    }
    // A directory is iterated in no particular order; pdfimages numbers its files with leading
    // zeros, so sorting by name restores the page order.
    std::sort(names.begin(), names.end());
    std::vector<std::string> contents;
    for (const std::string& name : names) {
        contents.push_back(readFile(name));
    }
    return contents;
}

// Written pages and their list rows, as a scan leaves them: an MPDF of JPEG pages and an
// MTIFF of Group 4 pages, each page of its own width so that a record tells its page.
class EditedFiles : public ::testing::Test {
protected:
    // Adds to both lists at once, since a row's record and its thumbnail are matched only by their
    // index.
    void addRow(PageRecord record) {
        records.push_back(std::move(record));
        thumbnails.push_back(test::greyPage(80, 80));
    }

    std::string writeMpdf() {
        const std::string path = folder.file("Scan1_00001.pdf");
        for (int page = 0; page < kPages; ++page) {
            // The widths are 160, 168, 176 and 184; rowOrder turns them back into page indices
            // with first width 160 and step 8.
            const int width = 160 + 8 * page;
            jpegs.push_back(jpegOf(width, 120, page));
            PdfPageImage image;
            image.coding = PdfPageImage::Coding::Jpeg;
            image.width = static_cast<std::uint32_t>(width);
            image.height = 120;
            image.xResolution = image.yResolution = 200;
            // One band covers all 120 rows and carries the complete JPEG file, while jpegs keeps
            // the same bytes for later comparison.
            image.bands.push_back(
                {120, std::vector<std::uint8_t>(jpegs.back().begin(), jpegs.back().end())});
            // The first call meets no file and the later ones an existing document, so the check
            // rules out the failure result instead of expecting one particular success.
            EXPECT_NE(appendPdfPage(path, image), PdfAppendResult::WriteFailed);
            addRow(documentPage(path, OutputFormat::MPDF, page, width));
        }
        return path;
    }

    std::string writeMtiff() {
        const std::string path = folder.file("Scan2_00001.tif");
        const ImageCodec& tiff = findImageEncoder("image/tiff")->codec;
        std::unique_ptr<ImageDocument> document;
        std::string error;
        // The first frame creates the document and the others are added through the object it
        // returned, so the order of these calls is fixed.
        for (int page = 0; page < kPages; ++page) {
            // The widths are 200, 216, 232 and 248, which rowOrder reads with first width 200 and
            // step 16.
            const int width = 200 + 16 * page;
            ImageFrame frame = test::textPage(width, 150, true);
            frame.xDpi = frame.yDpi = 200;
            if (page == 0) {
                EXPECT_EQ(tiff.beginDocument(frame, path, document, error), ImageStatus::Ok)
                    << error;
            } else {
                EXPECT_EQ(document->addPage(frame, encoderSaveFlag(kEncoderValueFrameDimensionPage),
                                            error),
                          ImageStatus::Ok)
                    << error;
            }
            addRow(documentPage(path, OutputFormat::MTIFF, page, width));
        }
        // The document is closed before the path is handed back, because the tests read the file
        // from disk at once.
        EXPECT_EQ(document->close(error), ImageStatus::Ok) << error;
        return path;
    }

    static PageRecord documentPage(const std::string& path, OutputFormat format, int page,
                                   int width) {
        PageRecord record;
        record.width = width;
        record.height = format == OutputFormat::MPDF ? 120 : 150;
        record.xResolution = record.yResolution = 200;
        record.format = format;
        record.documentPath = path;
        // This name only labels the page; the fixture creates no such file, and documentPath is
        // what names the file holding the page.
        record.fileName = path + ".page" + std::to_string(page + 1);
        record.pageNumber = page + 1;
        return record;
    }

    // The pages of the rows of `path` as indices of the written pages (by their widths).
    std::vector<int> rowOrder(const std::string& path, int firstWidth, int step) const {
        std::vector<int> order;
        for (const PageRecord& record : records) {
            if (record.documentPath == path) {
                // The size before the push is the number of pages seen so far, so this requires
                // page numbers 1, 2, 3 and so on in list order, also after a page was deleted or
                // moved.
                EXPECT_EQ(record.pageNumber, static_cast<int>(order.size()) + 1);
                // A TIFF record 232 wide gives (232 - 200) / 16 = 2, the third page written.
                order.push_back((record.width - firstWidth) / step);
            }
        }
        return order;
    }

    // Must stay declared before environment, whose initializer uses the folder's path; members are
    // initialized in the order of declaration.
    TempFolder folder;
    Environment environment = Environment::isolatedIn(folder.path());
    // Each test passes these two lists to its editor and then looks here for the changes, so they
    // have to outlive it.
    std::vector<PageRecord> records;
    std::vector<ImageFrame> thumbnails;
    // Indexed by the page as it was written, not by its place after an edit.
    std::vector<std::string> jpegs;
};

TEST_F(EditedFiles, DeletedFileGoesToTheTrashAndComesBackByteForByte) {
    const std::string jpeg = jpegOf(96, 64, 7);
    const std::string path = folder.write("Image_00001.jpg", jpeg);
    PageRecord record;
    record.fileName = path;
    record.format = OutputFormat::JPEG;
    record.compression = 6;
    addRow(record);

    PageEditor editor(environment, records, thumbnails);
    const PageEdit deleted = editor.deletePage(0);
    ASSERT_TRUE(deleted.done) << deleted.error;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(thumbnails.empty());
    const std::string trash = environment.dataHome + "/Trash";
    EXPECT_EQ(readFile(trash + "/files/Image_00001.jpg"), jpeg);
    const std::string info = readFile(trash + "/info/Image_00001.jpg.trashinfo");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the date that follows varies from run to run and is left out.
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + path + "\nDeletionDate=", 0), 0u) << info;

    const PageEdit undone = editor.undo();
    ASSERT_TRUE(undone.done) << undone.error;
    EXPECT_EQ(readFile(path), jpeg);
    // The trash entry has to go with the undo, or the trash would still list a file that is back
    // in its place.
    EXPECT_FALSE(std::filesystem::exists(trash + "/info/Image_00001.jpg.trashinfo"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fileName, path);
    EXPECT_EQ(undone.row, 0);

    // The redo must put the file under the same name in the trash, and the second undo must find
    // it there.
    ASSERT_TRUE(editor.redo().done);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(readFile(trash + "/files/Image_00001.jpg"), jpeg);
    ASSERT_TRUE(editor.undo().done);
    EXPECT_EQ(readFile(path), jpeg);
}

// One edit applied to both kinds of document. The function takes the row of the document's first
// page, so the same edit works wherever the document starts in the list.
struct DocumentEdit {
    const char* name;
    std::function<PageEdit(PageEditor&, int firstRow)> edit;
    std::vector<int> order; // the written pages in the new order
};

// GoogleTest finds this by its name and argument type and uses it to describe the parameter of a
// failed test.
void PrintTo(const DocumentEdit& row, std::ostream* out) {
    test::printRow(out, row.name, "order", row.order);
}

class DocumentEdits : public EditedFiles, public ::testing::WithParamInterface<DocumentEdit> {};

// Each edit of a multi-page document leaves a document that qpdf and libtiff accept, with
// the pages in the new order and their coded bytes as the scanner's were; undo brings the old
// document back byte for byte and redo the edited one.
TEST_P(DocumentEdits, RewritesWithStreamsAsTheyAreAndUndoes) {
    const DocumentEdit& row = GetParam();
    const std::string pdf = writeMpdf();
    const std::string tiff = writeMtiff();
    // Whole files are kept, since undo is to restore the exact bytes and not just an equivalent
    // document.
    const std::string pdfBefore = readFile(pdf), tiffBefore = readFile(tiff);
    const std::vector<std::string> stripsBefore = rawPages(tiff);
    ASSERT_EQ(stripsBefore.size(), static_cast<std::size_t>(kPages));
    PageEditor editor(environment, records, thumbnails);

    const PageEdit pdfEdit = row.edit(editor, 0);
    ASSERT_TRUE(pdfEdit.done) << pdfEdit.error;
    EXPECT_EQ(runCommand("qpdf --check '" + pdf + "' >/dev/null 2>&1").status, 0);
    const std::vector<std::string> images = pdfImages(pdf, folder);
    ASSERT_EQ(images.size(), row.order.size());
    for (std::size_t place = 0; place < row.order.size(); ++place) {
        // For DeleteSecondPage the order is 0, 2, 3, so the second image must be the third JPEG
        // written. Comparing inside EXPECT_TRUE keeps binary data out of the failure message.
        EXPECT_TRUE(images[place] == jpegs[static_cast<std::size_t>(row.order[place])])
            << "page " << place + 1;
    }
    EXPECT_EQ(rowOrder(pdf, 160, 8), row.order);

    // The row is searched for because the PDF edit may have shifted it: the TIFF starts at row 4,
    // but at row 3 once a PDF page is deleted.
    const auto tiffRow =
        static_cast<int>(std::find_if(records.begin(), records.end(),
                                      [&](const PageRecord& r) { return r.documentPath == tiff; }) -
                         records.begin());
    const PageEdit tiffEdit = row.edit(editor, tiffRow);
    ASSERT_TRUE(tiffEdit.done) << tiffEdit.error;
    EXPECT_EQ(runCommand("tiffinfo '" + tiff + "' >/dev/null 2>&1").status, 0);
    const std::vector<std::string> strips = rawPages(tiff);
    ASSERT_EQ(strips.size(), row.order.size());
    for (std::size_t place = 0; place < row.order.size(); ++place) {
        EXPECT_TRUE(strips[place] == stripsBefore[static_cast<std::size_t>(row.order[place])])
            << "page " << place + 1;
    }
    EXPECT_EQ(rowOrder(tiff, 200, 16), row.order);
    EXPECT_EQ(records.size(), thumbnails.size());

    const std::string pdfAfter = readFile(pdf), tiffAfter = readFile(tiff);
    // One editor made both edits, so two undos are needed to take back the one in the TIFF and the
    // one in the PDF; the files are compared after both.
    ASSERT_TRUE(editor.undo().done);
    ASSERT_TRUE(editor.undo().done);
    EXPECT_TRUE(readFile(pdf) == pdfBefore);
    EXPECT_TRUE(readFile(tiff) == tiffBefore);
    EXPECT_EQ(rowOrder(pdf, 160, 8), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(rowOrder(tiff, 200, 16), (std::vector<int>{0, 1, 2, 3}));
    // Two edits were made and two undone, so nothing may be left to undo.
    EXPECT_FALSE(editor.canUndo());

    ASSERT_TRUE(editor.redo().done);
    ASSERT_TRUE(editor.redo().done);
    EXPECT_TRUE(readFile(pdf) == pdfAfter);
    EXPECT_TRUE(readFile(tiff) == tiffAfter);
    EXPECT_EQ(rowOrder(pdf, 160, 8), row.order);
    EXPECT_EQ(rowOrder(tiff, 200, 16), row.order);
}

// The orders list the written pages by index. A move's target is the place the page has
// afterwards: moving the first page to first + 3 gives 1, 2, 3, 0. Interleaving takes the halves
// 0, 1 and 2, 3 in turn, giving 0, 2, 1, 3; with the second half reversed to 3, 2 it gives 0, 3,
// 1, 2.
INSTANTIATE_TEST_SUITE_P(
    Pages, DocumentEdits,
    ::testing::Values(
        DocumentEdit{"DeleteSecondPage",
                     [](PageEditor& e, int first) { return e.deletePage(first + 1); },
                     {0, 2, 3}},
        DocumentEdit{"MoveLastPageUp",
                     [](PageEditor& e, int first) { return e.movePage(first + 3, first + 2); },
                     {0, 1, 3, 2}},
        DocumentEdit{"DragFirstPageToTheEnd",
                     [](PageEditor& e, int first) { return e.movePage(first, first + 3); },
                     {1, 2, 3, 0}},
        DocumentEdit{"Interleave",
                     [](PageEditor& e, int first) {
                         // The row passed is the document's third page, yet the expected order
                         // covers the whole document from its first page.
                         return e.orderDocument(first + 2, DocumentOrder::Interleave);
                     },
                     {0, 2, 1, 3}},
        DocumentEdit{"InterleaveReversed",
                     [](PageEditor& e, int first) {
                         return e.orderDocument(first, DocumentOrder::InterleaveReversed);
                     },
                     {0, 3, 1, 2}},
        DocumentEdit{
            "Reverse",
            [](PageEditor& e, int first) { return e.orderDocument(first, DocumentOrder::Reverse); },
            {3, 2, 1, 0}}),
    test::RowName());

struct JpegTurn {
    const char* name;
    bool clockwise;
    // Degrees clockwise, as jpegtran counts them, so a turn to the left is 270.
    const char* jpegtranRotation;
    int width, height; // the partial blocks of the edge that becomes the left or bottom go
};

void PrintTo(const JpegTurn& row, std::ostream* out) {
    test::printRow(out, row.name, "jpegtran", std::string(row.jpegtranRotation), "width", row.width,
                   "height", row.height);
}

class JpegTurns : public EditedFiles, public ::testing::WithParamInterface<JpegTurn> {};

// A width that is no multiple of the block size: the edge that no lossless turn can move is
// trimmed, as jpegtran -trim does.
TEST_P(JpegTurns, AreJpegtransLosslessTransform) {
    const JpegTurn& row = GetParam();
    // A grey JPEG has blocks of 8 by 8, and neither side is a multiple: 203 is 25 blocks and 3
    // pixels, 150 is 18 blocks and 6.
    const std::string jpeg = jpegOf(203, 150, 3);
    const std::string path = folder.write("Image_00001.jpg", jpeg);
    // The editor rewrites the file at path, so jpegtran is given a copy that stays as it was.
    const std::string original = folder.write("original.jpg", jpeg);
    PageRecord record;
    record.fileName = path;
    record.format = OutputFormat::JPEG;
    record.width = 203;
    record.height = 150;
    // The two resolutions differ so that a turn which forgets to swap them shows; afterwards the
    // horizontal one must be 100.
    record.xResolution = 200;
    record.yResolution = 100;
    addRow(record);
    // A copy of the pixels is needed, because the turn replaces the thumbnail in the list.
    ImageFrame thumbnailBefore;
    ASSERT_EQ(thumbnails[0].copyTo(thumbnailBefore), ImageStatus::Ok);

    PageEditor editor(environment, records, thumbnails);
    const PageEdit turned = editor.turnPage(0, row.clockwise);
    ASSERT_TRUE(turned.done) << turned.error;
    const std::string expected = commandOutput(std::string("jpegtran -copy all -trim -rotate ") +
                                               row.jpegtranRotation + " '" + original + "'");
    // An empty result means that jpegtran gave no output, which should not be mistaken for a wrong
    // turn by the editor.
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(readFile(path) == expected);
    EXPECT_EQ(records[0].width, row.width);
    EXPECT_EQ(records[0].height, row.height);
    EXPECT_EQ(records[0].xResolution, 100);
    ImageFrame thumbnailTurned;
    ASSERT_EQ(rotateFrame(thumbnailBefore, row.clockwise, thumbnailTurned), ImageStatus::Ok);
    EXPECT_TRUE(test::samePixels(thumbnails[0], thumbnailTurned));

    ASSERT_TRUE(editor.undo().done);
    EXPECT_TRUE(readFile(path) == jpeg);
    EXPECT_EQ(records[0].width, 203);
    EXPECT_TRUE(test::samePixels(thumbnails[0], thumbnailBefore));
}

// The right turn trims the height from 150 to 144, which becomes the width; the left turn trims
// the width from 203 to 200, which becomes the height.
INSTANTIATE_TEST_SUITE_P(Pages, JpegTurns,
                         ::testing::Values(JpegTurn{"Right", true, "90", 144, 203},
                                           JpegTurn{"Left", false, "270", 150, 200}),
                         test::RowName());

// A page of an MPDF turns by /Rotate with its image untouched; a Group 4 page of an MTIFF is
// coded again from the turned pixels, every pixel kept, the other pages copied.
TEST_F(EditedFiles, DocumentPagesTurnWithoutLoss) {
    const std::string pdf = writeMpdf();
    const std::string tiff = writeMtiff();
    const std::vector<std::string> stripsBefore = rawPages(tiff);
    PageEditor editor(environment, records, thumbnails);

    ASSERT_TRUE(editor.turnPage(1, true).done);
    // pdfinfo pads its columns with spaces, and tr squeezes them so that the text can be compared
    // exactly.
    const std::string pages =
        commandOutput("pdfinfo -f 1 -l 4 '" + pdf + "' | grep rot: | tr -s ' '");
    EXPECT_EQ(pages, "Page 1 rot: 0\nPage 2 rot: 90\nPage 3 rot: 0\nPage 4 rot: 0\n");
    const std::vector<std::string> images = pdfImages(pdf, folder);
    ASSERT_EQ(images.size(), static_cast<std::size_t>(kPages));
    EXPECT_TRUE(images[1] == jpegs[1]);
    // The second page was written 168 wide and 120 high; the record swaps the sides although the
    // image in the file stays as it was.
    EXPECT_EQ(records[1].width, 120);
    EXPECT_EQ(records[1].height, 168);

    // The PDF takes rows 0 to 3 and the TIFF rows 4 to 7, so row 6 is the third TIFF page, 232
    // wide.
    const int tiffPage = kPages + 2;
    ASSERT_TRUE(editor.turnPage(tiffPage, false).done);
    EXPECT_EQ(runCommand("tiffinfo '" + tiff + "' >/dev/null 2>&1").status, 0);
    const std::vector<std::string> strips = rawPages(tiff);
    ASSERT_EQ(strips.size(), static_cast<std::size_t>(kPages));
    EXPECT_TRUE(strips[0] == stripsBefore[0]);
    EXPECT_TRUE(strips[3] == stripsBefore[3]);
    const ImageCodec& codec = findImageEncoder("image/tiff")->codec;
    const std::string bytes = readFile(tiff);
    // The span only views the string's bytes, so the string has to live until decoding is done.
    const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    ImageFrame page, expected;
    std::string error;
    // The page is counted from 0 here, so 2 is the page just turned.
    ASSERT_EQ(codec.decode(file, 2, DecodeLimits{}, page, error), ImageStatus::Ok) << error;
    // The expected page is drawn again with the arguments used when the third page was written and
    // turned to the left in memory.
    ASSERT_EQ(rotateFrame(test::textPage(232, 150, true), false, expected), ImageStatus::Ok);
    EXPECT_TRUE(test::samePixels(page, expected));
    EXPECT_EQ(page.zeroIsWhite, true);
    EXPECT_EQ(records[tiffPage].width, 150);
    EXPECT_EQ(records[tiffPage].height, 232);
}

// A process that dies after the new version is written and before it is renamed leaves the
// document as it was: whole, with every page.
TEST_F(EditedFiles, DeathBeforeTheRenameLeavesTheOldDocumentWhole) {
    // In this style GoogleTest starts the test program again for the child and runs the test up to
    // the death statement, instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string pdf = writeMpdf();
    const std::string tiff = writeMtiff();
    const std::string pdfBefore = readFile(pdf), tiffBefore = readFile(tiff);
    // Rows 1 and 5 are the second pages of the PDF and of the TIFF.
    for (const int row : {1, kPages + 1}) {
        // The hook leaves with _exit, so no destructor or exit handler tidies up, as when a
        // process is killed. Exit code 7 also proves that the hook was reached: a deletion that
        // never called it would not end the child this way.
        EXPECT_EXIT(
            {
                PageEditor editor(environment, records, thumbnails);
                editor.setBeforeReplace([](const std::string&, const std::string&) { ::_exit(7); });
                editor.deletePage(row);
            },
            ::testing::ExitedWithCode(7), "");
    }
    EXPECT_TRUE(readFile(pdf) == pdfBefore);
    EXPECT_TRUE(readFile(tiff) == tiffBefore);
    EXPECT_EQ(runCommand("qpdf --check '" + pdf + "' >/dev/null 2>&1").status, 0);
    EXPECT_EQ(rawPages(tiff).size(), static_cast<std::size_t>(kPages));
}

} // namespace
} // namespace quillet
