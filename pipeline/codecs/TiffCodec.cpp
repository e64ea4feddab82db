// TIFF through libtiff: reading every compression libtiff decodes, from one buffer in memory
// through libtiff's client I/O; writing CCITT Group 4, LZW (in strips of up to 4 MiB, with the
// horizontal predictor for grey and colour pages it shrinks) or no compression, one directory
// per page, resolution in dots per inch.

#include "pipeline/codecs/TiffCodec.h"

#include "pipeline/codecs/CodecFile.h"
#include "pipeline/codecs/EncoderPool.h"
#include "pipeline/codecs/Group4.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace quillet {

namespace {

// Once the collected text has reached this length, further libtiff messages are dropped. The test
// comes before the append, so the text can end up longer than this by one message.
constexpr std::size_t kMaxErrorText = 1024;
// The largest strip a file decode reads into a buffer of its own before converting its rows.
constexpr std::size_t kMaxFileStripBuffer = std::size_t{64} << 20;

// libtiff's messages for one open TIFF go to the error text of the call that opened it.
int captureError(TIFF*, void* userData, const char* module, const char* format, va_list args) {
    // The string belongs to whoever opened the TIFF, so it has to stay alive for as long as
    // libtiff can still raise a message for that handle, closing included.
    auto* error = static_cast<std::string*>(userData);
    if (error != nullptr && error->size() < kMaxErrorText) {
        // A message is cut to 511 characters and a terminator. Several messages are joined as
        // "module: text; module: text", so the first one, usually the cause, stays in front.
        char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral" // libtiff's own format
        std::vsnprintf(text, sizeof text, format, args);
#pragma GCC diagnostic pop
        if (!error->empty()) {
            error->append("; ");
        }
        if (module != nullptr) {
            error->append(module).append(": ");
        }
        error->append(text);
    }
    return 1; // handled: no process-wide handler runs
}

// Returning 1 tells libtiff that the warning has been dealt with, so warnings neither reach the
// process-wide handler nor mix with the error text that callers test with empty().
int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// Warnings that only need to be seen to have come (a decoder's "Premature EOF").
int noteWarning(TIFF*, void* userData, const char*, const char*, va_list) {
    *static_cast<bool*>(userData) = true;
    return 1;
}

// Messages that libtiff raises without an open TIFF would otherwise reach stderr.
void silenceProcessWideHandlers() {
    // The handlers are global to the process and codecs may be used on several threads, so the
    // change is made once under call_once.
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

class OpenOptions {
public:
    // `warned`, when given, is set by any warning; else warnings are dropped.
    OpenOptions(std::string& error, std::size_t maxAlloc, bool* warned = nullptr)
        : options_(TIFFOpenOptionsAlloc()) {
        silenceProcessWideHandlers();
        if (options_ != nullptr) {
            TIFFOpenOptionsSetErrorHandlerExtR(options_, captureError, &error);
            TIFFOpenOptionsSetWarningHandlerExtR(
                options_, warned != nullptr ? noteWarning : ignoreWarning, warned);
            if (maxAlloc != 0) {
                TIFFOpenOptionsSetMaxSingleMemAlloc(options_, static_cast<tmsize_t>(maxAlloc));
            }
        }
    }
    ~OpenOptions() { TIFFOpenOptionsFree(options_); }
    OpenOptions(const OpenOptions&) = delete;
    OpenOptions& operator=(const OpenOptions&) = delete;
    TIFFOpenOptions* get() const { return options_; }

private:
    TIFFOpenOptions* options_;
};

// ---- reading from memory ----------------------------------------------------------------------

struct MemorySource {
    // Borrowed from the caller: nothing here copies or frees the bytes, so they have to outlive
    // the TIFF handle that reads them.
    const std::uint8_t* data;
    toff_t size;
    toff_t offset;
};

// Copies no more than what is left after the current offset: with 100 bytes, offset 90 and a
// request for 16, it delivers 10 and moves to 100. The next call answers 0, which libtiff takes as
// a short read.
tmsize_t memoryRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto* source = static_cast<MemorySource*>(handle);
    if (size <= 0 || source->offset >= source->size) {
        return 0;
    }
    const toff_t count = std::min<toff_t>(static_cast<toff_t>(size), source->size - source->offset);
    std::memcpy(buffer, source->data + source->offset, count);
    source->offset += count;
    return static_cast<tmsize_t>(count);
}

// Stands in for writing on the read-only sources, in memory and on file, because libtiff's client
// interface wants a write callback even for reading. Answering 0 bytes makes any attempted write
// fail.
tmsize_t memoryWrite(thandle_t, void*, tmsize_t) {
    return 0;
}

// Moves `position` in a source of `size` bytes as lseek would. Positions past the end are
// allowed (reads there answer 0 bytes), as for a file; -1 for one beyond what toff_t holds.
toff_t seekWithin(toff_t& position, toff_t size, toff_t offset, int whence) {
    toff_t base = 0;
    if (whence == SEEK_CUR) {
        base = position;
    } else if (whence == SEEK_END) {
        base = size;
    }
    // Compares by subtraction because base + offset could wrap around in the unsigned type. On
    // failure the position is left as it was.
    if (offset > UINT64_MAX - base) {
        return static_cast<toff_t>(-1);
    }
    position = base + offset;
    return position;
}

toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<MemorySource*>(handle);
    return seekWithin(source->offset, source->size, offset, whence);
}

// Closing has nothing to release: the bytes, or the descriptor when a file is read, stay with the
// caller.
int memoryClose(thandle_t) {
    return 0;
}

toff_t memorySize(thandle_t handle) {
    return static_cast<MemorySource*>(handle)->size;
}

// Hands libtiff the caller's own bytes as if they were a mapped file, so it can decode from them
// without first copying them through memoryRead. The const_cast is only there to fit the
// callback's type; the handle is opened for reading.
int memoryMap(thandle_t handle, void** base, toff_t* size) {
    auto* source = static_cast<MemorySource*>(handle);
    *base = const_cast<std::uint8_t*>(source->data);
    *size = source->size;
    return 1;
}

void memoryUnmap(thandle_t, void*, toff_t) {}

class ReadTiff {
public:
    ReadTiff(std::span<const std::uint8_t> bytes, std::string& error, std::size_t maxAlloc,
             bool* warned = nullptr)
        : source_{bytes.data(), bytes.size(), 0}, options_(error, maxAlloc, warned) {
        if (options_.get() != nullptr) {
            tiff_ =
                TIFFClientOpenExt("memory", "r", &source_, memoryRead, memoryWrite, memorySeek,
                                  memoryClose, memorySize, memoryMap, memoryUnmap, options_.get());
        }
    }
    ~ReadTiff() {
        if (tiff_ != nullptr) {
            TIFFClose(tiff_);
        }
    }
    ReadTiff(const ReadTiff&) = delete;
    ReadTiff& operator=(const ReadTiff&) = delete;
    TIFF* get() const { return tiff_; }

private:
    MemorySource source_;
    OpenOptions options_;
    TIFF* tiff_ = nullptr;
};

