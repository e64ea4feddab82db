// Windows bitmaps: BITMAPFILEHEADER + BITMAPINFOHEADER (or the V4/V5 headers), uncompressed
// 1, 4, 8, 24 and 32 bits, bottom-up or top-down. Written as 1 bit with a two-colour table,
// 8 bits with 256 greys, 24 bits BGR or 32 bits BGRA, bottom-up, resolution in pixels per metre.

#include "pipeline/codecs/BmpCodec.h"

#include "pipeline/codecs/CodecFile.h"
#include "pipeline/codecs/EncoderPool.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace quillet {

namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr double kMetresPerInch = 0.0254;
// Rows are written in blocks of about this size.
constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
// A block smaller than this is filled on the calling thread alone.
constexpr std::size_t kPoolMinimumBytes = std::size_t{256} << 10;

// Fields are little-endian and, behind a 14-byte file header, not aligned to four bytes, so they
// are put together byte by byte rather than through a cast pointer. Each byte is widened before
// its shift, because a promoted int would overflow when p[3] is 0x80 or more.
std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// A resolution of 0 reads as 96 dpi. Others are rounded to hundredths, since whole pixels per
// metre cannot hold most dpi values exactly: 300 dpi is stored as 11811, which gives 299.9994 and
// comes back as 300.
double dpiOf(std::uint32_t pixelsPerMetre) {
    return pixelsPerMetre == 0 ? 96.0 : std::round(pixelsPerMetre * kMetresPerInch * 100.0) / 100.0;
}
// Zero, negative and very large values are written as 0, which dpiOf reads back as 96. The upper
// bound also keeps the result inside 32 bits: 1e6 dpi gives 39370079.
std::uint32_t pixelsPerMetre(double dpi) {
    return dpi <= 0 || dpi > 1e6 ? 0
                                 : static_cast<std::uint32_t>(std::lround(dpi / kMetresPerInch));
}

struct Palette {
    std::array<std::array<std::uint8_t, 3>, 256> rgb{}; // red, green, blue
    std::size_t size = 0;
};

// An empty table counts as grey, so decode also tests the depth before it acts on the answer.
bool allGrey(const Palette& palette) {
    for (std::size_t i = 0; i < palette.size; ++i) {
        const auto& c = palette.rgb[i];
        if (c[0] != c[1] || c[1] != c[2]) {
            return false;
        }
    }
    return true;
}

// Keeps no state between calls, so one shared instance serves every caller. Decoding works on a
// file already in memory; encoding builds the headers in memory and then streams the rows through
// OutputFile.
class BmpCodec final : public ImageCodec {
public:
    bool recognises(std::span<const std::uint8_t> head) const override {
        return head.size() >= 2 && head[0] == 'B' && head[1] == 'M';
    }

