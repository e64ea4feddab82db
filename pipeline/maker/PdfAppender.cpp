#include "pipeline/maker/PdfAppender.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <random>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace quillet {
namespace {

// The numbers of these two objects are also spelled out in literal text: "/Pages 2 0 R" in
// createDocument, "/Root 1 0 R" in parseXrefSection and "/Parent 2 0 R" in readPagesNode. Changing
// a constant means changing those as well.
constexpr std::uint32_t kCatalog = 1;
constexpr std::uint32_t kRootPages = 2;
// Pages per leaf. It bounds the leaf node that each append repeats; the 65th page opens a second
// leaf. readTail turns down a last leaf with more pages than this, so lowering the value would
// make some existing documents unappendable.
constexpr std::size_t kLeafCapacity = 64;
// Our last cross-reference section and trailer are a few hundred bytes (20 more per strip of
// the page); a page-tree node at most a few kilobytes. Anything larger is not ours.
constexpr std::size_t kMaxTail = 4 << 20;
constexpr std::size_t kMaxNode = 1 << 20;
// Cross-reference entries hold ten-digit offsets.
constexpr std::uint64_t kMaxFile = 10'000'000'000ull;

// --- Writing ------------------------------------------------------------------------------

void put(std::string& out, std::uint64_t number) {
    // The longest 64-bit number has 20 digits, so the conversion cannot run out of room.
    char text[24];
    auto end = std::to_chars(text, text + sizeof text, number).ptr;
    out.append(text, end);
}

// A PDF real with at most four decimals, whatever the process's locale says.
void putReal(std::string& out, double value) {
    char text[48];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 4);
    std::string_view written(text, static_cast<std::size_t>(result.ptr - text));
    // Zeros are trimmed only behind a decimal point: 595.2000 becomes 595.2, and 612.0000 loses
    // its zeros and then the point to become 612.
    if (written.find('.') != std::string_view::npos) {
        while (written.back() == '0')
            written.remove_suffix(1);
        if (written.back() == '.')
            written.remove_suffix(1);
    }
    out.append(written);
}

// Fills up with zeros on the left, so 1234 in ten digits is 0000001234. A number that is already
// longer is written whole; the min keeps the unsigned subtraction from wrapping.
void putPadded(std::string& out, std::uint64_t number, std::size_t digits) {
    std::string text;
    put(text, number);
    out.append(digits - std::min(digits, text.size()), '0');
    out.append(text);
}

void putReference(std::string& out, std::uint32_t object) {
    put(out, object);
    out += " 0 R";
}

void putKids(std::string& out, const std::vector<std::uint32_t>& kids) {
    out += "/Kids [";
    for (std::size_t i = 0; i < kids.size(); ++i) {
        if (i > 0)
            out += ' ';
        putReference(out, kids[i]);
    }
    out += ']';
}

// The bytes of one update (or of a whole new file) and where each object in it starts.
class Update {
public:
    // The base is the file offset at which the text will be written: 0 for a new file, the old
    // file size for an update. Every recorded offset is the base plus the position in the text, so
    // the text must land exactly there.
    explicit Update(std::uint64_t base) : base_(base) {}

    std::string& text() { return text_; }
    void beginObject(std::uint32_t object) {
        // Recorded before the object number is written, since a cross-reference offset must point
        // at the first digit of "N 0 obj".
        offsets_[object] = base_ + text_.size();
        put(text_, object);
        text_ += " 0 obj\n";
    }
    void endObject() { text_ += "endobj\n"; }
    // The caller passes a dictionary that is still open; the length and the closing brackets are
    // added here. The length counts the data alone, not the line break before "endstream".
    void putStream(std::string_view dictionaryStart, const std::uint8_t* data, std::size_t size) {
        text_ += dictionaryStart;
        text_ += " /Length ";
        put(text_, size);
        text_ += " >>\nstream\n";
        text_.append(reinterpret_cast<const char*>(data), size);
        text_ += "\nendstream\n";
    }

