#pragma once

#include "pagestore/CMemMapFile.h"
#include "twain/TwainTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillet {

class CTwainSession;
class ConversionWorker;
class DiagLog;
class FreeSpace;
class LanguageTable;
enum class TextId : int;
struct NumberClaim;
class ScanView;
struct PageJob;
struct ScanJobState;

// The page transfer of CTwainSession: moves the pages of one batch from the source into page
// buffers by buffered memory transfer (DG_IMAGE / DAT_IMAGEMEMXFER), names them, records them
// with a thumbnail, and queues them for conversion or, with saving off, shows each one as a
// preview.
//
// Per page: image information, the size limits, back-pressure from the conversion queue, the
// page buffer behind its header (in memory, or, for an uncompressed page above 499 dpi while
// saving, in the mapped "~tmp.tif"), the names, the strips, MSG_ENDXFER, thumbnail and record,
// queue or preview, hand-off to the worker, and the free-space check before the next page.
//
// Every ending of a call answers the result of a last MSG_ENDXFER, so a page that fails is
// given up and the pages behind it are still offered: the session calls again. Every page
// given up, here or in its conversion, is reported (pageLost below). A failed page
// is never queued, recorded or named in the list; pageCounter keeps the number it gave it.
// For a multi-page format every call fills a document of its own: the record of a page gives
// its place in that document (the thumbnail label "Image_00002(1).tif"), while the page's own
// name keeps the batch's page counter ("Image2_00003.tif").
// Pages the loop cannot take safely are ended the same way: a depth other than 1, 8 or 24 bits,
// a compression other than none, CCITT Group 4 (1 bit) or JPEG (8 or 24 bits), a failing
// per-page DAT_SETUPMEMXFER, and a strip that claims more bytes than it was given or than the
// page buffer has left. A page whose last strip comes before all of it (fewer bytes than an
// uncompressed page announced, a JPEG stream without its end, Group 4 codes that decode to fewer
// rows than its height) is given up after its MSG_ENDXFER and the call goes on: no file of it
// looks whole. Losses are reported by the page's place in
// the batch, pages lost before they were counted included. No earlier file is ever replaced: a
// computed name that is taken moves on to the next unused number (OutputNames.h). While saving,
// every single-page file and every document is claimed (created empty with O_EXCL) when it is
// named, so that runs writing into one folder at once never share a name; a claim whose page does
// not come is removed again. A claim that fails for any other reason than a taken name (a name
// too long for the file system, a folder missing, not writable or read-only) is told to the user
// with the folder and the reason: a page's own file ends that page, a document ends the batch
// before its first page (MSG_RESET), since no page could go anywhere.
//
// Threads: runs on the session's thread; only the conversion runs beside it, on the worker.
// Lifetime: everything passed in must outlive the loop and every batch it serves.
class TransferLoop {
public:
    TransferLoop(ScanJobState& job, const DiagLog& log, const LanguageTable& texts, ScanView& view,
                 ConversionWorker& worker, const FreeSpace& freeSpace,
                 const Environment& environment);
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;

    // Whether a page just received (`bytes`: its header and image, or its compressed stream)
    // is blank. While saving, a blank page is left out right after its last strip, before it
    // is recorded, queued or given its file: its claim goes, the next page takes its number, a
    // scan-log line "Page %d is blank: left out" and the view's pageLeftOut say so. Runs on
    // this loop's thread; none (the default) keeps every page. With `Mark`, a blank page is
    // kept instead: recorded, queued and named like any other, with `blank` set in its record
    // and its page, and a scan-log line "Page %d is blank: kept and marked".
    using BlankPageTest = std::function<bool(const PageJob&, std::span<const std::uint8_t>)>;
    enum class BlankPages { LeaveOut, Mark };
    void setBlankPageTest(BlankPageTest test, BlankPages blankPages = BlankPages::LeaveOut) {
        blankPageTest_ = std::move(test);
        blankPages_ = blankPages;
    }

