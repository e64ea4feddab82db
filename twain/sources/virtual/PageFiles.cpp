/*
 * Finds page files in a folder and decodes them into PageImage, with 0 as black in bilevel pages.
 * readPageFile sends TIFF names to libtiff and everything else to PnmReader, which parses a copy
 * of the file held in memory. TiffPageRows instead keeps a TIFF open and hands out ranges of rows,
 * so a large page need not be held whole. Both TIFF routes share openTiff, which checks the size
 * and classifies the layout, and readTiffRows. Failures come back as false or null with a message
 * in `error`, and the caller's page is assigned only on success.
 */
#include "twain/sources/virtual/PageFiles.h"

#include "platform/AsciiText.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace quillet::virtualscanner {

namespace {

// The name must be longer than the suffix, so a file called just ".tif" is not a page. Letter case
// does not matter.
bool hasPageSuffix(const std::string& name) {
    const std::string lower = lowerAscii(name);
    for (const char* suffix : {".pnm", ".pbm", ".pgm", ".ppm", ".tif", ".tiff"}) {
        const std::string_view s(suffix);
        if (lower.size() > s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0) {
            return true;
        }
    }
    return false;
}

// --- PNM ---------------------------------------------------------------------------------------

class PnmReader {
public:
    explicit PnmReader(std::string data) : data_(std::move(data)) {}

    // The digit after P selects the form: 1 to 3 are text and 4 to 6 binary, each in the order
    // bitmap, grey, colour. The header numbers must be read in the order width, height, maximum,
    // since number() moves pos_ along.
    bool read(PageImage& page, std::string& error) {
        if (data_.size() < 2 || data_[0] != 'P' || data_[1] < '1' || data_[1] > '6') {
            error = "not a PNM file";
            return false;
        }
        const int type = data_[1] - '0';
        pos_ = 2;
        const bool bitmap = type == 1 || type == 4;
        const auto width = number();
        const auto height = number();
        // Bitmaps have no maximum in their header. Calling number() for them would swallow the
        // first pixels.
        const auto maxValue = bitmap ? std::optional<std::uint32_t>(1) : number();
        if (!width || !height || !maxValue || *maxValue == 0 || *maxValue > 65535) {
            error = "bad PNM header";
            return false;
        }
        const PixelKind kind = bitmap                     ? PixelKind::Bw
                               : (type == 2 || type == 5) ? PixelKind::Gray
                                                          : PixelKind::Rgb;
        if (*width > kMaxPageSide || *height > kMaxPageSide) {
            error = "page too large";
            return false;
        }
        auto out = blankPage(kind, *width, *height);
        if (!out) {
            error = "page too large";
            return false;
        }
        const bool binary = type >= 4;
        if (binary) {
            // Exactly one byte is skipped: a further blank or '#' here is already pixel data. When
            // the file ends with its header, pos_ is now one past the size, which the length
            // checks below allow for.
            ++pos_; // the single blank after the header
        }
        const bool ok = bitmap ? readBitmap(*out, binary) : readSamples(*out, binary, *maxValue);
        if (!ok) {
            error = "PNM data ends early";
            return false;
        }
        page = std::move(*out);
        return true;
    }

private:
    void skipBlanksAndComments() {
        while (pos_ < data_.size()) {
            const char c = data_[pos_];
            if (c == '#') {
                while (pos_ < data_.size() && data_[pos_] != '\n') {
                    ++pos_;
                }
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++pos_;
            } else {
                return;
            }
        }
    }

    // Reads one unsigned decimal after any blanks and comments, and leaves pos_ on the first
    // character that is not a digit. Gives nothing when there is no digit or the value exceeds 32
    // bits.
    std::optional<std::uint32_t> number() {
        skipBlanksAndComments();
        std::uint64_t value = 0;
        const std::size_t begin = pos_;
        while (pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(data_[pos_] - '0');
            // Checked after each digit, so the 64-bit value can never overflow itself, however
            // long the run of digits.
            if (value > 0xffffffffu) {
                return std::nullopt;
            }
            ++pos_;
        }
        if (pos_ == begin) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }

