// Truncated, corrupt and hostile files: every one fails with a status and a text of the
// codec's own, nothing reaches stderr, nothing crashes, and no decoder allocates for sizes a
// file merely claims.

#include "pipeline/codecs/Image.h"
#include "support/ImageFixtures.h"
#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace quillet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, the order that BMP, GIF and a TIFF marked "II" use. JPEG stores its numbers high
// byte first, so jpegClaiming writes its bytes itself.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}

// A little-endian 8-bit grey TIFF of one strip, with the size and strip place it is told.
Bytes tiffClaiming(std::uint32_t width, std::uint32_t height, std::uint32_t stripOffset,
                   std::uint32_t stripBytes, std::size_t dataBytes) {
    // The eight-byte header ends with the place of the directory, which follows at once. The
    // directory takes 2 + 9 * 12 + 4 = 114 bytes, so the pixel data starts at 8 + 114 = 122, the
    // strip offset a caller passes for a strip that really is there.
    Bytes b{'I', 'I', 42, 0};
    put32(b, 8);
    const struct {
        std::uint16_t tag, type;
        // Each entry holds one value. A 16-bit value (type 3) sits in the first two bytes of the
        // four-byte field, which is where put32 leaves it in little-endian order. The tags must
        // stay in ascending order, as TIFF requires.
        std::uint32_t value;
    } entries[] = {{256, 4, width}, {257, 4, height}, {258, 3, 8},
                   {259, 3, 1},     {262, 3, 1},      {273, 4, stripOffset},
                   {277, 3, 1},     {278, 4, height}, {279, 4, stripBytes}};
    put16(b, static_cast<std::uint16_t>(std::size(entries)));
    for (const auto& e : entries) {
        put16(b, e.tag);
        put16(b, e.type);
        put32(b, 1);
        put32(b, e.value);
    }
    // No further directory follows.
    put32(b, 0);
    b.resize(b.size() + dataBytes, 0x55);
    return b;
}

Bytes bmpClaiming(std::uint32_t infoSize, std::int32_t width, std::int32_t height,
                  std::uint16_t bits, std::size_t dataBytes) {
    Bytes b{'B', 'M'};
    put32(b, 0);
    put32(b, 0);
    // The pixels start after 14 bytes of file header and 40 of info header. The function writes
    // all 40 bytes whatever `infoSize` says, so a wrong size is the single lie in such a file: 4 x
    // 4 pixels at 24 bits need 48 bytes, and those cases supply 64.
    put32(b, 14 + 40);
    put32(b, infoSize);
    put32(b, static_cast<std::uint32_t>(width));
    put32(b, static_cast<std::uint32_t>(height));
    put16(b, 1);
    put16(b, bits);
    // Six zero fields complete the 40 bytes; the first of them, the compression, says the pixels
    // are uncompressed.
    for (int i = 0; i < 6; ++i) {
        put32(b, 0);
    }
    b.resize(b.size() + dataBytes, 0x33);
    return b;
}

Bytes gifScreen(std::uint16_t width, std::uint16_t height) {
    Bytes b{'G', 'I', 'F', '8', '9', 'a'};
    put16(b, width);
    put16(b, height);
    b.push_back(0x81); // global map of 4 colours
    b.push_back(0);
    b.push_back(0);
    const std::uint8_t colours[] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 255, 255};
    b.insert(b.end(), std::begin(colours), std::end(colours));
    b.push_back(',');
    put16(b, 0);
    put16(b, 0);
    put16(b, width);
    put16(b, height);
    b.push_back(0);
    b.push_back(2);    // LZW minimum code size
    // Codes are three bits wide and are read from the low bit up, so 0x44 0x01 gives 4 (clear), 0
    // (one pixel of colour 0) and 5 (end). Even an 8 x 8 screen is left 63 pixels short, and
    // neither a closing empty block nor a trailer follows.
    b.push_back(2);    // one data block of two bytes
    b.push_back(0x44); // clear, then nothing usable
    b.push_back(0x01);
    return b;
}

// A well-formed 64 x 48 file to damage, made by the program's own encoder. The encoder lookup is
// dereferenced at once, so `mime` must be a type that has one. A failed save gives empty bytes.
Bytes encoded(const char* mime, PixelFormat format) {
    test::TempFolder folder;
    const std::string path = folder.file("page");
    Image image = Image::fromFrame(test::pageOf(format, 64, 48));
    if (image.save(path, *findImageEncoder(mime)) != ImageStatus::Ok) {
        return {};
    }
    const std::string text = test::readFile(path);
    return Bytes(text.begin(), text.end());
}

// Never lengthens: a file of `keep` bytes or fewer comes back whole, so a case must cut below the
// encoded size to truncate anything.
Bytes cut(Bytes b, std::size_t keep) {
    b.resize(std::min(keep, b.size()));
    return b;
}

// A JPEG whose frame header claims `width` x `height`.
Bytes jpegClaiming(std::uint16_t width, std::uint16_t height) {
    Bytes b = encoded("image/jpeg", PixelFormat::Grey8);
    // Starts behind the two-byte start marker and looks for the baseline frame header, FF C0.
    // After the marker come two bytes of length and one of precision, then height before width:
    // 60000 is EA 60 in each. Adding 8 to `i` rather than subtracting it from the size keeps the
    // bound right for empty bytes too.
    for (std::size_t i = 2; i + 8 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            b[i + 5] = static_cast<std::uint8_t>(height >> 8);
            b[i + 6] = static_cast<std::uint8_t>(height);
            b[i + 7] = static_cast<std::uint8_t>(width >> 8);
            b[i + 8] = static_cast<std::uint8_t>(width);
            break;
        }
    }
    return b;
}