    // The cross-reference section, in subsections of consecutive objects, and the trailer.
    void finish(std::uint32_t size, std::uint64_t previousXref, bool hasPrevious,
                std::string_view trailerEntries = {}) {
        const std::uint64_t xref = base_ + text_.size();
        text_ += "xref\n0 1\n0000000000 65535 f\r\n";
        for (auto run = offsets_.begin(); run != offsets_.end();) {
            auto end = run;
            std::uint32_t count = 0;
            while (end != offsets_.end() && end->first == run->first + count) {
                ++end;
                ++count;
            }
            put(text_, run->first);
            text_ += ' ';
            put(text_, count);
            text_ += '\n';
            for (; run != end; ++run) {
                putPadded(text_, run->second, 10);
                text_ += " 00000 n\r\n";
            }
        }
        text_ += "trailer\n<< /Size ";
        put(text_, size);
        text_ += " /Root ";
        putReference(text_, kCatalog);
        text_ += trailerEntries;
        if (hasPrevious) {
            text_ += " /Prev ";
            put(text_, previousXref);
        }
        text_ += " >>\nstartxref\n";
        put(text_, xref);
        text_ += "\n%%EOF\n";
    }

private:
    std::uint64_t base_;
    std::string text_;
    // Ordered by object number, which finish relies on to form its runs.
    std::map<std::uint32_t, std::uint64_t> offsets_;
};

// The root names the document's text font, when it has one, as resources that no page
// inherits (every page has its own): the record from which later updates take the font.
void putPagesNode(Update& update, std::uint32_t object, bool isLeaf,
                  const std::vector<std::uint32_t>& kids, std::uint64_t count,
                  std::uint32_t font = 0) {
    update.beginObject(object);
    auto& out = update.text();
    out += "<< /Type /Pages ";
    if (isLeaf) {
        out += "/Parent ";
        putReference(out, kRootPages);
        out += ' ';
    } else if (font != 0) {
        out += "/Resources << /Font << /Fq ";
        putReference(out, font);
        out += " >> >> ";
    }
    putKids(out, kids);
    out += " /Count ";
    put(out, count);
    out += " >>\n";
    update.endObject();
}

// --- The text layer -----------------------------------------------------------------------

// The glyphless font has one glyph, half an em wide, for every code; text drawn in it is
// stretched word by word to the boxes the words have in the image.
constexpr double kGlyphWidth = 0.5;
constexpr std::uint32_t kFontObjects = 6;

// The UTF-16 code units of UTF-8 text (the codes of the font's Identity-H encoding, which its
// ToUnicode map takes back to the same text); a byte that does not belong gives U+FFFD.
std::vector<std::uint16_t> utf16Of(std::string_view text) {
    std::vector<std::uint16_t> units;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80       ? 1
                                   : lead >> 5 == 6  ? 2
                                   : lead >> 4 == 14 ? 3
                                   : lead >> 3 == 30 ? 4
                                                     : 0;
        char32_t code = length == 1   ? lead
                        : length == 2 ? lead & 0x1F
                        : length == 3 ? lead & 0x0F
                                      : lead & 0x07;
        bool valid = length > 0 && at + length <= text.size();
        for (std::size_t i = 1; valid && i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            valid = next >> 6 == 2;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            code = 0xFFFD;
            at += 1;
        } else {
            at += length;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(code));
        }
    }
    return units;
}

void putHexUnits(std::string& out, const std::vector<std::uint16_t>& units) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '<';
    for (const std::uint16_t unit : units) {
        for (int shift = 12; shift >= 0; shift -= 4) {
            out += kHex[(unit >> shift) & 0xF];
        }
    }
    out += '>';
}

