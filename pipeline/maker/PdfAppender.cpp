/*
 * Adds one scanned page to a PDF, creating the file when it does not exist and otherwise appending
 * an incremental update behind the bytes already there. appendPdfPage picks createDocument or
 * appendToDocument; both build their bytes in memory in an Update, which notes where each object
 * starts, and then write them in one go. Before appending, readTail parses the last
 * cross-reference section, the root page-tree node and the last leaf into a Tail. That parser
 * accepts only the exact spelling the writing half produces, so the two halves must change
 * together. Every update writes the root and the last leaf anew, which lets the next append find
 * both without following older sections.
 */
#include "pipeline/maker/PdfAppender.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    void finish(std::uint32_t size, std::uint64_t previousXref, bool hasPrevious) {
        // Taken before "xref" is appended, because startxref has to give the offset of that
        // keyword. No object may be added after this point.
        const std::uint64_t xref = base_ + text_.size();
        text_ += "xref\n0 1\n0000000000 65535 f\r\n";
        // The map is sorted by object number, whatever order the objects were written in. Each
        // round finds the longest run without a gap: objects 2, 3, 130, 131 and 132 give the
        // subsections "2 2" and "130 3".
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
                // With the two-byte line end each entry is exactly 20 bytes, as the format
                // demands; readers may compute an entry's position from that.
                text_ += " 00000 n\r\n";
            }
        }
        // The size is one more than the highest object number in the whole document, not the
        // number of objects in this update. The next append takes it as its first free object
        // number.
        text_ += "trailer\n<< /Size ";
        put(text_, size);
        text_ += " /Root ";
        putReference(text_, kCatalog);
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

// Writes the root, whose kids are leaves, or a leaf, whose kids are pages; the count is the number
// of pages below the node in both cases. readPagesNode matches this text character by character,
// spaces included.
void putPagesNode(Update& update, std::uint32_t object, bool isLeaf,
                  const std::vector<std::uint32_t>& kids, std::uint64_t count) {
    update.beginObject(object);
    auto& out = update.text();
    out += "<< /Type /Pages ";
    if (isLeaf) {
        out += "/Parent ";
        putReference(out, kRootPages);
        out += ' ';
    }
    putKids(out, kids);
    out += " /Count ";
    put(out, count);
    out += " >>\n";
    update.endObject();
}

