/*
 * Measures scanned pages for blankness, and turns them upright and straightens them before their
 * conversion. pageQueued puts one task per page into two queues; a worker thread takes it and runs
 * clean, and convertPage waits for the result, writes its log lines and passes the page on. clean
 * measures a 1 bpp copy of the ink, then applies the turn by the first way that fits: a mark for
 * the PDF page, a lossless JPEG transform, or pixels turned and written back in the page's own
 * form. Pages in the mapped file take cleanMappedPage instead. Pages must reach convertPage in the
 * order they were queued, and lock_ guards the queues and the results.
 */
#include "cleanup/PageCleanup.h"

#include "cleanup/MappedPageTurn.h"
#include "cleanup/PagePixels.h"
#include "config/DiagLog.h"
#include "pagestore/CMemMapFile.h"
#include "pagestore/TempTiffFile.h"
#include "pipeline/codecs/Group4.h"
#include "records/PageHeader.h"
#include "records/ScanJobState.h"

#include <leptonica/allheaders.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace quillet {

namespace {

// The values of PageJob::compression told apart here. writeBack codes a page as JPEG for whatever
// is neither 0 nor 5.
constexpr std::uint8_t kCompressionNone = 0;
constexpr std::uint8_t kCompressionGroup4 = 5;
constexpr std::uint8_t kCompressionJpeg = 6;
constexpr int kJpegQuality = 90; // a JPEG page turned by its pixels is coded again at this
constexpr float kDegreesToRadians = 3.14159265358979f / 180.0f;

// A resolution of zero or less counts as 300 dpi, so that measures given in inches still have a
// size in pixels: 1/25 inch is then 12 pixels.
int dpiOf(const PageJob& page) {
    return page.xResolution > 0 ? page.xResolution : 300;
}

// Owns one TurboJPEG handle, which is null when the library could not make it; users test for that
// before a call. Copying is ruled out because two owners would destroy the same handle twice.
struct TurboJpeg {
    explicit TurboJpeg(tjhandle made) : handle(made) {}
    ~TurboJpeg() {
        if (handle != nullptr) {
            tjDestroy(handle);
        }
    }
    TurboJpeg(const TurboJpeg&) = delete;
    TurboJpeg& operator=(const TurboJpeg&) = delete;
    tjhandle handle;
};

// Puts `header` followed by `data` into the page as its new image. The new buffer is complete
// before it is moved in, so on failure the page still has its old image and byte count.
// `imageByteCount` counts `data` alone, without the header.
bool replaceBuffer(PageJob& page, std::span<const std::uint8_t> header,
                   std::span<const std::uint8_t> data) {
    PageBuffer buffer;
    if (!buffer.allocateUnfilled(header.size() + data.size())) {
        return false;
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes;
    // JPEG pages come with an empty header.
    if (!header.empty()) {
        std::memcpy(buffer.data(), header.data(), header.size());
    }
    if (!data.empty()) {
        std::memcpy(buffer.data() + header.size(), data.data(), data.size());
    }
    page.imageData = std::move(buffer);
    page.imageByteCount = static_cast<std::uint32_t>(data.size());
    return true;
}

// The page's JPEG stream turned by `quarterTurns` clockwise quarter turns without decoding:
// false when the page is not whole blocks of its coder along the edges the turn moves.
bool turnJpegLosslessly(PageJob& page, int quarterTurns) {
    const std::span<const std::uint8_t> bytes =
        pageFileBytes(page).value_or(std::span<const std::uint8_t>());
    const TurboJpeg jpeg(tjInitTransform());
    if (jpeg.handle == nullptr || bytes.empty()) {
        return false;
    }
    tjtransform transform{};
    // Whatever is not 1 or 2 is taken as 270 degrees, so 0 must not be passed. clean returns
    // earlier when there is neither a quarter turn nor a skew, and calls this only without a skew.
    transform.op = quarterTurns == 1   ? TJXOP_ROT90
                   : quarterTurns == 2 ? TJXOP_ROT180
                                       : TJXOP_ROT270;
    // Makes the transform fail rather than leave part blocks at an edge where they cannot be
    // coded. With 3508 rows and blocks of 8, 438.5 blocks fit; a clockwise quarter turn would
    // bring the half block to the left edge, so clean goes on to turn the decoded pixels.
    transform.options = TJXOPT_PERFECT;
    // Starting from null, TurboJPEG allocates the output itself, so it has to be given back with
    // tjFree, whether or not the transform worked.
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    const bool turned =
        tjTransform(jpeg.handle, bytes.data(), bytes.size(), 1, &out, &outSize, &transform, 0) == 0;
    // The stream in `bytes` lies in the page's present buffer, so that buffer is replaced only
    // after the transform has read it. replaceBuffer copies `out`, which can then be freed.
    const bool kept = turned && replaceBuffer(page, {}, std::span(out, outSize));
    tjFree(out);
    return kept;
}

// The chroma subsampling of the page's JPEG stream, for coding it again alike.
int jpegSubsampling(std::span<const std::uint8_t> bytes, bool grey) {
    const TurboJpeg jpeg(tjInitDecompress());
    int width = 0;
    int height = 0;
    // The answer when no decoder can be made: 4:2:0 for a colour page.
    int subsampling = grey ? TJSAMP_GRAY : TJSAMP_420;
    int colourspace = 0;
    if (jpeg.handle != nullptr) {
        tjDecompressHeader3(jpeg.handle, bytes.data(), bytes.size(), &width, &height, &subsampling,
                            &colourspace);
    }
    return subsampling;
}

// Writes the turned pixels back into the page in the form it came in.
bool writeBack(PageJob& page, const Pix& pix, PixelFormat format, int jpegSubsamp) {
    const std::int32_t width = pixGetWidth(const_cast<Pix*>(&pix));
    const std::int32_t height = pixGetHeight(const_cast<Pix*>(&pix));
    if (page.compression == kCompressionNone) {
        // A separate record carries the new sizes to the header builder, so `page` stays unchanged
        // if the allocation fails.
        PageJob turned;
        turned.width = width;
        turned.height = height;
        turned.bitsPerPixel = page.bitsPerPixel;
        turned.xResolution = page.xResolution;
        turned.yResolution = page.yResolution;
        const std::size_t header = pageHeaderSize(page.bitsPerPixel);
        const std::size_t stride = packedRowBytes(format, width);
        turned.imageByteCount =
            static_cast<std::uint32_t>(stride * static_cast<std::size_t>(height));
        if (!turned.imageData.allocate(header + turned.imageByteCount)) {
            return false;
        }
        std::span<std::uint8_t> buffer(turned.imageData.data(), turned.imageData.size());
        buildUncompressedHeader(turned, buffer);
        // The last argument is the zeroIsWhite of the rows: uncompressed pages are written with 0
        // as black, while the Group 4 frame below asks for 0 as white.
        rowsOfPix(pix, buffer.data() + header, stride, format, false);
        page.imageData = std::move(turned.imageData);
        page.imageByteCount = turned.imageByteCount;
    } else {
        ImageFrame frame;
        if (frame.allocate(width, height, format) != ImageStatus::Ok) {
            return false;
        }
        const bool zeroIsWhite = page.compression == kCompressionGroup4;
        frame.zeroIsWhite = zeroIsWhite;
        rowsOfPix(pix, frame.pixels(), frame.stride(), format, zeroIsWhite);
        if (page.compression == kCompressionGroup4) {
            std::vector<std::uint8_t> coded;
            if (!encodeGroup4(frame, coded)) {
                return false;
            }
            // The header is built after the coding because it needs the coded size, which is not
            // known before.
            PageJob turned;
            turned.width = width;
            turned.height = height;
            turned.xResolution = page.xResolution;
            turned.yResolution = page.yResolution;
            turned.bitsPerPixel = 1;
            turned.imageByteCount = static_cast<std::uint32_t>(coded.size());
            std::array<std::uint8_t, kPageHeaderSize> header{};
            buildGroup4Header(turned, header);
            if (!replaceBuffer(page, header, coded)) {
                return false;
            }
        } else {
            // A grey page is coded as one channel without chroma; a colour page gets the
            // subsampling read from its original stream, so the new coding does not change its
            // chroma resolution.
            const TurboJpeg jpeg(tjInitCompress());
            unsigned char* out = nullptr;
            unsigned long outSize = 0;
            const bool grey = format == PixelFormat::Grey8;
            const bool coded =
                jpeg.handle != nullptr &&
                tjCompress2(jpeg.handle, frame.pixels(), width, static_cast<int>(frame.stride()),
                            height, grey ? TJPF_GRAY : TJPF_RGB, &out, &outSize,
                            grey ? TJSAMP_GRAY : jpegSubsamp, kJpegQuality, 0) == 0;
            const bool kept = coded && replaceBuffer(page, {}, std::span(out, outSize));
            tjFree(out);
            if (!kept) {
                return false;
            }
        }
    }
    page.width = width;
    page.height = height;
    return true;
}

} // namespace

PageCleanup::PageCleanup(const DiagLog& log, PageConversion& next, const ScanJobState* job,
                         const Environment* environment)
    : log_(log), next_(next), job_(job), environment_(environment) {
    // Leptonica's notes ("not enough confidence to get orientation") would land on stderr; what
    // matters is in the conversion log.
    setMsgSeverity(L_SEVERITY_ERROR);
}

// The row count comes first because it settles most pages of text without a copy. When it settles
// nothing, the ink is copied to 1 bpp and its pieces are measured. If there is no room for that
// copy, the default result says not blank, so the page is kept.
BlankMeasure PageCleanup::measureBlankPage(const PageJob& page,
                                           std::span<const std::uint8_t> bytes) const {
    PagePixels pixels;
    if (!readPagePixels(page, bytes, pixels)) {
        return {};
    }
    if (const std::optional<BlankMeasure> inked = surelyNotBlank(pixels.rows)) {
        return *inked;
    }
    const PixPtr ink = inkOfRows(pixels.rows);
    return ink ? measureBlank(*ink, dpiOf(page)) : BlankMeasure{};
}

// Workers leave only when stopping_ is set and waiting_ is empty, so tasks not yet begun are still
// carried out here and their pages must live until the joins are over.
PageCleanup::~PageCleanup() {
    {
        // Setting the flag under the lock keeps a worker from testing it, missing the notification
        // and then sleeping for good. The lock is given up before the joins because the workers
        // need it to finish.
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void PageCleanup::pageQueued(PageJob& page) noexcept {
    // A page in the mapped temporary file is converted right after this, on this thread, and
    // turned there, alone with its file.
    if (!options_.changesPages() || !page.imageData.ownsMemory()) {
        return;
    }
    try {
        auto task = std::make_shared<Task>();
        task->page = &page;
        std::lock_guard lock(lock_);
        // Threads start with the first page handed over, so a job that turns nothing has none. If
        // a later thread fails to start, those already running serve the following pages, and this
        // page is turned in convertPage.
        if (workers_.empty()) {
            // hardware_concurrency may answer 0, so at least 2 is assumed and there is always one
            // worker. One core is left for the conversion: 4 cores give 3 workers, and 8 give the
            // limit of 4.
            const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
            const unsigned count = std::min(kMostWorkers, cores - 1);
            for (unsigned i = 0; i < count; ++i) {
                workers_.emplace_back([this] { work(); });
            }
        }
        // Both queues share the task: waiting_ hands it to a worker, and tickets_ lets convertPage
        // find its result after the worker has taken it from waiting_.
        waiting_.push_back(task);
        tickets_.push_back(std::move(task));
        wake_.notify_one();
    } catch (...) {
        // No memory or no thread for it: the page is cleaned when it is converted.
    }
}

void PageCleanup::work() {
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            // Woken with nothing waiting means that the threads are to stop; a stop with tasks
            // left carries on until they are done.
            if (waiting_.empty()) {
                return;
            }
            task = std::move(waiting_.front());
            waiting_.pop_front();
        }
        std::vector<std::string> lines;
        bool turned = false;
        try {
            // Runs without the lock, so several pages are turned at once. The workers read
            // options_ here without locking, which is why it may change only between batches.
            turned = clean(*task->page, lines);
        } catch (...) {
            // Out of memory midway: what was done is in the page; nothing more is said.
        }
        // Reached after an exception too: without `done`, convertPage would wait for this page
        // forever.
        std::lock_guard lock(lock_);
        task->lines = std::move(lines);
        task->turned = turned;
        task->done = true;
        doneEvent_.notify_all();
    }
}

// Takes the result of the worker's turn, or turns the page here if it was never handed over, and
// passes it on in both cases. Log lines and the pageTurned_ call are made on this thread, so they
// follow the order of conversion and not the order in which workers finish.
void PageCleanup::convertPage(PageJob& page) {
    if (options_.changesPages()) {
        std::shared_ptr<Task> task;
        std::vector<std::string> lines;
        bool turned = false;
        {
            std::unique_lock lock(lock_);
            // Only the oldest ticket is compared, by the page's address, since pages are converted
            // in the order they were queued. A page without a ticket, such as one in the mapped
            // file, does not match and leaves the ticket for its own page.
            if (!tickets_.empty() && tickets_.front()->page == &page) {
                task = std::move(tickets_.front());
                tickets_.pop_front();
                // The wait gives up lock_ meanwhile, which the worker needs to post its result.
                // The local pointer keeps the task alive now that it is out of tickets_.
                doneEvent_.wait(lock, [&task] { return task->done; });
                lines = std::move(task->lines);
                turned = task->turned;
            }
        }
        if (!task) {
            turned = clean(page, lines);
        }
        writeLog(lines);
        if (turned && pageTurned_) {
            pageTurned_(page);
        }
    }
    next_.convertPage(page);
}

// Does the whole turn on the caller's thread, with no ticket, and does not call pageTurned_; the
// caller learns of the turn from the answer.
bool PageCleanup::cleanPage(PageJob& page) const {
    std::vector<std::string> lines;
    const bool turned = clean(page, lines);
    writeLog(lines);
    return turned;
}

namespace {

// A page's size as it came, put back when a turn fails midway.
struct PageSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t xResolution = 0;
    std::int32_t yResolution = 0;
    // Kept as well because writeBack sets a new count for a mapped bilevel page before the file is
    // written, and that write can still fail.
    std::uint32_t imageByteCount = 0;

