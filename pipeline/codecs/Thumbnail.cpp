/*
 * Reduces a page to a fixed square thumbnail by averaging the source pixels under each target
 * pixel. A file is read straight from its stored rows when uncompressedTiffRows accepts it and is
 * decoded first otherwise; both ways end as PixelRows in one makeThumbnail. That paints the
 * background, asks fitThumbnail where the page belongs, has scaleByAreaAverage bring it to that
 * size and blends the result in. The scaling runs in bands on the shared EncoderPool; they share
 * the source and the column edges read-only and keep separate sums.
 */
#include "pipeline/codecs/Thumbnail.h"

#include "pipeline/codecs/EncoderPool.h"
#include "pipeline/codecs/Image.h"
#include "pipeline/codecs/TiffCodec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

// The sample adders are also built for AVX2 and picked at load time by an ifunc resolver. A
// resolver runs before the sanitizer runtimes are set up (ThreadSanitizer crashes in it), so
// sanitized builds keep the one default version.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLET_AVX2_CLONES
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLET_AVX2_CLONES
#endif
#endif
#ifndef QUILLET_AVX2_CLONES
#define QUILLET_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace quillet {

namespace {

// Adds four, two or one rows of 8-bit samples to 16-bit column sums. Kept free of aliasing so that
// the compiler widens and adds a vector of samples at a time; built for AVX2 as well, chosen at
// load time where the processor has it.
QUILLET_AVX2_CLONES void addSamples(const std::uint8_t* __restrict a,
                                    const std::uint8_t* __restrict b,
                                    const std::uint8_t* __restrict c,
                                    const std::uint8_t* __restrict d,
                                    std::uint16_t* __restrict sums, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // The 16-bit sum fits because the caller clears it after at most 256 rows: 256 * 255 =
        // 65280, below 65535.
        sums[i] = static_cast<std::uint16_t>(sums[i] + a[i] + b[i] + c[i] + d[i]);
    }
}

// Takes a pair of rows left over from the groups of four.
QUILLET_AVX2_CLONES void addSamples(const std::uint8_t* __restrict a,
                                    const std::uint8_t* __restrict b,
                                    std::uint16_t* __restrict sums, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        sums[i] = static_cast<std::uint16_t>(sums[i] + a[i] + b[i]);
    }
}

// Takes the last row of an odd count.
QUILLET_AVX2_CLONES void addSamples(const std::uint8_t* __restrict a,
                                    std::uint16_t* __restrict sums, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        sums[i] = static_cast<std::uint16_t>(sums[i] + a[i]);
    }
}

// The number of set bits in every byte value, so that a row is counted eight pixels at a time.
struct BitCounts {
    std::array<std::uint8_t, 256> ofByte{};
    BitCounts() {
        for (std::size_t b = 0; b < 256; ++b) {
            // Adds the lowest bit and shifts until nothing is left: 11 (binary 1011) gives 1 + 1 +
            // 0 + 1 = 3.
            for (std::size_t v = b; v != 0; v >>= 1) {
                ofByte[b] = static_cast<std::uint8_t>(ofByte[b] + (v & 1));
            }
        }
    }
};

// Set bits of a bilevel row in columns [x0, x1), most significant bit first.
std::uint32_t countOnes(const std::uint8_t* row, std::size_t x0, std::size_t x1) {
    // Built once, on the first call; C++ makes that initialisation thread-safe, which matters
    // because several bands can arrive here together.
    static const BitCounts counts;
    const auto& table = counts.ofByte;
    const std::size_t first = x0 / 8;
    const std::size_t last = x1 / 8;
    // The masks cut off the columns outside the range in the first and last byte. For [3, 13),
    // head is 0x1F (columns 3 to 7) and tail is 0xF8 (columns 8 to 12), ten columns in all.
    const auto head = static_cast<std::uint8_t>(0xFFu >> (x0 % 8));
    const auto tail = static_cast<std::uint8_t>(~(0xFFu >> (x1 % 8)));
    // A range inside one byte needs both masks at once: [2, 5) gives 0x3F & 0xF8 = 0x38, three
    // columns.
    if (first == last) {
        return table[row[first] & head & tail];
    }
    std::uint32_t ones = table[row[first] & head];
    for (std::size_t b = first + 1; b < last; ++b) {
        ones += table[row[b]];
    }
    // When x1 falls on a byte border there is nothing left to count, and row[last] may already lie
    // past the end of the row, so it must not be read.
    if (x1 % 8 != 0) {
        ones += table[row[last] & tail];
    }
    return ones;
}

} // namespace

