#include "twain/sources/virtual/PageSynthesis.h"

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <vector>

namespace quillet::virtualscanner {

namespace {

struct Colour {
    std::uint8_t r, g, b;
};

constexpr Colour kInk{0, 0, 0};
// Heading and logo have a luma of 42 and 73, both under the threshold of 128, so they turn black
// on bilevel pages.
constexpr Colour kHeading{20, 40, 110};
constexpr Colour kLogo{170, 30, 40};

// Drawing on a bilevel, grey or colour canvas: rows [top, top + count) of the page, one after
// the other in memory; whatever falls outside them is left out. A bilevel canvas takes what a
// grey one would have and the threshold 128 after (white from a luma of 128 up), straight into
// its bits.
class Canvas {
public:
    Canvas(PixelKind kind, std::uint32_t width, std::uint32_t height, std::uint32_t top,
           std::uint32_t count, std::uint8_t* rows)
        : kind_(kind), width_(width), height_(height), top_(top), bottom_(top + count), rows_(rows),
          bytesPerRow_(rowBytes(kind, width)) {}

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    // The rows the canvas holds.
    std::int64_t top() const { return top_; }
    std::int64_t bottom() const { return bottom_; }

    void fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Colour c) {
        x0 = std::max<std::int64_t>(x0, 0);
        y0 = std::max<std::int64_t>(y0, top_);
        x1 = std::min<std::int64_t>(x1, width());
        y1 = std::min<std::int64_t>(y1, bottom_);
        if (x0 >= x1 || y0 >= y1) {
            return;
        }
        if (kind_ == PixelKind::Bw) {
            // The bytes at the ends hold pixels outside the run: every row is drawn.
            for (std::int64_t y = y0; y < y1; ++y) {
                fillBits(rowAt(y), static_cast<std::size_t>(x0), static_cast<std::size_t>(x1),
                         luma(c) >= 128);
            }
            return;
        }
        // The first row is drawn, the others are copies of its run.
        std::uint8_t* first = rowAt(y0);
        std::size_t begin = static_cast<std::size_t>(x0);
        std::size_t end = static_cast<std::size_t>(x1);
        if (kind_ == PixelKind::Rgb) {
            for (std::int64_t x = x0; x < x1; ++x) {
                set(first, x, c);
            }
            begin *= 3;
            end *= 3;
        } else {
            std::fill(first + x0, first + x1, luma(c));
        }
        for (std::int64_t y = y0 + 1; y < y1; ++y) {
            std::copy(first + begin, first + end, rowAt(y) + begin);
        }
    }

    // One pixel of a grey or colour canvas, in one of its rows.
    void set(std::int64_t x, std::int64_t y, Colour c) { set(rowAt(y), x, c); }

