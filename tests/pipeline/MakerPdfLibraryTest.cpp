#include "pipeline/MakerPdfLibrary.h"
#include "support/TempFolder.h"

#include "support/Command.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

#include <jpeglib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

namespace quillet {
namespace {

using Bytes = std::string;

using ToolRun = test::CommandResult;

// Error output is merged in because warnings arrive there and the checks search the text for them.
// In a chain joined by && the redirection covers the last command alone.
ToolRun run(const std::string& command) {
    return test::runCommand(command + " 2>&1");
}

// Keeps blanks and shell characters in a path literal, provided the path itself holds no single
// quote.
std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// A bilevel test pattern, one bit per pixel, rows padded to whole bytes: 1 bits where the
// diagonal stripes and the frame are.
bool patternBit(int x, int y, int width, int height) {
    // Stripes are 7 pixels wide, repeat every 21 and move 2 pixels left per row. Inside the frame,
    // (3, 1) gives 5 / 7 = 0 and is set, while (8, 1) gives 10 / 7 = 1 and is clear. The slant
    // makes a mirrored or shifted image differ.
    return ((x + 2 * y) / 7) % 3 == 0 || x == 0 || y == 0 || x == width - 1 || y == height - 1;
}

// The tests fill this by position, as in {64, 48, 200}, so the order of the fields is part of its
// use. `dpi` applies to both axes.
struct Group4File {
    int width = 0, height = 0, dpi = 0;
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    std::uint32_t rowsPerStrip = 0; // 0: one strip
};

// Writes the pattern as a CCITT Group 4 TIFF and answers its strips' coded bytes as stored.
std::vector<Bytes> writeGroup4(const std::string& path, const Group4File& f) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr)
        return {};
    // With 32 rows per strip, 100 rows become four strips of 32, 32, 32 and 4 rows.
    const auto rows = f.rowsPerStrip == 0 ? static_cast<std::uint32_t>(f.height) : f.rowsPerStrip;
    // The fields describe how rows are coded and grouped, so they have to be set before the first
    // scanline is written.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, f.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, f.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, f.photometric);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
    // TIFFSetField takes variable arguments and reads a resolution as floating point. Passing the
    // int as it is would be misread, hence the casts.
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(f.dpi));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(f.dpi));
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // Rounds up to whole bytes: 301 pixels need 38 bytes, the last one only partly used.
    std::vector<std::uint8_t> row(static_cast<std::size_t>((f.width + 7) / 8));
    for (int y = 0; y < f.height; ++y) {
        // Bits are only ever switched on below, so the previous row has to be wiped first.
        std::fill(row.begin(), row.end(), 0);
        // The leftmost pixel is the highest bit of its byte: x = 10 sets 0x80 >> 2 = 0x20 in byte
        // 1.
        for (int x = 0; x < f.width; ++x)
            if (patternBit(x, y, f.width, f.height))
                row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0);
    }
    // Closing writes the pending strip and the directory, without which the file could not be
    // opened again for reading.
    TIFFClose(tiff);

    std::vector<Bytes> strips;
    tiff = TIFFOpen(path.c_str(), "r");
    for (std::uint32_t s = 0; tiff != nullptr && s < TIFFNumberOfStrips(tiff); ++s) {
        // Raw reading returns the strip without decoding it. These are the bytes the PDF is
        // expected to contain.
        Bytes strip(static_cast<std::size_t>(TIFFRawStripSize(tiff, s)), '\0');
        TIFFReadRawStrip(tiff, s, strip.data(), static_cast<tmsize_t>(strip.size()));
        strips.push_back(strip);
    }
    if (tiff != nullptr)
        TIFFClose(tiff);
    return strips;
}