    // PBM: 1 is black, so every bit is inverted into our 0 = black.
    bool readBitmap(PageImage& page, bool binary) {
        const std::size_t bytesPerRow = page.bytesPerRow();
        if (binary) {
            // The first test must precede the subtraction: with pos_ beyond the end, the unsigned
            // difference would wrap to a huge number and pass.
            if (data_.size() < pos_ || data_.size() - pos_ < bytesPerRow * page.height) {
                return false;
            }
            for (std::size_t i = 0; i < bytesPerRow * page.height; ++i) {
                page.pixels[i] =
                    static_cast<std::uint8_t>(~static_cast<unsigned char>(data_[pos_ + i]));
            }
            // The inversion has also turned zero padding bits into ones.
            clearPadding(page);
            return true;
        }
        for (std::uint32_t y = 0; y < page.height; ++y) {
            for (std::uint32_t x = 0; x < page.width; ++x) {
                // Text bitmaps may run their digits together, so "0110" is four pixels. That is
                // why one character is taken at a time and number() is not used.
                skipBlanksAndComments();
                if (pos_ >= data_.size() || (data_[pos_] != '0' && data_[pos_] != '1')) {
                    return false;
                }
                // Only white pixels are written; black relies on the blank page starting as zeros.
                // For x = 10 the bit is 0x80 >> 2 = 0x20 in the row's second byte.
                if (data_[pos_++] == '0') {
                    std::uint8_t& b = page.pixels[y * bytesPerRow + x / 8];
                    b = static_cast<std::uint8_t>(b | (0x80u >> (x % 8)));
                }
            }
        }
        return true;
    }

    // The bits beyond the width in the last byte of each row are 0.
    static void clearPadding(PageImage& page) {
        const unsigned used = page.width % 8;
        if (used == 0) {
            return;
        }
        // Keeps the high bits that hold pixels: a width of 10 uses 2 bits of the last byte, and
        // 0xff << 6 cut to a byte is 0xC0.
        const auto mask = static_cast<std::uint8_t>(0xffu << (8 - used));
        for (std::uint32_t y = 0; y < page.height; ++y) {
            page.pixels[(y + 1) * page.bytesPerRow() - 1] &= mask;
        }
    }

    // Fills the page one output byte per sample, so `count` already includes the three samples of
    // each colour pixel.
    bool readSamples(PageImage& page, bool binary, std::uint32_t maxValue) {
        const std::size_t count = page.pixels.size();
        const std::size_t sampleBytes = maxValue > 255 ? 2 : 1;
        // Dividing the bytes left, rather than multiplying `count`, rules out overflow. The binary
        // branch of the loop has no bounds check of its own and depends on this test.
        if (binary && (data_.size() < pos_ || (data_.size() - pos_) / sampleBytes < count)) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t v = 0;
            if (binary) {
                const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
                // Samples wider than a byte come with the high byte first.
                v = sampleBytes == 2 ? (std::uint32_t{p[0]} << 8 | p[1]) : p[0];
                pos_ += sampleBytes;
            } else {
                const auto n = number();
                if (!n) {
                    return false;
                }
                v = *n;
            }
            // A sample above the stated maximum would scale past 255 and wrap in the cast.
            v = std::min(v, maxValue);
            // Scales to 0..255 with rounding: 7 of 15 gives (1785 + 7) / 15 = 119. The largest
            // product, 65535 * 255, still fits 32 bits.
            page.pixels[i] = static_cast<std::uint8_t>(
                maxValue == 255 ? v : (v * 255u + maxValue / 2) / maxValue);
        }
        return true;
    }

    std::string data_;
    std::size_t pos_ = 0;
};

bool readWholeFile(const std::string& path, std::string& out, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path;
        return false;
    }
    struct stat st {};
    // Asked of the open descriptor, so the answer concerns the very file being read. Folders and
    // devices are refused, and the size limit holds before any memory is taken.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > 4 * kMaxPageBytes) {
        ::close(fd);
        error = "not a readable page file: " + path;
        return false;
    }
    try {
        out.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        error = "out of memory";
        return false;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // When fewer bytes arrive than fstat announced, the zeros left by the first resize are cut
    // off, so the parser cannot take them for pixels.
    out.resize(done);
    return true;
}

// --- TIFF --------------------------------------------------------------------------------------

// libtiff hands over a printf format and its arguments.
__attribute__((format(printf, 4, 0))) int
collectTiffMessage(TIFF*, void* userData, const char* module, const char* format, va_list ap) {
    auto* error = static_cast<std::string*>(userData);
    // vsnprintf cuts longer messages to 511 characters and still ends them with a zero.
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    if (error->empty()) {
        *error = std::string(module ? module : "libtiff") + ": " + text;
    }
    return 1; // handled: nothing reaches libtiff's default handler
}

// The nonzero answer marks the warning as handled, so libtiff does not pass it on to its default
// handler.
int ignoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};

} // namespace

// An open TIFF file and where libtiff's first message of it went.
struct TiffPageFile {
    std::string path;
    std::string libtiffError;
    // Declared after libtiffError so that it is destroyed first: TIFFClose can still report an
    // error, and the string it writes to must then exist.
    std::unique_ptr<TIFF, TiffCloser> tif;
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelKind kind = PixelKind::Rgb;
    bool rowsAsStored = false; // bilevel, 8-bit grey or 8-bit RGB with samples together