    // Asks the batch to end after the page in transfer: that page is received and handed over
    // whole, then, before the next one, the feeder is stopped (MSG_STOPFEEDER; the sheets the
    // source still reports pending after it, already on their way, are taken too) or, where
    // the source refuses that, the pending transfers are given up (MSG_RESET). The pages not
    // scanned are no pages lost. Safe from any thread and from a signal handler; the request
    // holds until clearStopRequest.
    void requestStop() { stopRequested_.store(true); }
    bool stopRequested() const { return stopRequested_.load(); }
    // Before a batch: no stop asked for.
    void clearStopRequest() {
        stopRequested_.store(false);
        feederStopped_ = false;
    }

    // Makes this loop the page transfer of `session`, with endBatch as its batch end.
    void attachTo(CTwainSession& session);

    // The end of a batch, after its last page and its conversion: reports what was lost and
    // removes the documents claimed for pages that never came.
    void endBatch();

    // One call of the session's page transfer, with the image information of the first page
    // (refilled by the loop itself for every page). Answers 1 while pages are pending, 0 when
    // the batch is over.
    int transferPages(CTwainSession& session, const TW_IMAGEINFO& info);

    // Removes every file this batch claimed that is still empty, as it was claimed: the name of
    // the page in transfer, of pages queued and not yet written, documents no page went into;
    // and the mapped "~tmp.tif" of a page in transfer, which holds a part of it at most.
    // For a program that ends its process in the middle of a batch, while no file is being
    // written; a file written meanwhile, or one that another run took after this one let the
    // name go, stays. Safe from any thread.
    void giveBackEmptyClaims();

    // Hands the pages the conversion could not write (`lostPages`) to the view's pageNotSaved,
    // points the records of pages that went into another document (`movedPages`) there, and
    // gives the records of pages the clean-up turned (`turnedPages`) their size as written
    // (the view's pageTurned). Called after every queued page and at the end of every batch
    // (attachTo arranges that).
    void reportLostPages();

private:
    // How a page ends: the next page follows, the batch is over, or the page is lost (the
    // user told `message` first when it is set; `counted` when the page has its number).
    struct PageEnd {
        enum class Kind { Next, BatchOver, Lost };
        Kind kind = Kind::Next;
        std::string reason;
        bool counted = true;
        std::optional<TextId> message;
        bool toldAsReason = false; // the user is told `reason` itself

        static PageEnd next() { return {}; }
        static PageEnd batchOver() { return {Kind::BatchOver, {}, true, {}}; }
        static PageEnd lost(std::string why, std::optional<TextId> told = {}) {
            return {Kind::Lost, std::move(why), true, told};
        }
        // A lost page whose reason the user must read (a name or file that cannot be made).
        static PageEnd lostAndTold(std::string why) {
            return {Kind::Lost, std::move(why), true, {}, true};
        }
        // A page lost before it was counted (no image information, no room for it).
        static PageEnd uncounted(std::string why, std::optional<TextId> told = {}) {
            return {Kind::Lost, std::move(why), false, told};
        }
    };
    // The page being received: its layout, its buffer's zeroing and, for a mapped page, the
    // hold of "~tmp.tif" (TransferLoop.cpp).
    struct ReceivedPage;

