#include "acquisition/TransferLoop.h"

#include "acquisition/FreeSpace.h"
#include "acquisition/OutputNames.h"
#include "acquisition/ScanView.h"
#include "acquisition/TwainSession.h"
#include "config/DiagLog.h"
#include "config/LanguageTable.h"
#include "pagestore/TempTiffFile.h"
#include "pipeline/ConversionWorker.h"
#include "pipeline/codecs/Image.h"
#include "pipeline/codecs/Thumbnail.h"
#include "pipeline/codecs/TiffCodec.h"
#include "platform/FileSystem.h"
#include "records/PageHeader.h"
#include "records/ScanJobState.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <vector>

namespace quillet {

namespace {

// Pages above this resolution go through the mapped temporary file when uncompressed.
constexpr std::int32_t kMappedResolution = 499;
// Widths and heights (three times them for 24-bit pages) above this are refused.
constexpr std::int64_t kLargestSide = 65535;

// The most a compressed page may take in its buffer: G4 codes of a page of noise take about
// three times its bits, and the page's byte count must fit the 32-bit record.
std::size_t maxCompressedBytes(std::uint64_t dataBytes, std::size_t headerBytes) {
    const std::uint64_t bound = std::max<std::uint64_t>(dataBytes * 8, 1u << 20) + headerBytes;
    return static_cast<std::size_t>(std::min<std::uint64_t>(bound, 0xffffffffu));
}

// Image bytes of an uncompressed page, without the header.
std::uint64_t imageBytes(std::uint8_t bitsPerPixel, std::int32_t width, std::int32_t height) {
    const auto w = static_cast<std::uint64_t>(width);
    const auto h = static_cast<std::uint64_t>(height);
    switch (bitsPerPixel) {
    case 1:
        return (w + 7) / 8 * h;
    case 8:
        return w * h;
    default:
        return w * h * 3;
    }
}

bool tooLarge(std::uint8_t bitsPerPixel, std::int32_t width, std::int32_t height) {
    const std::int64_t factor = bitsPerPixel == 24 ? 3 : 1;
    if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24) {
        return false;
    }
    return factor * width > kLargestSide || factor * height > kLargestSide;
}

// The pages the buffer layouts are made for: 1, 8 or 24 bits, uncompressed, CCITT Group 4 for
// 1 bit, JPEG for 8 and 24 bits. Anything else has no layout its conversion could read.
bool canTake(std::uint8_t bitsPerPixel, std::uint8_t compression, std::int32_t width,
             std::int32_t height) {
    if (width < 1 || height < 1) {
        return false;
    }
    switch (compression) {
    case TWCP_NONE:
        return bitsPerPixel == 1 || bitsPerPixel == 8 || bitsPerPixel == 24;
    case TWCP_GROUP4:
        return bitsPerPixel == 1;
    case TWCP_JPEG:
        return bitsPerPixel == 8 || bitsPerPixel == 24;
    default:
        return false;
    }
}

enum class TempFile { Made, NoRoom, Failed };

// Makes "~tmp.tif" anew with `length` zero bytes: the file held by `hold` (TempFileLock, never
// one reached through a link) loses whatever it had and gets the page's length. The page's
// blocks are reserved on the disk before a strip lands in the mapped view: a sparse file would
// let a full disk kill the program with SIGBUS at the first write into a hole. A file that
// cannot be had whole is removed again, errno saying why; the hold stays with the caller.
TempFile makeTempFile(const std::string& path, const TempFileLock& hold, std::uint64_t length) {
    const int fd = hold.fd();
    if (::ftruncate(fd, 0) != 0) {
        const int why = errno;
        ::unlink(path.c_str());
        errno = why;
        return TempFile::Failed;
    }
    int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(length));
    if (reserved == EOPNOTSUPP || reserved == EINVAL) {
        // A file system without reservations: the length at least, as before.
        reserved = ::ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
    }
    if (reserved == 0) {
        return TempFile::Made;
    }
    ::unlink(path.c_str());
    errno = reserved;
    return reserved == ENOSPC || reserved == EDQUOT || reserved == EFBIG ? TempFile::NoRoom
                                                                         : TempFile::Failed;
}

// The grey square a thumbnail starts as; also the thumbnail of a page that cannot be decoded.
ImageFrame greyThumbnail() {
    ImageFrame thumbnail;
    if (thumbnail.allocate(kThumbnailSize, kThumbnailSize, PixelFormat::Argb32) ==
        ImageStatus::Ok) {
        for (std::int32_t y = 0; y < kThumbnailSize; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(thumbnail.row(y));
            std::fill(row, row + kThumbnailSize, kThumbnailBackground);
        }
    }
    return thumbnail;
}

} // namespace

