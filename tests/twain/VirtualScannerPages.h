/*
 * Makes page images, writes them to disk or to a string, damages them and decodes them again, so a
 * test can compare what comes out with what went in. Pages in memory hold 0 as black; the bilevel
 * writers invert the bits on the way out and readBilevelTiff inverts them on the way back. Bits
 * beyond the width count in a comparison of whole buffers, so a test runs clearRowPadding on its
 * bilevel page first. The TIFF helpers report failure through their bool result, and decodeJpeg
 * turns libjpeg's fatal errors into false by a long jump.
 */
#pragma once

// Test pages for the virtual scanner: deterministic pixels, written as PNM or TIFF files, and
// the decoders the tests check the scanner's compressed pages with.

#include "twain/sources/virtual/PageImage.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace quillet::test {

using virtualscanner::PageImage;
using virtualscanner::PixelKind;

// A page with something everywhere: blocks, gradients and a noise band, so that a shifted or
// dropped row shows.
inline PageImage testPage(PixelKind kind, std::uint32_t width, std::uint32_t height) {
    // The result is dereferenced straight away, so width and height must be sizes that blankPage
    // accepts.
    PageImage page = *virtualscanner::blankPage(kind, width, height);
    // A fixed seed gives the same noise on each run. The generator steps once per pixel whatever
    // the kind, and its unsigned arithmetic wraps by definition.
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            // Seven rows just below the middle: for a height of 61 these are rows 31 to 37.
            const bool band = y > height / 2 && y < height / 2 + 8;
            // Outside the band red is a ramp from left to right that stays below 255: at width 203
            // the last column gives 202 * 255 / 203 = 253. Inside the band it is bits 16 to 23 of
            // the noise.
            const auto r = static_cast<std::uint8_t>(band ? (noise >> 16) : (x * 255 / width));
            const auto g = static_cast<std::uint8_t>(y * 255 / height);
            // A chequerboard of 16 by 16 pixel squares.
            const auto b = static_cast<std::uint8_t>(((x / 16 + y / 16) % 2) ? 200 : 40);
            const std::size_t row = y * page.bytesPerRow();
            if (kind == PixelKind::Rgb) {
                page.pixels[row + 3 * x] = r;
                page.pixels[row + 3 * x + 1] = g;
                page.pixels[row + 3 * x + 2] = b;
            } else if (kind == PixelKind::Gray) {
                // The sum is computed as int, so three bytes cannot overflow before the division.
                page.pixels[row + x] = static_cast<std::uint8_t>((r + g + b) / 3);
            } else if (((x / 5 + y / 3) % 3 != 0) != (band && (noise >> 20) % 2)) {
                // The leftmost pixel sits in the top bit: x = 10 sets 0x20 in byte 1 of the row.
                // Two of three cells, each 5 pixels wide and 3 high, set their bits; in the band a
                // noise bit flips that choice.
                page.pixels[row + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
            }
        }
    }
    return page;
}

// Binary PNM: P4 (1 = black, so the bits are inverted), P5 or P6.
inline std::string pnmBytes(const PageImage& page) {
    const char* magic = page.kind == PixelKind::Bw     ? "P4"
                        : page.kind == PixelKind::Gray ? "P5"
                                                       : "P6";
    std::string out = std::string(magic) + "\n# test page\n" + std::to_string(page.width) + " " +
                      std::to_string(page.height) + "\n";
    // P4 has no maximum value in its header; a line with one would be read as pixel data.
    if (page.kind != PixelKind::Bw) {
        out += "255\n";
    }
    for (const std::uint8_t b : page.pixels) {
        out.push_back(static_cast<char>(page.kind == PixelKind::Bw ? ~b : b));
    }
    return out;
}

// A bilevel TIFF, white is zero (the TIFF default for fax images), uncompressed.
inline bool writeMinIsWhiteTiff(const std::string& path, const PageImage& page) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) {
        return false;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // The whole page becomes a single strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height);
    std::vector<std::uint8_t> row(page.bytesPerRow());
    for (std::uint32_t y = 0; y < page.height; ++y) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            // With white as zero a black pixel is 1 in the file, the opposite of the page in
            // memory.
            row[i] = static_cast<std::uint8_t>(~page.row(y)[i]);
        }
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFClose(tif);
    return true;
}

// The bits beyond the width of each bilevel row, cleared as the scanner delivers them.
inline void clearRowPadding(PageImage& page) {
    // A width that fills its last byte must leave here: the shift below would be 8, the mask 0,
    // and the last eight pixels of each row would be wiped.
    if (page.kind != PixelKind::Bw || page.width % 8 == 0) {
        return;
    }
    // Keeps the top width % 8 bits: width 203 leaves 3 pixels in the last byte, so the shift is 5
    // and the mask 0xe0.
    const auto mask = static_cast<std::uint8_t>(0xffu << (8 - page.width % 8));
    for (std::uint32_t y = 0; y < page.height; ++y) {
        page.pixels[(y + 1) * page.bytesPerRow() - 1] &= mask;
    }
}

