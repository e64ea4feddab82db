#include "twain/sources/virtual/PageEncoders.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace quillet::virtualscanner {

namespace {

// A TIFF file in memory, for libtiff's client I/O.
struct MemoryFile {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
    std::string error;
};

tmsize_t readProc(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (size < 0 || f->position >= f->bytes.size()) {
        return 0;
    }
    const std::size_t n = std::min(static_cast<std::size_t>(size), f->bytes.size() - f->position);
    std::memcpy(buffer, f->bytes.data() + f->position, n);
    f->position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t writeProc(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (size < 0) {
        return -1;
    }
    const auto n = static_cast<std::size_t>(size);
    try {
        if (f->position + n > f->bytes.size()) {
            f->bytes.resize(f->position + n);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    std::memcpy(f->bytes.data() + f->position, buffer, n);
    f->position += n;
    return size;
}

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = f->position;
    } else if (whence == SEEK_END) {
        base = f->bytes.size();
    }
    const std::uint64_t target = base + offset;
    if (target > kMaxPageBytes * 2) {
        return static_cast<toff_t>(-1);
    }
    f->position = static_cast<std::size_t>(target);
    return target;
}

int closeProc(thandle_t) {
    return 0;
}

toff_t sizeProc(thandle_t h) {
    return static_cast<MemoryFile*>(h)->bytes.size();
}

int mapProc(thandle_t, void**, toff_t*) {
    return 0;
}

void unmapProc(thandle_t, void*, toff_t) {}

// libtiff hands over a printf format and its arguments.
__attribute__((format(printf, 4, 0))) int collectMessage(TIFF*, void* userData, const char* module,
                                                         const char* format, va_list ap) {
    auto* f = static_cast<MemoryFile*>(userData);
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    if (f->error.empty()) {
        f->error = std::string(module ? module : "libtiff") + ": " + text;
    }
    return 1;
}

int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

TIFF* openMemory(MemoryFile& file, const char* mode) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) {
        return nullptr;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, collectMessage, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreWarning, nullptr);
    TIFF* tif = TIFFClientOpenExt("page", mode, &file, readProc, writeProc, seekProc, closeProc,
                                  sizeProc, mapProc, unmapProc, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

} // namespace

bool encodeGroup4(const PageImage& page, std::vector<std::uint8_t>& out, std::string& error) {
    if (page.kind != PixelKind::Bw || page.width == 0 || page.height == 0) {
        error = "Group 4 needs a bilevel page";
        return false;
    }
    MemoryFile file;
    TIFF* tif = openMemory(file, "w");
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
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);

    // Our rows say 0 = black; Group 4 codes white runs as 0 bits.
    std::vector<std::uint8_t> row;
    bool ok = true;
    try {
        row.resize(page.bytesPerRow());
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    for (std::uint32_t y = 0; ok && y < page.height; ++y) {
        const std::uint8_t* in = page.row(y);
        for (std::size_t i = 0; i < row.size(); ++i) {
            row[i] = static_cast<std::uint8_t>(~in[i]);
        }
        ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
    }
    ok = ok && TIFFWriteDirectory(tif);
    TIFFClose(tif);
    if (!ok) {
        error = file.error.empty() ? "the Group 4 encoder failed" : file.error;
        return false;
    }

    // Take the coded strip back out of the file libtiff wrote.
    file.position = 0;
    TIFF* reader = openMemory(file, "r");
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
    ok = ok && TIFFReadRawStrip(reader, 0, out.data(), size) == size;
    TIFFClose(reader);
    if (!ok) {
        error = file.error.empty() ? "cannot read the Group 4 strip back" : file.error;
        return false;
    }
    return true;
}

} // namespace quillet::virtualscanner
