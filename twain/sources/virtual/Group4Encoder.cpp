/*
 * Turns a bilevel page into bare Group 4 data by way of a TIFF held in memory. A first pass writes
 * the page through libtiff as a one-strip file; a second opens the same MemoryTiff for reading and
 * copies the coded strip into the caller's vector. That vector is not touched until the strip's
 * size is known.
 */
#include "twain/sources/virtual/PageEncoders.h"

#include "twain/sources/common/MemoryTiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace quillet::virtualscanner {

using sources::MemoryTiff;
using sources::openMemoryTiff;

bool encodeGroup4(const PageImage& page, std::vector<std::uint8_t>& out, std::string& error) {
    if (page.kind != PixelKind::Bw || page.width == 0 || page.height == 0) {
        error = "Group 4 needs a bilevel page";
        return false;
    }
    MemoryTiff file;
    TIFF* tif = openMemoryTiff(file, "w");
    if (!tif) {
        error = file.error.empty() ? "cannot start the Group 4 encoder" : file.error;
        return false;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    // One strip as tall as the page, so strip 0 later holds the whole coded image.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);

    // Our rows say 0 = black; Group 4 codes white runs as 0 bits.
    std::vector<std::uint8_t> row;
    bool ok = true;
    try {
        row.resize(page.bytesPerRow());
    } catch (const std::bad_alloc&) {
        // A failed allocation only clears ok, so that control still reaches TIFFClose below.
        ok = false;
    }
    for (std::uint32_t y = 0; ok && y < page.height; ++y) {
        const std::uint8_t* in = page.row(y);
        for (std::size_t i = 0; i < row.size(); ++i) {
            row[i] = static_cast<std::uint8_t>(~in[i]);
        }
        ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
    }
    // Written explicitly so that a failure shows in ok; TIFFClose returns nothing to test.
    ok = ok && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    if (!ok) {
        error = file.error.empty() ? "the Group 4 encoder failed" : file.error;
        return false;
    }

    // Take the coded strip back out of the file libtiff wrote.
    file.position = 0;
    // Both handles work on the same MemoryTiff, so the writer has to be closed before this one
    // opens.
    TIFF* reader = openMemoryTiff(file, "r");
    if (!reader) {
        error = file.error.empty() ? "cannot read the Group 4 strip back" : file.error;
        return false;
    }
    const tmsize_t size = TIFFRawStripSize(reader, 0);
    ok = size > 0;
    if (ok) {
        try {
            out.assign(static_cast<std::size_t>(size), 0);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    // Anything but exactly size bytes counts as failure, and out may then hold zeros or a partial
    // strip.
    ok = ok && TIFFReadRawStrip(reader, 0, out.data(), size) == size;
    TIFFClose(reader);
    if (!ok) {
        error = file.error.empty() ? "cannot read the Group 4 strip back" : file.error;
        return false;
    }
    return true;
}

} // namespace quillet::virtualscanner
