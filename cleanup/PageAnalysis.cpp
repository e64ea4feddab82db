#include "cleanup/PageAnalysis.h"

#include "cleanup/PagePixels.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace quillet {

namespace {

constexpr double kMarginBand = 0.03;    // of the page's width and height, along each edge
constexpr int kSpeckPerInch = 25;       // a speck is at most 1/25 inch either way
constexpr double kSureInkShare = 0.005; // more ink than this in the body is never blank
// What a borderline page holds at most, and how solid its pieces are. Measured on drawn A4 pages
// at 300 dpi (body 2332 x 3298 pixels): the strokes of leptonica's bitmap font are 2 to 4 pixels
// wide at size 10 and 7 to 8 at size 20, a signature rule 2, and none of their pieces holds a
// square of 9 or 10 pixels; of clusters of toner smudges (overlapping discs of 3 to 12 pixels
// radius) all but one piece in a hundred hold one (a thin one keeps its page, as a stroke
// would). A 1/30 inch square (10 pixels at 300 dpi) is thicker than a ballpoint's or a
// fineliner's line (0.3 to 0.5 mm) and than the stems of bold type up to about 18 points, so
// only blots, marker strokes and heavy stamps hold one. Pages of 4 to 18 smudges hold 1300 to
// 7800 ink pixels (0.017 to 0.10 % of the body), with a word stamped among them 8000 to 12000;
// one line of 10-point text holds 9700 (0.126 %) in 57 pieces, all strokes. 0.2 % of the body
// (15000 pixels there, some twenty smudges of 1/10 inch) bounds a page that is mostly paper;
// beyond it a page is kept as it is today, with no reading.
constexpr double kBorderlineInkShare = 0.002;
constexpr int kBlotCorePerInch = 30;
constexpr int kReadingRoomPerInch = 6; // around the ink a borderline page is read in
constexpr float kMinSkewDegrees = 0.1f;
constexpr float kMinSkewConfidence = 3.0f; // leptonica's own bound for a valid skew
// makeOrientDecision's bounds: the up-down confidence, and how far the winning direction must
// lead the other.
constexpr float kMinOrientConfidence = 8.0f;
constexpr float kMinOrientRatio = 2.5f;

struct BoxaDeleter {
    void operator()(Boxa* boxa) const { boxaDestroy(&boxa); }
};

// Whether the piece (its own ink only, in its box) holds a solid square of `side` pixels.
bool holdsSquare(Pix& piece, int side) {
    // The border keeps the erosion from taking the outside of the box for ink.
    const PixPtr bordered(pixAddBorder(&piece, side, 0));
    const PixPtr eroded(bordered ? pixErodeBrick(nullptr, bordered.get(), side, side) : nullptr);
    l_int32 empty = 1;
    return eroded && pixZero(eroded.get(), &empty) == 0 && empty == 0;
}

} // namespace

BlankMeasure measureBlank(Pix& ink, int dpi) {
    BlankMeasure measure;
    const int width = pixGetWidth(&ink);
    const int height = pixGetHeight(&ink);
    const int bandX = static_cast<int>(std::lround(width * kMarginBand));
    const int bandY = static_cast<int>(std::lround(height * kMarginBand));
    const PixPtr body(pixCopy(nullptr, &ink));
    if (!body || width <= 2 * bandX || height <= 2 * bandY) {
        return measure;
    }
    pixSetOrClearBorder(body.get(), bandX, bandX, bandY, bandY, PIX_CLR);

    l_int32 count = 0;
    pixCountPixels(body.get(), &count, nullptr);
    const double bodyArea = static_cast<double>(width - 2 * bandX) * (height - 2 * bandY);
    if (count > bodyArea * kSureInkShare) {
        measure.inkLeft = count;
        measure.piecesLeft = 1;
        return measure;
    }

    const int resolution = dpi > 0 ? dpi : 300;
    const int speck = std::max(2, resolution / kSpeckPerInch);
    const int blotCore = std::max(2, resolution / kBlotCorePerInch);
    const auto borderlineInk = static_cast<std::int64_t>(bodyArea * kBorderlineInkShare);
    bool allBlots = true;
    int left = width;
    int top = height;
    int right = 0;
    int bottom = 0;
    Pixa* pieces = nullptr;
    const std::unique_ptr<Boxa, BoxaDeleter> boxes(pixConnComp(body.get(), &pieces, 8));
    if (!boxes) {
        pixaDestroy(&pieces);
        return measure;
    }
    const int n = boxaGetCount(boxes.get());
    for (int i = 0; i < n; ++i) {
        l_int32 x = 0;
        l_int32 y = 0;
        l_int32 w = 0;
        l_int32 h = 0;
        boxaGetBoxGeometry(boxes.get(), i, &x, &y, &w, &h);
        if (w <= speck && h <= speck) {
            continue;
        }
        Pix* piece = pixaGetPix(pieces, i, L_CLONE);
        l_int32 pieceInk = 0;
        pixCountPixels(piece, &pieceInk, nullptr);
        measure.inkLeft += pieceInk;
        ++measure.piecesLeft;
        // Once a stroke is found, or the ink is too much, nothing is borderline any more.
        allBlots = allBlots && measure.inkLeft <= borderlineInk && holdsSquare(*piece, blotCore);
        pixDestroy(&piece);
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x + w);
        bottom = std::max(bottom, y + h);
    }
    pixaDestroy(&pieces);
    measure.blank = measure.piecesLeft == 0;
    measure.borderline = !measure.blank && allBlots;
    if (measure.borderline) {
        const int room = resolution / kReadingRoomPerInch;
        const int x0 = std::max(bandX, left - room);
        const int y0 = std::max(bandY, top - room);
        measure.inkArea = {x0, y0, std::min(width - bandX, right + room) - x0,
                           std::min(height - bandY, bottom + room) - y0};
    }
    return measure;
}

