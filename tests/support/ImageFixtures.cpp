/*
 * Makes repeatable test pages, compares frames by colour, and packs frames as TIFF files or Group
 * 4 page buffers. The patterns depend only on pixel coordinates and page size, with no state
 * between calls, so equal arguments give equal pages. samePixels and psnr read through rgbAt,
 * which lets them compare frames of different formats. Failures to allocate or encode are thrown
 * as runtime_error, which ends the calling test.
 */
#include "support/ImageFixtures.h"

#include "pipeline/codecs/Group4.h"
#include "records/PageHeader.h"
#include "records/PageJob.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <tiffio.h>

namespace quillet::test {

namespace {

// Deterministic noise.
std::uint32_t hash(std::uint32_t x, std::uint32_t y) {
    // Unsigned arithmetic wraps by definition, so no step overflows. The amount added to y keeps
    // (0, 0) from hashing to 0.
    std::uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0xC2B2AE3Du;
    return h ^ (h >> 13);
}

// Text-like strokes: lines of "characters" 12 pixels high, 8 wide, with gaps.
bool ink(std::int32_t x, std::int32_t y) {
    // A character's cell is 10 columns by 24 rows, with ink only in columns 0 to 7 and rows 4 to
    // 15. Coordinates must not be negative.
    const std::int32_t line = y % 24;
    const std::int32_t cell = x % 10;
    if (line < 4 || line >= 16 || cell >= 8) {
        return false;
    }
    // Hashed from the cell's number, not the pixel's, so all pixels of a character agree on its
    // shape.
    const std::uint32_t glyph =
        hash(static_cast<std::uint32_t>(x / 10), static_cast<std::uint32_t>(y / 24));
    if ((glyph & 7) == 0) {
        return false; // a space
    }
    // Every character drawn has a left stroke and a top bar, both 2 pixels thick; bit 3 of the
    // hash adds either a right stroke or a bottom bar.
    return cell < 2 || line - 4 < 2 || ((glyph >> 3) & 1 ? cell >= 6 : line >= 14);
}

ImageFrame allocated(std::int32_t width, std::int32_t height, PixelFormat format) {
    ImageFrame frame;
    if (frame.allocate(width, height, format, {}, true) != ImageStatus::Ok) {
        throw std::runtime_error("cannot allocate a test page");
    }
    frame.xDpi = 300;
    frame.yDpi = 300;
    return frame;
}

} // namespace

ImageFrame textPage(std::int32_t width, std::int32_t height, bool zeroIsWhite) {
    ImageFrame frame = allocated(width, height, PixelFormat::Bilevel);
    frame.zeroIsWhite = zeroIsWhite;
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = frame.row(y);
        for (std::int32_t x = 0; x < width; ++x) {
            const bool white = !ink(x, y);
            // Sets the bit for paper when 1 is white, and for ink when zeroIsWhite. The other
            // pixels are not written and must already be 0.
            if (white != zeroIsWhite) {
                row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | 0x80 >> (x % 8));
            }
        }
    }
    return frame;
}

ImageFrame greyPage(std::int32_t width, std::int32_t height) {
    ImageFrame frame = allocated(width, height, PixelFormat::Grey8);
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = frame.row(y);
        for (std::int32_t x = 0; x < width; ++x) {
            // Multiplies before dividing, as x / width alone would be 0 throughout. At a width of
            // 100 the paper climbs from 200 to 254.
            int v = 200 + 55 * x / std::max(1, width);
            if (ink(x, y)) {
                v = 30;
            } else if (y > height / 2 && y < height * 3 / 4) {
                // Noise from 108 to 147 in the third quarter of the height. Strokes are tested
                // first, so they stay visible in the band.
                v = 128 +
                    static_cast<int>(
                        hash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) % 40) -
                    20;
            }
            row[x] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
        }
    }
    return frame;
}

