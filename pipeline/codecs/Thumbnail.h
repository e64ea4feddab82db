#pragma once

#include "records/ImageFrame.h"
#include "records/ImageStatus.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillet {

inline constexpr std::int32_t kThumbnailSize = 80;
inline constexpr std::uint32_t kThumbnailBackground = 0xFF949494; // opaque grey

// Where a page of `width` x `height` pixels goes inside the 80 x 80 thumbnail: the longer side
// becomes 80, the shorter one is scaled in integer arithmetic and centred.
struct ThumbnailPlacement {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};
ThumbnailPlacement fitThumbnail(std::int32_t width, std::int32_t height);

// Rows of pixels read where they are (a frame's, or the image data of a page buffer), in the
// layouts of PixelFormat.
struct PixelRows {
    const std::uint8_t* pixels = nullptr;
    std::size_t stride = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    PixelFormat format = PixelFormat::Grey8;
    bool zeroIsWhite = false; // as ImageFrame::zeroIsWhite
    double xDpi = 96.0;
    double yDpi = 96.0;

    bool empty() const { return pixels == nullptr || width < 1 || height < 1; }
    const std::uint8_t* row(std::int32_t y) const {
        return pixels + stride * static_cast<std::size_t>(y);
    }
};
PixelRows rowsOf(const ImageFrame& frame);

// `scaled` becomes `frame` scaled to `width` x `height` as Argb32, every target pixel the
// average of the source area it covers (one source pixel where it is enlarged), so that thin black
// strokes of a bilevel page become grey rather than vanish or alias. Source pixels with alpha
// are averaged as they are.
ImageStatus scaleByAreaAverage(const ImageFrame& frame, std::int32_t width, std::int32_t height,
                               ImageFrame& scaled);
ImageStatus scaleByAreaAverage(const PixelRows& frame, std::int32_t width, std::int32_t height,
                               ImageFrame& scaled);

// The 80 x 80 Argb32 thumbnail of a page: cleared to kThumbnailBackground, the page reduced by
// area averaging to its fitted size and placed by fitThumbnail. A page whose fitted side is 0
// (a sliver) leaves only the grey. (Very tall pages were first reduced to a seventh by the
// decoder in the program's earlier form; averaging straight to the fitted size gives the same
// picture with less rounding.)
ImageStatus makeThumbnail(const ImageFrame& page, ImageFrame& thumbnail);
ImageStatus makeThumbnail(const PixelRows& page, ImageFrame& thumbnail);

// The thumbnail of a page held as an image file in memory (the transfer loop's page buffer):
// an uncompressed TIFF whose rows lie one after the other is reduced straight from its bytes, any
// other file is decoded first; the same pixels either way. The decoder's status when it cannot be
// read.
ImageStatus makeThumbnailOfFile(std::span<const std::uint8_t> bytes, ImageFrame& thumbnail);

} // namespace quillet
