#include "job/ScanJob.h"

#include "cleanup/MappedPageTurn.h"
#include "pagestore/CMemMapFile.h"
#include "pagestore/TempTiffFile.h"
#include "pipeline/codecs/Thumbnail.h"
#include "platform/FileSystem.h"
#include "records/PageHeader.h"
#include "records/PageJob.h"
#include "records/PageRecord.h"
#include "records/ScanJobState.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

namespace quillet {

namespace {

// fileWriteStarts and fileWriteEnds of the events around a scope, also when it throws.
class FileWriting {
public:
    explicit FileWriting(ScanJobEvents& events) : events_(events) { events_.fileWriteStarts(); }
    ~FileWriting() { events_.fileWriteEnds(); }
    FileWriting(const FileWriting&) = delete;
    FileWriting& operator=(const FileWriting&) = delete;

private:
    ScanJobEvents& events_;
};

// The thumbnail `frame` (square, as the transfer loop makes them) turned by `quarterTurns`
// clockwise quarter turns.
ImageFrame turnedThumbnail(const ImageFrame& frame, int quarterTurns) {
    ImageFrame turned;
    const std::int32_t side = frame.width();
    if (frame.format() != PixelFormat::Argb32 || side != frame.height() ||
        turned.allocate(side, side, PixelFormat::Argb32) != ImageStatus::Ok) {
        return turned;
    }
    turnRowsByQuarters(frame.pixels(), frame.stride(), side, side, 4, quarterTurns, turned.pixels(),
                       turned.stride());
    return turned;
}

// The thumbnail of a page as it is about to be written: from its buffer or, for a page in the
// mapped temporary file, from that file mapped again; turned as its PDF page shows it. Empty
// when it cannot be made.
ImageFrame thumbnailAsWritten(const ScanJobState& job, const Environment& environment,
                              const PageJob& page) {
    ImageFrame thumbnail;
    ImageStatus made = ImageStatus::InvalidParameter;
    if (page.imageData.ownsMemory()) {
        if (const auto bytes = pageFileBytes(page)) {
            made = makeThumbnailOfFile(*bytes, thumbnail);
        }
    } else if (job.pageInMappedFile == 1) {
        CMemMapFile file(environment);
        if (file.open(tempFilePath(job.outputFolder), 1, 0, 0, 0) != 0) {
            if (const std::uint8_t* view = file.lock(CMemMapFile::kInfinite)) {
                made = makeThumbnailOfFile(std::span(view, file.viewLength()), thumbnail);
            }
        }
        file.close();
    }
    if (made != ImageStatus::Ok) {
        return {};
    }
    return page.pdfQuarterTurns % 4 == 0 ? std::move(thumbnail)
                                         : turnedThumbnail(thumbnail, page.pdfQuarterTurns % 4);
}

// Gives `shown` (a record or a turned page's note) the size and resolution of `page` as it is
// shown: a PDF page turned by quarter turns has the sides of its image swapped.
template <typename Shown>
void setSizeAsShown(Shown& shown, const PageJob& page) {
    const bool swapped = page.pdfQuarterTurns % 2 == 1;
    shown.width = swapped ? page.height : page.width;
    shown.height = swapped ? page.width : page.height;
    shown.xResolution = swapped ? page.yResolution : page.xResolution;
    shown.yResolution = swapped ? page.xResolution : page.yResolution;
}

// A page the clean-up turned, for the transfer loop to correct its record with: its size as
// written.
void noteTurnedPage(ScanJobState& job, const Environment& environment, const PageJob& page) {
    ScanJobState::TurnedPage turned;
    turned.fileName = page.outputPath;
    setSizeAsShown(turned, page);
    turned.imageByteCount = page.imageByteCount;
    if (job.thumbnailView == 1) {
        turned.thumbnail = thumbnailAsWritten(job, environment, page);
    }
    std::lock_guard lock(job.queueLock);
    job.turnedPages.push_back(std::move(turned));
}

} // namespace

// The transfer loop's view: passes every call on to the job's events and counts previews and
// pages not saved for the summary.
class ScanJob::Observer final : public ScanView {
public:
    explicit Observer(ScanJob& owner) : owner_(owner) {}