// The words as invisible text: each placed with its baseline on the bottom of its box, as
// high as the box and stretched to its width, a space after every word that does not end a
// line, so that a reader copying or searching the page gets the words apart and in order.
//
// The boxes are in pixels of the image turned by `quarterTurns` clockwise quarter turns, the
// page as a reader shows it with its /Rotate; the text is then drawn through the matrix that
// takes that page's space to the page's own, so that it lies over the turned image.
void putTextLayer(std::string& out, const PdfPageImage& image, const std::vector<PdfWord>& words,
                  int quarterTurns) {
    const bool sideways = quarterTurns % 2 == 1;
    const std::uint32_t shownWidth = sideways ? image.height : image.width;
    const std::uint32_t shownHeight = sideways ? image.width : image.height;
    const double xResolution = sideways ? image.yResolution : image.xResolution;
    const double yResolution = sideways ? image.xResolution : image.yResolution;
    const double xScale = 72.0 / xResolution, yScale = 72.0 / yResolution;
    if (quarterTurns != 0) {
        const double width = image.width * 72.0 / image.xResolution;
        const double height = image.height * 72.0 / image.yResolution;
        // /Rotate 90 shows the page's (x, y) at (y, width - x) of the page as shown, 180 at
        // (width - x, height - y), 270 at (height - y, x).
        const std::array<double, 6> matrix =
            quarterTurns == 1   ? std::array{0.0, 1.0, -1.0, 0.0, width, 0.0}
            : quarterTurns == 2 ? std::array{-1.0, 0.0, 0.0, -1.0, width, height}
                                : std::array{0.0, -1.0, 1.0, 0.0, 0.0, height};
        out += "q";
        for (const double value : matrix) {
            out += ' ';
            putReal(out, value);
        }
        out += " cm\n";
    }
    const std::vector<std::uint16_t> space{0x20};
    out += "BT 3 Tr\n";
    for (const PdfWord& word : words) {
        const std::vector<std::uint16_t> units = utf16Of(word.text);
        if (units.empty() || word.right <= word.left || word.bottom <= word.top ||
            word.right > shownWidth || word.bottom > shownHeight) {
            continue;
        }
        const double size = (word.bottom - word.top) * yScale;
        const double width = (word.right - word.left) * xScale;
        out += "/Fq ";
        putReal(out, size);
        out += " Tf ";
        putReal(out, 100.0 * width / (static_cast<double>(units.size()) * kGlyphWidth * size));
        out += " Tz 1 0 0 1 ";
        putReal(out, word.left * xScale);
        out += ' ';
        putReal(out, (shownHeight - word.bottom) * yScale);
        out += " Tm ";
        putHexUnits(out, units);
        out += " Tj";
        if (!word.lineEnd) {
            out += ' ';
            putHexUnits(out, space);
            out += " Tj";
        }
        out += '\n';
    }
    out += "ET\n";
    if (quarterTurns != 0) {
        out += "Q\n";
    }
}

// Read a block at a time: GCC 12 at -O3 takes the streambuf of an istreambuf_iterator for one
// that may be null (-Wnull-dereference), which it never is.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string out;
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        out.append(block, static_cast<std::size_t>(in.gcount()));
    }
    return out;
}

// Every code of the font drawn with its one glyph: 65536 big-endian glyph numbers 1,
// compressed.
const std::string& glyphMap() {
    static const std::string compressed = [] {
        std::string map(65536 * 2, '\0');
        for (std::size_t code = 0; code < 65536; ++code) {
            map[code * 2 + 1] = 1;
        }
        uLongf length = compressBound(static_cast<uLong>(map.size()));
        std::string out(length, '\0');
        if (compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                      reinterpret_cast<const Bytef*>(map.data()), static_cast<uLong>(map.size()),
                      Z_BEST_COMPRESSION) != Z_OK) {
            return std::string();
        }
        out.resize(length);
        return out;
    }();
    return compressed;
}

// One piece of a dictionary: its text, then a reference to `object` unless that is 0.
struct DictionaryPiece {
    std::string_view text;
    std::uint32_t object = 0;
};

// Object `number`: the dictionary of `pieces`, closed.
void putDictionary(Update& update, std::uint32_t number,
                   std::initializer_list<DictionaryPiece> pieces) {
    auto& out = update.text();
    update.beginObject(number);
    for (const DictionaryPiece& piece : pieces) {
        out += piece.text;
        if (piece.object != 0) {
            putReference(out, piece.object);
        }
    }
    out += " >>\n";
    update.endObject();
}

// Object `number`: a stream of `data` whose dictionary starts as `dictionaryStart`.
void putStreamObject(Update& update, std::uint32_t number, std::string_view dictionaryStart,
                     std::string_view data) {
    update.beginObject(number);
    update.putStream(dictionaryStart, reinterpret_cast<const std::uint8_t*>(data.data()),
                     data.size());
    update.endObject();
}

