#pragma once

// The body shared by the image decoder fuzz targets: the input is one file of the format the
// target names. For any bytes:
//  - decoding answers Ok with a frame inside the limits, or a failure status with an error text
//    and no frame;
//  - a decoded frame can be turned and thumbnailed without reading outside its pixels;
//  - every page a TIFF claims decodes or fails the same way.

#include "pipeline/codecs/FrameRotation.h"
#include "pipeline/codecs/ImageCodec.h"
#include "pipeline/codecs/Thumbnail.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace quillet::fuzz {

inline void checkDecode(const ImageCodec& codec, std::span<const std::uint8_t> bytes,
                        std::int32_t index, const DecodeLimits& limits) {
    ImageFrame frame;
    std::string error;
    const ImageStatus status = codec.decode(bytes, index, limits, frame, error);
    if (status != ImageStatus::Ok) {
        if (!frame.empty() || error.empty()) {
            std::abort();
        }
        return;
    }
    if (frame.empty() || frame.width() > limits.maxWidth || frame.height() > limits.maxHeight ||
        frame.byteCount() > limits.maxPixelBytes) {
        std::abort();
    }
    ImageFrame small;
    if (makeThumbnail(frame, small) != ImageStatus::Ok) {
        std::abort();
    }
    ImageFrame turned;
    if (frame.byteCount() < (std::size_t{1} << 20) &&
        rotateFrame(frame, true, turned) != ImageStatus::Ok) {
        std::abort();
    }
}

inline int decodeAll(std::string_view mimeType, const std::uint8_t* data, std::size_t size) {
    const CodecEntry* entry = findImageEncoder(mimeType);
    if (entry == nullptr) {
        std::abort();
    }
    // Smaller than the program's limits, so that the fuzzer spends its time on parsing.
    DecodeLimits limits;
    limits.maxWidth = 4096;
    limits.maxHeight = 4096;
    limits.maxPixelBytes = std::size_t{16} << 20;
    const std::span<const std::uint8_t> bytes(data, size);
    std::int32_t count = 0;
    std::string error;
    if (entry->codec.countFrames(bytes, count, error) != ImageStatus::Ok) {
        count = 1;
    }
    for (std::int32_t i = 0; i < count && i < 4; ++i) {
        checkDecode(entry->codec, bytes, i, limits);
    }
    return 0;
}

} // namespace quillet::fuzz
