/*
 * Checks the TIFF headers put before page images, and the temporary file such a page is written
 * to. The header bytes are first compared with a hand-written table of offsets. buildPage then
 * joins a header and patterned pixels into a page, which decode reads back through libtiff from
 * memory and the tiffinfo tool reads from disk. For Group 4 pages the order matters: the header is
 * built first, and the size of the compressed data is stored in it afterwards. The last tests
 * cover how writeTempFile replaces, appends and refuses.
 */
#include "records/PageHeader.h"
#include "pagestore/TempTiffFile.h"

#include "support/TempFolder.h"

#include "support/Command.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quillet {
namespace {

using test::commandOutput;
using test::TempFolder;

PageJob pageOf(std::uint8_t bits, std::int32_t width, std::int32_t height, std::int32_t xRes,
               std::int32_t yRes, std::uint32_t byteCount) {
    PageJob job;
    job.bitsPerPixel = bits;
    job.width = width;
    job.height = height;
    job.xResolution = xRes;
    job.yResolution = yRes;
    job.imageByteCount = byteCount;
    return job;
}

// Colour and grey rows have no padding, while 1-bit rows are rounded up to whole bytes: 13 pixels
// take (13 + 7) / 8 = 2 bytes, so 7 rows take 14. Any depth other than 8 and 24 is counted as 1
// bit.
std::uint32_t byteCountOf(std::uint8_t bits, std::int32_t width, std::int32_t height) {
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    return bits == 24 ? w * h * 3 : bits == 8 ? w * h : (w + 7) / 8 * h;
}

// --- The byte layout, written out independently of the builder ----------------------------------

struct Field {
    // Counted from the start of the buffer. offset + size must stay within the case's headerSize,
    // as the test indexes by it without a check.
    std::size_t offset;
    int size; // 2 or 4 bytes, little-endian
    std::uint32_t value;
};

// The page fields the header is made of.
struct PageFields {
    std::uint8_t bits;
    std::int32_t width, height, xRes, yRes;
    // Goes into the header as given; nothing derives it from the width, height and depth.
    std::uint32_t byteCount;
};

PageJob pageOf(const PageFields& f) {
    return pageOf(f.bits, f.width, f.height, f.xRes, f.yRes, f.byteCount);
}

struct LayoutCase {
    const char* name;
    PageFields page;
    // Chooses between buildGroup4Header and buildUncompressedHeader.
    bool group4;
    // Both the return value expected of the builder and the offset where the image data must
    // start.
    std::size_t headerSize;
    std::vector<Field> fields; // every byte not covered here must be 0