// ---- reading from a file ---------------------------------------------------------------------

// An open file read with pread at libtiff's own position, never mapped: libtiff then reads an
// uncompressed strip straight into the caller's buffer, with no copy of the file in between.
struct FileSource {
    int fd;
    toff_t size;
    toff_t offset;
};

// Reads until the request is met, since pread may deliver less than asked. An interrupted call is
// repeated; an error or an early end of the file stops the loop, and libtiff sees a count smaller
// than it wanted. Because pread takes the offset as an argument, the descriptor's own position
// does not move.
tmsize_t fileRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto* source = static_cast<FileSource*>(handle);
    auto* out = static_cast<std::uint8_t*>(buffer);
    tmsize_t done = 0;
    while (done < size && source->offset < source->size) {
        const auto want = static_cast<std::size_t>(
            std::min<toff_t>(static_cast<toff_t>(size - done), source->size - source->offset));
        const ssize_t got =
            ::pread(source->fd, out + done, want, static_cast<off_t>(source->offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += got;
        source->offset += static_cast<toff_t>(got);
    }
    return done;
}

toff_t fileSeek(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<FileSource*>(handle);
    return seekWithin(source->offset, source->size, offset, whence);
}

toff_t fileSize(thandle_t handle) {
    return static_cast<FileSource*>(handle)->size;
}

// Answering 0 says that mapping is not available, so libtiff falls back to fileRead.
int fileNoMap(thandle_t, void**, toff_t*) {
    return 0;
}

// Accepts both byte orders, and 42 for classic TIFF or 43 for BigTIFF. The number is stored in the
// file's own byte order: 'I' 'I' 42 0 is little-endian, 'M' 'M' 0 42 is big-endian. Fewer than
// four bytes are refused before any of them is read.
bool isTiffHead(std::span<const std::uint8_t> head) {
    if (head.size() < 4) {
        return false;
    }
    const bool little =
        head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
    const bool big =
        head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
    return little || big;
}

double dpiFrom(float value, std::uint16_t unit) {
    // Written as a negated comparison so that NaN is caught along with zero and negative values. A
    // missing resolution arrives here as 0 and so becomes 96.
    if (!(value > 0.0f) || value > 1e6f) {
        return 96.0;
    }
    // A value per centimetre is turned into one per inch: 100 becomes 254. A file that gives no
    // absolute unit is treated as if it counted per inch.
    return unit == RESUNIT_CENTIMETER ? value * 2.54 : value;
}

// How the rows of a strip become rows of the frame.
enum class RowKind { Copy, InvertGrey, Palette, RgbaToBgra };

// Converts one row of a strip. `rowBytes` is the length for the kinds that go byte by byte,
// `width` for those that go pixel by pixel; `palette` is read for RowKind::Palette alone.
void convertRow(RowKind kind, const std::uint8_t* in, std::uint8_t* out, std::size_t rowBytes,
                std::int32_t width, const std::vector<std::uint8_t>& palette, bool paletteGrey) {
    switch (kind) {
    case RowKind::Copy:
        std::memcpy(out, in, rowBytes);
        break;
    case RowKind::InvertGrey:
        for (std::size_t i = 0; i < rowBytes; ++i) {
            out[i] = static_cast<std::uint8_t>(255 - in[i]);
        }
        break;
    case RowKind::Palette:
        for (std::int32_t x = 0; x < width; ++x) {
            // The palette holds 256 entries of 3 bytes, so any 8-bit index is in range: index 255
            // reads bytes 765 to 767.
            const std::uint8_t* c = &palette[3 * std::size_t{in[x]}];
            // A palette of greys gives one byte per pixel because the frame was then allocated as
            // Grey8. This flag and the frame's format are chosen together in decodeDirectory and
            // must agree.
            if (paletteGrey) {
                out[x] = c[0];
            } else {
                std::memcpy(out + 3 * x, c, 3);
            }
        }
        break;
    case RowKind::RgbaToBgra:
        // The file stores R G B A and the frame holds B G R A, so bytes 0 and 2 change places
        // while green and alpha stay.
        for (std::int32_t x = 0; x < width; ++x) {
            out[4 * x] = in[4 * x + 2];
            out[4 * x + 1] = in[4 * x + 1];
            out[4 * x + 2] = in[4 * x];
            out[4 * x + 3] = in[4 * x + 3];
        }
        break;
    }
}

// Any layout libtiff's RGBA interface understands (tiles, planes, YCbCr, CMYK, 16 bits...).
ImageStatus decodeThroughRgba(TIFF* tiff, std::int32_t width, std::int32_t height,
                              const DecodeLimits& limits, ImageFrame& frame, std::string& error) {
    // TIFFRGBAImageOK writes its reason into a buffer of 1024 characters that the caller provides.
    char message[1024] = {};
    if (TIFFRGBAImageOK(tiff, message) == 0) {
        error = message;
        return ImageStatus::NotImplemented;
    }
    if (const auto status = frame.allocate(width, height, PixelFormat::Argb32, limits);
        status != ImageStatus::Ok) {
        error = "TIFF image too large or out of memory";
        return status;
    }
    // libtiff fills the frame's own memory as one run of width x height words. This relies on
    // Argb32 rows having no padding between them, as does the loop that reorders the channels.
    auto* raster = reinterpret_cast<std::uint32_t*>(frame.pixels());
    // The final 0 tells libtiff not to stop at the first decoding error, so a partly damaged image
    // can still give a picture. The orientation argument asks for the top row first, whereas
    // libtiff's plain RGBA call starts at the bottom.
    if (TIFFReadRGBAImageOriented(tiff, static_cast<std::uint32_t>(width),
                                  static_cast<std::uint32_t>(height), raster, ORIENTATION_TOPLEFT,
                                  0) == 0) {
        frame = ImageFrame();
        if (error.empty()) {
            error = "cannot decode the TIFF image";
        }
        return ImageStatus::CorruptData;
    }
    // libtiff packs A B G R from the high byte down; the frame wants A R G B.
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t p = raster[i];
        // Alpha and green stay in place while red and blue swap: 0xFF112233 becomes 0xFF332211.
        // The change is made in place, so it must run exactly once per pixel.
        raster[i] = (p & 0xFF00FF00u) | (p & 0xFFu) << 16 | (p >> 16 & 0xFFu);
    }
    return ImageStatus::Ok;
}

