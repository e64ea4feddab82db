#pragma once

#include "config/DiagLog.h"
#include "pipeline/PageConversion.h"
#include "pipeline/PdfExtrasSource.h"
#include "pipeline/TiffOptions.h"
#include "pipeline/codecs/Image.h"
#include "platform/Environment.h"
#include "records/PageJob.h"
#include "records/ScanJobState.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quillet {

// The multi-page TIFF document under construction, shared by the page routine (which starts
// and grows it) and job completion (which closes it). Held by the FormatConversion that
// builds it; it lives from the first page of a document until CompleteJob.
struct MultiPageTiff {
    // The document's first page, loaded from tiffFirstPageFile; while set it holds the open
    // document file. Null between documents.
    std::unique_ptr<Image> tiffDocumentImage;
    // The page being added; released right after the add.
    std::unique_ptr<Image> tiffPageImage;
    std::string tiffFirstPageFile;      // the file the first page was loaded from
    std::string tiffDocumentPath;       // documentPath of the last page added
    std::string tiffSinglePageSource;   // tiffFirstPageFile, taken when a document is started
    std::uint8_t tiffFirstPageBits = 0; // bitsPerPixel of the document's first page
    std::int32_t tiffDocumentPages = 0; // pages the open document holds
};

// The conversion routine t_ip: turns each queued page into the file of its output format
// (BMP, TIFF, JPEG, GIF through the codec services; grey JPEG through the maker's encoder when
// it is there; PDF through the maker's PDF library fed with an intermediate "<target>~.tif" or
// "<target>~.jpg"; multi-page TIFF by growing one open document). ConversionWorker calls it
// per run; every step leaves a line in the conversion log "vmqt_ip.log" when the diagnostic
// switch is on.
//
// Files: for each page an input file "<target>.tif" is written from the page buffer (or, for a
// page in the mapped temporary file, "~tmp.tif" is used) and deleted by the format step;
// "~tmp.tif" only while it is still the page's own file, since once the maker's encoder has
// removed it another run writing into the folder may have its page there. The first page of a
// multi-page TIFF document stays as "<document>.tif.tif" until CompleteJob.
// A target may be the empty file that claimed its name for this batch (the transfer loop
// claims every name with O_EXCL, so that two runs in one folder never share a file); a PDF is
// made under a private name and moved onto it.
//
// Multi-page documents: while a page goes in, the document is locked (flock) and checked to
// still stand as this conversion left it; a document someone else changed is left exactly as
// it is, and the pages still to come go into a new document under the next free number. No
// document is ever deleted because it could not be completed or copied.
//
// Faults: a page whose input file or intermediate cannot be written whole is dropped (a part
// written is removed); a failing load or save is logged with its path; either way the page's
// buffer is released, the page is recorded in `lostPages` (under `queueLock`) for the transfer
// loop to report on its own thread, and the run goes on with the next page.
//
// Threads: convertPage runs on whichever thread runs the run, one run at a time; CompleteJob
// runs on the user-interface thread once no run is in progress (`workerBusy` 0). `job`, `log`
// must outlive this object; destroying it completes a document still open.
class FormatConversion final : public PageConversion {
public:
    // `programFolder` holds the maker's libraries; `environment` locates the driver's TIFF
    // options.
    FormatConversion(ScanJobState& job, const DiagLog& log, const Environment& environment,
                     std::string programFolder);
    ~FormatConversion() override;
    FormatConversion(const FormatConversion&) = delete;
    FormatConversion& operator=(const FormatConversion&) = delete;

    void runStarted() override;               // "Into t_ip()"
    void convertPage(PageJob& page) override; // the page routine
    void runFinished() override;              // "Leave t_ip()"

    // Job completion, run by the session at the end of every MTIFF batch, after the run has
    // ended and before `pageCounter` is reset: closes the document; a document of one page
    // (started in this batch) becomes a single-page TIFF under the document's name, Group 4 for
    // a 1-bit page, and the first page's own file goes; writes "=========== end of jobs
    // ===========" to the scan log, then to the conversion log. A batch that started no
    // document touches no document file. Always 1.
    //
    // A batch can fill several documents: after a page that failed or was cancelled the
    // transfer loop names the next page into a new document. A page whose documentPath is not
    // the open document's closes that one (as here) and starts its own.
    int CompleteJob();