// A page file as libtiff writes it: 8 rows a strip, compressed as asked; bilevel white is zero.
inline bool writeTiffPage(const std::string& path, const PageImage& page,
                          std::uint16_t compression) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) {
        return false;
    }
    const bool rgb = page.kind == PixelKind::Rgb;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.kind == PixelKind::Bw ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, rgb ? 3 : 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 rgb                          ? PHOTOMETRIC_RGB
                 : page.kind == PixelKind::Bw ? PHOTOMETRIC_MINISWHITE
                                              : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    // Strip n starts at row 8 * n, which tests rely on when they damage one strip or read across a
    // strip boundary.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
    std::vector<std::uint8_t> row(page.bytesPerRow());
    bool written = true;
    for (std::uint32_t y = 0; y < page.height && written; ++y) {
        // The page is const and bilevel rows are inverted in place, so each row goes through this
        // buffer.
        std::copy(page.row(y), page.row(y) + row.size(), row.begin());
        if (page.kind == PixelKind::Bw) {
            for (auto& b : row) {
                b = static_cast<std::uint8_t>(~b);
            }
        }
        // libtiff returns -1 for a row it cannot write; the loop then stops, and the file is still
        // closed below.
        written = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
    }
    TIFFClose(tif);
    return written;
}

// Overwrites the first 40 bytes of strip `strip` of a TIFF file with 0xFF: its header and the
// other strips still read.
inline bool damageStrip(const std::string& path, std::uint32_t strip) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) {
        return false;
    }
    // The offset comes from the file's own directory, so it must be fetched before the file is
    // closed and reopened as plain bytes.
    const std::uint64_t offset = TIFFGetStrileOffset(tif, strip);
    TIFFClose(tif);
    // Opens for update: the mode "wb" would empty the file.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) {
        return false;
    }
    // The strip must be at least this long, or the junk runs into whatever follows it.
    const std::vector<std::uint8_t> junk(40, 0xff);
    const bool ok = offset > 0 && std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 &&
                    std::fwrite(junk.data(), 1, junk.size(), f) == junk.size();
    // fclose stands first so that it runs even when the write failed, and so that an error in
    // flushing counts as well.
    return std::fclose(f) == 0 && ok;
}

// Puts raw Group 4 data behind a TIFF header (white is zero) at `path`.
inline bool writeGroup4Tiff(const std::string& path, std::uint32_t width, std::uint32_t height,
                            const std::vector<std::uint8_t>& data) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) {
        return false;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    // The raw call bypasses libtiff's encoder: the bytes go in as they are, and the compression
    // tag only tells a reader how to decode them. They must therefore hold the whole page, as it
    // is one strip.
    const bool ok = TIFFWriteRawStrip(tif, 0, const_cast<std::uint8_t*>(data.data()),
                                      static_cast<tmsize_t>(data.size())) > 0;
    TIFFClose(tif);
    return ok;
}

// Decodes a bilevel TIFF back into 0 = black rows.
inline bool readBilevelTiff(const std::string& path, PageImage& page) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) {
        return false;
    }
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    page = *virtualscanner::blankPage(PixelKind::Bw, w, h);
    bool ok = true;
    // Rows are read from the top down, since each Group 4 row is coded against the one above it.
    for (std::uint32_t y = 0; ok && y < h; ++y) {
        ok = TIFFReadScanline(tif, page.pixels.data() + y * page.bytesPerRow(), y, 0) >= 0;
    }
    TIFFClose(tif);
    // The photometric tag is not looked at, so this suits only files where white is zero.
    for (auto& b : page.pixels) {
        b = static_cast<std::uint8_t>(~b);
    }
    // Must follow the inversion, which turns zero padding bits into ones.
    clearRowPadding(page);
    return ok;
}

// base has to stay the first member: libjpeg hands back a pointer to it, and jpegFail casts that
// pointer to the whole struct to reach jump.
struct JpegError {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which ends the process. An error_exit handler must not
// return, so it jumps back to the setjmp in decodeJpeg, which then yields 1.
inline void jpegFail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// Decodes a JFIF stream; false when libjpeg refuses it.
inline bool decodeJpeg(const std::vector<std::uint8_t>& data, PageImage& page) {
    jpeg_decompress_struct info{};
    JpegError error{};
    // The defaults are filled in first and error_exit replaced after, or the default would
    // overwrite it. Both come before jpeg_create_decompress, which can fail too.
    info.err = jpeg_std_error(&error.base);
    error.base.error_exit = jpegFail;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // libjpeg reads from data directly, so the vector must stay unchanged until decoding ends.
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    // output_components is settled by jpeg_start_decompress and cannot be used earlier.
    const PixelKind kind = info.output_components == 3 ? PixelKind::Rgb : PixelKind::Gray;
    std::vector<std::uint8_t> pixels(std::size_t{info.output_width} * info.output_height *
                                     static_cast<std::size_t>(info.output_components));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.data() + std::size_t{info.output_scanline} * info.output_width *
                                           static_cast<std::size_t>(info.output_components);
        // Advances output_scanline, which ends the loop and places the next row.
        jpeg_read_scanlines(&info, &row, 1);
    }
    // The page is filled in after the last row is read, so a failure among the rows leaves it as
    // it was.
    page.width = info.output_width;
    page.height = info.output_height;
    page.kind = kind;
    page.pixels = std::move(pixels);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// Peak signal-to-noise ratio in decibels over all bytes; higher is closer. A mean squared error of
// 65.025 gives 10 * log10(65025 / 65.025) = 30. Pages of different size, or empty ones, give 0 and
// so fail a minimum; equal pages give 99, as the formula would divide by zero.
inline double psnr(const PageImage& a, const PageImage& b) {
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) {
        return 0;
    }
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        sum += d * d;
    }
    if (sum == 0) {
        return 99;
    }
    return 10 * std::log10(255.0 * 255.0 / (sum / double(a.pixels.size())));
}

} // namespace quillet::test