// The glyphless font as objects first .. first + 5: the composite font, its descendant, the
// descriptor, the font program, the map of codes to the glyph and the ToUnicode map.
void putFont(Update& update, std::uint32_t first, const std::string& program) {
    const std::uint32_t descendant = first + 1, descriptor = first + 2, file = first + 3,
                        map = first + 4, toUnicode = first + 5;
    putDictionary(update, first,
                  {{"<< /Type /Font /Subtype /Type0 /BaseFont /GlyphLessFont /Encoding /Identity-H"
                    " /DescendantFonts [",
                    descendant},
                   {"] /ToUnicode ", toUnicode}});
    putDictionary(update, descendant,
                  {{"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /GlyphLessFont"
                    " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>"
                    " /FontDescriptor ",
                    descriptor},
                   {" /CIDToGIDMap ", map},
                   {" /DW 500"}});
    putDictionary(update, descriptor,
                  {{"<< /Type /FontDescriptor /FontName /GlyphLessFont /Flags 5"
                    " /FontBBox [0 0 500 1000] /ItalicAngle 0 /Ascent 1000 /Descent -1"
                    " /CapHeight 1000 /StemV 80 /FontFile2 ",
                    file}});
    std::string dictionary = "<< /Length1 ";
    put(dictionary, program.size());
    putStreamObject(update, file, dictionary, program);
    putStreamObject(update, map, "<< /Filter /FlateDecode", glyphMap());
    putStreamObject(update, toUnicode, "<<",
                    "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                    "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                    "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
                    "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n"
                    "1 beginbfrange\n<0000> <FFFF> <0000>\nendbfrange\n"
                    "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n");
}

// --- PDF/A --------------------------------------------------------------------------------

constexpr std::uint32_t kArchiveObjects = 3; // information, metadata, output profile

std::string randomHex(std::size_t bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto byte = static_cast<unsigned>(device()) & 0xFF;
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    return out;
}

// " /Info n 0 R /ID [<first> <second>]" of every trailer of an archival document.
std::string archiveTrailer(std::uint32_t info, const std::string& firstId) {
    std::string out = " /Info ";
    putReference(out, info);
    out += " /ID [<" + firstId + "> <" + randomHex(16) + ">]";
    return out;
}

// The document information, its XMP metadata and the sRGB output profile as objects first ..
// first + 2, dated now.
void putArchiveObjects(Update& update, std::uint32_t first, PdfArchive archive,
                       const std::string& profile) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char pdfDate[32], xmpDate[32];
    std::strftime(pdfDate, sizeof pdfDate, "D:%Y%m%d%H%M%S+00'00'", &utc);
    std::strftime(xmpDate, sizeof xmpDate, "%Y-%m-%dT%H:%M:%S+00:00", &utc);

    auto& out = update.text();
    update.beginObject(first);
    out += "<< /Producer (Quillet) /Creator (Quillet) /CreationDate (";
    out += pdfDate;
    out += ") >>\n";
    update.endObject();

    std::string xmp = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
                      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                      "<rdf:Description rdf:about=\"\""
                      " xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\""
                      " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
                      " xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">\n"
                      "<pdf:Producer>Quillet</pdf:Producer>\n"
                      "<xmp:CreatorTool>Quillet</xmp:CreatorTool>\n"
                      "<xmp:CreateDate>";
    xmp += xmpDate;
    xmp += "</xmp:CreateDate>\n<pdfaid:part>";
    xmp += archive == PdfArchive::A1b ? "1" : "2";
    xmp += "</pdfaid:part>\n<pdfaid:conformance>B</pdfaid:conformance>\n"
           "</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
    putStreamObject(update, first + 1, "<< /Type /Metadata /Subtype /XML", xmp);
    putStreamObject(update, first + 2, "<< /N 3", profile);
}

