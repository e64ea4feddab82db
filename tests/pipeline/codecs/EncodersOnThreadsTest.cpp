// Encoders that share a page out to the encoder pool write the file of one thread, byte for
// byte: JPEG pages coded in bands of MCU rows (and their scan coded band by band), for every depth,
// for sizes whose edges end inside an MCU, at the qualities the program writes and the default (and
// ImageMagick reads a JPEG file of the page's size); bitmaps whose rows are filled in blocks (and
// ImageMagick reads the page's pixels as a BITMAPINFOHEADER bitmap); GIF pages whose palette comes
// from bands of rows (their own colours, listed band by band, or a median cut of histograms
// counted band by band) and whose indices are looked up band by band while they are coded (and
// ImageMagick reads a GIF file of the page's size).

#include "pipeline/codecs/EncoderPool.h"
#include "pipeline/codecs/Image.h"
#include "support/ImageFixtures.h"
#include "support/PoolHeldTo.h"
#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace quillet {
namespace {

using test::commandOutput;
using test::PoolHeldTo;
using test::readFile;
using test::TempFolder;

struct BandCase {
    const char* name;
    PixelFormat format;
    bool zeroIsWhite;

    friend void PrintTo(const BandCase& c, std::ostream* os) {
        test::printRow(os, c.name, "format", c.format, "zeroIsWhite", c.zeroIsWhite);
    }
};

class JpegBands : public testing::TestWithParam<BandCase> {};

TEST_P(JpegBands, ManyThreadsWriteTheFileOfOne) {
    const auto& c = GetParam();
    TempFolder folder;
    const CodecEntry& encoder = *findImageEncoder("image/jpeg");
    // Odd sizes (the right and bottom MCUs cut short), a height of whole MCU rows, a page of
    // few MCU rows but many columns.
    for (const auto& [width, height] :
         {std::pair{1203, 917}, std::pair{1024, 1040}, std::pair{4001, 271}}) {
        ImageFrame frame = c.format == PixelFormat::Bilevel
                               ? test::textPage(width, height, c.zeroIsWhite)
                               : test::pageOf(c.format, width, height);
        frame.xDpi = 300;
        frame.yDpi = 200;
        Image image = Image::fromFrame(std::move(frame));
        for (const std::optional<EncoderParameter>& quality :
             {std::optional(encoderQuality(50)), std::optional<EncoderParameter>(),
              std::optional(encoderQuality(95))}) {
            const std::string one = folder.file("one.jpg");
            {
                PoolHeldTo held(1);
                ASSERT_EQ(image.save(one, encoder, quality), ImageStatus::Ok) << image.lastError();
            }
            const std::string bytes = readFile(one);
            for (const std::size_t threads : {2, 3, 7}) {
                const std::string many = folder.file("many.jpg");
                {
                    PoolHeldTo held(threads);
                    ASSERT_EQ(image.save(many, encoder, quality), ImageStatus::Ok)
                        << image.lastError();
                }
                EXPECT_TRUE(readFile(many) == bytes)
                    << width << " x " << height << " on " << threads << " threads";
            }
            EXPECT_EQ(commandOutput("identify -format '%m %w %h' '" + one + "' 2>&1"),
                      "JPEG " + std::to_string(width) + " " + std::to_string(height));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, JpegBands,
                         testing::Values(BandCase{"Bilevel", PixelFormat::Bilevel, false},
                                         BandCase{"BilevelWhiteIsZero", PixelFormat::Bilevel, true},
                                         BandCase{"Grey", PixelFormat::Grey8, false},
                                         BandCase{"Colour", PixelFormat::Rgb24, false},
                                         BandCase{"ColourWithAlpha", PixelFormat::Argb32, false}),
                         [](const testing::TestParamInfo<BandCase>& row) {
                             return row.param.name;
                         });

// Content that takes the rarer codes: noise (large coefficients, the longest categories) and
// sparse dots on white (long runs of zeros between coefficients, and blocks with none).
TEST(JpegBandsOfHardPages, AreTheFileOfOneThread) {
    TempFolder folder;
    const CodecEntry& encoder = *findImageEncoder("image/jpeg");
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(seed >> 24);
    };
    for (const PixelFormat format : {PixelFormat::Grey8, PixelFormat::Rgb24}) {
        for (const bool dots : {false, true}) {
            ImageFrame frame;
            ASSERT_EQ(frame.allocate(1203, 917, format), ImageStatus::Ok);
            const std::size_t rowBytes = frame.rowBytes();
            for (std::int32_t y = 0; y < frame.height(); ++y) {
                std::uint8_t* row = frame.row(y);
                for (std::size_t i = 0; i < rowBytes; ++i) {
                    row[i] = dots ? (next() < 3 ? 0 : 255) : next();
                }
            }
            Image image = Image::fromFrame(std::move(frame));
            for (const int quality : {50, 95, 100}) {
                const std::string one = folder.file("one.jpg");
                const std::string many = folder.file("many.jpg");
                {
                    PoolHeldTo held(1);
                    ASSERT_EQ(image.save(one, encoder, encoderQuality(quality)), ImageStatus::Ok);
                }
                {
                    PoolHeldTo held(7);
                    ASSERT_EQ(image.save(many, encoder, encoderQuality(quality)), ImageStatus::Ok);
                }
                EXPECT_TRUE(readFile(one) == readFile(many))
                    << bitsPerPixel(format) << " bits, " << (dots ? "dots" : "noise")
                    << ", quality " << quality;
            }
        }
    }
}

// The program's own case: A4 pages at 300 dpi, quality 50, on the machine's threads.
TEST(JpegBandsOfA4Pages, AreTheFileOfOneThread) {
    TempFolder folder;
    const CodecEntry& encoder = *findImageEncoder("image/jpeg");
    for (const PixelFormat format :
         {PixelFormat::Bilevel, PixelFormat::Grey8, PixelFormat::Rgb24}) {
        ImageFrame frame = format == PixelFormat::Bilevel ? test::textPage(2480, 3508)
                                                          : test::pageOf(format, 2480, 3508);
        frame.xDpi = frame.yDpi = 300;
        Image image = Image::fromFrame(std::move(frame));
        const std::string one = folder.file("one.jpg");
        const std::string many = folder.file("many.jpg");
        {
            PoolHeldTo held(1);
            ASSERT_EQ(image.save(one, encoder, encoderQuality(50)), ImageStatus::Ok)
                << image.lastError();
        }
        ASSERT_EQ(image.save(many, encoder, encoderQuality(50)), ImageStatus::Ok)
            << image.lastError();
        EXPECT_TRUE(readFile(one) == readFile(many)) << bitsPerPixel(format) << " bits";
    }
}

TEST(BitmapBlocks, ManyThreadsWriteTheFileOfOne) {
    TempFolder folder;
    const CodecEntry& encoder = *findImageEncoder("image/bmp");
    // Pages of several blocks of rows, the last one short; rows with and without padding.
    for (const PixelFormat format :
         {PixelFormat::Bilevel, PixelFormat::Grey8, PixelFormat::Rgb24, PixelFormat::Argb32}) {
        const std::int32_t width = format == PixelFormat::Bilevel ? 9001 : 1501;
        const std::int32_t height = format == PixelFormat::Bilevel ? 4001 : 1203;
        Image image =
            Image::fromFrame(format == PixelFormat::Bilevel ? test::textPage(width, height)
                                                            : test::pageOf(format, width, height));
        const std::string one = folder.file("one.bmp");
        const std::string many = folder.file("many.bmp");
        {
            PoolHeldTo held(1);
            ASSERT_EQ(image.save(one, encoder), ImageStatus::Ok) << image.lastError();
        }
        {
            PoolHeldTo held(6);
            ASSERT_EQ(image.save(many, encoder), ImageStatus::Ok) << image.lastError();
        }
        EXPECT_TRUE(readFile(one) == readFile(many)) << bitsPerPixel(format) << " bits";
        Image read;
        ASSERT_EQ(Image::fromFile(many, read), ImageStatus::Ok) << read.lastError();
        Image expected =
            Image::fromFrame(format == PixelFormat::Bilevel ? test::textPage(width, height)
                                                            : test::pageOf(format, width, height));
        if (format != PixelFormat::Argb32) {
            EXPECT_TRUE(test::samePixels(read.frame(), expected.frame()));
        }
        EXPECT_EQ(commandOutput("identify -format '%m %w %h' '" + many + "' 2>&1"),
                  "BMP3 " + std::to_string(width) + " " + std::to_string(height));
    }
}

// A page of `colours` colours (at most 256 give the page's own palette), each first seen further
// up the page than the one before: row by row the new colours come band after band from the
// bottom. With `oneMore`, the last pixel is one more colour.
ImageFrame coloursFromTheBottom(std::int32_t width, std::int32_t height, std::uint32_t colours,
                                bool oneMore) {
    ImageFrame frame;
    EXPECT_EQ(frame.allocate(width, height, PixelFormat::Rgb24), ImageStatus::Ok);
    const auto pixels = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const std::uint32_t fromBottom =
                static_cast<std::uint32_t>(height - 1 - y) * static_cast<std::uint32_t>(width) +
                static_cast<std::uint32_t>(x);
            const std::uint32_t n = fromBottom * colours / pixels;
            std::uint32_t rgb = n * 0x9E3779B1u >> 8;
            if (oneMore && y == height - 1 && x == width - 1) {
                rgb = 0x123457;
            }
            std::uint8_t* p = frame.row(y) + 3 * x;
            p[0] = static_cast<std::uint8_t>(rgb >> 16);
            p[1] = static_cast<std::uint8_t>(rgb >> 8);
            p[2] = static_cast<std::uint8_t>(rgb);
        }
    }
    return frame;
}

