#pragma once

#include "acquisition/FreeSpace.h"
#include "acquisition/ScanView.h"
#include "acquisition/TransferLoop.h"
#include "acquisition/TwainSession.h"
#include "cleanup/PageCleanup.h"
#include "ocr/OcrStep.h"
#include "pipeline/ConversionWorker.h"
#include "pipeline/FormatConversion.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quillet {

struct PageRecord;

// The text of a Scan that the source refuses because it would send compressed pages while
// nothing is saved.
inline constexpr const char* kMustSelectSaveFile = "Must select save file.";

// What one batch came to, from the start of the scan until its end.
struct BatchSummary {
    int pagesWritten = 0;  // pages whose file (or place in a document) was written
    int previews = 0;      // pages only shown, with saving off
    int pagesNotSaved = 0; // pages reported through pageNotSaved
    int pagesLeftOut = 0;  // blank pages left out (pageLeftOut), not lost
    std::size_t files = 0; // files the batch's records name that exist
    double seconds = 0;    // since the scan was started

    int pages() const { return pagesWritten + previews; }
};

// What a scan job tells the program that drives it: the transfer loop's calls (ScanView: the
// thumbnail of a recorded page, a preview, a page not saved, ...) and two of the job's own.
class ScanJobEvents : public ScanView {
public:
    // A page's file has been written: `record` names the page's own file or, for a page of a
    // multi-page document, the document and the page's place in it (counted as the document
    // received its pages), with the page's size, type and resolution, and `blank` set when
    // the blank-page test found it blank and it was kept (CleanupOptions::markBlank). Called
    // on the thread that converted the page (the conversion worker, or the session's thread),
    // so an implementation that touches its own state from here needs a lock of its own.
    virtual void pageWritten(const PageRecord& record) { (void)record; }

    // Around every writing of the job's files (a page's conversion, the completion of a
    // multi-page document), on the thread that writes: a program that may end its process at
    // any moment (a watchdog) waits for fileWriteEnds before it does, so no file is left half
    // written.
    virtual void fileWriteStarts() {}
    virtual void fileWriteEnds() {}

    // The batch is over, on the session's thread: every page is written or reported.
    virtual void batchEnded(const BatchSummary& summary) { (void)summary; }
};

// One scan job: the TWAIN session with the source, the transfer loop it runs for each batch,
// the conversion and the worker that runs it, and the completion of multi-page documents. The
// window and the batch tool drive it the same way: open the manager and the source through
// session(), start(), handle the source's events (session().processQueuedEvents()) until the
// batch has ended, and finish().
//
// Threads: everything here runs on one thread (the session's, the user-interface thread of a
// window) except the conversion, which runs on the worker; pageWritten is called from there.
// Lifetime: `job`, `log`, `texts`, `environment` and `events` outlive the job; the session
// goes first when the job is destroyed (the manager is unloaded), then the worker is waited
// for.
class ScanJob {
public:
    ScanJob(ScanJobState& job, const DiagLog& log, const LanguageTable& texts,
            const Environment& environment, const std::string& programFolder,
            ScanJobEvents& events);
    ~ScanJob();
    ScanJob(const ScanJob&) = delete;
    ScanJob& operator=(const ScanJob&) = delete;

    CTwainSession& session() { return session_; }
    const CTwainSession& session() const { return session_; }

    // Every wait of the job for its worker (more than five pages queued, a mapped page next,
    // the end of a batch) calls `pause` with the period it waits for, instead of sleeping: a
    // window keeps painting.
    void setWaitPause(std::function<void(std::chrono::milliseconds)> pause);

    // The clean-up of the pages (cleanup/PageCleanup.h: blank pages left out or kept and
    // marked, pages turned upright and straightened), set between batches; all off until set.
    void setCleanup(const CleanupOptions& options);

    enum class Start {
        Started,            // the source is enabled and its pages will come as events
        MustSelectSaveFile, // compressed pages while nothing is saved: kMustSelectSaveFile
        Refused,            // the source could not be opened, set up or enabled
        SourceIdle,         // the session accepted the scan but the source is not enabled
    };
    // Text layer and PDF/A of the PDF and MPDF files of the batches started from now on (the
    // default: neither). A language that is not installed is told through tellUser at start(),
    // and the pages are written without text.
    void setOcrOptions(OcrOptions options) { ocr_->setOptions(std::move(options)); }

    // Scans every page of the source named `scannerName` of the job state, as the job state
    // asks (format, folder, prefix, saving); the batch's counts start here.
    Start start();

    // The source's own setup, without a scan.
    int setup();

    // Asks the batch that runs to end after the page in transfer: that page is finished and
    // written, the feeder is stopped (else the pending transfers are reset), and the batch
    // ends as any other, with its summary; the pages not scanned are not counted as lost.
    // Safe from any thread and from a signal handler; start() forgets it.
    void stopAfterPage() { loop_.requestStop(); }
    bool stopping() const { return loop_.stopRequested(); }

    // Gives the batch up: the source is closed (its pending pages are not transferred), the
    // conversion of the pages already received is waited for, and what it lost is reported.
    void stop();

    // For a program that ends its process in the middle of a batch, once no file is being
    // written (fileWriteStarts / fileWriteEnds): removes the files the batch claimed and that
    // are still empty (the page in transfer, pages not yet written, documents no page went
    // into), the mapped "~tmp.tif" of a page in transfer and, when `conversionIdle` (no
    // conversion was left in the middle of a page), the first page's own file of an open MTIFF
    // document. Files written stay as they are. Safe from any thread; the job is not used
    // again.
    void removeUnfinishedFiles(bool conversionIdle) {
        loop_.giveBackEmptyClaims();
        if (conversionIdle) {
            conversion_.removeFirstPageFile();
        }
    }

    // Waits for the conversion of every page received, reports the pages it could not write,
    // and answers the batch's summary (as batchEnded had it, with the reports since).
    BatchSummary finish();

private:
    class Observer;
    class WrittenPages;

    BatchSummary summary() const;

    ScanJobState& job_;
    ScanJobEvents& events_;
    std::chrono::steady_clock::time_point started_;
    std::size_t firstRecord_ = 0; // the batch's first entry of `pageRecords`
    std::atomic<int> pagesWritten_ = 0;
    int previews_ = 0;
    int pagesNotSaved_ = 0;
    int pagesLeftOut_ = 0;

    // Declared in the order they are made; destroyed the other way round, the session first.
    FreeSpace freeSpace_;
    FormatConversion conversion_;
    std::unique_ptr<OcrStep> ocr_;
    std::unique_ptr<WrittenPages> writtenPages_;
    PageCleanup cleanup_; // the worker's conversion run: the clean-up, then writtenPages_
    ConversionWorker worker_;
    std::unique_ptr<Observer> observer_;
    TransferLoop loop_;
    CTwainSession session_;
};

} // namespace quillet
