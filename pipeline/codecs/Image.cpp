/*
 * Keeps the pixels of one active page in memory, with what is needed to decode its other pages,
 * turn it, or write it out. A load first empties the image, picks a codec from the leading bytes,
 * decodes into a local frame and stores it when that worked. The encoded bytes stay in source_ for
 * several pages, and selectActiveFrame() decodes from them. A save either writes one file or opens
 * a document that saveAdd() grows and release() closes.
 */
#include "pipeline/codecs/Image.h"

#include "pipeline/codecs/CodecFile.h"
#include "pipeline/codecs/FrameRotation.h"
#include "pipeline/codecs/TiffCodec.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillet {

Image::Image() = default;
// The status of release() is dropped here, so a caller who must know whether an open document was
// completed calls release() first.
Image::~Image() {
    release();
}
Image::Image(Image&&) noexcept = default;
// The self test matters because release() would otherwise free the very frame about to be moved.
// Releasing first also completes this image's own document before document_ is replaced.
Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        release();
        frame_ = std::move(other.frame_);
        frameCount_ = std::exchange(other.frameCount_, 0);
        activeFrame_ = std::exchange(other.activeFrame_, 0);
        decoder_ = std::exchange(other.decoder_, nullptr);
        limits_ = other.limits_;
        source_ = std::move(other.source_);
        document_ = std::move(other.document_);
        error_ = std::move(other.error_);
    }
    return *this;
}

bool Image::loadSingleFrameFile(const std::string& path, const DecodeLimits& limits) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    bool loaded = false;
    struct stat info {};
    std::uint8_t head[16] = {};
    // The size comes from the open descriptor, so it belongs to the file being read even if the
    // path is replaced meanwhile. A directory, a device or a file over the limit is left to the
    // general path.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) <= limits.maxFileBytes) {
        // pread leaves the descriptor's position alone. A file shorter than 16 bytes gives a
        // shorter span, so the zero filler in head is not taken for file content.
        const ssize_t got = ::pread(fd, head, sizeof head, 0);
        const CodecEntry* entry = got > 0 ? findImageDecoder(std::span<const std::uint8_t>(
                                                head, static_cast<std::size_t>(got)))
                                          : nullptr;
        ImageFrame frame;
        if (entry != nullptr &&
            entry->codec.decodeSingleFrameFile(fd, static_cast<std::uint64_t>(info.st_size), limits,
                                               frame) == ImageStatus::Ok) {
            frame_ = std::move(frame);
            frameCount_ = 1;
            activeFrame_ = 0;
            decoder_ = &entry->codec;
            limits_ = limits;
            loaded = true;
        }
    }
    ::close(fd);
    return loaded;
}

ImageStatus Image::fromFile(const std::string& path, Image& image, const DecodeLimits& limits) {
    image.release();
    // Cleared after release(), since closing an open document may write its own text into error_.
    image.error_.clear();
    // A file of one page that its codec reads from the file itself (an uncompressed TIFF
    // page is read once, into the frame); any other file, or any fault, takes the way of
    // every file, which also gives the reason of a failure.
    if (image.loadSingleFrameFile(path, limits)) {
        return ImageStatus::Ok;
    }
    std::vector<std::uint8_t> bytes;
    if (const auto status = readImageFile(path, limits, bytes); status != ImageStatus::Ok) {
        image.error_ = "cannot read " + path;
        return status;
    }
    // The buffer is handed over as well, so a file of several pages is moved into source_ and not
    // copied.
    return image.load(bytes, limits, &bytes);
}

ImageStatus Image::fromMemory(std::span<const std::uint8_t> bytes, Image& image,
                              const DecodeLimits& limits) {
    image.release();
    image.error_.clear();
    return image.load(bytes, limits, nullptr);
}

bool Image::overUncompressedTiff(std::span<std::uint8_t> bytes, Image& image,
                                 const DecodeLimits& limits) {
    image.release();
    image.error_.clear();
    PixelRows rows;
    std::int32_t frames = 0;
    std::string ignored;
    // The stride is compared with a quotient because stride times height could overflow. With a
    // limit of 1000 bytes and 3 rows the quotient is 333: a stride of 332 passes (996 bytes), one
    // of 336 does not (1008).
    if (bytes.size() > limits.maxFileBytes || !uncompressedTiffRows(bytes, rows) ||
        tiffCodec().countFrames(bytes, frames, ignored) != ImageStatus::Ok || frames != 1 ||
        rows.width > limits.maxWidth || rows.height > limits.maxHeight ||
        rows.stride != ImageFrame::strideFor(rows.width, rows.format) ||
        rows.stride > limits.maxPixelBytes / static_cast<std::size_t>(rows.height) ||
        reinterpret_cast<std::uintptr_t>(rows.pixels) % 4 != 0) {
        return false;
    }
    // The same address as rows.pixels, rebuilt from the caller's writable span.
    std::uint8_t* pixels = bytes.data() + (rows.pixels - bytes.data());
    if (image.frame_.viewOf(pixels, rows.width, rows.height, rows.format) != ImageStatus::Ok) {
        return false;
    }
    image.frame_.xDpi = rows.xDpi;
    image.frame_.yDpi = rows.yDpi;
    image.frame_.zeroIsWhite = rows.zeroIsWhite;
    image.frameCount_ = 1;
    image.activeFrame_ = 0;
    image.decoder_ = &tiffCodec();
    image.limits_ = limits;
    return true;
}

Image Image::fromFrame(ImageFrame frame) {
    Image image;
    // The frame must be asked before the next line moves it away.
    image.frameCount_ = frame.empty() ? 0 : 1;
    image.frame_ = std::move(frame);
    return image;
}

