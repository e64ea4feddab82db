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
constexpr float kMinSkewDegrees = 0.1f;
constexpr float kMinSkewConfidence = 3.0f; // leptonica's own bound for a valid skew
// makeOrientDecision's bounds: the up-down confidence, and how far the winning direction must
// lead the other.
constexpr float kMinOrientConfidence = 8.0f;
constexpr float kMinOrientRatio = 2.5f;

struct BoxaDeleter {
    void operator()(Boxa* boxa) const { boxaDestroy(&boxa); }
};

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

    const int speck = std::max(2, (dpi > 0 ? dpi : 300) / kSpeckPerInch);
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
        pixDestroy(&piece);
        measure.inkLeft += pieceInk;
        ++measure.piecesLeft;
    }
    pixaDestroy(&pieces);
    measure.blank = measure.piecesLeft == 0;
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