// Writes the page, its content stream and one image per band as objects first, first + 1,
// first + 2, ...; answers the next free object number. With a `font`, the words are drawn as
// invisible text over the image. A page with `quarterTurns` is shown turned by them (/Rotate).
std::uint32_t putPage(Update& update, std::uint32_t first, std::uint32_t parent,
                      const PdfPageImage& image, std::uint32_t font = 0,
                      const std::vector<PdfWord>& words = {}, int quarterTurns = 0) {
    const bool hasText = font != 0 && !words.empty();
    const std::uint32_t page = first, content = first + 1, firstImage = first + 2;
    const double width = image.width * 72.0 / image.xResolution;
    const double height = image.height * 72.0 / image.yResolution;

    update.beginObject(page);
    auto& out = update.text();
    out += "<< /Type /Page /Parent ";
    putReference(out, parent);
    out += " /MediaBox [0 0 ";
    putReal(out, width);
    out += ' ';
    putReal(out, height);
    out += ']';
    if (quarterTurns != 0) {
        out += " /Rotate ";
        put(out, static_cast<std::uint64_t>(quarterTurns) * 90);
    }
    out += " /Resources << /XObject <<";
    for (std::size_t band = 0; band < image.bands.size(); ++band) {
        out += " /Im";
        put(out, band);
        out += ' ';
        putReference(out, firstImage + static_cast<std::uint32_t>(band));
    }
    out += " >>";
    if (hasText) {
        out += " /Font << /Fq ";
        putReference(out, font);
        out += " >>";
    }
    out += " >> /Contents ";
    putReference(out, content);
    out += " >>\n";
    update.endObject();

    // Each band drawn in its place, the first at the top of the page.
    std::string drawing;
    std::uint64_t rowsAbove = 0;
    for (std::size_t band = 0; band < image.bands.size(); ++band) {
        const auto rows = image.bands[band].rows;
        rowsAbove += rows;
        drawing += "q ";
        putReal(drawing, width);
        drawing += " 0 0 ";
        putReal(drawing, rows * 72.0 / image.yResolution);
        drawing += " 0 ";
        putReal(drawing, static_cast<double>(image.height - rowsAbove) * 72.0 / image.yResolution);
        drawing += " cm /Im";
        put(drawing, band);
        drawing += " Do Q\n";
    }
    if (hasText) {
        putTextLayer(drawing, image, words, quarterTurns);
    }
    update.beginObject(content);
    update.putStream("<<", reinterpret_cast<const std::uint8_t*>(drawing.data()), drawing.size());
    update.endObject();

    for (std::size_t band = 0; band < image.bands.size(); ++band) {
        const auto& data = image.bands[band];
        std::string dictionary = "<< /Type /XObject /Subtype /Image /Width ";
        put(dictionary, image.width);
        dictionary += " /Height ";
        put(dictionary, data.rows);
        if (image.coding == PdfPageImage::Coding::CcittGroup4) {
            dictionary += " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode"
                          " /DecodeParms << /K -1 /Columns ";
            put(dictionary, image.width);
            dictionary += " /Rows ";
            put(dictionary, data.rows);
            dictionary += image.blackIs1 ? " /BlackIs1 true >>" : " /BlackIs1 false >>";
        } else {
            dictionary +=
                image.components == 3 ? " /ColorSpace /DeviceRGB" : " /ColorSpace /DeviceGray";
            dictionary += " /BitsPerComponent 8 /Filter /DCTDecode";
        }
        update.beginObject(firstImage + static_cast<std::uint32_t>(band));
        update.putStream(dictionary, data.bytes.data(), data.bytes.size());
        update.endObject();
    }
    return firstImage + static_cast<std::uint32_t>(image.bands.size());
}

