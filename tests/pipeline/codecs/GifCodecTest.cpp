// The GIF encoder: the file giflib's own encoder writes for the same palette and pixels, byte
// for byte (runs of one value too, long ones across rows and through the clears of the code
// table); the page's own colours kept when it has at most 256 (as ImageMagick reads them), in
// the order they first appear, and palette colours that are exact means, not 5-bit values, when
// it has more.

#include "pipeline/codecs/EncoderPool.h"
#include "pipeline/codecs/Image.h"
#include "support/ImageFixtures.h"
#include "support/PoolHeldTo.h"
#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <gif_lib.h>
#include <random>
#include <set>
#include <vector>

namespace quillet {
namespace {

using test::commandOutput;
using test::PoolHeldTo;
using test::readFile;
using test::rgbAt;
using test::TempFolder;

// A colour page of `colours` colours (at most 4096): white paper with blocks of the others.
ImageFrame pageOfColours(std::int32_t width, std::int32_t height, std::uint32_t colours,
                         PixelFormat format = PixelFormat::Rgb24) {
    ImageFrame frame;
    EXPECT_EQ(frame.allocate(width, height, format), ImageStatus::Ok);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const std::uint32_t block = static_cast<std::uint32_t>(y / 4 * (width / 4) + x / 4);
            const std::uint32_t n = block % (colours + 3);
            // Every colour but white has low bits set, so a 5-bit palette cannot hold it.
            std::uint32_t rgb = 0xFFFFFF;
            if (n != 0 && n < colours) {
                rgb = (n * 37 % 251) << 16 | (n * 91 % 253) << 8 | (n * 13 % 247) | 0x030303;
            }
            std::uint8_t* p = frame.row(y) + (format == PixelFormat::Argb32 ? 4 : 3) * x;
            if (format == PixelFormat::Argb32) {
                const std::uint32_t argb = 0xFF000000u | rgb;
                std::memcpy(p, &argb, 4);
            } else {
                p[0] = static_cast<std::uint8_t>(rgb >> 16);
                p[1] = static_cast<std::uint8_t>(rgb >> 8);
                p[2] = static_cast<std::uint8_t>(rgb);
            }
        }
    }
    return frame;
}

// Runs of random length (up to `longest` pixels, crossing rows) of random values below `values`,
// with every `noisy`th run a stretch of single random pixels; as grey levels or, for colour,
// colours of their own.
ImageFrame pageOfRuns(PixelFormat format, std::int32_t width, std::int32_t height,
                      std::uint32_t values, std::uint32_t longest, std::uint32_t noisy) {
    ImageFrame frame;
    EXPECT_EQ(frame.allocate(width, height, format), ImageStatus::Ok);
    std::mt19937 engine(static_cast<std::uint32_t>(width) * 7919u +
                        static_cast<std::uint32_t>(height));
    const auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
    const auto colourOf = [](std::uint32_t value) { return (value * 0x9E3779B1u >> 8) & 0xFFFFFF; };
    std::uint32_t value = 0;
    std::uint32_t left = 0;
    std::uint32_t run = 0;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            if (left == 0) {
                ++run;
                left = 1 + random() % longest;
                value = random() % values;
            } else if (run % noisy == 0) {
                value = random() % values;
            }
            --left;
            if (format == PixelFormat::Grey8) {
                frame.row(y)[x] = static_cast<std::uint8_t>(value);
            } else {
                const std::uint32_t rgb = colourOf(value);
                std::uint8_t* p = frame.row(y) + 3 * x;
                p[0] = static_cast<std::uint8_t>(rgb >> 16);
                p[1] = static_cast<std::uint8_t>(rgb >> 8);
                p[2] = static_cast<std::uint8_t>(rgb);
            }
        }
    }
    return frame;
}

