// Pages that come sideways or upside down in the scanner's own coding (JPEG, Group 4) and go
// into PDF files: shown upright by their PDF page, their image the received data byte for
// byte. Checked with qpdf, pdfimages, pdftoppm and pdftotext.

#include "cleanup/PageCleanup.h"
#include "ocr/OcrStep.h"
#include "pipeline/FormatConversionSupport.h"
#include "support/DrawnPages.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <turbojpeg.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace quillet::test {
namespace {

using namespace drawn;
constexpr int kDpi = 300;

// The grey `pix` as a JPEG stream, as a scanner sends it: its JFIF header states 300 dpi, so
// the conversion has nothing to change in it.
std::string jpegStreamOf(Pix* pix) {
    const Page grey(pixEndianByteSwapNew(pix));
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(pixGetWidth(pix)) * pixGetHeight(pix));
    const auto* data = reinterpret_cast<const std::uint8_t*>(pixGetData(grey.get()));
    const std::size_t stride = static_cast<std::size_t>(pixGetWpl(grey.get())) * 4;
    for (int y = 0; y < pixGetHeight(pix); ++y) {
        std::memcpy(rows.data() + static_cast<std::size_t>(y) * pixGetWidth(pix), data + stride * y,
                    static_cast<std::size_t>(pixGetWidth(pix)));
    }
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, rows.data(), pixGetWidth(pix), 0, pixGetHeight(pix), TJPF_GRAY, &out, &size,
                TJSAMP_GRAY, 85, 0);
    std::string stream(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    const char density[] = {1, kDpi >> 8, kDpi & 0xFF, kDpi >> 8, kDpi & 0xFF};
    stream.replace(13, sizeof density, density, sizeof density); // units, x and y density
    tjDestroy(handle);
    return stream;
}