    friend void PrintTo(const LayoutCase& c, std::ostream* os) {
        test::printRow(os, c.name, "bits", c.page.bits, "width", c.page.width, "height",
                       c.page.height, "xRes", c.page.xRes, "yRes", c.page.yRes, "byteCount",
                       c.page.byteCount, "group4", c.group4, "headerSize", c.headerSize);
    }
};

// Fields every variant has; the entries that differ follow in each case.
std::vector<Field> commonFields(std::uint32_t width, std::uint32_t height, std::uint32_t xRes,
                                std::uint32_t yRes, std::uint32_t byteCount,
                                std::uint32_t stripOffset) {
    // The directory starts at 8 with its entry count, 13, and entry i stands at 10 + 12 * i as tag
    // (2 bytes), type (2), count (4) and value (4). ResolutionUnit is entry 12, so its tag is at
    // 154 and its value at 162. A SHORT fills just the first two bytes of its value; the other two
    // are left uncovered and so must be zero. The entries end at 166, the next-directory offset
    // takes 4 bytes and the two rationals 16, which makes 186.
    return {
        {0, 2, 0x4949},
        {2, 2, 42},
        {4, 4, 8},
        {8, 2, 13},
        // NewSubfileType LONG 0
        {10, 2, 254},
        {12, 2, 4},
        {14, 4, 1},
        {18, 4, 0},
        // ImageWidth, ImageLength LONG
        {22, 2, 256},
        {24, 2, 4},
        {26, 4, 1},
        {30, 4, width},
        {34, 2, 257},
        {36, 2, 4},
        {38, 4, 1},
        {42, 4, height},
        // BitsPerSample: tag and type; count and value per case
        {46, 2, 258},
        {48, 2, 3},
        // Compression, PhotometricInterpretation SHORT: tag, type, count; value per case
        {58, 2, 259},
        {60, 2, 3},
        {62, 4, 1},
        {70, 2, 262},
        {72, 2, 3},
        {74, 4, 1},
        // StripOffsets LONG
        {82, 2, 273},
        {84, 2, 4},
        {86, 4, 1},
        {90, 4, stripOffset},
        // SamplesPerPixel SHORT: value per case
        {94, 2, 277},
        {96, 2, 3},
        {98, 4, 1},
        // RowsPerStrip, StripByteCounts LONG
        {106, 2, 278},
        {108, 2, 4},
        {110, 4, 1},
        {114, 4, height},
        {118, 2, 279},
        {120, 2, 4},
        {122, 4, 1},
        {126, 4, byteCount},
        // XResolution, YResolution RATIONAL at 170 and 178
        {130, 2, 282},
        {132, 2, 5},
        {134, 4, 1},
        {138, 4, 170},
        {142, 2, 283},
        {144, 2, 5},
        {146, 4, 1},
        {150, 4, 178},
        // ResolutionUnit SHORT 2
        {154, 2, 296},
        {156, 2, 3},
        {158, 4, 1},
        {162, 2, 2},
        // 166: no next directory (zero, left uncovered)
        {170, 4, xRes},
        {174, 4, 1},
        {178, 4, yRes},
        {182, 4, 1},
    };
}

// Works on its own copy of the list. The order of fields does not matter to the test, but an
// offset listed twice is checked against both values.
std::vector<Field> with(std::vector<Field> fields, std::initializer_list<Field> more) {
    fields.insert(fields.end(), more);
    return fields;
}

class PageHeaderLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PageHeaderLayout, HasEveryByteOfTheTable) {
    const LayoutCase& c = GetParam();
    // Filling with 0xEE rather than zero means the builder has to write the header's zero bytes
    // itself; the 8 extra bytes show whether it runs on into the image.
    std::vector<std::uint8_t> buffer(c.headerSize + 8, 0xEE); // the builder writes the header only
    const PageJob job = pageOf(c.page);
    const std::size_t written =
        c.group4 ? buildGroup4Header(job, buffer) : buildUncompressedHeader(job, buffer);
    // Stops here on a mismatch, since the checks below rely on this header size.
    ASSERT_EQ(written, c.headerSize);

    std::vector<bool> covered(c.headerSize, false);
    for (const Field& f : c.fields) {
        std::uint32_t value = 0;
        // Goes from the last byte to the first, so the most significant one is shifted up
        // furthest: the bytes 0D 00 at offset 8 give 0, then 0 << 8 | 0x0D = 13.
        for (int i = f.size - 1; i >= 0; --i) {
            value = value << 8 | buffer[f.offset + static_cast<std::size_t>(i)];
            covered[f.offset + static_cast<std::size_t>(i)] = true;
        }
        EXPECT_EQ(value, f.value) << "at offset " << f.offset;
    }
    // Catches a value written at a wrong offset, which the loop over the listed fields alone would
    // miss.
    for (std::size_t i = 0; i < c.headerSize; ++i) {
        if (!covered[i]) {
            EXPECT_EQ(buffer[i], 0) << "at offset " << i;
        }
    }
    for (std::size_t i = c.headerSize; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], 0xEE) << "image byte " << i << " touched";
    }
}

