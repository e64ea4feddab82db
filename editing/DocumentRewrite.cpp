/*
 * Writes edited versions of PDF, TIFF, JPEG and other image files, moving the coded picture data
 * unchanged where the format allows it. A caller learns the kind of a file from its leading bytes
 * and picks the matching writer. The PDF and TIFF writers take a plan of old page indexes and
 * turns, check it against the real page count before any output is created, and then build the new
 * page order from it. A turned TIFF page takes a detour through a one-page file, so that turned
 * and unturned pages are appended by the same raw copy. The image functions turn one picture by a
 * quarter.
 */
#include "editing/DocumentRewrite.h"

#include "pipeline/codecs/CodecFile.h"
#include "pipeline/codecs/EncoderParameter.h"
#include "pipeline/codecs/FrameRotation.h"
#include "pipeline/codecs/ImageCodec.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <tiffio.h>
#include <turbojpeg.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include <unistd.h>

namespace quillet {

namespace {

// A missing or short file gives fewer than 8 bytes, down to none, because the vector is cut to
// what was read. Callers must check the size before they compare.
std::vector<std::uint8_t> headOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> head(8, 0);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return head;
}

// Runs before the plan is used to index pages. Indexes must lie in 0 to count - 1; the message
// counts from 1, so index 4 in a document of 4 pages is reported as page 5. A page named twice
// passes.
bool validPlan(const std::vector<PageSource>& pages, std::size_t count, std::string& error) {
    for (const PageSource& page : pages) {
        if (page.index < 0 || static_cast<std::size_t>(page.index) >= count ||
            page.quarterTurns < 0 || page.quarterTurns > 3) {
            error = "the document has no page " + std::to_string(page.index + 1);
            return false;
        }
    }
    if (pages.empty()) {
        error = "a document keeps at least one page";
        return false;
    }
    return true;
}

// --- TIFF ---------------------------------------------------------------------------------

struct TiffClose {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffFile = std::unique_ptr<TIFF, TiffClose>;

// A TIFF whose library messages go into `messages` (errors) or nowhere (warnings).
TiffFile openTiff(const std::string& path, const char* mode, std::string& messages) {
    // The handlers belong to this one handle, not to the whole process. `messages` is held by
    // address, so it must outlive the returned file, which can still report an error while it
    // closes.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(
        options,
        [](TIFF*, void* data, const char* module, const char* format, va_list arguments) {
            // Several errors on one handle are joined with "; ". A message longer than 511
            // characters is cut by vsnprintf.
            auto& text = *static_cast<std::string*>(data);
            char line[512];
            std::vsnprintf(line, sizeof line, format, arguments);
            text += (text.empty() ? "" : "; ") +
                    (module != nullptr ? std::string(module) + ": " : std::string()) + line;
            // A nonzero result tells libtiff that the message has been dealt with, so its
            // process-wide handler is not called as well.
            return 1;
        },
        &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(
        options, [](TIFF*, void*, const char*, const char*, va_list) { return 1; }, nullptr);
    TiffFile tiff(TIFFOpenExt(path.c_str(), mode, options));
    // The handle has taken over the handlers by now, so the options can be freed whether or not
    // the open succeeded.
    TIFFOpenOptionsFree(options);
    return tiff;
}

// Copies a tag if the input has it and leaves it unset otherwise. The libtiff calls take untyped
// variable arguments, so T must be the type libtiff uses for the tag: a 32-bit tag read into a
// 16-bit T would write past `value`.
template <typename T>
void copyField(TIFF* in, TIFF* out, ttag_t tag) {
    T value{};
    if (TIFFGetField(in, tag, &value) != 0) {
        TIFFSetField(out, tag, value);
    }
}

// The current directory of `in` as the next of `out`: its tags and its strips as they are.
// `page` and `pages` become its page number.
bool copyDirectory(TIFF* in, TIFF* out, int page, int pages, std::string& error) {
    // The data is moved strip by strip further down, which does not fit a page stored in tiles.
    if (TIFFIsTiled(in) != 0) {
        error = "tiled TIFF pages are not edited";
        return false;
    }
    // The strips are copied without decoding, so the tags that describe their layout must arrive
    // unchanged; with another width or rows per strip the same bytes would decode to a different
    // picture.
    for (const ttag_t tag :
         {TIFFTAG_SUBFILETYPE, TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP}) {
        copyField<std::uint32_t>(in, out, tag);
    }
    // The compression before the tags of its codec.
    for (const ttag_t tag :
         {TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_COMPRESSION, TIFFTAG_PHOTOMETRIC,
          TIFFTAG_FILLORDER, TIFFTAG_ORIENTATION, TIFFTAG_PLANARCONFIG, TIFFTAG_RESOLUTIONUNIT}) {
        copyField<std::uint16_t>(in, out, tag);
    }
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &compression);
    // Predictor and fax options belong to particular codecs and are copied only with them. They
    // say how the strips were coded: LZW data written with a predictor decodes to wrong samples
    // when the tag is missing.
    if (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE) {
        copyField<std::uint16_t>(in, out, TIFFTAG_PREDICTOR);
    }
    if (compression == COMPRESSION_CCITTFAX3) {
        copyField<std::uint32_t>(in, out, TIFFTAG_GROUP3OPTIONS);
    }
    if (compression == COMPRESSION_CCITTFAX4) {
        copyField<std::uint32_t>(in, out, TIFFTAG_GROUP4OPTIONS);
    }
    for (const ttag_t tag : {TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION}) {
        copyField<float>(in, out, tag);
    }
    for (const ttag_t tag :
         {TIFFTAG_SOFTWARE, TIFFTAG_DATETIME, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_ARTIST,
          TIFFTAG_MAKE, TIFFTAG_MODEL, TIFFTAG_DOCUMENTNAME, TIFFTAG_PAGENAME}) {
        copyField<const char*>(in, out, tag);
    }
    // The next tags carry a count with a pointer, or several pointers, so copyField cannot serve
    // them. The arrays belong to `in`; TIFFSetField makes its own copies for `out`.
    std::uint16_t extraCount = 0;
    const std::uint16_t* extras = nullptr;
    if (TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &extraCount, &extras) != 0) {
        TIFFSetField(out, TIFFTAG_EXTRASAMPLES, extraCount, extras);
    }
    const std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (TIFFGetField(in, TIFFTAG_COLORMAP, &red, &green, &blue) != 0) {
        TIFFSetField(out, TIFFTAG_COLORMAP, red, green, blue);
    }
    std::uint32_t tablesSize = 0;
    void* tables = nullptr;
    // JPEG strips may leave their quantization and Huffman tables to this shared tag, and cannot
    // be decoded without it.
    if (TIFFGetField(in, TIFFTAG_JPEGTABLES, &tablesSize, &tables) != 0) {
        TIFFSetField(out, TIFFTAG_JPEGTABLES, tablesSize, tables);
    }
    std::uint16_t number = 0, total = 0;
    // Only a page that had a number gets one, and it is the new one, since the old number would be
    // wrong after a move. The first of three pages is written as 0 and 3: TIFF counts pages from
    // zero.
    if (TIFFGetField(in, TIFFTAG_PAGENUMBER, &number, &total) != 0) {
        TIFFSetField(out, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(page),
                     static_cast<std::uint16_t>(pages));
    }

