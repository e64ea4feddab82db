#pragma once

#include "pipeline/codecs/EncoderParameter.h"
#include "pipeline/codecs/ImageCodec.h"
#include "records/ImageFrame.h"
#include "records/ImageStatus.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillet {

// An image object of the codec services: the pixels of its active frame (decoded once, exposed
// through `frame()` so the window draws them without another decode), the number of frames
// and, after a save that started a multi-page TIFF document, that open document.
//
// Ownership: whoever creates an image releases it, by `release()` or by destroying it. When
// the image holds an open document, releasing it completes the document file (the way the
// program closes a multi-page TIFF); `release()` reports whether that worked.
//
// Not thread-safe; one image belongs to one thread at a time. Every operation answers a
// status (Ok is 0); `lastError()` then holds the codec's own text for the last failure.
class Image {
public:
    Image();
    ~Image();
    Image(Image&&) noexcept;
    Image& operator=(Image&&) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Decodes the first frame of the file at `path` (format found from its first bytes).
    // A file of several pages keeps its encoded bytes for `selectActiveFrame`. On failure
    // `image` is empty and its lastError() says why.
    static ImageStatus fromFile(const std::string& path, Image& image,
                                const DecodeLimits& limits = {});
    // The same over bytes in memory, such as a page buffer behind its TIFF header. The bytes
    // are read during the call only (copied when the image has more than one frame); the
    // caller keeps and frees its buffer.
    static ImageStatus fromMemory(std::span<const std::uint8_t> bytes, Image& image,
                                  const DecodeLimits& limits = {});
    // As fromMemory() of an uncompressed TIFF file of one page, but the frame is a view of the
    // rows in `bytes` themselves, without a copy, where they lie there as a frame holds them
    // (packed, each on a 4-byte boundary) and within `limits`. `bytes` must outlive the image
    // and stay as they are meanwhile. False, with `image` empty, for any other file: decode it.
    static bool overUncompressedTiff(std::span<std::uint8_t> bytes, Image& image,
                                     const DecodeLimits& limits = {});
    // An image of one frame over pixels the caller has filled.
    static Image fromFrame(ImageFrame frame);

    bool empty() const { return frame_.empty(); }
    std::int32_t width() const { return frame_.width(); }
    std::int32_t height() const { return frame_.height(); }
    PixelFormat pixelFormat() const { return frame_.format(); }
    double xDpi() const { return frame_.xDpi; }
    double yDpi() const { return frame_.yDpi; }
    // The active frame's pixels; valid until the next operation that changes the image.
    const ImageFrame& frame() const { return frame_; }
    ImageFrame& frame() { return frame_; }

    // Frames in the page dimension: the pages of a TIFF file, 1 for other formats, 0 when empty.
    std::int32_t frameCount() const { return frameCount_; }
    // Decodes page `index` (from 0) as the active frame; InvalidParameter when there is no
    // such page, and the active frame stays as it was.
    ImageStatus selectActiveFrame(std::int32_t index);
    std::int32_t activeFrame() const { return activeFrame_; }

    // Turns the active frame in memory by 90 or 270 degrees clockwise (any other value is
    // InvalidParameter); width and height and the two resolutions trade places.
    ImageStatus rotateClockwise(int degrees);

    // Writes the active frame to `path` with `encoder`. With EncoderSaveFlag MultiFrame (18)
    // it starts a multi-page document there instead and keeps it open in this image, to be
    // grown by `saveAdd` and completed by `release`. No file is left at `path` on failure.
    ImageStatus save(const std::string& path, const CodecEntry& encoder,
                     std::optional<EncoderParameter> parameter = std::nullopt);
    // Adds the active frame of `page` to this image's open document; the parameter must be
    // EncoderSaveFlag FrameDimensionPage (23). WrongState when no document is open.
    ImageStatus saveAdd(const Image& page, EncoderParameter parameter);
    bool hasOpenDocument() const { return document_ != nullptr; }

    // Completes an open document and frees the pixels. Ok when there was nothing to complete.
    ImageStatus release();

    const std::string& lastError() const { return error_; }

private:
    ImageStatus load(std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
                     std::vector<std::uint8_t>* owned);
    // The file decoded by its codec straight from the file when it has one frame; false (and
    // the image untouched) otherwise.
    bool loadSingleFrameFile(const std::string& path, const DecodeLimits& limits);

    ImageFrame frame_;
    std::int32_t frameCount_ = 0;
    std::int32_t activeFrame_ = 0;
    const ImageCodec* decoder_ = nullptr;
    DecodeLimits limits_;
    std::vector<std::uint8_t> source_; // the encoded file, kept only for several frames
    std::unique_ptr<ImageDocument> document_;
    std::string error_;
};

} // namespace quillet
