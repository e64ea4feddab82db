#pragma once

#include "twain/sources/virtual/PageImage.h"
#include "twain/sources/virtual/ScannerSettings.h"

#include <cstdint>
#include <optional>

namespace quillet::virtualscanner {

// Makes the page the scanner "sees" when no image folder is configured. The same arguments
// always give the same bytes:
//  - Text: a white sheet with a heading, paragraphs of word-like marks and the page number at
//    the foot, laid out in inches at `dpi` and varied by `pageNumber`;
//  - Photo: smooth colour gradients with a few discs; dithered (4 x 4 ordered) for bilevel;
//  - Blank: a white sheet.
// Nullopt when the sides break the page limits or memory runs out.
std::optional<PageImage> synthesizePage(PagePattern pattern, PixelKind kind, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t dpi,
                                        std::uint32_t pageNumber);

// The same page drawn a few rows at a time, as the strips of a transfer need them, without the
// whole page in memory: any rows drawn are the bytes of those rows of synthesizePage's page.
class PageRows {
public:
    // Sides within the page limits (pageSizeAllowed).
    PageRows(PagePattern pattern, PixelKind kind, std::uint32_t width, std::uint32_t height,
             std::uint32_t dpi, std::uint32_t pageNumber);

    // Rows [first, first + count) of the page into `out`, rowBytes() each, one after the other;
    // false when memory runs out.
    bool draw(std::uint32_t first, std::uint32_t count, std::uint8_t* out) const;

private:
    PagePattern pattern_;
    PixelKind kind_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t dpi_;
    std::uint32_t pageNumber_;
};

} // namespace quillet::virtualscanner
