/*
 * Produces a page lazily in two steps. The size step reads a page file or works out the dimensions
 * of a synthetic sheet. The pixel step runs the size step first, fills in the image, compresses it
 * if the recipe asks and creates the strip cutter. Work already done is kept, so callers may
 * repeat either step, but data() and cutter() need a successful prepare().
 */
#include "twain/sources/virtual/ScannedPage.h"

#include "twain/sources/virtual/PageEncoders.h"
#include "twain/sources/virtual/PageFiles.h"
#include "twain/sources/virtual/PageSynthesis.h"

namespace quillet::virtualscanner {

bool ScannedPage::measure() {
    // A failed attempt left its text in error_, so a later call repeats the answer without reading
    // the file again.
    if (measured_) {
        return error_.empty();
    }
    measured_ = true;
    if (!recipe_.file.empty()) {
        PageImage file;
        if (!readPageFile(recipe_.file, file, error_)) {
            return false;
        }
        image_ = convertPage(file, recipe_.kind);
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
    // Tested before any pixels are made. A page over the limits also sets outOfMemory, which the
    // scanner reports as TWCC_LOWMEMORY.
    if (!pageSizeAllowed(recipe_.kind, width_, height_)) {
        error_ = "page too large";
        outOfMemory = true;
        return false;
    }
    return true;
}

bool ScannedPage::prepare(std::size_t preferred) {
    if (cutter_) {
        return true;
    }
    if (!measure()) {
        return false;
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
    switch (recipe_.compression) {
    case PageCompression::None:
        // The row size makes the cutter keep rows whole; the compressed stream below passes 0 and
        // may be cut at any byte.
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

const std::uint8_t* ScannedPage::data() const {
    if (recipe_.compression == PageCompression::None) {
        return image_->pixels.data();
    }
    return encoded_.data();
}

} // namespace quillet::virtualscanner