// Writes a JPEG of `components` (1 or 3) at `dpi` (0: no density) and answers its bytes.
Bytes writeJpeg(const std::string& path, int width, int height, int components, int dpi) {
    FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_CreateCompress(&info, JPEG_LIB_VERSION, sizeof(info));
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    // Component count and colour space must be known before jpeg_set_defaults, which derives the
    // other settings from them.
    info.input_components = components;
    info.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);
    // Set after jpeg_set_defaults, which would overwrite it. Unit 1 means dots per inch; unit 0
    // with 1 and 1 states just square pixels and no resolution.
    info.density_unit = dpi > 0 ? 1 : 0;
    info.X_density = static_cast<UINT16>(dpi > 0 ? dpi : 1);
    info.Y_density = static_cast<UINT16>(dpi > 0 ? dpi : 1);
    jpeg_start_compress(&info, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width * components));
    while (info.next_scanline < info.image_height) {
        // The ramp wraps at 251: in row 2, sample 80 is 250 and sample 81 is 253 % 251 = 2. That
        // gives the coder both slopes and sharp edges.
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<std::uint8_t>((i * 3 + info.next_scanline * 5) % 251);
        JSAMPROW rows = row.data();
        jpeg_write_scanlines(&info, &rows, 1);
    }
    // Finishing writes the end of the stream and fclose flushes it; reading the file back before
    // both would return a truncated JPEG.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(file);
    return test::readFile(path);
}

// Numbers start at 0, so a column that was not read fails the comparison with an expected size or
// resolution.
struct ListedImage {
    int page = 0, width = 0, height = 0;
    std::string color, encoding;
    int xPpi = 0, yPpi = 0;
};

// The images pdfimages -list reports, in page order.
std::vector<ListedImage> listImages(const std::string& pdf) {
    std::istringstream lines(run("pdfimages -list " + quoted(pdf)).output);
    std::vector<ListedImage> images;
    std::string line;
    // The first two lines are the column titles and the dashed rule.
    std::getline(lines, line);
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        ListedImage image;
        std::string num, type, comp, bpc, interp, object, id;
        // Extraction goes by column position. The plain strings only step over unused columns, and
        // `object` and `id` are two separate ones ahead of the resolutions; whatever follows these
        // is ignored.
        fields >> image.page >> num >> type >> image.width >> image.height >> image.color >> comp >>
            bpc >> image.encoding >> interp >> object >> id >> image.xPpi >> image.yPpi;
        images.push_back(image);
    }
    return images;
}

// qpdf finds no error and no warning.
void expectCleanPdf(const std::string& pdf) {
    // The exit status and the text are both checked, and the text is shown when either check
    // fails.
    const auto check = run("qpdf --check " + quoted(pdf));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
}

int pageCount(const std::string& pdf) {
    // Text that does not begin with a number counts as 0 pages, so a failed command cannot match
    // an expected count.
    return std::atoi(run("qpdf --show-npages " + quoted(pdf)).output.c_str());
}

class MakerPdfLibraryTest : public ::testing::Test {
protected:
    int toPdf(const std::string& image, const std::string& pdf) {
        return ImageToPdf(image, pdf, QUILLET_TEST_PROGRAM_FOLDER);
    }
    // A one-page document of ours.
    std::string ourPdf(const std::string& name) {
        // `name` must be new in the folder: with a document already there the call would append,
        // and the result would have more than one page.
        const auto image = folder.file(name + "~.tif");
        writeGroup4(image, {64, 48, 200});
        const auto pdf = folder.file(name);
        EXPECT_EQ(toPdf(image, pdf), 1);
        return pdf;
    }
    test::TempFolder folder;
};

struct EmbedCase {
    const char* name;
    bool jpeg;
    int width, height, dpi;
    int components;             // JPEG
    std::uint16_t photometric;  // Group 4
    std::uint32_t rowsPerStrip; // Group 4, 0 for one strip
    const char* color;
    const char* encoding;
    int expectedPpi;

    friend void PrintTo(const EmbedCase& c, std::ostream* os) {
        test::printRow(os, c.name, "jpeg", c.jpeg, "width", c.width, "height", c.height, "dpi",
                       c.dpi, "components", c.components, "photometric", c.photometric,
                       "rowsPerStrip", c.rowsPerStrip, "color", c.color, "encoding", c.encoding,
                       "expectedPpi", c.expectedPpi);
    }
};

