#pragma once

#include "records/ImageFrame.h"
#include "records/OutputFormat.h"
#include "records/PageJob.h"
#include "records/PageRecord.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet {

// The one record through which the main window, the driver-selection dialog, the TWAIN
// session, the transfer loop, the conversion worker and the viewer share the settings and the
// state of a scan job. One instance lives for the whole process and every part is handed that
// same instance; its fields are read and written directly.
//
// Every field starts as zero, false, empty or "no thread"; start-up, the driver-selection
// dialog and the main window then give the settings their working values.
//
// Threads: everything is used by the user-interface thread only, except `pageQueue`,
// `workerBusy`, `workerThread`, `endedWorker` and `workerEvent`, which the conversion worker
// shares and which are changed only while `queueLock` is held (pipeline/ConversionWorker is
// the one place that does so). `workerBusy` may also be read without the lock, by the polls
// that wait for the worker. Fields the worker reads are written before it starts and only read
// while it runs.
struct ScanJobState {
    ScanJobState() = default;
    ScanJobState(const ScanJobState&) = delete;
    ScanJobState& operator=(const ScanJobState&) = delete;
    // Waits for a conversion worker thread that is still running (it ends when the queue is
    // empty) and joins the thread of an ended one. Pages still queued without a run are
    // released unwritten.
    ~ScanJobState();

    // --- Settings chosen by the user --------------------------------------------------------
    std::string outputFolder; // receives the output files and "~tmp.tif"
    std::string filePrefix;   // file-name prefix of every output file
    OutputFormat outputFormat = OutputFormat::BMP;
    std::int32_t saveToFile = 0;        // 1: pages are converted and written; 0: preview
    std::int32_t thumbnailView = 0;     // 1: written files also get a thumbnail item
    std::uint8_t twainHiddenMode = 0;   // which capabilities the session forces
    std::uint8_t viewActualSize = 0;    // viewer zoom: 0 fit page, 1 actual size
    std::int32_t viewZoomPercent = 100; // the scale while viewActualSize is 1: 100 actual size

    // --- Environment and selection ----------------------------------------------------------
    std::uint8_t osFamily = 0;       // 2 on this platform (the NT family paths)
    std::uint8_t driverType = 0;     // 0: a TWAIN driver is in use
    std::string scannerName;         // product name of the selected TWAIN source
    std::string appTitle;            // "Velmora Quillet" or, OEM edition, "Quillet"
    std::uint8_t oemEdition = 0;     // 1 in the OEM edition
    std::int32_t pdfReaderFound = 0; // 1 when a PDF reader was found

    // --- Coordination between the window, the session and the worker -----------------------
    std::int32_t scanRequested = 0;     // a session is being opened for Scan
    std::int32_t compressionActive = 0; // the source reported a compression at scan start
    std::int32_t transferActive = 0;    // a transfer-ready event is being handled
    std::int32_t pageCounter = 0;       // pages of the current batch; first page is 1
    std::int32_t documentCounter = 0;   // multi-page document being filled; first is 1
    std::int32_t pageInMappedFile = 0;  // the current page lives in the mapped file

    std::mutex queueLock;          // guards the eight fields below
    std::deque<PageJob> pageQueue; // pages waiting for conversion, oldest first
    // 1 while a conversion run is in progress. Atomic so that the polls of the user-interface
    // thread may read it without the lock; it is only written with the lock held.
    std::atomic<std::int32_t> workerBusy = 0;
    // The worker thread of the run in progress; empty when no run is on a worker thread.
    std::thread workerThread;
    // The thread of a worker whose run has ended: the worker moves its own handle here in the
    // step that ends its run (a thread cannot join itself), and whoever starts the next worker
    // or waits for the previous one joins it. Never overwritten while joinable.
    std::thread endedWorker;
    // Notified, with queueLock held, whenever a run ends. It carries no state of its own:
    // wait on it only for a state (`workerBusy` == 0, no `workerThread`) with queueLock held, so
    // a waiter that comes after the run ended returns at once. Nothing needs resetting.
    std::condition_variable workerEvent;
    // Pages the conversion could not write (page number and reason), in the order they failed,
    // until the transfer loop reports them to the views on its own thread and takes them out.
    struct LostPage {
        std::int32_t pageNumber = 0;
        std::string reason;
    };
    std::vector<LostPage> lostPages;
    // Pages of a multi-page document that went into another document than their record names
    // (the named one was changed or taken by someone else): the page's own file name as its
    // record holds it, the document that holds the page and its place there. The transfer loop
    // corrects the records on its own thread and takes them out.
    struct MovedPage {
        std::string fileName;
        std::string documentPath;
        std::int32_t pageNumber = 0;
    };
    std::vector<MovedPage> movedPages;
    // Pages the clean-up turned before their conversion (a quarter turn swaps their sides):
    // the page's own file name as its record holds it, the size, resolution and image byte
    // count of the page as it is written and its thumbnail made anew (empty while thumbnails are
    // off). The transfer loop corrects the records on its own thread, tells the views and takes
    // them out.
    struct TurnedPage {
        std::string fileName;
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::int32_t xResolution = 0;
        std::int32_t yResolution = 0;
        std::uint32_t imageByteCount = 0;
        ImageFrame thumbnail;
    };
    std::vector<TurnedPage> turnedPages;

    // --- Page data --------------------------------------------------------------------------
    PageJob currentJob;                  // the page being transferred
    PageRecord currentPage;              // its description, copied into pageRecords
    std::vector<PageRecord> pageRecords; // one entry per written file, in order written
    // The 80 x 80 thumbnails of the listed records, in the order the list shows them.
    std::vector<ImageFrame> thumbnailImages;
    std::int32_t unlistedRecords = 0; // pageRecords holds entries without a list item
};

// The folder every fallback uses: "<home>/My Scan", with the prefix "Image".
std::string defaultOutputFolder(const std::string& home);

} // namespace quillet
