#pragma once

#include "records/PageJob.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillet {

// The TIFF header that every transferred page sits behind, in memory and in "~tmp.tif": one
// little-endian image file directory of 13 entries describing the page as a single strip that
// starts right after the header. The viewer, the codecs and the maker's JPEG binding all read
// pages through it, so its layout is fixed byte for byte:
//
//   0 "II", 42, directory at 8      8 entry count 13        10 13 entries of 12 bytes
//   166 no next directory           170 XResolution 170/1   178 YResolution 178/1
//   186 (24-bit pages only) BitsPerSample 8, 8, 8, and the image at 192; else the image at 186.
//
// Entries: NewSubfileType 0, ImageWidth, ImageLength, BitsPerSample, Compression,
// PhotometricInterpretation, StripOffsets, SamplesPerPixel, RowsPerStrip = ImageLength,
// StripByteCounts = `imageByteCount`, XResolution, YResolution, ResolutionUnit 2 (inch).

inline constexpr std::size_t kPageHeaderSize = 186;       // 1-bit, 8-bit and Group 4 pages
inline constexpr std::size_t kColourPageHeaderSize = 192; // 24-bit pages
// Where the value of StripByteCounts stands in every variant.
inline constexpr std::size_t kStripByteCountsOffset = 126;

// The header length of an uncompressed page of `bitsPerPixel` bits.
constexpr std::size_t pageHeaderSize(std::uint8_t bitsPerPixel) {
    return bitsPerPixel == 24 ? kColourPageHeaderSize : kPageHeaderSize;
}

// Writes the header of the uncompressed page `job` (width, height, resolutions, bits per
// pixel, imageByteCount) over the start of `buffer`. 24 bits per pixel gives the RGB header
// of 192 bytes; every other depth the 186-byte single-sample header with black as zero, whose
// BitsPerSample is 1 for a depth of 1 and 8 otherwise. Answers the header length, or 0 with
// nothing written when `buffer` is shorter than the header. The bytes after the header are
// left as they are: the caller hands in a zero-filled buffer.
std::size_t buildUncompressedHeader(const PageJob& job, std::span<std::uint8_t> buffer);

// Writes the 186-byte header of a 1-bit page `job` that arrives CCITT Group 4 compressed (T.6,
// white as zero) over the start of `buffer`. Its StripByteCounts is `job.imageByteCount`;
// while the page is being received that is not yet known, so the transfer sets it afterwards
// with setGroup4ByteCount. Answers 186, or 0 with nothing written when `buffer` is too short.
std::size_t buildGroup4Header(const PageJob& job, std::span<std::uint8_t> buffer);

// Stores the number of compressed bytes received behind a Group 4 header. False, with nothing
// written, when `buffer` is too short to hold a header or `byteCount` bytes do not fit behind
// it (the stored strip would then point past the end of the buffer).
bool setGroup4ByteCount(std::span<std::uint8_t> buffer, std::uint32_t byteCount);

// The bytes of a received page as they would be written to a file: the header and the image
// data of an uncompressed or Group 4 page, the received bytes of any other compression. None
// when the buffer does not hold what the page claims.
std::optional<std::span<const std::uint8_t>> pageFileBytes(const PageJob& page);

} // namespace quillet
