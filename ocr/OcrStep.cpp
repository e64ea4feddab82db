#include "ocr/OcrStep.h"

#include "platform/FileSystem.h"
#include "records/PageHeader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace quillet {
namespace {

constexpr std::uint8_t kCompressionNone = 0;
constexpr std::uint8_t kCompressionGroup4 = 5;
constexpr std::uint8_t kCompressionJpeg = 6;

bool isPdf(OutputFormat format) {
    return format == OutputFormat::PDF || format == OutputFormat::MPDF;
}

// The languages of `languages` that have no traineddata file in `dataPath`, each with the
// Debian package that brings it; a code that is not one (a path, say) counts as missing.
std::vector<std::string> missingLanguages(const std::string& languages,
                                          const std::string& dataPath) {
    std::vector<std::string> missing;
    std::size_t at = 0;
    while (at <= languages.size()) {
        const std::size_t end = std::min(languages.find('+', at), languages.size());
        const std::string code = languages.substr(at, end - at);
        const bool wellFormed = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_';
        });
        if (!wellFormed || !isRegularFile(dataPath + "/" + code + ".traineddata")) {
            missing.push_back(code);
        }
        at = end + 1;
    }
    return missing;
}

// Whether a word tesseract read is one. On drawn pages of nothing but toner smudges it reads
// single characters ("e", "*", "%") at any confidence, and now and then two letters ("of",
// "te") at up to 88; the words of drawn text it reads at 85 to 97. A word counts when it has
// at least two letters or digits (any character beyond ASCII counts as a letter) and a
// confidence of at least 60: one smudge is never a word, and a page of smudges read as a pair
// of letters is kept, as it would be without reading. A number counts whatever its length: a
// lone page number in heavy type must keep its page.
constexpr float kWordConfidence = 60.0f;
bool isWord(const std::string& text, float confidence) {
    int letters = 0;
    int digits = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        digits += byte >= '0' && byte <= '9' ? 1 : 0;
        letters +=
            (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte >= 0xC0 ? 1 : 0;
    }
    const bool number = digits > 0 && letters == 0;
    return (number || letters + digits >= 2) && confidence >= kWordConfidence;
}

std::string debianPackageOf(std::string code) {
    for (char& c : code) {
        c = c == '_' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return "tesseract-ocr-" + code;
}

} // namespace

std::string OcrOptions::defaultDataPath() {
    const char* prefix = std::getenv("TESSDATA_PREFIX");
    return prefix != nullptr && *prefix != '\0' ? std::string(prefix)
                                                : "/usr/share/tesseract-ocr/5/tessdata";
}

std::chrono::milliseconds OcrOptions::defaultPageLimit() {
    constexpr std::chrono::milliseconds kMinute{60000};
    const char* set = std::getenv("QUILLET_OCR_PAGE_LIMIT_MS");
    if (set == nullptr || *set == '\0') {
        return kMinute;
    }
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(set, &end, 10);
    return *end != '\0' || errno != 0 || value <= 0 || value > INT32_MAX
               ? kMinute
               : std::chrono::milliseconds(value);
}

std::optional<PdfArchive> archiveOfText(const std::string& text) {
    if (text == "1b") {
        return PdfArchive::A1b;
    }
    if (text == "2b") {
        return PdfArchive::A2b;
    }
    return std::nullopt;
}

std::string archiveText(PdfArchive archive) {
    return archive == PdfArchive::A1b ? "1b" : archive == PdfArchive::A2b ? "2b" : "";
}

OcrStep::OcrStep(ScanJobState& job, FormatConversion& conversion)
    : job_(job), conversion_(conversion) {
    conversion_.setPdfExtrasSource(this);
}

OcrStep::~OcrStep() {
    conversion_.setPdfExtrasSource(nullptr);
    std::lock_guard lock(ticketsLock_);
    for (const Ticket& ticket : tickets_) {
        if (ticket.task) {
            ticket.task->cancel();
        }
    }
    // The pool, going with this object, waits for the tasks being recognised.
}

