#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillet::virtualscanner {

// The three kinds of page the scanner delivers, numbered as TWPT_BW, TWPT_GRAY and TWPT_RGB.
enum class PixelKind : std::uint16_t { Bw = 0, Gray = 1, Rgb = 2 };

int bitsPerPixel(PixelKind kind);
int samplesPerPixel(PixelKind kind);

// Bytes of one row of `width` pixels, without padding: (width * bits + 7) / 8.
std::size_t rowBytes(PixelKind kind, std::uint32_t width);

// The largest page the scanner makes or reads: each side and the whole pixel area.
inline constexpr std::uint32_t kMaxPageSide = 65535;
inline constexpr std::size_t kMaxPageBytes = std::size_t{1} << 30;

// A page as the scanner's sensor delivers it: rows of rowBytes() one after the other, no
// padding. Bilevel rows pack 8 pixels a byte, the leftmost in the highest bit, 0 = black;
// grey is one byte a pixel, 0 = black; colour is R, G, B bytes.
struct PageImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelKind kind = PixelKind::Gray;
    std::vector<std::uint8_t> pixels;

    std::size_t bytesPerRow() const { return rowBytes(kind, width); }
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * bytesPerRow(); }
};

// True when a page of these sides fits the limits above.
bool pageSizeAllowed(PixelKind kind, std::uint32_t width, std::uint32_t height);

// A page of bytes `fill` (zero: black), or nullopt when the sides break the limits or memory
// runs out.
std::optional<PageImage> blankPage(PixelKind kind, std::uint32_t width, std::uint32_t height,
                                   std::uint8_t fill = 0);

// The same page in another pixel kind: grey from colour by the Rec. 601 luma weights, bilevel
// from grey or colour by the threshold 128 (darker is black), grey from bilevel as 0 and 255,
// colour by repeating grey. Nullopt when memory runs out.
std::optional<PageImage> convertPage(const PageImage& page, PixelKind kind);

} // namespace quillet::virtualscanner
