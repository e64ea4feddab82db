// The pixels every format writes, on pages large enough to be coded in bands and strips side by
// side: lossless formats give back the page, JPEG (and the JPEG of a PDF) the pixels of the
// same page compressed by libjpeg with the standard's example Huffman tables, so that tables
// made for the page change the file's size and nothing else. ImageMagick and libtiff read the
// same pixels. LZW pages: at least 16 strips of at most 4 MiB, and the predictor only where it
// shrinks the page.

#include "pipeline/FormatConversionSupport.h"

#include "pipeline/codecs/EncoderParameter.h"
#include "pipeline/codecs/ImageCodec.h"
#include "support/Command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillet::test {

namespace {

constexpr std::int32_t kWidth = 1240; // A4 at 150 dpi: over a million pixels
constexpr std::int32_t kHeight = 1754;
constexpr std::int32_t kDpi = 150;

std::string suffixFor(OutputFormat format) {
    return std::string(suffixOf(format));
}

// The page compressed by libjpeg as the program compresses it (quality 50, JFIF density in
// dots per inch, 4:2:0 for colour) but with the standard's example Huffman tables; `fastDct`
// for the codec's fast integer DCT, else libjpeg's default (the maker's encoder of grey pages).
std::string standardTablesJpeg(const ImageFrame& page, bool fastDct, const std::string& path) {
    // A bitonal page is compressed as the grey page of its two values.
    ImageFrame grey;
    if (page.format() == PixelFormat::Bilevel) {
        EXPECT_EQ(grey.allocate(page.width(), page.height(), PixelFormat::Grey8, {}, true),
                  ImageStatus::Ok);
        for (std::int32_t y = 0; y < page.height(); ++y) {
            for (std::int32_t x = 0; x < page.width(); ++x) {
                grey.row(y)[x] = static_cast<std::uint8_t>(rgbAt(page, x, y) & 0xFF);
            }
        }
    }
    const std::string file = jpegInMemory(
        page.format() == PixelFormat::Bilevel ? grey : page, [&](jpeg_compress_struct& info) {
            jpeg_set_quality(&info, 50, TRUE);
            if (fastDct) {
                info.dct_method = JDCT_IFAST;
            }
            info.write_JFIF_header = TRUE;
            info.density_unit = 1;
            info.X_density = info.Y_density = static_cast<UINT16>(kDpi);
        });
    std::FILE* out = std::fopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    if (out != nullptr) {
        std::fwrite(file.data(), 1, file.size(), out);
        std::fclose(out);
    }
    return file;
}

struct WrittenCase {
    OutputFormat format;
    PixelFormat pixels;
};

std::string nameOf(const WrittenCase& c) {
    const char* depth = c.pixels == PixelFormat::Bilevel ? "bitonal"
                        : c.pixels == PixelFormat::Grey8 ? "grey"
                                                         : "colour";
    return suffixFor(c.format) + (isMultiPage(c.format) ? "multi" : "") + "_" + depth;
}

std::vector<WrittenCase> writtenCases() {
    std::vector<WrittenCase> cases;
    for (const OutputFormat format :
         {OutputFormat::BMP, OutputFormat::TIFF, OutputFormat::JPEG, OutputFormat::GIF,
          OutputFormat::PDF, OutputFormat::MTIFF, OutputFormat::MPDF}) {
        for (const PixelFormat pixels :
             {PixelFormat::Bilevel, PixelFormat::Grey8, PixelFormat::Rgb24}) {
            // A colour GIF holds the page's colours reduced to 256 (tested elsewhere).
            if (format != OutputFormat::GIF || pixels != PixelFormat::Rgb24) {
                cases.push_back({format, pixels});
            }
        }
    }
    return cases;
}

class WrittenPixels : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(WrittenPixels, AreThePagesOrThoseOfTheStandardTables) {
    const WrittenCase& c = GetParam();
    ConversionBench bench;
    bench.job.outputFormat = c.format;
    const ImageFrame page = pageOf(c.pixels, kWidth, kHeight);
    const std::string path = bench.file("scan_00001." + suffixFor(c.format));
    const std::string input =
        isMultiPage(c.format) ? bench.file("scan1_00001." + suffixFor(c.format)) : path;
    std::vector<PageJob> pages;
    pages.push_back(uncompressedPage(page, kDpi, c.format, input,
                                     isMultiPage(c.format) ? path : std::string(), 1));
    bench.job.pageCounter = 1;
    bench.convertInOneRun(std::move(pages));
    if (c.format == OutputFormat::MTIFF) {
        EXPECT_EQ(bench.conversion.CompleteJob(), 1);
    }
    ASSERT_TRUE(isRegularFile(path));

    // The file the pixels are read from: the page's own, or the image inside the PDF as it is
    // stored there (JPEG), or decoded by poppler (Group 4).
    const bool bitonal = c.pixels == PixelFormat::Bilevel;
    const bool pdf = c.format == OutputFormat::PDF || c.format == OutputFormat::MPDF;
    std::string image = path;
    if (pdf) {
        const std::string stem = bench.root.file("inside");
        commandOutput(std::string("pdfimages ") + (bitonal ? "-tiff " : "-j ") +
                      test::quoted(path) + " " + test::quoted(stem) + " 2>&1");
        image = stem + (bitonal ? "-000.tif" : "-000.jpg");
        ASSERT_TRUE(isRegularFile(image)) << image;
    }
    const bool jpeg = c.format == OutputFormat::JPEG || (pdf && !bitonal);