TransferLoop::TransferLoop(ScanJobState& job, const DiagLog& log, const LanguageTable& texts,
                           ScanView& view, ConversionWorker& worker, const FreeSpace& freeSpace,
                           const Environment& environment)
    : job_(job), log_(log), texts_(texts), view_(view), worker_(worker), freeSpace_(freeSpace),
      sharedPageFile_(environment) {}

void TransferLoop::attachTo(CTwainSession& session) {
    session.setPageTransfer(
        [this](CTwainSession& s, const TW_IMAGEINFO& info) { return transferPages(s, info); });
    session.setPageLoss([this](const std::string& reason) { uncountedPageLost(reason); });
    session.setBatchEnd([this] { endBatch(); });
}

void TransferLoop::endBatch() {
    reportLostPages();
    uncountedLosses_ = 0;
    // A document claimed for pages that never came (they all failed, or went on in the
    // document before) leaves no empty file behind.
    for (const std::string& document : claimedDocuments_) {
        struct stat st {};
        if (::lstat(document.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
            ::unlink(document.c_str());
        }
    }
    claimedDocuments_.clear();
    std::lock_guard hold(claimsLock_);
    batchClaims_.clear();
}

void TransferLoop::giveBackEmptyClaims() {
    std::lock_guard hold(claimsLock_);
    for (const Claim& claim : batchClaims_) {
        struct stat st {};
        if (::lstat(claim.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_size == 0 || claim.kind == Claim::Kind::AnySize) && st.st_dev == claim.device &&
            st.st_ino == claim.inode) {
            ::unlink(claim.path.c_str());
        }
    }
    batchClaims_.clear();
}

void TransferLoop::noteClaim(const std::string& path, Claim::Kind kind) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        std::lock_guard hold(claimsLock_);
        batchClaims_.push_back({path, st.st_dev, st.st_ino, kind});
    }
}

void TransferLoop::forgetClaim(const std::string& path) {
    std::lock_guard hold(claimsLock_);
    std::erase_if(batchClaims_, [&](const Claim& claim) { return claim.path == path; });
}

void TransferLoop::reportLostPages() {
    std::vector<ScanJobState::LostPage> lost;
    std::vector<ScanJobState::MovedPage> moved;
    std::vector<ScanJobState::TurnedPage> turned;
    {
        std::lock_guard lock(job_.queueLock);
        lost.swap(job_.lostPages);
        moved.swap(job_.movedPages);
        turned.swap(job_.turnedPages);
    }
    // A page that went into another document than its record named: the record follows it, so
    // the list's label and the information line name the document and page that hold it.
    bool renamed = false;
    const auto recordOf = [this](const std::string& fileName) {
        return std::find_if(job_.pageRecords.rbegin(), job_.pageRecords.rend(),
                            [&](const PageRecord& r) { return r.fileName == fileName; });
    };
    for (const ScanJobState::MovedPage& page : moved) {
        const auto record = recordOf(page.fileName);
        if (record != job_.pageRecords.rend()) {
            record->documentPath = page.documentPath;
            record->pageNumber = page.pageNumber;
            renamed = true;
        }
    }
    if (renamed) {
        view_.recordsRenamed();
    }
    // A page the clean-up turned: its record takes the size (and the image byte count, which a
    // quarter turn changes for bilevel rows) of the page as written, and the
    // list its new thumbnail.
    for (const ScanJobState::TurnedPage& page : turned) {
        const auto record = recordOf(page.fileName);
        if (record != job_.pageRecords.rend()) {
            record->width = page.width;
            record->height = page.height;
            record->xResolution = page.xResolution;
            record->yResolution = page.yResolution;
            record->imageByteCount = page.imageByteCount;
            view_.pageTurned(static_cast<std::size_t>(job_.pageRecords.rend() - record) - 1,
                             page.thumbnail);
        }
    }
    for (const ScanJobState::LostPage& page : lost) {
        // The conversion knows a page by its pageCounter, the report names its batch place.
        const auto counted = static_cast<std::size_t>(page.pageNumber) - 1;
        view_.pageNotSaved(page.pageNumber >= 1 && counted < placesInBatch_.size()
                               ? placesInBatch_[counted]
                               : page.pageNumber,
                           page.reason);
    }
}