// Scales the longer side to kThumbnailSize and the other in proportion, rounded down, then centres
// it. A 300 x 400 page gets the full height, three quarters of the width and equal margins left
// and right, give or take a pixel. A very narrow page can round down to a side of 0, which
// makeThumbnail has to expect.
ThumbnailPlacement fitThumbnail(std::int32_t width, std::int32_t height) {
    ThumbnailPlacement place;
    if (width <= 0 || height <= 0) {
        return place;
    }
    // 64 bits, so that the product with kThumbnailSize cannot overflow before the division.
    const auto w = static_cast<std::int64_t>(width);
    const auto h = static_cast<std::int64_t>(height);
    if (width < height) {
        place.width = static_cast<std::int32_t>(w * kThumbnailSize / h);
        place.height = kThumbnailSize;
        place.left = (kThumbnailSize - place.width) / 2;
    } else {
        place.width = kThumbnailSize;
        place.height = static_cast<std::int32_t>(h * kThumbnailSize / w);
        place.top = (kThumbnailSize - place.height) / 2;
    }
    return place;
}

// Brings a decoded frame into the form that uncompressedTiffRows also fills, so that one scaler
// serves both sources.
PixelRows rowsOf(const ImageFrame& frame) {
    PixelRows rows;
    rows.pixels = frame.pixels();
    rows.stride = frame.stride();
    rows.width = frame.width();
    rows.height = frame.height();
    rows.format = frame.format();
    rows.zeroIsWhite = frame.zeroIsWhite;
    rows.xDpi = frame.xDpi;
    rows.yDpi = frame.yDpi;
    return rows;
}

ImageStatus scaleByAreaAverage(const ImageFrame& frame, std::int32_t width, std::int32_t height,
                               ImageFrame& scaled) {
    return scaleByAreaAverage(rowsOf(frame), width, height, scaled);
}