ImageStatus Image::load(std::span<const std::uint8_t> bytes, const DecodeLimits& limits,
                        std::vector<std::uint8_t>* owned) {
    // For fromMemory() this is the check that holds the input to maxFileBytes.
    if (bytes.size() > limits.maxFileBytes) {
        error_ = "image file too large";
        return ImageStatus::TooLarge;
    }
    const CodecEntry* entry = findImageDecoder(bytes);
    if (entry == nullptr) {
        error_ = bytes.empty() ? "empty image file" : "unknown image format";
        return ImageStatus::UnknownImageFormat;
    }
    std::int32_t count = 0;
    if (const auto status = entry->codec.countFrames(bytes, count, error_);
        status != ImageStatus::Ok) {
        return status;
    }
    ImageFrame frame;
    if (const auto status = entry->codec.decode(bytes, 0, limits, frame, error_);
        status != ImageStatus::Ok) {
        return status;
    }
    // Done before any frame member is set, so running out of memory here leaves the image empty.
    // After the move `bytes` must not be relied on, as `owned` no longer holds the data.
    if (count > 1) {
        try {
            source_ = owned != nullptr ? std::move(*owned)
                                       : std::vector<std::uint8_t>(bytes.begin(), bytes.end());
        } catch (...) {
            error_ = "out of memory for the pages of the image";
            return ImageStatus::OutOfMemory;
        }
    }
    frame_ = std::move(frame);
    frameCount_ = count;
    activeFrame_ = 0;
    decoder_ = &entry->codec;
    limits_ = limits;
    return ImageStatus::Ok;
}

ImageStatus Image::selectActiveFrame(std::int32_t index) {
    error_.clear();
    if (index < 0 || index >= frameCount_) {
        error_ = "no page " + std::to_string(index);
        return ImageStatus::InvalidParameter;
    }
    // The active page is not decoded again, so a rotation survives selecting it once more. Going
    // to another page and back decodes it afresh from source_, without the rotation.
    if (index == activeFrame_ && !frame_.empty()) {
        return ImageStatus::Ok;
    }
    // A one-page image gets this far only when its frame is empty, and it has no encoded bytes to
    // decode again.
    if (decoder_ == nullptr || source_.empty()) {
        error_ = "the image keeps no other pages";
        return ImageStatus::WrongState;
    }
    // Decoding into a local keeps the old page on failure, at the cost of holding both pages for a
    // moment.
    ImageFrame frame;
    if (const auto status = decoder_->decode(source_, index, limits_, frame, error_);
        status != ImageStatus::Ok) {
        return status;
    }
    frame_ = std::move(frame);
    activeFrame_ = index;
    return ImageStatus::Ok;
}

ImageStatus Image::rotateClockwise(int degrees) {
    error_.clear();
    if (degrees != 90 && degrees != 270) {
        error_ = "rotation by 90 or 270 degrees only";
        return ImageStatus::InvalidParameter;
    }
    if (frame_.empty()) {
        error_ = "no pixels to rotate";
        return ImageStatus::WrongState;
    }
    ImageFrame turned;
    // The flag is true for 90 and false for 270, which equals a quarter turn counter-clockwise.
    if (const auto status = rotateFrame(frame_, degrees == 90, turned); status != ImageStatus::Ok) {
        error_ = "out of memory for the rotated image";
        return status;
    }
    frame_ = std::move(turned);
    return ImageStatus::Ok;
}

ImageStatus Image::save(const std::string& path, const CodecEntry& encoder,
                        std::optional<EncoderParameter> parameter) {
    error_.clear();
    if (!encoder.canWrite) {
        error_ = "no encoder for " + std::string(encoder.mimeType);
        return ImageStatus::InvalidParameter;
    }
    if (frame_.empty()) {
        error_ = "no pixels to save";
        return ImageStatus::WrongState;
    }
    // Only a save flag opens a document. Any other parameter goes to the encoder, and such a plain
    // save leaves an already open document as it is.
    if (parameter && parameter->kind == EncoderParameterKind::SaveFlag) {
        if (parameter->value != kEncoderValueMultiFrame) {
            error_ = "a save starts a document with EncoderValueMultiFrame only";
            return ImageStatus::InvalidParameter;
        }
        if (document_ != nullptr) {
            error_ = "the image already holds an open document";
            return ImageStatus::WrongState;
        }
        return encoder.codec.beginDocument(frame_, path, document_, error_);
    }
    return encoder.codec.encode(frame_, parameter, path, error_);
}

ImageStatus Image::saveAdd(const Image& page, EncoderParameter parameter) {
    error_.clear();
    if (document_ == nullptr) {
        error_ = "no open document to add to";
        return ImageStatus::WrongState;
    }
    if (parameter.kind != EncoderParameterKind::SaveFlag ||
        parameter.value != kEncoderValueFrameDimensionPage) {
        error_ = "pages are added with EncoderValueFrameDimensionPage";
        return ImageStatus::InvalidParameter;
    }
    // The flag has done its work in the check above, so the page is added without a parameter.
    return document_->addPage(page.frame_, std::nullopt, error_);
}

ImageStatus Image::release() {
    ImageStatus status = ImageStatus::Ok;
    if (document_ != nullptr) {
        // A failed close is not retried: the document is dropped, the rest is still freed, and
        // error_ keeps the reason for the caller.
        status = document_->close(error_);
        document_.reset();
    }
    frame_ = ImageFrame();
    source_.clear();
    // clear() alone would keep the capacity, which can be as large as the whole encoded file.
    source_.shrink_to_fit();
    frameCount_ = 0;
    activeFrame_ = 0;
    decoder_ = nullptr;
    return status;
}

} // namespace quillet