struct GifCase {
    const char* name;
    ImageFrame (*page)();

    friend void PrintTo(const GifCase& c, std::ostream* os) { test::printRow(os, c.name); }
};

class GifBands : public testing::TestWithParam<GifCase> {};

TEST_P(GifBands, ManyThreadsWriteTheFileOfOne) {
    TempFolder folder;
    const CodecEntry& encoder = *findImageEncoder("image/gif");
    Image image = Image::fromFrame(GetParam().page());
    const std::string one = folder.file("one.gif");
    {
        PoolHeldTo held(1);
        ASSERT_EQ(image.save(one, encoder), ImageStatus::Ok) << image.lastError();
    }
    const std::string bytes = readFile(one);
    for (const std::size_t threads : {2, 3, 7, 0}) {
        const std::string many = folder.file("many.gif");
        {
            PoolHeldTo held(threads);
            ASSERT_EQ(image.save(many, encoder), ImageStatus::Ok) << image.lastError();
        }
        EXPECT_TRUE(readFile(many) == bytes)
            << "on " << (threads == 0 ? "the machine's" : std::to_string(threads)) << " threads";
    }
    EXPECT_EQ(commandOutput("identify -format '%m %w %h' '" + one + "' 2>&1"),
              "GIF " + std::to_string(image.frame().width()) + " " +
                  std::to_string(image.frame().height()));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, GifBands,
    testing::Values(GifCase{"Bilevel", [] { return test::textPage(1203, 917); }},
                    GifCase{"Grey", [] { return test::greyPage(1203, 917); }},
                    // A last band shorter than the others, a page of one band, one of one column.
                    GifCase{"ColourPhoto", [] { return test::colourPage(1203, 917); }},
                    GifCase{"ColourFewRows", [] { return test::colourPage(4001, 7); }},
                    GifCase{"ColourOneColumn", [] { return test::colourPage(1, 3001); }},
                    GifCase{"ColourWithAlpha",
                            [] { return test::pageOf(PixelFormat::Argb32, 1001, 333); }},
                    GifCase{"OwnColoursFromTheBottom",
                            [] { return coloursFromTheBottom(1500, 2000, 256, false); }},
                    GifCase{"A257thColourInTheLastPixel",
                            [] { return coloursFromTheBottom(1500, 2000, 256, true); }},
                    // The program's case: an A4 page at 300 dpi.
                    GifCase{"ColourA4", [] { return test::colourPage(2480, 3508); }}),
    [](const testing::TestParamInfo<GifCase>& row) { return row.param.name; });

} // namespace
} // namespace quillet
