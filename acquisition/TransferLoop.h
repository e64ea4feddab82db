#pragma once

#include "pagestore/CMemMapFile.h"
#include "twain/TwainTypes.h"

#include <cstdint>
#include <functional>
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
// page buffer has left. No earlier file is ever replaced: a computed name that is taken moves
// on to the next unused number (OutputNames.h). While saving, every single-page file and every
// document is claimed (created empty with O_EXCL) when it is named, so that runs writing into
// one folder at once never share a name; a claim whose page does not come is removed again.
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
    // this loop's thread; none (the default) keeps every page.
    using BlankPageTest = std::function<bool(const PageJob&, std::span<const std::uint8_t>)>;
    void setBlankPageTest(BlankPageTest test) { blankPageTest_ = std::move(test); }

    // Makes this loop the page transfer of `session`, with endBatch as its batch end.
    void attachTo(CTwainSession& session);

    // The end of a batch, after its last page and its conversion: reports what was lost and
    // removes the documents claimed for pages that never came.
    void endBatch();

    // One call of the session's page transfer, with the image information of the first page
    // (refilled by the loop itself for every page). Answers 1 while pages are pending, 0 when
    // the batch is over.
    int transferPages(CTwainSession& session, const TW_IMAGEINFO& info);

    // Hands the pages the conversion could not write (`lostPages`) to the view's pageNotSaved,
    // and points the records of pages that went into another document (`movedPages`) there.
    // Called after every queued page and at the end of every batch (attachTo arranges that).
    void reportLostPages();

private:
    enum class PageEnd { Next, Answer };

    // One page; on PageEnd::Answer the call answers `answer`.
    PageEnd transferPage(CTwainSession& session, TW_IMAGEINFO& info, int& answer);
    // Discards the page being received and ends it with MSG_ENDXFER; answers its result.
    int discardPage(CTwainSession& session, TW_PENDINGXFERS& pending, const std::string& reason);
    // A page that does not become a file: a scan-log line "Page %d was not saved: %s" and the
    // view's pageNotSaved. Counted pages go by pageCounter; a page lost before it was counted
    // (no image information, no room) by the number it would have had.
    void pageLost(std::int32_t pageNumber, const std::string& reason);
    void countedPageLost(const std::string& reason);
    void uncountedPageLost(const std::string& reason);
    void nameCurrentPage();
    // The number for a page's own file from `sequence` on; claimed when `ownFile` and saving.
    std::int32_t numberFor(std::int32_t sequence, const std::string& extension, bool ownFile);
    // Removes the claim of the page being received, which will not become a file.
    void releaseClaimedPage();
    void recordCurrentPage();
    // The blank-page test on the page just received; leaves it out when blank.
    bool leftOutAsBlank(std::span<std::uint8_t> buffer, std::size_t headerBytes);
    void tell(TextId text) const;
    void scanLog(const std::string& message) const;

    ScanJobState& job_;
    const DiagLog& log_;
    const LanguageTable& texts_;
    ScanView& view_;
    ConversionWorker& worker_;
    const FreeSpace& freeSpace_;
    CMemMapFile sharedPageFile_;

    TW_IMAGEMEMXFER memoryTransfer_{};
    std::uint32_t compressedTotal_ = 0;
    std::int32_t uncountedLosses_ = 0;          // pages lost since the last counted one
    std::string claimedPage_;                   // the name claimed for the page being received
    std::vector<std::string> claimedDocuments_; // documents claimed in this batch
    // pageCounter of the first page of the multi-page document this call fills.
    std::int32_t documentFirstPage_ = 1;
    BlankPageTest blankPageTest_;
};

} // namespace quillet