    static std::uint8_t luma(Colour c) {
        return static_cast<std::uint8_t>((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u);
    }

private:
    std::uint8_t* rowAt(std::int64_t y) {
        return rows_ + static_cast<std::size_t>(y - top_) * bytesPerRow_;
    }

    void set(std::uint8_t* row, std::int64_t x, Colour c) {
        if (kind_ == PixelKind::Rgb) {
            std::uint8_t* p = row + 3 * static_cast<std::size_t>(x);
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        } else {
            row[x] = luma(c);
        }
    }

    // Pixels x0 up to x1 of a bilevel row white (bits set) or black.
    static void fillBits(std::uint8_t* row, std::size_t x0, std::size_t x1, bool white) {
        const auto put = [&](std::size_t byte, std::uint8_t mask) {
            row[byte] = static_cast<std::uint8_t>(white ? row[byte] | mask : row[byte] & ~mask);
        };
        const std::size_t firstByte = x0 / 8;
        const std::size_t lastByte = (x1 - 1) / 8;
        const auto from = static_cast<std::uint8_t>(0xffu >> (x0 % 8));           // x0 and right
        const auto upTo = static_cast<std::uint8_t>(0xffu << (7 - (x1 - 1) % 8)); // to x1 - 1
        if (firstByte == lastByte) {
            put(firstByte, static_cast<std::uint8_t>(from & upTo));
            return;
        }
        put(firstByte, from);
        std::fill(row + firstByte + 1, row + lastByte,
                  white ? std::uint8_t{0xff} : std::uint8_t{0});
        put(lastByte, upTo);
    }

    PixelKind kind_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t top_;
    std::uint32_t bottom_;
    std::uint8_t* rows_;
    std::size_t bytesPerRow_;
};

// A small linear congruential generator: the layout must not depend on the library's engines.
class Dice {
public:
    explicit Dice(std::uint32_t seed) : state_(seed * 2654435761u + 12345u) {}
    std::uint32_t next() {
        state_ = state_ * 1103515245u + 12345u;
        // Hands out 15 of the upper bits, 0 to 32767, because the low bits of such a generator
        // repeat after short cycles.
        return (state_ >> 16) & 0x7fff;
    }
    std::int64_t between(std::int64_t low, std::int64_t high) { // inclusive
        if (high <= low) {
            return low;
        }
        return low + static_cast<std::int64_t>(next()) % (high - low + 1);
    }

private:
    std::uint32_t state_;
};

// 3 x 5 digits, one row of 3 bits per line.
constexpr std::array<std::array<std::uint8_t, 5>, 10> kDigits{{
    {7, 5, 5, 5, 7},
    {2, 6, 2, 2, 7},
    {7, 1, 7, 4, 7},
    {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7},
    {7, 1, 1, 1, 1},
    {7, 5, 7, 5, 7},
    {7, 5, 7, 1, 7},
}};

// Draws the digits as blocks of cell by cell pixels around centreX. Each takes 3 cells plus 1 of
// gap, so 12 with a cell of 5 starts 2 * 20 / 2 = 20 pixels to the left.
void drawNumber(Canvas& canvas, std::uint32_t number, std::int64_t centreX, std::int64_t top,
                std::int64_t cell) {
    const std::string digits = std::to_string(number);
    const std::int64_t advance = 4 * cell;
    std::int64_t x = centreX - static_cast<std::int64_t>(digits.size()) * advance / 2;
    for (const char d : digits) {
        const auto& glyph = kDigits[static_cast<std::size_t>(d - '0')];
        for (std::int64_t row = 0; row < 5; ++row) {
            for (std::int64_t col = 0; col < 3; ++col) {
                // 4 >> col takes the bits from the left: a row value of 2 fills just the middle
                // cell.
                if (glyph[static_cast<std::size_t>(row)] & (4 >> col)) {
                    canvas.fill(x + col * cell, top + row * cell, x + (col + 1) * cell,
                                top + (row + 1) * cell, kInk);
                }
            }
        }
        x += advance;
    }
}

// One word: letters of varying height on a common base line.
std::int64_t drawWord(Canvas& canvas, Dice& dice, std::int64_t x, std::int64_t baseline,
                      std::int64_t xHeight, std::int64_t right, Colour c) {
    const std::int64_t letters = dice.between(2, 9);
    const std::int64_t letterWidth = std::max<std::int64_t>(1, xHeight * 6 / 10);
    const std::int64_t gap = std::max<std::int64_t>(1, xHeight / 6);
    // Letters that would cross right are left out, so a word may come out short or even empty, in
    // which case x returns unchanged.
    for (std::int64_t i = 0; i < letters && x + letterWidth <= right; ++i) {
        const std::int64_t kind = dice.between(0, 5);
        std::int64_t top = baseline - xHeight;
        std::int64_t bottom = baseline;
        if (kind == 0) {
            top = baseline - xHeight * 14 / 10; // ascender
        } else if (kind == 1) {
            bottom = baseline + xHeight * 4 / 10; // descender
        }
        canvas.fill(x, top, x + letterWidth, bottom, c);
        x += letterWidth + gap;
    }
    return x;
}

// Lays out the page from top to bottom: logo and heading, paragraphs until the footer, then the
// page number. At 300 dpi, xHeight is 21 and leading 50 pixels.
void drawText(Canvas& canvas, std::uint32_t dpi, std::uint32_t pageNumber) {
    Dice dice(pageNumber);
    const std::int64_t inch = dpi;
    const std::int64_t left = std::min<std::int64_t>(inch, canvas.width() / 8);
    const std::int64_t right = canvas.width() - left;
    std::int64_t y = std::min<std::int64_t>(inch * 8 / 10, canvas.height() / 10);
    const std::int64_t footer = canvas.height() - std::min<std::int64_t>(inch, canvas.height() / 8);
    // The lower bounds keep the loops below moving: even with a dpi of 0, xHeight is 2 and leading
    // 4.
    const std::int64_t xHeight = std::max<std::int64_t>(2, inch / 14);
    const std::int64_t leading = std::max<std::int64_t>(xHeight + 2, inch / 6);

    // The maker's mark and a heading in larger letters.
    const std::int64_t logo = std::max<std::int64_t>(2, inch / 3);
    canvas.fill(right - logo, y, right, y + logo, kLogo);
    std::int64_t x = left;
    const std::int64_t headingHeight = xHeight * 2;
    // Heading words start only in the left half of the text width. Adding headingHeight moves x on
    // even if drawWord found no room for a letter.
    while (x < right - logo * 2 && x < left + (right - left) / 2) {
        x = drawWord(canvas, dice, x, y + headingHeight * 3 / 2, headingHeight, right - logo * 2,
                     kHeading) +
            headingHeight;
    }
    // Heading letters reach at most 1.9 headingHeight below y, 1.5 to the base line and 0.4 for a
    // descender, so two heights clear them.
    y += std::max(logo, headingHeight * 2) + leading;

    while (y + leading < footer) {
        const std::int64_t lines = dice.between(3, 8);
        for (std::int64_t line = 0; line < lines && y + leading < footer; ++line) {
            const bool last = line + 1 == lines;
            const std::int64_t end = last ? left + (right - left) * dice.between(3, 8) / 10 : right;
            x = line == 0 ? left + xHeight * 3 : left;
            while (x < end - xHeight) {
                x = drawWord(canvas, dice, x, y + xHeight, xHeight, end, kInk) + xHeight;
            }
            y += leading;
        }
        y += leading;
    }
    drawNumber(canvas, pageNumber, canvas.width() / 2, footer + leading / 2,
               std::max<std::int64_t>(1, inch / 40));
}

Colour photoColour(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    const auto r = static_cast<std::uint8_t>(x * 255 / std::max<std::int64_t>(1, w - 1));
    const auto g = static_cast<std::uint8_t>(y * 255 / std::max<std::int64_t>(1, h - 1));
    const std::int64_t dx = x - w / 2;
    const std::int64_t dy = y - h / 2;
    const std::int64_t d2 = dx * dx + dy * dy;
    // A quarter of the squared diagonal is the squared distance from centre to corner, so blue
    // falls from 255 to 0 between them. On 100 by 100 pixels, the corner at 0, 0 has d2 = r2 =
    // 5000.
    const std::int64_t r2 = std::max<std::int64_t>(1, (w * w + h * h) / 4);
    const auto b = static_cast<std::uint8_t>(255 - std::min<std::int64_t>(255, d2 * 255 / r2));
    // Three discs: a dark, a light and a saturated one.
    const std::int64_t s = std::max<std::int64_t>(1, std::min(w, h) / 6);
    const std::int64_t discs[3][2] = {{w / 4, h / 4}, {3 * w / 4, h / 3}, {w / 2, 3 * h / 4}};
    const Colour fills[3] = {{30, 30, 30}, {240, 230, 200}, {200, 40, 160}};
    for (int i = 0; i < 3; ++i) {
        const std::int64_t ex = x - discs[i][0];
        const std::int64_t ey = y - discs[i][1];
        if (ex * ex + ey * ey <= s * s) {
            return fills[i];
        }
    }
    return {r, g, b};
}

void drawPhoto(Canvas& canvas) {
    for (std::int64_t y = canvas.top(); y < canvas.bottom(); ++y) {
        for (std::int64_t x = 0; x < canvas.width(); ++x) {
            canvas.set(x, y, photoColour(x, y, canvas.width(), canvas.height()));
        }
    }
}

// Holds 0 to 15 once each, which toBilevel turns into thresholds from 8 to 248 in steps of 16.
// Grey 0 stays black everywhere, 255 turns white everywhere, and 128 passes in 8 of the 16 cells.
constexpr std::uint8_t kBayer[4][4] = {
    {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// Rows of a bilevel page from rows [top, top + count) of the same page in grey, by the ordered
// matrix; the bilevel rows start all black.
void toBilevel(const std::uint8_t* grey, std::uint32_t width, std::uint32_t top,
               std::uint32_t count, std::uint8_t* bilevel) {
    const std::size_t bilevelRow = rowBytes(PixelKind::Bw, width);
    for (std::uint32_t r = 0; r < count; ++r) {
        const std::uint32_t y = top + r;
        const std::uint8_t* in = grey + std::size_t{r} * width;
        std::uint8_t* out = bilevel + std::size_t{r} * bilevelRow;
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned threshold = 8u + 16u * kBayer[y % 4][x % 4];
            if (in[x] >= threshold) {
                out[x / 8] = static_cast<std::uint8_t>(out[x / 8] | (0x80u >> (x % 8)));
            }
        }
    }
}

} // namespace

PageRows::PageRows(PagePattern pattern, PixelKind kind, std::uint32_t width, std::uint32_t height,
                   std::uint32_t dpi, std::uint32_t pageNumber)
    : pattern_(pattern), kind_(kind), width_(width), height_(height), dpi_(dpi),
      pageNumber_(pageNumber) {}

bool PageRows::draw(std::uint32_t first, std::uint32_t count, std::uint8_t* out) const {
    const std::size_t bytesPerRow = rowBytes(kind_, width_);
    // Text and blank pages are drawn in the kind asked for; a bilevel photograph is drawn grey
    // and dithered after.
    const bool dither = kind_ == PixelKind::Bw && pattern_ == PagePattern::Photo;
    std::vector<std::uint8_t> grey;
    std::uint8_t* rows = out;
    if (dither) {
        try {
            grey.assign(std::size_t{width_} * count, 255);
        } catch (const std::bad_alloc&) {
            return false;
        }
        rows = grey.data();
    } else {
        std::fill(out, out + bytesPerRow * count, std::uint8_t{255});
        if (kind_ == PixelKind::Bw && width_ % 8 != 0) {
            // The bits behind a row's last pixel stay 0, as the threshold leaves them.
            const auto kept = static_cast<std::uint8_t>(0xffu << (8 - width_ % 8));
            for (std::size_t end = bytesPerRow; end <= bytesPerRow * count; end += bytesPerRow) {
                out[end - 1] &= kept;
            }
        }
    }
    Canvas canvas(dither ? PixelKind::Gray : kind_, width_, height_, first, count, rows);
    switch (pattern_) {
    case PagePattern::Text:
        drawText(canvas, dpi_, pageNumber_);
        break;
    case PagePattern::Photo:
        drawPhoto(canvas);
        break;
    case PagePattern::Blank:
        break;
    }
    if (dither) {
        std::fill(out, out + bytesPerRow * count, std::uint8_t{0});
        toBilevel(grey.data(), width_, first, count, out);
    }
    return true;
}

std::optional<PageImage> synthesizePage(PagePattern pattern, PixelKind kind, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t dpi,
                                        std::uint32_t pageNumber) {
    auto page = blankPage(kind, width, height);
    if (!page || !PageRows(pattern, kind, width, height, dpi, pageNumber)
                      .draw(0, height, page->pixels.data())) {
        return std::nullopt;
    }
    return page;
}

} // namespace quillet::virtualscanner
