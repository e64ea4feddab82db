// CCITT Group 4 coding of bilevel rows, as libtiff's Group 4 writer codes them, with the runs
// found a 64-bit word at a time instead of a byte at a time.

#include "pipeline/codecs/Group4.h"

#include <algorithm>
#include <cstring>

namespace quillet {

namespace {

struct Code {
    std::uint8_t length;
    std::uint16_t bits;
};

// The run-length codes of T.4: terminating codes for 0 to 63, make-up codes for 64 to 1728 in
// steps of 64, then the make-up codes for 1792 to 2560 that both colours share.
constexpr Code kWhiteCodes[] = {
    {8, 0x35},  {6, 0x7},   {4, 0x7},   {4, 0x8},   {4, 0xB},   {4, 0xC},   {4, 0xE},   {4, 0xF},
    {5, 0x13},  {5, 0x14},  {5, 0x7},   {5, 0x8},   {6, 0x8},   {6, 0x3},   {6, 0x34},  {6, 0x35},
    {6, 0x2A},  {6, 0x2B},  {7, 0x27},  {7, 0xC},   {7, 0x8},   {7, 0x17},  {7, 0x3},   {7, 0x4},
    {7, 0x28},  {7, 0x2B},  {7, 0x13},  {7, 0x24},  {7, 0x18},  {8, 0x2},   {8, 0x3},   {8, 0x1A},
    {8, 0x1B},  {8, 0x12},  {8, 0x13},  {8, 0x14},  {8, 0x15},  {8, 0x16},  {8, 0x17},  {8, 0x28},
    {8, 0x29},  {8, 0x2A},  {8, 0x2B},  {8, 0x2C},  {8, 0x2D},  {8, 0x4},   {8, 0x5},   {8, 0xA},
    {8, 0xB},   {8, 0x52},  {8, 0x53},  {8, 0x54},  {8, 0x55},  {8, 0x24},  {8, 0x25},  {8, 0x58},
    {8, 0x59},  {8, 0x5A},  {8, 0x5B},  {8, 0x4A},  {8, 0x4B},  {8, 0x32},  {8, 0x33},  {8, 0x34},
    {5, 0x1B},  {5, 0x12},  {6, 0x17},  {7, 0x37},  {8, 0x36},  {8, 0x37},  {8, 0x64},  {8, 0x65},
    {8, 0x68},  {8, 0x67},  {9, 0xCC},  {9, 0xCD},  {9, 0xD2},  {9, 0xD3},  {9, 0xD4},  {9, 0xD5},
    {9, 0xD6},  {9, 0xD7},  {9, 0xD8},  {9, 0xD9},  {9, 0xDA},  {9, 0xDB},  {9, 0x98},  {9, 0x99},
    {9, 0x9A},  {6, 0x18},  {9, 0x9B},  {11, 0x8},  {11, 0xC},  {11, 0xD},  {12, 0x12}, {12, 0x13},
    {12, 0x14}, {12, 0x15}, {12, 0x16}, {12, 0x17}, {12, 0x1C}, {12, 0x1D}, {12, 0x1E}, {12, 0x1F},
};
constexpr Code kBlackCodes[] = {
    {10, 0x37}, {3, 0x2},   {2, 0x3},   {2, 0x2},   {3, 0x3},   {4, 0x3},   {4, 0x2},   {5, 0x3},
    {6, 0x5},   {6, 0x4},   {7, 0x4},   {7, 0x5},   {7, 0x7},   {8, 0x4},   {8, 0x7},   {9, 0x18},
    {10, 0x17}, {10, 0x18}, {10, 0x8},  {11, 0x67}, {11, 0x68}, {11, 0x6C}, {11, 0x37}, {11, 0x28},
    {11, 0x17}, {11, 0x18}, {12, 0xCA}, {12, 0xCB}, {12, 0xCC}, {12, 0xCD}, {12, 0x68}, {12, 0x69},
    {12, 0x6A}, {12, 0x6B}, {12, 0xD2}, {12, 0xD3}, {12, 0xD4}, {12, 0xD5}, {12, 0xD6}, {12, 0xD7},
    {12, 0x6C}, {12, 0x6D}, {12, 0xDA}, {12, 0xDB}, {12, 0x54}, {12, 0x55}, {12, 0x56}, {12, 0x57},
    {12, 0x64}, {12, 0x65}, {12, 0x52}, {12, 0x53}, {12, 0x24}, {12, 0x37}, {12, 0x38}, {12, 0x27},
    {12, 0x28}, {12, 0x58}, {12, 0x59}, {12, 0x2B}, {12, 0x2C}, {12, 0x5A}, {12, 0x66}, {12, 0x67},
    {10, 0xF},  {12, 0xC8}, {12, 0xC9}, {12, 0x5B}, {12, 0x33}, {12, 0x34}, {12, 0x35}, {13, 0x6C},
    {13, 0x6D}, {13, 0x4A}, {13, 0x4B}, {13, 0x4C}, {13, 0x4D}, {13, 0x72}, {13, 0x73}, {13, 0x74},
    {13, 0x75}, {13, 0x76}, {13, 0x77}, {13, 0x52}, {13, 0x53}, {13, 0x54}, {13, 0x55}, {13, 0x5A},
    {13, 0x5B}, {13, 0x64}, {13, 0x65}, {11, 0x8},  {11, 0xC},  {11, 0xD},  {12, 0x12}, {12, 0x13},
    {12, 0x14}, {12, 0x15}, {12, 0x16}, {12, 0x17}, {12, 0x1C}, {12, 0x1D}, {12, 0x1E}, {12, 0x1F},
};

constexpr Code kPass = {4, 0x1};
constexpr Code kHorizontal = {3, 0x1};
// Vertical modes by b1 - a1 + 3: VR3, VR2, VR1, V0, VL1, VL2, VL3.
constexpr Code kVertical[7] = {{7, 0x3}, {6, 0x3}, {3, 0x3}, {1, 0x1},
                               {3, 0x2}, {6, 0x2}, {7, 0x2}};
constexpr Code kEol = {12, 0x1};

// Codes gathered most significant bit first in a 64-bit word, written out 4 bytes at a time.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void put(Code code) {
        pending_ = pending_ << code.length | code.bits;
        count_ += code.length;
        if (count_ >= 32) {
            count_ -= 32;
            const auto word = static_cast<std::uint32_t>(pending_ >> count_);
            const std::uint8_t bytes[4] = {
                static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
            out_.insert(out_.end(), bytes, bytes + 4);
            pending_ &= (std::uint64_t{1} << count_) - 1;
        }
    }

