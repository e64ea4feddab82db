#include "pipeline/FormatConversion.h"

#include "pagestore/TempTiffFile.h"
#include "pipeline/MakerJpegEncoder.h"
#include "pipeline/MakerPdfLibrary.h"
#include "platform/FileSystem.h"
#include "records/PageHeader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quillet {

namespace {

constexpr std::uint8_t kCompressionNone = 0;
constexpr std::uint8_t kCompressionGroup4 = 5;
constexpr std::uint8_t kCompressionJpeg = 6;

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
    const auto bytes = pageFileBytes(page);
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

// The empty file with which the transfer loop claimed a name for this batch.
bool isEmptyClaim(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Clears the target of a single-page format before it is written: anything at the name goes,
// except the empty claim of this batch, which the write replaces, so that no other run can
// take the name meanwhile.
void clearTarget(const std::string& path) {
    if (!isEmptyClaim(path)) {
        deleteFile(path);
    }
}

// A file locked (flock, exclusive) for as long as the object lives; no lock when the file
// cannot be opened.
class DocumentLock {
public:
    explicit DocumentLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~DocumentLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    DocumentLock(const DocumentLock&) = delete;
    DocumentLock& operator=(const DocumentLock&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

enum class PdfWrite { Written, NoLibrary, Failed };

// A new one-page PDF of `image` at `target`: made under a private name in a folder of its own
// beside the target, then moved onto the empty claim of the name, or linked where nothing is.
// Whatever else stands at `target` meanwhile is never replaced.
PdfWrite writeNewPdf(const std::string& image, const std::string& target,
                     const std::string& programFolder, const PdfPageExtras& extras) {
    std::string folder = target + ".~XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        return PdfWrite::Failed;
    }
    const std::string made = folder + "/page.pdf";
    PdfWrite result = PdfWrite::Failed;
    if (ImageToPdf(image, made, programFolder, extras) != 1) {
        result = PdfWrite::NoLibrary;
    } else if (isRegularFile(made)) {
        const bool placed = isEmptyClaim(target) ? ::rename(made.c_str(), target.c_str()) == 0
                                                 : ::link(made.c_str(), target.c_str()) == 0;
        result = placed ? PdfWrite::Written : PdfWrite::Failed;
    }
    ::unlink(made.c_str());
    ::rmdir(folder.c_str());
    return result;
}

} // namespace

struct FormatConversion::PageFiles {
    std::string target;       // documentPath of a multi-page format, else outputPath
    std::string inputFile;    // "<target>.tif", or "~tmp.tif" for a page in the mapped file
    std::string intermediate; // "<target>~.tif" for 1-bit pages, else "<target>~.jpg"
    bool inMappedFile = false;
    // The bytes the input file was just written from, the page buffer's own, while the page
    // holds them: loading the input file would read them back, so the page is taken from them.
    std::span<std::uint8_t> inputBytes;
    // "~tmp.tif" as the page was found there, while its run holds it.
    std::optional<TempFilePin> mappedInput;

    // Deletes the input file once its step is done. "~tmp.tif" goes only while it is still
    // this page's file: the maker's encoder removes it as soon as it has read it, and from
    // then on the name may hold the page of another run writing into the folder.
    void removeInputFile() {
        if (mappedInput) {
            mappedInput->remove();
        } else {
            deleteFile(inputFile);
        }
    }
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

void FormatConversion::pageLost(const PageJob& page, const std::string& reason) const {
    log("Page " + std::to_string(page.pageNumber) + " was not saved: " + reason);
    std::lock_guard lock(job_.queueLock);
    job_.lostPages.push_back({page.pageNumber, reason});
}

void FormatConversion::pageWentInto(PageJob& page, const std::string& document,
                                    std::int32_t pageInDocument) {
    if (document == page.documentPath) {
        return;
    }
    page.documentPath = document;
    std::lock_guard lock(job_.queueLock);
    job_.movedPages.push_back({page.outputPath, document, pageInDocument});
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
        clearTarget(page.outputPath);
        bool written = false;
        if (page.compression == kCompressionGroup4 || page.compression == kCompressionJpeg) {
            if (const auto bytes = pageFileBytes(page)) {
                written = writeWholeFile(page.outputPath, *bytes);
            }
        }
        if (!written) {
            deleteFile(page.outputPath); // the claim of a page that did not come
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
            clearTarget(files.target);
        }
        // Only a page in the mapped temporary file lacks a memory block of its own, and such a
        // page is converted on the thread that set pageInMappedFile; a worker never reads it.
        files.inMappedFile = !page.imageData.ownsMemory() && job_.pageInMappedFile == 1;
        if (files.inMappedFile) {
            files.inputFile = job_.outputFolder + "/~tmp.tif";
            files.mappedInput.emplace(files.inputFile);
            convertFormat(page, files);
        } else {
            files.inputFile = files.target + ".tif";
            if (writeInputFile(page, files)) {
                const auto written = pageFileBytes(page);
                if (written && page.compression == kCompressionNone &&
                    page.imageData.ownsMemory()) {
                    files.inputBytes =
                        std::span<std::uint8_t>(page.imageData.data(), written->size());
                }
                convertFormat(page, files);
            } else {
                pageLost(page, "the input file " + files.inputFile + " could not be written");
            }
        }
        // A single-page file that did not come leaves no empty claim behind, nor does a
        // document this page was to begin under a new name.
        if (!multiPage && isEmptyClaim(files.target)) {
            deleteFile(files.target);
        }
        giveBackUnfilledClaims();
    }
    page.imageData.release();
    log("Convert image finish");
}

bool FormatConversion::writeInputFile(const PageJob& page, PageFiles& files) const {
    return writePageFile(files.inputFile, page);
}

bool FormatConversion::saveWithCodec(const PageFiles& files, const std::string& outputPath,
                                     const char* mimeType,
                                     std::optional<EncoderParameter> parameter,
                                     const char* failureLine) const {
    // The page's rows where they lie in the page buffer, as loading the input file written
    // from it gives them, without reading them back into memory of their own.
    Image image;
    ImageStatus status = Image::overUncompressedTiff(files.inputBytes, image)
                             ? ImageStatus::Ok
                             : Image::fromFile(files.inputFile, image);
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
    bool saved = false;
    if (page.bitsPerPixel == 1) {
        saved = saveWithCodec(files, files.intermediate, "image/tiff",
                              encoderCompression(kEncoderCompressionCcitt4), failureLine);
    } else {
        saved =
            saveWithCodec(files, files.intermediate, "image/jpeg", encoderQuality(50), failureLine);
    }
    return saved && isRegularFile(files.intermediate);
}

void FormatConversion::convertFormat(PageJob& page, PageFiles& files) {
    const std::string notWritten = "the file " + files.target + " could not be written";
    switch (page.format) {
    case OutputFormat::BMP:
        log("Setting image mode(bmp)");
        if (!saveWithCodec(files, files.target, "image/bmp", std::nullopt,
                           "GDI+ - Save BMP Fail.")) {
            pageLost(page, notWritten);
        }
        files.removeInputFile();
        break;
    case OutputFormat::TIFF: {
        const bool uncompressed = tiffOptions_.forcesUncompressed(job_.scannerName);
        log("Setting image mode(tif)");
        const std::int32_t compression = uncompressed             ? kEncoderCompressionNone
                                         : page.bitsPerPixel == 1 ? kEncoderCompressionCcitt4
                                                                  : kEncoderCompressionLzw;
        if (!saveWithCodec(files, files.target, "image/tiff", encoderCompression(compression),
                           "GDI+ - Save TIFF(G4) Fail.")) {
            pageLost(page, notWritten);
        }
        files.removeInputFile();
        break;
    }
    case OutputFormat::JPEG: {
        log("Setting image mode(jpg)");
        if (!encodeWithMakerJpeg(page, files.target) &&
            !saveWithCodec(files, files.target, "image/jpeg", encoderQuality(50),
                           "GDI+ - Save Jpeg Fail.")) {
            pageLost(page, notWritten);
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - pageStart_);
        log("Jpeg encode Time: " + std::to_string(static_cast<int>(elapsed.count())));
        files.removeInputFile();
        break;
    }
    case OutputFormat::GIF:
        log("Setting image mode(gif)");
        if (!saveWithCodec(files, files.target, "image/gif", std::nullopt,
                           "GDI+ - Save GIF Fail.")) {
            pageLost(page, notWritten);
        }
        files.removeInputFile();
        break;
    case OutputFormat::PDF:
        log("Setting image mode(pdf)");
        // No intermediate, no call: the library is never handed a file that is not there.
        if (!makePdfIntermediate(page, files, "GDI+ - Save Jepg for PDF Fail.")) {
            pageLost(page, "the intermediate " + files.intermediate + " could not be written");
        } else {
            const PdfWrite written = writeNewPdf(files.intermediate, files.target, programFolder_,
                                                 pdfExtrasFor(page, files));
            if (written == PdfWrite::NoLibrary) {
                pageLost(page, "the PDF library Ze2ZED.so is missing or broken");
            } else if (written != PdfWrite::Written) {
                pageLost(page, notWritten);
            }
        }
        files.removeInputFile();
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
            addToMultiPagePdf(page, files, pdfExtrasFor(page, files));
        } else {
            pageLost(page, "the intermediate " + files.intermediate + " could not be written");
        }
        files.removeInputFile();
        deleteFile(files.intermediate);
        break;
    }
    default:
        // No format step for the code: nothing is written, and the input file does not stay.
        files.removeInputFile();
        break;
    }
}

