#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillet::virtualscanner {

// One piece of a page for DAT_IMAGEMEMXFER.
struct Strip {
    std::size_t offset = 0; // into the page's bytes
    std::size_t bytes = 0;
    std::uint32_t firstRow = 0; // uncompressed pages only
    std::uint32_t rows = 0;     // uncompressed pages only
    bool last = false;          // the page's final strip: answered with TWRC_XFERDONE
};

// Cuts a page into strips of the preferred buffer size. Uncompressed pages (bytesPerRow > 0)
// go in whole rows, as many as the preferred size holds (at least one); compressed data
// (bytesPerRow 0) in pieces of the preferred size. A buffer smaller than that strip gets as
// much as it holds, in whole rows for uncompressed pages; next() answers nullopt, and leaves
// the position alone, when the buffer cannot hold one row (or one byte).
class StripCutter {
public:
    StripCutter() = default;
    StripCutter(std::size_t totalBytes, std::size_t bytesPerRow, std::size_t preferred)
        : total_(totalBytes), bytesPerRow_(bytesPerRow), preferred_(preferred) {}

    std::optional<Strip> next(std::size_t bufferLength);
    bool finished() const { return done_ >= total_; }
    std::size_t delivered() const { return done_; }

private:
    std::size_t total_ = 0;
    std::size_t bytesPerRow_ = 0;
    std::size_t preferred_ = 0;
    std::size_t done_ = 0;
};

} // namespace quillet::virtualscanner
