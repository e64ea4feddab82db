/*
 * Backs a pixel frame with memory that is either its own heap block or borrowed, a flag in the
 * deleter telling the two apart. allocate and viewOf first drop the old pixels and zero the size,
 * and set size, format and stride only after their checks have passed, so a failed call leaves an
 * empty frame. copyTo goes through allocate, so even the copy of a view owns its memory.
 */
#include "records/ImageFrame.h"

#include "platform/PageMemory.h"

#include <cstdlib>
#include <cstring>

namespace quillet {

void ImageFrame::Free::operator()(std::uint8_t* pixels) const noexcept {
    if (owned) {
        std::free(pixels);
    }
}

int bitsPerPixel(PixelFormat format) {
    return static_cast<int>(format);
}

std::size_t ImageFrame::strideFor(std::int32_t width, PixelFormat format) {
    const auto bits =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel(format));
    // Rounds up to whole 32-bit words: 17 pixels at 24 bits are 408 bits, 13 words, so 52 bytes.
    return (bits + 31) / 32 * 4;
}

std::size_t ImageFrame::rowBytes() const {
    const auto bits =
        static_cast<std::size_t>(width_) * static_cast<std::size_t>(bitsPerPixel(format_));
    // Rounds up to whole bytes only: the same 17 pixels take 51, and the last byte of the stride
    // is padding.
    return (bits + 7) / 8;
}

ImageStatus ImageFrame::allocate(std::int32_t width, std::int32_t height, PixelFormat format,
                                 const DecodeLimits& limits, bool zeroFill) {
    pixels_.reset();
    width_ = height_ = 0;
    stride_ = 0;
    if (width < 1 || height < 1) {
        return ImageStatus::InvalidParameter;
    }
    if (width > limits.maxWidth || height > limits.maxHeight) {
        return ImageStatus::TooLarge;
    }
    const std::size_t stride = strideFor(width, format);
    // Dividing the limit avoids a product of stride and height that could overflow before it is
    // checked; height is at least 1 here.
    if (stride > limits.maxPixelBytes / static_cast<std::size_t>(height)) {
        return ImageStatus::TooLarge;
    }
    const std::size_t bytes = stride * static_cast<std::size_t>(height);
    // calloc takes fresh pages from the system already zeroed, without touching them.
    // A fresh pointer, with a deleter that frees: the frame may have been a view.
    pixels_ = std::unique_ptr<std::uint8_t[], Free>(
        static_cast<std::uint8_t*>(zeroFill ? std::calloc(bytes, 1) : std::malloc(bytes)));
    if (!pixels_) {
        return ImageStatus::OutOfMemory;
    }
    adviseLargePages(pixels_.get(), bytes);
    width_ = width;
    height_ = height;
    format_ = format;
    stride_ = stride;
    return ImageStatus::Ok;
}

ImageStatus ImageFrame::viewOf(std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                               PixelFormat format) {
    pixels_.reset();
    width_ = height_ = 0;
    stride_ = 0;
    if (pixels == nullptr || width < 1 || height < 1) {
        return ImageStatus::InvalidParameter;
    }
    pixels_ = std::unique_ptr<std::uint8_t[], Free>(pixels, Free{false});
    width_ = width;
    height_ = height;
    format_ = format;
    stride_ = strideFor(width, format);
    return ImageStatus::Ok;
}

ImageStatus ImageFrame::copyTo(ImageFrame& copy) const {
    if (empty()) {
        copy = ImageFrame();
        return ImageStatus::Ok;
    }
    DecodeLimits unlimited;
    // Exactly this frame's size: divided by the height it gives the stride again, which allocate
    // accepts.
    unlimited.maxPixelBytes = byteCount();
    if (const auto status = copy.allocate(width_, height_, format_, unlimited);
        status != ImageStatus::Ok) {
        return status;
    }
    std::memcpy(copy.pixels(), pixels(), byteCount());
    // allocate does not touch these three, so the target would otherwise keep its earlier values.
    copy.xDpi = xDpi;
    copy.yDpi = yDpi;
    copy.zeroIsWhite = zeroIsWhite;
    return ImageStatus::Ok;
}

} // namespace quillet
