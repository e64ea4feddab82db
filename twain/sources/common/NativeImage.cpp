#include "twain/sources/common/NativeImage.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace quillet::sources {

namespace {

// A growing byte vector behind libtiff's client I/O.
struct MemoryFile {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
};

tsize_t readMemory(thandle_t h, tdata_t data, tsize_t size) {
    auto* file = static_cast<MemoryFile*>(h);
    const std::size_t left = file->bytes.size() - std::min(file->position, file->bytes.size());
    const std::size_t n = std::min(left, static_cast<std::size_t>(size));
    std::memcpy(data, file->bytes.data() + file->position, n);
    file->position += n;
    return static_cast<tsize_t>(n);
}

tsize_t writeMemory(thandle_t h, tdata_t data, tsize_t size) {
    auto* file = static_cast<MemoryFile*>(h);
    const auto n = static_cast<std::size_t>(size);
    if (file->position + n > file->bytes.size()) {
        file->bytes.resize(file->position + n);
    }
    std::memcpy(file->bytes.data() + file->position, data, n);
    file->position += n;
    return size;
}

toff_t seekMemory(thandle_t h, toff_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(h);
    std::size_t base = 0;
    if (whence == SEEK_CUR) {
        base = file->position;
    } else if (whence == SEEK_END) {
        base = file->bytes.size();
    }
    file->position = base + static_cast<std::size_t>(offset);
    return file->position;
}

int closeMemory(thandle_t) {
    return 0;
}

toff_t sizeMemory(thandle_t h) {
    return static_cast<MemoryFile*>(h)->bytes.size();
}

int mapNothing(thandle_t, tdata_t*, toff_t*) {
    return 0;
}

void unmapNothing(thandle_t, tdata_t, toff_t) {}

} // namespace

std::vector<std::uint8_t> nativeTiff(const PageRaster& page) {
    MemoryFile file;
    TIFF* tif = TIFFClientOpen("native", "w", &file, readMemory, writeMemory, seekMemory,
                               closeMemory, sizeMemory, mapNothing, unmapNothing);
    if (!tif) {
        return {};
    }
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
    written = TIFFWriteDirectory(tif) != 0 && written;
    TIFFClose(tif);
    if (!written) {
        return {};
    }
    return std::move(file.bytes);
}

TW_HANDLE nativeImageHandle(const PageRaster& page, TW_HANDLE (*allocate)(TW_UINT32)) {
    const std::vector<std::uint8_t> tiff = nativeTiff(page);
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
