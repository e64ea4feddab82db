/*
 * Hands out a page's bytes front to back, moving its position only when a strip is really
 * returned, so a refused call can be repeated with a larger buffer.
 */
#include "twain/sources/virtual/StripCutter.h"

#include <algorithm>

namespace quillet::virtualscanner {

std::optional<Strip> StripCutter::next(std::size_t bufferLength) {
    if (finished()) {
        return std::nullopt;
    }
    const std::size_t room = std::min(bufferLength, preferred_);
    std::size_t bytes = 0;
    Strip strip;
    strip.offset = done_;
    if (bytesPerRow_ > 0) {
        // The strip is the smallest of three row counts: preferred, buffer and remaining. With
        // 310-byte rows and a preferred size of 65536 that is 211 rows, or 65410 bytes, unless the
        // buffer or the rest of the page is smaller.
        std::size_t rows = std::max<std::size_t>(1, preferred_ / bytesPerRow_);
        rows = std::min(rows, bufferLength / bytesPerRow_);
        rows = std::min(rows, (total_ - done_) / bytesPerRow_);
        if (rows == 0) {
            return std::nullopt;
        }
        bytes = rows * bytesPerRow_;
        strip.firstRow = static_cast<std::uint32_t>(done_ / bytesPerRow_);
        strip.rows = static_cast<std::uint32_t>(rows);
    } else {
        bytes = std::min(room, total_ - done_);
        if (bytes == 0) {
            return std::nullopt;
        }
    }
    strip.bytes = bytes;
    done_ += bytes;
    strip.last = finished();
    return strip;
}

} // namespace quillet::virtualscanner