// With `maxStripBuffer` a page whose rows cannot be read into the frame as they are and would
// need a strip buffer larger than that is not decoded (NotImplemented): a file opened without
// strip chopping has its whole uncompressed page in one strip.
ImageStatus decodeDirectory(TIFF* tiff, const DecodeLimits& limits, ImageFrame& frame,
                            std::string& error,
                            std::size_t maxStripBuffer = std::numeric_limits<std::size_t>::max()) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 0 ||
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 0 || width == 0 || height == 0) {
        error = "TIFF directory without a size";
        return ImageStatus::CorruptData;
    }
    // The limits are tested on the unsigned values from the file, before the casts to signed ones
    // and before any memory is taken for pixels.
    if (width > static_cast<std::uint32_t>(limits.maxWidth) ||
        height > static_cast<std::uint32_t>(limits.maxHeight)) {
        error = "TIFF image of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels exceeds the limits";
        return ImageStatus::TooLarge;
    }
    const auto w = static_cast<std::int32_t>(width);
    const auto h = static_cast<std::int32_t>(height);

    // These start values are TIFF's own defaults. They also stand for tags that the file lacks,
    // since the plain TIFFGetField calls leave their variable alone when the tag is absent.
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t unit = RESUNIT_INCH;
    float xres = 0;
    float yres = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    const bool hasPhotometric = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yres);
    if (!hasPhotometric) {
        // Without a photometric tag the number of samples decides: three or more are read as RGB,
        // fewer as grey or bilevel where 0 is white.
        photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
    }

    RowKind kind = RowKind::Copy;
    PixelFormat format = PixelFormat::Argb32;
    // `direct` means that strips can be turned into frame rows here. Tiles and separate planes are
    // ruled out at once, and a layout that matches none of the cases below clears it too;
    // libtiff's RGBA interface then takes the page.
    bool direct = !TIFFIsTiled(tiff) && planar == PLANARCONFIG_CONTIG;
    std::vector<std::uint8_t> palette;
    bool paletteGrey = false;
    const bool grey =
        photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    if (direct && bits == 1 && samples == 1 && grey) {
        // Bits are kept as the file has them whichever way round black and white are; the frame's
        // zeroIsWhite records which it is. Eight-bit grey with 0 as white has its values inverted
        // instead.
        format = PixelFormat::Bilevel;
    } else if (direct && bits == 8 && samples == 1 && grey) {
        format = PixelFormat::Grey8;
        kind = photometric == PHOTOMETRIC_MINISWHITE ? RowKind::InvertGrey : RowKind::Copy;
    } else if (direct && bits == 8 && samples == 1 && photometric == PHOTOMETRIC_PALETTE) {
        std::uint16_t* red = nullptr;
        std::uint16_t* green = nullptr;
        std::uint16_t* blue = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) == 0) {
            error = "palette TIFF without a colour map";
            return ImageStatus::CorruptData;
        }
        // 256 entries of three bytes, matching the 256 values of an 8-bit index.
        palette.resize(768);
        paletteGrey = true;
        for (std::size_t i = 0; i < 256; ++i) {
            // TIFF colour maps hold 16-bit values, of which the high byte is kept: 0xFFFF becomes
            // 255.
            palette[3 * i] = static_cast<std::uint8_t>(red[i] >> 8);
            palette[3 * i + 1] = static_cast<std::uint8_t>(green[i] >> 8);
            palette[3 * i + 2] = static_cast<std::uint8_t>(blue[i] >> 8);
            // Grey is judged on the full 16-bit values, not on the reduced bytes, and one coloured
            // entry is enough to make the page Rgb24, whether or not a pixel uses it.
            paletteGrey = paletteGrey && red[i] == green[i] && green[i] == blue[i];
        }
        format = paletteGrey ? PixelFormat::Grey8 : PixelFormat::Rgb24;
        kind = RowKind::Palette;
    } else if (direct && bits == 8 && samples == 3 && photometric == PHOTOMETRIC_RGB) {
        format = PixelFormat::Rgb24;
    } else if (direct && bits == 8 && samples == 4 && photometric == PHOTOMETRIC_RGB) {
        format = PixelFormat::Argb32;
        kind = RowKind::RgbaToBgra;
    } else {
        direct = false;
    }

    ImageStatus status = ImageStatus::Ok;
    if (!direct) {
        status = decodeThroughRgba(tiff, w, h, limits, frame, error);
    } else {
        status = frame.allocate(w, h, format, limits);
        if (status != ImageStatus::Ok) {
            error = "TIFF image too large or out of memory";
            return status;
        }
        frame.zeroIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
        const auto scanline = static_cast<std::size_t>(TIFFScanlineSize64(tiff));
        std::uint32_t rowsPerStrip = height;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        // A file without this tag gives the largest 32-bit number, meaning one strip for the whole
        // page. Clamping to the height keeps the buffer size and the row arithmetic below in
        // proportion, and the lower bound of 1 prevents a division by zero and an endless loop.
        rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, height);
        // When the stored row and the frame's row have the same bytes and the same spacing,
        // libtiff can decode a whole strip straight into the frame. Any padding in the frame's
        // stride, or any conversion, calls for the strip buffer.
        const bool inPlace = kind == RowKind::Copy && scanline == frame.stride();
        std::vector<std::uint8_t> strip;
        // Dividing instead of multiplying keeps the test itself from overflowing. With the 64 MiB
        // limit, an RGBA page of 4960 x 7016 in one strip has a scanline of 19840 bytes against
        // 67108864 / 7016 = 9565, so it is not decoded here. With the default limit the test only
        // stops a product that would not fit.
        if (!inPlace && scanline > maxStripBuffer / rowsPerStrip) {
            frame = ImageFrame();
            return ImageStatus::NotImplemented;
        }
        if (!inPlace) {
            try {
                strip.resize(scanline * rowsPerStrip);
            } catch (...) {
                status = ImageStatus::OutOfMemory;
            }
        }
        for (std::uint32_t row = 0; status == ImageStatus::Ok && row < height;
             row += rowsPerStrip) {
            // The last strip may hold fewer rows: with 1000 rows at 26 per strip, the strip that
            // starts at row 988 has 12.
            const std::uint32_t rows = std::min(rowsPerStrip, height - row);
            const auto want = static_cast<tmsize_t>(scanline * rows);
            std::uint8_t* target =
                inPlace ? frame.row(static_cast<std::int32_t>(row)) : strip.data();
            const tmsize_t got =
                TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, row, 0), target, want);
            // A strip that comes up short fails the whole page. libtiff's own message, if there is
            // one, is kept in preference to the general text.
            if (got != want) {
                if (error.empty()) {
                    error = "TIFF strip at row " + std::to_string(row) + " cannot be read";
                }
                status = ImageStatus::CorruptData;
                break;
            }
            if (!inPlace) {
                for (std::uint32_t r = 0; r < rows; ++r) {
                    convertRow(kind, strip.data() + scanline * r,
                               frame.row(static_cast<std::int32_t>(row + r)), frame.rowBytes(), w,
                               palette, paletteGrey);
                }
            }
        }
        if (status != ImageStatus::Ok) {
            // A failed decode hands back an empty frame rather than one with only its first strips
            // filled.
            frame = ImageFrame();
        }
    }
    if (status == ImageStatus::Ok) {
        frame.xDpi = dpiFrom(xres, unit);
        // A file that gives only a horizontal resolution is taken to have square pixels.
        frame.yDpi = dpiFrom(yres != 0 ? yres : xres, unit);
    }
    return status;
}