void TransferLoop::pageLost(std::int32_t placeInBatch, const std::string& reason) {
    scanLog("Page " + std::to_string(placeInBatch) + " was not saved: " + reason);
    view_.pageNotSaved(placeInBatch, reason);
}

void TransferLoop::countedPageLost(const std::string& reason) {
    pageLost(job_.pageCounter + uncountedLosses_, reason);
}

void TransferLoop::uncountedPageLost(const std::string& reason) {
    // The page got no number of its own: it comes after every page of the batch so far,
    // counted or not.
    ++uncountedLosses_;
    pageLost(job_.pageCounter + uncountedLosses_, reason);
}

// The page being received, from its image information to its end: it outlives the page's last
// MSG_ENDXFER and its conversion, so the hold of a mapped page's "~tmp.tif" does too.
struct TransferLoop::ReceivedPage {
    bool compressed = false;
    bool mapped = false;       // the page goes through the mapped "~tmp.tif"
    bool inMappedView = false; // its strips land in the mapped view, open until the last one
    std::uint64_t dataBytes = 0;
    std::size_t headerBytes = 0;
    std::size_t receivedTo = 0; // the end of the strips in the buffer, once they are in
    bool blank = false;         // the blank-page test left it out
    std::string tempFile;
    // Held from the making of "~tmp.tif" until this page has been converted out of it and the
    // file removed (the conversion of a mapped page runs within queuePage), and let go on every
    // way out of this page.
    TempFileLock tempFileHold;
    // A block of our own is zeroed part by part, each part just before the source is handed
    // it, and what no strip reached once the page is in; in the end it holds what a
    // zero-filled block would. (The mapped file is zero-filled already.)
    bool zeroAsFilled = false;
    std::size_t zeroedTo = 0;

    void zeroUpTo(PageBuffer& buffer, std::size_t end) {
        if (zeroAsFilled && end > zeroedTo) {
            buffer.zero(zeroedTo, end - zeroedTo);
            zeroedTo = end;
        }
    }
};

int TransferLoop::transferPages(CTwainSession& session, const TW_IMAGEINFO& firstInfo) {
    memoryTransfer_ = TW_IMAGEMEMXFER{};
    compressedTotal_ = 0;
    if (isMultiPage(job_.outputFormat)) {
        if (const std::string unnamed = nameNextDocument(); !unnamed.empty()) {
            // A folder where no document can be made at all ends the batch before its first
            // page: no page could go anywhere.
            view_.tellUser(unnamed, job_.appTitle);
            uncountedPageLost(unnamed);
            session.resetTransfers();
            return 0;
        }
        documentFirstPage_ = job_.pageCounter + 1;
    }

    session.lastResult =
        session.callSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &session.setupMemXfer);

    if (!freeSpace_.roomForPage(job_.outputFolder)) {
        return endCall(session, PageEnd::uncounted(texts_.text(TextId::IDC_031), TextId::IDC_031),
                       nullptr);
    }
    TW_IMAGEINFO info = firstInfo;
    for (;;) {
        if (const std::optional<int> answer = transferPage(session, info)) {
            return *answer;
        }
        view_.betweenPages();
        if (const std::optional<int> answer = stopBetweenPages(session)) {
            return *answer;
        }
    }
}

std::optional<int> TransferLoop::stopBetweenPages(CTwainSession& session) {
    if (!stopRequested_.load() || feederStopped_) {
        return std::nullopt;
    }
    // The last page's MSG_ENDXFER left pages pending: the source is in state 6.
    TW_PENDINGXFERS pending{};
    if (session.callSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, &pending) != 0) {
        scanLog("DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER: " + std::to_string(pending.Count));
        feederStopped_ = true;
        if (pending.Count != 0) {
            return std::nullopt; // sheets already fed still come
        }
    } else {
        scanLog("DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER: 0");
    }
    session.resetTransfers();
    scanLog("DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET");
    view_.refresh();
    return 0;
}

std::string TransferLoop::nameNextDocument() {
    // A document name an earlier scan or run left a file under is passed over. The name is
    // claimed (O_EXCL) while saving, so that a run beside this one in the same folder never
    // fills the same document.
    const std::string extension(suffixOf(job_.outputFormat));
    if (job_.saveToFile != 1) {
        job_.documentCounter = firstUnusedNumber(job_, job_.documentCounter + 1, extension);
        return {};
    }
    const NumberClaim claim = claimFirstUnusedNumber(job_, job_.documentCounter + 1, extension);
    job_.documentCounter = claim.number;
    if (claim.error != 0) {
        return nameClaimFailure(job_.outputFolder, claim.error);
    }
    if (claim.number != INT32_MAX) {
        claimedDocuments_.push_back(
            numberedFileName(job_.outputFolder, job_.filePrefix, claim.number, extension));
        noteClaim(claimedDocuments_.back());
    }
    return {};
}

