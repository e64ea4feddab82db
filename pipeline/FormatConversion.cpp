#include "pipeline/FormatConversion.h"

#include "pipeline/MakerJpegEncoder.h"
#include "pipeline/MakerPdfLibrary.h"
#include "platform/FileSystem.h"
#include "records/PageHeader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quillet {

namespace {

constexpr std::uint8_t kCompressionNone = 0;
constexpr std::uint8_t kCompressionGroup4 = 5;
constexpr std::uint8_t kCompressionJpeg = 6;

// The bytes of the page as they would be written to a file: the header and the image data of
// an uncompressed or Group 4 page, the received bytes of any other compression. Empty when the
// buffer does not hold what the page claims (the page is then dropped, never read past its
// end).
std::optional<std::span<const std::uint8_t>> receivedBytes(const PageJob& page) {
    std::size_t header = 0;
    if (page.compression == kCompressionNone) {
        header = pageHeaderSize(page.bitsPerPixel);
    } else if (page.compression == kCompressionGroup4) {
        header = kPageHeaderSize;
    }
    const std::size_t length = header + page.imageByteCount;
    if (page.imageData.data() == nullptr || length > page.imageData.size()) {
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(page.imageData.data(), length);
}

// Creates or truncates `path` and writes `bytes`. A file that cannot be written whole is
// removed, so no half page is ever taken for a page.
bool writeWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool written =
        writeFully(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (::close(fd) != 0) {
        written = false;
    }
    if (!written) {
        ::unlink(path.c_str());
    }
    return written;
}

// A received JPEG stream with the page's resolution as its JFIF density (dots per inch): the
// writers of the multi-page documents and of the PDF read the resolution from the file they
// are handed, and a source's stream may state none (1:1), which would make the page 72 or
// 96 dpi. A stream without a JFIF header gets one after its SOI marker; anything that is not
// a JPEG stream, or a page without a usable resolution, is left as it came.
std::vector<std::uint8_t> withPageResolution(std::span<const std::uint8_t> bytes,
                                             const PageJob& page) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    const auto dpi = [](std::int32_t value) {
        return value > 0 && value <= 0xFFFF ? static_cast<std::uint16_t>(value) : std::uint16_t{0};
    };
    const std::uint16_t x = dpi(page.xResolution);
    const std::uint16_t y = page.yResolution > 0 ? dpi(page.yResolution) : x;
    if (page.compression != kCompressionJpeg || x == 0 || y == 0 || out.size() < 4 ||
        out[0] != 0xFF || out[1] != 0xD8) {
        return out;
    }
    static constexpr std::uint8_t kJfif[] = {'J', 'F', 'I', 'F', 0};
    const bool hasJfif = out.size() >= 18 && out[2] == 0xFF && out[3] == 0xE0 &&
                         ((out[4] << 8) | out[5]) >= 16 &&
                         std::equal(std::begin(kJfif), std::end(kJfif), out.begin() + 6);
    if (!hasJfif) {
        // A JFIF header would make a decoder take three components as YCbCr, so a stream that
        // states its colours with an Adobe marker instead is left as it came.
        static constexpr std::uint8_t kAdobe[] = {'A', 'd', 'o', 'b', 'e'};
        for (std::size_t at = 2; at + 4 <= out.size() && out[at] == 0xFF;) {
            const std::uint8_t marker = out[at + 1];
            if (marker == 0xDA || (marker >= 0xC0 && marker <= 0xCF)) {
                break; // the frame starts: no more header markers
            }
            const std::size_t length = (static_cast<std::size_t>(out[at + 2]) << 8) | out[at + 3];
            if (marker == 0xEE && length >= 7 && at + 9 <= out.size() &&
                std::equal(std::begin(kAdobe), std::end(kAdobe),
                           out.begin() + static_cast<std::ptrdiff_t>(at + 4))) {
                return out;
            }
            at += 2 + length;
        }
        const std::uint8_t segment[] = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0,
                                        1,    1,    0, 0,  0,   0,   0,   0,   0};
        out.insert(out.begin() + 2, std::begin(segment), std::end(segment));
    }
    out[13] = 1; // dots per inch
    out[14] = static_cast<std::uint8_t>(x >> 8);
    out[15] = static_cast<std::uint8_t>(x & 0xFF);
    out[16] = static_cast<std::uint8_t>(y >> 8);
    out[17] = static_cast<std::uint8_t>(y & 0xFF);
    return out;
}

