/*
 * Supplies the defaults for a single-image format: one frame when the bytes are recognised, and
 * NotImplemented for direct file reading and multi-page documents.
 */
#include "pipeline/codecs/ImageCodec.h"

namespace quillet {

ImageStatus ImageCodec::countFrames(std::span<const std::uint8_t> bytes, std::int32_t& count,
                                    std::string& error) const {
    // Set before the check, so a refusal leaves 0 and not the caller's old value.
    count = 0;
    if (!recognises(bytes)) {
        error = "not an image of this format";
        return ImageStatus::UnknownImageFormat;
    }
    count = 1;
    return ImageStatus::Ok;
}

ImageStatus ImageCodec::decodeSingleFrameFile(int, std::uint64_t, const DecodeLimits&,
                                              ImageFrame& frame) const {
    frame = ImageFrame();
    return ImageStatus::NotImplemented;
}

ImageStatus ImageCodec::beginDocument(const ImageFrame&, const std::string&,
                                      std::unique_ptr<ImageDocument>& document,
                                      std::string& error) const {
    // Destroys a document the caller still held there.
    document.reset();
    error = "this format has no pages";
    return ImageStatus::NotImplemented;
}

} // namespace quillet
