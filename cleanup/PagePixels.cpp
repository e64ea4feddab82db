#include "cleanup/PagePixels.h"

#include "records/PageHeader.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace quillet {

namespace {

constexpr std::uint8_t kCompressionNone = 0;
constexpr std::uint8_t kCompressionGroup4 = 5;
constexpr std::uint8_t kCompressionJpeg = 6;

// The bits of the last byte of a bilevel row that hold pixels.
std::uint8_t lastByteMask(std::int32_t width) {
    const int used = width % 8;
    return used == 0 ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(0xFF << (8 - used));
}

// Rows of pixels of `channels` bytes each (grey: 1; leptonica's colour words: 4), in the order
// they lie on the page.
struct Plane {
    std::uint8_t* data = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::size_t stride = 0;
    int channels = 1;

    std::uint8_t* row(std::int32_t y) const { return data + stride * static_cast<std::size_t>(y); }
};

constexpr int kWhite = 255;

// A shift split into whole pixels and the weights of the four pixels around it (from the one
// before the whole shift to the second after it): Catmull-Rom's cubic, which keeps the edges
// of type as sharp as they came. The weights are in 1/128 and sum to 128; the outer two are
// never positive and are kept as what is taken away, so that a pixel is worked out in 16 bits
// (the inner two at most 147/128 of 255 each: at most 37485).
constexpr int kWeightBits = 7;
constexpr int kOne = 1 << kWeightBits;
using Weight = std::uint16_t;
struct Shift {
    std::int32_t whole = 0;
    std::array<Weight, 4> weights{0, kOne, 0, 0}; // taken away, added, added, taken away
};
Shift shiftOf(double amount) {
    const double whole = std::floor(amount);
    const double t = amount - whole;
    const std::array<double, 4> exact{t * (1 - t) * (1 - t) / 2,
                                      (3 * t * t * t - 5 * t * t + 2) / 2,
                                      (-3 * t * t * t + 4 * t * t + t) / 2, t * t * (1 - t) / 2};
    Shift shift{static_cast<std::int32_t>(whole), {}};
    for (std::size_t i = 0; i < 4; ++i) {
        shift.weights[i] = static_cast<Weight>(std::lround(exact[i] * kOne));
    }
    // Rounded, they may miss kOne by one: the larger inner weight takes the difference.
    const int sum = shift.weights[1] + shift.weights[2] - shift.weights[0] - shift.weights[3];
    Weight& larger = shift.weights[t < 0.5 ? 1 : 2];
    larger = static_cast<Weight>(larger + kOne - sum);
    return shift;
}

inline std::uint8_t mix(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d,
                        Weight wa, Weight wb, Weight wc, Weight wd) {
    const auto added = static_cast<std::uint16_t>(b * wb + c * wc);
    const auto takenAway = static_cast<std::uint16_t>(a * wa + d * wd);
    std::uint16_t value = added > takenAway ? static_cast<std::uint16_t>(added - takenAway) : 0;
    value = static_cast<std::uint16_t>((value + kOne / 2) >> kWeightBits);
    return static_cast<std::uint8_t>(value > 255 ? 255 : value);
}

// out(x, y) = in(x + s(y), y + rowOffset) with s(y) = first + slope * y, white outside `in`.
void shearRows(const Plane& in, const Plane& out, std::int32_t rowOffset, double first,
               double slope) {
    const int c = in.channels;
    const std::size_t rowBytes = static_cast<std::size_t>(out.width) * c;
    for (std::int32_t y = 0; y < out.height; ++y) {
        std::uint8_t* to = out.row(y);
        std::memset(to + rowBytes, 0, out.stride - rowBytes);
        const std::int32_t from = y + rowOffset;
        if (from < 0 || from >= in.height) {
            std::memset(to, kWhite, rowBytes);
            continue;
        }
        const std::uint8_t* source = in.row(from);
        const Shift shift = shiftOf(first + slope * y);
        // Named copies: a lambda may not capture a structured binding in C++20 as clang 14
        // reads it.
        const Weight wa = shift.weights[0], wb = shift.weights[1], wc = shift.weights[2],
                     wd = shift.weights[3];
        const auto at = [&](std::int32_t x, int channel) {
            return x >= 0 && x < in.width ? source[static_cast<std::size_t>(x) * c + channel]
                                          : std::uint8_t{kWhite};
        };
        const auto edge = [&](std::int32_t left, std::int32_t right) {
            for (std::int32_t x = left; x < right; ++x) {
                const std::int32_t s = x + shift.whole;
                for (int channel = 0; channel < c; ++channel) {
                    to[static_cast<std::size_t>(x) * c + channel] =
                        mix(at(s - 1, channel), at(s, channel), at(s + 1, channel),
                            at(s + 2, channel), wa, wb, wc, wd);
                }
            }
        };
        // Where all four neighbours lie in the row, one set of weights for the whole run.
        const std::int32_t begin = std::clamp(1 - shift.whole, 0, out.width);
        const std::int32_t end = std::clamp(in.width - 2 - shift.whole, begin, out.width);
        edge(0, begin);
        if (end > begin) {
            const std::uint8_t* a = source + static_cast<std::size_t>(begin + shift.whole - 1) * c;
            const std::uint8_t* b = a + c;
            const std::uint8_t* cc = b + c;
            const std::uint8_t* d = cc + c;
            std::uint8_t* run = to + static_cast<std::size_t>(begin) * c;
            for (std::size_t i = 0, n = static_cast<std::size_t>(end - begin) * c; i < n; ++i) {
                run[i] = mix(a[i], b[i], cc[i], d[i], wa, wb, wc, wd);
            }
        }
        edge(end, out.width);
    }
}

// out(x, y) = in(x, y + t(x)) with t(x) = first + slope * x, white outside `in`; the same
// width. Columns with the same whole shift are taken as one run of each row.
void shearColumns(const Plane& in, const Plane& out, double first, double slope) {
    const int c = in.channels;
    struct Run {
        std::int32_t begin;
        std::int32_t end;
        std::int32_t whole;
    };
    std::vector<Run> runs;
    // The weights of each byte's column, one array for each of the four rows.
    std::array<std::vector<Weight>, 4> weights;
    for (auto& w : weights) {
        w.resize(static_cast<std::size_t>(out.width) * c);
    }
    for (std::int32_t x = 0; x < out.width; ++x) {
        const Shift shift = shiftOf(first + slope * x);
        if (runs.empty() || runs.back().whole != shift.whole) {
            runs.push_back({x, x + 1, shift.whole});
        } else {
            runs.back().end = x + 1;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            std::fill_n(weights[i].begin() + static_cast<std::ptrdiff_t>(x) * c, c,
                        shift.weights[i]);
        }
    }
    const std::vector<std::uint8_t> white(in.stride, kWhite);
    const auto rowOf = [&](std::int32_t y) {
        return y >= 0 && y < in.height ? in.row(y) : white.data();
    };
    const std::size_t rowBytes = static_cast<std::size_t>(out.width) * c;
    for (std::int32_t y = 0; y < out.height; ++y) {
        std::uint8_t* to = out.row(y);
        std::memset(to + rowBytes, 0, out.stride - rowBytes);
        for (const Run& run : runs) {
            const std::int32_t at = y + run.whole;
            const std::uint8_t* a = rowOf(at - 1);
            const std::uint8_t* b = rowOf(at);
            const std::uint8_t* cc = rowOf(at + 1);
            const std::uint8_t* d = rowOf(at + 2);
            const Weight* wa = weights[0].data();
            const Weight* wb = weights[1].data();
            const Weight* wc = weights[2].data();
            const Weight* wd = weights[3].data();
            for (std::size_t i = static_cast<std::size_t>(run.begin) * c,
                             last = static_cast<std::size_t>(run.end) * c;
                 i < last; ++i) {
                to[i] = mix(a[i], b[i], cc[i], d[i], wa[i], wb[i], wc[i], wd[i]);
            }
        }
    }
}

} // namespace

