/*
 * Finds codecs in one fixed table, encoders by exact MIME type and decoders by the first bytes of
 * a file. Decoders are asked in table order and the first that recognises the bytes wins; no match
 * gives null.
 */
#include "pipeline/codecs/BmpCodec.h"
#include "pipeline/codecs/GifCodec.h"
#include "pipeline/codecs/ImageCodec.h"
#include "pipeline/codecs/JpegCodec.h"
#include "pipeline/codecs/TiffCodec.h"

#include <array>

namespace quillet {

namespace {

// The entries are static, so pointers and spans handed out stay valid after the lookup returns.
const std::array<CodecEntry, 4>& table() {
    static const std::array<CodecEntry, 4> entries{{
        {"image/bmp", "bmp", true, true, bmpCodec()},
        {"image/jpeg", "jpg", true, true, jpegCodec()},
        {"image/gif", "gif", true, true, gifCodec()},
        {"image/tiff", "tif", true, true, tiffCodec()},
    }};
    return entries;
}

} // namespace

std::span<const CodecEntry> codecTable() {
    return table();
}

const CodecEntry* findImageEncoder(std::string_view mimeType) {
    for (const auto& entry : table()) {
        if (entry.canWrite && entry.mimeType == mimeType) {
            return &entry;
        }
    }
    return nullptr;
}

const CodecEntry* findImageDecoder(std::span<const std::uint8_t> head) {
    for (const auto& entry : table()) {
        if (entry.canRead && entry.codec.recognises(head)) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace quillet
