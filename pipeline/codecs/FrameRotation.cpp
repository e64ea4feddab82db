/*
 * Makes a quarter-turned copy of a frame, with width and height exchanged. Each source row becomes
 * one column of the result, and the direction decides which column and whether it fills downwards
 * or upwards.
 */
#include "pipeline/codecs/FrameRotation.h"

#include <cstring>

namespace quillet {

ImageStatus rotateFrame(const ImageFrame& frame, bool clockwise, ImageFrame& turned) {
    const std::int32_t width = frame.width();
    const std::int32_t height = frame.height();
    DecodeLimits room;
    room.maxWidth = height;
    room.maxHeight = width;
    // These limits match the turned frame exactly, so the default ones cannot refuse a large page.
    room.maxPixelBytes =
        ImageFrame::strideFor(height, frame.format()) * static_cast<std::size_t>(width);
    if (const auto status = turned.allocate(height, width, frame.format(), room, true);
        status != ImageStatus::Ok) {
        return status;
    }
    // The resolutions change places along with the axes.
    turned.xDpi = frame.yDpi;
    turned.yDpi = frame.xDpi;
    turned.zeroIsWhite = frame.zeroIsWhite;

    // Clockwise, source (x, y) lands at (height - 1 - y, x); counter-clockwise at (y, width - 1 -
    // x).
    const int bytes = bitsPerPixel(frame.format()) / 8;
    for (std::int32_t y = 0; y < height; ++y) {
        const std::uint8_t* in = frame.row(y);
        const std::int32_t column = clockwise ? height - 1 - y : y;
        if (frame.format() == PixelFormat::Bilevel) {
            // For a clockwise turn of 10 rows, source row 0 goes to column 9: byte 1, mask 0x40.
            // Only set bits are written, so the turned rows must start out as zero.
            const auto mask = static_cast<std::uint8_t>(0x80 >> (column % 8));
            const std::int32_t byte = column / 8;
            for (std::int32_t x = 0; x < width; ++x) {
                if ((in[x / 8] >> (7 - x % 8) & 1) != 0) {
                    std::uint8_t* out = turned.row(clockwise ? x : width - 1 - x);
                    out[byte] = static_cast<std::uint8_t>(out[byte] | mask);
                }
            }
            continue;
        }
        for (std::int32_t x = 0; x < width; ++x) {
            std::uint8_t* out = turned.row(clockwise ? x : width - 1 - x);
            std::memcpy(out + column * bytes, in + x * bytes, static_cast<std::size_t>(bytes));
        }
    }
    return ImageStatus::Ok;
}

} // namespace quillet