// The bilevel `pix` (1 is black) as the Group 4 strip a scanner sends.
std::string group4StreamOf(Pix* pix, const std::string& scratch) {
    pixWrite(scratch.c_str(), pix, IFF_TIFF_G4);
    TIFF* tiff = TIFFOpen(scratch.c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    EXPECT_EQ(TIFFNumberOfStrips(tiff), 1u);
    std::string strip(static_cast<std::size_t>(TIFFRawStripSize(tiff, 0)), '\0');
    TIFFReadRawStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
    TIFFClose(tiff);
    std::remove(scratch.c_str());
    return strip;
}

// The mean difference in grey levels of two grey pages of one size; -1 for pages of two sizes.
float meanDifference(Pix* one, Pix* other) {
    if (pixGetWidth(one) != pixGetWidth(other) || pixGetHeight(one) != pixGetHeight(other)) {
        return -1;
    }
    const Page difference(pixAbsDifference(one, other));
    l_float32 mean = -1;
    pixGetAverageMasked(difference.get(), nullptr, 0, 0, 1, L_MEAN_ABSVAL, &mean);
    return mean;
}

struct PdfTurnCase {
    const char* name;
    bool group4;
    int quarterTurnsFed; // clockwise
    bool ocr;

    friend void PrintTo(const PdfTurnCase& c, std::ostream* os) {
        printRow(os, c.name, "group4", c.group4, "fed", c.quarterTurnsFed, "ocr", c.ocr);
    }
};

class PdfPageTurns : public ::testing::TestWithParam<PdfTurnCase> {};

// The page is shown upright (rendered, it is the letter as drawn), its image is the received
// stream untouched, the file passes qpdf's check, and with OCR on the words lie where the
// page shows them.
TEST_P(PdfPageTurns, ShowTheScannersDataUpright) {
    const PdfTurnCase& c = GetParam();
    ConversionBench bench;
    bench.job.outputFormat = OutputFormat::MPDF;
    const Page letterPage = letter();
    const Page upright(c.group4 ? pixThresholdToBinary(letterPage.get(), 128)
                                : pixClone(letterPage.get()));
    const Page fed(pixRotateOrth(upright.get(), c.quarterTurnsFed));
    const std::string received =
        c.group4 ? group4StreamOf(fed.get(), bench.file("strip.tif")) : jpegStreamOf(fed.get());
    const std::string document = bench.file("scan_00001.pdf");
    PageJob page = compressedPage(c.group4 ? 5 : 6, c.group4 ? 1 : 8, pixGetWidth(fed.get()),
                                  pixGetHeight(fed.get()), kDpi, received, OutputFormat::MPDF,
                                  document, document);

    OcrStep ocr(bench.job, bench.conversion);
    if (c.ocr) {
        OcrOptions options;
        options.ocrLanguages = "eng";
        options.workers = 1;
        ocr.setOptions(options);
        ASSERT_EQ(ocr.prepare(), "");
        ocr.setReadAhead(false);
    }
    PageCleanup cleanup(bench.log, bench.conversion);
    cleanup.setOptions(CleanupOptions{false, false, true});
    cleanup.cleanPage(page);
    EXPECT_EQ(page.pdfQuarterTurns, (4 - c.quarterTurnsFed) % 4);
    {
        std::vector<PageJob> pages;
        pages.push_back(std::move(page));
        bench.convertInOneRun(std::move(pages));
    }
    ASSERT_TRUE(bench.job.lostPages.empty());

    EXPECT_NE(qpdfCheck(document).find("exit 0"), std::string::npos) << qpdfCheck(document);

    const std::string images = bench.root.file("images");
    std::filesystem::create_directories(images);
    commandOutput("pdfimages -all " + quoted(document) + " " + quoted(images + "/im"));
    const std::string extracted = images + (c.group4 ? "/im-000.ccitt" : "/im-000.jpg");
    EXPECT_TRUE(readFile(extracted) == received) << "the embedded image is not the received one";

    commandOutput("pdftoppm -r 300 -gray -singlefile " + quoted(document) + " " +
                  quoted(bench.root.file("shown")));
    const Page shown(pixRead(bench.root.file("shown.pgm").c_str()));
    ASSERT_TRUE(shown);
    const Page uprightGrey(c.group4 ? pixConvert1To8(nullptr, upright.get(), 255, 0)
                                    : pixClone(upright.get()));
    const float difference = meanDifference(shown.get(), uprightGrey.get());
    EXPECT_GE(difference, 0) << "shown " << pixGetWidth(shown.get()) << " x "
                             << pixGetHeight(shown.get());
    EXPECT_LT(difference, 4.0f);

    if (c.ocr) {
        // The heading, drawn with its left end at x 300 and its baseline at row 250, is found
        // there on the page as shown (pdftotext's boxes are in points from the top left).
        const std::string boxes =
            commandOutput("pdftotext -bbox " + quoted(document) + " - 2>/dev/null");
        const std::size_t at = boxes.find(">ACCOUNTS<");
        ASSERT_NE(at, std::string::npos) << boxes.substr(0, 2000);
        const std::size_t start = boxes.rfind("<word", at);
        std::istringstream tag(boxes.substr(start, at - start));
        double xMin = 0;
        double yMax = 0;
        for (std::string field; tag >> field;) {
            const auto value = [&](const char* name) {
                const std::string prefix = std::string(name) + "=\"";
                return field.rfind(prefix, 0) == 0 ? std::stod(field.substr(prefix.size())) : -1.0;
            };
            xMin = field.rfind("xMin", 0) == 0 ? value("xMin") : xMin;
            yMax = field.rfind("yMax", 0) == 0 ? value("yMax") : yMax;
        }
        EXPECT_NEAR(xMin * kDpi / 72.0, 300.0, 20.0) << boxes.substr(start, 200);
        EXPECT_NEAR(yMax * kDpi / 72.0, 250.0, 20.0) << boxes.substr(start, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, PdfPageTurns,
                         ::testing::Values(PdfTurnCase{"JpegClockwise", false, 1, false},
                                           PdfTurnCase{"JpegUpsideDown", false, 2, false},
                                           PdfTurnCase{"JpegAnticlockwise", false, 3, false},
                                           PdfTurnCase{"Group4UpsideDown", true, 2, false},
                                           PdfTurnCase{"Group4Clockwise", true, 1, false},
                                           PdfTurnCase{"JpegClockwiseWithOcr", false, 1, true},
                                           PdfTurnCase{"JpegUpsideDownWithOcr", false, 2, true}),
                         RowName());

// A Group 4 page bound for a TIFF file is turned by its pixels and coded again: its bytes are a
// Group 4 TIFF whose header describes the new strip, and it reads back as the upright page.
TEST(Group4PageTurn, IsCodedAgainBehindItsHeader) {
    ConversionBench bench;
    const Page letterPage = letter();
    const Page upright(pixThresholdToBinary(letterPage.get(), 128));
    const Page fed(pixRotateOrth(upright.get(), 2));
    const std::string received = group4StreamOf(fed.get(), bench.file("strip.tif"));
    PageJob page = compressedPage(5, 1, pixGetWidth(fed.get()), pixGetHeight(fed.get()), kDpi,
                                  received, OutputFormat::TIFF, bench.file("scan_00001.tif"));
    PageCleanup cleanup(bench.log, bench.conversion);
    cleanup.setOptions(CleanupOptions{false, false, true});
    ASSERT_TRUE(cleanup.cleanPage(page));
    EXPECT_EQ(page.compression, 5);
    EXPECT_EQ(page.pdfQuarterTurns, 0);
    EXPECT_EQ(page.imageData.size(), kPageHeaderSize + page.imageByteCount);
    const std::optional<std::span<const std::uint8_t>> bytes = pageFileBytes(page);
    ASSERT_TRUE(bytes);
    const Page read(pixReadMemTiff(bytes->data(), bytes->size(), 0));
    ASSERT_TRUE(read);
    l_int32 same = 0;
    pixEqual(read.get(), upright.get(), &same);
    EXPECT_TRUE(same);
}

} // namespace
} // namespace quillet::test