// ---- writing -----------------------------------------------------------------------------------

ImageStatus compressionFor(const ImageFrame& frame, std::optional<EncoderParameter> parameter,
                           std::uint16_t& compression, std::string& error) {
    const bool bilevel = frame.format() == PixelFormat::Bilevel;
    if (!parameter || parameter->kind == EncoderParameterKind::SaveFlag) {
        compression = bilevel ? COMPRESSION_CCITTFAX4 : COMPRESSION_LZW;
        return ImageStatus::Ok;
    }
    if (parameter->kind == EncoderParameterKind::Compression) {
        switch (parameter->value) {
        case kEncoderCompressionLzw:
            compression = COMPRESSION_LZW;
            return ImageStatus::Ok;
        case kEncoderCompressionNone:
            compression = COMPRESSION_NONE;
            return ImageStatus::Ok;
        case kEncoderCompressionCcitt4:
            // Group 4 codes runs of black and white only, so it is refused for other formats
            // before a file has been created or a page begun.
            if (bilevel) {
                compression = COMPRESSION_CCITTFAX4;
                return ImageStatus::Ok;
            }
            error = "CCITT Group 4 needs a 1-bit image";
            return ImageStatus::InvalidParameter;
        default:
            break;
        }
    }
    error = "the TIFF encoder takes no such parameter";
    return ImageStatus::InvalidParameter;
}

// The tags of one page as the writer sets them, so that the strips encoded apart in memory
// get exactly the coding of the real file's.
struct PageLayout {
    // The defaults describe an 8-bit grey page, which is why writeDirectory has nothing to change
    // for Grey8.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 8;
    std::uint16_t samples = 1;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t compression = COMPRESSION_NONE;
    bool alpha = false;
    bool predictor = false;
};

// `height` is passed separately from the layout because a run of strips in memory is a shorter
// image than the page: it has the page's width and coding but only its own rows.
void setCodingTags(TIFF* tiff, const PageLayout& layout, std::uint32_t height) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, layout.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
    if (layout.alpha) {
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // The predictor tag belongs to the LZW codec and is known to libtiff only once the compression
    // has been set, so it has to come after that tag.
    if (layout.predictor) {
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
}

// Whether the file stores the rows of `frame` as the frame holds them.
bool storedAsHeld(const ImageFrame& frame, std::size_t scanline) {
    // Argb32 is ruled out because its bytes lie as B G R A while the file wants R G B A. For the
    // other formats only padding at the end of a row can make a difference.
    return frame.format() != PixelFormat::Argb32 && scanline == frame.stride();
}

// The rows [row, row + rows) of `frame` as the file stores them: the frame's own memory where
// its rows are stored alike, else converted into `buffer` (which must hold them).
std::uint8_t* stripData(const ImageFrame& frame, std::uint32_t row, std::uint32_t rows,
                        std::size_t scanline, std::uint8_t* buffer) {
    if (storedAsHeld(frame, scanline)) {
        // libtiff reads the caller's strip without changing it (its predictor works on a copy).
        return const_cast<std::uint8_t*>(frame.row(static_cast<std::int32_t>(row)));
    }
    const auto width = static_cast<std::uint32_t>(frame.width());
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* in = frame.row(static_cast<std::int32_t>(row + r));
        // Rows are packed at `scanline` bytes in the buffer, whatever the frame's stride, because
        // libtiff expects a strip without gaps.
        std::uint8_t* out = buffer + scanline * r;
        if (frame.format() == PixelFormat::Argb32) {
            for (std::uint32_t x = 0; x < width; ++x) {
                out[4 * x] = in[4 * x + 2];
                out[4 * x + 1] = in[4 * x + 1];
                out[4 * x + 2] = in[4 * x];
                out[4 * x + 3] = in[4 * x + 3];
            }
        } else {
            std::memcpy(out, in, scanline);
        }
    }
    return buffer;
}

// ---- strips encoded side by side ----------------------------------------------------------------

// A growing file in memory that libtiff writes a run of strips into.
struct MemorySink {
    // May move in memory as it grows, so places in it are remembered as offsets and turned into
    // pointers only after writing has ended.
    std::vector<std::uint8_t> bytes;
    toff_t offset = 0;
};

tmsize_t sinkRead(thandle_t, void*, tmsize_t) {
    return 0;
}

tmsize_t sinkWrite(thandle_t handle, void* buffer, tmsize_t size) {
    auto* sink = static_cast<MemorySink*>(handle);
    if (size <= 0) {
        return 0;
    }
    const auto count = static_cast<std::size_t>(size);
    try {
        // Writing over earlier bytes keeps the size; writing past the end grows the vector, and a
        // gap left by a seek is filled with zeros.
        if (sink->offset + count > sink->bytes.size()) {
            sink->bytes.resize(sink->offset + count);
        }
    } catch (...) {
        // An exception must not pass through libtiff's C code, so running out of memory is
        // reported as 0 bytes written, which libtiff treats as a failed write.
        return 0;
    }
    std::memcpy(sink->bytes.data() + sink->offset, buffer, count);
    sink->offset += count;
    return size;
}

toff_t sinkSeek(thandle_t handle, toff_t offset, int whence) {
    auto* sink = static_cast<MemorySink*>(handle);
    const toff_t base = whence == SEEK_CUR   ? sink->offset
                        : whence == SEEK_END ? sink->bytes.size()
                                             : 0;
    // Only the position moves; the vector grows when something is written there.
    sink->offset = base + offset;
    return sink->offset;
}

int sinkClose(thandle_t) {
    return 0;
}

toff_t sinkSize(thandle_t handle) {
    return static_cast<MemorySink*>(handle)->bytes.size();
}

int sinkMap(thandle_t, void**, toff_t*) {
    return 0;
}

// One run of consecutive strips, coded by libtiff's own codec into a TIFF of their rows in
// memory; what the codec wrote for each strip is then cut out of that file.
struct StripRun {
    // Number of the run's first strip within the page. Inside the run's own TIFF the strips count
    // from 0.
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    MemorySink sink;                    // the TIFF in memory the codec wrote the strips into
    std::vector<std::uint64_t> offsets; // where each coded strip stands in it
    std::vector<std::uint64_t> sizes;   // bytes of each coded strip
    std::string error;
    // Stays false until every strip of the run has been coded and its place copied, so a job that
    // returns early counts as failed.
    bool ok = false;
};

