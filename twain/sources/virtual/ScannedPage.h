#pragma once

#include "twain/sources/virtual/PageFiles.h"
#include "twain/sources/virtual/PageImage.h"
#include "twain/sources/virtual/PageSynthesis.h"
#include "twain/sources/virtual/ScannerSettings.h"
#include "twain/sources/virtual/StripCutter.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet::virtualscanner {

// What the page is made from and how it is delivered, fixed when its sheet reaches the ready
// position.
struct PageRecipe {
    std::uint32_t sheet = 1; // 1-based, counted since the source was opened
    PixelKind kind = PixelKind::Bw;
    PageCompression compression = PageCompression::None;
    std::uint32_t xResolution = 300;
    std::uint32_t yResolution = 300;
    std::uint32_t width = 0; // synthesised pages; 0 = A4 at the resolution
    std::uint32_t height = 0;
    PagePattern pattern = PagePattern::Text;
    std::string file; // a page file of the Images folder, or empty
};

// JPEG quality of the pages the scanner compresses.
inline constexpr int kJpegQuality = 90;

// The page at the scanner's ready position. Its size is known without making the pixels
// (except for page files, which are read for it); the pixels, and the compressed data, are
// made at the first strip. A synthesised page sent uncompressed in strips is drawn a band of
// rows at a time as the strips ask for them, never whole, and so is a TIFF page file of the
// kind asked for (read a band at a time; only its header is read to measure it). A page that
// cannot be made reports why in error().
class ScannedPage {
public:
    explicit ScannedPage(PageRecipe recipe) : recipe_(std::move(recipe)) {}

    const PageRecipe& recipe() const { return recipe_; }

    // Reads the file of a file page (once); then width() and height() are valid.
    bool measure();
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Makes the pixels (all of them with `wholeImage`, else only what the strips need) and the
    // compressed data (once), and sets up the strips.
    bool prepare(std::size_t preferred, bool wholeImage = false);
    bool prepared() const { return cutter_.has_value(); }

    StripCutter& cutter() { return *cutter_; }
    // The bytes of a strip the cutter gave, the uncompressed rows or a piece of the compressed
    // stream, into `target`; false when memory runs out (outOfMemory) or a page file cannot be
    // read there (error() says why).
    bool copy(const Strip& strip, std::uint8_t* target);

    const std::string& error() const { return error_; }
    // The page's pixels once prepared with `wholeImage` (also for compressed pages), else null.
    const PageImage* image() const { return image_ ? &*image_ : nullptr; }

    // Strip calls of this page so far (for the fault lists), and whether the page has ended
    // (fully delivered, cancelled or failed).
    std::uint32_t stripCalls = 0;
    bool ended = false;
    bool outOfMemory = false;

private:
    PageRecipe recipe_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool measured_ = false;
    std::optional<PageImage> image_;
    std::optional<PageRows> rows_; // a synthesised page drawn band by band
    // A TIFF page file of the kind asked for, sent uncompressed: read band by band.
    std::unique_ptr<TiffPageRows> fileRows_;
    bool bandByBand() const { return rows_.has_value() || fileRows_ != nullptr; }
    std::vector<std::uint8_t> band_;
    std::uint32_t bandFirst_ = 0;
    std::uint32_t bandRows_ = 0; // drawn in band_
    std::vector<std::uint8_t> encoded_;
    std::optional<StripCutter> cutter_;
    std::string error_;
};

} // namespace quillet::virtualscanner