    const std::uint64_t* counts = nullptr;
    if (TIFFGetField(in, TIFFTAG_STRIPBYTECOUNTS, &counts) == 0 || counts == nullptr) {
        error = "a TIFF page without strips";
        return false;
    }
    std::vector<std::uint8_t> strip;
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(in); ++s) {
        strip.resize(static_cast<std::size_t>(counts[s]));
        // Both the raw read and the raw write must handle exactly the recorded size; a smaller
        // count or an error value ends the copy.
        const auto size = static_cast<tmsize_t>(counts[s]);
        if (TIFFReadRawStrip(in, s, strip.data(), size) != size ||
            TIFFWriteRawStrip(out, s, strip.data(), size) != size) {
            error = "cannot copy a strip of a TIFF page";
            return false;
        }
    }
    // Finishes this directory and leaves `out` ready for a new one, which is how repeated calls
    // gather page after page in one file.
    if (TIFFWriteDirectory(out) == 0) {
        error = "cannot write a TIFF directory";
        return false;
    }
    return true;
}

// Page `index` of `from` decoded, turned and coded again, as a file of one page at `out`.
bool writeTurnedTiffPage(const std::vector<std::uint8_t>& bytes, int index, int quarterTurns,
                         std::uint16_t compression, const std::string& out, std::string& error) {
    // The page is decoded and coded again, so only compressions that lose nothing are mapped.
    // Others are refused, Deflate among them, although copyDirectory can copy such a page
    // unturned.
    std::int32_t parameter = 0;
    switch (compression) {
    case COMPRESSION_CCITTFAX4:
        parameter = kEncoderCompressionCcitt4;
        break;
    case COMPRESSION_LZW:
        parameter = kEncoderCompressionLzw;
        break;
    case COMPRESSION_NONE:
        parameter = kEncoderCompressionNone;
        break;
    default:
        error = "a TIFF page in this compression cannot be turned without loss";
        return false;
    }
    const CodecEntry* tiff = findImageEncoder("image/tiff");
    if (tiff == nullptr) {
        error = "no TIFF codec";
        return false;
    }
    ImageFrame frame;
    if (tiff->codec.decode(bytes, index, DecodeLimits{}, frame, error) != ImageStatus::Ok) {
        return false;
    }
    if (!turnFrame(frame, quarterTurns)) {
        error = "out of memory for a turned page";
        return false;
    }
    // The result is a complete TIFF of one page, which rewriteTiff reads back and appends with
    // copyDirectory.
    return tiff->codec.encode(frame, encoderCompression(parameter), out, error) == ImageStatus::Ok;
}