// Runs as one job of the encoder pool. It reads the shared frame and layout and writes only to its
// own StripRun, so runs need no lock between them. Coding strips apart works because LZW and the
// predictor start afresh with each strip.
void encodeStripRun(const ImageFrame& frame, const PageLayout& layout, std::uint32_t rowsPerStrip,
                    StripRun& run) {
    const std::uint32_t row = run.first * rowsPerStrip;
    // The run that holds the page's last strip may cover fewer rows than count x rowsPerStrip: for
    // 1000 rows at 26 per strip, strips 36 to 38 start at row 936 and have 64 rows, not 78.
    const std::uint32_t rows = std::min(run.count * rowsPerStrip, layout.height - row);
    MemorySink& sink = run.sink;
    OpenOptions options(run.error, 0);
    if (options.get() == nullptr) {
        return;
    }
    TIFF* tiff = TIFFClientOpenExt("strips", "w", &sink, sinkRead, sinkWrite, sinkSeek, sinkClose,
                                   sinkSize, sinkMap, memoryUnmap, options.get());
    if (tiff == nullptr) {
        return;
    }
    setCodingTags(tiff, layout, rows);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    const auto scanline = static_cast<std::size_t>(TIFFScanlineSize64(tiff));
    bool ok = true;
    try {
        // Room for the rows as they are: coded strips seldom grow past it, so the memory file
        // is rarely moved while it is written.
        sink.bytes.reserve(scanline * rows + 4096);
        std::vector<std::uint8_t> buffer;
        // Without a conversion the buffer stays empty, and stripData returns the frame's own
        // memory instead of using it.
        if (!storedAsHeld(frame, scanline)) {
            buffer.resize(scanline * rowsPerStrip);
        }
        for (std::uint32_t s = 0; ok && s < run.count; ++s) {
            const std::uint32_t at = row + s * rowsPerStrip;
            const std::uint32_t n = std::min(rowsPerStrip, layout.height - at);
            std::uint8_t* data = stripData(frame, at, n, scanline, buffer.data());
            // Strip `s` is numbered within the run, while `at` is its row in the whole page;
            // mixing the two would code the wrong rows.
            ok = TIFFWriteEncodedStrip(tiff, s, data, static_cast<tmsize_t>(scanline * n)) >= 0;
        }
        std::uint64_t* offsets = nullptr;
        std::uint64_t* counts = nullptr;
        ok = ok && TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) != 0 &&
             TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) != 0;
        if (ok) {
            // The two arrays belong to the TIFF handle and go with it, so they are copied before
            // TIFFCleanup.
            run.offsets.assign(offsets, offsets + run.count);
            run.sizes.assign(counts, counts + run.count);
        }
    } catch (...) {
        ok = false;
        run.error = "out of memory for TIFF strips";
    }
    // The strips are taken; the directory of the memory file is never needed.
    TIFFCleanup(tiff);
    run.ok = ok;
}

// Codes the strips of `frame` on the encoder pool and writes them in order, as coded, into
// `tiff`. False when a strip could not be coded or written (the reason in `error`).
bool writeStripsSideBySide(TIFF* tiff, const ImageFrame& frame, const PageLayout& layout,
                           std::uint32_t rowsPerStrip, std::size_t threads, std::string& error) {
    // The count follows from the page's height and its rows per strip, so both tags must already
    // be set on `tiff`.
    const std::uint32_t strips = TIFFNumberOfStrips(tiff);
    // A few runs per thread, so that a thread that finishes early takes another.
    const std::uint32_t runCount =
        std::min<std::uint32_t>(strips, static_cast<std::uint32_t>(threads * 4));
    std::vector<StripRun> runs;
    try {
        runs.resize(runCount);
    } catch (...) {
        error = "out of memory for TIFF strips";
        return false;
    }
    for (std::uint32_t r = 0; r < runCount; ++r) {
        // Splits the strips into runs whose sizes differ by one at most: 39 strips in 32 runs give
        // run 0 strip 0 alone and run 31 strips 37 and 38. As there are no more runs than strips,
        // none is empty. The products are taken in 64 bits so that they cannot overflow.
        const auto first = static_cast<std::uint32_t>(std::uint64_t{strips} * r / runCount);
        const auto end = static_cast<std::uint32_t>(std::uint64_t{strips} * (r + 1) / runCount);
        runs[r].first = first;
        runs[r].count = end - first;
    }
    // The loop below reads the results and the jobs refer to local variables here, so all jobs
    // must have ended when run() returns. `runs` has its final size by now, as growing it would
    // move entries that jobs are writing to.
    EncoderPool::shared().run(
        runCount, [&](std::size_t r) { encodeStripRun(frame, layout, rowsPerStrip, runs[r]); });
    // One thread writes to the file, going through the runs in page order, so the layout of the
    // file does not depend on which job finished first.
    for (StripRun& run : runs) {
        if (!run.ok) {
            error = run.error.empty() ? "cannot code a TIFF strip" : run.error;
            return false;
        }
        for (std::uint32_t s = 0; s < run.count; ++s) {
            // The bytes are coded already, so the raw call stores them as they are; the encoding
            // call would compress them a second time.
            if (TIFFWriteRawStrip(tiff, run.first + s, run.sink.bytes.data() + run.offsets[s],
                                  static_cast<tmsize_t>(run.sizes[s])) < 0) {
                if (error.empty()) {
                    error = "cannot write a TIFF strip";
                }
                return false;
            }
        }
        // Frees the run's coded bytes as soon as they are in the file, so that they are not all
        // held until the end.
        run.sink = {};
    }
    return true;
}

// ---- the strip layout and the predictor of an LZW page ---------------------------------------

// LZW starts every strip with an empty string table, which then needs some tens of kilobytes of
// the page to pay for itself, more on the long runs of a 600 dpi page: a page is cut into at
// least 16 strips, so that they can be coded side by side, of at most 4 MiB and at least
// 64 KiB. The layout is the page's alone, the same on every machine.
constexpr std::size_t kLzwStripBytes = std::size_t{4} << 20;
constexpr std::size_t kLzwSmallestStripBytes = std::size_t{64} << 10;
constexpr std::size_t kLzwStripsSideBySide = 16;

std::uint32_t lzwRowsPerStrip(std::size_t scanline, std::uint32_t height) {
    const std::size_t bytes = std::max<std::size_t>(scanline, 1) * std::max(height, 1u);
    const std::size_t strips =
        std::max((bytes + kLzwStripBytes - 1) / kLzwStripBytes,
                 std::min(kLzwStripsSideBySide,
                          (bytes + kLzwSmallestStripBytes - 1) / kLzwSmallestStripBytes));
    const std::size_t rows = std::min((std::max(height, 1u) + strips - 1) / strips,
                                      kLzwStripBytes / std::max<std::size_t>(scanline, 1));
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(rows, 1, std::max(height, 1u)));
}

// The horizontal predictor shrinks photographs and gradients by a third and more, but swells
// scanned text, whose paper noise it doubles, by a fifth: a few bands of rows across the page
// are coded both ways and the smaller wins.
constexpr std::uint32_t kPredictorSamples = 8;
constexpr std::uint32_t kPredictorSampleRows = 8;