    static PageSize of(const PageJob& page) {
        return {page.width, page.height, page.xResolution, page.yResolution, page.imageByteCount};
    }
    // Puts back the numbers only, so the image itself must still be, or be again, the one that
    // arrived.
    void restore(PageJob& page) const {
        page.width = width;
        page.height = height;
        page.xResolution = xResolution;
        page.yResolution = yResolution;
        page.imageByteCount = imageByteCount;
    }
};

void logLine(std::vector<std::string>& lines, const PageJob& page, const std::string& what) {
    lines.push_back("Page " + std::to_string(page.pageNumber) + " " + what);
}

// `pix` turned as `turn` says: by its quarter turns, then back by its skew.
PixPtr turnedPix(PixPtr pix, const PageCleanup::Turn& turn) {
    if (pix && turn.quarterTurns != 0) {
        pix.reset(pixRotateOrth(pix.get(), turn.quarterTurns));
    }
    if (pix && turn.skew.found) {
        // Bilevel pages are turned by sampling, so they stay bilevel; grey and colour ones
        // by three interpolated shears (as sharp as area mapping, a fraction of its time).
        // Either way the page keeps its size and the new corners are white.
        const float radians = kDegreesToRadians * turn.skew.degrees;
        pix.reset(pixGetDepth(pix.get()) == 1
                      ? pixRotate(pix.get(), radians, L_ROTATE_SAMPLING, L_BRING_IN_WHITE, 0, 0)
                      : rotateByShears(*pix, radians).release());
    }
    return pix;
}

void logTurn(std::vector<std::string>& lines, const PageJob& page, const PageCleanup::Turn& turn) {
    char line[160];
    if (turn.quarterTurns != 0) {
        std::snprintf(line, sizeof line, "turned upright by %d degrees", turn.quarterTurns * 90);
        logLine(lines, page, line);
    }
    if (turn.skew.found) {
        std::snprintf(line, sizeof line, "straightened by %.2f degrees",
                      static_cast<double>(turn.skew.degrees));
        logLine(lines, page, line);
    }
}

} // namespace

