#pragma once

#include "pipeline/codecs/Image.h"
#include "records/ImageFrame.h"
#include "records/PageJob.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct Pix;

namespace quillet {

// Leptonica's images, owned.
struct PixDeleter {
    void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// Rows of pixels as they lie in a page buffer (packed, behind the page header) or in a frame
// (each row on a 4-byte boundary). `zeroIsWhite` as ImageFrame has it, for bilevel rows.
struct PixelRows {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    PixelFormat format = PixelFormat::Grey8;
    bool zeroIsWhite = false;
};

// The pixels of a transferred page: an uncompressed page read where it lies in its buffer, a
// Group 4 or JPEG page decoded into `decoded`. `bytes` are the page's bytes as they would be
// written to a file (the header and image, or the received compressed stream). False for a
// page that holds less than it claims or does not decode.
struct PagePixels {
    Image decoded;
    PixelRows rows;
};
bool readPagePixels(const PageJob& page, std::span<const std::uint8_t> bytes, PagePixels& pixels);

// The page's bytes as the conversion will read them: the header and the image of an
// uncompressed or Group 4 page, the received stream of a JPEG page; empty when the buffer
// holds less than the page claims.
std::span<const std::uint8_t> pageBytes(const PageJob& page);

// Leptonica's image of `rows`: 1 bpp (1 is black, as leptonica has it), 8 bpp grey or 32 bpp
// RGB. Null when the memory cannot be had.
PixPtr pixOfRows(const PixelRows& rows);

// Writes `pix` (of the depth `format` asks for: 1, 8 or 32 bpp) into rows `stride` bytes apart
// at `out`, in the layout of `format` (bilevel rows with 0 as white when `zeroIsWhite`).
void rowsOfPix(const Pix& pix, std::uint8_t* out, std::size_t stride, PixelFormat format,
               bool zeroIsWhite);

// The ink of `pix` as 1 bpp: a grey or colour pixel darker than `kInkLevel` is ink. A copy
// for a 1 bpp image.
inline constexpr int kInkLevel = 180;
PixPtr inkOf(const Pix& pix);

} // namespace quillet