class MakerPdfEmbedding : public MakerPdfLibraryTest,
                          public ::testing::WithParamInterface<EmbedCase> {};

// One page whose images are the input's coded bytes, at the size and resolution of the input.
TEST_P(MakerPdfEmbedding, EmbedsTheCodedDataAsItIs) {
    const auto& c = GetParam();
    const auto image = folder.file(c.jpeg ? "page.pdf~.jpg" : "page.pdf~.tif");
    // One element for each image expected in the PDF: the whole file for a JPEG, one per strip for
    // Group 4.
    std::vector<Bytes> expected;
    if (c.jpeg)
        expected.push_back(writeJpeg(image, c.width, c.height, c.components, c.dpi));
    else
        expected = writeGroup4(image, {c.width, c.height, c.dpi, c.photometric, c.rowsPerStrip});
    const auto pdf = folder.file("page.pdf");

    ASSERT_EQ(toPdf(image, pdf), 1);

    expectCleanPdf(pdf);
    EXPECT_EQ(pageCount(pdf), 1);
    const auto images = listImages(pdf);
    ASSERT_EQ(images.size(), expected.size());
    // Each strip is listed as an image of its own with the full width, so the heights have to add
    // up to the page: 32 + 32 + 32 + 4 = 100 in the strip case.
    int rows = 0;
    for (const auto& listed : images) {
        EXPECT_EQ(listed.page, 1);
        EXPECT_EQ(listed.width, c.width);
        EXPECT_EQ(listed.color, c.color);
        EXPECT_EQ(listed.encoding, c.encoding);
        EXPECT_EQ(listed.xPpi, c.expectedPpi);
        EXPECT_EQ(listed.yPpi, c.expectedPpi);
        rows += listed.height;
    }
    EXPECT_EQ(rows, c.height);

    // pdfimages -all writes JPEG and CCITT streams out as they are stored.
    const auto prefix = folder.file("out");
    ASSERT_EQ(run("pdfimages -all " + quoted(pdf) + " " + quoted(prefix)).status, 0);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        char name[32];
        // pdfimages numbers its files from 000 in the order of the images, so index i also checks
        // that the strips stand in their original order.
        std::snprintf(name, sizeof name, "-%03zu.%s", i, c.jpeg ? "jpg" : "ccitt");
        EXPECT_EQ(test::readFile(prefix + name), expected[i]) << "image " << i;
    }
}

// The cases cover both photometric values, a width that is no multiple of 8, a short last strip,
// one and three components, and a JPEG without density, which is expected at 72 pixels per inch.
INSTANTIATE_TEST_SUITE_P(
    Images, MakerPdfEmbedding,
    ::testing::Values(EmbedCase{"Group4WhiteIsZero", false, 2480, 350, 300, 1,
                                PHOTOMETRIC_MINISWHITE, 0, "gray", "ccitt", 300},
                      EmbedCase{"Group4BlackIsZeroInStrips", false, 301, 100, 200, 1,
                                PHOTOMETRIC_MINISBLACK, 32, "gray", "ccitt", 200},
                      EmbedCase{"GreyJpeg", true, 640, 480, 150, 1, 0, 0, "gray", "jpeg", 150},
                      EmbedCase{"ColourJpeg", true, 333, 222, 600, 3, 0, 0, "rgb", "jpeg", 600},
                      EmbedCase{"JpegWithoutDensity", true, 72, 36, 0, 3, 0, 0, "rgb", "jpeg", 72}),
    [](const auto& row) { return std::string(row.param.name); });

