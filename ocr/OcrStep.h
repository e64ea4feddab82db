#pragma once

#include "ocr/OcrPool.h"
#include "pipeline/ConversionWorker.h"
#include "pipeline/FormatConversion.h"
#include "pipeline/PageConversion.h"
#include "pipeline/PdfExtrasSource.h"
#include "records/ScanJobState.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace quillet {

// What PDF and MPDF files get beyond their images: a text layer recognised in the languages
// `ocrLanguages` (tesseract codes joined by '+', empty for none) and the PDF/A level of new
// documents. The defaults change nothing.
struct OcrOptions {
    std::string ocrLanguages;
    PdfArchive archive = PdfArchive::None;
    // Where the traineddata files, the glyphless font and the sRGB profile are.
    std::string dataPath = defaultDataPath();
    std::string iccProfile = "/usr/share/color/icc/sRGB.icc";
    unsigned workers = OcrPool::defaultWorkers();
    // How long the recognition of one page may take; a page that needs longer is written
    // without text, and the batch goes on.
    std::chrono::milliseconds pageLimit = defaultPageLimit();

    // $TESSDATA_PREFIX, else Debian's folder of tesseract 5.
    static std::string defaultDataPath();
    // $QUILLET_OCR_PAGE_LIMIT_MS when it is a number of milliseconds above 0, else a minute.
    static std::chrono::milliseconds defaultPageLimit();
};

// The archival level named by "1b" or "2b"; nothing for any other text.
std::optional<PdfArchive> archiveOfText(const std::string& text);
// "1b", "2b", or "" for none.
std::string archiveText(PdfArchive archive);

// The text layer and archival step of the scan job, between the transfer and the conversion:
// a page queued for a PDF or MPDF file goes to the pool of engines at once (pageQueued), and
// when its turn to be converted comes, it waits for its recognition (the pages wait in the
// order they came), then the conversion writes it with its words. The transfer is held back
// only by the queue limit (queueLimit), which bounds the pages waiting in memory.
//
// A page in the mapped temporary file (its buffer is not there to be read ahead) is recognised
// from its PDF intermediate when it is written.
//
// Threads: setOptions and prepare on the job's thread between batches; pageQueued on the
// producer thread with queueLock held; the conversion calls on the converting thread.
class OcrStep final : public PageConversion, public PdfExtrasSource {
public:
    OcrStep(ScanJobState& job, FormatConversion& conversion);
    ~OcrStep() override;
    OcrStep(const OcrStep&) = delete;
    OcrStep& operator=(const OcrStep&) = delete;

    // From the next batch on; prepare() makes them take effect.
    void setOptions(OcrOptions options) { options_ = std::move(options); }
    // Before a batch: starts the pool for the options' languages (or keeps the one that has
    // them). Answers what the user must be told: a language that is not installed (the pages
    // are then written without text) or a missing sRGB profile (no PDF/A); empty when all is
    // well.
    std::string prepare();
    // How many queued pages the transfer may run ahead of the conversion, and how long it is
    // held once it is that far ahead: while pages are recognised ahead of their conversion,
    // only until there is room again, so the engines never run out of pages.
    std::size_t queueLimit() const;
    ConversionWorker::QueueWait queueWait() const;

    // Whether a queued page is recognised at once from its received bytes (the default), or
    // only when it is written, from its intermediate. A step before this one that turns pages
    // (deskew, upright pages) changes a page's buffer after it was queued: its words are then
    // found on the turned page, and nothing reads a buffer the step replaces.
    void setReadAhead(bool readAhead) { readAhead_ = readAhead; }

    void pageQueued(PageJob& page) noexcept;

    // How many words the engines read in `area` of a page just received (`bytes`: its header
    // and image, or its compressed stream, as for a file), read ahead of the pages that wait
    // for their text; the caller waits. Nothing when this batch recognises no language, or the
    // reading failed or ran out of time. For the blank-page test of pages that only reading
    // can settle, on the transfer loop's thread.
    std::optional<std::size_t> wordsIn(const PageJob& page, std::span<const std::uint8_t> bytes,
                                       OcrTask::Clip area);

    void runStarted() override { conversion_.runStarted(); }
    void convertPage(PageJob& page) override;
    void runFinished() override { conversion_.runFinished(); }

    PdfPageExtras extrasFor(const PageJob& page, const std::string& imageFile) override;

private:
    struct Ticket {
        const PageJob* page = nullptr;
        std::shared_ptr<OcrTask> task;
    };

    ScanJobState& job_;
    FormatConversion& conversion_;
    OcrOptions options_;
    // Settled by prepare(), for the batch.
    bool recognising_ = false;
    bool readAhead_ = true;
    PdfArchive archive_ = PdfArchive::None;
    std::string fontFile_;
    std::unique_ptr<OcrPool> pool_;

    std::mutex ticketsLock_; // guards tickets_
    std::deque<Ticket> tickets_;
    // The page being converted and its finished recognition (converting thread only).
    const PageJob* current_ = nullptr;
    std::shared_ptr<OcrTask> currentTask_;
};

} // namespace quillet