void FormatConversion::addToMultiPageTiff(PageJob& page, PageFiles& files) {
    log("Setting image mode(m_tiff)");
    // The page goes into the document its record names, or into the one that took over from
    // that document once someone else changed or took it.
    std::string target = currentDocument(files.target);
    // A page named into another document than the open one (the batch went on after a failed
    // page) closes that document and starts its own, so every page lands where its record says.
    if (tiff_.tiffDocumentImage != nullptr && tiff_.tiffDocumentPath != target) {
        closeTiffDocument(true);
    }
    bool startsDocument = tiff_.tiffDocumentImage == nullptr;
    auto lock = std::make_unique<DocumentLock>(target);
    if (!startsDocument && !stillAsLeft(lock->fd(), target)) {
        // Changed by someone else: closed as it is (never deleted, never re-saved), and this
        // page starts the next document.
        closeTiffDocument(false);
        target = moveDocument(target);
        movedDocuments_[files.target] = target;
        startsDocument = true;
    } else if (startsDocument && !freeForNewDocument(target)) {
        target = moveDocument(target);
    }
    if (target.empty()) {
        files.removeInputFile();
        pageLost(page, noDocumentName(files.target));
        return;
    }
    lock.reset(); // a second lock of this process on the same file would wait for the first
    lock = std::make_unique<DocumentLock>(target);

    ImageStatus loaded = ImageStatus::Ok;
    if (startsDocument) {
        if (page.compression < kCompressionGroup4) {
            // Moved away from the input file's name, which the next page reuses, to a name of
            // this document's own ("<target>.tif.tif"): it stays until the document closes,
            // long after "~tmp.tif" has passed to another run's page.
            tiff_.tiffFirstPageFile = files.target + ".tif.tif";
            if (std::rename(files.inputFile.c_str(), tiff_.tiffFirstPageFile.c_str()) != 0) {
                files.removeInputFile();
                pageLost(page, "the page's file " + files.inputFile + " could not be kept");
                return; // nothing left to build the document from: the page is dropped
            }
        } else {
            files.removeInputFile();
            if (!writePageFile(files.intermediate, page)) {
                pageLost(page, "the intermediate " + files.intermediate + " could not be written");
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
    bool added = false;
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
            markDocument(target);
            added = true;
        } else {
            pageLost(page, "the page could not be added to " + target);
        }
    } else {
        log("GDI+ - Into SaveAdd(EncoderValueMultiFrame)");
        ImageStatus status = loaded;
        if (status == ImageStatus::Ok) {
            status = encoder != nullptr
                         ? tiff_.tiffDocumentImage->save(target, *encoder,
                                                         encoderSaveFlag(kEncoderValueMultiFrame))
                         : ImageStatus::NotImplemented;
        }
        if (status == ImageStatus::Ok) {
            log("GDI+ - Into SaveAdd(EncoderValueMultiFrame) OK.");
            markDocument(target);
            added = true;
        } else {
            log("GDI+ - SaveAdd(EncoderValueMultiFrame) Fail.");
            log(target);
            pageLost(page, "the document " + target + " could not be written");
            // No document was started: the next page starts it, instead of every later page
            // failing to be added to a document that is not there.
            tiff_.tiffDocumentImage.reset();
            deleteFile(tiff_.tiffFirstPageFile);
        }
    }

    tiff_.tiffPageImage.reset();
    tiff_.tiffDocumentPath = target;
    if (startsDocument) {
        tiff_.tiffSinglePageSource = tiff_.tiffFirstPageFile;
        tiff_.tiffFirstPageBits = page.bitsPerPixel;
        tiff_.tiffDocumentPages = tiff_.tiffDocumentImage != nullptr ? 1 : 0;
    } else {
        files.removeInputFile();
    }
    if (added) {
        pageWentInto(page, target, tiff_.tiffDocumentPages);
    }
}

PdfPageExtras FormatConversion::pdfExtrasFor(const PageJob& page, const PageFiles& files) const {
    PdfPageExtras extras =
        pdfExtras_ != nullptr ? pdfExtras_->extrasFor(page, files.intermediate) : PdfPageExtras{};
    extras.quarterTurns = page.pdfQuarterTurns;
    return extras;
}

void FormatConversion::addToMultiPagePdf(PageJob& page, const PageFiles& files,
                                         const PdfPageExtras& extras) {
    std::string target = currentDocument(files.target);
    for (int attempt = 0; attempt < 2 && !target.empty(); ++attempt) {
        if (documents_.count(target) == 0) {
            // A document of this batch not begun yet: its claim, or nothing, is at the name.
            if (!freeForNewDocument(target)) {
                target = moveDocument(target);
                continue;
            }
            const PdfWrite written =
                writeNewPdf(files.intermediate, target, programFolder_, extras);
            if (written == PdfWrite::NoLibrary) {
                pageLost(page, "the PDF library Ze2ZED.so is missing or broken");
                return;
            }
            if (written == PdfWrite::Written) {
                markDocument(target);
                documentPages_[target] = 1;
                pageWentInto(page, target, 1);
                return;
            }
            // Our claim still empty, or nothing at the name: the page made no document. The
            // claim waits for the next page, and goes at the end of the batch if none comes.
            if (!fileExists(target) || isEmptyClaim(target)) {
                pageLost(page, "the document " + target + " could not be written");
                return;
            }
            target = moveDocument(target); // someone took the name meanwhile
            continue;
        }
        // The next page of a document of ours: added under its lock, once the document is
        // seen to end as this conversion left it.
        DocumentLock lock(target);
        if (!stillAsLeft(lock.fd(), target)) {
            target = moveDocument(target);
            movedDocuments_[files.target] = target;
            continue;
        }
        if (ImageToPdf(files.intermediate, target, programFolder_, extras) != 1) {
            pageLost(page, "the PDF library Ze2ZED.so is missing or broken");
            return;
        }
        const auto before = documents_[target];
        const auto after = markOf(lock.fd());
        if (!after || after->size <= before.size) {
            pageLost(page, "the page could not be added to " + target);
            return;
        }
        documents_[target] = *after;
        pageWentInto(page, target, ++documentPages_[target]);
        return;
    }
    pageLost(page,
             target.empty() ? noDocumentName(files.target) : "no document name is free for it");
}

std::string FormatConversion::currentDocument(const std::string& documentPath) const {
    std::string path = documentPath;
    for (std::size_t hops = 0; hops <= movedDocuments_.size(); ++hops) {
        const auto moved = movedDocuments_.find(path);
        if (moved == movedDocuments_.end()) {
            break;
        }
        path = moved->second;
    }
    return path;
}

std::string FormatConversion::moveDocument(const std::string& documentPath) {
    // "<folder>/<prefix>_<number>.<extension>": the numbers after this one, the first that can
    // be claimed.
    const std::string folder = folderOf(documentPath);
    const std::string name = documentPath.substr(folder.size() + 1);
    const auto dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    const auto underscore = stem.rfind('_');
    std::string prefix = stem;
    long number = 0;
    if (underscore != std::string::npos) {
        char* end = nullptr;
        const std::string digits = stem.substr(underscore + 1);
        number = std::strtol(digits.c_str(), &end, 10);
        if (!digits.empty() && end != nullptr && *end == '\0') {
            prefix = stem.substr(0, underscore);
        } else {
            number = 0;
        }
    }
    moveError_ = 0;
    for (long n = number + 1; n < number + 100000 && n < INT32_MAX; ++n) {
        std::vector<char> text(folder.size() + prefix.size() + extension.size() + 32);
        std::snprintf(text.data(), text.size(), "%s/%s_%05ld.%s", folder.c_str(), prefix.c_str(), n,
                      extension.c_str());
        const std::string candidate = text.data();
        if (claimFileName(candidate)) {
            log("Document " + documentPath +
                " was changed by another program; the next pages go into " + candidate);
            movedDocuments_[documentPath] = candidate;
            movedClaims_.insert(candidate);
            return candidate;
        }
        if (errno != EEXIST) {
            moveError_ = errno;
            break; // no file can be made there under any number
        }
    }
    return {};
}

std::string FormatConversion::noDocumentName(const std::string& documentPath) const {
    return moveError_ != 0 ? claimFailure(folderOf(documentPath), moveError_)
                           : "no document name is free for it";
}

void FormatConversion::giveBackUnfilledClaims() {
    for (auto claim = movedClaims_.begin(); claim != movedClaims_.end();) {
        if (documents_.count(*claim) != 0) {
            claim = movedClaims_.erase(claim); // the document is begun: no claim any more
            continue;
        }
        if (isEmptyClaim(*claim)) {
            deleteFile(*claim);
            // The pages still to come find their document again as this page did, and claim
            // its name anew.
            std::erase_if(movedDocuments_,
                          [&](const auto& moved) { return moved.second == *claim; });
        }
        claim = movedClaims_.erase(claim);
    }
}

bool FormatConversion::freeForNewDocument(const std::string& path) {
    return !fileExists(path) || isEmptyClaim(path);
}

std::optional<FormatConversion::DocumentMark> FormatConversion::markOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    DocumentMark mark;
    mark.device = st.st_dev;
    mark.inode = st.st_ino;
    mark.size = st.st_size;
    mark.modifiedNs =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const off_t tail = std::min<off_t>(st.st_size, 64);
    mark.tail.resize(static_cast<std::size_t>(tail));
    if (tail > 0 && ::pread(fd, mark.tail.data(), mark.tail.size(), st.st_size - tail) != tail) {
        return std::nullopt;
    }
    return mark;
}

void FormatConversion::markDocument(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (const auto mark = markOf(fd)) {
        documents_[path] = *mark;
    } else {
        documents_.erase(path);
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

bool FormatConversion::stillAsLeft(int fd, const std::string& path) const {
    const auto known = documents_.find(path);
    const auto now = markOf(fd);
    return known != documents_.end() && now && *now == known->second;
}

} // namespace quillet