// The page's bytes (received bytes behind their header, JPEG streams with the page's
// resolution) written whole to `path`; false when the page holds less than it claims.
bool writePageFile(const std::string& path, const PageJob& page) {
    const auto bytes = receivedBytes(page);
    if (!bytes) {
        return false;
    }
    if (page.compression != kCompressionJpeg) {
        return writeWholeFile(path, *bytes);
    }
    const std::vector<std::uint8_t> stated = withPageResolution(*bytes, page);
    return writeWholeFile(path, stated);
}

// Deleting a file that is not there is not an error anywhere in the conversion.
void deleteFile(const std::string& path) {
    if (!path.empty()) {
        ::unlink(path.c_str());
    }
}

} // namespace

struct FormatConversion::PageFiles {
    std::string target;       // documentPath of a multi-page format, else outputPath
    std::string inputFile;    // "<target>.tif", or "~tmp.tif" for a page in the mapped file
    std::string intermediate; // "<target>~.tif" for 1-bit pages, else "<target>~.jpg"
    bool inMappedFile = false;
};

FormatConversion::FormatConversion(ScanJobState& job, const DiagLog& log,
                                   const Environment& environment, std::string programFolder)
    : job_(job), log_(log), tiffOptions_(environment), environment_(environment),
      programFolder_(std::move(programFolder)) {}

FormatConversion::~FormatConversion() = default;

void FormatConversion::log(const std::string& line) const {
    if (log_.enabled()) {
        log_.write(std::string(DiagLog::kConversionLog), line);
    }
}

void FormatConversion::checkOutput(const std::string& path) const {
    if (log_.enabled() && !isRegularFile(path)) {
        log("Can't find " + path + "!!");
    }
}

void FormatConversion::runStarted() {
    log("Into t_ip()");
}

void FormatConversion::runFinished() {
    log("Leave t_ip()");
}

void FormatConversion::convertPage(PageJob& page) {
    // The buffer is released however the page ends, an exception included.
    struct ReleaseBuffer {
        PageJob& page;
        ~ReleaseBuffer() { page.imageData.release(); }
    } releaseBuffer{page};

    pageStart_ = std::chrono::steady_clock::now();
    log("Ready convert image");

    const bool multiPage = isMultiPage(page.format);
    if (page.compression != kCompressionNone && !multiPage) {
        // A compressed page for a single-page format is written as it came.
        deleteFile(page.outputPath);
        if (page.compression == kCompressionGroup4 || page.compression == kCompressionJpeg) {
            if (const auto bytes = receivedBytes(page)) {
                writeWholeFile(page.outputPath, *bytes);
            }
        }
    } else {
        PageFiles files;
        files.target = multiPage ? page.documentPath : page.outputPath;
        if (files.target.empty()) {
            // Without a name there is nothing to write, and "<target>.tif" would land in the
            // working folder.
            page.imageData.release();
            log("Convert image finish");
            return;
        }
        files.intermediate = files.target + (page.bitsPerPixel == 1 ? "~.tif" : "~.jpg");
        if (!multiPage) {
            deleteFile(files.target);
        }
        // Only a page in the mapped temporary file lacks a memory block of its own, and such a
        // page is converted on the thread that set pageInMappedFile; a worker never reads it.
        files.inMappedFile = !page.imageData.ownsMemory() && job_.pageInMappedFile == 1;
        if (files.inMappedFile) {
            files.inputFile = job_.outputFolder + "/~tmp.tif";
            convertFormat(page, files);
        } else {
            files.inputFile = files.target + ".tif";
            if (writeInputFile(page, files)) {
                convertFormat(page, files);
            }
        }
    }
    page.imageData.release();
    log("Convert image finish");
}

bool FormatConversion::writeInputFile(const PageJob& page, PageFiles& files) const {
    return writePageFile(files.inputFile, page);
}