bool predictorPays(const ImageFrame& frame, const PageLayout& layout) {
    const std::uint32_t height = layout.height;
    const std::uint32_t bands = std::max(height / kPredictorSampleRows, 1u);
    const std::uint32_t samples = std::min(kPredictorSamples, bands);
    std::vector<StripRun> runs;
    try {
        runs.resize(std::size_t{samples} * 2);
    } catch (...) {
        return true;
    }
    for (std::uint32_t i = 0; i < samples; ++i) {
        // The middle band of each of `samples` equal parts of the page.
        const auto band = static_cast<std::uint32_t>((std::uint64_t{bands} * (2 * i + 1)) /
                                                     (std::uint64_t{samples} * 2));
        for (std::uint32_t way = 0; way < 2; ++way) {
            runs[i * 2 + way].first = band;
            runs[i * 2 + way].count = 1;
        }
    }
    PageLayout with = layout;
    with.predictor = true;
    PageLayout without = layout;
    without.predictor = false;
    EncoderPool::shared().run(runs.size(), [&](std::size_t r) {
        encodeStripRun(frame, r % 2 == 0 ? with : without, kPredictorSampleRows, runs[r]);
    });
    std::uint64_t sizes[2] = {};
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (!runs[r].ok || runs[r].sizes.empty()) {
            return true;
        }
        sizes[r % 2] += runs[r].sizes[0];
    }
    return sizes[0] <= sizes[1];
}

// Writes `frame` as the current directory of `tiff` and closes that directory.
ImageStatus writeDirectory(TIFF* tiff, const ImageFrame& frame, std::uint16_t compression,
                           bool page, std::string& error) {
    const PixelFormat format = frame.format();
    PageLayout layout;
    layout.width = static_cast<std::uint32_t>(frame.width());
    layout.height = static_cast<std::uint32_t>(frame.height());
    layout.bits = format == PixelFormat::Bilevel ? 1 : 8;
    layout.compression = compression;
    layout.alpha = format == PixelFormat::Argb32;
    switch (format) {
    case PixelFormat::Bilevel:
        layout.photometric = frame.zeroIsWhite ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
        break;
    case PixelFormat::Grey8:
        break;
    case PixelFormat::Rgb24:
        layout.samples = 3;
        layout.photometric = PHOTOMETRIC_RGB;
        break;
    case PixelFormat::Argb32:
        layout.samples = 4;
        layout.photometric = PHOTOMETRIC_RGB;
        break;
    }
    const std::uint32_t height = layout.height;
    layout.predictor = compression == COMPRESSION_LZW && format != PixelFormat::Bilevel &&
                       predictorPays(frame, layout);
    if (page) {
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    }
    setCodingTags(tiff, layout, height);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(frame.xDpi));
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(frame.yDpi));
    // A Group 4 page is one strip, as the scanner's own pages are; LZW pages use strips sized
    // for the coding, uncompressed ones strips of about 8 KiB so that readers can stream them.
    const std::uint32_t rowsPerStrip =
        compression == COMPRESSION_CCITTFAX4 ? height
        : compression == COMPRESSION_LZW
            ? lzwRowsPerStrip(static_cast<std::size_t>(TIFFScanlineSize64(tiff)), height)
            : TIFFDefaultStripSize(tiff, 0);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);

    // LZW strips are coded side by side on the encoder pool, a Group 4 page by our own coder
    // (libtiff's finds runs a byte at a time); the file is the same either way.
    const std::size_t threads = EncoderPool::shared().threadCount();
    if (compression == COMPRESSION_CCITTFAX4 && format == PixelFormat::Bilevel &&
        TIFFNumberOfStrips(tiff) == 1) {
        std::vector<std::uint8_t> coded;
        if (!encodeGroup4(frame, coded)) {
            error = "out of memory for a Group 4 strip";
            return ImageStatus::OutOfMemory;
        }
        if (TIFFWriteRawStrip(tiff, 0, coded.data(), static_cast<tmsize_t>(coded.size())) < 0) {
            if (error.empty()) {
                error = "cannot write a TIFF strip";
            }
            return ImageStatus::IoError;
        }
    } else if (compression == COMPRESSION_LZW && threads > 1 && TIFFNumberOfStrips(tiff) > 1) {
        if (!writeStripsSideBySide(tiff, frame, layout, rowsPerStrip, threads, error)) {
            return ImageStatus::IoError;
        }
    } else {
        const auto scanline = static_cast<std::size_t>(TIFFScanlineSize64(tiff));
        std::vector<std::uint8_t> strip;
        try {
            if (!storedAsHeld(frame, scanline)) {
                strip.resize(scanline * std::min(rowsPerStrip, height));
            }
        } catch (...) {
            error = "out of memory for a TIFF strip";
            return ImageStatus::OutOfMemory;
        }
        for (std::uint32_t row = 0; row < height; row += rowsPerStrip) {
            const std::uint32_t rows = std::min(rowsPerStrip, height - row);
            std::uint8_t* data = stripData(frame, row, rows, scanline, strip.data());
            if (TIFFWriteEncodedStrip(tiff, TIFFComputeStrip(tiff, row, 0), data,
                                      static_cast<tmsize_t>(scanline * rows)) < 0) {
                if (error.empty()) {
                    error = "cannot write a TIFF strip";
                }
                return ImageStatus::IoError;
            }
        }
    }
    if (TIFFWriteDirectory(tiff) == 0) {
        if (error.empty()) {
            error = "cannot write the TIFF directory";
        }
        return ImageStatus::IoError;
    }
    return ImageStatus::Ok;
}