// --- Plain images ---------------------------------------------------------------------------

bool turnedFrame(const CodecEntry& entry, const std::vector<std::uint8_t>& bytes, bool clockwise,
                 ImageFrame& turned, std::string& error) {
    ImageFrame frame;
    if (entry.codec.decode(bytes, 0, DecodeLimits{}, frame, error) != ImageStatus::Ok) {
        return false;
    }
    if (rotateFrame(frame, clockwise, turned) != ImageStatus::Ok) {
        error = "out of memory for a turned page";
        return false;
    }
    return true;
}

} // namespace

EditableKind editableKindOf(const std::string& path) {
    const std::vector<std::uint8_t> head = headOf(path);
    // Compares unsigned bytes: where char is signed, '\xFF' is -1 and would never equal the 255
    // read from the file. The size check comes first so that a short head is not read past its
    // end.
    const auto starts = [&](std::string_view magic) {
        return head.size() >= magic.size() &&
               std::equal(magic.begin(), magic.end(), head.begin(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    if (starts("%PDF-")) {
        return EditableKind::Pdf;
    }
    // The lengths are given because the marks contain a zero byte. Taken as plain C strings they
    // would end there, and "MM" alone would pass for a TIFF.
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) {
        return EditableKind::Tiff;
    }
    if (starts("\xFF\xD8\xFF")) {
        return EditableKind::Jpeg;
    }
    if (starts("BM") || starts("GIF8")) {
        return EditableKind::OtherImage;
    }
    return EditableKind::Unknown;
}

bool rewritePdf(const std::string& from, const std::string& out,
                const std::vector<PageSource>& pages, std::string& error) {
    try {
        QPDF pdf;
        // Keeps qpdf from printing its warnings; failures arrive as exceptions and become `error`
        // below.
        pdf.setSuppressWarnings(true);
        pdf.processFile(from.c_str());
        QPDFPageDocumentHelper document(pdf);
        // The list is taken before any page is removed, so `source.index` keeps meaning the old
        // position while the document's own page tree is emptied and filled again.
        std::vector<QPDFPageObjectHelper> old = document.getAllPages();
        if (!validPlan(pages, old.size(), error)) {
            return false;
        }
        // Removing a page takes it out of the page tree but does not destroy its object, so the
        // handles in `old` stay usable. QPDFWriter writes only objects that can still be reached,
        // which is how pages not added again drop out.
        for (QPDFPageObjectHelper& page : old) {
            document.removePage(page);
        }
        for (const PageSource& source : pages) {
            QPDFPageObjectHelper page = old[static_cast<std::size_t>(source.index)];
            if (source.quarterTurns != 0) {
                // The turn is relative, so it adds to the one the page has: a page at /Rotate 90
                // given one quarter turn ends at 180.
                page.rotatePage(90 * source.quarterTurns, true);
            }
            // With false the page goes to the end, so the order of the loop becomes the order of
            // the pages.
            document.addPage(page, false);
        }
        QPDFWriter writer(pdf, out.c_str());
        // Streams go out as they came in: never decoded, never compressed anew.
        writer.setStreamDataMode(qpdf_s_preserve);
        writer.setObjectStreamMode(qpdf_o_disable);
        writer.write();
        return true;
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
}

bool rewriteTiff(const std::string& from, const std::string& out,
                 const std::vector<PageSource>& pages, std::string& error) {
    std::string messages;
    // Adds the collected library messages to the text. `what` may be `error` itself, because the
    // new text is complete before it is assigned.
    const auto reason = [&](const std::string& what) {
        error = messages.empty() ? what : what + " (" + messages + ")";
        return false;
    };
    // The bytes serve the codec that decodes pages to be turned, while libtiff opens the same file
    // by its path for the raw copies.
    std::vector<std::uint8_t> bytes;
    if (readImageFile(from, DecodeLimits{}, bytes) != ImageStatus::Ok) {
        return reason("cannot read " + from);
    }
    TiffFile in = openTiff(from, "r", messages);
    if (!in) {
        return reason("cannot read " + from);
    }
    const auto count = static_cast<std::size_t>(TIFFNumberOfDirectories(in.get()));
    if (!validPlan(pages, count, error)) {
        return false;
    }
    // Above 2 GiB of input the output is a BigTIFF ("w8"), since the 32-bit offsets of a classic
    // TIFF end at 4 GiB and the new file may be larger than the old.
    TiffFile written = openTiff(out, bytes.size() > (std::size_t{2} << 30) ? "w8" : "w", messages);
    if (!written) {
        return reason("cannot write " + out);
    }
    const std::string turnedPath = out + ".page";
    const int total = static_cast<int>(pages.size());
    for (int place = 0; place < total; ++place) {
        const PageSource& source = pages[static_cast<std::size_t>(place)];
        // Directories are chosen by index, so the plan may go backwards or skip pages.
        if (TIFFSetDirectory(in.get(), static_cast<tdir_t>(source.index)) == 0) {
            return reason("cannot read page " + std::to_string(source.index + 1));
        }
        if (source.quarterTurns == 0) {
            if (!copyDirectory(in.get(), written.get(), place, total, error)) {
                return reason(error);
            }
            continue;
        }
        std::uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(in.get(), TIFFTAG_COMPRESSION, &compression);
        if (!writeTurnedTiffPage(bytes, source.index, source.quarterTurns, compression, turnedPath,
                                 error)) {
            ::unlink(turnedPath.c_str());
            return reason(error);
        }
        TiffFile turned = openTiff(turnedPath, "r", messages);
        const bool copied =
            turned && copyDirectory(turned.get(), written.get(), place, total, error);
        // The page file is closed and deleted whether or not the copy worked, which leaves the
        // path free for the next turned page.
        turned.reset();
        ::unlink(turnedPath.c_str());
        if (!copied) {
            return reason(error.empty() ? "cannot copy a turned page" : error);
        }
    }
    in.reset();
    // Closed by hand because the destructor would run only after the check below, too late for an
    // error in the last flush to count.
    TIFF* closing = written.release();
    TIFFClose(closing); // flushes; a failed flush shows as messages
    // The handles share `messages`, so an error libtiff reported at any point, even while reading,
    // fails the whole rewrite.
    if (!messages.empty()) {
        error = messages;
        return false;
    }
    return true;
}

bool turnJpeg(const std::string& from, const std::string& out, bool clockwise, int& width,
              int& height, std::string& error) {
    std::vector<std::uint8_t> bytes;
    if (readImageFile(from, DecodeLimits{}, bytes) != ImageStatus::Ok) {
        error = "cannot read " + from;
        return false;
    }
    tjhandle transformer = tjInitTransform();
    if (transformer == nullptr) {
        error = "libjpeg-turbo cannot start a transform";
        return false;
    }
    tjtransform transform{};
    transform.op = clockwise ? TJXOP_ROT90 : TJXOP_ROT270;
    // With blocks 16 pixels high, a page of 1240 by 1755 turned clockwise loses its last 11 rows
    // (1755 = 109 * 16 + 11) and comes out as 1744 by 1240.
    transform.options = TJXOPT_TRIM;
    // Starting from null lets libjpeg-turbo allocate the buffer; tjFree below gives it back on
    // success and failure alike.
    unsigned char* turned = nullptr;
    unsigned long turnedSize = 0;
    const int status = tjTransform(transformer, bytes.data(), bytes.size(), 1, &turned, &turnedSize,
                                   &transform, 0);
    int subsampling = 0, colourspace = 0;
    // The size is read from the finished JPEG, because trimming can make it smaller than the old
    // width and height swapped.
    const bool ok = status == 0 && tjDecompressHeader3(transformer, turned, turnedSize, &width,
                                                       &height, &subsampling, &colourspace) == 0;
    if (!ok) {
        // The text must be fetched before tjDestroy, as it belongs to the transformer.
        error = tjGetErrorStr2(transformer);
    }
    tjDestroy(transformer);
    bool written = false;
    if (ok) {
        OutputFile file;
        written = file.open(out, error) == ImageStatus::Ok && file.write(turned, turnedSize) &&
                  file.commit(error) == ImageStatus::Ok;
    }
    tjFree(turned);
    return written;
}

bool turnFrame(ImageFrame& frame, int quarterTurns) {
    const bool clockwise = quarterTurns != 3;
    // Zero turns skip the loop and succeed, two run it twice, and three run it once the other way.
    for (int turn = 0; turn < (clockwise ? quarterTurns : 1); ++turn) {
        ImageFrame turned;
        if (rotateFrame(frame, clockwise, turned) != ImageStatus::Ok) {
            return false;
        }
        // The frame is replaced only after a turn has succeeded, so a failure leaves it whole, as
        // the last completed turn made it.
        frame = std::move(turned);
    }
    return true;
}

bool turnImage(const std::string& from, const std::string& out, bool clockwise,
               std::string& error) {
    std::vector<std::uint8_t> bytes;
    if (readImageFile(from, DecodeLimits{}, bytes) != ImageStatus::Ok) {
        error = "cannot read " + from;
        return false;
    }
    const CodecEntry* entry = findImageDecoder(bytes);
    // The picture goes back out through the codec that read it, so a format that can be decoded
    // but not written is refused before any work is done.
    if (entry == nullptr || !entry->canWrite) {
        error = from + " is in a format that is not turned";
        return false;
    }
    ImageFrame turned;
    return turnedFrame(*entry, bytes, clockwise, turned, error) &&
           entry->codec.encode(turned, std::nullopt, out, error) == ImageStatus::Ok;
}

} // namespace quillet