std::optional<int> TransferLoop::transferPage(CTwainSession& session, TW_IMAGEINFO& info) {
    ReceivedPage received;
    const PageEnd end = takePage(session, info, received);
    const std::optional<int> answer = end.kind == PageEnd::Kind::Next
                                          ? std::nullopt
                                          : std::optional<int>(endCall(session, end, &received));
    if (received.mapped) {
        forgetClaim(received.tempFile); // converted out of it and removed by now, or let go
    }
    return answer;
}

TransferLoop::PageEnd TransferLoop::takePage(CTwainSession& session, TW_IMAGEINFO& info,
                                             ReceivedPage& received) {
    if (PageEnd started = startPage(session, info); started.kind != PageEnd::Kind::Next) {
        return started;
    }
    if (PageEnd made = makePageBuffer(received); made.kind != PageEnd::Kind::Next) {
        return made;
    }
    claimedPage_.clear();
    if (std::string unnamed = nameCurrentPage(); !unnamed.empty()) {
        return PageEnd::lostAndTold(std::move(unnamed));
    }
    TW_PENDINGXFERS pending{};
    if (PageEnd strips = receiveStrips(session, received, pending);
        strips.kind != PageEnd::Kind::Next) {
        return strips;
    }
    if (const std::string missing = missingPart(received); !missing.empty()) {
        // Written out, the rows that never came would look like part of the page.
        giveUpReceivedPage(received, missing);
    } else if (received.blank && blankPages_ == BlankPages::LeaveOut) {
        leaveOutBlankPage(received);
    } else {
        if (received.blank) {
            markBlankPage();
        }
        handOverPage(received);
    }

    if (pending.Count == 0) {
        return PageEnd::batchOver();
    }
    if (!freeSpace_.roomForPage(job_.outputFolder)) {
        return PageEnd::uncounted(texts_.text(TextId::IDC_031), TextId::IDC_031);
    }
    return PageEnd::next();
}

TransferLoop::PageEnd TransferLoop::startPage(CTwainSession& session, TW_IMAGEINFO& info) {
    if (!session.getImageInfo(info)) {
        return PageEnd::uncounted("the image information could not be read");
    }
    ++job_.pageCounter;
    if (job_.pageCounter == 1) {
        placesInBatch_.clear();
    }
    placesInBatch_.push_back(job_.pageCounter + uncountedLosses_);

    PageJob& page = job_.currentJob;
    PageRecord& record = job_.currentPage;
    page.imageData.release();
    page = PageJob{};
    record = PageRecord{};
    page.compression = record.compression = static_cast<std::uint8_t>(info.Compression & 0xFF);
    page.bitsPerPixel = record.bitsPerPixel = static_cast<std::uint8_t>(info.BitsPerPixel & 0xFF);
    page.height = record.height = info.ImageLength;
    page.width = record.width = info.ImageWidth;
    page.xResolution = record.xResolution = info.XResolution.Whole;
    page.yResolution = record.yResolution = info.YResolution.Whole;
    page.format = record.format = job_.outputFormat;
    page.pageNumber = record.pageNumber = job_.pageCounter;
    if (isMultiPage(job_.outputFormat)) {
        // The record tells where its page is: the page's place in the document this call
        // fills, which begins again after a failed page.
        record.pageNumber = job_.pageCounter - documentFirstPage_ + 1;
    }

    if (tooLarge(page.bitsPerPixel, page.width, page.height)) {
        return PageEnd::lost(texts_.text(TextId::IDC_030), TextId::IDC_030);
    }
    if (!canTake(page.bitsPerPixel, page.compression, page.width, page.height)) {
        return PageEnd::lost("a page of " + std::to_string(page.bitsPerPixel) +
                             " bits per pixel with compression " +
                             std::to_string(page.compression) + " cannot be taken");
    }
    return PageEnd::next();
}

