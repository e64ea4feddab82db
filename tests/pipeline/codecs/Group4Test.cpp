// Our Group 4 coder against libtiff's: for text pages of either polarity, noise with the bits
// past the width set, runs of every length up to and beyond the longest make-up code, pages of
// one colour and pages of one column, the coded strip is the one libtiff's own writer codes
// from the same rows, byte for byte, and the TIFF file the codec writes is the file libtiff
// writes with the same tags.

#include "pipeline/codecs/Group4.h"
#include "pipeline/codecs/Image.h"
#include "pipeline/codecs/TiffCodec.h"
#include "support/ImageFixtures.h"
#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tiffio.h>
#include <vector>

namespace quillet {
namespace {

using test::readFile;
using test::TempFolder;

// A bilevel frame whose bytes, padding included, come from `byteAt(y, x)`.
ImageFrame framedBytes(std::int32_t width, std::int32_t height,
                       const std::function<std::uint8_t(std::int32_t, std::size_t)>& byteAt) {
    ImageFrame frame;
    EXPECT_EQ(frame.allocate(width, height, PixelFormat::Bilevel), ImageStatus::Ok);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < frame.stride(); ++x) {
            frame.row(y)[x] = byteAt(y, x);
        }
    }
    return frame;
}

// Rows of alternating runs: row y has runs of lengths that grow from y, so the page holds
// every length from 0 to beyond 2624 in both colours.
ImageFrame everyRunLength(std::int32_t width, std::int32_t height) {
    ImageFrame frame = framedBytes(width, height, [](std::int32_t, std::size_t) { return 0; });
    for (std::int32_t y = 0; y < height; ++y) {
        bool black = (y & 1) != 0;
        std::int32_t x = 0;
        std::int32_t run = y;
        while (x < width) {
            for (std::int32_t i = 0; i < run && x < width; ++i, ++x) {
                if (black) {
                    frame.row(y)[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
                }
            }
            black = !black;
            run = (run * 7 + 13) % 2900;
        }
    }
    return frame;
}

// libtiff's Group 4 file of the frame's rows, with the tags our TIFF writer sets.
void writeWithLibtiff(const ImageFrame& frame, const std::string& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    const auto height = static_cast<std::uint32_t>(frame.height());
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(frame.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 frame.zeroIsWhite ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(frame.xDpi));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(frame.yDpi));
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<std::uint8_t> rows;
    for (std::int32_t y = 0; y < frame.height(); ++y) {
        rows.insert(rows.end(), frame.row(y), frame.row(y) + frame.rowBytes());
    }
    ASSERT_GE(TIFFWriteEncodedStrip(tiff, 0, rows.data(), static_cast<tmsize_t>(rows.size())), 0);
    TIFFClose(tiff);
}

std::vector<std::uint8_t> rawStrip(const std::string& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) {
        return {};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(TIFFRawStripSize(tiff, 0)));
    EXPECT_EQ(TIFFReadRawStrip(tiff, 0, bytes.data(), static_cast<tmsize_t>(bytes.size())),
              static_cast<tmsize_t>(bytes.size()));
    TIFFClose(tiff);
    return bytes;
}

struct Group4Case {
    const char* name;
    std::function<ImageFrame()> make;

    friend void PrintTo(const Group4Case& c, std::ostream* os) { test::printRow(os, c.name); }
};

class Group4 : public testing::TestWithParam<Group4Case> {};

