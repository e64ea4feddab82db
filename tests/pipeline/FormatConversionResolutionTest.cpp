// JPEG pages keep their resolution in multi-page documents: a source's stream may state no
// density, and the documents' writers must then take the resolution from the page, not make a
// 150 dpi page 72 dpi (PDF) or 96 dpi (TIFF). Checked with pdfimages and tiffinfo.

#include "pipeline/FormatConversionSupport.h"
#include "support/TestRows.h"

#include <cstdio>
#include <jpeglib.h>

namespace quillet::test {
namespace {

constexpr std::int32_t kDpi = 150;

// A grey JPEG stream as a source may send it: a JFIF header that states only the aspect
// (density unit 0), or no JFIF header at all.
std::string jpegStream(const ImageFrame& grey, bool jfifHeader) {
    return jpegInMemory(grey, [&](jpeg_compress_struct& info) {
        info.write_JFIF_header = jfifHeader ? TRUE : FALSE;
    });
}

struct ResolutionCase {
    const char* name;
    OutputFormat format;
    bool jfifHeader;

    friend void PrintTo(const ResolutionCase& c, std::ostream* os) {
        test::printRow(os, c.name, "format", c.format, "jfifHeader", c.jfifHeader);
    }
};

class JpegPageResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(JpegPageResolution, EveryPageOfTheDocumentHasThePagesResolution) {
    const ResolutionCase& c = GetParam();
    ConversionBench bench;
    bench.job.outputFormat = c.format;
    const std::string document =
        bench.file(c.format == OutputFormat::MPDF ? "scan_00001.pdf" : "scan_00001.tif");
    const std::string stream = jpegStream(greyPage(64, 40), c.jfifHeader);
    std::vector<PageJob> pages;
    for (std::int32_t number = 1; number <= 2; ++number) {
        pages.push_back(compressedPage(6, 8, 64, 40, kDpi, stream, c.format,
                                       bench.file("scan_00001.jpg"), document, number));
    }
    bench.convertInOneRun(std::move(pages));
    bench.job.pageCounter = 2;
    bench.conversion.CompleteJob();

    if (c.format == OutputFormat::MPDF) {
        const std::vector<PdfImage> images = pdfImages(document);
        ASSERT_EQ(images.size(), 2u);
        for (const PdfImage& image : images) {
            EXPECT_EQ(image.xPpi, kDpi);
            EXPECT_EQ(image.yPpi, kDpi);
        }
    } else {
        ASSERT_EQ(tiffPageCount(document), 2);
        const std::string info = commandOutput("tiffinfo " + quoted(document) + " 2>&1");
        std::size_t stated = 0;
        for (std::size_t at = 0;
             (at = info.find("Resolution: 150, 150 pixels/inch", at)) != std::string::npos; ++at) {
            ++stated;
        }
        EXPECT_EQ(stated, 2u) << info;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, JpegPageResolution,
    ::testing::Values(ResolutionCase{"MpdfAspectOnly", OutputFormat::MPDF, true},
                      ResolutionCase{"MpdfNoJfif", OutputFormat::MPDF, false},
                      ResolutionCase{"MtiffAspectOnly", OutputFormat::MTIFF, true},
                      ResolutionCase{"MtiffNoJfif", OutputFormat::MTIFF, false}),
    [](const ::testing::TestParamInfo<ResolutionCase>& row) { return row.param.name; });

// An RGB-coded stream that states its colours with an Adobe marker and has no JFIF header is
// handed on as it came: a JFIF header would make readers take its samples as YCbCr.
TEST(JpegPageColours, AnAdobeStreamIsLeftAsItCame) {
    const std::string stream = jpegInMemory(colourPage(48, 32), [](jpeg_compress_struct& info) {
        jpeg_set_colorspace(&info, JCS_RGB); // no YCbCr: the Adobe marker says transform 0
        info.write_JFIF_header = FALSE;
        info.write_Adobe_marker = TRUE;
    });

    ConversionBench bench;
    bench.job.outputFormat = OutputFormat::MPDF;
    const std::string document = bench.file("scan_00001.pdf");
    std::vector<PageJob> pages;
    pages.push_back(compressedPage(6, 24, 48, 32, kDpi, stream, OutputFormat::MPDF,
                                   bench.file("scan_00001.jpg"), document));
    bench.convertInOneRun(std::move(pages));
    EXPECT_NE(readFile(document).find(stream), std::string::npos);
}

} // namespace
} // namespace quillet::test