// A TIFF file being written. The error text given at open receives libtiff's messages for the
// file's whole life, so it must outlive the object.
class WriteTiff {
public:
    ImageStatus open(const std::string& path, std::string& error) {
        path_ = path;
        // Opened for reading as well as writing because libtiff reads earlier directories back to
        // link a new page to them. An existing file is emptied at this point, so a later failure
        // does not bring its old content back.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            // errno is saved first, since building the message may change it.
            const int code = errno;
            error = "cannot create " + path + ": " + std::strerror(code);
            return statusOfErrno(code);
        }
        struct stat info {};
        // Remembers whether the path is an ordinary file, so that saving to a device or a pipe
        // does not delete that entry on failure.
        regular_ = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        options_ = std::make_unique<OpenOptions>(error, 0);
        tiff_ = options_->get() == nullptr ? nullptr
                                           : TIFFFdOpenExt(fd, path.c_str(), "w", options_->get());
        // libtiff takes over the descriptor only when the open succeeds; TIFFClose then closes it.
        // After a failed open it is still ours to close.
        if (tiff_ == nullptr) {
            ::close(fd);
            removeIfRegular();
            return ImageStatus::IoError;
        }
        return ImageStatus::Ok;
    }
    TIFF* get() const { return tiff_; }
    // Completes the file; with `keep` false (or when completing fails) the file is removed,
    // unless `removeIncomplete` is false: a document that already holds pages is kept as it is.
    ImageStatus close(bool keep, std::string& error, bool removeIncomplete = true) {
        // A second close, or one after a failed open, answers WrongState and touches nothing.
        if (tiff_ == nullptr) {
            return ImageStatus::WrongState;
        }
        // TIFFClose returns no result, so pending data is flushed first: this is where a full disk
        // or another late write error can be noticed.
        const bool flushed = TIFFFlush(tiff_) != 0;
        TIFFClose(tiff_);
        tiff_ = nullptr;
        // Discarding on request counts as success and answers Ok. When the file was to be kept but
        // could not be flushed, the answer is IoError, whether or not the file is then removed.
        if (!keep || !flushed) {
            if (!keep || removeIncomplete) {
                removeIfRegular();
            }
            if (keep && error.empty()) {
                error = "cannot complete " + path_;
            }
            return keep ? ImageStatus::IoError : ImageStatus::Ok;
        }
        return ImageStatus::Ok;
    }
    // A file that was not closed explicitly is treated as abandoned and removed, if it is a
    // regular one.
    ~WriteTiff() {
        if (tiff_ != nullptr) {
            std::string ignored;
            close(false, ignored);
        }
    }

private:
    void removeIfRegular() const {
        if (regular_) {
            std::remove(path_.c_str());
        }
    }

    std::unique_ptr<OpenOptions> options_;
    TIFF* tiff_ = nullptr;
    std::string path_;
    bool regular_ = false;
};

// A multi-page file that stays open between calls: open() creates it with the first page,
// addPage() appends a directory and close() completes it. libtiff's messages go to a member
// because the caller's error string need not exist after a call returns.
class TiffDocument final : public ImageDocument {
public:
    ImageStatus open(const ImageFrame& firstPage, const std::string& path, std::string& error) {
        std::uint16_t compression = 0;
        if (const auto status = compressionFor(firstPage, std::nullopt, compression, error);
            status != ImageStatus::Ok) {
            return status;
        }
        if (const auto status = file_.open(path, messages_); status != ImageStatus::Ok) {
            error = messages_;
            return status;
        }
        const auto status = writeDirectory(file_.get(), firstPage, compression, true, messages_);
        if (status != ImageStatus::Ok) {
            // The reason is copied out before the file is discarded, so messages raised while
            // closing do not end up in it.
            error = messages_;
            file_.close(false, messages_);
        }
        return status;
    }

    ImageStatus addPage(const ImageFrame& page, std::optional<EncoderParameter> parameter,
                        std::string& error) override {
        if (file_.get() == nullptr) {
            error = "the document is closed";
            return ImageStatus::WrongState;
        }
        if (page.empty()) {
            error = "no pixels to add";
            return ImageStatus::InvalidParameter;
        }
        std::uint16_t compression = 0;
        if (const auto status = compressionFor(page, parameter, compression, error);
            status != ImageStatus::Ok) {
            return status;
        }
        // Messages are cleared for each call so that the caller sees only those of this page, not
        // those of an earlier one. The string object itself stays the same, because libtiff holds
        // its address.
        messages_.clear();
        // A failed page leaves the file open with the pages written before it, and the document
        // can still be closed. Pages may differ in format and compression, since both are chosen
        // anew for each.
        const auto status = writeDirectory(file_.get(), page, compression, true, messages_);
        error = messages_;
        return status;
    }

    ImageStatus close(std::string& error) override {
        // Closing twice is allowed and answers Ok, which the destructor relies on after an
        // explicit close.
        if (file_.get() == nullptr) {
            return ImageStatus::Ok;
        }
        messages_.clear();
        const auto status = file_.close(true, messages_, false);
        error = messages_;
        return status;
    }

    ~TiffDocument() override {
        std::string ignored;
        // Unlike WriteTiff's own destructor, which discards the file, this one completes it, so
        // pages already added survive when the document is dropped without a close. It runs before
        // the members are destroyed and so gets there first.
        close(ignored);
    }

private:
    std::string messages_; // declared before the file: libtiff writes here until it is closed
    WriteTiff file_;
};

class TiffCodec final : public ImageCodec {
public:
    bool recognises(std::span<const std::uint8_t> head) const override { return isTiffHead(head); }

    ImageStatus countFrames(std::span<const std::uint8_t> bytes, std::int32_t& count,
                            std::string& error) const override {
        count = 0;
        if (!isTiffHead(bytes)) {
            error = "not a TIFF file";
            return ImageStatus::UnknownImageFormat;
        }
        ReadTiff tiff(bytes, error, DecodeLimits{}.maxPixelBytes);
        if (tiff.get() == nullptr) {
            if (error.empty()) {
                error = "the TIFF header or first directory cannot be read";
            }
            return ImageStatus::CorruptData;
        }
        const tdir_t directories = TIFFNumberOfDirectories(tiff.get());
        // The first directory could be opened, so there is at least one page even if libtiff
        // counts none.
        count = directories == 0 ? 1 : static_cast<std::int32_t>(directories);
        return ImageStatus::Ok;
    }

