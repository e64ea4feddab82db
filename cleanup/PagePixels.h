#pragma once

#include "pipeline/codecs/Image.h"
#include "pipeline/codecs/Thumbnail.h"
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

// The pixels of a transferred page: an uncompressed page read where it lies in its buffer, a
// Group 4 or JPEG page decoded into `decoded`. `bytes` are the page's bytes as they would be
// written to a file (the header and image, or the received compressed stream). False for a
// page that holds less than it claims or does not decode.
struct PagePixels {
    Image decoded;
    PixelRows rows;
};
bool readPagePixels(const PageJob& page, std::span<const std::uint8_t> bytes, PagePixels& pixels);

// Rows are PixelRows (pipeline/codecs/Thumbnail.h): a page buffer's packed rows or a frame's.

// The bytes of a packed row of `width` pixels of `format`, as an uncompressed page has them.
std::size_t packedRowBytes(PixelFormat format, std::int32_t width);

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
// The ink of `rows` as inkOf has it, read a band of rows at a time: no copy of the whole page
// at its own depth is made, only the 1 bpp ink.
PixPtr inkOfRows(const PixelRows& rows);

// `pix` (8 bpp grey or 32 bpp colour) turned about its centre by `radians` as leptonica's
// pixRotate turns it, the page size kept and white brought in, by three shears (x, then y,
// then x again: an exact rotation) each interpolated by Catmull-Rom's cubic over the four
// nearest pixels, in weights of 1/128. Every pass moves whole rows or runs of columns with one
// set of weights, so it costs a few ms on an A4 page at 300 dpi where area mapping costs tens; the
// result is as sharp as area mapping's. Meant for the small angles of a skew (up to 45
// degrees). Null for another depth or when the memory cannot be had.
PixPtr rotateByShears(const Pix& pix, float radians);

// The same turn on rows of pixels of `channels` bytes each (1: grey, 3: packed RGB, 4:
// leptonica's colour words), from `in` to `out` (which may be `in`: the rows are turned in
// place then), through two scratch planes the caller gives, of the sizes shearScratchFor
// answers. Every pass reads and writes whole rows, one after the other, so the rows and the
// scratch may lie in mapped files.
struct ShearScratch {
    std::size_t firstBytes = 0;
    std::size_t secondBytes = 0;
};
ShearScratch shearScratchFor(std::int32_t width, std::int32_t height, int channels, float radians);
void rotateRowsByShears(const std::uint8_t* in, std::size_t inStride, std::uint8_t* out,
                        std::size_t outStride, std::int32_t width, std::int32_t height,
                        int channels, float radians, std::uint8_t* first, std::uint8_t* second);

} // namespace quillet