TransferLoop::PageEnd TransferLoop::makePageBuffer(ReceivedPage& received) {
    PageJob& page = job_.currentJob;
    worker_.waitForQueueRoom();

    // The conversion of a worker's page may read the flag while this page is received, so it is
    // written only when it changes: it is 1 only after a mapped page, which was converted on
    // this thread with no worker left running.
    if (job_.pageInMappedFile != 0) {
        job_.pageInMappedFile = 0;
    }
    received.compressed = page.compression != TWCP_NONE;
    received.mapped = job_.osFamily != 1 && page.xResolution > kMappedResolution &&
                      !received.compressed && job_.saveToFile != 0;

    received.dataBytes = imageBytes(page.bitsPerPixel, page.width, page.height);
    received.headerBytes = page.compression == TWCP_NONE
                               ? pageHeaderSize(page.bitsPerPixel)
                               : (page.compression == TWCP_GROUP4 ? kPageHeaderSize : 0);
    const std::uint64_t bufferBytes = received.dataBytes + received.headerBytes;
    page.imageByteCount = job_.currentPage.imageByteCount =
        static_cast<std::uint32_t>(received.dataBytes);

    received.tempFile = tempFilePath(job_.outputFolder);
    if (received.mapped) {
        worker_.waitForPreviousWorker();
        // Another run into this folder may have its page there: wait for it to finish.
        const TempFile made =
            received.tempFileHold.acquire(received.tempFile)
                ? makeTempFile(received.tempFile, received.tempFileHold, bufferBytes)
                : TempFile::Failed;
        if (made == TempFile::NoRoom) {
            return PageEnd::lost(texts_.text(TextId::IDC_031), TextId::IDC_031);
        }
        if (made == TempFile::Failed) {
            // Given up like a page without a buffer, so the pages behind it are still offered
            // (and reported, should their file fail too) instead of ending the batch unsaid.
            return PageEnd::lostAndTold("the temporary file " + received.tempFile +
                                        " could not be made: " + std::strerror(errno));
        }
        // Until the page is converted out of it, the file holds a part of the page at most.
        noteClaim(received.tempFile, Claim::Kind::AnySize);
        std::uint8_t* view = nullptr;
        if (sharedPageFile_.open(received.tempFile, 0, 0, 0, 0)) {
            view = sharedPageFile_.lock(CMemMapFile::kInfinite);
        }
        if (view == nullptr) {
            sharedPageFile_.close();
            ::unlink(received.tempFile.c_str());
            return PageEnd::lost(texts_.text(TextId::IDC_030), TextId::IDC_030);
        }
        job_.pageInMappedFile = 1;
        received.inMappedView = true;
        page.imageData.viewOf(view, static_cast<std::size_t>(bufferBytes));
    } else if (!page.imageData.allocateUnfilled(static_cast<std::size_t>(bufferBytes))) {
        return PageEnd::lost(texts_.text(TextId::IDC_030), TextId::IDC_030);
    }
    received.zeroAsFilled = page.imageData.ownsMemory();
    received.zeroUpTo(page.imageData, received.headerBytes);

    const std::span<std::uint8_t> buffer(page.imageData.data(), page.imageData.size());
    if (page.compression == TWCP_NONE) {
        buildUncompressedHeader(page, buffer);
    } else if (page.compression == TWCP_GROUP4) {
        buildGroup4Header(page, buffer);
    }
    return PageEnd::next();
}