    ImageStatus decode(std::span<const std::uint8_t> bytes, std::int32_t index,
                       const DecodeLimits& limits, ImageFrame& frame,
                       std::string& error) const override {
        frame = ImageFrame();
        if (!isTiffHead(bytes)) {
            error = "not a TIFF file";
            return ImageStatus::UnknownImageFormat;
        }
        // The upper bound keeps the cast to tdir_t from wrapping to another page where that type
        // has 16 bits.
        if (index < 0 || index > 65535) {
            error = "no such page";
            return ImageStatus::InvalidParameter;
        }
        ReadTiff tiff(bytes, error, limits.maxPixelBytes);
        if (tiff.get() == nullptr) {
            if (error.empty()) {
                error = "the TIFF header or first directory cannot be read";
            }
            return ImageStatus::CorruptData;
        }
        // Opening the TIFF has already read directory 0, so only other pages need the search
        // through the chain of directories.
        if (index != 0 && TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(index)) == 0) {
            error = "no page " + std::to_string(index);
            return ImageStatus::InvalidParameter;
        }
        return decodeDirectory(tiff.get(), limits, frame, error);
    }

    // A shortcut for files with exactly one page, read from the descriptor without loading the
    // file into memory. It answers NotImplemented for several pages, or when decodeDirectory would
    // need too large a strip buffer. The descriptor stays open and remains the caller's; the error
    // text is dropped and only the status is returned.
    ImageStatus decodeSingleFrameFile(int fd, std::uint64_t size, const DecodeLimits& limits,
                                      ImageFrame& frame) const override {
        frame = ImageFrame();
        std::string error;
        FileSource source{fd, size, 0};
        OpenOptions options(error, limits.maxPixelBytes);
        if (options.get() == nullptr) {
            return ImageStatus::OutOfMemory;
        }
        // "m": never mapped; "c": strips as the file has them, so a page in one strip is read
        // with one call.
        TIFF* tiff =
            TIFFClientOpenExt("file", "rmc", &source, fileRead, memoryWrite, fileSeek, memoryClose,
                              fileSize, fileNoMap, memoryUnmap, options.get());
        if (tiff == nullptr) {
            return ImageStatus::CorruptData;
        }
        ImageStatus status = ImageStatus::NotImplemented;
        if (TIFFNumberOfDirectories(tiff) == 1) {
            status = decodeDirectory(tiff, limits, frame, error, kMaxFileStripBuffer);
        }
        TIFFClose(tiff);
        if (status != ImageStatus::Ok) {
            frame = ImageFrame();
        }
        return status;
    }

    ImageStatus encode(const ImageFrame& frame, std::optional<EncoderParameter> parameter,
                       const std::string& path, std::string& error) const override {
        if (frame.empty()) {
            error = "no pixels to save";
            return ImageStatus::InvalidParameter;
        }
        std::uint16_t compression = 0;
        if (const auto status = compressionFor(frame, parameter, compression, error);
            status != ImageStatus::Ok) {
            return status;
        }
        // Declared before `file` so that it is destroyed after it: libtiff may write messages
        // until the file is closed.
        std::string messages;
        WriteTiff file;
        auto status = file.open(path, messages);
        if (status == ImageStatus::Ok) {
            status = writeDirectory(file.get(), frame, compression, false, messages);
            // If writing failed, the file is closed without being kept and so removed. The write's
            // own status is then returned, and the result of closing counts only when all went
            // well before.
            const auto closed = file.close(status == ImageStatus::Ok, messages);
            if (status == ImageStatus::Ok) {
                status = closed;
            }
        }
        error = messages;
        return status;
    }

    ImageStatus beginDocument(const ImageFrame& firstPage, const std::string& path,
                              std::unique_ptr<ImageDocument>& document,
                              std::string& error) const override {
        // Cleared first, so that after any failure the caller holds no document rather than an
        // earlier one.
        document.reset();
        if (firstPage.empty()) {
            error = "no pixels to save";
            return ImageStatus::InvalidParameter;
        }
        auto opened = std::make_unique<TiffDocument>();
        const auto status = opened->open(firstPage, path, error);
        if (status == ImageStatus::Ok) {
            document = std::move(opened);
        }
        return status;
    }
};

} // namespace

std::uint32_t decodableRows(std::span<const std::uint8_t> bytes) {
    // libtiff's Group 4 decoder fills out a row it runs out of codes in, and the rows after
    // it, with a warning ("Premature EOF", "Premature EOL") and success: a row counts once it
    // decoded without a word.
    std::string error;
    bool warned = false;
    const ReadTiff tiff(bytes, error, 0, &warned);
    std::uint32_t height = 0;
    if (tiff.get() == nullptr || TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
        return 0;
    }
    warned = false; // what the directory's tags said is no decoding
    error.clear();
    const tmsize_t rowBytes = TIFFScanlineSize(tiff.get());
    if (rowBytes <= 0) {
        return 0;
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes));
    std::uint32_t rows = 0;
    while (rows < height && TIFFReadScanline(tiff.get(), row.data(), rows, 0) == 1 && !warned &&
           error.empty()) {
        ++rows;
    }
    return rows;
}

bool uncompressedTiffRows(std::span<const std::uint8_t> bytes, PixelRows& rows) {
    if (!isTiffHead(bytes)) {
        return false;
    }
    std::string ignored;
    ReadTiff file(bytes, ignored, DecodeLimits{}.maxPixelBytes);
    TIFF* tiff = file.get();
    if (tiff == nullptr || TIFFIsTiled(tiff)) {
        return false;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t compression = 0;
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t photometric = 0;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t unit = RESUNIT_INCH;
    float xres = 0;
    float yres = 0;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 0 ||
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 0 ||
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 0 || width == 0 || height == 0 ||
        width > 65535 || height > 65535) {
        return false;
    }
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yres);
    // libtiff reverses the bits of every byte it reads from a file of the other fill order.
    std::uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fillOrder);
    if (compression != COMPRESSION_NONE || planar != PLANARCONFIG_CONTIG ||
        fillOrder != FILLORDER_MSB2LSB) {
        return false;
    }
    PixelFormat format = PixelFormat::Grey8;
    if (bits == 1 && samples == 1 &&
        (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)) {
        format = PixelFormat::Bilevel;
    } else if (bits == 8 && samples == 1 && photometric == PHOTOMETRIC_MINISBLACK) {
        format = PixelFormat::Grey8;
    } else if (bits == 8 && samples == 3 && photometric == PHOTOMETRIC_RGB) {
        format = PixelFormat::Rgb24;
    } else {
        return false;
    }
    const std::uint64_t* offsets = nullptr;
    const std::uint64_t* counts = nullptr;
    std::uint32_t rowsPerStrip = height;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) == 0 ||
        TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) == 0 || offsets == nullptr ||
        counts == nullptr || rowsPerStrip == 0) {
        return false;
    }
    // libtiff reads a large single strip as several (it chops it); the rows can be read in place
    // when every strip holds its rows whole, each strip right after the one before.
    const auto scanline = static_cast<std::uint64_t>(TIFFScanlineSize64(tiff));
    const std::uint32_t strips = TIFFNumberOfStrips(tiff);
    if (scanline == 0 || strips != (height - 1) / std::min(rowsPerStrip, height) + 1) {
        return false;
    }
    std::uint64_t end = offsets[0];
    for (std::uint32_t s = 0; s < strips; ++s) {
        const std::uint64_t rowsHere =
            std::min<std::uint64_t>(rowsPerStrip, height - std::uint64_t{s} * rowsPerStrip);
        if (offsets[s] != end || counts[s] < rowsHere * scanline) {
            return false;
        }
        end += rowsHere * scanline;
    }
    // The rows must all be in the file, whatever the byte counts claim.
    if (end > bytes.size()) {
        return false;
    }
    rows.pixels = bytes.data() + offsets[0];
    rows.stride = static_cast<std::size_t>(scanline);
    rows.width = static_cast<std::int32_t>(width);
    rows.height = static_cast<std::int32_t>(height);
    rows.format = format;
    rows.zeroIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    rows.xDpi = dpiFrom(xres, unit);
    rows.yDpi = dpiFrom(yres != 0 ? yres : xres, unit);
    return true;
}

const ImageCodec& tiffCodec() {
    // One codec object serves the whole process. It has no fields and its methods are const, and
    // C++ makes the first construction of a local static thread-safe.
    static const TiffCodec codec;
    return codec;
}

} // namespace quillet