// Finds the turn without touching the page. `ink` is taken over, since it may be turned on the
// way, and it is freed before the caller copies the page at its full depth.
PageCleanup::Turn PageCleanup::measureTurn(const PageJob& page, PixPtr ink,
                                           std::vector<std::string>& lines) const {
    Turn turn;
    if (options_.autoRotate) {
        const Orientation orientation = measureOrientation(*ink, dpiOf(page));
        // An uncertain orientation leaves the quarter turns at 0 but does not end the measuring:
        // the skew is still looked for on the ink as it stands.
        if (!orientation.sure) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "has no certain orientation (up %.1f, left %.1f): written as it came",
                          static_cast<double>(orientation.upConfidence),
                          static_cast<double>(orientation.leftConfidence));
            logLine(lines, page, line);
        } else if (orientation.quarterTurns != 0) {
            turn.quarterTurns = orientation.quarterTurns;
            // The skew has to be measured on upright text, so the ink is turned as the page will
            // be. If that fails, `ink` is null and the skew is skipped, while the quarter turns
            // found are kept.
            ink.reset(pixRotateOrth(ink.get(), turn.quarterTurns));
        }
    }
    if (options_.deskew && ink) {
        turn.skew = measureSkew(*ink);
    }
    return turn;
}

bool PageCleanup::clean(PageJob& page, std::vector<std::string>& lines) const {
    const auto log = [&](const PageJob& of, const std::string& what) { logLine(lines, of, what); };
    if (!page.imageData.ownsMemory()) {
        // Turning in the file needs the job for its folder and the environment for the mapping;
        // without both, the page is left as it is and the log says so.
        if (job_ != nullptr && environment_ != nullptr && job_->pageInMappedFile == 1) {
            return cleanMappedPage(page, lines);
        }
        log(page, "is in the temporary file: written as it came");
        return false;
    }
    PagePixels pixels;
    const std::span<const std::uint8_t> bytes =
        pageFileBytes(page).value_or(std::span<const std::uint8_t>());
    if (!readPagePixels(page, bytes, pixels)) {
        log(page, "cannot be read: written as it came");
        return false;
    }
    // Measured by its ink alone: the page is copied at its own depth only to be turned by
    // its pixels.
    PixPtr ink = inkOfRows(pixels.rows);
    if (!ink) {
        log(page, "has no room to be measured: written as it came");
        return false;
    }

    const Turn turn = measureTurn(page, std::move(ink), lines);
    const int quarterTurns = turn.quarterTurns;
    const Skew& skew = turn.skew;
    if (quarterTurns == 0 && !skew.found) {
        return false; // nothing to turn: the page stays as it came, byte for byte
    }
    // Limited to pages without a skew, since a PDF page can be shown turned only in steps of 90
    // degrees. Width, height and resolutions stay those of the unturned data here.
    if (!skew.found && page.format == OutputFormat::MPDF &&
        (page.compression == kCompressionJpeg || page.compression == kCompressionGroup4)) {
        // Its PDF page is shown turned, and the scanner's data goes in as it came. (A single
        // PDF file of a compressed page is the received bytes as they came, so it is turned.)
        page.pdfQuarterTurns = static_cast<std::uint8_t>(quarterTurns);
        char line[160];
        std::snprintf(line, sizeof line, "turned upright by %d degrees in its PDF page",
                      quarterTurns * 90);
        log(page, line);
        return true;
    }

    // One or three quarter turns exchange the sides, so 2480 x 3508 becomes 3508 x 2480; a half
    // turn keeps them.
    const bool swapSides = quarterTurns % 2 == 1;
    // Taken before the first change to the page, so that restore also undoes the swap of the
    // resolutions below.
    const PageSize arrived = PageSize::of(page);
    if (swapSides) {
        std::swap(page.xResolution, page.yResolution);
    }
    bool done = false;
    if (page.compression == kCompressionJpeg && !skew.found) {
        done = turnJpegLosslessly(page, quarterTurns);
        // The lossless turn replaces only the stream, so the sides are swapped here; writeBack
        // sets them itself from the turned pixels.
        if (done && swapSides) {
            std::swap(page.width, page.height);
        }
    }
    if (!done) {
        // Read before writeBack, which replaces the buffer that `bytes` points into. After a
        // failed lossless turn that buffer is still the one that arrived.
        const int subsampling =
            page.compression == kCompressionJpeg
                ? jpegSubsampling(bytes, pixels.rows.format == PixelFormat::Grey8)
                : 0;
        const PixPtr pix = turnedPix(pixOfRows(pixels.rows), turn);
        const PixelFormat format = pixels.rows.format;
        (void)pixels.decoded.release(); // its pixels are in `pix` now
        done = pix && writeBack(page, *pix, format, subsampling);
    }
    if (!done) {
        log(page, "could not be turned: written as it came");
        // The image needs no undoing, because neither way of turning replaces it unless it
        // succeeds.
        arrived.restore(page);
        return false;
    }
    logTurn(lines, page, turn);
    return true;
}

