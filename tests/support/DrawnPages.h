#pragma once

// Pages drawn with leptonica's own bitmap font for the clean-up's tests: A4 at 300 dpi, grey.

#include "records/PageJob.h"

#include <leptonica/allheaders.h>

#include <memory>
#include <string>

namespace quillet::test::drawn {

struct PixFree {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using Page = std::unique_ptr<Pix, PixFree>;

inline constexpr int kA4Width = 2480;
inline constexpr int kA4Height = 3508;

// Lines of a letter.
extern const char* const kText[6];

Page whitePage(int width = kA4Width, int height = kA4Height);
// `text` with its baseline at row `y`, in black, `size` points of the bitmap font.
void write(Pix* page, const std::string& text, int x, int y, int size = 10);
// A letter: a heading, a rule under it (rows 400 to 408, columns 300 to 2180) and 40 lines of
// text from row 660 on.
Page letter();
// Specks of dust (up to 7 pixels across) all over, a feeder's shadow along the left edge and
// a punch hole in the margin.
void addDust(Pix* page);
// Clusters of toner smudges (black discs of 8 to 12 pixels radius) in the page's body.
void addSmudges(Pix* page, unsigned seed = 31);
// `text` stamped in heavy strokes (the bitmap font at size 20, its strokes made some 12 pixels
// wide) with its baseline at row `y`.
void stamp(Pix* page, const std::string& text, int x, int y);

// The page as the transfer leaves it at 300 dpi: the page header and its rows, packed (at 1 bpp
// 0 is black). An empty page when the memory cannot be had.
PageJob pageJobOf(Pix* pix);

} // namespace quillet::test::drawn