    std::string readError() const {
        return libtiffError.empty() ? "cannot read " + path : libtiffError;
    }
};

namespace {

// Null with `error` set when the file cannot be opened; its messages go to the returned file
// (which is never moved: libtiff holds the message's address).
std::unique_ptr<TiffPageFile> openTiff(const std::string& path, std::string& error) {
    // Allocated on the heap before opening, since the address of libtiffError goes into the
    // options and must stay valid as long as the TIFF is open.
    auto file = std::make_unique<TiffPageFile>();
    file->path = path;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) {
        error = "out of memory";
        return nullptr;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, collectTiffMessage, &file->libtiffError);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreTiffWarning, nullptr);
    // Limits any single allocation inside libtiff, so a file with absurd tag values fails to open
    // or read instead of claiming the memory.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kMaxPageBytes));
    file->tif.reset(TIFFOpenExt(path.c_str(), "r", options));
    // TIFFOpenExt has taken over the settings it needs, so the options can go whether or not the
    // open succeeded.
    TIFFOpenOptionsFree(options);
    if (!file->tif) {
        error = file->libtiffError.empty() ? "cannot open " + path : file->libtiffError;
        return nullptr;
    }
    TIFF* tif = file->tif.get();
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    // A missing tag leaves the variable as it was: the sides stay 0 and go to pageSizeAllowed like
    // that, and photometric keeps its initial value.
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &file->width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &file->height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &file->photometric);

    const bool bilevel = bits == 1 && samples == 1 &&
                         (file->photometric == PHOTOMETRIC_MINISWHITE ||
                          file->photometric == PHOTOMETRIC_MINISBLACK);
    const bool grey = bits == 8 && samples == 1 && file->photometric == PHOTOMETRIC_MINISBLACK;
    const bool rgb = bits == 8 && samples == 3 && file->photometric == PHOTOMETRIC_RGB &&
                     planar == PLANARCONFIG_CONTIG;
    // Everything that is neither bilevel nor plain 8-bit grey counts as colour. Palette, 16-bit
    // and white-is-zero grey files thus become Rgb pages with rowsAsStored false, which readTiff
    // converts through libtiff's RGBA reader.
    file->kind = bilevel ? PixelKind::Bw : grey ? PixelKind::Gray : PixelKind::Rgb;
    file->rowsAsStored = bilevel || grey || rgb;
    if (!pageSizeAllowed(file->kind, file->width, file->height)) {
        error = "page size refused: " + path;
        return nullptr;
    }
    if (file->rowsAsStored) {
        // TIFFReadScanline writes this many bytes per row, while the callers' buffers are laid out
        // by rowBytes. A larger scan line would run over the end of the buffer.
        const tmsize_t scanline = TIFFScanlineSize(tif);
        if (scanline <= 0 ||
            static_cast<std::size_t>(scanline) != rowBytes(file->kind, file->width)) {
            error = "unexpected scan line size: " + path;
            return nullptr;
        }
    }
    return file;
}

// Rows [first, first + count) of a file whose rows are as stored, 0 = black for bilevel.
bool readTiffRows(TiffPageFile& file, std::uint32_t first, std::uint32_t count, std::uint8_t* out) {
    const std::size_t bytesPerRow = rowBytes(file.kind, file.width);
    for (std::uint32_t y = first; y < first + count; ++y) {
        if (TIFFReadScanline(file.tif.get(), out + (y - first) * bytesPerRow, y, 0) < 0) {
            return false;
        }
    }
    // Files with white as zero are inverted to 0 = black. That sets zero padding bits to one, so
    // the last byte of each row is masked again.
    if (file.kind == PixelKind::Bw && file.photometric == PHOTOMETRIC_MINISWHITE) {
        const std::size_t bytes = bytesPerRow * count;
        for (std::size_t i = 0; i < bytes; ++i) {
            out[i] = static_cast<std::uint8_t>(~out[i]);
        }
        if (const unsigned used = file.width % 8; used != 0) {
            const auto mask = static_cast<std::uint8_t>(0xffu << (8 - used));
            for (std::uint32_t y = 0; y < count; ++y) {
                out[(y + 1) * bytesPerRow - 1] &= mask;
            }
        }
    }
    return true;
}