ImageFrame colourPage(std::int32_t width, std::int32_t height) {
    ImageFrame frame = allocated(width, height, PixelFormat::Rgb24);
    for (std::int32_t y = 0; y < height; ++y) {
        std::uint8_t* row = frame.row(y);
        for (std::int32_t x = 0; x < width; ++x) {
            std::uint8_t* p = row + 3 * x;
            // Tested before ink, so no strokes cross the photo. At 120 x 90 it covers columns 31
            // to 89 and rows 31 to 59.
            const bool photo =
                x > width / 4 && x < width * 3 / 4 && y > height / 3 && y < height * 2 / 3;
            if (photo) {
                const double fx = static_cast<double>(x) / width;
                const double fy = static_cast<double>(y) / height;
                const int n =
                    static_cast<int>(
                        hash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) % 9) -
                    4;
                p[0] = static_cast<std::uint8_t>(
                    std::clamp(static_cast<int>(128 + 100 * std::sin(fx * 9)) + n, 0, 255));
                p[1] = static_cast<std::uint8_t>(
                    std::clamp(static_cast<int>(128 + 100 * std::cos(fy * 7)) + n, 0, 255));
                p[2] = static_cast<std::uint8_t>(
                    std::clamp(static_cast<int>(255 * fx * fy) + n, 0, 255));
            } else if (ink(x, y)) {
                // Red and blue differ here, so swapped channels would change the colour.
                p[0] = 20;
                p[1] = 20;
                p[2] = 120;
            } else {
                p[0] = p[1] = p[2] = 250;
            }
        }
    }
    return frame;
}

ImageFrame pageOf(PixelFormat format, std::int32_t width, std::int32_t height) {
    switch (format) {
    case PixelFormat::Bilevel:
        return textPage(width, height);
    case PixelFormat::Grey8:
        return greyPage(width, height);
    case PixelFormat::Rgb24:
        return colourPage(width, height);
    case PixelFormat::Argb32:
        break;
    }
    const ImageFrame colour = colourPage(width, height);
    ImageFrame frame = allocated(width, height, PixelFormat::Argb32);
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            // Stored as a native 32-bit value, the form rgbAt reads back; the top byte is an
            // opaque alpha.
            const std::uint32_t p = 0xFF000000u | rgbAt(colour, x, y);
            std::memcpy(frame.row(y) + 4 * x, &p, 4);
        }
    }
    return frame;
}

std::uint32_t rgbAt(const ImageFrame& frame, std::int32_t x, std::int32_t y) {
    const std::uint8_t* row = frame.row(y);
    switch (frame.format()) {
    case PixelFormat::Bilevel: {
        // Bit 7 is the leftmost pixel. A set bit is white unless zeroIsWhite, which swaps both
        // meanings.
        const bool set = (row[x / 8] >> (7 - x % 8) & 1) != 0;
        return set != frame.zeroIsWhite ? 0xFFFFFFu : 0u;
    }
    case PixelFormat::Grey8:
        return row[x] * 0x010101u;
    case PixelFormat::Rgb24:
        return std::uint32_t{row[3 * x]} << 16 | std::uint32_t{row[3 * x + 1]} << 8 |
               row[3 * x + 2];
    case PixelFormat::Argb32: {
        std::uint32_t p = 0;
        std::memcpy(&p, row + 4 * x, 4);
        // Alpha is dropped, so frames that differ only in it compare as equal.
        return p & 0xFFFFFFu;
    }
    }
    return 0;
}

// Compares colours, not stored bytes, so a bilevel page equals the same picture held with the
// opposite zeroIsWhite.
bool samePixels(const ImageFrame& a, const ImageFrame& b) {
    if (a.width() != b.width() || a.height() != b.height()) {
        return false;
    }
    for (std::int32_t y = 0; y < a.height(); ++y) {
        for (std::int32_t x = 0; x < a.width(); ++x) {
            if (rgbAt(a, x, y) != rgbAt(b, x, y)) {
                return false;
            }
        }
    }
    return true;
}

double psnr(const ImageFrame& a, const ImageFrame& b) {
    if (a.width() != b.width() || a.height() != b.height()) {
        return 0;
    }
    double squares = 0;
    for (std::int32_t y = 0; y < a.height(); ++y) {
        for (std::int32_t x = 0; x < a.width(); ++x) {
            const std::uint32_t p = rgbAt(a, x, y);
            const std::uint32_t q = rgbAt(b, x, y);
            for (int shift = 0; shift < 24; shift += 8) {
                const double d =
                    static_cast<double>(p >> shift & 0xFF) - static_cast<double>(q >> shift & 0xFF);
                squares += d * d;
            }
        }
    }
    // Starting from 3.0 keeps the product in floating point, so width times height cannot overflow
    // an int.
    const double mse = squares / (3.0 * a.width() * a.height());
    // Equal frames would divide by zero, hence the fixed 1000. An error of 5 in every channel
    // gives an mse of 25 and about 34.15 dB.
    return mse == 0 ? 1000 : 10 * std::log10(255.0 * 255.0 / mse);
}