// Overwrites bytes in place, least significant first, and does not extend the string: `out` must
// already reach at + bytes.
void putLe(Bytes& out, std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// The page file of a page the scanner sent in Group 4: the 186-byte header of the page file
// format, then the coded bytes. Multi-page PDF output hands such a file over as it is.
Bytes group4PageFile(std::uint32_t width, std::uint32_t height, std::uint32_t dpi,
                     const Bytes& coded) {
    // The zero fill matters: the four bytes at 166 stay 0, which ends the chain of directories,
    // and so does the unused half of each 16-bit value.
    Bytes file(186, '\0');
    file[0] = file[1] = 'I';
    putLe(file, 2, 42, 2);
    putLe(file, 4, 8, 4);
    putLe(file, 8, 13, 2);
    // Each row is tag, type and value. Compression 4 is Group 4 and photometric 0 means that zero
    // bits are white. All rows form one strip, whose length is that of the coded bytes and not of
    // the bitmap.
    const std::uint32_t entries[13][3] = {
        {254, 4, 0},      {256, 4, width},
        {257, 4, height}, {258, 3, 1},
        {259, 3, 4},      {262, 3, 0},
        {273, 4, 186},    {277, 3, 1},
        {278, 4, height}, {279, 4, static_cast<std::uint32_t>(coded.size())},
        {282, 5, 170},    {283, 5, 178},
        {296, 3, 2}};
    for (std::size_t i = 0; i < 13; ++i) {
        // The last entry starts at 154 and ends at 166. After the four zero bytes there, the two
        // resolutions fill 170 to 185, and the coded data starts at 186.
        const std::size_t at = 10 + 12 * i;
        putLe(file, at, entries[i][0], 2);
        putLe(file, at + 2, entries[i][1], 2);
        putLe(file, at + 4, 1, 4);
        putLe(file, at + 8, entries[i][2], entries[i][1] == 3 ? 2 : 4);
    }
    putLe(file, 170, dpi, 4);
    putLe(file, 174, 1, 4);
    putLe(file, 178, dpi, 4);
    putLe(file, 182, 1, 4);
    return file + coded;
}

TEST_F(MakerPdfLibraryTest, TakesTheGroup4PageFileAsTheScannerSentIt) {
    // libtiff only does the coding here; its strip is then placed behind the handmade header. The
    // default photometric and the single strip match what that header declares.
    const auto strips = writeGroup4(folder.file("coded.tif"), {1000, 200, 400});
    ASSERT_EQ(strips.size(), 1u);
    const auto image = folder.write("scan.pdf~.tif", group4PageFile(1000, 200, 400, strips[0]));
    const auto pdf = folder.file("scan.pdf");

    ASSERT_EQ(toPdf(image, pdf), 1);

    expectCleanPdf(pdf);
    const auto images = listImages(pdf);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].encoding, "ccitt");
    EXPECT_EQ(images[0].width, 1000);
    EXPECT_EQ(images[0].height, 200);
    EXPECT_EQ(images[0].xPpi, 400);
    const auto prefix = folder.file("out");
    ASSERT_EQ(run("pdfimages -ccitt " + quoted(pdf) + " " + quoted(prefix)).status, 0);
    EXPECT_EQ(test::readFile(prefix + "-000.ccitt"), strips[0]);
}

