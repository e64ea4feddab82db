// Rotation by 90 and 270 degrees and the 80 x 80 thumbnail with its fitting rule.

#include "pipeline/codecs/EncoderPool.h"
#include "pipeline/codecs/Image.h"
#include "pipeline/codecs/Thumbnail.h"
#include "pipeline/codecs/TiffCodec.h"
#include "records/PageHeader.h"
#include "records/PageJob.h"
#include "support/ImageFixtures.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <tiffio.h>

namespace quillet {
namespace {

using test::rgbAt;

// The four bytes are copied out and read as one number in the machine's own byte order, so the
// result compares directly with constants such as 0xFFC86432. Nothing checks the frame: it must
// hold 4 bytes per pixel, and x and y must lie inside it.
std::uint32_t argbAt(const ImageFrame& frame, std::int32_t x, std::int32_t y) {
    std::uint32_t p = 0;
    std::memcpy(&p, frame.row(y) + 4 * x, 4);
    return p;
}

class Rotation : public testing::TestWithParam<PixelFormat> {};

// The resolutions differ on purpose: with 200 across and 300 down, a quarter turn has to give 300
// across and 200 down, which equal values would not show.
TEST_P(Rotation, TurnsEveryPixelAndSwapsTheResolutions) {
    // 13 x 5: odd sizes, so bilevel rows end inside a byte.
    ImageFrame source = test::pageOf(GetParam(), 13, 5);
    source.xDpi = 200;
    source.yDpi = 300;
    for (const int degrees : {90, 270}) {
        ImageFrame copy;
        // Turning changes the image in place, so each angle starts from a fresh copy and the
        // source stays untouched as the reference for both comparisons below.
        ASSERT_EQ(source.copyTo(copy), ImageStatus::Ok);
        Image image = Image::fromFrame(std::move(copy));
        ASSERT_EQ(image.rotateClockwise(degrees), ImageStatus::Ok);
        // The sizes are asserted, not just expected, because the pixel loop reads up to column 4
        // and row 12 of the turned frame and would leave a frame of another shape.
        ASSERT_EQ(image.width(), 5);
        ASSERT_EQ(image.height(), 13);
        EXPECT_EQ(image.pixelFormat(), GetParam());
        EXPECT_EQ(image.xDpi(), 300);
        EXPECT_EQ(image.yDpi(), 200);
        for (std::int32_t y = 0; y < 5; ++y) {
            for (std::int32_t x = 0; x < 13; ++x) {
                // At 90 degrees the source's top row becomes the right column: pixel (0,0) goes to
                // (4,0) and (12,0) to (4,12). At 270 degrees it becomes the left column read
                // upwards: (0,0) goes to (0,12) and (12,0) to (0,0).
                const std::int32_t tx = degrees == 90 ? 4 - y : y;
                const std::int32_t ty = degrees == 90 ? x : 12 - x;
                ASSERT_EQ(rgbAt(image.frame(), tx, ty), rgbAt(source, x, y))
                    << degrees << " degrees, pixel " << x << "," << y;
            }
        }
        // Four quarter turns give the page back.
        for (int i = 0; i < 3; ++i) {
            // With the turn already made above, these three add up to 360 degrees for 90 and 1080
            // for 270, both whole turns. They also start from a turned page, so the 5 x 13 shape
            // is rotated as well as the 13 x 5 one.
            ASSERT_EQ(image.rotateClockwise(degrees), ImageStatus::Ok);
        }
        EXPECT_TRUE(test::samePixels(image.frame(), source));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Rotation,
                         testing::Values(PixelFormat::Bilevel, PixelFormat::Grey8,
                                         PixelFormat::Rgb24, PixelFormat::Argb32),
                         [](const testing::TestParamInfo<PixelFormat>& row) {
                             // The suffix is the depth, such as 24bit for Rgb24. googletest wants
                             // unique names of letters, digits and underscores, so a second format
                             // of the same depth would need another naming rule.
                             return std::to_string(bitsPerPixel(row.param)) + "bit";
                         });

// The empty image is asked for 90 degrees, a valid angle, so the refusal can come only from its
// having no pixels. The angles are then tried on an image that does have pixels.
TEST(RotationRefusals, OnlyQuarterTurnsOfAnImageWithPixels) {
    Image empty;
    EXPECT_EQ(empty.rotateClockwise(90), ImageStatus::WrongState);
    Image image = Image::fromFrame(test::pageOf(PixelFormat::Grey8, 4, 4));
    // Angles are not reduced to a full circle: -90 is refused and not taken as 270, and 360 is
    // refused and not taken as no turn.
    for (const int degrees : {0, 180, -90, 360}) {
        EXPECT_EQ(image.rotateClockwise(degrees), ImageStatus::InvalidParameter) << degrees;
    }
}

// The longer side becomes 80, the other is scaled by integer division, and the space left over is
// halved for the offset. For 3508 x 2480 the height is 2480 * 80 / 3508 = 56 and the top is (80 -
// 56) / 2 = 12.
TEST(ThumbnailFit, FollowsTheTransferLoopRule) {
    const struct {
        std::int32_t width, height;
        ThumbnailPlacement place;
    } rows[] = {
        {2480, 3508, {12, 0, 56, 80}}, // A4 portrait: 2480 * 80 / 3508 = 56
        {3508, 2480, {0, 12, 80, 56}}, // landscape
        {1000, 1000, {0, 0, 80, 80}},  // square takes the "otherwise" branch
        {10, 5, {0, 20, 80, 40}},      // small pages are enlarged
        {1, 1000, {40, 0, 0, 80}},     // a sliver has no width left
        {999, 1000, {0, 0, 79, 80}},   // integer arithmetic rounds down
    };
    for (const auto& row : rows) {
        // Both divisions round down. For 999 x 1000 the width is 79920 / 1000 = 79 and the left
        // offset (80 - 79) / 2 = 0, so the one spare column falls on the right.
        const ThumbnailPlacement place = fitThumbnail(row.width, row.height);
        EXPECT_EQ(place.left, row.place.left) << row.width << "x" << row.height;
        EXPECT_EQ(place.top, row.place.top) << row.width << "x" << row.height;
        EXPECT_EQ(place.width, row.place.width) << row.width << "x" << row.height;
        EXPECT_EQ(place.height, row.place.height) << row.width << "x" << row.height;
    }
}

// A page of one colour keeps that colour however its pixels are averaged, so the result can be
// compared exactly, including at the edges of the fitted area.
TEST(Thumbnail, PlacesTheFittedPageOnGrey) {
    ImageFrame page;
    ASSERT_EQ(page.allocate(700, 350, PixelFormat::Rgb24), ImageStatus::Ok);
    for (std::int32_t y = 0; y < 350; ++y) {
        for (std::int32_t x = 0; x < 700; ++x) {
            std::uint8_t* p = page.row(y) + 3 * x;
            // The values 200, 100 and 50 are 0xC8, 0x64 and 0x32, the three colour bytes of the
            // 0xFFC86432 expected below. Three different values make a swapped channel show.
            p[0] = 200;
            p[1] = 100;
            p[2] = 50;
        }
    }
    ImageFrame thumbnail;
    // The thumbnail frame goes in unallocated; makeThumbnail gives it its size and format.
    ASSERT_EQ(makeThumbnail(page, thumbnail), ImageStatus::Ok);
    ASSERT_EQ(thumbnail.width(), 80);
    ASSERT_EQ(thumbnail.height(), 80);
    // argbAt reads 4 bytes per pixel, so the format and both sizes must hold before the loop below
    // may run.
    ASSERT_EQ(thumbnail.format(), PixelFormat::Argb32);
    // 700 x 350 fits as 80 x 40 at top 20.
    for (std::int32_t y = 0; y < 80; ++y) {
        for (std::int32_t x = 0; x < 80; ++x) {
            // The page fills the full width, so the row alone decides: rows 20 to 59 are page,
            // rows 0 to 19 and 60 to 79 are background.
            const bool inside = y >= 20 && y < 60;
            ASSERT_EQ(argbAt(thumbnail, x, y), inside ? 0xFFC86432u : kThumbnailBackground)
                << x << "," << y;
        }
    }
}

TEST(Thumbnail, BilevelTextBecomesGreyNotNoise) {
    // A page of fine alternating black and white columns: any pixel-dropping scaler gives all
    // black or all white; averaging gives a flat mid grey.
    ImageFrame page;
    ASSERT_EQ(page.allocate(800, 1600, PixelFormat::Bilevel), ImageStatus::Ok);
    page.zeroIsWhite = true;
    for (std::int32_t y = 0; y < 1600; ++y) {
        // 0xAA is 10101010 in binary, so pixels alternate along the row and half of them are white
        // under either meaning of a zero bit.
        std::memset(page.row(y), 0xAA, page.stride());
    }
    ImageFrame thumbnail;
    ASSERT_EQ(makeThumbnail(page, thumbnail), ImageStatus::Ok);
    // 800 x 1600 fits as 40 x 80 at left 20, so columns 20 to 59 are page. Each thumbnail pixel
    // there covers 20 x 20 page pixels, 200 of them white: 255 / 2 = 127.5, hence 128 with a
    // tolerance of 1.
    const ThumbnailPlacement place = fitThumbnail(800, 1600);
    for (std::int32_t y = 0; y < 80; ++y) {
        for (std::int32_t x = 0; x < 80; ++x) {
            const std::uint32_t p = argbAt(thumbnail, x, y);
            if (x < place.left || x >= place.left + place.width) {
                ASSERT_EQ(p, kThumbnailBackground);
            } else {
                ASSERT_EQ(p >> 24, 0xFFu);
                // Just the lowest byte is compared; the other two colour bytes are not looked at
                // here.
                const std::uint32_t grey = p & 0xFF;
                ASSERT_NEAR(static_cast<int>(grey), 128, 1) << x << "," << y;
            }
        }
    }
    // The text page: strokes are grey, paper stays near white, nothing is pure black.
    ImageFrame text = test::textPage(2480, 3508, true);
    // The frame still holds the previous thumbnail, so this call also shows that a used frame can
    // be filled again.
    ASSERT_EQ(makeThumbnail(text, thumbnail), ImageStatus::Ok);
    std::uint32_t darkest = 255;
    for (std::int32_t y = 0; y < 80; ++y) {
        // A page of 2480 x 3508 covers columns 12 to 67 and all 80 rows, so column 40 crosses the
        // page from top to bottom and meets no background that could become the minimum.
        const std::uint32_t p = argbAt(thumbnail, 40, y);
        darkest = std::min(darkest, p & 0xFF);
    }
    // The two bounds work together: above 60 means that strokes were averaged with the paper round
    // them, below 230 that the text has not vanished.
    EXPECT_GT(darkest, 60u);
    EXPECT_LT(darkest, 230u);
}

// The same page goes to makeThumbnail once after a trip through TIFF bytes and once directly, so a
// difference points at the encoding or decoding and not at the scaling.
TEST(Thumbnail, OfAnImageLoadedFromAPageInMemory) {
    const ImageFrame page = test::textPage(620, 877, true);
    Image image;
    ASSERT_EQ(Image::fromMemory(test::tiffInMemory(page, 4), image), ImageStatus::Ok);
    ImageFrame fromMemory;
    ImageFrame direct;
    ASSERT_EQ(makeThumbnail(image.frame(), fromMemory), ImageStatus::Ok);
    ASSERT_EQ(makeThumbnail(page, direct), ImageStatus::Ok);
    EXPECT_EQ(std::memcmp(fromMemory.pixels(), direct.pixels(), direct.byteCount()), 0);
}

class ThumbnailOnThreads : public testing::TestWithParam<PixelFormat> {};

// Bands of the thumbnail reduced side by side give the thumbnail of one thread.
TEST_P(ThumbnailOnThreads, IsTheThumbnailOfOneThread) {
    // Tall and wide pages: bands of the fitted height, and a page enlarged to fit.
    for (const auto& [width, height] :
         {std::pair{613, 877}, std::pair{1201, 97}, std::pair{5, 3}}) {
        // The fitted sizes are 55 x 80 for 613 x 877, 80 x 6 for 1201 x 97 and 80 x 48 for 5 x 3.
        // The second has fewer rows than the limit of 7 set below, so there cannot be a row for
        // each thread.
        const ImageFrame page = test::pageOf(GetParam(), width, height);
        ImageFrame one;
        ImageFrame many;
        // The limit belongs to the shared pool and not to this test, so it outlasts the call it is
        // set for. That is why it is set anew before each thumbnail and set to 0 after the second.
        EncoderPool::shared().limitTo(1);
        ASSERT_EQ(makeThumbnail(page, one), ImageStatus::Ok);
        EncoderPool::shared().limitTo(7);
        ASSERT_EQ(makeThumbnail(page, many), ImageStatus::Ok);
        EncoderPool::shared().limitTo(0);
        EXPECT_EQ(std::memcmp(one.pixels(), many.pixels(), one.byteCount()), 0)
            << width << " x " << height;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ThumbnailOnThreads,
                         testing::Values(PixelFormat::Bilevel, PixelFormat::Grey8,
                                         PixelFormat::Rgb24, PixelFormat::Argb32),
                         test::ValueName());

// One page, the way it is turned into bytes, and whether its rows are expected to be usable
// without decoding.
struct FileThumbnailCase {
    const char* name;
    PixelFormat format;
    bool zeroIsWhite;
    std::uint16_t compression;
    std::uint32_t rowsPerStrip; // 0: one strip
    std::size_t cutBytes;       // taken off the end of the file
    bool inPlace;               // whether the rows are read where they lie
    // The default lets the cases that go through libtiff leave this value out.
    bool pageBuffer = false;    // the transfer loop's header before the rows, not libtiff's file

    // googletest finds this function through the type of its argument and uses it to show a
    // failing case by its fields instead of its raw bytes.
    friend void PrintTo(const FileThumbnailCase& c, std::ostream* os) {
        test::printRow(os, c.name, "format", c.format, "zeroIsWhite", c.zeroIsWhite, "compression",
                       c.compression, "rowsPerStrip", c.rowsPerStrip, "cutBytes", c.cutBytes,
                       "inPlace", c.inPlace, "pageBuffer", c.pageBuffer);
    }
};

// The page as the transfer loop holds it: its own header, then the rows without padding.
std::vector<std::uint8_t> pageBufferOf(const ImageFrame& page) {
    PageJob job;
    job.bitsPerPixel = static_cast<std::uint8_t>(bitsPerPixel(page.format()));
    job.width = page.width();
    job.height = page.height();
    job.xResolution = 300;
    job.yResolution = 300;
    // The size counts the bytes that hold pixels, not the frame's stride. A bilevel row of 301
    // pixels takes 38 bytes, so 433 rows make 16454.
    job.imageByteCount = static_cast<std::uint32_t>(page.rowBytes() * page.height());
    // The header's length depends on the depth. The buffer needs that length before the header is
    // built into it, because the rows are appended right behind.
    std::vector<std::uint8_t> buffer(pageHeaderSize(job.bitsPerPixel));
    buildUncompressedHeader(job, buffer);
    for (std::int32_t y = 0; y < page.height(); ++y) {
        buffer.insert(buffer.end(), page.row(y), page.row(y) + page.rowBytes());
    }
    return buffer;
}

class ThumbnailOfFile : public testing::TestWithParam<FileThumbnailCase> {};

// Read in place or decoded first, a page in memory gives the thumbnail of its decoded pixels,
// and a page that cannot be decoded fails as the decoder does.
TEST_P(ThumbnailOfFile, IsTheThumbnailOfTheDecodedPage) {
    const auto& c = GetParam();
    // 301 wide: rows that end inside a byte and are not padded to 4 bytes in the file.
    const ImageFrame page = c.format == PixelFormat::Bilevel
                                ? test::textPage(301, 433, c.zeroIsWhite)
                                : test::pageOf(c.format, 301, 433);
    std::vector<std::uint8_t> file =
        c.pageBuffer ? pageBufferOf(page) : test::tiffInMemory(page, c.compression, c.rowsPerStrip);
    // The subtraction is unsigned, so cutBytes must not exceed the size of the file. In a page
    // buffer the header comes first, and a cut of 1000 bytes takes a little over three grey rows
    // of 301 bytes.
    file.resize(file.size() - c.cutBytes);

    PixelRows rows;
    // Only the answer is checked here; the rows found are not used further, since
    // makeThumbnailOfFile below is given the bytes themselves.
    EXPECT_EQ(uncompressedTiffRows(file, rows), c.inPlace);
    Image decoded;
    const ImageStatus decodeStatus = Image::fromMemory(file, decoded);
    ImageFrame fromFile;
    const ImageStatus status = makeThumbnailOfFile(file, fromFile);
    // The status is compared with the decoder's and not with a fixed value, so the cases cut short
    // need no expected error of their own. After a shared failure there are no pixels to compare.
    ASSERT_EQ(status, decodeStatus);
    if (status != ImageStatus::Ok) {
        return;
    }
    ImageFrame expected;
    ASSERT_EQ(makeThumbnail(decoded.frame(), expected), ImageStatus::Ok);
    // Equal sizes must be certain before memcmp reads that many bytes from both frames.
    ASSERT_EQ(fromFile.byteCount(), expected.byteCount());
    EXPECT_EQ(std::memcmp(fromFile.pixels(), expected.pixels(), expected.byteCount()), 0);
}

// Uncompressed pages are expected in place, even when 433 rows are split into 62 strips of at most
// 7. Compressed pages and those cut short are not.
INSTANTIATE_TEST_SUITE_P(
    Pages, ThumbnailOfFile,
    testing::Values(
        FileThumbnailCase{"BilevelBlackIsZero", PixelFormat::Bilevel, false, COMPRESSION_NONE, 0, 0,
                          true},
        FileThumbnailCase{"BilevelWhiteIsZero", PixelFormat::Bilevel, true, COMPRESSION_NONE, 0, 0,
                          true},
        FileThumbnailCase{"Grey", PixelFormat::Grey8, false, COMPRESSION_NONE, 0, 0, true},
        FileThumbnailCase{"Colour", PixelFormat::Rgb24, false, COMPRESSION_NONE, 0, 0, true},
        FileThumbnailCase{"ColourInStrips", PixelFormat::Rgb24, false, COMPRESSION_NONE, 7, 0,
                          true},
        FileThumbnailCase{"GreyLzw", PixelFormat::Grey8, false, COMPRESSION_LZW, 0, 0, false},
        FileThumbnailCase{"BilevelGroup4", PixelFormat::Bilevel, true, COMPRESSION_CCITTFAX4, 0, 0,
                          false},
        FileThumbnailCase{"WithoutItsDirectory", PixelFormat::Rgb24, false, COMPRESSION_NONE, 0,
                          1000, false},
        FileThumbnailCase{"ColourPageBuffer", PixelFormat::Rgb24, false, COMPRESSION_NONE, 0, 0,
                          true, true},
        FileThumbnailCase{"BilevelPageBuffer", PixelFormat::Bilevel, false, COMPRESSION_NONE, 0, 0,
                          true, true},
        FileThumbnailCase{"PageBufferCutShort", PixelFormat::Grey8, false, COMPRESSION_NONE, 0,
                          1000, false, true}),
    [](const testing::TestParamInfo<FileThumbnailCase>& row) { return row.param.name; });

} // namespace
} // namespace quillet