std::string OcrStep::prepare() {
    std::string message;
    archive_ = options_.archive;
    if (archive_ != PdfArchive::None && !isRegularFile(options_.iccProfile)) {
        message = "The sRGB colour profile " + options_.iccProfile +
                  " is missing (Debian package icc-profiles-free); PDF files are written "
                  "without PDF/A.";
        archive_ = PdfArchive::None;
    }
    recognising_ = false;
    if (options_.ocrLanguages.empty()) {
        pool_.reset();
        return message;
    }
    const std::vector<std::string> missing =
        missingLanguages(options_.ocrLanguages, options_.dataPath);
    if (!missing.empty()) {
        pool_.reset();
        std::string named;
        for (const std::string& code : missing) {
            named += (named.empty() ? "" : ", ") +
                     ("\"" + code + "\" (Debian package " + debianPackageOf(code) + ")");
        }
        message += std::string(message.empty() ? "" : "\n") + "The OCR language " + named +
                   (missing.size() > 1 ? " are" : " is") +
                   " not installed; pages are written without text.";
        return message;
    }
    fontFile_ = options_.dataPath + "/pdf.ttf";
    const OcrPool::Settings settings{options_.ocrLanguages, options_.dataPath,
                                     std::max(1u, options_.workers), options_.pageLimit};
    if (!pool_ || pool_->settings() != settings) {
        pool_ = std::make_unique<OcrPool>(settings);
    }
    recognising_ = true;
    return message;
}

std::size_t OcrStep::queueLimit() const {
    // Two pages for each engine: one being recognised, one read to go next.
    return recognising_ ? 2 * static_cast<std::size_t>(pool_->settings().workers)
                        : ConversionWorker::kQueueLimit;
}

ConversionWorker::QueueWait OcrStep::queueWait() const {
    return recognising_ && readAhead_ ? ConversionWorker::QueueWait::UntilRoom
                                      : ConversionWorker::QueueWait::UntilRunEnds;
}

void OcrStep::pageQueued(PageJob& page) noexcept {
    if (!recognising_ || !readAhead_ || !isPdf(page.format) || job_.pageInMappedFile == 1 ||
        !page.imageData.ownsMemory()) {
        return;
    }
    // The bytes of the page as a file: the page's own TIFF header and image, or the received
    // JPEG stream.
    std::size_t length = page.imageByteCount;
    if (page.compression == kCompressionNone) {
        length += pageHeaderSize(page.bitsPerPixel);
    } else if (page.compression == kCompressionGroup4) {
        length += kPageHeaderSize;
    } else if (page.compression != kCompressionJpeg) {
        return;
    }
    if (length > page.imageData.size()) {
        return;
    }
    try {
        auto task = std::make_shared<OcrTask>(page.imageData.data(), length, page.xResolution);
        std::lock_guard lock(ticketsLock_);
        tickets_.push_back({&page, task});
        pool_->submit(task);
    } catch (...) {
        // No memory for the ticket: the page is recognised from its intermediate instead.
    }
}

std::optional<std::size_t>
OcrStep::wordsIn(const PageJob& page, std::span<const std::uint8_t> bytes, OcrTask::Clip area) {
    if (!recognising_ || bytes.empty()) {
        return std::nullopt;
    }
    const auto task = std::make_shared<OcrTask>(bytes.data(), bytes.size(), page.xResolution, area);
    pool_->submitFirst(task);
    const OcrResult& result = task->wait();
    if (!result.recognised) {
        return std::nullopt;
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < result.words.size() && i < result.confidences.size(); ++i) {
        count += isWord(result.words[i].text, result.confidences[i]) ? 1 : 0;
    }
    return count;
}

void OcrStep::convertPage(PageJob& page) {
    std::shared_ptr<OcrTask> task;
    {
        std::lock_guard lock(ticketsLock_);
        if (!tickets_.empty() && tickets_.front().page == &page) {
            task = std::move(tickets_.front().task);
            tickets_.pop_front();
        }
    }
    // The page waits for its words before anything of it is written: the recognition reads
    // the page's buffer, which the conversion releases.
    if (task) {
        task->wait();
    }
    current_ = &page;
    currentTask_ = std::move(task);
    struct Forget {
        OcrStep& step;
        ~Forget() {
            step.current_ = nullptr;
            step.currentTask_.reset();
        }
    } forget{*this};
    conversion_.convertPage(page);
}

PdfPageExtras OcrStep::extrasFor(const PageJob& page, const std::string& imageFile) {
    PdfPageExtras extras;
    extras.archive = archive_;
    extras.iccProfile = options_.iccProfile;
    if (!recognising_) {
        return extras;
    }
    std::shared_ptr<OcrTask> task = &page == current_ ? currentTask_ : nullptr;
    if (!task) {
        // A page shown turned is recognised as shown.
        const bool sideways = page.pdfQuarterTurns % 2 == 1;
        task = std::make_shared<OcrTask>(imageFile, sideways ? page.yResolution : page.xResolution,
                                         page.pdfQuarterTurns);
        pool_->submit(task);
    }
    extras.words = task->wait().words;
    extras.fontFile = fontFile_;
    return extras;
}

} // namespace quillet