// What giflib's encoder writes for the palette and pixel indices of `gif` (read with giflib).
std::string giflibRewrite(const std::string& gifPath, const std::string& outPath) {
    int code = 0;
    GifFileType* in = DGifOpenFileName(gifPath.c_str(), &code);
    EXPECT_NE(in, nullptr);
    EXPECT_EQ(DGifSlurp(in), GIF_OK);
    const SavedImage& image = in->SavedImages[0];
    GifFileType* out = EGifOpenFileName(outPath.c_str(), false, &code);
    EXPECT_NE(out, nullptr);
    const int bits = in->SColorMap->ColorCount == 2 ? 1 : 8;
    EXPECT_EQ(EGifPutScreenDesc(out, in->SWidth, in->SHeight, bits, 0, in->SColorMap), GIF_OK);
    EXPECT_EQ(
        EGifPutImageDesc(out, 0, 0, image.ImageDesc.Width, image.ImageDesc.Height, false, nullptr),
        GIF_OK);
    for (int y = 0; y < image.ImageDesc.Height; ++y) {
        EXPECT_EQ(
            EGifPutLine(out, image.RasterBits + y * image.ImageDesc.Width, image.ImageDesc.Width),
            GIF_OK);
    }
    EGifCloseFile(out, &code);
    DGifCloseFile(in, &code);
    return readFile(outPath);
}

// `frame` (Rgb24) reduced to 256 colours by giflib's GifQuantizeBuffer.
ImageFrame giflibQuantised(const ImageFrame& frame) {
    const auto count = static_cast<std::size_t>(frame.width()) * frame.height();
    std::vector<GifByteType> red(count), green(count), blue(count), indices(count);
    for (std::int32_t y = 0; y < frame.height(); ++y) {
        for (std::int32_t x = 0; x < frame.width(); ++x) {
            const std::uint32_t rgb = rgbAt(frame, x, y);
            const std::size_t at = static_cast<std::size_t>(y) * frame.width() + x;
            red[at] = static_cast<GifByteType>(rgb >> 16);
            green[at] = static_cast<GifByteType>(rgb >> 8);
            blue[at] = static_cast<GifByteType>(rgb);
        }
    }
    std::vector<GifColorType> palette(256);
    int size = 256;
    EXPECT_EQ(GifQuantizeBuffer(static_cast<unsigned>(frame.width()),
                                static_cast<unsigned>(frame.height()), &size, red.data(),
                                green.data(), blue.data(), indices.data(), palette.data()),
              GIF_OK);
    ImageFrame quantised;
    EXPECT_EQ(quantised.allocate(frame.width(), frame.height(), PixelFormat::Rgb24),
              ImageStatus::Ok);
    for (std::int32_t y = 0; y < frame.height(); ++y) {
        for (std::int32_t x = 0; x < frame.width(); ++x) {
            const GifColorType& c =
                palette[indices[static_cast<std::size_t>(y) * frame.width() + x]];
            std::uint8_t* p = quantised.row(y) + 3 * x;
            p[0] = c.Red;
            p[1] = c.Green;
            p[2] = c.Blue;
        }
    }
    return quantised;
}

struct GifCase {
    const char* name;
    ImageFrame (*page)();
    bool exactColours; // the decoded page is the page itself

    friend void PrintTo(const GifCase& c, std::ostream* os) {
        test::printRow(os, c.name, "exactColours", c.exactColours);
    }
};

class GifEncoder : public testing::TestWithParam<GifCase> {};

