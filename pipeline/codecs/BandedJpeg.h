#pragma once

// JPEG pages compressed in bands of MCU rows side by side, written as the compression of the
// whole page writes them, byte for byte. The caller describes the page and lends the threads;
// libjpeg-turbo does the colour conversion, the DCT and the quantisation of each band, and the
// scan is Huffman-coded band by band and joined in order. When the page's settings ask for
// optimised Huffman tables, the bands count their symbols side by side and the page's tables
// are made from the sums, as libjpeg makes them from the whole page.

#include <cstddef>
#include <cstdint>
#include <cstdio> // jpeglib.h needs FILE
#include <string>
#include <vector>

#include <jpeglib.h>

namespace quillet {

// A page to compress in bands. setUp and bandRows are called from several threads at once.
class JpegBandedPage {
public:
    virtual ~JpegBandedPage() = default;
    virtual std::int32_t width() const = 0;
    virtual std::int32_t height() const = 0;
    // The settings of every compression of the page, the bands' and the whole page's alike:
    // image size (`rows` high), components and colour space, defaults, quality, DCT, density,
    // optimised Huffman tables or not.
    virtual void setUp(jpeg_compress_struct& info, JDIMENSION rows) const = 0;
    // Pointers to rows [`first`, `first` + `count`) of the page in `rows`; `scratch` is the
    // band's own memory, for rows that must be made first (bilevel rows widened to grey).
    virtual void bandRows(std::int32_t first, std::int32_t count,
                          std::vector<std::uint8_t>& scratch, JSAMPROW* rows) const = 0;
    // Installs the destination of the page's file on the page's compression.
    virtual void setDestination(jpeg_compress_struct& info) = 0;
};

// The threads a banded compression runs on.
class JpegBandRunner {
public:
    using Part = void (*)(void* context, std::size_t part);
    virtual ~JpegBandRunner() = default;
    // The threads a run uses at most, the caller's own included.
    virtual std::size_t threads() const = 0;
    // Calls `part(context, i)` once for every i below `parts`, side by side, and returns when
    // every call has returned. The calls do not throw.
    virtual void run(std::size_t parts, Part part, void* context) = 0;
};

enum class JpegBandsResult {
    NotBanded,   // too small, too few threads, or a band failed before anything was written:
                 // the caller compresses the page whole
    Written,     // the whole file went to the destination
    WriteFailed, // the destination failed part way (`error` says why)
};

JpegBandsResult compressInBands(JpegBandedPage& page, JpegBandRunner& runner, std::string& error);

} // namespace quillet