// --- Reading our own last update ----------------------------------------------------------

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool literal(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected)
            return false;
        at_ += expected.size();
        return true;
    }
    bool number(std::uint64_t& value, std::size_t maxDigits = 19) {
        std::size_t digits = 0;
        value = 0;
        while (at_ < text_.size() && digits < maxDigits && text_[at_] >= '0' && text_[at_] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
            ++at_;
            ++digits;
        }
        return digits > 0 && (at_ == text_.size() || text_[at_] < '0' || text_[at_] > '9');
    }
    bool fixedDigits(std::uint64_t& value, std::size_t digits) {
        if (text_.size() - at_ < digits)
            return false;
        value = 0;
        for (std::size_t i = 0; i < digits; ++i, ++at_) {
            if (text_[at_] < '0' || text_[at_] > '9')
                return false;
            value = value * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
        }
        return true;
    }
    bool hexDigits(std::string& value, std::size_t digits) {
        if (text_.size() - at_ < digits)
            return false;
        value.assign(text_.substr(at_, digits));
        at_ += digits;
        return std::all_of(value.begin(), value.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
    }
    bool atEnd() const { return at_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

struct Tail {
    std::uint64_t xrefOffset = 0;
    std::uint32_t size = 0;
    std::map<std::uint32_t, std::uint64_t> offsets; // objects of the last update
    std::vector<std::uint32_t> rootKids;
    std::uint64_t pageCount = 0;
    std::vector<std::uint32_t> leafKids; // of the last leaf, rootKids.back()
    std::uint32_t font = 0;              // the text font the root names; 0 for none
    std::uint32_t info = 0;              // an archival document's information; 0 for none
    std::string firstId;                 // and the first part of its identifier
};

// Reads exactly the requested length or fails. Short reads are continued and interrupted ones
// repeated; reaching the end of the file early counts as failure.
bool readAt(int fd, std::uint64_t offset, std::size_t length, std::string& out) {
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool parseXrefSection(std::string_view text, std::uint64_t xrefOffset, Tail& tail) {
    Cursor in(text);
    if (!in.literal("xref\n"))
        return false;
    while (!in.literal("trailer\n")) {
        std::uint64_t first = 0, count = 0;
        if (!in.number(first, 10) || !in.literal(" ") || !in.number(count, 10) ||
            !in.literal("\n") || count == 0 || first + count > UINT32_MAX)
            return false;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t offset = 0, generation = 0;
            if (!in.fixedDigits(offset, 10) || !in.literal(" ") || !in.fixedDigits(generation, 5))
                return false;
            if (in.literal(" n\r\n")) {
                if (generation != 0 || offset >= xrefOffset)
                    return false;
                tail.offsets[static_cast<std::uint32_t>(first + i)] = offset;
            } else if (!in.literal(" f\r\n")) {
                return false;
            }
        }
    }
    std::uint64_t size = 0, previous = 0, startxref = 0;
    if (!in.literal("<< /Size ") || !in.number(size, 10) || !in.literal(" /Root 1 0 R"))
        return false;
    if (in.literal(" /Info ")) {
        std::uint64_t info = 0;
        std::string second;
        if (!in.number(info, 10) || info == 0 || info >= size || !in.literal(" 0 R /ID [<") ||
            !in.hexDigits(tail.firstId, 32) || !in.literal("> <") || !in.hexDigits(second, 32) ||
            !in.literal(">]"))
            return false;
        tail.info = static_cast<std::uint32_t>(info);
    }
    if (in.literal(" /Prev ") && (!in.number(previous) || previous >= xrefOffset))
        return false;
    if (!in.literal(" >>\nstartxref\n") || !in.number(startxref) || startxref != xrefOffset ||
        !in.literal("\n%%EOF\n") || !in.atEnd())
        return false;
    if (size < 3 || size > UINT32_MAX / 2)
        return false;
    tail.size = static_cast<std::uint32_t>(size);
    return true;
}

// Reads one of our page-tree nodes: the root (no parent, perhaps naming the text font) or a
// leaf under the root.
bool readPagesNode(int fd, const Tail& tail, std::uint32_t object, bool isLeaf,
                   std::vector<std::uint32_t>& kids, std::uint64_t& count,
                   std::uint32_t* font = nullptr) {
    const auto found = tail.offsets.find(object);
    if (found == tail.offsets.end())
        return false;
    std::string text;
    if (!readAt(fd, found->second,
                static_cast<std::size_t>(
                    std::min<std::uint64_t>(tail.xrefOffset - found->second, kMaxNode)),
                text))
        return false;
    std::string head;
    put(head, object);
    head += " 0 obj\n<< /Type /Pages ";
    Cursor in(text);
    if (!in.literal(head) || (isLeaf && !in.literal("/Parent 2 0 R ")))
        return false;
    if (font != nullptr && in.literal("/Resources << /Font << /Fq ")) {
        std::uint64_t named = 0;
        if (!in.number(named, 10) || named == 0 || named >= tail.size || !in.literal(" 0 R >> >> "))
            return false;
        *font = static_cast<std::uint32_t>(named);
    }
    if (!in.literal("/Kids ["))
        return false;
    kids.clear();
    do {
        std::uint64_t kid = 0;
        if (!in.number(kid, 10) || kid == 0 || kid >= tail.size || !in.literal(" 0 R"))
            return false;
        kids.push_back(static_cast<std::uint32_t>(kid));
    } while (in.literal(" "));
    return in.literal("] /Count ") && in.number(count, 10) && in.literal(" >>\nendobj\n");
}

bool readTail(int fd, std::uint64_t fileSize, Tail& tail) {
    std::string header;
    if (fileSize < 64 || fileSize >= kMaxFile || !readAt(fd, 0, 5, header) || header != "%PDF-")
        return false;
    // "startxref", the offset and "%%EOF" end the file, in a few dozen bytes.
    const std::size_t endLength = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, 64));
    std::string end;
    if (!readAt(fd, fileSize - endLength, endLength, end))
        return false;
    const auto marker = end.rfind("\nstartxref\n");
    if (marker == std::string::npos)
        return false;
    Cursor in(std::string_view(end).substr(marker + 11));
    std::uint64_t xref = 0;
    if (!in.number(xref) || !in.literal("\n%%EOF\n") || !in.atEnd() || xref >= fileSize ||
        fileSize - xref > kMaxTail)
        return false;
    std::string section;
    if (!readAt(fd, xref, static_cast<std::size_t>(fileSize - xref), section))
        return false;
    tail.xrefOffset = xref;
    if (!parseXrefSection(section, xref, tail))
        return false;

    std::uint64_t leafCount = 0;
    if (!readPagesNode(fd, tail, kRootPages, false, tail.rootKids, tail.pageCount, &tail.font) ||
        !readPagesNode(fd, tail, tail.rootKids.back(), true, tail.leafKids, leafCount))
        return false;
    return leafCount == tail.leafKids.size() && leafCount <= kLeafCapacity &&
           tail.pageCount >= leafCount && tail.pageCount < UINT32_MAX;
}