// The five offsets added per case are BitsPerSample count (50) and value (54), Compression (66),
// PhotometricInterpretation (78) and SamplesPerPixel (102). Three SHORTs need 6 bytes and do not
// fit the 4-byte value, so colour stores them after the rationals, at 186 to 191. Colour also uses
// unequal resolutions, 300 and 600, so that swapping them would show.
INSTANTIATE_TEST_SUITE_P(
    Variants, PageHeaderLayout,
    ::testing::Values(
        LayoutCase{"Bitonal1x1",
                   {1, 1, 1, 200, 200, 1},
                   false,
                   186,
                   with(commonFields(1, 1, 200, 200, 1, 186),
                        {{50, 4, 1}, {54, 2, 1}, {66, 2, 1}, {78, 2, 1}, {102, 2, 1}})},
        LayoutCase{"Grey",
                   {8, 640, 480, 300, 300, 640 * 480},
                   false,
                   186,
                   with(commonFields(640, 480, 300, 300, 640 * 480, 186),
                        {{50, 4, 1}, {54, 2, 8}, {66, 2, 1}, {78, 2, 1}, {102, 2, 1}})},
        // BitsPerSample count 3 points at 186, where 8, 8, 8 stand; the image starts at 192.
        LayoutCase{"Colour3x2",
                   {24, 3, 2, 300, 600, 18},
                   false,
                   192,
                   with(commonFields(3, 2, 300, 600, 18, 192), {{50, 4, 3},
                                                                {54, 4, 186},
                                                                {66, 2, 1},
                                                                {78, 2, 2},
                                                                {102, 2, 3},
                                                                {186, 2, 8},
                                                                {188, 2, 8},
                                                                {190, 2, 8}})},
        // Any depth but 8 and 24 takes the single-sample header; only depth 1 says 1 bit.
        LayoutCase{"OtherDepthAsEightBits",
                   {4, 10, 10, 100, 100, 100},
                   false,
                   186,
                   with(commonFields(10, 10, 100, 100, 100, 186),
                        {{50, 4, 1}, {54, 2, 8}, {66, 2, 1}, {78, 2, 1}, {102, 2, 1}})},
        LayoutCase{"Group4",
                   {1, 2480, 3508, 300, 300, 51234},
                   true,
                   186,
                   with(commonFields(2480, 3508, 300, 300, 51234, 186),
                        {{50, 4, 1}, {54, 2, 1}, {66, 2, 4}, {78, 2, 0}, {102, 2, 1}})}),
    test::RowName());

TEST(PageHeader, RefusesABufferShorterThanTheHeader) {
    // One byte short of the 192 a colour header needs; the 185 below is one short of 186.
    std::vector<std::uint8_t> buffer(191, 0xEE);
    EXPECT_EQ(buildUncompressedHeader(pageOf(24, 1, 1, 1, 1, 3), buffer), 0u);
    buffer.resize(185);
    EXPECT_EQ(buildUncompressedHeader(pageOf(8, 1, 1, 1, 1, 1), buffer), 0u);
    EXPECT_EQ(buildGroup4Header(pageOf(1, 1, 1, 1, 1, 0), buffer), 0u);
    // A refusal must come before the first write, not after part of a header.
    for (std::uint8_t b : buffer) {
        ASSERT_EQ(b, 0xEE);
    }
    // The size callers use to reserve room has to agree with what the builders return.
    EXPECT_EQ(pageHeaderSize(1), 186u);
    EXPECT_EQ(pageHeaderSize(8), 186u);
    EXPECT_EQ(pageHeaderSize(24), 192u);
}