// Writes the page, its content stream and one image per band as objects first, first + 1,
// first + 2, ...; answers the next free object number.
std::uint32_t putPage(Update& update, std::uint32_t first, std::uint32_t parent,
                      const PdfPageImage& image) {
    // The numbers are fixed up front because the page refers to its content stream and images
    // before those are written.
    const std::uint32_t page = first, content = first + 1, firstImage = first + 2;
    // Pixels become points of 1/72 inch: 2480 pixels at 300 per inch are 595.2 points.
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
    out += "] /Resources << /XObject <<";
    for (std::size_t band = 0; band < image.bands.size(); ++band) {
        out += " /Im";
        put(out, band);
        out += ' ';
        putReference(out, firstImage + static_cast<std::uint32_t>(band));
    }
    out += " >> >> /Contents ";
    putReference(out, content);
    out += " >>\n";
    update.endObject();

    // Each band drawn in its place, the first at the top of the page.
    std::string drawing;
    // Page coordinates grow upwards from the bottom edge, so a band's position is the height of
    // everything below it. With 3300 rows at 300 per inch, a first band of 1000 rows is 240 points
    // high and starts at 552, reaching the top at 792. The band rows must not add up to more than
    // the image height, since the subtraction is unsigned.
    std::uint64_t rowsAbove = 0;
    for (std::size_t band = 0; band < image.bands.size(); ++band) {
        const auto rows = image.bands[band].rows;
        rowsAbove += rows;
        // An image is drawn into a unit square, which the matrix scales and moves into place. The
        // q and Q pair restores the state, so one band's matrix does not carry over to the next.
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
    update.beginObject(content);
    update.putStream("<<", reinterpret_cast<const std::uint8_t*>(drawing.data()), drawing.size());
    update.endObject();

    for (std::size_t band = 0; band < image.bands.size(); ++band) {
        const auto& data = image.bands[band];
        std::string dictionary = "<< /Type /XObject /Subtype /Image /Width ";
        put(dictionary, image.width);
        dictionary += " /Height ";
        put(dictionary, data.rows);
        // The band bytes are stored as they come, already compressed; the dictionary only names
        // the matching filter. For CCITT data a negative K selects Group 4 coding, and columns and
        // rows must agree with the encoded band.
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
    // Moves on only when the whole text matches. A failed attempt leaves the position alone, so
    // callers can probe for optional parts or try an alternative.
    bool literal(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected)
            return false;
        at_ += expected.size();
        return true;
    }
    // Reads up to maxDigits digits and fails if there are none or if another digit follows, so an
    // eleven-digit number is refused with a limit of ten instead of being cut short. Nineteen
    // digits always fit in 64 bits. Unlike literal, it may have moved on when it fails.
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
    bool atEnd() const { return at_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// What an append needs to know about the existing document. The offsets cover only the objects of
// the last update, which is enough because each update contains the root and the last leaf.
struct Tail {
    std::uint64_t xrefOffset = 0;
    std::uint32_t size = 0;
    std::map<std::uint32_t, std::uint64_t> offsets; // objects of the last update
    std::vector<std::uint32_t> rootKids;
    std::uint64_t pageCount = 0;
    std::vector<std::uint32_t> leafKids; // of the last leaf, rootKids.back()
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

// Checks the text from "xref" to the end of the file against the form that Update::finish writes,
// and collects the offsets of the objects in use. Any deviation, even in spacing, makes the
// document unappendable.
bool parseXrefSection(std::string_view text, std::uint64_t xrefOffset, Tail& tail) {
    Cursor in(text);
    if (!in.literal("xref\n"))
        return false;
    while (!in.literal("trailer\n")) {
        std::uint64_t first = 0, count = 0;
        // Both numbers have at most ten digits, so their sum cannot overflow 64 bits, and the
        // bound keeps every object number within 32 bits.
        if (!in.number(first, 10) || !in.literal(" ") || !in.number(count, 10) ||
            !in.literal("\n") || count == 0 || first + count > UINT32_MAX)
            return false;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t offset = 0, generation = 0;
            if (!in.fixedDigits(offset, 10) || !in.literal(" ") || !in.fixedDigits(generation, 5))
                return false;
            if (in.literal(" n\r\n")) {
                // Objects lie before their cross-reference section. readPagesNode depends on this
                // when it subtracts an object's offset from that of the section.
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
    // The entry is optional, as a newly created document has no earlier section. When present, it
    // must point further back in the file.
    if (in.literal(" /Prev ") && (!in.number(previous) || previous >= xrefOffset))
        return false;
    if (!in.literal(" >>\nstartxref\n") || !in.number(startxref) || startxref != xrefOffset ||
        !in.literal("\n%%EOF\n") || !in.atEnd())
        return false;
    // Object 0, the catalog and the root already make three. The upper bound leaves ample room to
    // number the new objects in 32 bits.
    if (size < 3 || size > UINT32_MAX / 2)
        return false;
    tail.size = static_cast<std::uint32_t>(size);
    return true;
}

// Reads one of our page-tree nodes: the root (no parent) or a leaf under the root.
bool readPagesNode(int fd, const Tail& tail, std::uint32_t object, bool isLeaf,
                   std::vector<std::uint32_t>& kids, std::uint64_t& count) {
    const auto found = tail.offsets.find(object);
    if (found == tail.offsets.end())
        return false;
    // The end of the node is not known in advance, so everything up to the cross-reference section
    // is read, capped at kMaxNode. Page-tree nodes are written last in an update, which keeps this
    // short; bytes behind the node are ignored.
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
    if (!in.literal(head) || (isLeaf && !in.literal("/Parent 2 0 R ")) || !in.literal("/Kids ["))
        return false;
    kids.clear();
    // At least one kid is required, so callers may use back() on the result. Each kid must be an
    // object number below the document's size, and 0 is never a valid one.
    do {
        std::uint64_t kid = 0;
        if (!in.number(kid, 10) || kid == 0 || kid >= tail.size || !in.literal(" 0 R"))
            return false;
        kids.push_back(static_cast<std::uint32_t>(kid));
    } while (in.literal(" "));
    return in.literal("] /Count ") && in.number(count, 10) && in.literal(" >>\nendobj\n");
}

// Works backwards from the end of the file: the startxref offset, then the section it points to,
// then the root and the last leaf. It returns false for anything not in this layout, and the tail
// may then be partly filled.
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
    // The marker is 11 characters long, counting both line breaks. Nothing may follow "%%EOF" and
    // its line break, so a file with even one extra byte at the end is refused.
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
    // The order matters: the first call fills rootKids with at least one entry before the second
    // takes its last one.
    if (!readPagesNode(fd, tail, kRootPages, false, tail.rootKids, tail.pageCount) ||
        !readPagesNode(fd, tail, tail.rootKids.back(), true, tail.leafKids, leafCount))
        return false;
    // A leaf holds pages directly, so its count must equal its number of kids, while the root's
    // count covers at least those pages.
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

PdfAppendResult createDocument(const std::string& pdfPath, const PdfPageImage& image) {
    Update update(0);
    // The four bytes above 127 in the comment line mark the file as binary for programs that would
    // otherwise treat it as text.
    update.text() = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    // The page comes first and the page tree last, so the next update finds the tree right
    // before the cross-reference section, as after every update.
    constexpr std::uint32_t leaf = 3, page = 4;
    // Numbers 1 to 3 are kept for the catalog, root and leaf. The page is 4, its content 5 and the
    // images start at 6, so a page with one band gives a size of 7.
    const std::uint32_t size = putPage(update, page, leaf, image);
    putPagesNode(update, leaf, true, {page}, 1);
    putPagesNode(update, kRootPages, false, {leaf}, 1);
    update.beginObject(kCatalog);
    update.text() += "<< /Type /Catalog /Pages 2 0 R >>\n";
    update.endObject();
    update.finish(size, 0, false);

    // O_EXCL makes the call fail if the file has appeared in the meantime, so nothing is
    // overwritten. It also means the unlink below removes only a file created here.
    const int fd =
        ::open(pdfPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return errno == EEXIST ? PdfAppendResult::NotAppendable : PdfAppendResult::WriteFailed;
    const bool written = writeAllAt(fd, 0, update.text());
    // Some write errors are reported only on closing, so a failed close counts as a failed write
    // and the file is removed.
    if (::close(fd) != 0 || !written) {
        ::unlink(pdfPath.c_str());
        return PdfAppendResult::WriteFailed;
    }
    return PdfAppendResult::Created;
}

PdfAppendResult appendToDocument(int fd, const PdfPageImage& image) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return PdfAppendResult::NotAppendable;
    // This size is both the place where the update is written and the base of its offsets, so the
    // file must not change length until the write is done.
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    Tail tail;
    if (!readTail(fd, fileSize, tail))
        return PdfAppendResult::NotAppendable;

    // A full last leaf gets a new leaf after it, numbered before the page.
    const bool leafFull = tail.leafKids.size() >= kLeafCapacity;
    // With a size of 135 and room in the last leaf, the page becomes object 135. If the leaf is
    // full, the new leaf is 135 and the page 136; the full leaf stays as it is and only the root
    // and the new leaf are written.
    const std::uint32_t leaf = leafFull ? tail.size : tail.rootKids.back();
    const std::uint32_t page = leafFull ? tail.size + 1 : tail.size;
    if (leafFull) {
        tail.rootKids.push_back(leaf);
        tail.leafKids.clear();
    }
    tail.leafKids.push_back(page);

    Update update(fileSize);
    const std::uint32_t next = putPage(update, page, leaf, image);
    // Reusing the number of an existing leaf, and of the root below, replaces the older versions:
    // readers take the newest section first and follow /Prev only for objects not found there.
    putPagesNode(update, leaf, true, tail.leafKids, tail.leafKids.size());
    putPagesNode(update, kRootPages, false, tail.rootKids, tail.pageCount + 1);
    update.finish(next, tail.xrefOffset, true);
    // Checked before anything is written, so the document is untouched when the result would
    // outgrow ten-digit offsets.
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

// Only a missing file leads to a new document; any other failure to open, such as missing
// permission, gives NotAppendable. An image without bands or with a zero side is refused before
// the disk is touched.
PdfAppendResult appendPdfPage(const std::string& pdfPath, const PdfPageImage& image) {
    if (image.bands.empty() || image.width == 0 || image.height == 0)
        return PdfAppendResult::WriteFailed;
    // O_NONBLOCK keeps the open from waiting on a device, and O_NOCTTY keeps a terminal from
    // becoming the controlling one. appendToDocument then turns away whatever is not a regular
    // file.
    const int fd = ::open(pdfPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return createDocument(pdfPath, image);
        return PdfAppendResult::NotAppendable;
    }
    const PdfAppendResult result = appendToDocument(fd, image);
    ::close(fd);
    return result;
}

} // namespace quillet