    const ImageFrame* expected = &page;
    ImageFrame standardPixels;
    const std::string reference = bench.root.file("reference.pnm");
    if (jpeg) {
        // Grey pages go through the maker's encoder (libjpeg's default DCT), others through
        // the codec (the fast integer DCT).
        const std::string standard = bench.root.file("standard.jpg");
        const std::string standardBytes =
            standardTablesJpeg(page, c.pixels != PixelFormat::Grey8, standard);
        standardPixels = decodedFile(standard);
        expected = &standardPixels;
        EXPECT_LT(readFile(image).size(), standardBytes.size() * 97 / 100)
            << "Huffman tables made for the page save a few per cent at least";
        EXPECT_EQ(commandOutput("djpeg -pnm " + test::quoted(image) + " | md5sum"),
                  commandOutput("djpeg -pnm " + test::quoted(standard) + " | md5sum"))
            << "libjpeg-turbo's djpeg decodes the same pixels";
    }
    const ImageFrame written = decodedFile(image);
    EXPECT_TRUE(samePixels(written, *expected)) << image;
    writePnm(*expected, reference);
    EXPECT_EQ(commandOutput("/usr/bin/compare -metric AE " + test::quoted(image) + " " +
                            test::quoted(reference) + " null: 2>&1"),
              "0")
        << "ImageMagick reads the same pixels";
    if ((c.format == OutputFormat::TIFF || c.format == OutputFormat::MTIFF) && !bitonal) {
        // libtiff's own tools read the strips and find the pixels of an uncompressed copy.
        const std::string plain = bench.root.file("plain.tif");
        const std::vector<std::uint8_t> bytes = tiffInMemory(page, COMPRESSION_NONE, 64);
        std::FILE* out = std::fopen(plain.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        // Tags differ (compression, strips, resolution); the pixels must not.
        const std::string compared = commandOutput("tiffcmp -t " + test::quoted(plain) + " " +
                                                   test::quoted(path) + " 2>&1 && printf same");
        EXPECT_TRUE(compared.ends_with("same") && compared.find("Scanline") == std::string::npos)
            << compared;
        EXPECT_EQ(commandOutput("tiffinfo -D " + test::quoted(path) + " 2>&1 | grep -ci error"),
                  "0\n");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFormatAndDepth, WrittenPixels, ::testing::ValuesIn(writtenCases()),
                         [](const auto& row) { return nameOf(row.param); });

// Grey pages of the two kinds a scanner sends: a text page on paper with its noise, which the
// horizontal predictor swells, and a photograph's smooth tones, which it shrinks.
ImageFrame scannedText(std::int32_t width, std::int32_t height) {
    const ImageFrame text = textPage(width, height);
    ImageFrame frame;
    EXPECT_EQ(frame.allocate(width, height, PixelFormat::Grey8, {}, true), ImageStatus::Ok);
    std::uint32_t noise = 12345;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int grain = static_cast<int>(noise >> 28) - 8; // -8 to 7
            const int paper = (rgbAt(text, x, y) & 0xFF) != 0 ? 245 : 30;
            frame.row(y)[x] = static_cast<std::uint8_t>(std::clamp(paper + grain / 3, 0, 255));
        }
    }
    return frame;
}

ImageFrame photograph(std::int32_t width, std::int32_t height) {
    ImageFrame frame;
    EXPECT_EQ(frame.allocate(width, height, PixelFormat::Grey8, {}, true), ImageStatus::Ok);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const double v = 128 + 60 * std::sin(x / 37.0) + 50 * std::cos(y / 53.0 + x / 91.0);
            frame.row(y)[x] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
        }
    }
    return frame;
}

TEST(LzwPages, SixteenStripsOrMoreAndThePredictorWhereItPays) {
    const struct {
        const char* name;
        ImageFrame page;
        bool predictor;
    } cases[] = {
        {"scanned text", scannedText(kWidth, kHeight), false},
        {"photograph", photograph(kWidth, kHeight), true},
        {"colour page", colourPage(2480, 3508), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder.file("page.tif");
        ImageFrame pixels;
        ASSERT_EQ(c.page.copyTo(pixels), ImageStatus::Ok);
        Image image = Image::fromFrame(std::move(pixels));
        const CodecEntry* tiff = findImageEncoder("image/tiff");
        ASSERT_NE(tiff, nullptr);
        ASSERT_EQ(image.save(path, *tiff, encoderCompression(kEncoderCompressionLzw)),
                  ImageStatus::Ok);
        TIFF* file = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(file, nullptr);
        std::uint32_t rowsPerStrip = 0;
        std::uint16_t predictor = PREDICTOR_NONE;
        TIFFGetField(file, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        TIFFGetFieldDefaulted(file, TIFFTAG_PREDICTOR, &predictor);
        const auto scanline = static_cast<std::uint64_t>(TIFFScanlineSize64(file));
        const std::uint32_t strips = TIFFNumberOfStrips(file);
        TIFFClose(file);
        EXPECT_LE(scanline * rowsPerStrip, std::uint64_t{4} << 20);
        EXPECT_GE(strips, 16u) << "enough strips to be coded side by side";
        EXPECT_GE(scanline * rowsPerStrip, std::uint64_t{64} << 10);
        EXPECT_EQ(predictor, c.predictor ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
        EXPECT_TRUE(samePixels(decodedFile(path), c.page));
    }
}

} // namespace

} // namespace quillet::test