TEST(PageHeader, Group4ByteCountMustFitBehindTheHeader) {
    // Room for the header and exactly 100 bytes of data, so 100 is the largest count accepted.
    std::vector<std::uint8_t> buffer(186 + 100, 0);
    ASSERT_EQ(buildGroup4Header(pageOf(1, 64, 64, 300, 300, 0), buffer), 186u);
    EXPECT_TRUE(setGroup4ByteCount(buffer, 100));
    // 126 is the value of StripByteCounts. The count fits in its low byte, so looking at one byte
    // is enough.
    EXPECT_EQ(buffer[126], 100);
    EXPECT_FALSE(setGroup4ByteCount(buffer, 101)); // would point past the end of the buffer
    // The refused count has not replaced the earlier one.
    EXPECT_EQ(buffer[126], 100);
    std::vector<std::uint8_t> tooShort(185, 0);
    // Even a count of zero is refused when the header itself does not fit.
    EXPECT_FALSE(setGroup4ByteCount(tooShort, 0));
}

// --- Reading pages back with libtiff ------------------------------------------------------------

struct MemoryFile {
    // Not owned: the buffer must outlive the TIFF handle that reads through this struct.
    const std::uint8_t* data;
    std::size_t size;
    // May lie beyond size after a seek; readMemory then delivers nothing.
    std::size_t position = 0;
};

tsize_t readMemory(thandle_t handle, tdata_t into, tsize_t count) {
    auto* file = static_cast<MemoryFile*>(handle);
    const std::size_t wanted = static_cast<std::size_t>(count);
    // The comparison keeps the unsigned subtraction from wrapping: at position 200 of 186 bytes, 0
    // are left rather than a huge number.
    const std::size_t left = file->position < file->size ? file->size - file->position : 0;
    const std::size_t n = std::min(wanted, left);
    std::memcpy(into, file->data + file->position, n);
    file->position += n;
    return static_cast<tsize_t>(n);
}
// The file is opened for reading, so this is here because libtiff takes a full set of callbacks.
tsize_t writeMemory(thandle_t, tdata_t, tsize_t) {
    return 0;
}
toff_t seekMemory(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(handle);
    // offset is unsigned, so a step backwards arrives as a very large number and the sum wraps to
    // the right place: 10 plus the unsigned form of -4 gives 6.
    const toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->position : file->size;
    file->position = static_cast<std::size_t>(base + offset);
    return file->position;
}
// Nothing to release, as the bytes belong to the caller of decode.
int closeMemory(thandle_t) {
    return 0;
}
toff_t sizeOfMemory(thandle_t handle) {
    return static_cast<MemoryFile*>(handle)->size;
}

int collectMessage(TIFF*, void* user, const char* module, const char* format, va_list args) {
    char text[512];
    // Longer messages are cut to fit and still end in a zero byte.
    std::vsnprintf(text, sizeof text, format, args);
    *static_cast<std::string*>(user) += std::string(module ? module : "") + ": " + text + "\n";
    // Nonzero tells libtiff the message has been dealt with, so it is not passed on to the global
    // handler as well.
    return 1;
}

// What libtiff makes of a page buffer; `messages` collects its errors and warnings.
struct DecodedPage {
    // The zeros remain where the page cannot be opened or a tag is missing, so the comparisons in
    // the test fail instead of reading garbage.
    std::uint32_t width = 0, height = 0;
    // TIFFGetField stores through untyped variadic pointers, so the widths of these members must
    // match what libtiff writes for each tag; the compiler cannot check it.
    std::uint16_t bitsPerSample = 0, samplesPerPixel = 0, compression = 0, photometric = 0;
    std::uint16_t resolutionUnit = 0;
    float xResolution = 0, yResolution = 0;
    int directories = 0;
    std::vector<std::uint8_t> pixels; // rows one after another, as stored
    std::string messages;
};