// Averages in two steps: the rows under a target row are added up column by column, then each
// target pixel adds up its columns and divides by the number of source pixels. The result is
// Argb32 whatever the source format.
ImageStatus scaleByAreaAverage(const PixelRows& frame, std::int32_t width, std::int32_t height,
                               ImageFrame& scaled) {
    if (frame.empty() || width < 1 || height < 1) {
        scaled = ImageFrame();
        return ImageStatus::InvalidParameter;
    }
    if (const auto status = scaled.allocate(width, height, PixelFormat::Argb32);
        status != ImageStatus::Ok) {
        return status;
    }
    // The resolution shrinks with the pixels, so the printed size stays the same: 2400 columns at
    // 300 dpi reduced to 240 become 30 dpi.
    scaled.xDpi = frame.xDpi * width / frame.width;
    scaled.yDpi = frame.yDpi * height / frame.height;

    const PixelFormat format = frame.format;
    const std::size_t channels = format == PixelFormat::Rgb24    ? 3
                                 : format == PixelFormat::Argb32 ? 4
                                                                 : 1;
    const std::size_t samples = static_cast<std::size_t>(frame.width) * channels;
    // Column bins: target column x covers source columns [edge[x], edge[x + 1]).
    std::vector<std::size_t> edge(static_cast<std::size_t>(width) + 1);
    // Neighbouring bins share an edge, so when reducing no column is skipped or counted twice: 10
    // columns into 4 give edges 0, 2, 5, 7, 10. Enlarging, edges repeat (2 into 4 give 0, 0, 1, 1,
    // 2) and the readers below widen an empty bin to one column.
    for (std::int32_t x = 0; x <= width; ++x) {
        edge[static_cast<std::size_t>(x)] =
            static_cast<std::size_t>(static_cast<std::int64_t>(x) * frame.width / width);
    }
    // 16-bit sums hold up to 257 rows of 255; flushed after an even number of rows.
    constexpr std::int32_t kRowsPerFlush = 256;
    const bool oneIsWhite = !frame.zeroIsWhite;

    const bool bilevel = format == PixelFormat::Bilevel;

    // Bands of target rows are reduced side by side on the encoder pool; each reads its own
    // source rows and writes its own target rows. A few bands per thread, so that a thread
    // that starts late on a busy machine holds up no one.
    const auto bands = static_cast<std::size_t>(std::min<std::int64_t>(
        height, 4 * static_cast<std::int64_t>(EncoderPool::shared().threadCount())));
    // Each band's sums, allocated here so that the bands themselves cannot fail.
    struct BandSums {
        // Column sums of the current run of rows, narrow so that more of them fit in one vector.
        std::vector<std::uint16_t> rowSums;
        // Column sums of the whole target row, to which each run is added.
        std::vector<std::uint32_t> sums;
        // Bilevel pages: set bits per target column.
        std::vector<std::uint32_t> binOnes;
    };
    std::vector<BandSums> bandSums;
    try {
        bandSums.resize(bands);
        for (BandSums& band : bandSums) {
            // A bilevel page uses only binOnes and the other formats only the two sums, so the
            // unused vectors stay empty.
            band.rowSums.resize(bilevel ? 0 : samples);
            band.sums.resize(bilevel ? 0 : samples);
            band.binOnes.resize(bilevel ? static_cast<std::size_t>(width) : 0);
        }
    } catch (const std::bad_alloc&) {
        scaled = ImageFrame();
        return ImageStatus::OutOfMemory;
    }
    const auto reduceBand = [&](std::size_t band) {
        std::vector<std::uint16_t>& rowSums = bandSums[band].rowSums;
        std::vector<std::uint32_t>& sums = bandSums[band].sums;
        std::vector<std::uint32_t>& binOnes = bandSums[band].binOnes;
        // The end of one band is computed like the start of the next, so the bands cover every
        // target row exactly once: 10 rows in 4 bands start at 0, 2, 5 and 7. There are never more
        // bands than rows, so none is empty.
        const auto firstRow = static_cast<std::int32_t>(static_cast<std::int64_t>(height) *
                                                        static_cast<std::int64_t>(band) /
                                                        static_cast<std::int64_t>(bands));
        const auto endRow = static_cast<std::int32_t>(static_cast<std::int64_t>(height) *
                                                      static_cast<std::int64_t>(band + 1) /
                                                      static_cast<std::int64_t>(bands));
        for (std::int32_t ty = firstRow; ty < endRow; ++ty) {
            const auto y0 =
                static_cast<std::int32_t>(static_cast<std::int64_t>(ty) * frame.height / height);
            // Enlarging, a bin is one source row (or column) wide.
            const auto y1 =
                std::max(y0 + 1, static_cast<std::int32_t>(static_cast<std::int64_t>(ty + 1) *
                                                           frame.height / height));
            if (bilevel) {
                // Bilevel rows are counted per bin with popcounts rather than summed per pixel.
                std::fill(binOnes.begin(), binOnes.end(), 0u);
                for (std::int32_t y = y0; y < y1; ++y) {
                    const std::uint8_t* in = frame.row(y);
                    for (std::int32_t tx = 0; tx < width; ++tx) {
                        const std::size_t x0 = edge[static_cast<std::size_t>(tx)];
                        const std::size_t x1 =
                            std::max(x0 + 1, edge[static_cast<std::size_t>(tx) + 1]);
                        binOnes[static_cast<std::size_t>(tx)] += countOnes(in, x0, x1);
                    }
                }
            } else {
                std::fill(sums.begin(), sums.end(), 0u);
                // No step in the loop header: the adders below advance y, and each pass handles
                // one run of at most kRowsPerFlush rows.
                for (std::int32_t y = y0; y < y1;) {
                    const std::int32_t end = std::min(y1, y + kRowsPerFlush);
                    std::fill(rowSums.begin(), rowSums.end(), std::uint16_t{0});
                    // Fours first, then pairs, then a single row: 7 rows go as 4 + 2 + 1.
                    for (; y + 3 < end; y += 4) {
                        addSamples(frame.row(y), frame.row(y + 1), frame.row(y + 2),
                                   frame.row(y + 3), rowSums.data(), samples);
                    }
                    for (; y + 1 < end; y += 2) {
                        addSamples(frame.row(y), frame.row(y + 1), rowSums.data(), samples);
                    }
                    if (y < end) {
                        addSamples(frame.row(y), rowSums.data(), samples);
                        ++y;
                    }
                    for (std::size_t i = 0; i < samples; ++i) {
                        sums[i] += rowSums[i];
                    }
                }
            }
            // A pixel is written as one 32-bit value with alpha in the top byte, which a
            // little-endian machine stores as B G R A.
            auto* out = reinterpret_cast<std::uint32_t*>(scaled.row(ty));
            const auto rows = static_cast<std::uint64_t>(y1 - y0);
            for (std::int32_t tx = 0; tx < width; ++tx) {
                const std::size_t x0 = edge[static_cast<std::size_t>(tx)];
                const std::size_t x1 = std::max(x0 + 1, edge[static_cast<std::size_t>(tx) + 1]);
                std::array<std::uint64_t, 4> total{};
                if (bilevel) {
                    total[0] = binOnes[static_cast<std::size_t>(tx)];
                }
                // Skipped for bilevel pages, whose total is already in binOnes.
                for (std::size_t x = x0; !bilevel && x < x1; ++x) {
                    for (std::size_t c = 0; c < channels; ++c) {
                        total[c] += sums[x * channels + c];
                    }
                }
                // At least 1, since both the row range and the column range were widened to one;
                // the divisions below rely on it.
                const std::uint64_t count = rows * (x1 - x0);
                auto mean = [&](std::size_t c) {
                    // Adding half the divisor rounds to nearest: a total of 7 over 4 pixels gives
                    // (7 + 2) / 4 = 2.
                    return static_cast<std::uint32_t>((total[c] + count / 2) / count);
                };
                std::uint32_t pixel = 0;
                if (format == PixelFormat::Bilevel) {
                    // The share of set bits on a scale of 0 to 255: 3 of 4 give (765 + 2) / 4 =
                    // 191. Where a set bit is black, the value is turned round to 64.
                    const auto white =
                        static_cast<std::uint32_t>((total[0] * 255 + count / 2) / count);
                    const std::uint32_t v = oneIsWhite ? white : 255 - white;
                    pixel = 0xFF000000u | v << 16 | v << 8 | v;
                } else if (format == PixelFormat::Grey8) {
                    const std::uint32_t v = mean(0);
                    pixel = 0xFF000000u | v << 16 | v << 8 | v;
                } else if (format == PixelFormat::Rgb24) {
                    pixel = 0xFF000000u | mean(0) << 16 | mean(1) << 8 | mean(2);
                } else { // bytes B G R A
                    pixel = mean(3) << 24 | mean(2) << 16 | mean(1) << 8 | mean(0);
                }
                out[tx] = pixel;
            }
        }
    };
    // The bands use this function's locals by reference, so every one of them must have finished
    // before it returns.
    EncoderPool::shared().run(bands, reduceBand);
    return ImageStatus::Ok;
}

