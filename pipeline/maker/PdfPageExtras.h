#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillet {

// One recognised word of a page: its box in pixels of the page image (origin at the top left,
// right and bottom exclusive) and its text in UTF-8. `lineEnd` marks the last word of a line.
struct PdfWord {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t right = 0;
    std::uint32_t bottom = 0;
    std::string text;
    bool lineEnd = false;
};

enum class PdfArchive { None = 0, A1b = 1, A2b = 2 };

// What a page may carry beyond its image. The default is a page of the image alone, written
// byte for byte as without extras.
struct PdfPageExtras {
    // Invisible text (render mode 3) laid over the image, each word stretched to its box, in
    // the glyphless TrueType font `fontFile`, embedded once per document. Without a readable
    // font file the page gets no text.
    std::vector<PdfWord> words;
    std::string fontFile;
    // A new document made with this level is a PDF/A-1b or PDF/A-2b file: document
    // information with XMP metadata to match, an output intent embedding the sRGB profile
    // `iccProfile` and a file identifier in every trailer. An appended page keeps whatever the
    // document is (its identifier and information go on into every new trailer).
    PdfArchive archive = PdfArchive::None;
    std::string iccProfile;
    // Clockwise quarter turns (0 to 3) a reader shows the page turned by (/Rotate), its image
    // embedded as it is: a page that came sideways or upside down is shown upright without
    // being coded again. The words' boxes are then in pixels of the page as shown (the image
    // turned), and the text layer is turned with it.
    int quarterTurns = 0;

    bool any() const { return !words.empty() || archive != PdfArchive::None || quarterTurns != 0; }
};

} // namespace quillet
