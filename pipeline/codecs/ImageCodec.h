#pragma once

#include "pipeline/codecs/EncoderParameter.h"
#include "records/ImageFrame.h"
#include "records/ImageStatus.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillet {

// A multi-page document being written: the file stays open, each page becomes one more
// directory, and the file is complete when `close` has run (the destructor closes too, without
// a way to report a failure).
class ImageDocument {
public:
    virtual ~ImageDocument() = default;
    virtual ImageStatus addPage(const ImageFrame& page, std::optional<EncoderParameter> parameter,
                                std::string& error) = 0;
    virtual ImageStatus close(std::string& error) = 0;
};

// One image format. A codec holds no state of its own, so one object serves every thread; the
// C library it wraps reports into the `error` text of the call, never to stderr, and no
// exception leaves it.
class ImageCodec {
public:
    virtual ~ImageCodec() = default;

    // Whether `head` (the first bytes of a file, maybe fewer than a full header) starts an
    // image of this format.
    virtual bool recognises(std::span<const std::uint8_t> head) const = 0;
    // Number of pages in `bytes` (1 for single-image formats).
    virtual ImageStatus countFrames(std::span<const std::uint8_t> bytes, std::int32_t& count,
                                    std::string& error) const;
    // Decodes page `index` of `bytes` into `frame`. Nothing is allocated beyond `limits`; the
    // span is read during the call only. On failure `frame` is empty and `error` says why.
    virtual ImageStatus decode(std::span<const std::uint8_t> bytes, std::int32_t index,
                               const DecodeLimits& limits, ImageFrame& frame,
                               std::string& error) const = 0;
    // Decodes a file of one frame straight from the open descriptor `fd` (`size` bytes, read
    // with pread, so its position does not matter), without holding the encoded file in
    // memory: an uncompressed page is read once, into the frame. Any answer but Ok (a file of
    // several frames, a layout the codec does not read this way, a fault) leaves `frame` empty
    // and tells the caller to read the whole file and `decode` it instead; this base answers
    // NotImplemented.
    virtual ImageStatus decodeSingleFrameFile(int fd, std::uint64_t size,
                                              const DecodeLimits& limits, ImageFrame& frame) const;
    // Writes `frame` as a new file at `path` (replacing one that is there). On failure no
    // file is left at `path`.
    virtual ImageStatus encode(const ImageFrame& frame, std::optional<EncoderParameter> parameter,
                               const std::string& path, std::string& error) const = 0;
    // Starts a multi-page document at `path` with `firstPage` as its first page. Formats
    // without pages answer NotImplemented.
    virtual ImageStatus beginDocument(const ImageFrame& firstPage, const std::string& path,
                                      std::unique_ptr<ImageDocument>& document,
                                      std::string& error) const;
};

// One row of the codec table.
struct CodecEntry {
    std::string_view mimeType; // "image/tiff"
    std::string_view suffix;   // "tif"
    bool canRead;
    bool canWrite;
    const ImageCodec& codec;
};

// Every format the program reads or writes, one row each.
std::span<const CodecEntry> codecTable();

// The writable codec whose MIME type equals `mimeType` exactly; null when there is none.
const CodecEntry* findImageEncoder(std::string_view mimeType);

// The readable codec that recognises `head`; null when none does.
const CodecEntry* findImageDecoder(std::span<const std::uint8_t> head);

} // namespace quillet