    void putRun(std::uint32_t run, const Code* table) {
        while (run >= 2624) {
            put(table[63 + (2560 >> 6)]);
            run -= 2560;
        }
        if (run >= 64) {
            put(table[63 + (run >> 6)]);
            run &= 63;
        }
        put(table[run]);
    }

    // The bits still held, the last byte's unused low bits 0.
    void finish() {
        while (count_ >= 8) {
            count_ -= 8;
            out_.push_back(static_cast<std::uint8_t>(pending_ >> count_));
        }
        if (count_ > 0) {
            out_.push_back(static_cast<std::uint8_t>(pending_ << (8 - count_)));
        }
        count_ = 0;
        pending_ = 0;
    }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t pending_ = 0;
    int count_ = 0;
};

// One row with 8 bytes to spare behind it, so that a word is read wherever the row ends.
class Row {
public:
    explicit Row(std::size_t bytes) : bytes_(bytes + 8, 0) {}
    void fill(const std::uint8_t* row, std::size_t bytes) {
        std::memcpy(bytes_.data(), row, bytes);
    }
    void clear() { std::fill(bytes_.begin(), bytes_.end(), std::uint8_t{0}); }

    bool pixel(std::uint32_t x) const { return (bytes_[x >> 3] >> (7 - (x & 7)) & 1) != 0; }