// --- Files --------------------------------------------------------------------------------

bool writeAllAt(int fd, std::uint64_t offset, std::string_view data) {
    // A write may take only part of the data, so it goes on from where the last one stopped. On
    // failure some bytes may already be in the file, and both callers clean up after that.
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// The font program for a page's words; empty when the page has none or the font cannot be
// read (the page is then written without text).
std::string fontProgramFor(const PdfPageExtras& extras) {
    return extras.words.empty() || extras.fontFile.empty() ? std::string()
                                                           : readWholeFile(extras.fontFile);
}

PdfAppendResult createDocument(const std::string& pdfPath, const PdfPageImage& image,
                               const PdfPageExtras& extras) {
    Update update(0);
    update.text() = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    // The page comes first and the page tree last, so the next update finds the tree right
    // before the cross-reference section, as after every update. The text font and the
    // archival objects go between them.
    constexpr std::uint32_t leaf = 3, page = 4;
    const std::string fontProgram = fontProgramFor(extras);
    const std::uint32_t pageEnd = page + 2 + static_cast<std::uint32_t>(image.bands.size());
    const std::uint32_t font = fontProgram.empty() ? 0 : pageEnd;
    const std::uint32_t archive = pageEnd + (font != 0 ? kFontObjects : 0);
    std::string profile;
    if (extras.archive != PdfArchive::None) {
        profile = readWholeFile(extras.iccProfile);
        if (profile.empty())
            return PdfAppendResult::WriteFailed;
    }
    std::uint32_t size =
        putPage(update, page, leaf, image, font, extras.words, extras.quarterTurns);
    if (font != 0) {
        putFont(update, font, fontProgram);
        size += kFontObjects;
    }
    std::string trailer;
    if (!profile.empty()) {
        putArchiveObjects(update, archive, extras.archive, profile);
        size += kArchiveObjects;
        trailer = archiveTrailer(archive, randomHex(16));
    }
    putPagesNode(update, leaf, true, {page}, 1);
    putPagesNode(update, kRootPages, false, {leaf}, 1, font);
    update.beginObject(kCatalog);
    if (profile.empty()) {
        update.text() += "<< /Type /Catalog /Pages 2 0 R >>\n";
    } else {
        auto& out = update.text();
        out += "<< /Type /Catalog /Pages 2 0 R /Metadata ";
        putReference(out, archive + 1);
        out += " /OutputIntents [<< /Type /OutputIntent /S /GTS_PDFA1"
               " /OutputConditionIdentifier (sRGB IEC61966-2.1) /Info (sRGB IEC61966-2.1)"
               " /RegistryName (http://www.color.org) /DestOutputProfile ";
        putReference(out, archive + 2);
        out += " >>] >>\n";
    }
    update.endObject();
    update.finish(size, 0, false, trailer);

    const int fd =
        ::open(pdfPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return errno == EEXIST ? PdfAppendResult::NotAppendable : PdfAppendResult::WriteFailed;
    const bool written = writeAllAt(fd, 0, update.text());
    if (::close(fd) != 0 || !written) {
        ::unlink(pdfPath.c_str());
        return PdfAppendResult::WriteFailed;
    }
    return PdfAppendResult::Created;
}

PdfAppendResult appendToDocument(int fd, const PdfPageImage& image, const PdfPageExtras& extras) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return PdfAppendResult::NotAppendable;
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    Tail tail;
    if (!readTail(fd, fileSize, tail))
        return PdfAppendResult::NotAppendable;

    // A full last leaf gets a new leaf after it, numbered before the page.
    const bool leafFull = tail.leafKids.size() >= kLeafCapacity;
    const std::uint32_t leaf = leafFull ? tail.size : tail.rootKids.back();
    const std::uint32_t page = leafFull ? tail.size + 1 : tail.size;
    if (leafFull) {
        tail.rootKids.push_back(leaf);
        tail.leafKids.clear();
    }
    tail.leafKids.push_back(page);

    // The first page with words embeds the font; every later one refers to it.
    const std::string fontProgram = tail.font == 0 ? fontProgramFor(extras) : std::string();
    const std::uint32_t pageEnd = page + 2 + static_cast<std::uint32_t>(image.bands.size());
    const std::uint32_t font = tail.font != 0 ? tail.font : fontProgram.empty() ? 0 : pageEnd;

    Update update(fileSize);
    std::uint32_t next =
        putPage(update, page, leaf, image, font, extras.words, extras.quarterTurns);
    if (font != 0 && tail.font == 0) {
        putFont(update, font, fontProgram);
        next += kFontObjects;
    }
    putPagesNode(update, leaf, true, tail.leafKids, tail.leafKids.size());
    putPagesNode(update, kRootPages, false, tail.rootKids, tail.pageCount + 1, font);
    update.finish(next, tail.xrefOffset, true,
                  tail.info != 0 ? archiveTrailer(tail.info, tail.firstId) : std::string());
    if (fileSize + update.text().size() >= kMaxFile)
        return PdfAppendResult::WriteFailed;

    if (!writeAllAt(fd, fileSize, update.text())) {
        // Whatever part of the update reached the disk goes again.
        while (::ftruncate(fd, static_cast<off_t>(fileSize)) != 0 && errno == EINTR) {
        }
        return PdfAppendResult::WriteFailed;
    }
    return PdfAppendResult::Appended;
}

} // namespace

PdfAppendResult appendPdfPage(const std::string& pdfPath, const PdfPageImage& image,
                              const PdfPageExtras& extras) {
    if (image.bands.empty() || image.width == 0 || image.height == 0)
        return PdfAppendResult::WriteFailed;
    const int fd = ::open(pdfPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return createDocument(pdfPath, image, extras);
        return PdfAppendResult::NotAppendable;
    }
    const PdfAppendResult result = appendToDocument(fd, image, extras);
    ::close(fd);
    return result;
}

} // namespace quillet