// Rendered at its own resolution the page shows the pattern, black where it is black, for
// both bilevel photometric interpretations and with the image cut into strips.
TEST_F(MakerPdfLibraryTest, BilevelPageRendersAsTheScan) {
    struct Case {
        std::uint16_t photometric;
        std::uint32_t rowsPerStrip;
    };
    for (const Case c : {Case{PHOTOMETRIC_MINISWHITE, 0}, Case{PHOTOMETRIC_MINISBLACK, 0},
                         Case{PHOTOMETRIC_MINISWHITE, 13}}) {
        SCOPED_TRACE(std::to_string(c.photometric) + "/" + std::to_string(c.rowsPerStrip));
        // At 100 dpi the page is 144 by 86.4 points, so rendering at 100 dpi gives back exactly
        // 200 x 120 pixels, one per scanned pixel.
        const int width = 200, height = 120, dpi = 100;
        const auto image = folder.file("render~.tif");
        const auto pdf = folder.file("render.pdf");
        // A PDF left by the previous case would gain a second page, and with -singlefile the old
        // first page would be compared.
        std::filesystem::remove(pdf);
        writeGroup4(image, {width, height, dpi, c.photometric, c.rowsPerStrip});
        ASSERT_EQ(toPdf(image, pdf), 1);
        const auto out = folder.file("render");
        // Cairo draws a 1:1 image pixel for pixel (poppler's Splash rescales it).
        ASSERT_EQ(run("pdftocairo -png -gray -singlefile -r " + std::to_string(dpi) + " " +
                      quoted(pdf) + " " + quoted(out) + " && /usr/bin/convert " +
                      quoted(out + ".png") + " -depth 8 " + quoted(out + ".pgm"))
                      .status,
                  0);
        const Bytes pgm = test::readFile(out + ".pgm");
        // The header is 15 bytes here and 200 * 120 = 24000 grey bytes follow it, so the file must
        // be 24015 bytes long before it is indexed.
        const std::string header =
            "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        ASSERT_EQ(pgm.substr(0, header.size()), header);
        ASSERT_EQ(pgm.size(), header.size() + static_cast<std::size_t>(width * height));
        int wrong = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const bool one = patternBit(x, y, width, height);
                // A set bit is black under MINISWHITE and white under MINISBLACK, so the same bits
                // have to show up inverted in the second case.
                const bool black = c.photometric == PHOTOMETRIC_MINISWHITE ? one : !one;
                const auto shown = static_cast<unsigned char>(
                    pgm[header.size() + static_cast<std::size_t>(y * width + x)]);
                // Mismatches are added up and checked once, so a wrong rendering gives one failure
                // and not up to 24000.
                wrong += (shown < 128) != black;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// Each call adds a page at the end; every byte already in the file stays as it was.
TEST_F(MakerPdfLibraryTest, AppendsPagesAsIncrementalUpdates) {
    const auto pdf = folder.file("batch.pdf");
    const auto g4 = folder.file("batch.pdf~.tif");
    const auto jpg = folder.file("batch.pdf~.jpg");
    Bytes before;
    // A failed ASSERT inside the lambda leaves the lambda alone, and the test goes on with the
    // next page. `before` starts empty, so the first call has no earlier bytes to compare.
    const auto addPage = [&](const std::string& image) {
        ASSERT_EQ(toPdf(image, pdf), 1);
        const Bytes after = test::readFile(pdf);
        ASSERT_GT(after.size(), before.size());
        EXPECT_EQ(after.compare(0, before.size(), before), 0) << "earlier bytes changed";
        before = after;
    };
    writeGroup4(g4, {1700, 220, 200});
    addPage(g4);
    writeJpeg(jpg, 300, 400, 1, 100);
    addPage(jpg);
    // Overwrites the image that the second page was made from. The listing below still expects
    // that page's grey image, so the PDF must hold its own copy.
    writeJpeg(jpg, 120, 90, 3, 300);
    addPage(jpg);

    expectCleanPdf(pdf);
    EXPECT_EQ(pageCount(pdf), 3);
    const auto images = listImages(pdf);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].page, 1);
    EXPECT_EQ(images[0].encoding, "ccitt");
    EXPECT_EQ(images[1].page, 2);
    EXPECT_EQ(images[1].encoding, "jpeg");
    EXPECT_EQ(images[1].color, "gray");
    EXPECT_EQ(images[1].xPpi, 100);
    EXPECT_EQ(images[2].page, 3);
    EXPECT_EQ(images[2].color, "rgb");
    EXPECT_EQ(images[2].width, 120);
    // The first page creates the file and the other two are updates, each pointing back to the one
    // before it. grep -c counts lines, so this expects two lines with /Prev.
    EXPECT_EQ(run("grep -c '/Prev' " + quoted(pdf)).output, "2\n");
}