void FormatConversion::saveWithCodec(const std::string& inputFile, const std::string& outputPath,
                                     const char* mimeType,
                                     std::optional<EncoderParameter> parameter,
                                     const char* failureLine) const {
    Image image;
    ImageStatus status = Image::fromFile(inputFile, image);
    if (status == ImageStatus::Ok) {
        const CodecEntry* encoder = findImageEncoder(mimeType);
        status = encoder != nullptr ? image.save(outputPath, *encoder, parameter)
                                    : ImageStatus::NotImplemented;
    }
    image.release();
    if (status != ImageStatus::Ok) {
        log(failureLine);
        log(outputPath);
    }
    checkOutput(outputPath);
}

bool FormatConversion::encodeWithMakerJpeg(const PageJob& page, const std::string& jpegPath) const {
    // A page without a buffer of its own is in the mapped temporary file, which the encoder
    // maps again; any other page must own its buffer.
    const bool inMappedFile = !page.imageData.ownsMemory() && job_.pageInMappedFile == 1;
    if (page.bitsPerPixel != 8 || page.compression != kCompressionNone ||
        (!page.imageData.ownsMemory() && !inMappedFile)) {
        return false;
    }
    // The maker's encoder reads the page at the front of the queue; make sure that is this one.
    {
        std::lock_guard lock(job_.queueLock);
        if (job_.pageQueue.empty() || &job_.pageQueue.front() != &page) {
            return false;
        }
    }
    return EncodeGreyJpeg(job_, jpegPath, programFolder_, &environment_) == 1;
}

bool FormatConversion::makePdfIntermediate(const PageJob& page, const PageFiles& files,
                                           const char* failureLine) const {
    if (page.bitsPerPixel == 8 && encodeWithMakerJpeg(page, files.intermediate)) {
        return true;
    }
    if (page.bitsPerPixel == 1) {
        saveWithCodec(files.inputFile, files.intermediate, "image/tiff",
                      encoderCompression(kEncoderCompressionCcitt4), failureLine);
    } else {
        saveWithCodec(files.inputFile, files.intermediate, "image/jpeg", encoderQuality(50),
                      failureLine);
    }
    return isRegularFile(files.intermediate);
}

void FormatConversion::convertFormat(PageJob& page, PageFiles& files) {
    switch (page.format) {
    case OutputFormat::BMP:
        log("Setting image mode(bmp)");
        saveWithCodec(files.inputFile, files.target, "image/bmp", std::nullopt,
                      "GDI+ - Save BMP Fail.");
        deleteFile(files.inputFile);
        break;
    case OutputFormat::TIFF: {
        const bool uncompressed = tiffOptions_.forcesUncompressed(job_.scannerName);
        log("Setting image mode(tif)");
        const std::int32_t compression = uncompressed             ? kEncoderCompressionNone
                                         : page.bitsPerPixel == 1 ? kEncoderCompressionCcitt4
                                                                  : kEncoderCompressionLzw;
        saveWithCodec(files.inputFile, files.target, "image/tiff", encoderCompression(compression),
                      "GDI+ - Save TIFF(G4) Fail.");
        deleteFile(files.inputFile);
        break;
    }
    case OutputFormat::JPEG: {
        log("Setting image mode(jpg)");
        if (!encodeWithMakerJpeg(page, files.target)) {
            saveWithCodec(files.inputFile, files.target, "image/jpeg", encoderQuality(50),
                          "GDI+ - Save Jpeg Fail.");
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - pageStart_);
        log("Jpeg encode Time: " + std::to_string(static_cast<int>(elapsed.count())));
        deleteFile(files.inputFile);
        break;
    }
    case OutputFormat::GIF:
        log("Setting image mode(gif)");
        saveWithCodec(files.inputFile, files.target, "image/gif", std::nullopt,
                      "GDI+ - Save GIF Fail.");
        deleteFile(files.inputFile);
        break;
    case OutputFormat::PDF:
        log("Setting image mode(pdf)");
        // No intermediate, no call: the library is never handed a file that is not there.
        if (makePdfIntermediate(page, files, "GDI+ - Save Jepg for PDF Fail.")) {
            ImageToPdf(files.intermediate, files.target, programFolder_);
        }
        deleteFile(files.inputFile);
        deleteFile(files.intermediate);
        break;
    case OutputFormat::MTIFF:
        addToMultiPageTiff(page, files);
        break;
    case OutputFormat::MPDF: {
        log("Setting image mode(m_pdf)");
        bool made = false;
        if (page.compression == kCompressionNone) {
            made = makePdfIntermediate(page, files, "GDI+ - Save Jepg for M_PDF Fail.");
        } else if (page.compression == kCompressionGroup4 || page.compression == kCompressionJpeg) {
            made = writePageFile(files.intermediate, page); // else the page is dropped
        }
        if (made) {
            ImageToPdf(files.intermediate, files.target, programFolder_);
        }
        deleteFile(files.inputFile);
        deleteFile(files.intermediate);
        break;
    }
    default:
        // No format step for the code: nothing is written, and the input file does not stay.
        deleteFile(files.inputFile);
        break;
    }
}