TransferLoop::PageEnd TransferLoop::receiveStrips(CTwainSession& session, ReceivedPage& received,
                                                  TW_PENDINGXFERS& pending) {
    PageJob& page = job_.currentJob;
    // The strip size of the earlier query sizes the transfer block and Memory.Length.
    std::uint32_t stripBytes = session.setupMemXfer.Preferred;
    TW_SETUPMEMXFER perPage{};
    if (!session.callSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &perPage)) {
        return PageEnd::lost("DAT_SETUPMEMXFER failed");
    }
    scanLog("DG_CONTROL, DAT_SETUPMEMXFER: 1");
    session.setupMemXfer = perPage;
    if (stripBytes == 0) {
        stripBytes = perPage.Preferred;
    }

    std::vector<std::uint8_t> transferBlock;
    if (received.compressed) {
        try {
            transferBlock.resize(stripBytes);
        } catch (const std::bad_alloc&) {
            return PageEnd::lost(texts_.text(TextId::IDC_030), TextId::IDC_030);
        }
    }

    std::span<std::uint8_t> buffer(page.imageData.data(), page.imageData.size());
    std::size_t writePosition = received.headerBytes;
    compressedTotal_ = 0;
    memoryTransfer_.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    for (;;) {
        if (received.compressed) {
            memoryTransfer_.Memory.Length = stripBytes;
            memoryTransfer_.Memory.TheMem = transferBlock.data();
        } else {
            // The source is never offered more room than the page has left.
            memoryTransfer_.Memory.Length = static_cast<TW_UINT32>(
                std::min<std::size_t>(stripBytes, buffer.size() - writePosition));
            memoryTransfer_.Memory.TheMem = buffer.data() + writePosition;
            received.zeroUpTo(page.imageData, writePosition + memoryTransfer_.Memory.Length);
        }
        memoryTransfer_.BytesWritten = 0;
        session.lastResult =
            session.callSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &memoryTransfer_);
        const TW_UINT16 returnCode = session.lastReturnCode();
        if (log_.enabled()) {
            if (session.lastResult != 1) {
                scanLog("DG_IMAGE, DAT_IMAGEMEMXFER: " + std::to_string(session.lastResult));
            }
            if (returnCode != TWRC_SUCCESS) {
                scanLog("Return Code: " + std::to_string(returnCode));
            }
        }
        const std::uint32_t written = memoryTransfer_.BytesWritten;
        if (returnCode == TWRC_CANCEL) {
            return PageEnd::lost("the source cancelled the page");
        }
        if (returnCode == TWRC_FAILURE) {
            return PageEnd::lost("the source failed (condition code " +
                                 std::to_string(session.status().ConditionCode) + ")");
        }
        if (written == 0) {
            return PageEnd::lost("the source sent an empty strip");
        }
        if (PageEnd stored = checkStrip(received, buffer, writePosition);
            stored.kind != PageEnd::Kind::Next) {
            return stored;
        }
        if (received.compressed) {
            std::memcpy(buffer.data() + writePosition, transferBlock.data(), written);
            compressedTotal_ += written;
        }
        writePosition += written;
        if (session.lastResult != 1) {
            break;
        }
    }
    session.endTransfer(pending);
    received.receivedTo = writePosition;
    if (page.compression == TWCP_GROUP4) {
        setGroup4ByteCount(buffer, compressedTotal_); // the header now tells where the codes end
    }
    received.zeroedTo = std::max(received.zeroedTo, writePosition); // the strips' bytes
    received.zeroUpTo(page.imageData, page.imageData.size());
    received.blank = isBlankPage(buffer, received.headerBytes); // a mapped page still in view
    if (received.inMappedView) {
        sharedPageFile_.close();
        page.imageData.release(); // the view is gone; the page is in the file now
        received.inMappedView = false;
    }
    return PageEnd::next();
}

TransferLoop::PageEnd TransferLoop::checkStrip(const ReceivedPage& received,
                                               std::span<std::uint8_t>& buffer,
                                               std::size_t writePosition) {
    const std::uint32_t written = memoryTransfer_.BytesWritten;
    const std::size_t compressedRoom = maxCompressedBytes(received.dataBytes, received.headerBytes);
    // Compressed data may come out longer than the page's uncompressed size (G4 of a
    // halftone or of noise): the buffer grows for it, up to a bound no honest coder reaches.
    if (received.compressed && written <= memoryTransfer_.Memory.Length &&
        written > buffer.size() - writePosition && writePosition + written <= compressedRoom) {
        const std::size_t wanted =
            std::min(std::max(buffer.size() * 2, writePosition + written), compressedRoom);
        PageBuffer& imageData = job_.currentJob.imageData;
        if (!imageData.grow(wanted)) {
            return PageEnd::lost(texts_.text(TextId::IDC_030), TextId::IDC_030);
        }
        buffer = std::span<std::uint8_t>(imageData.data(), imageData.size());
    }
    // A strip that claims more than it was given, or more than the page has room for, is
    // not stored: the page is given up instead.
    if (written > memoryTransfer_.Memory.Length || written > buffer.size() - writePosition) {
        return PageEnd::lost("a strip claimed more bytes than the page has room for");
    }
    return PageEnd::next();
}

void TransferLoop::handOverPage(ReceivedPage& received) {
    PageJob& page = job_.currentJob;
    PageRecord& record = job_.currentPage;
    if (job_.saveToFile == 1) {
        recordCurrentPage();
    }
    if (received.compressed) {
        page.imageByteCount = record.imageByteCount = compressedTotal_;
    }

    if (job_.saveToFile == 0) {
        view_.showPreview(page);
        page.imageData.release();
    } else if (!worker_.queuePage(std::move(page))) {
        giveUpReceivedPage(received, texts_.text(TextId::IDC_030));
    }
    claimedPage_.clear(); // the conversion writes onto the claim now
    compressedTotal_ = 0;
    reportLostPages();
}