TEST_P(Group4, CodesTheStripAndTheFileOfLibtiff) {
    TempFolder folder;
    ImageFrame frame = GetParam().make();
    frame.xDpi = 300;
    frame.yDpi = 300;
    const std::string reference = folder.file("libtiff.tif");
    writeWithLibtiff(frame, reference);
    std::vector<std::uint8_t> coded;
    ASSERT_TRUE(encodeGroup4(frame, coded));
    EXPECT_TRUE(coded == rawStrip(reference)) << coded.size() << " bytes coded";

    Image image = Image::fromFrame(std::move(frame));
    const std::string ours = folder.file("ours.tif");
    ASSERT_EQ(image.save(ours, *findImageEncoder("image/tiff"),
                         encoderCompression(kEncoderCompressionCcitt4)),
              ImageStatus::Ok)
        << image.lastError();
    EXPECT_TRUE(readFile(ours) == readFile(reference));
    Image read;
    ASSERT_EQ(Image::fromFile(ours, read), ImageStatus::Ok) << read.lastError();
    EXPECT_TRUE(test::samePixels(read.frame(), image.frame()));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Group4,
    testing::Values(
        Group4Case{"TextPage", [] { return test::textPage(1700, 2200, false); }},
        Group4Case{"TextPageWhiteIsZero", [] { return test::textPage(1203, 1501, true); }},
        Group4Case{"NoiseWithPaddingBitsSet",
                   [] {
                       std::mt19937 random(7);
                       return framedBytes(613, 300, [&](std::int32_t, std::size_t) {
                           return static_cast<std::uint8_t>(random());
                       });
                   }},
        Group4Case{"SparseNoise",
                   [] {
                       std::mt19937 random(11);
                       return framedBytes(1000, 400, [&](std::int32_t, std::size_t) {
                           const auto value = random();
                           return static_cast<std::uint8_t>(value % 17 == 0 ? value >> 8 : 0);
                       });
                   }},
        Group4Case{"EveryRunLength", [] { return everyRunLength(5400, 700); }},
        Group4Case{
            "AllWhite",
            [] { return framedBytes(2480, 50, [](std::int32_t, std::size_t) { return 0; }); }},
        Group4Case{
            "AllBlack",
            [] { return framedBytes(2481, 50, [](std::int32_t, std::size_t) { return 0xFF; }); }},
        Group4Case{"OneColumn",
                   [] {
                       return framedBytes(1, 64, [](std::int32_t y, std::size_t) {
                           return static_cast<std::uint8_t>(y % 3 == 0 ? 0x80 : 0x7F);
                       });
                   }},
        Group4Case{"StripesAcrossRows",
                   [] {
                       return framedBytes(77, 90, [](std::int32_t y, std::size_t x) {
                           return static_cast<std::uint8_t>((y * 37 + x * 11) % 5 < 2 ? 0x0F
                                                                                      : 0xF3);
                       });
                   }}),
    [](const testing::TestParamInfo<Group4Case>& row) { return row.param.name; });

// Group 4 codes state no length: how many rows came is what decodes. A whole page counts all
// its rows, with EOFB or without (T.6 leaves it to the sender); codes cut off count the rows
// before the cut, and none for no codes.
TEST(Group4DecodableRows, CountTheRowsTheCodesHold) {
    const ImageFrame frame = test::textPage(1700, 2200, false);
    std::vector<std::uint8_t> coded;
    ASSERT_TRUE(encodeGroup4(frame, coded));
    const std::size_t withoutEofb = coded.size() - 3; // EOFB: 24 bits, then padding to a byte
    const struct {
        const char* name;
        std::size_t codeBytes;
        std::uint32_t fewest, most; // rows
    } cases[] = {
        {"whole", coded.size(), 2200, 2200},
        {"without EOFB", withoutEofb, 2200, 2200},
        {"the last byte of the rows missing", withoutEofb - 1, 2000, 2199},
        {"cut in the middle", coded.size() / 2, 200, 2000},
        {"one byte", 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t rows = decodableRows(test::receivedGroup4Page(frame, c.codeBytes));
        EXPECT_GE(rows, c.fewest);
        EXPECT_LE(rows, c.most);
    }
    EXPECT_EQ(decodableRows(std::vector<std::uint8_t>(400, 0)), 0u) << "not a TIFF";
}

} // namespace
} // namespace quillet
