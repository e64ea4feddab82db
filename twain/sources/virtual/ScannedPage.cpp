#include "twain/sources/virtual/ScannedPage.h"

#include "twain/sources/virtual/PageEncoders.h"
#include "twain/sources/virtual/PageFiles.h"
#include "twain/sources/virtual/PageSynthesis.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quillet::virtualscanner {

bool ScannedPage::measure() {
    if (measured_) {
        return error_.empty();
    }
    measured_ = true;
    if (!recipe_.file.empty() && recipe_.compression == PageCompression::None &&
        isTiffName(recipe_.file)) {
        std::string refused;
        fileRows_ = TiffPageRows::open(recipe_.file, refused);
        if (fileRows_ && fileRows_->kind() == recipe_.kind) {
            width_ = fileRows_->width();
            height_ = fileRows_->height();
            return true;
        }
        fileRows_.reset(); // read whole below, which tells why it cannot be
    }
    if (!recipe_.file.empty()) {
        PageImage file;
        if (!readPageFile(recipe_.file, file, error_)) {
            return false;
        }
        // A page of the kind asked for is taken as it is, not copied.
        image_ = file.kind == recipe_.kind ? std::optional<PageImage>(std::move(file))
                                           : convertPage(file, recipe_.kind);
        if (!image_) {
            error_ = "out of memory";
            outOfMemory = true;
            return false;
        }
        width_ = image_->width;
        height_ = image_->height;
        return true;
    }
    width_ = recipe_.width ? recipe_.width : a4Pixels(210, recipe_.xResolution);
    height_ = recipe_.height ? recipe_.height : a4Pixels(297, recipe_.yResolution);
    if (!pageSizeAllowed(recipe_.kind, width_, height_)) {
        error_ = "page too large";
        outOfMemory = true;
        return false;
    }
    return true;
}

bool ScannedPage::prepare(std::size_t preferred, bool wholeImage) {
    if (cutter_ && (image_ || !wholeImage)) {
        return true;
    }
    if (!measure()) {
        return false;
    }
    if (fileRows_ && !wholeImage) {
        const std::size_t bytesPerRow = rowBytes(recipe_.kind, width_);
        cutter_.emplace(bytesPerRow * height_, bytesPerRow, preferred);
        return true;
    }
    if (fileRows_) { // the whole page after all: read it all at once
        image_ = blankPage(recipe_.kind, width_, height_);
        if (!image_) {
            error_ = "out of memory";
            outOfMemory = true;
            return false;
        }
        if (!fileRows_->read(0, height_, image_->pixels.data(), error_)) {
            image_.reset();
            return false;
        }
        fileRows_.reset();
    }
    if (!image_ && !wholeImage && recipe_.compression == PageCompression::None) {
        rows_.emplace(recipe_.pattern, recipe_.kind, width_, height_, recipe_.xResolution,
                      recipe_.sheet);
        const std::size_t bytesPerRow = rowBytes(recipe_.kind, width_);
        cutter_.emplace(bytesPerRow * height_, bytesPerRow, preferred);
        return true;
    }
    if (!image_) {
        image_ = synthesizePage(recipe_.pattern, recipe_.kind, width_, height_, recipe_.xResolution,
                                recipe_.sheet);
        if (!image_) {
            error_ = "out of memory";
            outOfMemory = true;
            return false;
        }
    }
    if (cutter_) {
        return true; // the strips were set up for the bands; the pixels are whole now too
    }
    switch (recipe_.compression) {
    case PageCompression::None:
        cutter_.emplace(image_->pixels.size(), image_->bytesPerRow(), preferred);
        return true;
    case PageCompression::Group4:
        if (!encodeGroup4(*image_, encoded_, error_)) {
            return false;
        }
        break;
    case PageCompression::Jpeg:
        if (!encodeJpeg(*image_, kJpegQuality, encoded_, error_, recipe_.xResolution,
                        recipe_.yResolution)) {
            return false;
        }
        break;
    }
    cutter_.emplace(encoded_.size(), 0, preferred);
    return true;
}

// The rows of a band drawn at a time: about 1 MiB, so that the band is drawn again a few dozen
// times for a page, not once for every strip, and stays in the cache while its strips are cut.
constexpr std::size_t kBandBytes = std::size_t{1} << 20;

bool ScannedPage::copy(const Strip& strip, std::uint8_t* target) {
    if (!bandByBand()) {
        const std::uint8_t* bytes =
            recipe_.compression == PageCompression::None ? image_->pixels.data() : encoded_.data();
        std::memcpy(target, bytes + strip.offset, strip.bytes);
        return true;
    }
    const std::size_t bytesPerRow = rowBytes(recipe_.kind, width_);
    std::uint32_t row = strip.firstRow;
    const std::uint32_t end = strip.firstRow + strip.rows;
    while (row < end) {
        if (row < bandFirst_ || row >= bandFirst_ + bandRows_) {
            const auto rows = static_cast<std::uint32_t>(
                std::clamp<std::size_t>(kBandBytes / bytesPerRow, 1, height_ - row));
            try {
                band_.resize(bytesPerRow * rows);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
                return false;
            }
            bandRows_ = 0;
            if (rows_ && !rows_->draw(row, rows, band_.data())) {
                outOfMemory = true; // drawing fails only for want of memory
                return false;
            }
            if (fileRows_ && !fileRows_->read(row, rows, band_.data(), error_)) {
                return false;
            }
            bandFirst_ = row;
            bandRows_ = rows;
        }
        const std::uint32_t take = std::min(end, bandFirst_ + bandRows_) - row;
        std::memcpy(target, band_.data() + (row - bandFirst_) * bytesPerRow, take * bytesPerRow);
        target += take * bytesPerRow;
        row += take;
    }
    return true;
}

} // namespace quillet::virtualscanner