// Turns an uncompressed page inside its file: a bilevel page through memory and a rewrite of the
// file, a grey or colour page directly in the mapped view. Either way the file ends up with a new
// header in front of the turned rows.
bool PageCleanup::cleanMappedPage(PageJob& page, std::vector<std::string>& lines) const {
    const std::string path = tempFilePath(job_->outputFolder);
    CMemMapFile file(*environment_);
    std::uint8_t* view =
        file.open(path, 0, 0, 0, 0) != 0 ? file.lock(CMemMapFile::kInfinite) : nullptr;
    PagePixels pixels;
    // The null test has to come first, since a view exists only once the file is open and locked.
    // Compressed pages are refused because the steps below work on plain rows.
    if (view == nullptr || page.compression != kCompressionNone ||
        !readPagePixels(page, std::span<const std::uint8_t>(view, file.viewLength()), pixels)) {
        logLine(lines, page, "cannot be read: written as it came");
        return false;
    }
    PixPtr ink = inkOfRows(pixels.rows);
    if (!ink) {
        logLine(lines, page, "has no room to be measured: written as it came");
        return false;
    }
    const Turn turn = measureTurn(page, std::move(ink), lines);
    if (turn.quarterTurns == 0 && !turn.skew.found) {
        return false; // the file stays as it came, byte for byte
    }

    const bool swapSides = turn.quarterTurns % 2 == 1;
    const PageSize arrived = PageSize::of(page);
    // The arrived sides are kept apart because the turn still needs them after `page` has been
    // changed.
    const std::int32_t width = page.width;
    const std::int32_t height = page.height;
    const std::int32_t turnedWidth = swapSides ? height : width;
    const std::int32_t turnedHeight = swapSides ? width : height;
    const std::size_t header = pageHeaderSize(page.bitsPerPixel);
    bool done = false;
    if (page.bitsPerPixel == 1) {
        // A bilevel page is an eighth of a grey one: turned in memory as any other, then
        // written over the file's contents, which are kept until that write is over.
        PageBuffer original;
        // The copy takes in the whole view, header included, as rewriteFileInPlace needs it to put
        // the file back. Without room for it, nothing is turned.
        const bool kept = original.allocateUnfilled(file.viewLength());
        if (kept) {
            std::memcpy(original.data(), view, original.size());
        }
        PixPtr pix = kept ? turnedPix(pixOfRows(pixels.rows), turn) : nullptr;
        // The file is closed before it is rewritten by its path, and `view` is invalid from here
        // on; the pixels needed are already in `pix`.
        file.close();
        if (swapSides) {
            std::swap(page.xResolution, page.yResolution);
        }
        // writeBack builds the new header and rows in page.imageData, and the file is written from
        // there. The resolutions were swapped above because that header carries them.
        done = pix && writeBack(page, *pix, PixelFormat::Bilevel, 0) &&
               rewriteFileInPlace(path, std::span(page.imageData.data(), page.imageData.size()),
                                  std::span(original.data(), original.size()));
        page.imageData.release(); // the conversion reads the page from the file
    } else {
        // Grey and colour rows are turned where they lie: by their quarter turns into a
        // scratch file and back, then by their skew through two more.
        const int channels = page.bitsPerPixel / 8;
        // Rows follow each other without padding, so a colour page of 2480 x 3508 takes 2480 * 3 *
        // 3508 = 26,099,520 bytes. The turned page takes just as many, which lets it be copied
        // back into the same place.
        const std::size_t rowsBytes = static_cast<std::size_t>(width) * channels * height;
        const float radians = kDegreesToRadians * turn.skew.degrees;
        const ShearScratch sheared = shearScratchFor(turnedWidth, turnedHeight, channels, radians);
        ScratchMap quarter;
        ScratchMap first;
        ScratchMap second;
        // All the scratch files the turn needs are made before the first pixel changes, so a lack
        // of room leaves the file as it came. Those for a step that is not asked for are not made.
        const bool room =
            (turn.quarterTurns == 0 || quarter.make(job_->outputFolder, rowsBytes)) &&
            (!turn.skew.found || (first.make(job_->outputFolder, sheared.firstBytes) &&
                                  second.make(job_->outputFolder, sheared.secondBytes)));
        if (room) {
            std::uint8_t* rows = view + header;
            if (turn.quarterTurns != 0) {
                // A quarter turn cannot overwrite its own source, so it goes to the scratch file
                // first. 3508 grey rows of 2480 bytes come back as 2480 rows of 3508, and the
                // stride changes with them.
                turnRowsByQuarters(rows, static_cast<std::size_t>(width) * channels, width, height,
                                   channels, turn.quarterTurns, quarter.data(),
                                   static_cast<std::size_t>(turnedWidth) * channels);
                std::memcpy(rows, quarter.data(), rowsBytes);
            }
            const std::size_t stride = static_cast<std::size_t>(turnedWidth) * channels;
            if (turn.skew.found) {
                // Source and destination are the same rows, with the stages between held in the
                // two scratch maps. Sides and stride are those after the quarter turns.
                rotateRowsByShears(rows, stride, rows, stride, turnedWidth, turnedHeight, channels,
                                   radians, first.data(), second.data());
            }
            page.width = turnedWidth;
            page.height = turnedHeight;
            if (swapSides) {
                std::swap(page.xResolution, page.yResolution);
            }
            // Written last, from the fields just updated, over the old header at the start of the
            // view; the rows behind it keep their offset because the bits per pixel have not
            // changed.
            buildUncompressedHeader(page, std::span<std::uint8_t>(view, file.viewLength()));
            done = true;
        }
        file.close();
    }
    if (!done) {
        logLine(lines, page,
                page.bitsPerPixel == 1
                    ? "could not be turned: written as it came"
                    : "could not be turned (no room for its scratch files): written as it came");
        // Needed above all for a bilevel page, whose sides, resolutions and byte count may already
        // be the new ones when the write to the file fails.
        arrived.restore(page);
        return false;
    }
    logTurn(lines, page, turn);
    return true;
}

// Called by convertPage and cleanPage, not by the workers, which only collect their lines in the
// task. With the log turned off the lines are dropped.
void PageCleanup::writeLog(const std::vector<std::string>& lines) const {
    if (log_.enabled()) {
        for (const std::string& line : lines) {
            log_.write(std::string(DiagLog::kConversionLog), line);
        }
    }
}

} // namespace quillet