struct BadInput {
    const char* name;
    // A function, so that the encoders run inside the test and not while the parameters are being
    // registered.
    std::function<Bytes()> bytes;

    friend void PrintTo(const BadInput& c, std::ostream* os) { test::printRow(os, c.name); }
};

class BadImageInput : public testing::TestWithParam<BadInput> {};

TEST_P(BadImageInput, FailsWithAStatusAndSaysNothingOnStderr) {
    const Bytes bytes = GetParam().bytes();
    // Capture starts once the input is built, so that only the decoder's output counts, and ends
    // before the checks. libtiff and libjpeg print their messages to stderr unless told otherwise.
    testing::internal::CaptureStderr();
    Image image;
    const ImageStatus status = Image::fromMemory(bytes, image);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(status, ImageStatus::Ok);
    EXPECT_TRUE(image.empty());
    EXPECT_FALSE(image.lastError().empty());
    EXPECT_EQ(said, "");
}

// The names become test names, so they must be unique and hold only letters, digits and
// underscores. The claimed sizes dwarf the data: 100000 x 100000 grey pixels are 10,000,000,000
// bytes, with 16 in the file.
INSTANTIATE_TEST_SUITE_P(
    Files, BadImageInput,
    testing::Values(
        BadInput{"Empty", [] { return Bytes{}; }},
        BadInput{"UnknownFormat",
                 [] {
                     return Bytes{'P', '6', '\n'};
                 }},
        BadInput{"TiffHeaderOnly",
                 [] {
                     // Ends before the four-byte place of the directory.
                     return Bytes{'I', 'I', 42, 0};
                 }},
        BadInput{"TiffDirectoryPastTheEnd",
                 [] { return Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0}; }},
        BadInput{"Tiff100000By100000", [] { return tiffClaiming(100000, 100000, 122, 16, 16); }},
        BadInput{"TiffStripPastTheEnd", [] { return tiffClaiming(16, 16, 122, 256, 40); }},
        BadInput{"TiffStripOffsetPastTheEnd", [] { return tiffClaiming(16, 16, 90000, 256, 256); }},
        BadInput{"TiffLzwCut", [] { return cut(encoded("image/tiff", PixelFormat::Grey8), 300); }},
        BadInput{"TiffG4Cut", [] { return cut(encoded("image/tiff", PixelFormat::Bilevel), 200); }},
        BadInput{"BmpHeaderSize41", [] { return bmpClaiming(41, 4, 4, 24, 64); }},
        BadInput{"BmpHeaderSize0", [] { return bmpClaiming(0, 4, 4, 24, 64); }},
        BadInput{"Bmp100000By100000", [] { return bmpClaiming(40, 100000, 100000, 24, 64); }},
        BadInput{"BmpPixelsCut", [] { return cut(encoded("image/bmp", PixelFormat::Rgb24), 500); }},
        BadInput{"BmpHeaderCut", [] { return cut(encoded("image/bmp", PixelFormat::Rgb24), 20); }},
        BadInput{"JpegCut", [] { return cut(encoded("image/jpeg", PixelFormat::Rgb24), 400); }},
        BadInput{"JpegMarkerOnly",
                 [] {
                     // The start marker, then the first byte of a marker whose code is absent.
                     return Bytes{0xFF, 0xD8, 0xFF};
                 }},
        BadInput{"Jpeg60000By60000", [] { return jpegClaiming(60000, 60000); }},
        BadInput{"GifCut", [] { return cut(encoded("image/gif", PixelFormat::Grey8), 900); }},
        BadInput{"GifSignatureOnly", [] { return Bytes{'G', 'I', 'F', '8', '9', 'a'}; }},
        BadInput{"Gif65535By65535", [] { return gifScreen(65535, 65535); }},
        BadInput{"GifDataMissing", [] { return gifScreen(8, 8); }}),
    [](const testing::TestParamInfo<BadInput>& row) { return row.param.name; });

TEST(BadImageFile, ZeroLengthAndMissingFilesFail) {
    test::TempFolder folder;
    Image image;
    // The content decides, not the extension: an empty file named .tif has no signature to
    // recognise.
    EXPECT_EQ(Image::fromFile(folder.write("empty.tif", ""), image),
              ImageStatus::UnknownImageFormat);
    EXPECT_EQ(Image::fromFile(folder.file("missing.tif"), image), ImageStatus::FileNotFound);
    // The path is a folder; any failure will do here, whichever status it gives.
    EXPECT_NE(Image::fromFile(folder.path(), image), ImageStatus::Ok);
}

// Each limit is set just below what the page needs, with the others left at their defaults, so
// each has to refuse by itself: 63 columns for 64, 64 * 3 * 47 = 9024 pixel bytes for 9216 (one
// row short), and one byte less than the file.
TEST(BadImageFile, LimitsRefuseLargeImagesBeforeDecoding) {
    const Bytes tiff = encoded("image/tiff", PixelFormat::Rgb24); // 64 x 48
    DecodeLimits narrow;
    narrow.maxWidth = 63;
    DecodeLimits small;
    small.maxPixelBytes = 64 * 3 * 47;
    DecodeLimits shortFile;
    shortFile.maxFileBytes = tiff.size() - 1;
    for (const auto& limits : {narrow, small, shortFile}) {
        Image image;
        EXPECT_EQ(Image::fromMemory(tiff, image, limits), ImageStatus::TooLarge);
    }
}

} // namespace
} // namespace quillet