    // Between pages, once a stop is asked for: stops the feeder, or resets the pending
    // transfers. The answer of the call when the batch is over, nothing while pages follow.
    std::optional<int> stopBetweenPages(CTwainSession& session);
    // One page; the answer of the call when it ends it, nothing when the next page follows.
    std::optional<int> transferPage(CTwainSession& session, TW_IMAGEINFO& info);
    // One page up to its end, the hand-over included.
    PageEnd takePage(CTwainSession& session, TW_IMAGEINFO& info, ReceivedPage& received);
    // The page's image information, number, fields and limits.
    PageEnd startPage(CTwainSession& session, TW_IMAGEINFO& info);
    // The page buffer behind its header, in memory or in the mapped "~tmp.tif".
    PageEnd makePageBuffer(ReceivedPage& received);
    // The per-page DAT_SETUPMEMXFER and the strips, up to the page's MSG_ENDXFER into `pending`.
    PageEnd receiveStrips(CTwainSession& session, ReceivedPage& received, TW_PENDINGXFERS& pending);
    // Whether the strip just received can be stored; grows the buffer of a compressed page.
    PageEnd checkStrip(const ReceivedPage& received, std::span<std::uint8_t>& buffer,
                       std::size_t writePosition);
    // Record, thumbnail and queue (or preview) of a page received whole.
    void handOverPage(ReceivedPage& received);
    // The one way a call ends: the batch's refresh, or the lost page reported and whatever
    // was received of it let go; then a last MSG_ENDXFER, whose result it answers.
    // `received` is the page being received, null between pages.
    int endCall(CTwainSession& session, const PageEnd& end, ReceivedPage* received);
    // Claims the name of the next multi-page document (documentCounter). Answers "" once
    // claimed, else why no document can be made there (nameClaimFailure).
    std::string nameNextDocument();
    // Lets go of what was received of a page that will not become a file.
    void discardPage(ReceivedPage& received);
    // What is missing of a page received up to its last strip (fewer rows or bytes than its
    // image information announced); empty when it came whole.
    std::string missingPart(const ReceivedPage& received) const;
    // Gives up a page received up to its end: reported, and nothing of it left behind.
    void giveUpReceivedPage(ReceivedPage& received, const std::string& reason);
    // A page that does not become a file: a scan-log line "Page %d was not saved: %s" and the
    // view's pageNotSaved, with its place in the batch: counted pages and pages lost before
    // they were counted (no image information, no room) alike.
    void pageLost(std::int32_t placeInBatch, const std::string& reason);
    void countedPageLost(const std::string& reason);
    void uncountedPageLost(const std::string& reason);
    // Names the page being received; claims its own file while saving. Answers "" once named,
    // else why no name could be claimed (nameClaimFailure); the page is then not named.
    std::string nameCurrentPage();
    // The number for a page's own file from `sequence` on; claimed when `ownFile` and saving.
    NumberClaim numberFor(std::int32_t sequence, const std::string& extension, bool ownFile);
    // Removes the claim of the page being received, which will not become a file.
    void releaseClaimedPage();
    void recordCurrentPage();
    // The blank-page test on the page just received, whole and still in its buffer (a Group 4
    // page's header already telling where its codes end).
    bool isBlankPage(std::span<const std::uint8_t> buffer, std::size_t headerBytes);
    // Leaves out a page received whole that is blank: nothing of it stays, and its number
    // and place go to the next page.
    void leaveOutBlankPage(ReceivedPage& received);
    // Keeps a blank page received whole: its page and record are marked blank.
    void markBlankPage();
    void tell(TextId text) const;
    void scanLog(const std::string& message) const;
    // The claims of this batch, for giveBackEmptyClaims: each name with the file it claimed.
    struct Claim {
        enum class Kind {
            Empty,   // a name claimed for a file: given back while it holds nothing
            AnySize, // the mapped "~tmp.tif" of the page in transfer: given back as it is
        };
        std::string path;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        Kind kind = Kind::Empty;
    };
    void noteClaim(const std::string& path, Claim::Kind kind = Claim::Kind::Empty);
    void forgetClaim(const std::string& path);

    ScanJobState& job_;
    const DiagLog& log_;
    const LanguageTable& texts_;
    ScanView& view_;
    ConversionWorker& worker_;
    const FreeSpace& freeSpace_;
    CMemMapFile sharedPageFile_;

    TW_IMAGEMEMXFER memoryTransfer_{};
    std::uint32_t compressedTotal_ = 0;
    std::int32_t uncountedLosses_ = 0; // pages of this batch lost before they were counted
    // The place in the batch of each counted page, by its pageCounter - 1: the number its
    // losses are reported by, the conversion's too. Kept until the next batch counts a page.
    std::vector<std::int32_t> placesInBatch_;
    std::string claimedPage_;                   // the name claimed for the page being received
    std::vector<std::string> claimedDocuments_; // documents claimed in this batch
    // pageCounter of the first page of the multi-page document this call fills.
    std::int32_t documentFirstPage_ = 1;
    BlankPageTest blankPageTest_;
    BlankPages blankPages_ = BlankPages::LeaveOut;
    static_assert(std::atomic<bool>::is_always_lock_free); // requestStop in a signal handler
    std::atomic<bool> stopRequested_ = false;
    bool feederStopped_ = false; // MSG_STOPFEEDER was answered in this batch
    std::mutex claimsLock_;      // guards batchClaims_, which giveBackEmptyClaims reads
    std::vector<Claim> batchClaims_;
};

} // namespace quillet
