/*
 * Copies the coded bytes of a TIFF or JPEG file into a PdfPageImage without decoding a pixel.
 * readPdfPageImage picks the path by the first four bytes: TIFF strips are read through libtiff,
 * which opens the file again by name, while a JPEG is loaded whole and libjpeg parses its header
 * alone. Failures come back as false with a reason in the error string, which has to start out
 * empty because the libtiff handler keeps just the first message it gets.
 */
#include "pipeline/maker/PdfPageImage.h"

#include <array>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <tiffio.h>

namespace quillet {
namespace {

// Also keeps the strip arithmetic within 32 bits: height + rowsPerStrip - 1 is at most 199999.
constexpr std::uint32_t kMaxSide = 100000;
constexpr std::uint64_t kMaxCodedBytes = 512ull << 20;

double dotsPerInch(double value, int unit) {
    // The negated test catches NaN as well as zero and negative values. The upper limit applies
    // before the unit conversion.
    if (!(value > 0) || value > 1e6)
        return 72;
    return unit == RESUNIT_CENTIMETER ? value * 2.54 : value;
}

// --- TIFF ---------------------------------------------------------------------------------

__attribute__((format(printf, 4, 0))) int keepTiffMessage(TIFF*, void* userData, const char* module,
                                                          const char* format, va_list arguments) {
    auto& error = *static_cast<std::string*>(userData);
    // The first message is usually the cause and later ones its consequences. Returning 1 tells
    // libtiff the message is handled, so its global handler, which prints to stderr, is not
    // called.
    if (!error.empty())
        return 1;
    std::array<char, 512> text{};
    std::vsnprintf(text.data(), text.size(), format, arguments);
    error = std::string(module != nullptr ? module : "libtiff") + ": " + text.data();
    return 1;
}
int dropTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// Mirrors each byte by swapping its halves, then bit pairs, then neighbouring bits: 0x13 becomes
// 0x31, then 0xC4, then 0xC8.
void reverseBits(std::vector<std::uint8_t>& bytes) {
    for (auto& byte : bytes) {
        auto b = byte;
        b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
        b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
        b = static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
        byte = b;
    }
}

// Checks tags and strip sizes first, then copies the strips as stored. A strip that fails to read
// leaves earlier bands in the image and the other fields unset, so the image is usable only after
// true.
bool readGroup4Strips(TIFF* tiff, std::uint64_t fileSize, PdfPageImage& image, std::string& error) {
    std::uint16_t compression = 0, bits = 1, samples = 1, photometric = 0, fillOrder = 1;
    std::uint32_t width = 0, height = 0, rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fillOrder);
    if (compression != COMPRESSION_CCITTFAX4 || bits != 1 || samples != 1 || TIFFIsTiled(tiff)) {
        error = "not a 1-bit CCITT Group 4 TIFF in strips";
        return false;
    }
    // Read without a default: the tag decides blackIs1, and a guess could turn the page into its
    // negative.
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1 ||
        (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK)) {
        error = "bilevel photometric interpretation missing";
        return false;
    }
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1 || width == 0 || height == 0 ||
        width > kMaxSide || height > kMaxSide) {
        error = "image size missing or beyond the limits";
        return false;
    }
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // A TIFF without this tag gets the largest 32-bit value, meaning one strip for the whole
    // image. Unclamped, it would overflow the sum below.
    if (rowsPerStrip == 0 || rowsPerStrip > height)
        rowsPerStrip = height;
    const std::uint32_t strips = TIFFNumberOfStrips(tiff);
    // Rounds up: 2200 rows at 1000 per strip give 3199 / 1000 = 3 strips. The match also keeps the
    // last band's row count, computed below, from going under zero.
    if (strips != (height + rowsPerStrip - 1) / rowsPerStrip) {
        error = "strip count does not match the rows";
        return false;
    }
    // Points into memory that libtiff owns, so it is not freed here and is valid only until
    // TIFFClose.
    std::uint64_t* byteCounts = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &byteCounts) != 1 || byteCounts == nullptr) {
        error = "strip byte counts missing";
        return false;
    }
    std::uint64_t total = 0;
    for (std::uint32_t strip = 0; strip < strips; ++strip) {
        total += byteCounts[strip];
        // Strips cannot hold more than the file does: no large allocation for a small file.
        if (byteCounts[strip] == 0 || total > kMaxCodedBytes || total > fileSize) {
            error = "strip sizes empty or beyond the limits";
            return false;
        }
    }

    image.bands.clear();
    image.bands.reserve(strips);
    for (std::uint32_t strip = 0; strip < strips; ++strip) {
        PdfPageImage::Band band;
        // The last strip takes what remains: 2200 rows at 1000 per strip give bands of 1000, 1000
        // and 200.
        band.rows = strip + 1 < strips ? rowsPerStrip : height - rowsPerStrip * strip;
        band.bytes.resize(static_cast<std::size_t>(byteCounts[strip]));
        // A raw read bypasses the decoder and libtiff's own bit-order correction, which is why the
        // bytes may need reversing below.
        const tmsize_t read = TIFFReadRawStrip(tiff, strip, band.bytes.data(),
                                               static_cast<tmsize_t>(band.bytes.size()));
        if (read != static_cast<tmsize_t>(band.bytes.size())) {
            if (error.empty())
                error = "strip data cut short";
            return false;
        }
        // PDF's CCITT filter reads the most significant bit first.
        if (fillOrder == FILLORDER_LSB2MSB)
            reverseBits(band.bytes);
        image.bands.push_back(std::move(band));
    }

    float xResolution = 0, yResolution = 0;
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    // A missing x resolution becomes 0, which dotsPerInch turns into 72. A missing y resolution
    // takes the x value, so pixels stay square.
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xResolution) != 1)
        xResolution = 0;
    if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yResolution) != 1)
        yResolution = xResolution;
    image.coding = PdfPageImage::Coding::CcittGroup4;
    image.width = width;
    image.height = height;
    image.components = 1;
    image.blackIs1 = photometric == PHOTOMETRIC_MINISBLACK;
    image.xResolution = dotsPerInch(xResolution, unit);
    image.yResolution = dotsPerInch(yResolution, unit);
    return true;
}