TEST_P(GifEncoder, WritesTheFileOfGiflibsEncoder) {
    const auto& c = GetParam();
    TempFolder folder;
    const std::string path = folder.file("page.gif");
    Image page = Image::fromFrame(c.page());
    ASSERT_EQ(page.save(path, *findImageEncoder("image/gif")), ImageStatus::Ok) << page.lastError();
    EXPECT_EQ(readFile(path), giflibRewrite(path, folder.file("giflib.gif")));

    Image read;
    ASSERT_EQ(Image::fromFile(path, read), ImageStatus::Ok) << read.lastError();
    ASSERT_EQ(read.frame().width(), page.frame().width());
    ASSERT_EQ(read.frame().height(), page.frame().height());
    if (c.exactColours) {
        EXPECT_TRUE(test::samePixels(read.frame(), page.frame()));
    } else {
        EXPECT_GE(test::psnr(read.frame(), page.frame()),
                  test::psnr(giflibQuantised(page.frame()), page.frame()));
    }
    EXPECT_EQ(commandOutput("identify -format '%w %h' '" + path + "'"),
              std::to_string(page.frame().width()) + " " + std::to_string(page.frame().height()));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, GifEncoder,
    testing::Values(
        GifCase{"Bilevel", [] { return test::textPage(301, 97); }, true},
        GifCase{"BilevelWhiteIsZero", [] { return test::textPage(64, 33, true); }, true},
        GifCase{"OnePixel", [] { return test::pageOf(PixelFormat::Grey8, 1, 1); }, true},
        // Noise fills the code table many times over: clear codes and the widths after them.
        GifCase{"Grey", [] { return test::greyPage(611, 407); }, true},
        GifCase{"Colour256", [] { return pageOfColours(203, 151, 256); }, true},
        GifCase{"ColourWithAlpha", [] { return pageOfColours(97, 61, 40, PixelFormat::Argb32); },
                true},
        GifCase{"ColourPhoto", [] { return test::colourPage(403, 301); }, false}),
    [](const testing::TestParamInfo<GifCase>& row) { return row.param.name; });

// Pages of runs: a run that starts a phrase is coded a code at a time, and must give the codes
// of the pixel by pixel coder, however long the run and wherever the table fills up in it.
INSTANTIATE_TEST_SUITE_P(
    Runs, GifEncoder,
    testing::Values(
        GifCase{"GreyRunsAndNoise",
                [] { return pageOfRuns(PixelFormat::Grey8, 509, 311, 256, 3000, 3); }, true},
        GifCase{"GreyShortRuns", [] { return pageOfRuns(PixelFormat::Grey8, 257, 203, 5, 9, 4); },
                true},
        GifCase{"GreyOneLongRun",
                [] { return pageOfRuns(PixelFormat::Grey8, 3001, 1999, 2, 20000000, 1000); }, true},
        GifCase{"ColourRunsOfFewColours",
                [] { return pageOfRuns(PixelFormat::Rgb24, 611, 409, 200, 5000, 2); }, true},
        GifCase{"ColourRunsOfManyColours",
                [] { return pageOfRuns(PixelFormat::Rgb24, 611, 409, 5000, 700, 5); }, false},
        GifCase{"BilevelWhitePage",
                [] {
                    ImageFrame page = test::textPage(2003, 1001);
                    for (std::int32_t y = 0; y < page.height(); ++y) {
                        std::memset(page.row(y), y % 97 == 0 ? 0x7F : 0xFF, page.rowBytes());
                    }
                    return page;
                },
                true}),
    [](const testing::TestParamInfo<GifCase>& row) { return row.param.name; });

// ImageMagick's histogram of a GIF: one line per colour, "#RRGGBB" among them.
std::set<std::string> histogramColours(const std::string& path) {
    const std::string text =
        commandOutput("convert '" + path + "' -format %c histogram:info:- 2>&1");
    std::set<std::string> colours;
    for (auto at = text.find('#'); at != std::string::npos; at = text.find('#', at + 1)) {
        colours.insert(text.substr(at, 7));
    }
    return colours;
}

TEST(GifPalette, KeepsThePagesOwnColoursUpTo256) {
    TempFolder folder;
    for (const std::uint32_t colours : {2u, 256u}) {
        const std::string path = folder.file("page.gif");
        Image page = Image::fromFrame(pageOfColours(160, 120, colours));
        ASSERT_EQ(page.save(path, *findImageEncoder("image/gif")), ImageStatus::Ok);
        std::set<std::string> expected;
        char text[8];
        for (std::int32_t y = 0; y < page.frame().height(); ++y) {
            for (std::int32_t x = 0; x < page.frame().width(); ++x) {
                std::snprintf(text, sizeof text, "#%06X", rgbAt(page.frame(), x, y));
                expected.insert(text);
            }
        }
        ASSERT_EQ(expected.size(), colours);
        EXPECT_EQ(histogramColours(path), expected);
        EXPECT_TRUE(expected.count("#FFFFFF") == 1);
    }
}