void FormatConversion::addToMultiPageTiff(const PageJob& page, PageFiles& files) {
    log("Setting image mode(m_tiff)");
    // A page named into another document than the open one (the batch went on after a failed
    // page) closes that document and starts its own, so every page lands where its record says.
    if (tiff_.tiffDocumentImage != nullptr && tiff_.tiffDocumentPath != files.target) {
        closeTiffDocument(true);
    }
    const bool startsDocument = tiff_.tiffDocumentImage == nullptr;
    ImageStatus loaded = ImageStatus::Ok;
    if (startsDocument) {
        if (page.compression < kCompressionGroup4) {
            // Moved away from the input file's name, which the next page reuses.
            tiff_.tiffFirstPageFile = files.inputFile + ".tif";
            if (std::rename(files.inputFile.c_str(), tiff_.tiffFirstPageFile.c_str()) != 0) {
                deleteFile(files.inputFile);
                return; // nothing left to build the document from: the page is dropped
            }
        } else {
            deleteFile(files.inputFile);
            if (!writePageFile(files.intermediate, page)) {
                return; // the page is dropped
            }
            tiff_.tiffFirstPageFile = files.intermediate;
        }
        tiff_.tiffDocumentImage = std::make_unique<Image>();
        loaded = Image::fromFile(tiff_.tiffFirstPageFile, *tiff_.tiffDocumentImage);
    } else {
        tiff_.tiffPageImage = std::make_unique<Image>();
        loaded = Image::fromFile(files.inputFile, *tiff_.tiffPageImage);
    }

    const CodecEntry* encoder = findImageEncoder("image/tiff");
    if (!startsDocument) {
        log("GDI+ - Into SaveAdd(EncoderValueFrameDimensionPage)");
        const ImageStatus status =
            loaded == ImageStatus::Ok
                ? tiff_.tiffDocumentImage->saveAdd(*tiff_.tiffPageImage,
                                                   encoderSaveFlag(kEncoderValueFrameDimensionPage))
                : loaded;
        log(status == ImageStatus::Ok ? "GDI+ - Into SaveAdd(EncoderValueFrameDimensionPage) OK."
                                      : "GDI+ - SaveAdd(EncoderValueFrameDimensionPage) Fail.");
        if (status == ImageStatus::Ok) {
            ++tiff_.tiffDocumentPages;
        }
    } else {
        log("GDI+ - Into SaveAdd(EncoderValueMultiFrame)");
        ImageStatus status = loaded;
        if (status == ImageStatus::Ok) {
            status = encoder != nullptr
                         ? tiff_.tiffDocumentImage->save(files.target, *encoder,
                                                         encoderSaveFlag(kEncoderValueMultiFrame))
                         : ImageStatus::NotImplemented;
        }
        if (status == ImageStatus::Ok) {
            log("GDI+ - Into SaveAdd(EncoderValueMultiFrame) OK.");
        } else {
            log("GDI+ - SaveAdd(EncoderValueMultiFrame) Fail.");
            log(files.target);
            // No document was started: the next page starts it, instead of every later page
            // failing to be added to a document that is not there.
            tiff_.tiffDocumentImage.reset();
            deleteFile(tiff_.tiffFirstPageFile);
        }
    }

    tiff_.tiffPageImage.reset();
    tiff_.tiffDocumentPath = files.target;
    if (startsDocument) {
        tiff_.tiffSinglePageSource = tiff_.tiffFirstPageFile;
        tiff_.tiffFirstPageBits = page.bitsPerPixel;
        tiff_.tiffDocumentPages = tiff_.tiffDocumentImage != nullptr ? 1 : 0;
    } else {
        deleteFile(files.inputFile);
    }
}

} // namespace quillet