// Past the first 64 pages the page tree grows a second leaf; pages stay in call order.
TEST_F(MakerPdfLibraryTest, KeepsPageOrderAcrossPageTreeLeaves) {
    const auto pdf = folder.file("long.pdf");
    const auto image = folder.file("long.pdf~.tif");
    // 140 pages go past 64 and also past 128, so the tree has to start a new leaf more than once.
    const int pages = 140;
    for (int i = 0; i < pages; ++i) {
        // The width serves as the page's identity: page 1 is 8 pixels wide and page 65 is 72, so a
        // misplaced page shows up in the listing.
        writeGroup4(image, {8 + i, 8, 72});
        ASSERT_EQ(toPdf(image, pdf), 1);
    }
    expectCleanPdf(pdf);
    EXPECT_EQ(pageCount(pdf), pages);
    const auto images = listImages(pdf);
    ASSERT_EQ(images.size(), static_cast<std::size_t>(pages));
    for (int i = 0; i < pages; ++i) {
        EXPECT_EQ(images[static_cast<std::size_t>(i)].page, i + 1);
        EXPECT_EQ(images[static_cast<std::size_t>(i)].width, 8 + i);
    }
}

// A page of one-row strips gives an update of thousands of objects; the next page still
// finds the document's end.
TEST_F(MakerPdfLibraryTest, AppendsAfterAPageOfManyStrips) {
    const auto pdf = folder.file("strips.pdf");
    const auto image = folder.file("strips.pdf~.tif");
    // 4000 rows at one row per strip give 4000 images on the first page; the second page's single
    // strip makes 4001.
    writeGroup4(image, {64, 4000, 300, PHOTOMETRIC_MINISWHITE, 1});
    ASSERT_EQ(toPdf(image, pdf), 1);
    writeGroup4(image, {64, 64, 300});
    ASSERT_EQ(toPdf(image, pdf), 1);
    expectCleanPdf(pdf);
    EXPECT_EQ(pageCount(pdf), 2);
    EXPECT_EQ(listImages(pdf).size(), 4001u);
}

// Whatever else is at the PDF path keeps every byte; no page is written anywhere.
TEST_F(MakerPdfLibraryTest, LeavesFilesItDidNotMakeAlone) {
    const auto image = folder.file("x.pdf~.tif");
    writeGroup4(image, {64, 64, 200});
    const auto ours = ourPdf("ours.pdf");
    const Bytes oursBytes = test::readFile(ours);
    // Both rewritten files are valid PDFs with the same page, so being well formed is not enough
    // for the library to append to them.
    ASSERT_EQ(run("qpdf " + quoted(ours) + " " + quoted(folder.file("qpdf.pdf"))).status, 0);
    ASSERT_EQ(run("qpdf --qdf " + quoted(ours) + " " + quoted(folder.file("qdf.pdf"))).status, 0);
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"a text file", folder.write("text.pdf", "Dear reader,\nthis is no PDF.\n")},
        {"an empty file", folder.write("empty.pdf", "")},
        {"a PDF written by qpdf", folder.file("qpdf.pdf")},
        {"a PDF in qpdf's QDF form", folder.file("qdf.pdf")},
        {"ours with bytes after the end", folder.write("trailing.pdf", oursBytes + "junk\n")},
        {"ours cut short", folder.write("cut.pdf", oursBytes.substr(0, oursBytes.size() - 3))},
        {"ours with a damaged page tree",
         folder.write("tree.pdf",
                      [&] {
                          Bytes damaged = oursBytes;
                          // The replacement has the same six characters as "/Type ", so no byte
                          // offset in the file moves and only the page tree is damaged. If the
                          // text were not found, replace would throw and the case could not pass
                          // with an intact file.
                          damaged.replace(damaged.find("/Type /Pages /Kids"), 6, "/Tipe ");
                          return damaged;
                      }())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes before = test::readFile(c.path);
        EXPECT_EQ(toPdf(image, c.path), 1);
        EXPECT_EQ(test::readFile(c.path), before);
    }
    // A directory has no bytes to compare, so the test checks that nothing was created inside it.
    const auto directory = folder.makeFolder("folder.pdf");
    EXPECT_EQ(toPdf(image, directory), 1);
    EXPECT_TRUE(std::filesystem::is_empty(directory));
}