std::string TransferLoop::missingPart(const ReceivedPage& received) const {
    const PageJob& page = job_.currentJob;
    const auto rowsSent = [&page](std::uint64_t rows) {
        return "the source sent " + std::to_string(rows) + " of its " +
               std::to_string(page.height) + " rows";
    };
    if (!received.compressed) {
        const std::uint64_t bytes = received.receivedTo - received.headerBytes;
        if (bytes == received.dataBytes) {
            return {};
        }
        return rowsSent(bytes / imageBytes(page.bitsPerPixel, page.width, 1));
    }
    if (page.compression == TWCP_GROUP4) {
        // T.6 data states no length and need not end with EOFB: only decoding it tells
        // whether every row came. The page's TIFF header is in front of its codes.
        const std::uint32_t rows = decodableRows(
            std::span<const std::uint8_t>(page.imageData.data(), received.receivedTo));
        if (rows < static_cast<std::uint32_t>(page.height)) {
            return rowsSent(rows);
        }
    }
    if (page.compression == TWCP_JPEG) {
        // A JPEG stream ends with its EOI marker; the source may pad the last strip with zeros.
        std::size_t end = received.receivedTo;
        while (end > 0 && page.imageData.data()[end - 1] == 0) {
            --end;
        }
        const std::uint8_t* data = page.imageData.data();
        if (end < 2 || data[end - 2] != 0xFF || data[end - 1] != 0xD9) {
            return "the source ended its JPEG data before the last row";
        }
    }
    return {};
}

void TransferLoop::giveUpReceivedPage(ReceivedPage& received, const std::string& reason) {
    countedPageLost(reason);
    discardPage(received);
    if (received.mapped) {
        received.tempFileHold.removeFile(received.tempFile); // no conversion took it out
    }
}

int TransferLoop::endCall(CTwainSession& session, const PageEnd& end, ReceivedPage* received) {
    if (end.kind == PageEnd::Kind::BatchOver) {
        view_.refresh();
    } else if (end.kind == PageEnd::Kind::Lost) {
        if (end.message) {
            tell(*end.message);
        } else if (end.toldAsReason) {
            view_.tellUser(end.reason, job_.appTitle);
        }
        if (end.counted) {
            countedPageLost(end.reason);
        } else {
            uncountedPageLost(end.reason);
        }
        if (received != nullptr) {
            discardPage(*received);
        }
    }
    return session.endTransfer();
}

void TransferLoop::discardPage(ReceivedPage& received) {
    releaseClaimedPage();
    job_.currentJob.imageData.release();
    if (received.inMappedView) {
        sharedPageFile_.close();
        ::unlink(received.tempFile.c_str());
        job_.pageInMappedFile = 0;
        received.inMappedView = false;
    }
    compressedTotal_ = 0;
}

NumberClaim TransferLoop::numberFor(std::int32_t sequence, const std::string& extension,
                                    bool ownFile) {
    // Only a page that becomes a file of its own claims its name, and only while saving: a
    // page of a multi-page document is named, never written under that name.
    if (!ownFile || job_.saveToFile != 1) {
        // The document this batch claimed is no earlier file: it does not move the name on.
        std::int32_t number = sequence;
        for (;; ++number) {
            const std::string name =
                numberedFileName(job_.outputFolder, job_.filePrefix, number, extension);
            if (number == INT32_MAX || !nameIsTaken(job_, name) ||
                std::find(claimedDocuments_.begin(), claimedDocuments_.end(), name) !=
                    claimedDocuments_.end()) {
                return {number, 0};
            }
        }
    }
    const NumberClaim claim = claimFirstUnusedNumber(job_, sequence, extension);
    if (claim.error == 0) {
        claimedPage_ =
            numberedFileName(job_.outputFolder, job_.filePrefix, claim.number, extension);
        if (claim.number != INT32_MAX) { // the last number is answered unclaimed
            noteClaim(claimedPage_);
        }
    }
    return claim;
}

void TransferLoop::releaseClaimedPage() {
    if (!claimedPage_.empty()) {
        forgetClaim(claimedPage_);
        ::unlink(claimedPage_.c_str());
        claimedPage_.clear();
    }
}