    // The first position from `start` (below `end`) whose pixel is not `colour`; `end` when
    // there is none.
    std::uint32_t nextChange(std::uint32_t start, std::uint32_t end, bool colour) const {
        std::uint32_t at = start;
        while (at < end) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes_.data() + (at >> 3), sizeof word);
            word = __builtin_bswap64(word); // the first pixel in the top bit
            if (colour) {
                word = ~word;
            }
            const unsigned skipped = at & 7;
            word <<= skipped;
            const unsigned valid = 64 - skipped;
            if (word == 0) {
                at += valid;
                continue;
            }
            const auto zeros = static_cast<unsigned>(__builtin_clzll(word));
            if (zeros >= valid) {
                at += valid;
                continue;
            }
            at += zeros;
            return std::min(at, end);
        }
        return end;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

void encodeRow(const Row& row, const Row& reference, std::uint32_t width, BitWriter& bits) {
    // libtiff's Fax3Encode2DRow, step for step: positions from a0 (not after it), the colour of
    // a0 read where it stands, the first a0 at 0 taken as white.
    const auto changeFrom = [width](const Row& r, std::uint32_t start, bool colour) {
        return r.nextChange(start, width, colour);
    };
    const auto changeFromAny = [width](const Row& r, std::uint32_t start) {
        return start < width ? r.nextChange(start, width, r.pixel(start)) : width;
    };
    std::uint32_t a0 = 0;
    std::uint32_t a1 = row.pixel(0) ? 0 : changeFrom(row, 0, false);
    std::uint32_t b1 = reference.pixel(0) ? 0 : changeFrom(reference, 0, false);
    for (;;) {
        const std::uint32_t b2 = changeFromAny(reference, b1);
        if (b2 >= a1) {
            const std::int64_t d = static_cast<std::int64_t>(b1) - static_cast<std::int64_t>(a1);
            if (d < -3 || d > 3) {
                const std::uint32_t a2 = changeFromAny(row, a1);
                bits.put(kHorizontal);
                if (a0 + a1 == 0 || !row.pixel(a0)) {
                    bits.putRun(a1 - a0, kWhiteCodes);
                    bits.putRun(a2 - a1, kBlackCodes);
                } else {
                    bits.putRun(a1 - a0, kBlackCodes);
                    bits.putRun(a2 - a1, kWhiteCodes);
                }
                a0 = a2;
            } else {
                bits.put(kVertical[d + 3]);
                a0 = a1;
            }
        } else {
            bits.put(kPass);
            a0 = b2;
        }
        if (a0 >= width) {
            break;
        }
        const bool colour = row.pixel(a0);
        a1 = changeFrom(row, a0, colour);
        b1 = changeFrom(reference, a0, !colour);
        b1 = changeFrom(reference, b1, colour);
    }
}

} // namespace

bool encodeGroup4(const ImageFrame& frame, std::vector<std::uint8_t>& out) {
    out.clear();
    if (frame.empty() || frame.format() != PixelFormat::Bilevel) {
        return false;
    }
    try {
        const std::size_t rowBytes = frame.rowBytes();
        const auto width = static_cast<std::uint32_t>(frame.width());
        Row rows[2] = {Row(rowBytes), Row(rowBytes)};
        out.reserve(rowBytes * static_cast<std::size_t>(frame.height()) / 8 + 64);
        BitWriter bits(out);
        for (std::int32_t y = 0; y < frame.height(); ++y) {
            Row& row = rows[y & 1];
            const Row& reference = rows[(y + 1) & 1];
            row.fill(frame.row(y), rowBytes);
            encodeRow(row, reference, width, bits);
        }
        bits.put(kEol); // EOFB
        bits.put(kEol);
        bits.finish();
    } catch (...) {
        out.clear();
        return false;
    }
    return true;
}

} // namespace quillet
