/*
 * Builds the TIFF header in front of a page's image and works out which bytes of a page make up
 * its file. Both builders pick a Variant and leave the rest to writeHeader, which assembles the
 * header in a local array and copies it out at the end. For Group 4, setGroup4ByteCount can patch
 * the byte count in later, at an offset that holds because the entry order is the same in each
 * variant. pageFileBytes goes by the job's fields and does not read the header.
 */
#include "records/PageHeader.h"

#include <array>
#include <cstring>

namespace quillet {

namespace {

enum FieldType : std::uint16_t { kShort = 3, kLong = 4, kRational = 5 };

// The directory takes 2 + 13 * 12 + 4 = 162 bytes from offset 8, so the values too large for an
// entry start at 170.
constexpr std::size_t kDirectoryOffset = 8;
constexpr std::size_t kEntryCount = 13;
constexpr std::size_t kXResolutionOffset = 170;
constexpr std::size_t kYResolutionOffset = 178;
constexpr std::size_t kBitsPerSampleOffset = 186;

constexpr std::uint16_t kCompressionNone = 1;
constexpr std::uint16_t kCompressionGroup4 = 4;
constexpr std::uint16_t kWhiteIsZero = 0;
constexpr std::uint16_t kBlackIsZero = 1;
constexpr std::uint16_t kRgb = 2;

using HeaderBytes = std::array<std::uint8_t, kColourPageHeaderSize>;

// Shifting puts the low byte first whatever the host's byte order, as the "II" mark promises.
void put16(HeaderBytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void put32(HeaderBytes& bytes, std::size_t at, std::uint32_t value) {
    put32(bytes.data() + at, value);
}

// One directory entry; a SHORT value sits in the first two bytes of its value field.
void putEntry(HeaderBytes& bytes, std::size_t index, std::uint16_t tag, FieldType type,
              std::uint32_t count, std::uint32_t value) {
    // The 2 skips the entry count. Entry 9, the strip byte count, starts at 8 + 2 + 9 * 12 = 118
    // and its value at 126, which is kStripByteCountsOffset, so moving entries breaks that
    // constant. TIFF also wants the tags in ascending order.
    const std::size_t at = kDirectoryOffset + 2 + index * 12;
    put16(bytes, at, tag);
    put16(bytes, at + 2, type);
    put32(bytes, at + 4, count);
    // Three SHORTs do not fit in four bytes, so the colour BitsPerSample takes the other branch
    // and stores an offset.
    if (type == kShort && count == 1) {
        put16(bytes, at + 8, static_cast<std::uint16_t>(value));
    } else {
        put32(bytes, at + 8, value);
    }
}

// What the two builders choose; dimensions, resolutions and byte count come from the job.
struct Variant {
    std::uint16_t bitsPerSample; // for one sample; a colour page points at 8, 8, 8
    std::uint16_t compression;
    std::uint16_t photometric;
    std::uint16_t samplesPerPixel;
    std::size_t headerSize;
};

std::size_t writeHeader(const PageJob& job, const Variant& variant,
                        std::span<std::uint8_t> buffer) {
    if (buffer.size() < variant.headerSize) {
        return 0;
    }
    // Zero-filled, so the unused half of a SHORT's value field needs no write of its own.
    HeaderBytes bytes{};
    bytes[0] = 'I';
    bytes[1] = 'I';
    put16(bytes, 2, 42);
    put32(bytes, 4, kDirectoryOffset);
    put16(bytes, kDirectoryOffset, kEntryCount);

    const bool colour = variant.samplesPerPixel == 3;
    const auto width = static_cast<std::uint32_t>(job.width);
    const auto height = static_cast<std::uint32_t>(job.height);
    putEntry(bytes, 0, 254, kLong, 1, 0); // NewSubfileType
    putEntry(bytes, 1, 256, kLong, 1, width);
    putEntry(bytes, 2, 257, kLong, 1, height);
    if (colour) {
        putEntry(bytes, 3, 258, kShort, 3, kBitsPerSampleOffset);
    } else {
        putEntry(bytes, 3, 258, kShort, 1, variant.bitsPerSample);
    }
    putEntry(bytes, 4, 259, kShort, 1, variant.compression);
    putEntry(bytes, 5, 262, kShort, 1, variant.photometric);
    putEntry(bytes, 6, 273, kLong, 1, static_cast<std::uint32_t>(variant.headerSize));
    putEntry(bytes, 7, 277, kShort, 1, variant.samplesPerPixel);
    putEntry(bytes, 8, 278, kLong, 1, height); // RowsPerStrip: the whole image is one strip
    putEntry(bytes, 9, 279, kLong, 1, job.imageByteCount);
    putEntry(bytes, 10, 282, kRational, 1, kXResolutionOffset);
    putEntry(bytes, 11, 283, kRational, 1, kYResolutionOffset);
    putEntry(bytes, 12, 296, kShort, 1, 2); // ResolutionUnit: inch
    // Offset 166, the next directory, stays 0.

    put32(bytes, kXResolutionOffset, static_cast<std::uint32_t>(job.xResolution));
    put32(bytes, kXResolutionOffset + 4, 1);
    put32(bytes, kYResolutionOffset, static_cast<std::uint32_t>(job.yResolution));
    put32(bytes, kYResolutionOffset + 4, 1);
    if (colour) {
        for (std::size_t i = 0; i < 3; ++i) {
            put16(bytes, kBitsPerSampleOffset + 2 * i, 8);
        }
    }

    // Bytes 186 to 191 serve colour pages only; the smaller headerSize cuts them off, so image
    // data there is not overwritten.
    std::memcpy(buffer.data(), bytes.data(), variant.headerSize);
    return variant.headerSize;
}

} // namespace

std::size_t buildUncompressedHeader(const PageJob& job, std::span<std::uint8_t> buffer) {
    if (job.bitsPerPixel == 24) {
        return writeHeader(job, {8, kCompressionNone, kRgb, 3, kColourPageHeaderSize}, buffer);
    }
    const std::uint16_t bits = job.bitsPerPixel == 1 ? 1 : 8;
    return writeHeader(job, {bits, kCompressionNone, kBlackIsZero, 1, kPageHeaderSize}, buffer);
}

std::size_t buildGroup4Header(const PageJob& job, std::span<std::uint8_t> buffer) {
    return writeHeader(job, {1, kCompressionGroup4, kWhiteIsZero, 1, kPageHeaderSize}, buffer);
}

bool setGroup4ByteCount(std::span<std::uint8_t> buffer, std::uint32_t byteCount) {
    // Testing the header size first keeps the unsigned subtraction from wrapping. A buffer of 1186
    // bytes takes counts up to 1000.
    if (buffer.size() < kPageHeaderSize || buffer.size() - kPageHeaderSize < byteCount) {
        return false;
    }
    put32(buffer.data() + kStripByteCountsOffset, byteCount);
    return true;
}

std::optional<std::span<const std::uint8_t>> pageFileBytes(const PageJob& page) {
    // The job's own codes, not TIFF's: Group 4 is 5 here but 4 in the Compression entry.
    constexpr std::uint8_t kUncompressed = 0;
    constexpr std::uint8_t kGroup4 = 5;
    std::size_t header = 0;
    if (page.compression == kUncompressed) {
        header = pageHeaderSize(page.bitsPerPixel);
    } else if (page.compression == kGroup4) {
        header = kPageHeaderSize;
    }
    const std::size_t length = header + page.imageByteCount;
    if (page.imageData.data() == nullptr || length > page.imageData.size()) {
        return std::nullopt;
    }
    // Points into imageData without copying, so it is valid only until that buffer is released,
    // grown or replaced.
    return std::span<const std::uint8_t>(page.imageData.data(), length);
}

} // namespace quillet