    void thumbnailAdded() override { owner_.events_.thumbnailAdded(); }
    bool showsThumbnails() const override { return owner_.events_.showsThumbnails(); }
    void showPreview(const PageJob& page) override {
        ++owner_.previews_;
        owner_.events_.showPreview(page);
    }
    void refresh() override { owner_.events_.refresh(); }
    void tellUser(const std::string& text, const std::string& caption) override {
        owner_.events_.tellUser(text, caption);
    }
    void pageNotSaved(int pageNumber, const std::string& reason) override {
        ++owner_.pagesNotSaved_;
        owner_.events_.pageNotSaved(pageNumber, reason);
    }
    void betweenPages() override { owner_.events_.betweenPages(); }
    void recordsRenamed() override { owner_.events_.recordsRenamed(); }
    void pageTurned(std::size_t record, const ImageFrame& thumbnail) override {
        owner_.events_.pageTurned(record, thumbnail);
    }
    void pageLeftOut(int pageNumber, const std::string& text) override {
        ++owner_.pagesLeftOut_;
        owner_.events_.pageLeftOut(pageNumber, text);
    }

private:
    ScanJob& owner_;
};

// The conversion, telling the events of every page whose file has been written: the page's
// own file or, for a page of a multi-page document, its place in the document (counted as
// the document received its pages), once the file is there with its new size. A page whose
// file did not come out (or a document that did not grow) is not told. Runs on whichever
// thread converts.
class ScanJob::WrittenPages final : public PageConversion {
public:
    WrittenPages(ScanJob& owner, PageConversion& conversion)
        : owner_(owner), conversion_(conversion) {}

    void runStarted() override { conversion_.runStarted(); }
    void runFinished() override { conversion_.runFinished(); }
    void convertPage(PageJob& page) override {
        PageRecord record;
        setSizeAsShown(record, page);
        record.bitsPerPixel = page.bitsPerPixel;
        record.fileName = page.outputPath;
        record.documentPath = page.documentPath;
        record.blank = page.blank;
        const bool inDocument = !page.documentPath.empty();
        const std::string named = inDocument ? page.documentPath : page.outputPath;
        const std::optional<std::uint64_t> before = sizeOf(named);

        {
            const FileWriting writing(owner_.events_);
            conversion_.convertPage(page);
        }

        // The conversion points documentPath at the document that really took the page when
        // the named one was changed or taken by someone else.
        const std::string file = inDocument ? page.documentPath : page.outputPath;
        const std::optional<std::uint64_t> after = sizeOf(file);
        if (!after || (inDocument && file == named && before && *after <= *before)) {
            return;
        }
        if (inDocument) {
            record.documentPath = file;
            record.pageNumber = ++documentPages_[file];
        }
        ++owner_.pagesWritten_;
        owner_.events_.pageWritten(record);
    }

private:
    static std::optional<std::uint64_t> sizeOf(const std::string& path) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        return error ? std::nullopt : std::optional<std::uint64_t>(size);
    }

    ScanJob& owner_;
    PageConversion& conversion_;
    std::map<std::string, std::int32_t> documentPages_; // pages each document received
};

ScanJob::ScanJob(ScanJobState& job, const DiagLog& log, const LanguageTable& texts,
                 const Environment& environment, const std::string& programFolder,
                 ScanJobEvents& events)
    : job_(job), events_(events), conversion_(job, log, environment, programFolder),
      ocr_(std::make_unique<OcrStep>(job, conversion_)),
      writtenPages_(std::make_unique<WrittenPages>(*this, *ocr_)),
      cleanup_(log, *writtenPages_, &job, &environment), worker_(job, cleanup_),
      observer_(std::make_unique<Observer>(*this)),
      loop_(job, log, texts, *observer_, worker_, freeSpace_, environment), session_(job, log) {
    loop_.attachTo(session_);
    cleanup_.setPageTurned(
        [this, &environment](const PageJob& page) { noteTurnedPage(job_, environment, page); });
    worker_.setPageQueued([this](PageJob& page) {
        cleanup_.pageQueued(page);
        ocr_->pageQueued(page);
    });
    session_.setBatchEnd([this] {
        loop_.endBatch();
        events_.batchEnded(summary());
    });
    session_.setJobCompletion([this] {
        const FileWriting writing(events_);
        conversion_.CompleteJob();
    });
}

