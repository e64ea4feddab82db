#include "job/ScanJob.h"

#include "platform/FileSystem.h"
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

} // namespace

// The transfer loop's view: passes every call on to the job's events and counts previews and
// pages not saved for the summary.
class ScanJob::Observer final : public ScanView {
public:
    explicit Observer(ScanJob& owner) : owner_(owner) {}

    void thumbnailAdded() override { owner_.events_.thumbnailAdded(); }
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
        record.width = page.width;
        record.height = page.height;
        record.xResolution = page.xResolution;
        record.yResolution = page.yResolution;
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
      writtenPages_(std::make_unique<WrittenPages>(*this, *ocr_)), cleanup_(log, *writtenPages_),
      worker_(job, cleanup_), observer_(std::make_unique<Observer>(*this)),
      loop_(job, log, texts, *observer_, worker_, freeSpace_, environment), session_(job, log) {
    loop_.attachTo(session_);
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
        loop_.setBlankPageTest(
            [this](const PageJob& page, std::span<const std::uint8_t> bytes) {
                return cleanup_.isBlank(page, bytes);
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