void PixDeleter::operator()(Pix* pix) const {
    pixDestroy(&pix);
}

std::size_t packedRowBytes(PixelFormat format, std::int32_t width) {
    return (static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel(format)) + 7) /
           8;
}

bool readPagePixels(const PageJob& page, std::span<const std::uint8_t> bytes, PagePixels& pixels) {
    if (page.width < 1 || page.height < 1 || bytes.empty()) {
        return false;
    }
    if (page.compression == kCompressionNone) {
        PixelRows& rows = pixels.rows;
        switch (page.bitsPerPixel) {
        case 1:
            rows.format = PixelFormat::Bilevel;
            break;
        case 8:
            rows.format = PixelFormat::Grey8;
            break;
        case 24:
            rows.format = PixelFormat::Rgb24;
            break;
        default:
            return false;
        }
        const std::size_t header = pageHeaderSize(page.bitsPerPixel);
        rows.stride = packedRowBytes(rows.format, page.width);
        if (bytes.size() < header + rows.stride * static_cast<std::size_t>(page.height)) {
            return false;
        }
        rows.pixels = bytes.data() + header;
        rows.width = page.width;
        rows.height = page.height;
        rows.zeroIsWhite = false; // the page header has black as zero
        return true;
    }
    if (page.compression != kCompressionGroup4 && page.compression != kCompressionJpeg) {
        return false;
    }
    if (Image::fromMemory(bytes, pixels.decoded) != ImageStatus::Ok) {
        return false;
    }
    const ImageFrame& frame = pixels.decoded.frame();
    if (frame.format() == PixelFormat::Argb32) {
        return false;
    }
    pixels.rows = rowsOf(frame);
    return true;
}

