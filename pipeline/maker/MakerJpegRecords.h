#pragma once

// The records that cross the boundary of the maker's JPEG encoder library (ZOZadiRavuvoz.so)
// and the names and types of its five exports. The binding in the core and the library itself
// both include this header, so the two sides agree on every offset.
//
// Every field is 32 bits wide except those holding addresses, which are pointer-sized.

#include <cstddef>
#include <cstdint>

namespace quillet {

// The grey page handed to ZOZadiRavuvozToStr: eleven fields, in this order.
struct MakerJpegImage {
    const std::uint8_t* pixels; // first pixel byte, just after the page's TIFF header
    std::uint32_t planes;       // 1
    std::uint32_t bitsPerPixel; // 8
    std::uint32_t colourModel;  // 2 (grey)
    std::uint32_t rowOrder;     // 1 (first row at the top)
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t rowsToEncode; // the height again
    std::uint32_t bytesPerRow;  // the width: rows of an 8-bit page are not padded
    std::uint32_t reserved1;    // 0
    std::uint32_t reserved2;    // 0
};

// The output stream record. The first fourteen 32-bit fields belong to the library; after a
// successful encoding `jpegBytes` and `jpegByteCount` describe the encoded file, which stays
// owned by the library until VMFreeStream.
struct MakerJpegStream {
    std::uint32_t libraryFields[14];
    std::uint8_t* jpegBytes;
    std::uint32_t jpegByteCount;
};
static_assert(offsetof(MakerJpegStream, jpegBytes) == 56);

// The constant arguments the program passes.
inline constexpr std::uint32_t kMakerJpegMode = 0x221111;
inline constexpr std::uint32_t kMakerJpegSampleBits = 8;
inline constexpr std::uint32_t kMakerJpegComponents = 1;
inline constexpr std::uint32_t kMakerJpegQuality = 50;
inline constexpr std::uint32_t kMakerJpegOptions = 0;
inline constexpr std::uint32_t kMakerJpegToFileBytes = 2;

extern "C" {
// mode, sample bits, components, quality (0..100), options, width, height, x and y dots per
// inch. Answers the encoder, or null when the values cannot be encoded or memory is short.
using VMMallocJpegProc = void* (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                   std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                   std::uint32_t);
// The output stream of an encoder; null for a null encoder or when memory is short.
using VMMallocStreamProc = MakerJpegStream* (*)(void*);
// Encodes `image` into `stream`. 1 on success; anything else is a failure.
using ZOZadiRavuvozToStrProc = int (*)(const MakerJpegImage*, MakerJpegStream*, std::uint32_t);
// Frees the encoded bytes of the stream (null is ignored).
using VMFreeStreamProc = void (*)(MakerJpegStream*);
// Frees the stream record and the encoder it belongs to (null is ignored). Call after
// VMFreeStream, with the same stream record; the record is gone afterwards.
using VMFreeJpegProc = void (*)(MakerJpegStream*);
}

} // namespace quillet