    // Header, colour table and pixel extent are each checked against the buffer before the frame
    // is allocated, so the row loop can read the file without further bounds checks. The frame is
    // reset first, so an early failure does not leave the previous picture in it.
    ImageStatus decode(std::span<const std::uint8_t> bytes, std::int32_t index,
                       const DecodeLimits& limits, ImageFrame& frame,
                       std::string& error) const override {
        frame = ImageFrame();
        if (index != 0) {
            error = "a bitmap has one frame";
            return ImageStatus::InvalidParameter;
        }
        // With 54 bytes present, every fixed field read below lies inside the buffer.
        if (bytes.size() < kFileHeaderSize + kInfoHeaderSize || !recognises(bytes)) {
            error = "not a bitmap, or its header is cut short";
            return ImageStatus::UnknownImageFormat;
        }
        const std::uint8_t* file = bytes.data();
        const std::uint32_t dataOffset = get32(file + 10);
        const std::uint8_t* info = file + kFileHeaderSize;
        const std::uint32_t infoSize = get32(info);
        // The longer headers begin with the same 40 bytes, so the field offsets below hold for
        // every accepted size.
        if (infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 108 &&
            infoSize != 124) {
            error = "unsupported bitmap header size " + std::to_string(infoSize);
            return ImageStatus::UnknownImageFormat;
        }
        if (kFileHeaderSize + infoSize > bytes.size()) {
            error = "bitmap header is cut short";
            return ImageStatus::CorruptData;
        }
        const auto width = static_cast<std::int32_t>(get32(info + 4));
        const auto rawHeight = static_cast<std::int32_t>(get32(info + 8));
        const std::uint16_t planes = get16(info + 12);
        const std::uint16_t bits = get16(info + 14);
        const std::uint32_t compression = get32(info + 16);
        const std::uint32_t xPpm = get32(info + 24);
        const std::uint32_t yPpm = get32(info + 28);
        std::uint32_t colours = get32(info + 32);
        // INT32_MIN is refused because its negation, needed for a top-down height, does not fit in
        // 32 bits.
        if (planes != 1 || width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN) {
            error = "bitmap size or planes out of range";
            return ImageStatus::CorruptData;
        }
        const bool topDown = rawHeight < 0;
        const std::int32_t height = topDown ? -rawHeight : rawHeight;
        // BI_RGB, or BI_BITFIELDS with the masks of plain BGRA.
        bool fieldsOk = compression == 0;
        if (compression == 3 && bits == 32) {
            // Both branches point at byte 54 of the file: the masks are part of a header of 52
            // bytes or more, and follow a 40-byte one. In the second case nothing has yet shown
            // that they are present, hence the length test.
            const std::uint8_t* masks = infoSize >= 52 ? info + 40 : file + kFileHeaderSize + 40;
            if (masks + 12 <= file + bytes.size()) {
                // Only this layout is accepted because 32-bit pixels are copied unchanged, with
                // blue in the lowest byte. The alpha mask is not looked at.
                fieldsOk = get32(masks) == 0x00FF0000 && get32(masks + 4) == 0x0000FF00 &&
                           get32(masks + 8) == 0x000000FF;
            }
        }
        if (!fieldsOk || (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)) {
            error = "unsupported bitmap: " + std::to_string(bits) + " bits, compression " +
                    std::to_string(compression);
            return ImageStatus::NotImplemented;
        }

        Palette palette;
        if (bits <= 8) {
            const std::uint32_t most = 1u << bits;
            // A count of 0 stands for a full table. Capping larger counts at 2, 16 or 256 keeps
            // the loop below inside the 256 entries of Palette; the pixels are found through
            // dataOffset, so the cap does not move them.
            if (colours == 0 || colours > most) {
                colours = most;
            }
            std::size_t at =
                kFileHeaderSize + infoSize + (compression == 3 && infoSize == 40 ? 12 : 0);
            if (at + std::size_t{colours} * 4 > bytes.size()) {
                error = "bitmap colour table is cut short";
                return ImageStatus::CorruptData;
            }
            palette.size = colours;
            for (std::uint32_t i = 0; i < colours; ++i, at += 4) {
                // An entry is stored as blue, green, red and a fourth byte that is skipped.
                palette.rgb[i] = {file[at + 2], file[at + 1], file[at]};
            }
        }

        // Stored rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 +
        // 31) / 32 = 4 words, so 16 bytes. The width is widened first because width * bits can
        // exceed 32 bits.
        const std::size_t sourceStride = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
        // The first test keeps the subtraction from wrapping, and dividing by the height avoids a
        // product that could overflow. Passing both puts every row, its padding included, inside
        // the buffer.
        if (dataOffset > bytes.size() ||
            sourceStride > (bytes.size() - dataOffset) / static_cast<std::size_t>(height)) {
            error = "bitmap pixels extend past the end of the file";
            return ImageStatus::CorruptData;
        }

        // Two colours black and white stay bilevel; grey tables become grey; else colour.
        PixelFormat format = PixelFormat::Rgb24;
        bool zeroIsWhite = false;
        if (bits == 32) {
            format = PixelFormat::Argb32;
        } else if (bits == 1 && palette.size == 2 && allGrey(palette) &&
                   ((palette.rgb[0][0] == 0 && palette.rgb[1][0] == 255) ||
                    (palette.rgb[0][0] == 255 && palette.rgb[1][0] == 0))) {
            format = PixelFormat::Bilevel;
            // The bits are copied as they are, so a table with white first is carried by this flag
            // instead of by inverting the pixels.
            zeroIsWhite = palette.rgb[0][0] == 255;
        } else if (bits <= 8 && allGrey(palette)) {
            // One-bit files with other grey tables, such as 0 and 128, also come here and take a
            // byte per pixel.
            format = PixelFormat::Grey8;
        }
        if (const auto status = frame.allocate(width, height, format, limits);
            status != ImageStatus::Ok) {
            error = "bitmap too large or out of memory";
            return status;
        }
        frame.zeroIsWhite = zeroIsWhite;
        frame.xDpi = dpiOf(xPpm);
        frame.yDpi = dpiOf(yPpm);

        // y counts frame rows from the top. In a bottom-up file of 3 rows, y = 0 reads stored row
        // 2.
        for (std::int32_t y = 0; y < height; ++y) {
            const std::uint8_t* in =
                file + dataOffset +
                sourceStride * static_cast<std::size_t>(topDown ? y : height - 1 - y);
            std::uint8_t* out = frame.row(y);
            if (format == PixelFormat::Bilevel) {
                std::memcpy(out, in, frame.rowBytes());
                continue;
            }
            for (std::int32_t x = 0; x < width; ++x) {
                if (bits == 32) {
                    std::memcpy(out + 4 * x, in + 4 * x, 4);
                    continue;
                }
                if (bits == 24) {
                    out[3 * x] = in[3 * x + 2];
                    out[3 * x + 1] = in[3 * x + 1];
                    out[3 * x + 2] = in[3 * x];
                    continue;
                }
                std::size_t entry = 0;
                if (bits == 8) {
                    entry = in[x];
                } else if (bits == 4) {
                    // The left pixel of a pair is in the high four bits: byte 0x3A gives entry 3,
                    // then entry 10.
                    entry = (in[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
                } else {
                    // The leftmost pixel is in the highest bit: x = 10 is bit 5 of byte 1.
                    entry = (in[x / 8] >> (7 - x % 8)) & 1;
                }
                // An index past a short table takes the first colour. That entry exists, since a
                // count of 0 was replaced above.
                const auto& c = palette.rgb[entry < palette.size ? entry : 0];
                if (format == PixelFormat::Grey8) {
                    out[x] = c[0];
                } else {
                    std::memcpy(out + 3 * x, c.data(), 3);
                }
            }
        }
        return ImageStatus::Ok;
    }

    // Most refusals come before the file is opened, so they leave an existing file at `path`
    // untouched. Compression and quality parameters are accepted and have no effect.
    ImageStatus encode(const ImageFrame& frame, std::optional<EncoderParameter> parameter,
                       const std::string& path, std::string& error) const override {
        if (frame.empty()) {
            error = "no pixels to save";
            return ImageStatus::InvalidParameter;
        }
        if (parameter && parameter->kind == EncoderParameterKind::SaveFlag) {
            error = "a bitmap has no pages";
            return ImageStatus::NotImplemented;
        }
        const int bits = bitsPerPixel(frame.format());
        const std::size_t colours = bits == 1 ? 2 : bits == 8 ? 256 : 0;
        const std::size_t stride = ImageFrame::strideFor(frame.width(), frame.format());
        const std::size_t offset = kFileHeaderSize + kInfoHeaderSize + colours * 4;
        const std::size_t imageBytes = stride * static_cast<std::size_t>(frame.height());
        // The file size, pixel offset and image size are 32-bit fields in the headers.
        if (offset + imageBytes > UINT32_MAX) {
            error = "image too large for a bitmap";
            return ImageStatus::TooLarge;
        }

        // Zero filling supplies the fields not set below, among them compression (0, uncompressed)
        // and the fourth byte of each table entry.
        std::vector<std::uint8_t> header(offset, 0);
        header[0] = 'B';
        header[1] = 'M';
        put32(&header[2], static_cast<std::uint32_t>(offset + imageBytes));
        put32(&header[10], static_cast<std::uint32_t>(offset));
        std::uint8_t* info = &header[kFileHeaderSize];
        put32(info, kInfoHeaderSize);
        put32(info + 4, static_cast<std::uint32_t>(frame.width()));
        // A positive height declares the rows bottom-up, so the fill below must start with the
        // frame's last row.
        put32(info + 8, static_cast<std::uint32_t>(frame.height()));
        put16(info + 12, 1);
        put16(info + 14, static_cast<std::uint16_t>(bits));
        put32(info + 20, static_cast<std::uint32_t>(imageBytes));
        put32(info + 24, pixelsPerMetre(frame.xDpi));
        put32(info + 28, pixelsPerMetre(frame.yDpi));
        put32(info + 32, static_cast<std::uint32_t>(colours));
        std::uint8_t* table = info + kInfoHeaderSize;
        for (std::size_t i = 0; i < colours; ++i) {
            std::uint8_t grey = static_cast<std::uint8_t>(i);
            if (bits == 1) {
                // With zeroIsWhite set, entry 0 becomes 255 and entry 1 becomes 0; otherwise the
                // other way round. The pixel bits can then be written unchanged.
                grey = (i == 0) == frame.zeroIsWhite ? 255 : 0;
            }
            table[4 * i] = table[4 * i + 1] = table[4 * i + 2] = grey;
        }

        OutputFile out;
        if (const auto status = out.open(path, error); status != ImageStatus::Ok) {
            return status;
        }
        // The result can be ignored here: OutputFile remembers a failure, so the next write
        // returns false and commit reports it.
        out.write(header.data(), header.size());
        // The rows, bottom-up, in blocks of many rows: each block filled (colour rows on the
        // encoder pool, a few rows per part), then written with one call.
        const auto height = static_cast<std::size_t>(frame.height());
        // A stride of 7440 bytes gives 563 rows per block. The clamp keeps one row when a single
        // row exceeds the block size, and no more than the image has.
        const std::size_t blockRows = std::clamp<std::size_t>(kBlockBytes / stride, 1, height);
        std::vector<std::uint8_t> block;
        try {
            block.resize(blockRows * stride, 0); // the padding of every row stays 0
        } catch (...) {
            error = "out of memory for the bitmap's rows";
            return ImageStatus::OutOfMemory;
        }
        EncoderPool& pool = EncoderPool::shared();
        for (std::size_t done = 0; done < height; done += blockRows) {
            const std::size_t rows = std::min(blockRows, height - done);
            // Up to two parts per thread let a thread that finishes early take another; the row
            // count as a bound leaves no part empty.
            const std::size_t parts = std::min<std::size_t>(rows, pool.threadCount() * 2);
            const auto fill = [&](std::size_t part) {
                // The bounds of neighbouring parts meet exactly, so each row is filled once and
                // parts can run together without a lock: 10 rows in 4 parts split into 0-1, 2-4,
                // 5-6 and 7-9.
                for (std::size_t r = rows * part / parts; r < rows * (part + 1) / parts; ++r) {
                    const std::uint8_t* in =
                        frame.row(static_cast<std::int32_t>(height - 1 - (done + r)));
                    std::uint8_t* row = block.data() + r * stride;
                    if (frame.format() == PixelFormat::Rgb24) {
                        for (std::int32_t x = 0; x < frame.width(); ++x) {
                            row[3 * x] = in[3 * x + 2];
                            row[3 * x + 1] = in[3 * x + 1];
                            row[3 * x + 2] = in[3 * x];
                        }
                    } else {
                        std::memcpy(row, in, frame.rowBytes());
                    }
                }
            };
            // Rows copied as they are go faster than the pool wakes; colour rows are swapped.
            if (frame.format() == PixelFormat::Rgb24 && parts > 1 &&
                rows * stride >= kPoolMinimumBytes) {
                pool.run(parts, fill);
            } else {
                for (std::size_t part = 0; part < parts; ++part) {
                    fill(part);
                }
            }
            // Leaving the loop is enough on failure, as commit then sets the error and removes the
            // file.
            if (!out.write(block.data(), rows * stride)) {
                break;
            }
        }
        return out.commit(error);
    }
};

} // namespace

// Built on first use, so the codec table can be filled from it whatever the order in which statics
// are set up.
const ImageCodec& bmpCodec() {
    static const BmpCodec codec;
    return codec;
}

} // namespace quillet