PixPtr pixOfRows(const PixelRows& rows) {
    const int depth = rows.format == PixelFormat::Bilevel ? 1
                      : rows.format == PixelFormat::Grey8 ? 8
                                                          : 32;
    PixPtr pix(pixCreateNoInit(rows.width, rows.height, depth));
    if (!pix) {
        return nullptr;
    }
    const std::size_t wordsPerLine = static_cast<std::size_t>(pixGetWpl(pix.get()));
    l_uint32* data = pixGetData(pix.get());
    const std::size_t rowBytes = packedRowBytes(rows.format, rows.width);
    for (std::int32_t y = 0; y < rows.height; ++y) {
        const std::uint8_t* in = rows.row(y);
        l_uint32* line = data + wordsPerLine * static_cast<std::size_t>(y);
        if (rows.format == PixelFormat::Rgb24) {
            for (std::int32_t x = 0; x < rows.width; ++x, in += 3) {
                line[x] =
                    (l_uint32{in[0]} << 24) | (l_uint32{in[1]} << 16) | (l_uint32{in[2]} << 8);
            }
            continue;
        }
        auto* out = reinterpret_cast<std::uint8_t*>(line);
        std::memcpy(out, in, rowBytes);
        std::memset(out + rowBytes, 0, wordsPerLine * 4 - rowBytes);
        if (rows.format == PixelFormat::Bilevel) {
            // Leptonica's 1 is black; the bits past the last pixel stay 0 (white).
            if (!rows.zeroIsWhite) {
                for (std::size_t i = 0; i < rowBytes; ++i) {
                    out[i] = static_cast<std::uint8_t>(~out[i]);
                }
            }
            out[rowBytes - 1] &= lastByteMask(rows.width);
        }
    }
    if (depth != 32) {
        pixEndianByteSwap(pix.get()); // leptonica keeps pixel 0 in the high byte of a word
    }
    return pix;
}

void rowsOfPix(const Pix& pix, std::uint8_t* out, std::size_t stride, PixelFormat format,
               bool zeroIsWhite) {
    Pix* source = const_cast<Pix*>(&pix);
    const std::int32_t width = pixGetWidth(source);
    const std::int32_t height = pixGetHeight(source);
    const std::size_t rowBytes = packedRowBytes(format, width);
    PixPtr swapped;
    if (format != PixelFormat::Rgb24) {
        swapped.reset(pixEndianByteSwapNew(source));
        source = swapped.get();
    }
    const std::size_t wordsPerLine = static_cast<std::size_t>(pixGetWpl(source));
    const l_uint32* data = pixGetData(source);
    for (std::int32_t y = 0; y < height; ++y) {
        const l_uint32* line = data + wordsPerLine * static_cast<std::size_t>(y);
        std::uint8_t* row = out + stride * static_cast<std::size_t>(y);
        if (format == PixelFormat::Rgb24) {
            for (std::int32_t x = 0; x < width; ++x, row += 3) {
                row[0] = static_cast<std::uint8_t>(line[x] >> 24);
                row[1] = static_cast<std::uint8_t>(line[x] >> 16);
                row[2] = static_cast<std::uint8_t>(line[x] >> 8);
            }
            continue;
        }
        std::memcpy(row, line, rowBytes);
        if (format == PixelFormat::Bilevel) {
            if (!zeroIsWhite) {
                for (std::size_t i = 0; i < rowBytes; ++i) {
                    row[i] = static_cast<std::uint8_t>(~row[i]);
                }
            }
            // Bits past the last pixel are 0, as the transfer leaves them.
            row[rowBytes - 1] &= lastByteMask(width);
        }
    }
}

PixPtr inkOf(const Pix& pix) {
    Pix* source = const_cast<Pix*>(&pix);
    switch (pixGetDepth(source)) {
    case 1:
        return PixPtr(pixCopy(nullptr, source));
    case 8:
        return PixPtr(pixThresholdToBinary(source, kInkLevel));
    case 32: {
        const PixPtr grey(pixConvertRGBToLuminance(source));
        return grey ? PixPtr(pixThresholdToBinary(grey.get(), kInkLevel)) : nullptr;
    }
    default:
        return nullptr;
    }
}

PixPtr inkOfRows(const PixelRows& rows) {
    constexpr std::int32_t kBandRows = 256;
    PixPtr ink(pixCreate(rows.width, rows.height, 1));
    for (std::int32_t top = 0; ink && top < rows.height; top += kBandRows) {
        PixelRows band = rows;
        band.pixels = rows.row(top);
        band.height = std::min(kBandRows, rows.height - top);
        const PixPtr pix = pixOfRows(band);
        const PixPtr bandInk = pix ? inkOf(*pix) : nullptr;
        if (!bandInk) {
            return nullptr;
        }
        pixRasterop(ink.get(), 0, top, rows.width, band.height, PIX_SRC, bandInk.get(), 0, 0);
    }
    return ink;
}

