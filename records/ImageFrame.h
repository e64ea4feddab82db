#pragma once

#include "records/ImageStatus.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillet {

// Pixel formats of a frame, named by their bits per pixel. Their layouts are those of QImage's
// Format_Mono (with a two-entry colour table), Format_Grayscale8, Format_RGB888 and
// Format_ARGB32, so the window wraps a frame's rows without converting them.
//  - Bilevel: 1 bit, 8 pixels per byte, most significant bit first; see ImageFrame::zeroIsWhite.
//  - Grey8: one byte per pixel, 0 black, 255 white.
//  - Rgb24: three bytes per pixel in the order red, green, blue.
//  - Argb32: one 32-bit word 0xAARRGGBB per pixel in host (little-endian) order, that is the
//    bytes blue, green, red, alpha; the layout of QImage::Format_ARGB32.
enum class PixelFormat : int { Bilevel = 1, Grey8 = 8, Rgb24 = 24, Argb32 = 32 };

int bitsPerPixel(PixelFormat format);

// Bounds every decoder checks before it allocates anything for an image. The defaults admit
// any page the scanner can deliver (up to 65535 rows of 65535 pixels at 1 or 8 bits and
// 21845 x 21845 at 24 bits) and refuse what only a hostile file would declare.
struct DecodeLimits {
    std::int32_t maxWidth = 65535;
    std::int32_t maxHeight = 65535;
    std::size_t maxPixelBytes = std::size_t{1} << 30; // one decoded frame
    std::size_t maxFileBytes = std::size_t{1} << 30;  // one encoded file read into memory
};

// One page of pixels, owned by the frame (or, made by viewOf, lent to it). Rows are top-down;
// each row starts on a 4-byte boundary (`stride()` bytes apart), so the window can hand the
// rows to its painter as they are. Move-only.
class ImageFrame {
public:
    ImageFrame() = default;
    ImageFrame(ImageFrame&&) noexcept = default;
    ImageFrame& operator=(ImageFrame&&) noexcept = default;
    ImageFrame(const ImageFrame&) = delete;
    ImageFrame& operator=(const ImageFrame&) = delete;

    // Replaces the frame by one of the given size with uninitialised pixels (zeroed when
    // `zeroFill`). InvalidParameter for a size below 1, TooLarge beyond `limits`, OutOfMemory
    // when the memory cannot be had; on failure the frame is left empty.
    ImageStatus allocate(std::int32_t width, std::int32_t height, PixelFormat format,
                         const DecodeLimits& limits = {}, bool zeroFill = false);
    // Replaces the frame by one over `pixels`, rows of `width` pixels packed `strideFor` bytes
    // apart, which the frame never frees: the memory must outlive the frame and every frame it
    // is moved to. InvalidParameter, with the frame left empty, for a size below 1 or a null
    // pointer.
    ImageStatus viewOf(std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                       PixelFormat format);
    // A deep copy; OutOfMemory leaves `copy` empty.
    ImageStatus copyTo(ImageFrame& copy) const;

    bool empty() const { return pixels_ == nullptr; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    PixelFormat format() const { return format_; }
    std::size_t stride() const { return stride_; }
    // Bytes that hold the pixels of one row, without the padding to the stride.
    std::size_t rowBytes() const;
    std::size_t byteCount() const { return stride_ * static_cast<std::size_t>(height_); }

    std::uint8_t* pixels() { return pixels_.get(); }
    const std::uint8_t* pixels() const { return pixels_.get(); }
    std::uint8_t* row(std::int32_t y) {
        return pixels_.get() + stride_ * static_cast<std::size_t>(y);
    }
    const std::uint8_t* row(std::int32_t y) const {
        return pixels_.get() + stride_ * static_cast<std::size_t>(y);
    }

    // Dots per inch; 96 when the file states none.
    double xDpi = 96.0;
    double yDpi = 96.0;
    // Bilevel only: false when a 0 bit is black (TIFF PhotometricInterpretation 1, the
    // uncompressed page), true when a 0 bit is white (PhotometricInterpretation 0, the Group 4
    // page). Decoders keep what the file says so that a re-encoded page keeps it too.
    bool zeroIsWhite = false;

    // The stride of a row of `width` pixels.
    static std::size_t strideFor(std::int32_t width, PixelFormat format);

private:
    struct Free {
        constexpr Free() noexcept : owned(true) {}
        explicit constexpr Free(bool ownsPixels) noexcept : owned(ownsPixels) {}
        bool owned;
        void operator()(std::uint8_t* pixels) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Free> pixels_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    PixelFormat format_ = PixelFormat::Grey8;
    std::size_t stride_ = 0;
};

} // namespace quillet