bool readTiff(const std::string& path, std::uint64_t fileSize, PdfPageImage& image,
              std::string& error) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        error = "out of memory";
        return false;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepTiffMessage, &error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropTiffWarning, nullptr);
    // Caps each single allocation inside libtiff, so an absurd count in a tag fails instead of
    // exhausting memory.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kMaxCodedBytes));
    TIFF* tiff = TIFFOpenExt(path.c_str(), "r", options);
    // TIFFOpenExt has copied the settings. The handler still holds the address of error, which
    // must therefore outlive the open TIFF.
    TIFFOpenOptionsFree(options);
    if (tiff == nullptr) {
        if (error.empty())
            error = "cannot open the TIFF file";
        return false;
    }
    const bool read = readGroup4Strips(tiff, fileSize, image, error);
    TIFFClose(tiff);
    return read;
}

// --- JPEG ---------------------------------------------------------------------------------

struct JpegErrors {
    // Must stay the first member: onJpegError casts libjpeg's pointer to it back to JpegErrors.
    jpeg_error_mgr base;
    std::jmp_buf escape;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit never returns, hence the jump. The text is formatted first,
// while the decompress object still exists.
extern "C" void onJpegError(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    info->err->format_message(info, errors->message);
    std::longjmp(errors->escape, 1);
}
// Swallows warnings and trace output, so a header that merely draws a warning is still accepted.
extern "C" void onJpegMessage(j_common_ptr, int) {}

struct JpegHeader {
    std::uint32_t width = 0, height = 0, components = 0, precision = 0;
    bool jfif = false;
    int densityUnit = 0;
    std::uint32_t xDensity = 0, yDensity = 0;
};

// Reads the header only; C objects alone live here, so the long jump skips no destructor.
bool readJpegHeader(const std::uint8_t* bytes, std::size_t size, JpegHeader& header,
                    JpegErrors& errors) {
    jpeg_decompress_struct info{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onJpegError;
    errors.base.emit_message = onJpegMessage;
    // Set before the decompress object is created, since creation can itself raise an error. The
    // zeroed info lets the destroy call cope with a half-made object.
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_CreateDecompress(&info, JPEG_LIB_VERSION, sizeof(info));
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    header.width = info.image_width;
    header.height = info.image_height;
    header.components = static_cast<std::uint32_t>(info.num_components);
    header.precision = static_cast<std::uint32_t>(info.data_precision);
    header.jfif = info.saw_JFIF_marker != 0;
    header.densityUnit = info.density_unit;
    header.xDensity = info.X_density;
    header.yDensity = info.Y_density;
    jpeg_destroy_decompress(&info);
    return true;
}

// Takes the bytes by value so that they can be moved into the single band without a second copy.
// Only the header is parsed, so damage in the scan data goes unnoticed here.
bool readJpeg(std::vector<std::uint8_t> bytes, PdfPageImage& image, std::string& error) {
    JpegHeader header;
    JpegErrors errors{};
    if (!readJpegHeader(bytes.data(), bytes.size(), header, errors)) {
        error = std::string("libjpeg: ") + errors.message;
        return false;
    }
    if (header.precision != 8 || (header.components != 1 && header.components != 3)) {
        error = "JPEG is not 8-bit grey or colour";
        return false;
    }
    if (header.width == 0 || header.height == 0 || header.width > kMaxSide ||
        header.height > kMaxSide) {
        error = "JPEG size beyond the limits";
        return false;
    }
    image.coding = PdfPageImage::Coding::Jpeg;
    image.width = header.width;
    image.height = header.height;
    image.components = header.components;
    image.blackIs1 = false;
    image.xResolution = image.yResolution = 72;
    // Density unit 0 gives only an aspect ratio, so 72 stays. Unit 2 counts per centimetre: 118
    // becomes 299.72 dots per inch.
    if (header.jfif && (header.densityUnit == 1 || header.densityUnit == 2)) {
        const int unit = header.densityUnit == 2 ? RESUNIT_CENTIMETER : RESUNIT_INCH;
        image.xResolution = dotsPerInch(header.xDensity, unit);
        image.yResolution = dotsPerInch(header.yDensity, unit);
    }
    image.bands.clear();
    image.bands.push_back({header.height, std::move(bytes)});
    return true;
}

} // namespace

bool readPdfPageImage(const std::string& path, PdfPageImage& image, std::string& error) {
    error.clear();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    std::array<char, 4> magic{};
    file.read(magic.data(), magic.size());
    if (file.gcount() < 4) {
        error = "file too short";
        return false;
    }
    // The byte-order mark, then 42 in that byte order. BigTIFF has 43 there and is refused.
    const bool tiff = (magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0) ||
                      (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42);
    // The casts matter where char is signed: 0xFF would otherwise compare as -1 and never match.
    const bool jpeg = static_cast<unsigned char>(magic[0]) == 0xFF &&
                      static_cast<unsigned char>(magic[1]) == 0xD8 &&
                      static_cast<unsigned char>(magic[2]) == 0xFF;
    if (!tiff && !jpeg) {
        error = "neither a TIFF nor a JPEG file";
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (tiff) {
        file.close();
        return size > 0 && readTiff(path, static_cast<std::uint64_t>(size), image, error);
    }
    if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxCodedBytes) {
        error = "JPEG file size beyond the limits";
        return false;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), size);
    // Catches a file that became shorter after its size was taken, as well as a read error.
    if (file.gcount() != size) {
        error = "cannot read " + path;
        return false;
    }
    return readJpeg(std::move(bytes), image, error);
}

} // namespace quillet