ScanJob::~ScanJob() = default;

void ScanJob::setWaitPause(std::function<void(std::chrono::milliseconds)> pause) {
    session_.setWorkerWait(pause);
    worker_.setWaitPause(std::move(pause));
}

void ScanJob::setCleanup(const CleanupOptions& options) {
    worker_.waitForPreviousWorker(); // the conversion reads the options between batches only
    cleanup_.setOptions(options);
    // The words of a page the clean-up turns are found on the turned page.
    ocr_->setReadAhead(!options.changesPages());
    if (options.skipBlank || options.markBlank) {
        // A borderline page (nothing but blots left on it) counts as blank only when the
        // engines, with OCR on, read no word on it; without OCR it is not, as any ink keeps a
        // page. Only borderline pages are read: the measure, the page's decoding and the reading
        // of its ink area take some 45 ms on one core for a smudged A4 page at 300 dpi
        // (benchmarks/CleanupBenchmark.cpp, borderlineReading), on this thread's wait.
        loop_.setBlankPageTest(
            [this](const PageJob& page, std::span<const std::uint8_t> bytes) {
                const BlankMeasure measure = cleanup_.measureBlankPage(page, bytes);
                if (!measure.borderline) {
                    return measure.blank;
                }
                const InkArea& area = measure.inkArea;
                const std::optional<std::size_t> words =
                    ocr_->wordsIn(page, bytes, {area.x, area.y, area.width, area.height});
                return words && *words == 0;
            },
            options.skipBlank ? TransferLoop::BlankPages::LeaveOut
                              : TransferLoop::BlankPages::Mark);
    } else {
        loop_.setBlankPageTest(nullptr);
    }
}

ScanJob::Start ScanJob::start() {
    started_ = std::chrono::steady_clock::now();
    firstRecord_ = job_.pageRecords.size();
    pagesWritten_ = 0;
    previews_ = 0;
    pagesNotSaved_ = 0;
    pagesLeftOut_ = 0;
    loop_.clearStopRequest();
    if (const std::string message = ocr_->prepare(); !message.empty()) {
        events_.tellUser(message, job_.appTitle);
    }
    worker_.setQueueLimit(ocr_->queueLimit(), ocr_->queueWait());
    if (!session_.startScan(job_.scannerName, -1)) {
        return job_.compressionActive == 1 ? Start::MustSelectSaveFile : Start::Refused;
    }
    return session_.sourceEnabled() == 0 ? Start::SourceIdle : Start::Started;
}

int ScanJob::setup() {
    return session_.runSetup(job_.scannerName);
}

void ScanJob::stop() {
    session_.closeSource();
    worker_.waitForPreviousWorker();
}

BatchSummary ScanJob::finish() {
    worker_.waitForPreviousWorker();
    loop_.reportLostPages();
    return summary();
}

BatchSummary ScanJob::summary() const {
    BatchSummary summary;
    summary.pagesWritten = pagesWritten_.load();
    summary.previews = previews_;
    summary.pagesNotSaved = pagesNotSaved_;
    summary.pagesLeftOut = pagesLeftOut_;
    std::set<std::string> files;
    for (std::size_t i = firstRecord_; i < job_.pageRecords.size(); ++i) {
        const PageRecord& record = job_.pageRecords[i];
        const std::string& file =
            record.documentPath.empty() ? record.fileName : record.documentPath;
        if (isRegularFile(file)) {
            files.insert(file);
        }
    }
    summary.files = files.size();
    summary.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return summary;
}

} // namespace quillet