    // For a process that ends in the middle of an MTIFF batch, while no page is converted and
    // no job completed: the first page's own file of the open document goes; the document
    // stays as its pages were added. Nothing else changes; no call may follow.
    void removeFirstPageFile() const;

    const MultiPageTiff& multiPageTiff() const { return tiff_; }

    // What PDF and MPDF pages carry beyond their image from now on; null (the default): the
    // image alone. `source` must outlive its use here.
    void setPdfExtrasSource(PdfExtrasSource* source) { pdfExtras_ = source; }

private:
    struct PageFiles;
    void log(const std::string& line) const;
    void checkOutput(const std::string& path) const;
    bool writeInputFile(const PageJob& page, PageFiles& files) const;
    void convertFormat(PageJob& page, PageFiles& files);
    // A page that did not become a file: a conversion-log line "Page %d was not saved: %s",
    // and an entry of `lostPages` for the transfer loop to report.
    void pageLost(const PageJob& page, const std::string& reason) const;
    bool saveWithCodec(const PageFiles& files, const std::string& outputPath, const char* mimeType,
                       std::optional<EncoderParameter> parameter, const char* failureLine) const;
    bool encodeWithMakerJpeg(const PageJob& page, const std::string& jpegPath) const;
    bool makePdfIntermediate(const PageJob& page, const PageFiles& files,
                             const char* failureLine) const;
    void addToMultiPageTiff(PageJob& page, PageFiles& files);
    // Closes the open document, a one-page one becoming a single-page TIFF when
    // `singlePageWhenOne`, and removes the first page's own file.
    void closeTiffDocument(bool singlePageWhenOne);
    void addToMultiPagePdf(PageJob& page, const PageFiles& files, const PdfPageExtras& extras);
    PdfPageExtras pdfExtrasFor(const PageJob& page, const PageFiles& files) const;
    // The page is in `document` at place `pageInDocument`. When that is not the document its
    // record names, the page's documentPath becomes it and an entry of `movedPages` lets the
    // transfer loop correct the record.
    void pageWentInto(PageJob& page, const std::string& document, std::int32_t pageInDocument);

    // How a document file stood when this conversion last wrote to it: its identity, length,
    // modification time and last bytes. A document that no longer stands so was changed by
    // someone else and is never written to again.
    struct DocumentMark {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::string tail;
        bool operator==(const DocumentMark&) const = default;
    };
    // The document the pages named `documentPath` go into now (it differs once that one was
    // changed by someone else).
    std::string currentDocument(const std::string& documentPath) const;
    // Gives up the document of `documentPath` and claims the next free number after it for the
    // pages still to come; answers the new path (empty when none can be claimed, moveError_
    // then says why).
    std::string moveDocument(const std::string& documentPath);
    // Why no document could be found for the pages of `documentPath` after moveDocument failed:
    // every number taken, or the reason no file can be created in its folder at all.
    std::string noDocumentName(const std::string& documentPath) const;
    // After each page: a name moveDocument claimed that the page did not begin its document in
    // is removed while it is still empty, and the pages to come look for a name again.
    void giveBackUnfilledClaims();
    // Whether `path` may be started as a new document: nothing there, or the empty file that
    // claimed the name for this batch.
    static bool freeForNewDocument(const std::string& path);
    static std::optional<DocumentMark> markOf(int fd);
    void markDocument(const std::string& path);
    bool stillAsLeft(int fd, const std::string& path) const;

    ScanJobState& job_;
    const DiagLog& log_;
    TiffOptions tiffOptions_;
    Environment environment_; // for the mapping of a page in the temporary file
    std::string programFolder_;
    MultiPageTiff tiff_;
    std::map<std::string, DocumentMark> documents_;     // documents written, by path
    std::map<std::string, std::string> movedDocuments_; // given-up document -> its successor
    std::set<std::string> movedClaims_; // names moveDocument claimed, until a document is begun
    int moveError_ = 0;                 // why the last moveDocument claimed nothing; 0: all taken
    std::map<std::string, std::int32_t> documentPages_; // pages of each PDF document written
    std::chrono::steady_clock::time_point pageStart_;
    PdfExtrasSource* pdfExtras_ = nullptr;
};

} // namespace quillet