DecodedPage decode(const std::vector<std::uint8_t>& buffer) {
    DecodedPage page;
    MemoryFile file{buffer.data(), buffer.size()};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    // Set before opening, because libtiff parses the first directory during the open and may
    // complain about it there.
    TIFFOpenOptionsSetErrorHandlerExtR(options, collectMessage, &page.messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, collectMessage, &page.messages);
    // The m in the mode turns off memory mapping, so reads go through readMemory and the two
    // mapping callbacks can be null.
    TIFF* tiff = TIFFClientOpenExt("page", "rm", &file, readMemory, writeMemory, seekMemory,
                                   closeMemory, sizeOfMemory, nullptr, nullptr, options);
    // The handle keeps its own copy of the handlers, so the options are not needed after the open.
    TIFFOpenOptionsFree(options);
    if (!tiff) {
        // No directories and no pixels, but messages holds what libtiff reported.
        return page;
    }
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &page.height);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &page.bitsPerSample);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &page.samplesPerPixel);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &page.compression);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &page.photometric);
    TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &page.resolutionUnit);
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &page.xResolution);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &page.yResolution);
    // Rows as libtiff computes them from the header: a colour row of 3 pixels is 9 bytes.
    const tmsize_t rowBytes = TIFFScanlineSize(tiff);
    page.pixels.resize(static_cast<std::size_t>(rowBytes) * page.height);
    for (std::uint32_t row = 0; row < page.height; ++row) {
        if (TIFFReadScanline(tiff, page.pixels.data() + static_cast<std::size_t>(rowBytes) * row,
                             row, 0) < 0) {
            // Leaves no half-decoded image that could be taken for a result.
            page.pixels.clear();
            break;
        }
    }
    // The open has already loaded the first directory, so counting starts at one. This comes after
    // the pixels because moving to another directory would change which image is read.
    do {
        ++page.directories;
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return page;
}

// A deterministic pattern with every bit position used.
std::vector<std::uint8_t> patternOf(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // 37 is odd, so the low byte takes all 256 values in each run of 256. The i >> 8 term
        // shifts every following run: byte 0 is 5 and byte 256 is 16, so data displaced by 256
        // bytes does not match.
        bytes[i] = static_cast<std::uint8_t>(i * 37 + (i >> 8) * 11 + 5);
    }
    return bytes;
}

// 1-bit rows end at a byte boundary; the pad bits of each row are zero as a source sends them.
void clearRowPadding(std::vector<std::uint8_t>& bits, std::int32_t width, std::int32_t height) {
    const std::size_t rowBytes = static_cast<std::size_t>(width + 7) / 8;
    const int used = width % 8;
    // Without this return, a width of 64 would make the mask 0xFF << 8, which is 0 as a byte, and
    // wipe the last 8 real pixels of each row.
    if (used == 0) {
        return;
    }
    for (std::size_t row = 0; row < static_cast<std::size_t>(height); ++row) {
        // For 13 pixels, used is 5 and the mask 0xFF << 3 is 0xF8 as a byte, which keeps the upper
        // five bits. Group 4 codes just the pixels of the width, so set pad bits would not come
        // back from decoding.
        bits[row * rowBytes + rowBytes - 1] &= static_cast<std::uint8_t>(0xFF << (8 - used));
    }
}

// CCITT Group 4 data of a 1-bit image, made by libtiff's own encoder.
std::vector<std::uint8_t> group4Of(const std::vector<std::uint8_t>& bits, std::int32_t width,
                                   std::int32_t height) {
    TempFolder folder;
    const std::string path = folder.file("g4.tif");
    TIFF* out = TIFFOpen(path.c_str(), "w");
    // The casts matter: the argument is variadic, and libtiff fetches it as a 32-bit unsigned
    // value.
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    // Must agree with the PhotometricInterpretation of buildGroup4Header, or black and white would
    // change places.
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // A strip as tall as the page makes strip 0 the whole image, as in the headers under test.
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(height));
    const std::size_t rowBytes = static_cast<std::size_t>(width + 7) / 8;
    for (std::int32_t row = 0; row < height; ++row) {
        // A copy, because TIFFWriteScanline takes a pointer to writable memory.
        std::vector<std::uint8_t> line(bits.begin() + static_cast<std::ptrdiff_t>(rowBytes) * row,
                                       bits.begin() +
                                           static_cast<std::ptrdiff_t>(rowBytes) * (row + 1));
        TIFFWriteScanline(out, line.data(), static_cast<std::uint32_t>(row), 0);
    }
    // Closing flushes the strip and writes the directory, so it has to come before the file is
    // opened again.
    TIFFClose(out);
    TIFF* in = TIFFOpen(path.c_str(), "r");
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(TIFFRawStripSize(in, 0)));
    // Reads the strip without decoding it, which yields the bare compressed bytes to put behind
    // the header under test.
    TIFFReadRawStrip(in, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    TIFFClose(in);
    return raw;
}

