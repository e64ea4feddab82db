// The GIF encoder: the file giflib's own encoder writes for the same palette and pixels, byte
// for byte; the page's own colours kept when it has at most 256 (as ImageMagick reads them), and
// palette colours that are exact means, not 5-bit values, when it has more.

#include "pipeline/codecs/Image.h"
#include "support/ImageFixtures.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <gif_lib.h>
#include <set>
#include <vector>

namespace quillet {
namespace {

using test::commandOutput;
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
