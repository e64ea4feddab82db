#pragma once

#include "cleanup/CleanupOptions.h"
#include "cleanup/PageAnalysis.h"
#include "cleanup/PagePixels.h"
#include "pipeline/PageConversion.h"
#include "records/PageJob.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillet {

class DiagLog;
struct Environment;
struct ScanJobState;

// The clean-up of the scan job's pages, in two places:
//
// - The blank test (`isBlank`) runs on the transfer loop's thread, right after a page's last
//   strip and before the page is recorded, queued or handed its file. A page's number in the
//   file names is the count of the pages recorded before it, so a page left out there leaves
//   no gap: the next page takes the number it would have had, and no name or record has to be
//   changed afterwards. The test is cheap enough for that thread (the ink of grey and bilevel
//   rows counted where they lie until there is more than a blank page holds: a fraction of a
//   ms for a page of text; connected pieces looked for only on a page with almost no ink, a
//   few ms on an A4 page at 300 dpi, see benchmarks/CleanupBenchmark.cpp), and a blank page
//   spares its conversion.
// - Turning pages upright and straightening them costs tens of ms and changes no name, so it
//   runs beside the conversion: a page is handed to a few threads of this class's own as soon
//   as it is queued (`pageQueued`), and is turned there while the pages before it are
//   converted. This class is the conversion run the worker calls: it waits for the page's turn
//   to be over, writes its lines of the log (so the log reads as if the page were turned right
//   before its conversion) and hands the page, turned or not, on to the conversion behind it
//   (`next`). A page that was not handed over is turned there and then.
//
// A page that needs no turn is passed on untouched: its bytes are the received ones. A turned
// page is written back in the form it came in: uncompressed behind a new page header, Group 4
// coded again (no pixel changes beyond the turn), JPEG turned by libjpeg-turbo's lossless
// transform when only quarter turns are asked and the turn leaves the page's part blocks (a
// page that is not whole blocks of the coder, as an A4 page of 3508 rows) along the right and
// bottom edges, where the coder keeps them; else decoded and coded again, since a transform
// that brings them to the top or the left edge drops them or moves the whole page by them.
// A JPEG or Group 4 page bound for an MPDF document that only needs a quarter or half turn
// keeps its data as it came and is shown turned by its PDF page (PageJob::pdfQuarterTurns). A page
// in the mapped temporary file (uncompressed, above 499 dpi, up to hundreds of MB) is turned in
// the file, on the thread that converts it, without a copy of it on the heap: its ink is
// measured a band of rows at a time (the heap holds the 1 bpp ink, an eighth of a grey page),
// and its grey or colour rows are turned through unnamed scratch files in the output folder,
// mapped: a quarter turn takes one of the page's size on the disk, straightening two of about
// the page's size with its margins. A bilevel page is turned in memory (three times an eighth
// of a grey page: as it came, turned, and written) and written over the file; a write that
// fails midway is undone from the bytes as they came. A page that cannot have that room, or
// whose write fails, is written as it came, and the log says so.
//
// The options are set between batches only (`setOptions`), never while pages are converted.
// Lines of the conversion log say what was done to each page and why a page was left.
class PageCleanup final : public PageConversion {
public:
    // With `job` and `environment`, the pages in the mapped temporary file are turned too, in
    // the file (`job` tells the file's folder and when a page is there, `environment` where
    // the mapping's lock files are); without, they are written as they came.
    PageCleanup(const DiagLog& log, PageConversion& next, const ScanJobState* job = nullptr,
                const Environment* environment = nullptr);
    ~PageCleanup() override;
    PageCleanup(const PageCleanup&) = delete;
    PageCleanup& operator=(const PageCleanup&) = delete;

    void setOptions(const CleanupOptions& options) { options_ = options; }

    // Called on the converting thread for every page the clean-up turned (its pixels, or the
    // quarter turns of its PDF page), after the turn and before the conversion behind: the
    // page's record and thumbnail were made as it came. Set before the first batch.
    using PageTurned = std::function<void(const PageJob&)>;
    void setPageTurned(PageTurned pageTurned) { pageTurned_ = std::move(pageTurned); }
    const CleanupOptions& options() const { return options_; }

    // Measures the page just received (`bytes`: its header and image, or its compressed
    // stream). A page that cannot be read is never blank.
    BlankMeasure measureBlankPage(const PageJob& page, std::span<const std::uint8_t> bytes) const;
    bool isBlank(const PageJob& page, std::span<const std::uint8_t> bytes) const {
        return measureBlankPage(page, bytes).blank;
    }

    // Turns `page` upright and straightens it as the options ask, and says so in the log;
    // answers whether it was turned.
    bool cleanPage(PageJob& page) const;

    // A page just queued for conversion (the producer's thread, with the queue's lock held): it
    // is turned on one of this class's threads from now, when the options turn pages. It stays
    // in the queue, untouched by anyone else, until its conversion (convertPage) is over.
    void pageQueued(PageJob& page) noexcept;

    void runStarted() override { next_.runStarted(); }
    void convertPage(PageJob& page) override;
    void runFinished() override { next_.runFinished(); }

    // How a page is to be turned: by clockwise quarter turns, then back by its skew.
    struct Turn {
        int quarterTurns = 0;
        Skew skew;
    };

private:
    // At most this many pages are turned at once (the queue holds few more anyway).
    static constexpr unsigned kMostWorkers = 4;

    // One queued page being turned: `done` and `lines` (what the log says of it) are guarded by
    // `lock_`.
    struct Task {
        PageJob* page = nullptr;
        bool done = false;
        bool turned = false;
        std::vector<std::string> lines;
    };

    bool clean(PageJob& page, std::vector<std::string>& lines) const;
    // The turn the options ask for on the page whose ink is `ink`.
    Turn measureTurn(const PageJob& page, PixPtr ink, std::vector<std::string>& lines) const;
    bool cleanMappedPage(PageJob& page, std::vector<std::string>& lines) const;
    void writeLog(const std::vector<std::string>& lines) const;
    void work();

    const DiagLog& log_;
    PageConversion& next_;
    const ScanJobState* job_;
    const Environment* environment_;
    CleanupOptions options_;
    PageTurned pageTurned_;

    std::mutex lock_;
    std::condition_variable wake_;              // a task is waiting, or the threads are to stop
    std::condition_variable doneEvent_;         // a task is done
    std::deque<std::shared_ptr<Task>> waiting_; // not begun yet, oldest first
    std::deque<std::shared_ptr<Task>> tickets_; // every queued page's, in the queue's order
    std::vector<std::thread> workers_;          // started with the first page handed over
    bool stopping_ = false;
};

} // namespace quillet
