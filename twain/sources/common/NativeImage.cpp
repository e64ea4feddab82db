/*
 * Encodes a page raster as an uncompressed TIFF in memory and hands it over in a block from the
 * caller's allocator. The TIFF is built completely in a vector first, because the block's size
 * must be known before it is allocated. A failure in either step comes out as an empty vector or a
 * null handle.
 */
#include "twain/sources/common/NativeImage.h"

#include "twain/sources/common/MemoryTiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace quillet::sources {

std::vector<std::uint8_t> nativeTiff(const PageRaster& page) {
    MemoryTiff file;
    TIFF* tif = openMemoryTiff(file, "w");
    if (!tif) {
        return {};
    }
    // Rows are padded to whole bytes: 10 pixels of one 1-bit sample take (10 + 7) / 8 = 2 bytes.
    // Widening the width first keeps the product out of 32-bit arithmetic.
    const std::size_t rowBytes =
        (std::size_t{page.width} * static_cast<std::size_t>(page.samplesPerPixel) *
             static_cast<std::size_t>(page.bitsPerSample) +
         7) /
        8;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, page.samplesPerPixel);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.bitsPerSample);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 page.samplesPerPixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::max<std::uint32_t>(page.height, 1));
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(page.xResolution));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(page.yResolution));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    bool written = true;
    if (page.height > 0) {
        // One strip of all rows: the rows are already in TIFF order (MinIsBlack, MSB first).
        written = TIFFWriteEncodedStrip(tif, 0, const_cast<std::uint8_t*>(page.rows),
                                        static_cast<tmsize_t>(rowBytes * page.height)) >= 0;
    }
    // The directory call stands first so that it runs even when the strip failed; either failure
    // makes the result empty.
    written = TIFFWriteDirectory(tif) != 0 && written;
    // Closing must come before the bytes are moved out, as libtiff may still write to `file` until
    // then.
    TIFFClose(tif);
    if (!written) {
        return {};
    }
    return std::move(file.bytes);
}

TW_HANDLE nativeImageHandle(const PageRaster& page, TW_HANDLE (*allocate)(TW_UINT32)) {
    const std::vector<std::uint8_t> tiff = nativeTiff(page);
    // The allocator takes a 32-bit size, so a larger TIFF is refused instead of being cut to a
    // smaller block.
    if (tiff.empty() || tiff.size() > 0xffffffffu) {
        return nullptr;
    }
    TW_HANDLE handle = allocate(static_cast<TW_UINT32>(tiff.size()));
    if (handle) {
        std::memcpy(handle, tiff.data(), tiff.size());
    }
    return handle;
}

} // namespace quillet::sources
