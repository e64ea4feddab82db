#pragma once

#include "records/ImageFrame.h"
#include "records/ImageStatus.h"

#include <cstdint>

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

// `scaled` becomes `frame` scaled to `width` x `height` as Argb32, every target pixel the
// average of the source area it covers (one source pixel where it is enlarged), so that thin black
// strokes of a bilevel page become grey rather than vanish or alias. Source pixels with alpha
// are averaged as they are.
ImageStatus scaleByAreaAverage(const ImageFrame& frame, std::int32_t width, std::int32_t height,
                               ImageFrame& scaled);

// The 80 x 80 Argb32 thumbnail of a page: cleared to kThumbnailBackground, the page reduced by
// area averaging to its fitted size and placed by fitThumbnail. A page whose fitted side is 0
// (a sliver) leaves only the grey. (Very tall pages were first reduced to a seventh by the
// decoder in the program's earlier form; averaging straight to the fitted size gives the same
// picture with less rounding.)
ImageStatus makeThumbnail(const ImageFrame& page, ImageFrame& thumbnail);

} // namespace quillet