namespace {

// The geometry of a turn by three shears of a page of `width` x `height` (pixRotate's: see
// rotateByShears): the shear amounts and the margins of the two scratch planes.
struct ShearTurn {
    double a = 0;
    double b = 0;
    std::int32_t cx = 0;
    std::int32_t cy = 0;
    std::int32_t mx = 0;
    std::int32_t my = 0;
    std::int32_t wide = 0;
};

ShearTurn shearTurnOf(std::int32_t width, std::int32_t height, float radians) {
    // pixRotate takes the pixel at d from the centre (x right, y down) from M d, M = [[cos,
    // sin], [-sin, cos]] = X(a) Y(b) X(a): X(a) moves x by a y with a = tan(angle / 2), Y(b)
    // moves y by b x with b = -sin(angle). The passes run backwards from the source: the first
    // holds the source sheared by X, the second that sheared by Y, the third is the page. The
    // first two have margins for what the shears move beyond the page.
    ShearTurn turn;
    turn.a = std::tan(radians / 2.0);
    turn.b = -std::sin(static_cast<double>(radians));
    turn.cx = width / 2;
    turn.cy = height / 2;
    const auto margin = [](double amount) {
        return static_cast<std::int32_t>(std::ceil(amount)) + 2;
    };
    turn.mx = margin(std::fabs(turn.a) * std::max(turn.cy, height - turn.cy));
    turn.my = margin(std::fabs(turn.b) * (std::max(turn.cx, width - turn.cx) + turn.mx));
    turn.wide = width + 2 * turn.mx;
    return turn;
}

} // namespace

ShearScratch shearScratchFor(std::int32_t width, std::int32_t height, int channels, float radians) {
    const ShearTurn turn = shearTurnOf(width, height, radians);
    const std::size_t wideStride = static_cast<std::size_t>(turn.wide) * channels;
    return {wideStride * static_cast<std::size_t>(height + 2 * turn.my),
            wideStride * static_cast<std::size_t>(height)};
}

void rotateRowsByShears(const std::uint8_t* in, std::size_t inStride, std::uint8_t* out,
                        std::size_t outStride, std::int32_t width, std::int32_t height,
                        int channels, float radians, std::uint8_t* first, std::uint8_t* second) {
    const ShearTurn turn = shearTurnOf(width, height, radians);
    const std::size_t wideStride = static_cast<std::size_t>(turn.wide) * channels;
    const Plane source{const_cast<std::uint8_t*>(in), width, height, inStride, channels};
    const Plane xSheared{first, turn.wide, height + 2 * turn.my, wideStride, channels};
    const Plane ySheared{second, turn.wide, height, wideStride, channels};
    const Plane page{out, width, height, outStride, channels};
    shearRows(source, xSheared, -turn.my, -turn.mx + turn.a * (-turn.cy - turn.my), turn.a);
    shearColumns(xSheared, ySheared, turn.my + turn.b * (-turn.cx - turn.mx), turn.b);
    shearRows(ySheared, page, 0, turn.mx - turn.a * turn.cy, turn.a);
}

PixPtr rotateByShears(const Pix& pix, float radians) {
    Pix* source = const_cast<Pix*>(&pix);
    const int depth = pixGetDepth(source);
    if (depth != 8 && depth != 32) {
        return nullptr;
    }
    const std::int32_t width = pixGetWidth(source);
    const std::int32_t height = pixGetHeight(source);
    const int channels = depth / 8;

    PixPtr ordered; // 8 bpp: the bytes in the order of the pixels
    if (depth == 8) {
        ordered.reset(pixEndianByteSwapNew(source));
        if (!ordered) {
            return nullptr;
        }
        source = ordered.get();
    }
    PixPtr rotated(pixCreateNoInit(width, height, depth));
    if (!rotated) {
        return nullptr;
    }
    const ShearScratch scratch = shearScratchFor(width, height, channels, radians);
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    try {
        first.resize(scratch.firstBytes);
        second.resize(scratch.secondBytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const auto strideOf = [](Pix* p) { return static_cast<std::size_t>(pixGetWpl(p)) * 4; };
    rotateRowsByShears(reinterpret_cast<const std::uint8_t*>(pixGetData(source)), strideOf(source),
                       reinterpret_cast<std::uint8_t*>(pixGetData(rotated.get())),
                       strideOf(rotated.get()), width, height, channels, radians, first.data(),
                       second.data());
    if (depth == 8) {
        pixEndianByteSwap(rotated.get());
    }
    pixCopyResolution(rotated.get(), const_cast<Pix*>(&pix));
    return rotated;
}

} // namespace quillet
