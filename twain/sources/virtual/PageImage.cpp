#include "twain/sources/virtual/PageImage.h"

#include "platform/PageMemory.h"

#include <new>

namespace quillet::virtualscanner {

int bitsPerPixel(PixelKind kind) {
    switch (kind) {
    case PixelKind::Bw:
        return 1;
    case PixelKind::Gray:
        return 8;
    case PixelKind::Rgb:
        return 24;
    }
    return 8;
}

int samplesPerPixel(PixelKind kind) {
    return kind == PixelKind::Rgb ? 3 : 1;
}

std::size_t rowBytes(PixelKind kind, std::uint32_t width) {
    // Rounds up to whole bytes: 10 bilevel pixels take (10 + 7) / 8 = 2.
    return (std::size_t{width} * static_cast<std::size_t>(bitsPerPixel(kind)) + 7) / 8;
}

bool pageSizeAllowed(PixelKind kind, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > kMaxPageSide || height > kMaxPageSide) {
        return false;
    }
    // The sides alone do not bound the memory: 65535 by 65535 passes as bilevel with 536,862,720
    // bytes, but in colour needs about 12.9 billion and is refused.
    return rowBytes(kind, width) * height <= kMaxPageBytes;
}

std::optional<PageImage> blankPage(PixelKind kind, std::uint32_t width, std::uint32_t height,
                                   std::uint8_t fill) {
    if (!pageSizeAllowed(kind, width, height)) {
        return std::nullopt;
    }
    PageImage page;
    page.width = width;
    page.height = height;
    page.kind = kind;
    try {
        const std::size_t bytes = rowBytes(kind, width) * height;
        page.pixels.reserve(bytes);
        adviseLargePages(page.pixels.data(), bytes); // before the fill first touches it
        page.pixels.assign(bytes, fill);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return page;
}

namespace {

std::uint8_t grayAt(const PageImage& page, const std::uint8_t* row, std::uint32_t x) {
    switch (page.kind) {
    case PixelKind::Bw:
        return (row[x / 8] & (0x80u >> (x % 8))) ? 255 : 0;
    case PixelKind::Gray:
        return row[x];
    case PixelKind::Rgb: {
        const std::uint8_t* p = row + 3 * std::size_t{x};
        // The weights add up to 1000 and the 500 rounds to nearest; pure red gives 76745 / 1000 =
        // 76.
        return static_cast<std::uint8_t>((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
    }
    }
    return 0;
}

} // namespace

std::optional<PageImage> convertPage(const PageImage& page, PixelKind kind) {
    // Nothing to convert, but copying the pixels can still run out of memory.
    if (page.kind == kind) {
        try {
            return page;
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }
    auto out = blankPage(kind, page.width, page.height);
    if (!out) {
        return std::nullopt;
    }
    const std::size_t outRow = out->bytesPerRow();
    for (std::uint32_t y = 0; y < page.height; ++y) {
        const std::uint8_t* in = page.row(y);
        std::uint8_t* dst = out->pixels.data() + y * outRow;
        for (std::uint32_t x = 0; x < page.width; ++x) {
            const std::uint8_t g = grayAt(page, in, x);
            switch (kind) {
            case PixelKind::Bw:
                // The blank page is already black, so only white bits are set: 127 stays black,
                // 128 turns white.
                if (g >= 128) {
                    dst[x / 8] = static_cast<std::uint8_t>(dst[x / 8] | (0x80u >> (x % 8)));
                }
                break;
            case PixelKind::Gray:
                dst[x] = g;
                break;
            case PixelKind::Rgb:
                dst[3 * std::size_t{x}] = g;
                dst[3 * std::size_t{x} + 1] = g;
                dst[3 * std::size_t{x} + 2] = g;
                break;
            }
        }
    }
    return out;
}

} // namespace quillet::virtualscanner