std::string TransferLoop::nameCurrentPage() {
    PageJob& page = job_.currentJob;
    const bool multiPage = isMultiPage(job_.outputFormat);
    const std::string formatExtension(suffixOf(job_.outputFormat));
    const std::string documentExtension = job_.outputFormat == OutputFormat::MTIFF ? "tif" : "pdf";
    const std::string& folder = job_.outputFolder;
    const std::string& prefix = job_.filePrefix;
    const auto sequence = static_cast<std::int32_t>(job_.pageRecords.size()) + 1;

    if (page.compression == TWCP_NONE) {
        if (multiPage) {
            page.outputPath = documentPageName(folder, prefix, job_.documentCounter,
                                               job_.pageCounter, formatExtension);
            page.documentPath =
                numberedFileName(folder, prefix, job_.documentCounter, formatExtension);
        } else {
            const NumberClaim own = numberFor(sequence, formatExtension, true);
            if (own.error != 0) {
                return nameClaimFailure(folder, own.error);
            }
            page.outputPath = numberedFileName(folder, prefix, own.number, formatExtension);
            page.documentPath.clear();
        }
    } else {
        const std::string extension = page.compression == TWCP_GROUP4 ? "tif" : "jpg";
        const NumberClaim own = numberFor(sequence, extension, !multiPage);
        if (own.error != 0) {
            return nameClaimFailure(folder, own.error);
        }
        page.outputPath = numberedFileName(folder, prefix, own.number, extension);
        page.documentPath =
            multiPage ? numberedFileName(folder, prefix, job_.documentCounter, documentExtension)
                      : std::string();
    }
    job_.currentPage.fileName = page.outputPath;
    job_.currentPage.documentPath = page.documentPath;
    return {};
}

void TransferLoop::recordCurrentPage() {
    if (job_.thumbnailView != 1) {
        job_.pageRecords.push_back(job_.currentPage);
        job_.unlistedRecords = 1;
        return;
    }
    const PageJob& page = job_.currentJob;
    ImageFrame thumbnail;
    ImageStatus made = ImageStatus::InvalidParameter;
    if (!view_.showsThumbnails()) {
        made = ImageStatus::Ok; // nothing shows it: the page is not read for it
    } else if (job_.pageInMappedFile) {
        Image source;
        made = Image::fromFile(tempFilePath(job_.outputFolder), source);
        if (made == ImageStatus::Ok) {
            made = makeThumbnail(source.frame(), thumbnail);
        }
    } else {
        const std::size_t used =
            page.compression == TWCP_NONE
                ? page.imageData.size()
                : (page.compression == TWCP_GROUP4 ? kPageHeaderSize : 0) + compressedTotal_;
        // An uncompressed page is reduced where it lies in the buffer, without a decoded copy.
        made = makeThumbnailOfFile(std::span<const std::uint8_t>(page.imageData.data(), used),
                                   thumbnail);
    }
    if (made != ImageStatus::Ok) {
        thumbnail = greyThumbnail();
    }
    job_.thumbnailImages.push_back(std::move(thumbnail));
    job_.pageRecords.push_back(job_.currentPage);
    view_.thumbnailAdded();
}

bool TransferLoop::isBlankPage(std::span<const std::uint8_t> buffer, std::size_t headerBytes) {
    if (!blankPageTest_ || job_.saveToFile != 1) {
        return false;
    }
    const PageJob& page = job_.currentJob;
    std::size_t length = buffer.size();
    if (page.compression != TWCP_NONE) {
        length = std::min(buffer.size(), headerBytes + compressedTotal_);
    }
    return blankPageTest_(page, buffer.first(length));
}

void TransferLoop::leaveOutBlankPage(ReceivedPage& received) {
    discardPage(received); // the claim goes: the next page takes the number
    if (received.mapped) {
        received.tempFileHold.removeFile(received.tempFile); // no conversion took it out
        job_.pageInMappedFile = 0;
    }
    if (isMultiPage(job_.outputFormat)) {
        ++documentFirstPage_; // the document's places go on without a gap too
    }
    const std::int32_t place = job_.pageCounter + uncountedLosses_;
    const std::string text = "Page " + std::to_string(place) + " is blank: left out";
    scanLog(text);
    view_.pageLeftOut(place, text);
}

void TransferLoop::markBlankPage() {
    job_.currentJob.blank = true;
    job_.currentPage.blank = true;
    const std::int32_t place = job_.pageCounter + uncountedLosses_;
    scanLog("Page " + std::to_string(place) + " is blank: kept and marked");
}

void TransferLoop::tell(TextId text) const {
    view_.tellUser(texts_.text(text), job_.appTitle);
}

void TransferLoop::scanLog(const std::string& message) const {
    if (log_.enabled()) {
        log_.write(std::string(DiagLog::kScanLog), message);
    }
}

} // namespace quillet