namespace {

// The handle behind libtiff's callbacks. The offset may lie past the end; only a write makes the
// file longer.
struct MemoryFile {
    std::vector<std::uint8_t> bytes;
    toff_t offset = 0;
};

tmsize_t readProc(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    // Hands out only what is left: with 10 bytes and offset 8, a request for 4 yields 2. At or
    // past the end it yields 0.
    const auto n = std::min<toff_t>(static_cast<toff_t>(size),
                                    f->offset < f->bytes.size() ? f->bytes.size() - f->offset : 0);
    std::memcpy(buffer, f->bytes.data() + f->offset, n);
    f->offset += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t writeProc(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    const auto n = static_cast<std::size_t>(size);
    // Grows the file only when the write passes its end, so patching earlier bytes keeps the
    // length. A gap left by a seek is filled with zeros.
    if (f->offset + n > f->bytes.size()) {
        f->bytes.resize(f->offset + n);
    }
    std::memcpy(f->bytes.data() + f->offset, buffer, n);
    f->offset += n;
    return size;
}
toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    f->offset = whence == SEEK_SET   ? offset
                : whence == SEEK_CUR ? f->offset + offset
                                     : f->bytes.size() + offset;
    return f->offset;
}
// Nothing to release: tiffInMemory owns the MemoryFile and still reads it after the close.
int closeProc(thandle_t) {
    return 0;
}
toff_t sizeProc(thandle_t h) {
    return static_cast<MemoryFile*>(h)->bytes.size();
}
// 0 tells libtiff that the file cannot be mapped, so it goes through readProc instead.
int mapProc(thandle_t, void**, toff_t*) {
    return 0;
}
void unmapProc(thandle_t, void*, toff_t) {}

} // namespace

std::vector<std::uint8_t> tiffInMemory(const ImageFrame& frame, std::uint16_t compression,
                                       std::uint32_t rowsPerStrip) {
    MemoryFile file;
    TIFF* tiff = TIFFClientOpen("test", "w", &file, readProc, writeProc, seekProc, closeProc,
                                sizeProc, mapProc, unmapProc);
    if (tiff == nullptr) {
        throw std::runtime_error("TIFFClientOpen failed");
    }
    const bool bilevel = frame.format() == PixelFormat::Bilevel;
    const std::uint16_t samples = frame.format() == PixelFormat::Rgb24 ? 3 : 1;
    const auto height = static_cast<std::uint32_t>(frame.height());
    const std::uint32_t rows = rowsPerStrip == 0 ? height : rowsPerStrip;
    // TIFFSetField is variadic, so each value must already have the type libtiff expects for its
    // tag. The layout tags have to be set before the first scanline.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(frame.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    // The rows are stored as they are, so this tag has to carry the frame's polarity.
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 samples == 3                   ? PHOTOMETRIC_RGB
                 : bilevel && frame.zeroIsWhite ? PHOTOMETRIC_MINISWHITE
                                                : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(frame.xDpi));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(frame.yDpi));
    for (std::uint32_t y = 0; y < height; ++y) {
        // TIFFWriteScanline takes a writable buffer, so it gets a copy and the const frame stays
        // untouched.
        std::vector<std::uint8_t> line(frame.row(static_cast<std::int32_t>(y)),
                                       frame.row(static_cast<std::int32_t>(y)) + frame.rowBytes());
        if (TIFFWriteScanline(tiff, line.data(), y, 0) < 0) {
            TIFFClose(tiff);
            throw std::runtime_error("TIFFWriteScanline failed");
        }
    }
    // Closing writes out the pending strip and the directory, so file.bytes is complete only after
    // this.
    TIFFClose(tiff);
    return file.bytes;
}

std::vector<std::uint8_t> receivedGroup4Page(const ImageFrame& frame, std::size_t codeBytes) {
    std::vector<std::uint8_t> coded;
    if (!encodeGroup4(frame, coded)) {
        throw std::runtime_error("no memory for the Group 4 codes");
    }
    // The default SIZE_MAX comes down to the full length. A smaller count, such as 40 of 100
    // bytes, gives a page whose data breaks off early.
    codeBytes = std::min(codeBytes, coded.size());
    PageJob page;
    page.width = frame.width();
    page.height = frame.height();
    page.xResolution = page.yResolution = 300;
    page.bitsPerPixel = 1;
    page.compression = 5;
    std::vector<std::uint8_t> buffer(kPageHeaderSize + codeBytes);
    buildGroup4Header(page, buffer);
    std::memcpy(buffer.data() + kPageHeaderSize, coded.data(), codeBytes);
    // Counts the bytes kept, not those encoded, so header and buffer agree for a shortened page
    // too.
    setGroup4ByteCount(buffer, static_cast<std::uint32_t>(codeBytes));
    return buffer;
}

} // namespace quillet::test