// An image the library cannot embed as it is gives no page: no new file, no change to one.
TEST_F(MakerPdfLibraryTest, RefusesImagesItCannotEmbed) {
    const auto lzw = folder.file("lzw.tif");
    ASSERT_EQ(run("/usr/bin/convert -size 32x32 xc:gray -compress LZW " + quoted(lzw)).status, 0);
    const auto png = folder.file("picture.png");
    ASSERT_EQ(run("/usr/bin/convert -size 32x32 xc:gray " + quoted(png)).status, 0);
    // Begins with real JPEG marker bytes but has no valid segments after them, so the first bytes
    // alone must not be enough. The blank after E0 also ends the hex escape.
    const auto fakeJpeg = folder.write("fake.jpg", "\xFF\xD8\xFF\xE0 not really");
    const auto ours = ourPdf("ours.pdf");
    const Bytes oursBytes = test::readFile(ours);
    for (const auto& image : {lzw, png, fakeJpeg, folder.file("missing.tif")}) {
        SCOPED_TRACE(image);
        // Each image is tried against a path with no file and against an existing document. No
        // round may create `fresh`, so one name does for all of them.
        const auto fresh = folder.file("fresh.pdf");
        EXPECT_EQ(toPdf(image, fresh), 1);
        EXPECT_FALSE(std::filesystem::exists(fresh));
        EXPECT_EQ(toPdf(image, ours), 1);
        EXPECT_EQ(test::readFile(ours), oursBytes);
    }
}

// Runs one call in a child whose files may not grow beyond `limit` bytes, as on a full disk.
void toPdfWithFileLimit(const std::string& image, const std::string& pdf, rlim_t limit) {
    // The limit is set in a child because it stays with the process, and a lowered hard limit
    // cannot be raised again without privileges. In the parent it would affect every later test.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default, exceeding the limit kills the process with this signal. Once it is ignored,
        // the write fails with an error, as it does on a full disk, and the library has to deal
        // with it.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The answer is dropped, as the caller judges by the files. _exit then ends the child
        // without running exit handlers or flushing output buffers inherited from the parent.
        ImageToPdf(image, pdf, QUILLET_TEST_PROGRAM_FOLDER);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Rules out death by a signal, so a crash in the child is not taken for a handled write error.
    ASSERT_TRUE(WIFEXITED(status));
}

TEST_F(MakerPdfLibraryTest, FullDiskLeavesTheDocumentAsItWas) {
    const auto ours = ourPdf("ours.pdf");
    const Bytes before = test::readFile(ours);
    const auto jpg = folder.file("big~.jpg");
    writeJpeg(jpg, 800, 600, 3, 300);

    // The limit lies 1000 bytes beyond the present end, so writing can begin but the much larger
    // image cannot be completed. The document must then have its old length and bytes again.
    toPdfWithFileLimit(jpg, ours, before.size() + 1000);
    EXPECT_EQ(test::readFile(ours), before);
    expectCleanPdf(ours);

    const auto fresh = folder.file("fresh.pdf");
    // With no earlier document there is nothing to return to, so the partial file has to be gone.
    toPdfWithFileLimit(jpg, fresh, 1000);
    EXPECT_FALSE(std::filesystem::exists(fresh));

    // With room again the same call appends.
    ASSERT_EQ(toPdf(jpg, ours), 1);
    // Two pages, not three: the interrupted attempt left no page behind.
    EXPECT_EQ(pageCount(ours), 2);
}

// Without the library no PDF is written and the call says so.
TEST_F(MakerPdfLibraryTest, MissingLibraryWritesNoPdf) {
    const auto image = folder.file("x~.tif");
    writeGroup4(image, {16, 16, 100});
    const auto pdf = folder.file("x.pdf");
    // A folder without the library and an empty folder name both answer 0. That sets them apart
    // from a refused image, for which the answer is 1.
    EXPECT_EQ(ImageToPdf(image, pdf, folder.makeFolder("no-libraries")), 0);
    EXPECT_EQ(ImageToPdf(image, pdf, ""), 0);
    EXPECT_FALSE(std::filesystem::exists(pdf));
}

} // namespace
} // namespace quillet
