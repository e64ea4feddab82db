#include "pipeline/FormatConversion.h"

#include "pipeline/MakerJpegEncoder.h"
#include "pipeline/MakerPdfLibrary.h"
#include "platform/FileSystem.h"
#include "records/PageHeader.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unistd.h>
#include <utility>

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
    : job_(job), log_(log), tiffOptions_(environment), programFolder_(std::move(programFolder)) {}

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

void FormatConversion::pageLost(const PageJob& page, const std::string& reason) const {
    log("Page " + std::to_string(page.pageNumber) + " was not saved: " + reason);
    std::lock_guard lock(job_.queueLock);
    job_.lostPages.push_back({page.pageNumber, reason});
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
        bool written = false;
        if (page.compression == kCompressionGroup4 || page.compression == kCompressionJpeg) {
            if (const auto bytes = receivedBytes(page)) {
                written = writeWholeFile(page.outputPath, *bytes);
            }
        }
        if (!written) {
            pageLost(page, "the file " + page.outputPath + " could not be written");
        }
    } else {
        PageFiles files;
        files.target = multiPage ? page.documentPath : page.outputPath;
        if (files.target.empty()) {
            // Without a name there is nothing to write, and "<target>.tif" would land in the
            // working folder.
            pageLost(page, "the page has no file name");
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
            } else {
                pageLost(page, "the input file " + files.inputFile + " could not be written");
            }
        }
    }
    page.imageData.release();
    log("Convert image finish");
}

bool FormatConversion::writeInputFile(const PageJob& page, PageFiles& files) const {
    const auto bytes = receivedBytes(page);
    return bytes && writeWholeFile(files.inputFile, *bytes);
}

bool FormatConversion::saveWithCodec(const std::string& inputFile, const std::string& outputPath,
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
    return status == ImageStatus::Ok;
}

bool FormatConversion::encodeWithMakerJpeg(const PageJob& page, const std::string& jpegPath) const {
    if (page.bitsPerPixel != 8 || page.compression != kCompressionNone ||
        !page.imageData.ownsMemory()) {
        return false;
    }
    // The maker's encoder reads the page at the front of the queue; make sure that is this one.
    {
        std::lock_guard lock(job_.queueLock);
        if (job_.pageQueue.empty() || &job_.pageQueue.front() != &page) {
            return false;
        }
    }
    return EncodeGreyJpeg(job_, jpegPath, programFolder_) == 1;
}

bool FormatConversion::makePdfIntermediate(const PageJob& page, const PageFiles& files,
                                           const char* failureLine) const {
    if (page.bitsPerPixel == 8 && encodeWithMakerJpeg(page, files.intermediate)) {
        return true;
    }
    bool saved = false;
    if (page.bitsPerPixel == 1) {
        saved = saveWithCodec(files.inputFile, files.intermediate, "image/tiff",
                              encoderCompression(kEncoderCompressionCcitt4), failureLine);
    } else {
        saved = saveWithCodec(files.inputFile, files.intermediate, "image/jpeg", encoderQuality(50),
                              failureLine);
    }
    return saved && isRegularFile(files.intermediate);
}

void FormatConversion::convertFormat(PageJob& page, PageFiles& files) {
    const std::string notWritten = "the file " + files.target + " could not be written";
    switch (page.format) {
    case OutputFormat::BMP:
        log("Setting image mode(bmp)");
        if (!saveWithCodec(files.inputFile, files.target, "image/bmp", std::nullopt,
                           "GDI+ - Save BMP Fail.")) {
            pageLost(page, notWritten);
        }
        deleteFile(files.inputFile);
        break;
    case OutputFormat::TIFF: {
        const bool uncompressed = tiffOptions_.forcesUncompressed(job_.scannerName);
        log("Setting image mode(tif)");
        const std::int32_t compression = uncompressed             ? kEncoderCompressionNone
                                         : page.bitsPerPixel == 1 ? kEncoderCompressionCcitt4
                                                                  : kEncoderCompressionLzw;
        if (!saveWithCodec(files.inputFile, files.target, "image/tiff",
                           encoderCompression(compression), "GDI+ - Save TIFF(G4) Fail.")) {
            pageLost(page, notWritten);
        }
        deleteFile(files.inputFile);
        break;
    }
    case OutputFormat::JPEG: {
        log("Setting image mode(jpg)");
        if (!encodeWithMakerJpeg(page, files.target) &&
            !saveWithCodec(files.inputFile, files.target, "image/jpeg", encoderQuality(50),
                           "GDI+ - Save Jpeg Fail.")) {
            pageLost(page, notWritten);
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - pageStart_);
        log("Jpeg encode Time: " + std::to_string(static_cast<int>(elapsed.count())));
        deleteFile(files.inputFile);
        break;
    }
    case OutputFormat::GIF:
        log("Setting image mode(gif)");
        if (!saveWithCodec(files.inputFile, files.target, "image/gif", std::nullopt,
                           "GDI+ - Save GIF Fail.")) {
            pageLost(page, notWritten);
        }
        deleteFile(files.inputFile);
        break;
    case OutputFormat::PDF:
        log("Setting image mode(pdf)");
        // No intermediate, no call: the library is never handed a file that is not there.
        if (!makePdfIntermediate(page, files, "GDI+ - Save Jepg for PDF Fail.")) {
            pageLost(page, "the intermediate " + files.intermediate + " could not be written");
        } else if (ImageToPdf(files.intermediate, files.target, programFolder_) != 1) {
            pageLost(page, "the PDF library Ze2ZED.so is missing or broken");
        } else if (!isRegularFile(files.target)) {
            pageLost(page, notWritten);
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
            const auto bytes = receivedBytes(page);
            made = bytes && writeWholeFile(files.intermediate, *bytes); // else the page is dropped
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
            const auto bytes = receivedBytes(page);
            if (!bytes || !writeWholeFile(files.intermediate, *bytes)) {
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
    if (page.pageNumber == 1) {
        tiff_.tiffSinglePageSource = tiff_.tiffFirstPageFile;
        tiff_.tiffFirstPageBits = page.bitsPerPixel;
    } else {
        deleteFile(files.inputFile);
    }
}

} // namespace quillet
