#include "cleanup/PagePixels.h"

#include "records/PageHeader.h"

#include <leptonica/allheaders.h>

#include <cstring>

namespace quillet {

namespace {

constexpr std::uint8_t kCompressionNone = 0;
constexpr std::uint8_t kCompressionGroup4 = 5;
constexpr std::uint8_t kCompressionJpeg = 6;

std::size_t packedRowBytes(PixelFormat format, std::int32_t width) {
    const auto w = static_cast<std::size_t>(width);
    switch (format) {
    case PixelFormat::Bilevel:
        return (w + 7) / 8;
    case PixelFormat::Grey8:
        return w;
    case PixelFormat::Rgb24:
        return w * 3;
    case PixelFormat::Argb32:
        break;
    }
    return w * 4;
}

// The bits of the last byte of a bilevel row that hold pixels.
std::uint8_t lastByteMask(std::int32_t width) {
    const int used = width % 8;
    return used == 0 ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(0xFF << (8 - used));
}

} // namespace

void PixDeleter::operator()(Pix* pix) const {
    pixDestroy(&pix);
}

bool readPagePixels(const PageJob& page, std::span<const std::uint8_t> bytes, PagePixels& pixels) {
    if (page.width < 1 || page.height < 1 || bytes.empty()) {
        return false;
    }
    if (page.compression == kCompressionNone) {
        PixelRows& rows = pixels.rows;
        switch (page.bitsPerPixel) {
        case 1:
            rows.format = PixelFormat::Bilevel;
            break;
        case 8:
            rows.format = PixelFormat::Grey8;
            break;
        case 24:
            rows.format = PixelFormat::Rgb24;
            break;
        default:
            return false;
        }
        const std::size_t header = pageHeaderSize(page.bitsPerPixel);
        rows.stride = packedRowBytes(rows.format, page.width);
        if (bytes.size() < header + rows.stride * static_cast<std::size_t>(page.height)) {
            return false;
        }
        rows.pixels = bytes.data() + header;
        rows.width = page.width;
        rows.height = page.height;
        rows.zeroIsWhite = false; // the page header has black as zero
        return true;
    }
    if (page.compression != kCompressionGroup4 && page.compression != kCompressionJpeg) {
        return false;
    }
    if (Image::fromMemory(bytes, pixels.decoded) != ImageStatus::Ok) {
        return false;
    }
    const ImageFrame& frame = pixels.decoded.frame();
    if (frame.format() == PixelFormat::Argb32) {
        return false;
    }
    pixels.rows = PixelRows{frame.pixels(), frame.stride(), frame.width(),
                            frame.height(), frame.format(), frame.zeroIsWhite};
    return true;
}

PixPtr pixOfRows(const PixelRows& rows) {
    const int depth = rows.format == PixelFormat::Bilevel ? 1
                      : rows.format == PixelFormat::Grey8 ? 8
                                                          : 32;
    PixPtr pix(pixCreateNoInit(rows.width, rows.height, depth));
    if (!pix) {
        return nullptr;
    }
    const std::size_t wordsPerLine = static_cast<std::size_t>(pixGetWpl(pix.get()));
    l_uint32* data = pixGetData(pix.get());
    const std::size_t rowBytes = packedRowBytes(rows.format, rows.width);
    for (std::int32_t y = 0; y < rows.height; ++y) {
        const std::uint8_t* in = rows.row(y);
        l_uint32* line = data + wordsPerLine * static_cast<std::size_t>(y);
        if (rows.format == PixelFormat::Rgb24) {
            for (std::int32_t x = 0; x < rows.width; ++x, in += 3) {
                line[x] =
                    (l_uint32{in[0]} << 24) | (l_uint32{in[1]} << 16) | (l_uint32{in[2]} << 8);
            }
            continue;
        }
        auto* out = reinterpret_cast<std::uint8_t*>(line);
        std::memcpy(out, in, rowBytes);
        std::memset(out + rowBytes, 0, wordsPerLine * 4 - rowBytes);
        if (rows.format == PixelFormat::Bilevel) {
            // Leptonica's 1 is black; the bits past the last pixel stay 0 (white).
            if (!rows.zeroIsWhite) {
                for (std::size_t i = 0; i < rowBytes; ++i) {
                    out[i] = static_cast<std::uint8_t>(~out[i]);
                }
            }
            out[rowBytes - 1] &= lastByteMask(rows.width);
        }
    }
    if (depth != 32) {
        pixEndianByteSwap(pix.get()); // leptonica keeps pixel 0 in the high byte of a word
    }
    return pix;
}

void rowsOfPix(const Pix& pix, std::uint8_t* out, std::size_t stride, PixelFormat format,
               bool zeroIsWhite) {
    Pix* source = const_cast<Pix*>(&pix);
    const std::int32_t width = pixGetWidth(source);
    const std::int32_t height = pixGetHeight(source);
    const std::size_t rowBytes = packedRowBytes(format, width);
    PixPtr swapped;
    if (format != PixelFormat::Rgb24) {
        swapped.reset(pixEndianByteSwapNew(source));
        source = swapped.get();
    }
    const std::size_t wordsPerLine = static_cast<std::size_t>(pixGetWpl(source));
    const l_uint32* data = pixGetData(source);
    for (std::int32_t y = 0; y < height; ++y) {
        const l_uint32* line = data + wordsPerLine * static_cast<std::size_t>(y);
        std::uint8_t* row = out + stride * static_cast<std::size_t>(y);
        if (format == PixelFormat::Rgb24) {
            for (std::int32_t x = 0; x < width; ++x, row += 3) {
                row[0] = static_cast<std::uint8_t>(line[x] >> 24);
                row[1] = static_cast<std::uint8_t>(line[x] >> 16);
                row[2] = static_cast<std::uint8_t>(line[x] >> 8);
            }
            continue;
        }
        std::memcpy(row, line, rowBytes);
        if (format == PixelFormat::Bilevel) {
            if (!zeroIsWhite) {
                for (std::size_t i = 0; i < rowBytes; ++i) {
                    row[i] = static_cast<std::uint8_t>(~row[i]);
                }
            }
            // Bits past the last pixel are 0, as the transfer leaves them.
            row[rowBytes - 1] &= lastByteMask(width);
        }
    }
}

PixPtr inkOf(const Pix& pix) {
    Pix* source = const_cast<Pix*>(&pix);
    switch (pixGetDepth(source)) {
    case 1:
        return PixPtr(pixCopy(nullptr, source));
    case 8:
        return PixPtr(pixThresholdToBinary(source, kInkLevel));
    case 32: {
        const PixPtr grey(pixConvertRGBToLuminance(source));
        return grey ? PixPtr(pixThresholdToBinary(grey.get(), kInkLevel)) : nullptr;
    }
    default:
        return nullptr;
    }
}

} // namespace quillet
