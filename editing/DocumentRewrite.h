#pragma once

#include "records/ImageFrame.h"

#include <string>
#include <vector>

namespace quillet {

// One page of a rewritten document: the page of the old document it is (0 for the first) and
// how far it is turned, in quarter turns clockwise (0 to 3).
struct PageSource {
    int index = 0;
    int quarterTurns = 0;
};

// The kinds of written file an edit tells apart, by their first bytes.
enum class EditableKind { Unknown, Pdf, Tiff, Jpeg, OtherImage };
EditableKind editableKindOf(const std::string& path);

// Each of these writes a new file at `out` from the file at `from`, which stays untouched;
// false, with the reason in `error`, when it cannot (`out` may then hold a partial file, the
// caller removes it). None of them decodes a page it only copies.

// A PDF with the pages of `pages`, in that order: the page objects with their content and
// image streams as they are (the scanner's JPEG and Group 4 bytes), a turn as the page's
// /Rotate. Pages not named are left out with everything only they used.
bool rewritePdf(const std::string& from, const std::string& out,
                const std::vector<PageSource>& pages, std::string& error);

// A TIFF with the directories of `pages`, in that order: each copied with its tags and its
// strips as they are. A turned page is decoded, turned and coded again with the compression
// it had (Group 4, LZW or none: lossless); one in another compression is refused.
bool rewriteTiff(const std::string& from, const std::string& out,
                 const std::vector<PageSource>& pages, std::string& error);

// The JPEG turned by a quarter turn by libjpeg-turbo's lossless transform (the coefficients
// moved, never decoded, markers kept): the bytes of `jpegtran -copy all -trim -rotate 90`
// (or 270). Partial blocks at the edge that a lossless turn cannot move are trimmed, so the
// page may lose up to 15 pixels at one edge. `width` and `height` become the new size.
bool turnJpeg(const std::string& from, const std::string& out, bool clockwise, int& width,
              int& height, std::string& error);

// `frame` turned by `quarterTurns` clockwise quarter turns (0 to 3), in place: three are one
// counter-clockwise turn. False when there is no memory for a turned frame.
bool turnFrame(ImageFrame& frame, int quarterTurns);

// A BMP or GIF decoded, turned and coded again with the same codec (lossless for both).
bool turnImage(const std::string& from, const std::string& out, bool clockwise, std::string& error);

} // namespace quillet