// The palette of a page of at most 256 colours lists them in the order they first appear in the
// page, read row by row, whatever the number of threads: here colours that first appear at the
// bottom of the page, and a page where every band of rows brings new ones.
TEST(GifPalette, ListsThePagesOwnColoursInTheOrderTheyFirstAppear) {
    TempFolder folder;
    const std::string path = folder.file("page.gif");
    std::vector<ImageFrame> frames;
    frames.push_back(pageOfColours(300, 700, 256));
    ImageFrame& upward = frames.back();
    for (std::int32_t y = 0; y < upward.height() / 2; ++y) {
        std::vector<std::uint8_t> row(upward.row(y), upward.row(y) + upward.rowBytes());
        std::memcpy(upward.row(y), upward.row(upward.height() - 1 - y), upward.rowBytes());
        std::memcpy(upward.row(upward.height() - 1 - y), row.data(), row.size());
    }
    frames.push_back(pageOfRuns(PixelFormat::Rgb24, 401, 1203, 256, 900, 7));
    for (ImageFrame& frame : frames) {
        std::vector<std::uint32_t> order;
        std::set<std::uint32_t> seen;
        for (std::int32_t y = 0; y < frame.height(); ++y) {
            for (std::int32_t x = 0; x < frame.width(); ++x) {
                if (seen.insert(rgbAt(frame, x, y)).second) {
                    order.push_back(rgbAt(frame, x, y));
                }
            }
        }
        ASSERT_LE(order.size(), 256u);
        Image page = Image::fromFrame(std::move(frame));
        for (const std::size_t threads : {1, 3, 0}) {
            {
                PoolHeldTo held(threads);
                ASSERT_EQ(page.save(path, *findImageEncoder("image/gif")), ImageStatus::Ok);
            }
            int code = 0;
            GifFileType* gif = DGifOpenFileName(path.c_str(), &code);
            ASSERT_NE(gif, nullptr);
            ASSERT_NE(gif->SColorMap, nullptr);
            ASSERT_EQ(gif->SColorMap->ColorCount, 256);
            std::vector<std::uint32_t> palette;
            for (std::size_t i = 0; i < order.size(); ++i) {
                const GifColorType& c = gif->SColorMap->Colors[i];
                palette.push_back(std::uint32_t{c.Red} << 16 | std::uint32_t{c.Green} << 8 |
                                  c.Blue);
            }
            DGifCloseFile(gif, &code);
            EXPECT_EQ(palette, order) << "on " << threads << " threads";
        }
    }
}

TEST(GifPalette, MeansOfMoreThan256ColoursKeepTheirLowBits) {
    TempFolder folder;
    const std::string path = folder.file("page.gif");
    Image page = Image::fromFrame(pageOfColours(400, 300, 1000));
    ASSERT_EQ(page.save(path, *findImageEncoder("image/gif")), ImageStatus::Ok);
    Image read;
    ASSERT_EQ(Image::fromFile(path, read), ImageStatus::Ok);
    std::set<std::uint32_t> lowBits;
    for (std::int32_t y = 0; y < read.frame().height(); ++y) {
        for (std::int32_t x = 0; x < read.frame().width(); ++x) {
            lowBits.insert(rgbAt(read.frame(), x, y) & 0x070707);
        }
    }
    // A palette of 5-bit values would leave every low 3 bits 0.
    EXPECT_GT(lowBits.size(), 1u);
    EXPECT_EQ(rgbAt(read.frame(), 0, 0), 0xFFFFFFu) << "white paper";
    // At least as close to the page as giflib's own quantiser (5-bit colours) comes.
    EXPECT_GE(test::psnr(read.frame(), page.frame()),
              test::psnr(giflibQuantised(page.frame()), page.frame()));
}

} // namespace
} // namespace quillet