ImageStatus makeThumbnail(const ImageFrame& page, ImageFrame& thumbnail) {
    return makeThumbnail(rowsOf(page), thumbnail);
}

// The direct path avoids a decoded copy of the page, but the rows may refer to `bytes`, which must
// stay valid until the thumbnail is made. If decoding fails, its status is returned and
// `thumbnail` is left as it was.
ImageStatus makeThumbnailOfFile(std::span<const std::uint8_t> bytes, ImageFrame& thumbnail) {
    PixelRows rows;
    if (uncompressedTiffRows(bytes, rows)) {
        return makeThumbnail(rows, thumbnail);
    }
    Image page;
    if (const auto status = Image::fromMemory(bytes, page); status != ImageStatus::Ok) {
        return status;
    }
    return makeThumbnail(page.frame(), thumbnail);
}

ImageStatus makeThumbnail(const PixelRows& page, ImageFrame& thumbnail) {
    if (const auto status = thumbnail.allocate(kThumbnailSize, kThumbnailSize, PixelFormat::Argb32);
        status != ImageStatus::Ok) {
        return status;
    }
    // The whole square is painted first: the margins keep this colour, and translucent pixels are
    // blended against it.
    for (std::int32_t y = 0; y < kThumbnailSize; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(thumbnail.row(y));
        std::fill(row, row + kThumbnailSize, kThumbnailBackground);
    }
    // An empty page is no error here; it gives a plain background. The scaler would refuse it with
    // InvalidParameter.
    if (page.empty()) {
        return ImageStatus::Ok;
    }
    const ThumbnailPlacement place = fitThumbnail(page.width, page.height);
    const std::int32_t w = place.width;
    const std::int32_t h = place.height;
    // A page so narrow or flat that one side rounded to 0 also ends as plain background.
    if (w < 1 || h < 1) {
        return ImageStatus::Ok;
    }
    ImageFrame scaled;
    if (const auto status = scaleByAreaAverage(page, w, h, scaled); status != ImageStatus::Ok) {
        // Clears the painted square, so that a failure does not pass for a blank page.
        thumbnail = ImageFrame();
        return status;
    }
    for (std::int32_t y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(thumbnail.row(place.top + y));
        const auto* in = reinterpret_cast<const std::uint32_t*>(scaled.row(y));
        for (std::int32_t x = 0; x < w; ++x) {
            const std::uint32_t p = in[x];
            const std::uint32_t alpha = p >> 24;
            // A shortcut with the same result: at alpha 255 the blend below would return each
            // colour unchanged.
            if (alpha == 255) {
                row[place.left + x] = p;
                continue;
            }
            // Blend over the grey, as drawing the page onto the cleared bitmap would.
            std::uint32_t blended = 0xFF000000u;
            // Runs over blue, green and red only; alpha is already set to opaque. The 127 rounds
            // to nearest: colour 200 at alpha 128 over a background of 100 would give (25600 +
            // 12700 + 127) / 255 = 150.
            for (int shift = 0; shift < 24; shift += 8) {
                const std::uint32_t c = p >> shift & 0xFF;
                const std::uint32_t g = kThumbnailBackground >> shift & 0xFF;
                blended |= ((c * alpha + g * (255 - alpha) + 127) / 255) << shift;
            }
            row[place.left + x] = blended;
        }
    }
    return ImageStatus::Ok;
}

} // namespace quillet