struct RoundTripCase {
    const char* name;
    std::uint8_t bits;
    // Used with a depth of 1; buildPage passes 1 to the Group 4 header in any case.
    bool group4;
    std::int32_t width, height, xRes, yRes;

    friend void PrintTo(const RoundTripCase& c, std::ostream* os) {
        test::printRow(os, c.name, "bits", c.bits, "group4", c.group4, "width", c.width, "height",
                       c.height, "xRes", c.xRes, "yRes", c.yRes);
    }
};

// Builds a page buffer the way the transfer does: zero-filled, header, then the strips.
struct BuiltPage {
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> pixels; // what the page shows, rows as stored uncompressed
};

// The pixels are kept beside the buffer, uncompressed for Group 4 as well, so that the round trip
// has something independent to compare the decoded rows with.
BuiltPage buildPage(const RoundTripCase& c) {
    const std::uint32_t plainBytes = byteCountOf(c.bits, c.width, c.height);
    BuiltPage page;
    page.pixels = patternOf(plainBytes);
    if (c.bits == 1) {
        clearRowPadding(page.pixels, c.width, c.height);
    }
    if (!c.group4) {
        PageJob job = pageOf(c.bits, c.width, c.height, c.xRes, c.yRes, plainBytes);
        page.buffer.assign(pageHeaderSize(c.bits) + plainBytes, 0);
        // The returned size is where the strips go, so a wrong one displaces the whole image.
        const std::size_t header = buildUncompressedHeader(job, page.buffer);
        std::copy(page.pixels.begin(), page.pixels.end(),
                  page.buffer.begin() + static_cast<std::ptrdiff_t>(header));
        return page;
    }
    // Group 4: the buffer is sized for the plain page, the header built before the data is
    // known, and the byte count stored once the page is in.
    const std::vector<std::uint8_t> compressed = group4Of(page.pixels, c.width, c.height);
    PageJob job = pageOf(1, c.width, c.height, c.xRes, c.yRes, plainBytes);
    // A busy pattern can grow under Group 4, hence the larger of the two sizes. When the data is
    // shorter, zeros remain behind it.
    page.buffer.assign(kPageHeaderSize + std::max<std::size_t>(plainBytes, compressed.size()), 0);
    buildGroup4Header(job, page.buffer);
    std::copy(compressed.begin(), compressed.end(), page.buffer.begin() + kPageHeaderSize);
    // Has to follow buildGroup4Header, which stores the plain size in the same field.
    EXPECT_TRUE(setGroup4ByteCount(page.buffer, static_cast<std::uint32_t>(compressed.size())));
    return page;
}

class PageHeaderRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PageHeaderRoundTrip, LibtiffReadsWhatWasPutIn) {
    const RoundTripCase& c = GetParam();
    const BuiltPage page = buildPage(c);
    const DecodedPage decoded = decode(page.buffer);
    // Warnings are collected too, so a header that libtiff merely tolerates still fails.
    EXPECT_EQ(decoded.messages, "");
    // Confirms that the next-directory offset at 166 is zero.
    EXPECT_EQ(decoded.directories, 1);
    EXPECT_EQ(decoded.width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(decoded.height, static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(decoded.bitsPerSample, c.bits == 1 ? 1 : 8);
    EXPECT_EQ(decoded.samplesPerPixel, c.bits == 24 ? 3 : 1);
    EXPECT_EQ(decoded.compression, c.group4 ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE);
    EXPECT_EQ(decoded.photometric, c.group4       ? PHOTOMETRIC_MINISWHITE
                                   : c.bits == 24 ? PHOTOMETRIC_RGB
                                                  : PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(decoded.resolutionUnit, RESUNIT_INCH);
    EXPECT_FLOAT_EQ(decoded.xResolution, static_cast<float>(c.xRes));
    EXPECT_FLOAT_EQ(decoded.yResolution, static_cast<float>(c.yRes));
    // Compared inside EXPECT_TRUE, so that a mismatch does not print both images byte by byte.
    EXPECT_TRUE(decoded.pixels == page.pixels) << "pixels differ";
}

// Widths 13 and 77 leave 5 pixels in the last byte of a row and so exercise the pad bits, while 64
// has none. A colour row of 101 pixels is 303 bytes, an odd number that would expose rows rounded
// up to an even length.
INSTANTIATE_TEST_SUITE_P(
    Pages, PageHeaderRoundTrip,
    ::testing::Values(RoundTripCase{"Bitonal1x1", 1, false, 1, 1, 200, 200},
                      RoundTripCase{"BitonalRowsEndMidByte", 1, false, 13, 7, 300, 300},
                      RoundTripCase{"BitonalWholeBytes", 1, false, 64, 9, 600, 600},
                      RoundTripCase{"Grey", 8, false, 31, 17, 150, 150},
                      RoundTripCase{"Colour3x2", 24, false, 3, 2, 300, 600},
                      RoundTripCase{"ColourOddWidth", 24, false, 101, 33, 72, 96},
                      RoundTripCase{"Group4", 1, true, 200, 120, 300, 300},
                      RoundTripCase{"Group4RowsEndMidByte", 1, true, 77, 41, 400, 200}),
    test::RowName());

// --- The temporary file -------------------------------------------------------------------------

std::string bytesOf(const std::vector<std::uint8_t>& data) {
    return std::string(data.begin(), data.end());
}

TEST(TempTiffFile, IsNamedInTheOutputFolder) {
    EXPECT_EQ(tempFilePath("/home/u/My Scan"), "/home/u/My Scan/~tmp.tif");
}

struct ToolCase {
    const char* name;
    // Its name stays empty, because the test is named after the outer case.
    RoundTripCase page;
    std::vector<std::string> lines; // each must appear in tiffinfo's report

    friend void PrintTo(const ToolCase& c, std::ostream* os) {
        test::printRow(os, c.name, "bits", c.page.bits, "group4", c.page.group4, "width",
                       c.page.width, "height", c.page.height, "xRes", c.page.xRes, "yRes",
                       c.page.yRes, "lines", c.lines);
    }
};

class TempTiffFileTool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(TempTiffFileTool, TiffinfoAgrees) {
    TempFolder folder;
    const BuiltPage page = buildPage(GetParam().page);
    const std::string path = tempFilePath(folder.path());
    // The last argument chooses between starting the file anew (false) and appending to it (true).
    writeTempFile(path, page.buffer.data(), page.buffer.size(), false);
    // -D reads the image data too, so a strip that does not match its header is found.
    const std::string report = commandOutput("tiffinfo -D '" + path + "' 2>&1");
    for (const std::string& line : GetParam().lines) {
        EXPECT_NE(report.find(line), std::string::npos) << line << "\nin:\n" << report;
    }
    // The first letter is left off so that both Error and error match; the same goes for warnings.
    EXPECT_EQ(report.find("rror"), std::string::npos) << report;
    EXPECT_EQ(report.find("arning"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, TempTiffFileTool,
    ::testing::Values(
        ToolCase{"Colour3x2",
                 {"", 24, false, 3, 2, 300, 600},
                 {"Image Width: 3 Image Length: 2", "Resolution: 300, 600 pixels/inch",
                  "Bits/Sample: 8", "Compression Scheme: None",
                  "Photometric Interpretation: RGB color", "Samples/Pixel: 3", "Rows/Strip: 2"}},
        ToolCase{"Grey",
                 {"", 8, false, 20, 10, 200, 200},
                 {"Image Width: 20 Image Length: 10", "Bits/Sample: 8",
                  "Photometric Interpretation: min-is-black", "Samples/Pixel: 1"}},
        ToolCase{"Bitonal",
                 {"", 1, false, 13, 5, 300, 300},
                 {"Image Width: 13 Image Length: 5", "Bits/Sample: 1", "Compression Scheme: None",
                  "Photometric Interpretation: min-is-black"}},
        ToolCase{"Group4",
                 {"", 1, true, 120, 80, 300, 300},
                 {"Image Width: 120 Image Length: 80", "Compression Scheme: CCITT Group 4",
                  "Photometric Interpretation: min-is-white"}}),
    test::RowName());

TEST(TempTiffFile, HeaderThenAppendedStripsMakeThePage) {
    TempFolder folder;
    const BuiltPage page = buildPage({"", 8, false, 16, 6, 300, 300});
    const std::string path = tempFilePath(folder.path());
    // Far longer than the new page of 186 + 16 * 6 = 282 bytes, so leftovers of the old file would
    // show in the size.
    folder.write("~tmp.tif", std::string(5000, 'x')); // an old page is replaced
    writeTempFile(path, page.buffer.data(), kPageHeaderSize, false);
    EXPECT_EQ(test::readFile(path).size(), kPageHeaderSize);
    // One 16-byte row at a time: six appends end exactly at 282, so no step reads past the buffer.
    for (std::size_t at = kPageHeaderSize; at < page.buffer.size(); at += 16) {
        writeTempFile(path, page.buffer.data() + at, 16, true);
    }
    EXPECT_EQ(test::readFile(path), bytesOf(page.buffer));
}

// A strip without its header would be no page, so appending must not create the file.
TEST(TempTiffFile, AppendToAMissingFileWritesNothing) {
    TempFolder folder;
    const std::string path = tempFilePath(folder.path());
    const std::uint8_t data[4] = {1, 2, 3, 4};
    writeTempFile(path, data, sizeof data, true);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TempTiffFile, AFolderThatCannotHoldItGetsNothing) {
    TempFolder folder;
    const std::uint8_t data[4] = {1, 2, 3, 4};
    writeTempFile(tempFilePath(folder.file("missing")), data, sizeof data, false);
    // The missing folder is not created on the way either.
    EXPECT_FALSE(std::filesystem::exists(folder.file("missing")));
    folder.makeFolder("~tmp.tif"); // a folder of that name cannot be deleted as a file
    writeTempFile(tempFilePath(folder.path()), data, sizeof data, false);
    EXPECT_TRUE(std::filesystem::is_directory(folder.file("~tmp.tif")));
}

TEST(TempTiffFile, ALinkInItsPlaceIsReplacedNotFollowed) {
    TempFolder folder;
    const std::string target = folder.write("precious.txt", "keep");
    std::filesystem::create_symlink(target, folder.file("~tmp.tif"));
    const std::uint8_t data[4] = {1, 2, 3, 4};
    // Appending is tried first, while the link is still in place; the write that starts anew then
    // puts a plain file there.
    writeTempFile(tempFilePath(folder.path()), data, sizeof data, true);
    EXPECT_EQ(test::readFile(target), "keep");
    writeTempFile(tempFilePath(folder.path()), data, sizeof data, false);
    EXPECT_EQ(test::readFile(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(folder.file("~tmp.tif")));
    // None of the four bytes is zero, so the literal gives a string of all four.
    EXPECT_EQ(test::readFile(folder.file("~tmp.tif")), std::string("\1\2\3\4"));
}

} // namespace
} // namespace quillet
