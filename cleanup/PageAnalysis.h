#pragma once

#include "pipeline/codecs/Thumbnail.h"

#include <cstdint>
#include <optional>

struct Pix;

namespace quillet {

// What is measured on the ink of a page (1 bpp, 1 is ink) at `dpi` dots per inch.

// A page is blank when, after the band along its edges (3 % of its width at the left and the
// right, 3 % of its height at the top and the bottom: scanner shadows, punch holes, the
// feeder's marks) and every speck (a connected piece of ink no more than 1/25 inch either way:
// dust, toner dots) are dropped, no ink is left in its body. Any character of text (the x of
// 8-point type is above 1/25 inch high) and any rule (a signature line) is a piece larger than a
// speck, so a page holding one line, one page number or one signature line is never blank,
// however little of its surface is ink; and specks do not add up into text, however many.
//
// A page that is not blank is *borderline* when what is left looks like noise rather than
// strokes: little ink (at most 0.2 % of the body) and every piece left a blot, solid enough to
// hold a square of 1/30 inch. Strokes of pens and of text up to large bold type are thinner than
// that, so a page whose pieces include a single stroke (a line of text, a page number, a
// signature line, a hair) is never borderline; what a borderline page holds is smudges and
// stains, or a word in marker or stamp strokes, and only reading it can tell them apart. Its
// `inkArea` is where that ink lies (with room around it, within the body), in the page's pixels.
struct InkArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
struct BlankMeasure {
    bool blank = false;
    bool borderline = false;
    std::int64_t inkLeft = 0; // ink pixels of the pieces left in the body
    int piecesLeft = 0;       // pieces larger than a speck in the body
    InkArea inkArea;          // of a borderline page only
};
BlankMeasure measureBlank(Pix& ink, int dpi);

// The first test of measureBlank made on a page's grey or bilevel rows as they are, stopping as
// soon as the body holds more ink than a blank page can: such a page (a page of text, nearly
// always) is settled after a part of its rows, without a copy for leptonica. Nothing for a
// page this does not settle (colour rows, or too little ink), which measureBlank then
// measures; what it settles, measureBlank would settle alike.
std::optional<BlankMeasure> surelyNotBlank(const PixelRows& rows);

// The skew of the page's lines of text, in degrees; turning the page by `degrees` (positive
// counter-clockwise, as leptonica's pixRotate takes it) straightens it. `found` only when the
// measure is confident and the angle is worth a turn (at least 0.1 degrees).
struct Skew {
    bool found = false;
    float degrees = 0;
    float confidence = 0;
};
Skew measureSkew(Pix& ink);

// How the page's text stands: `quarterTurns` clockwise quarter turns make it upright (0 when
// it is). `sure` only when the detection has a clear margin; a page without enough text is
// never sure.
struct Orientation {
    bool sure = false;
    int quarterTurns = 0;
    float upConfidence = 0;
    float leftConfidence = 0;
};
Orientation measureOrientation(Pix& ink, int dpi);

} // namespace quillet