// Decodes a whole page by one of two routes: plain layouts are read straight into the page,
// anything else goes through a temporary buffer of four bytes per pixel.
bool readTiff(const std::string& path, PageImage& page, std::string& error) {
    const std::unique_ptr<TiffPageFile> file = openTiff(path, error);
    if (!file) {
        return false;
    }
    auto out = blankPage(file->kind, file->width, file->height);
    if (!out) {
        error = "page size refused: " + path;
        return false;
    }
    if (file->rowsAsStored) {
        if (!readTiffRows(*file, 0, file->height, out->pixels.data())) {
            error = file->readError();
            return false;
        }
    } else {
        std::vector<std::uint32_t> rgba;
        try {
            // Widened before multiplying, since the product of two 32-bit sides could wrap.
            rgba.resize(std::size_t{file->width} * file->height);
        } catch (const std::bad_alloc&) {
            error = "out of memory";
            return false;
        }
        // libtiff puts the bottom row first by default; ORIENTATION_TOPLEFT gives the top row
        // first, as PageImage expects. The final 0 tells it not to stop at the first read error.
        if (!TIFFReadRGBAImageOriented(file->tif.get(), file->width, file->height, rgba.data(),
                                       ORIENTATION_TOPLEFT, 0)) {
            error = file->readError();
            return false;
        }
        // openTiff marks such files as Rgb, so the page has three bytes per pixel. Alpha is
        // dropped.
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            out->pixels[3 * i] = static_cast<std::uint8_t>(TIFFGetR(rgba[i]));
            out->pixels[3 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(rgba[i]));
            out->pixels[3 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(rgba[i]));
        }
    }
    page = std::move(*out);
    return true;
}

} // namespace

// The full paths of the page files, in name order. A folder that cannot be opened gives the same
// empty list as one without pages.
std::vector<std::string> listPageFiles(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !hasPageSuffix(name)) {
            continue;
        }
        struct stat st {};
        const std::string path = folder + "/" + name;
        // stat follows symbolic links, so a link to a regular file counts as a page, while a
        // folder named "x.tif" does not.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    // readdir has no defined order. The comparison is by bytes, so "page10.tif" comes before
    // "page2.tif"; numbered pages need leading zeros.
    std::sort(names.begin(), names.end());
    for (auto& name : names) {
        name = folder + "/" + name;
    }
    return names;
}

bool isTiffName(const std::string& path) {
    const std::string lower = lowerAscii(path);
    return lower.ends_with(".tif") || lower.ends_with(".tiff");
}

// The suffix decides only between TIFF and PNM. Within PNM the file's first two bytes decide, so a
// .pgm file that starts with P6 is read as colour.
bool readPageFile(const std::string& path, PageImage& page, std::string& error) {
    if (isTiffName(path)) {
        return readTiff(path, page, error);
    }
    std::string data;
    if (!readWholeFile(path, data, error)) {
        return false;
    }
    return readPnm(std::move(data), page, error);
}

bool readPnm(std::string data, PageImage& page, std::string& error) {
    return PnmReader(std::move(data)).read(page, error);
}

TiffPageRows::TiffPageRows(std::unique_ptr<TiffPageFile> file) : file_(std::move(file)) {}

// Defined here because the unique_ptr member needs the complete TiffPageFile to delete it.
TiffPageRows::~TiffPageRows() = default;

PixelKind TiffPageRows::kind() const {
    return file_->kind;
}

std::uint32_t TiffPageRows::width() const {
    return file_->width;
}

std::uint32_t TiffPageRows::height() const {
    return file_->height;
}

// Accepts only files whose rows can be handed out as stored. The others have to be read whole with
// readPageFile.
std::unique_ptr<TiffPageRows> TiffPageRows::open(const std::string& path, std::string& error) {
    std::unique_ptr<TiffPageFile> file = openTiff(path, error);
    if (!file) {
        return nullptr;
    }
    if (!file->rowsAsStored) {
        error = "not read by rows: " + path;
        return nullptr;
    }
    return std::unique_ptr<TiffPageRows>(new TiffPageRows(std::move(file)));
}

// `out` needs room for `count` rows of rowBytes(kind, width) each: four bilevel rows 10 pixels
// wide take 8 bytes.
bool TiffPageRows::read(std::uint32_t first, std::uint32_t count, std::uint8_t* out,
                        std::string& error) {
    // Written as a subtraction because first + count can wrap: 4294967290 + 10 is 4 in 32 bits.
    // The first test keeps the subtraction from wrapping in turn. A count of 0 right at the end
    // passes and reads nothing.
    if (first > file_->height || count > file_->height - first) {
        error = "rows beyond the page: " + file_->path;
        return false;
    }
    if (!readTiffRows(*file_, first, count, out)) {
        error = file_->readError();
        return false;
    }
    return true;
}

} // namespace quillet::virtualscanner