std::optional<BlankMeasure> surelyNotBlank(const PixelRows& rows) {
    if (rows.empty() ||
        (rows.format != PixelFormat::Grey8 && rows.format != PixelFormat::Bilevel)) {
        return std::nullopt;
    }
    const int width = rows.width;
    const int height = rows.height;
    const int bandX = static_cast<int>(std::lround(width * kMarginBand));
    const int bandY = static_cast<int>(std::lround(height * kMarginBand));
    if (width <= 2 * bandX || height <= 2 * bandY) {
        return std::nullopt;
    }
    const double bodyArea = static_cast<double>(width - 2 * bandX) * (height - 2 * bandY);
    const auto enough = static_cast<std::int64_t>(bodyArea * kSureInkShare);
    // A bilevel row's ink bits: 1 is black unless the rows have 0 as black.
    const std::uint8_t flip = rows.format == PixelFormat::Bilevel && !rows.zeroIsWhite ? 0xFF : 0;
    std::int64_t count = 0;
    for (int y = bandY; y < height - bandY; ++y) {
        const std::uint8_t* row = rows.row(y);
        if (rows.format == PixelFormat::Grey8) {
            int inRow = 0;
            for (int x = bandX; x < width - bandX; ++x) {
                inRow += row[x] < kInkLevel ? 1 : 0;
            }
            count += inRow;
        } else {
            for (int x = bandX; x < width - bandX;) {
                const std::uint8_t bits = static_cast<std::uint8_t>(row[x / 8] ^ flip);
                if (x % 8 == 0 && x + 8 <= width - bandX) {
                    count += std::popcount(bits);
                    x += 8;
                } else {
                    count += (bits >> (7 - x % 8)) & 1;
                    ++x;
                }
            }
        }
        if (count > enough) {
            BlankMeasure measure;
            measure.inkLeft = count;
            measure.piecesLeft = 1;
            return measure;
        }
    }
    return std::nullopt;
}

Skew measureSkew(Pix& ink) {
    Skew skew;
    l_float32 angle = 0;
    l_float32 confidence = 0;
    if (pixFindSkew(&ink, &angle, &confidence) != 0) {
        return skew;
    }
    skew.degrees = angle;
    skew.confidence = confidence;
    skew.found = confidence >= kMinSkewConfidence && std::fabs(angle) >= kMinSkewDegrees;
    return skew;
}

Orientation measureOrientation(Pix& ink, int dpi) {
    Orientation orientation;
    // The detection is made for about 150 dpi; a finer page is halved until it is no finer
    // than 200 dpi (faster too): a page at 300 dpi once, one at 600 dpi twice.
    PixPtr reduced;
    Pix* measured = &ink;
    for (int at = dpi; at > 200; at /= 2) {
        PixPtr halved(pixReduceRankBinary2(measured, 1, nullptr));
        if (!halved) {
            break;
        }
        reduced = std::move(halved);
        measured = reduced.get();
    }
    l_float32 up = 0;
    l_float32 left = 0;
    if (pixOrientDetect(measured, &up, &left, 0, 0) != 0) {
        return orientation;
    }
    orientation.upConfidence = up;
    orientation.leftConfidence = left;
    l_int32 decision = L_TEXT_ORIENT_UNKNOWN;
    makeOrientDecision(up, left, kMinOrientConfidence, kMinOrientRatio, &decision, 0);
    switch (decision) {
    case L_TEXT_ORIENT_UP:
        orientation.sure = true;
        break;
    case L_TEXT_ORIENT_LEFT: // the text's top points left: a clockwise quarter turn
        orientation.sure = true;
        orientation.quarterTurns = 1;
        break;
    case L_TEXT_ORIENT_DOWN:
        orientation.sure = true;
        orientation.quarterTurns = 2;
        break;
    case L_TEXT_ORIENT_RIGHT:
        orientation.sure = true;
        orientation.quarterTurns = 3;
        break;
    default:
        break;
    }
    return orientation;
}

} // namespace quillet
