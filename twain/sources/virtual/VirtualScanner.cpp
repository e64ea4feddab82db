/*
 * Answers the TWAIN triplets of a simulated document scanner. handle() passes each triplet to
 * dispatch() through runTriplet, and dispatch() routes it by data group and type. The methods
 * guard their work with state_: 3 closed, 4 open, 5 enabled, 6 page ready, 7 transferring. Opening
 * loads the settings, capabilities and feeder; enabling starts a thread that announces the first
 * page and moves 5 to 6. Information and transfer calls then share the one page made by
 * readyPage(), until ending or resetting the transfer drops it. That thread and the triplets meet
 * through state_, inCall_, eventCancelled_ and eventMutex_.
 */
#include "twain/sources/virtual/VirtualScanner.h"

#include "twain/sources/virtual/PageFiles.h"

#include "twain/sources/common/CapabilityReply.h"
#include "twain/sources/common/NativeImage.h"
#include "twain/sources/common/SourceProtocol.h"
#include "twain/sources/common/TripletRunner.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <thread>

namespace quillet::virtualscanner {

namespace {

// Zero stands for no pacing and also keeps the division from a zero divisor. Whole milliseconds
// are used: 60 pages a minute gives 1000 ms, 7 gives 8571 ms.
std::chrono::steady_clock::duration sheetInterval(std::uint32_t pagesPerMinute) {
    if (pagesPerMinute == 0) {
        return std::chrono::steady_clock::duration::zero();
    }
    return std::chrono::milliseconds(60000 / pagesPerMinute);
}

} // namespace

VirtualScanner::VirtualScanner(std::string configurationPath)
    : configurationPath_(std::move(configurationPath)) {}

// The announcement thread uses this object's members, so it has to be cancelled before they are
// destroyed.
VirtualScanner::~VirtualScanner() {
    cancelAnnouncement();
}

TW_IDENTITY VirtualScanner::identityFrom(const ScannerSettings& settings) {
    return sources::sourceIdentity(settings.manufacturer, settings.productFamily,
                                   settings.productName, settings.version);
}

// The mutex, wake-up and inCall_ handed over here are the ones the announcement thread waits on,
// which is how it keeps its message out of a running triplet.
TW_UINT16 VirtualScanner::handle(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                 TW_MEMREF data) {
    return sources::runTriplet(callMutex_, eventMutex_, eventWake_, inCall_, condition_,
                               [&] { return dispatch(origin, dg, dat, msg, data); });
}

// Callers return this result directly, so the failure code and the condition that a later
// DAT_STATUS reports are set together.
TW_UINT16 VirtualScanner::fail(TW_UINT16 condition) {
    condition_ = condition;
    return TWRC_FAILURE;
}

TW_UINT16 VirtualScanner::dispatch(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                   TW_MEMREF data) {
    // Status is answered before condition_ is cleared below; otherwise the query would wipe out
    // the very failure it asks about.
    if (dg == DG_CONTROL && dat == DAT_STATUS) {
        return sources::answerStatus(msg, data, condition_);
    }
    condition_ = TWCC_SUCCESS;
    if (dg == DG_CONTROL) {
        switch (dat) {
        case DAT_IDENTITY:
            return identity(origin, msg, static_cast<TW_IDENTITY*>(data));
        case DAT_ENTRYPOINT:
            return entryPoint(msg, static_cast<TW_ENTRYPOINT*>(data));
        case DAT_CAPABILITY:
            return capability(msg, static_cast<TW_CAPABILITY*>(data));
        case DAT_USERINTERFACE:
            return userInterface(msg, static_cast<TW_USERINTERFACE*>(data));
        case DAT_SETUPMEMXFER:
            return setupMemXfer(msg, static_cast<TW_SETUPMEMXFER*>(data));
        case DAT_PENDINGXFERS:
            return pendingXfers(msg, static_cast<TW_PENDINGXFERS*>(data));
        case DAT_XFERGROUP:
            return sources::answerXferGroup(msg, data, state(), condition_);
        case DAT_EVENT:
            return sources::answerProcessEvent(msg, data, state(), condition_);
        default:
            return fail(TWCC_BADPROTOCOL);
        }
    }
    if (dg == DG_IMAGE) {
        switch (dat) {
        case DAT_IMAGEINFO:
            return imageInfo(msg, static_cast<TW_IMAGEINFO*>(data));
        case DAT_IMAGEMEMXFER:
            return imageMemXfer(msg, static_cast<TW_IMAGEMEMXFER*>(data));
        case DAT_IMAGENATIVEXFER:
            return imageNativeXfer(msg, static_cast<TW_HANDLE*>(data));
        case DAT_IMAGELAYOUT:
            return imageLayout(msg, static_cast<TW_IMAGELAYOUT*>(data));
        default:
            return fail(TWCC_BADPROTOCOL);
        }
    }
    return fail(TWCC_BADPROTOCOL);
}

TW_UINT16 VirtualScanner::identity(TW_IDENTITY* origin, TW_UINT16 msg, TW_IDENTITY* data) {
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    switch (msg) {
    // The file is read afresh here, so before opening the identity follows edits to the INI. The
    // Id is not the scanner's to choose: it is saved before the record is overwritten and put back
    // afterwards, from the stored identity when the source is open and from the caller's record
    // when it is not.
    case MSG_GET: {
        const TW_UINT32 id = state() >= 4 ? sourceIdentity_.Id : data->Id;
        *data = identityFrom(ScannerSettings::load(configurationPath_));
        data->Id = id;
        return TWRC_SUCCESS;
    }
    case MSG_OPENDS: {
        if (state() != 3) {
            return fail(TWCC_MAXCONNECTIONS);
        }
        if (!origin) {
            return fail(TWCC_BADVALUE);
        }
        // These settings hold until the next open; a change to the INI in between affects no page
        // of this session.
        settings_ = ScannerSettings::load(configurationPath_);
        capabilities_.emplace(settings_);
        pageFiles_.clear();
        // Without an images folder the feeder gets the configured count. With one, the files
        // decide and Pages is a cap if the INI names it: with 5 files, Pages=2 loads 2 sheets,
        // Pages=10 loads 5, and no Pages key loads 5. A folder without page files leaves the
        // feeder empty.
        std::uint32_t sheets = settings_.pages;
        if (!settings_.imagesFolder.empty()) {
            pageFiles_ = listPageFiles(settings_.imagesFolder);
            const auto files =
                static_cast<std::uint32_t>(std::min<std::size_t>(pageFiles_.size(), 65535));
            sheets = settings_.pagesGiven ? std::min(sheets, files) : files;
        }
        feeder_.load(sheets);
        page_.reset();
        appIdentity_ = *origin; // the manager's record is a temporary copy
        // The Id in the caller's record is saved first, since assigning the new identity replaces
        // the whole record.
        const TW_UINT32 id = data->Id;
        sourceIdentity_ = identityFrom(settings_);
        sourceIdentity_.Id = id;
        *data = sourceIdentity_;
        state_ = 4;
        return TWRC_SUCCESS;
    }
    case MSG_CLOSEDS:
        if (state() != 4) {
            return fail(TWCC_SEQERROR);
        }
        // The announcement is stopped before the capabilities and entry points are cleared and the
        // state drops to 3, so a late message cannot arrive for a closed source.
        cancelAnnouncement();
        page_.reset();
        capabilities_.reset();
        entry_ = {};
        state_ = 3;
        return TWRC_SUCCESS;
    default:
        return fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 VirtualScanner::entryPoint(TW_UINT16 msg, TW_ENTRYPOINT* data) {
    return sources::takeEntryPoint(msg, data, state(), entry_, condition_);
}

TW_UINT16 VirtualScanner::capability(TW_UINT16 msg, TW_CAPABILITY* data) {
    // The capabilities exist from open to close, so this also guards the dereference below.
    if (state() < 4 || !capabilities_) {
        return fail(TWCC_SEQERROR);
    }
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    // Containers come from the manager's allocator when its entry points were given, else from the
    // built-in one.
    const Capabilities::Allocate allocate =
        entry_.DSM_MemAllocate ? entry_.DSM_MemAllocate : sources::allocateZeroed;
    TW_UINT16 condition = TWCC_SUCCESS;
    const TW_UINT16 rc = capabilities_->handle(msg, *data, state() == 4, feeder_.sheetsLeft() > 0,
                                               allocate, condition);
    // The condition is recorded just for failures; other return codes reach the caller with
    // condition_ still at success.
    if (rc == TWRC_FAILURE) {
        return fail(condition);
    }
    return rc;
}

TW_UINT16 VirtualScanner::userInterface(TW_UINT16 msg, TW_USERINTERFACE* data) {
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    const auto now = std::chrono::steady_clock::now();
    switch (msg) {
    case MSG_ENABLEDS:
    case MSG_ENABLEDSUIONLY:
        if (state() != 4) {
            return fail(TWCC_SEQERROR);
        }
        if (!entry_.DSM_Entry) {
            // A manager without DAT_ENTRYPOINT: the events go to the process's DSM_Entry.
            entry_.DSM_Entry =
                reinterpret_cast<DSM_ENTRY_PROC>(dlsym(RTLD_DEFAULT, DSM_ENTRY_NAME));
            if (!entry_.DSM_Entry) {
                return fail(TWCC_OPERATIONERROR);
            }
        }
        data->ModalUI = 0;
        // Set before the announcement is scheduled, because the thread gives up on a ready message
        // unless it finds state 5.
        state_ = 5;
        if (msg == MSG_ENABLEDSUIONLY) {
            // The settings dialog needs the window program; without it Setup ends at once.
            announceLater(MSG_CLOSEDSREQ, now);
            return TWRC_SUCCESS;
        }
        // The batch is limited by the transfer count negotiated in the capabilities, and
        // batchStart_ is the origin from which paceSheet() times the later sheets.
        feeder_.startBatch(capabilities_->transferCount());
        batchStart_ = now;
        // With nothing to scan, the application is asked to close the source instead of waiting
        // for a page that will not come. Otherwise the first sheet becomes ready one interval
        // after enabling: after 1 s at 60 pages a minute, at once without pacing.
        if (feeder_.pending() == 0) {
            announceLater(MSG_CLOSEDSREQ, now);
        } else {
            announceLater(MSG_XFERREADY, now + sheetInterval(settings_.pagesPerMinute));
        }
        return TWRC_SUCCESS;
    case MSG_DISABLEDS:
        // Cancelled before the state is tested, since the thread may be moving it: a ready message
        // the manager refused puts 6 back to 5, and the wait for the thread lets that settle
        // first. A pending announcement is therefore dropped even when the disable is then
        // refused.
        cancelAnnouncement();
        if (state() != 5) {
            return fail(TWCC_SEQERROR);
        }
        state_ = 4;
        return TWRC_SUCCESS;
    default:
        return fail(TWCC_BADPROTOCOL);
    }
}

// Makes the page on first use and returns the same one until it is dropped, so strip counts and
// the ended flag survive between triplets. The recipe is a snapshot: later capability changes do
// not touch a page already made. The capabilities must exist, so callers check the state first.
ScannedPage& VirtualScanner::readyPage() {
    if (!page_) {
        PageRecipe recipe;
        recipe.sheet = feeder_.readySheet();
        recipe.kind = capabilities_->pixelKind();
        recipe.compression = capabilities_->compression();
        recipe.xResolution = capabilities_->xResolution();
        recipe.yResolution = capabilities_->yResolution();
        recipe.width = settings_.width;
        recipe.height = settings_.height;
        recipe.pattern = settings_.pattern;
        // Sheets count from 1 and the file list from 0, so sheet 3 uses pageFiles_[2]. A sheet
        // beyond the list keeps an empty file name and is synthesised.
        if (!pageFiles_.empty() && recipe.sheet <= pageFiles_.size()) {
            recipe.file = pageFiles_[recipe.sheet - 1];
        }
        page_.emplace(std::move(recipe));
    }
    return *page_;
}

// Never less than one row, since a strip of uncompressed data holds at least one whole row. With a
// configured size of 256 and a gray page 2480 pixels wide, the row wins. From state 6 on the width
// is that of the ready page; before that it is the configured width, or A4 at the current
// resolution.
std::uint32_t VirtualScanner::preferredBuffer() {
    std::uint32_t width = 0;
    PixelKind kind = capabilities_->pixelKind();
    if (state() >= 6) {
        ScannedPage& page = readyPage();
        page.measure();
        width = page.width();
        kind = page.recipe().kind;
    } else {
        width = settings_.width ? settings_.width : a4Pixels(210, capabilities_->xResolution());
    }
    const auto row = static_cast<std::uint32_t>(rowBytes(kind, width));
    return std::max(settings_.preferredBuffer, row);
}

TW_UINT16 VirtualScanner::setupMemXfer(TW_UINT16 msg, TW_SETUPMEMXFER* data) {
    if (msg != MSG_GET) {
        return fail(TWCC_BADPROTOCOL);
    }
    if (state() < 4 || state() > 6) {
        return fail(TWCC_SEQERROR);
    }
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    std::uint32_t width = 0;
    PixelKind kind = capabilities_->pixelKind();
    if (state() == 6 && settings_.setupMemXferFailsAt.contains(readyPage().recipe().sheet)) {
        return fail(TWCC_OPERATIONERROR);
    }
    // A page that cannot be measured does not fail this call: the width falls back to the estimate
    // used in states 4 and 5.
    if (state() == 6 && readyPage().measure()) {
        width = readyPage().width();
    } else {
        width = settings_.width ? settings_.width : a4Pixels(210, capabilities_->xResolution());
    }
    const std::uint32_t preferred = preferredBuffer();
    // The smallest buffer is one row, and the largest is the same as the preferred size, so the
    // application is offered no gain from a bigger one.
    data->MinBufSize = std::min(preferred, static_cast<std::uint32_t>(rowBytes(kind, width)));
    data->MaxBufSize = preferred;
    data->Preferred = preferred;
    return TWRC_SUCCESS;
}

// Call it after the feeder has moved on, as the next state depends on what is still pending: 6 for
// another sheet, 5 when the batch is over. Dropping the page makes the next readyPage() build one
// for the new sheet.
void VirtualScanner::afterPage() {
    page_.reset();
    state_ = feeder_.pending() > 0 ? 6 : 5;
}

TW_UINT16 VirtualScanner::pendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* data) {
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    const int s = state();
    switch (msg) {
    case MSG_GET:
        if (s < 4) {
            return fail(TWCC_SEQERROR);
        }
        // Before a page is ready the count is given as 0, whatever the feeder holds.
        data->Count = s >= 6 ? feeder_.pending() : 0;
        data->EOJ = 0;
        return TWRC_SUCCESS;
    case MSG_ENDXFER:
        if (s != 6 && s != 7) {
            return fail(TWCC_SEQERROR);
        }
        // The feeder advances first, because afterPage() and the count returned both read its new
        // pending number.
        feeder_.endPage();
        afterPage();
        data->Count = feeder_.pending();
        data->EOJ = 0;
        return TWRC_SUCCESS;
    case MSG_RESET:
        if (s != 6) {
            return fail(TWCC_SEQERROR);
        }
        feeder_.reset();
        afterPage();
        data->Count = 0;
        data->EOJ = 0;
        return TWRC_SUCCESS;
    case MSG_STOPFEEDER:
        if (s != 6) {
            return fail(TWCC_SEQERROR);
        }
        // The state and the ready page stay as they are, so the current sheet can still be
        // transferred; the count is read after the stop to show its effect.
        feeder_.stop();
        data->Count = feeder_.pending();
        data->EOJ = 0;
        return TWRC_SUCCESS;
    default:
        return fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 VirtualScanner::imageInfo(TW_UINT16 msg, TW_IMAGEINFO* data) {
    if (msg != MSG_GET) {
        return fail(TWCC_BADPROTOCOL);
    }
    if (state() != 6 && state() != 7) {
        return fail(TWCC_SEQERROR);
    }
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    // The reply is built in a local record and copied at the end, so a failed call leaves the
    // caller's data untouched.
    ScannedPage& page = readyPage();
    const PageRecipe& recipe = page.recipe();
    if (settings_.imageInfoFailsAt.contains(recipe.sheet)) {
        return fail(TWCC_OPERATIONERROR);
    }
    if (!page.measure()) {
        return fail(page.outOfMemory ? TWCC_LOWMEMORY : TWCC_OPERATIONERROR);
    }
    TW_IMAGEINFO info{};
    // Resolutions are whole numbers; the fraction stays at the zero from the initialisation.
    info.XResolution.Whole = static_cast<TW_INT16>(recipe.xResolution);
    info.YResolution.Whole = static_cast<TW_INT16>(recipe.yResolution);
    info.ImageWidth = static_cast<TW_INT32>(page.width());
    info.ImageLength = static_cast<TW_INT32>(page.height());
    info.SamplesPerPixel = static_cast<TW_INT16>(samplesPerPixel(recipe.kind));
    // Black and white has one sample of 1 bit; the other kinds have 8 bits a sample, so RGB fills
    // three entries with 8.
    const auto bits = static_cast<TW_INT16>(recipe.kind == PixelKind::Bw ? 1 : 8);
    for (int i = 0; i < info.SamplesPerPixel; ++i) {
        info.BitsPerSample[i] = bits;
    }
    info.BitsPerPixel = static_cast<TW_INT16>(bitsPerPixel(recipe.kind));
    info.Planar = 0;
    info.PixelType = static_cast<TW_INT16>(recipe.kind);
    info.Compression = static_cast<TW_UINT16>(recipe.compression);
    // These two faults alter just the description. The strips that follow are still sent in the
    // page's real kind and compression, so the two disagree on purpose.
    if (settings_.fourBitInfoAt.contains(recipe.sheet)) {
        info.SamplesPerPixel = 1;
        info.BitsPerSample[0] = 4;
        info.BitsPerPixel = 4;
    }
    if (settings_.packBitsInfoAt.contains(recipe.sheet)) {
        info.Compression = TWCP_PACKBITS;
    }
    *data = info;
    return TWRC_SUCCESS;
}

// Sheets are timed from the start of the batch, not from the previous sheet, so time the
// application spends between pages counts towards the interval. At 60 pages a minute, with two
// pages already done, the third is due 3 s after the start; if that moment has passed, there is no
// wait.
void VirtualScanner::paceSheet() {
    const auto interval = sheetInterval(settings_.pagesPerMinute);
    if (interval == std::chrono::steady_clock::duration::zero()) {
        return;
    }
    std::this_thread::sleep_until(batchStart_ + interval * (feeder_.pagesIntoBatch() + 1));
}

TW_UINT16 VirtualScanner::imageMemXfer(TW_UINT16 msg, TW_IMAGEMEMXFER* data) {
    if (msg != MSG_GET) {
        return fail(TWCC_BADPROTOCOL);
    }
    if (state() != 6 && state() != 7) {
        return fail(TWCC_SEQERROR);
    }
    if (!data || !data->Memory.TheMem || data->Memory.Length == 0) {
        return fail(TWCC_BADVALUE);
    }
    void* target = data->Memory.TheMem;
    if ((data->Memory.Flags & TWMF_HANDLE) && entry_.DSM_MemLock) {
        target = entry_.DSM_MemLock(data->Memory.TheMem);
        if (!target) {
            return fail(TWCC_BADVALUE);
        }
    }
    ScannedPage& page = readyPage();
    // An ended page takes no more strips. The application has to end the transfer, which drops the
    // page, before it can go on to the next sheet.
    if (page.ended) {
        return fail(TWCC_SEQERROR);
    }
    // Waits once per sheet, at its first strip. The batch's first sheet is left out because its
    // interval already passed before the ready announcement.
    if (page.stripCalls == 0 && feeder_.pagesIntoBatch() > 0) {
        paceSheet();
    }
    // Calls are counted from 1, not strips delivered: a call refused for a small buffer or
    // answered with an empty strip also uses up a number in the fault lists.
    const std::uint32_t strip = ++page.stripCalls;
    const std::uint32_t sheet = page.recipe().sheet;
    // Entered before the faults are tried, so a cancelled or failed transfer also leaves the
    // source in 7, where MSG_ENDXFER is accepted and MSG_RESET is not.
    state_ = 7;

    // Cleared up front so that an early return reports no rows and no bytes instead of the
    // caller's old values.
    data->Compression = static_cast<TW_UINT16>(page.recipe().compression);
    data->BytesPerRow = 0;
    data->Columns = 0;
    data->Rows = 0;
    data->XOffset = 0;
    data->YOffset = 0;
    data->BytesWritten = 0;

    if (strip == 1 && settings_.jamAt.contains(sheet)) {
        page.ended = true;
        feeder_.stop(); // a jam stops the feeder: this sheet is the batch's last
        return fail(TWCC_PAPERJAM);
    }
    // When one strip is listed under several faults the order here decides: a jam first, then
    // cancel, then failure, then stall.
    if (settings_.cancelAt.contains(sheet, strip)) {
        page.ended = true;
        return TWRC_CANCEL;
    }
    if (settings_.failAt.contains(sheet, strip)) {
        page.ended = true;
        return fail(TWCC_OPERATIONERROR);
    }
    while (settings_.stallAt.contains(sheet, strip)) {
        std::this_thread::sleep_for(std::chrono::hours(1)); // a driver that hangs mid-batch
    }
    // Called for every strip that gets this far, so the cutter has to keep its position across
    // calls. It comes after the faults above, which therefore do not depend on the page being
    // makeable.
    if (!page.prepare(preferredBuffer())) {
        page.ended = true;
        return fail(page.outOfMemory ? TWCC_LOWMEMORY : TWCC_OPERATIONERROR);
    }
    data->BytesPerRow = static_cast<TW_UINT32>(rowBytes(page.recipe().kind, page.width()));
    data->Columns = page.width();
    // Success with zero rows and bytes. The cutter has not moved, so the next call delivers the
    // data this one held back.
    if (settings_.emptyStripAt.contains(sheet, strip)) {
        return TWRC_SUCCESS;
    }
    const auto piece = page.cutter().next(data->Memory.Length);
    // The page is not ended here and the cutter keeps its position, so the application may call
    // again with a larger buffer.
    if (!piece) {
        return fail(TWCC_BADVALUE); // the buffer cannot hold one row
    }
    if (!page.copy(*piece, static_cast<std::uint8_t*>(target))) {
        page.ended = true;
        return fail(page.outOfMemory ? TWCC_LOWMEMORY : TWCC_OPERATIONERROR);
    }
    // Uncompressed strips say which rows they hold: with 310-byte rows and strips of 65536 bytes,
    // the first has 211 rows and the second starts at YOffset 211. A piece of a compressed stream
    // matches no particular rows, so the full height is reported with the last one.
    if (page.recipe().compression == PageCompression::None) {
        data->Rows = piece->rows;
        data->YOffset = piece->firstRow;
    } else {
        data->Rows = piece->last ? page.height() : 0;
    }
    data->BytesWritten = static_cast<TW_UINT32>(piece->bytes);
    // Just the reported number is false; the copy above wrote the real piece. A 65536-byte buffer
    // is reported as 131072 bytes written, and lengths whose double would not fit in 32 bits
    // report the largest value.
    if (settings_.oversizedStripAt.contains(sheet, strip)) {
        const TW_UINT32 length = data->Memory.Length;
        data->BytesWritten = length > 0x7fffffffu ? 0xffffffffu : length * 2;
    }
    // An early end gives the same answer as a true last strip, though rows or stream bytes are
    // still undelivered.
    if (piece->last || settings_.endsEarlyAt.contains(sheet, strip)) {
        page.ended = true;
        return TWRC_XFERDONE;
    }
    return TWRC_SUCCESS;
}

TW_UINT16 VirtualScanner::imageNativeXfer(TW_UINT16 msg, TW_HANDLE* data) {
    if (msg != MSG_GET) {
        return fail(TWCC_BADPROTOCOL);
    }
    // State 7 is refused, so a page begun in strips cannot be switched to a native transfer.
    if (state() != 6) {
        return fail(TWCC_SEQERROR);
    }
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    ScannedPage& page = readyPage();
    if (page.ended) {
        return fail(TWCC_SEQERROR);
    }
    if (feeder_.pagesIntoBatch() > 0) {
        paceSheet();
    }
    const std::uint32_t sheet = page.recipe().sheet;
    state_ = 7;
    // Marked ended before anything can fail: whatever the outcome, a sheet gets one native attempt
    // and the application must then end the transfer.
    page.ended = true;
    // The whole page is one transfer: the faults of its first strip apply to it.
    if (settings_.jamAt.contains(sheet)) {
        feeder_.stop();
        return fail(TWCC_PAPERJAM);
    }
    if (settings_.cancelAt.contains(sheet, 1)) {
        return TWRC_CANCEL;
    }
    if (settings_.failAt.contains(sheet, 1)) {
        return fail(TWCC_OPERATIONERROR);
    }
    // The whole image is asked for because a native transfer needs all pixels at once, even where
    // strips would have been drawn band by band.
    if (!page.prepare(preferredBuffer(), /*wholeImage=*/true) || !page.image()) {
        return fail(page.outOfMemory ? TWCC_LOWMEMORY : TWCC_OPERATIONERROR);
    }
    const PageImage& image = *page.image();
    sources::PageRaster raster;
    // The raster points into the page's own pixels without copying them, so the page must stay in
    // place until the handle has been made.
    raster.rows = image.pixels.data();
    raster.width = image.width;
    raster.height = image.height;
    raster.samplesPerPixel = samplesPerPixel(image.kind);
    raster.bitsPerSample = image.kind == PixelKind::Bw ? 1 : 8;
    raster.xResolution = page.recipe().xResolution;
    raster.yResolution = page.recipe().yResolution;
    TW_HANDLE handle = sources::nativeImageHandle(
        raster, entry_.DSM_MemAllocate ? entry_.DSM_MemAllocate : sources::allocateZeroed);
    if (!handle) {
        return fail(TWCC_LOWMEMORY);
    }
    *data = handle;
    return TWRC_XFERDONE;
}

TW_UINT16 VirtualScanner::imageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* data) {
    if (state() < 4 || state() > 6 || !capabilities_) {
        return fail(TWCC_SEQERROR);
    }
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    // The scanner always delivers the whole sheet: the frame is the sheet, in inches.
    TW_IMAGELAYOUT whole{};
    // fix32Bits carries the whole part in the low 16 bits and the fraction, in 65536ths, in the
    // high 16. For 8.5 inches that gives Whole 8 and Frac 32768.
    const auto inches = [](double value) {
        const TW_UINT32 bits = sources::fix32Bits(value);
        TW_FIX32 fix{};
        fix.Whole = static_cast<TW_INT16>(bits & 0xffffu);
        fix.Frac = static_cast<TW_UINT16>(bits >> 16);
        return fix;
    };
    whole.Frame.Right = inches(capabilities_->physicalWidth());
    whole.Frame.Bottom = inches(capabilities_->physicalHeight());
    whole.DocumentNumber = 1;
    whole.PageNumber = feeder_.pagesIntoBatch() + 1;
    whole.FrameNumber = 1;
    switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
        *data = whole;
        return TWRC_SUCCESS;
    case MSG_SET:
    case MSG_RESET: {
        // The layout can be read in states 4 to 6, but setting or resetting it belongs to
        // negotiation, before the source is enabled.
        if (state() != 4) {
            return fail(TWCC_SEQERROR);
        }
        // A reset asks for no particular frame, so it always counts as the same. A set frame is
        // compared bit for bit; any difference, however small, gets the real frame back with
        // TWRC_CHECKSTATUS.
        const bool same =
            msg == MSG_RESET || std::memcmp(&data->Frame, &whole.Frame, sizeof whole.Frame) == 0;
        *data = whole;
        return same ? TWRC_SUCCESS : TWRC_CHECKSTATUS; // another frame is not possible
    }
    default:
        return fail(TWCC_BADPROTOCOL);
    }
}

void VirtualScanner::announceLater(TW_UINT16 message, std::chrono::steady_clock::time_point when) {
    // The earlier announcement is cancelled first, and then the flag is cleared again; in the
    // other order the new thread would find itself cancelled at once.
    cancelAnnouncement();
    {
        std::lock_guard lock(eventMutex_);
        eventCancelled_ = false;
    }
    // The entry point and both identities are copied into the thread, so its call to the manager
    // does not read members that a triplet may be changing.
    const DSM_ENTRY_PROC entry = entry_.DSM_Entry;
    TW_IDENTITY source = sourceIdentity_;
    TW_IDENTITY app = appIdentity_;
    eventThread_ = std::thread([this, message, when, entry, source, app]() mutable {
        std::unique_lock lock(eventMutex_);
        // Ends at the due time or as soon as the wait is cancelled, whichever comes first; the
        // check after the second wait tells the two apart.
        eventWake_.wait_until(lock, when, [this] { return eventCancelled_; });
        // Never from inside a triplet: wait until the one that started us has returned.
        eventWake_.wait(lock, [this] { return eventCancelled_ || !inCall_; });
        if (eventCancelled_) {
            return;
        }
        // The state moves to 6 before the message goes out, because the application may start its
        // transfer from within the callback.
        if (message == MSG_XFERREADY) {
            if (state_.load() != 5) {
                return;
            }
            state_ = 6;
        }
        // Released before calling out: a callback that disables the source reaches
        // cancelAnnouncement(), which takes this same mutex.
        lock.unlock();
        const TW_UINT16 answer = entry(&source, &app, DG_CONTROL, DAT_NULL, message, nullptr);
        if (message == MSG_XFERREADY && answer != TWRC_SUCCESS) {
            // The manager did not take the announcement (the application is disabling or
            // closing us at this moment, and waits for this thread): the transfer never became
            // ready, so go back to 5, where the application's disable and close are accepted.
            auto ready = state_.load();
            // The exchange succeeds just if the state is still 6, so a transition made by another
            // thread in the meantime is not overwritten.
            if (ready == 6) {
                state_.compare_exchange_strong(ready, 5);
            }
        }
    });
}

void VirtualScanner::cancelAnnouncement() {
    {
        std::lock_guard lock(eventMutex_);
        // The flag ends both of the thread's waits, including the one for inCall_. Without that, a
        // triplet joining the thread below would wait for a thread that is itself waiting for the
        // triplet to return.
        eventCancelled_ = true;
    }
    eventWake_.notify_all();
    const auto self = std::this_thread::get_id();
    // A thread set aside by an earlier cancel from its own callback is joined here, unless this is
    // that thread, which cannot join itself.
    if (retiredEventThread_.joinable() && retiredEventThread_.get_id() != self) {
        retiredEventThread_.join();
    }
    if (!eventThread_.joinable()) {
        return;
    }
    if (eventThread_.get_id() == self) {
        // Called from the event's own callback: the thread ends by itself once the callback
        // returns; whoever cancels next from another thread joins it.
        retiredEventThread_ = std::move(eventThread_);
        return;
    }
    // After this the thread has finished, including any call to the manager it had begun, so the
    // caller can change the state and members it used.
    eventThread_.join();
}

} // namespace quillet::virtualscanner
