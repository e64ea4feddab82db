#include "twain/sources/sane/SaneScanner.h"

#include "twain/sources/sane/DeviceLookup.h"

#include "twain/sources/common/NativeImage.h"
#include "twain/sources/common/SourceProtocol.h"
#include "twain/sources/common/TripletRunner.h"

#include <sane/saneopts.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <thread>

namespace quillet::sanesource {

namespace {

constexpr double kMillimetresPerInch = 25.4;
constexpr std::uint32_t kPreferredStrip = 1u << 20; // bytes of one memory-transfer strip

TW_FIX32 toFix32(double value) {
    const TW_UINT32 bits = sources::fix32Bits(value);
    TW_FIX32 fix{};
    fix.Whole = static_cast<TW_INT16>(bits & 0xffffu);
    fix.Frac = static_cast<TW_UINT16>(bits >> 16);
    return fix;
}

double fromFix32(const TW_FIX32& fix) {
    return fix.Whole + fix.Frac / 65536.0;
}

std::int64_t ticksNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

SaneScanner::SaneScanner(std::string configurationPath)
    : configurationPath_(std::move(configurationPath)) {}

SaneScanner::~SaneScanner() {
    // Unloaded while open, perhaps in the middle of a read: cancel, join, close, sane_exit.
    stopBatch();
    capabilities_.reset();
    sane_.reset();
}

TW_UINT16 SaneScanner::handle(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                              TW_MEMREF data) {
    return sources::runTriplet(callMutex_, batchMutex_, batchWake_, inCall_, condition_,
                               [&] { return dispatch(origin, dg, dat, msg, data); });
}

TW_UINT16 SaneScanner::fail(TW_UINT16 condition) {
    condition_ = condition;
    return TWRC_FAILURE;
}

TW_UINT16 SaneScanner::dispatch(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                TW_MEMREF data) {
    if (dg == DG_CONTROL && dat == DAT_STATUS) {
        return sources::answerStatus(msg, data, condition_);
    }
    condition_ = TWCC_SUCCESS;
    if (dg == DG_CONTROL) {
        switch (dat) {
        case DAT_IDENTITY:
            return identity(origin, msg, static_cast<TW_IDENTITY*>(data));
        case DAT_ENTRYPOINT:
            return sources::takeEntryPoint(msg, data, state(), entry_, condition_);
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
        case DAT_IMAGELAYOUT:
            return imageLayout(msg, static_cast<TW_IMAGELAYOUT*>(data));
        case DAT_IMAGEMEMXFER:
            return imageMemXfer(msg, static_cast<TW_IMAGEMEMXFER*>(data));
        case DAT_IMAGENATIVEXFER:
            return imageNativeXfer(msg, static_cast<TW_HANDLE*>(data));
        default:
            return fail(TWCC_BADPROTOCOL);
        }
    }
    return fail(TWCC_BADPROTOCOL);
}

TW_IDENTITY SaneScanner::identityNow() {
    const SaneSettings& s = settings_;
    std::string product = s.productName;
    if (product.empty()) {
        product = vendorModel_;
    }
    if (product.empty()) {
        product = "SANE " + (s.deviceName.empty() ? std::string("Scanner") : s.deviceName);
    }
    return sources::sourceIdentity(s.manufacturer, s.productFamily, product, s.version);
}

TW_UINT16 SaneScanner::identity(TW_IDENTITY* origin, TW_UINT16 msg, TW_IDENTITY* data) {
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    switch (msg) {
    case MSG_GET: {
        if (state() >= 4) {
            *data = sourceIdentity_;
            return TWRC_SUCCESS;
        }
        settings_ = SaneSettings::load(configurationPath_);
        // The manager keeps an answer by the INI beside the source; one that the user's own
        // settings file may change is asked again at every listing.
        identityFromFiles_ =
            !std::filesystem::exists(SaneSettings::userIniPath(configurationPath_));
        if (settings_.productName.empty()) {
            // The device's own name, found once per device: SANE is started only for it, on a
            // thread of its own and for no longer than Timeout.
            if (cachedName_.empty() || cachedNameDevice_ != settings_.deviceName) {
                cachedName_ =
                    lookUpDevice(settings_.deviceName, false, settings_.timeoutSeconds).vendorModel;
                cachedNameDevice_ = settings_.deviceName;
            }
            vendorModel_ = cachedName_;
            identityFromFiles_ =
                identityFromFiles_ && !vendorModel_.empty() && !settings_.deviceName.empty();
            if (vendorModel_.empty() && settings_.deviceName.empty()) {
                // Nothing configured and no scanner attached: there is no source to offer, and
                // a listed source that can never open would only stand in the way of the others.
                return fail(TWCC_NODS);
            }
        }
        const TW_UINT32 id = data->Id;
        *data = identityNow();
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
        settings_ = SaneSettings::load(configurationPath_);
        FoundDevice found = lookUpDevice(settings_.deviceName, true, settings_.timeoutSeconds);
        if (found.timedOut) {
            return fail(TWCC_OPERATIONERROR); // the device did not answer within Timeout
        }
        if (!found.sane) {
            return fail(TWCC_CHECKDEVICEONLINE);
        }
        if (!found.vendorModel.empty()) {
            vendorModel_ = found.vendorModel;
        }
        sane_ = std::move(found.sane);
        capabilities_.emplace(*sane_, settings_);
        appIdentity_ = *origin; // the manager's record is a temporary copy
        const TW_UINT32 id = data->Id;
        sourceIdentity_ = identityNow();
        sourceIdentity_.Id = id;
        *data = sourceIdentity_;
        documentNumber_ = 0;
        state_ = 4;
        return TWRC_SUCCESS;
    }
    case MSG_CLOSEDS:
        if (state() != 4) {
            return fail(TWCC_SEQERROR);
        }
        stopBatch();
        capabilities_.reset();
        sane_.reset(); // sane_close and sane_exit
        entry_ = {};
        state_ = 3;
        return TWRC_SUCCESS;
    default:
        return fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 SaneScanner::capability(TW_UINT16 msg, TW_CAPABILITY* data) {
    if (state() < 4 || !capabilities_) {
        return fail(TWCC_SEQERROR);
    }
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    const sources::ContainerAllocate allocate =
        entry_.DSM_MemAllocate ? entry_.DSM_MemAllocate : sources::allocateZeroed;
    // While a batch runs the feeder owns the device; the last sheet tells whether it answers.
    bool online = false;
    if (state() == 4) {
        online = sane_ && sane_->answers();
    } else {
        std::lock_guard lock(batchMutex_);
        online = !abandoned_;
    }
    TW_UINT16 condition = TWCC_SUCCESS;
    const TW_UINT16 rc =
        capabilities_->handle(msg, *data, state() == 4, online, allocate, condition);
    return rc == TWRC_FAILURE ? fail(condition) : rc;
}

TW_UINT16 SaneScanner::userInterface(TW_UINT16 msg, TW_USERINTERFACE* data) {
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    switch (msg) {
    case MSG_ENABLEDS: {
        if (state() != 4) {
            return fail(TWCC_SEQERROR);
        }
        if (!entry_.DSM_Entry) {
            // A manager without DAT_ENTRYPOINT: events go to the process's DSM_Entry.
            entry_.DSM_Entry =
                reinterpret_cast<DSM_ENTRY_PROC>(dlsym(RTLD_DEFAULT, DSM_ENTRY_NAME));
            if (!entry_.DSM_Entry) {
                return fail(TWCC_OPERATIONERROR);
            }
        }
        if (!sane_ || !capabilities_->apply(*sane_)) {
            return fail(TWCC_OPERATIONERROR);
        }
        data->ModalUI = 0;
        state_ = 5;
        startBatch();
        return TWRC_SUCCESS;
    }
    case MSG_ENABLEDSUIONLY: {
        if (state() != 4) {
            return fail(TWCC_SEQERROR);
        }
        if (!setupDialog_ || !entry_.DSM_Entry || !sane_) {
            return fail(TWCC_OPERATIONERROR); // no QApplication in this host, or no device
        }
        // SANE lists the devices for the dialog on a thread of its own; the session is not
        // used here again before that listing is over.
        std::optional<DeviceListing> listing;
        SetupRequest request{
            *capabilities_,
            [&]() -> DeviceListing& { return listing.emplace(sane_, settings_.timeoutSeconds); },
            sane_->name(), SaneSettings::userIniPath(configurationPath_)};
        const int answer = setupDialog_(request);
        if (listing && !listing->end()) {
            sane_.reset(); // the listing, still inside SANE, closes the device when it returns
        }
        if (answer < 0) {
            return fail(TWCC_OPERATIONERROR);
        }
        const bool saved = answer > 0;
        state_ = 5;
        // Tell the application that Setup is over once this call has returned.
        stopBatch();
        {
            std::lock_guard lock(batchMutex_);
            stopping_ = false;
        }
        const DSM_ENTRY_PROC entry = entry_.DSM_Entry;
        TW_IDENTITY source = sourceIdentity_;
        TW_IDENTITY app = appIdentity_;
        const TW_UINT16 message = saved ? MSG_CLOSEDSOK : MSG_CLOSEDSREQ;
        events_ = std::thread([this, entry, source, app, message]() mutable {
            {
                std::unique_lock lock(batchMutex_);
                batchWake_.wait(lock, [this] { return stopping_ || !inCall_; });
                if (stopping_) {
                    return;
                }
            }
            entry(&source, &app, DG_CONTROL, DAT_NULL, message, nullptr);
        });
        return TWRC_SUCCESS;
    }
    case MSG_DISABLEDS:
        if (state() != 5) {
            return fail(TWCC_SEQERROR);
        }
        stopBatch();
        state_ = 4;
        return TWRC_SUCCESS;
    default:
        return fail(TWCC_BADPROTOCOL);
    }
}

std::uint32_t SaneScanner::preferredBytes(std::uint32_t rowBytes) const {
    rowBytes = std::max<std::uint32_t>(rowBytes, 1);
    return std::max(rowBytes, kPreferredStrip / rowBytes * rowBytes);
}

ScannedSheet* SaneScanner::currentSheet() {
    std::lock_guard lock(batchMutex_);
    return sheets_.empty() ? nullptr : &sheets_.front();
}

TW_UINT16 SaneScanner::setupMemXfer(TW_UINT16 msg, TW_SETUPMEMXFER* data) {
    if (msg != MSG_GET) {
        return fail(TWCC_BADPROTOCOL);
    }
    if (state() < 4 || state() > 6) {
        return fail(TWCC_SEQERROR);
    }
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    std::uint32_t rowBytes = 0;
    if (ScannedSheet* sheet = state() == 6 ? currentSheet() : nullptr; sheet && sheet->infoKnown) {
        rowBytes = sheet->bytesPerRow;
    } else {
        // The row of the negotiated area at the negotiated resolution.
        const SaneCapabilities& caps = *capabilities_;
        const Area area = caps.area();
        const double pixels = caps.hasArea() ? (area.right - area.left) / kMillimetresPerInch *
                                                   std::max(caps.resolution(), 1.0)
                                             : 2550;
        const int bits = caps.pixelType() == TWPT_BW ? 1 : caps.pixelType() == TWPT_RGB ? 24 : 8;
        rowBytes = static_cast<std::uint32_t>((std::llround(pixels) * bits + 7) / 8);
    }
    data->MinBufSize = std::max<std::uint32_t>(rowBytes, 1);
    data->MaxBufSize = preferredBytes(rowBytes);
    data->Preferred = data->MaxBufSize;
    return TWRC_SUCCESS;
}

TW_UINT16 SaneScanner::pendingCount() {
    // Called with the front sheet taken out: wait until the next is read or the batch is over.
    std::unique_lock lock(batchMutex_);
    batchWake_.wait(lock, [this] { return !sheets_.empty() || batchFinished_ || stopping_; });
    if (sheets_.empty()) {
        return 0;
    }
    if (batchFinished_) {
        return static_cast<TW_UINT16>(sheets_.size());
    }
    if (transferLimit_ > 0) {
        return static_cast<TW_UINT16>(std::max<int>(transferLimit_ - static_cast<int>(pagesEnded_),
                                                    static_cast<int>(sheets_.size())));
    }
    return 0xffff; // more may follow: the feeder tells at its next sheet
}

TW_UINT16 SaneScanner::pendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* data) {
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    const int s = state();
    data->EOJ = 0;
    switch (msg) {
    case MSG_GET:
        if (s < 4) {
            return fail(TWCC_SEQERROR);
        }
        if (s < 6) {
            data->Count = 0;
            return TWRC_SUCCESS;
        }
        {
            std::lock_guard lock(batchMutex_);
            data->Count = batchFinished_ ? static_cast<TW_UINT16>(sheets_.size()) : 0xffff;
        }
        return TWRC_SUCCESS;
    case MSG_ENDXFER: {
        if (s != 6 && s != 7) {
            return fail(TWCC_SEQERROR);
        }
        {
            std::lock_guard lock(batchMutex_);
            if (!sheets_.empty()) {
                const ScannedSheet& sheet = sheets_.front();
                if (sheet.failure != TWCC_SUCCESS || sheet.cancelled) {
                    noMoreSheets_ = true; // a fault ends the batch
                }
                if (spareBuffers_.size() < 2) {
                    spareBuffers_.push_back(std::move(sheets_.front().rows));
                }
                sheets_.pop_front();
            }
            ++pagesEnded_;
        }
        batchWake_.notify_all();
        bool failedBefore = false;
        {
            std::lock_guard lock(batchMutex_);
            failedBefore = noMoreSheets_;
        }
        data->Count = failedBefore ? 0 : pendingCount();
        if (data->Count == 0) {
            std::lock_guard lock(batchMutex_);
            sheets_.clear();
        }
        state_ = data->Count ? 6 : 5;
        return TWRC_SUCCESS;
    }
    case MSG_RESET:
        if (s != 6) {
            return fail(TWCC_SEQERROR);
        }
        stopBatch(); // sane_cancel
        data->Count = 0;
        state_ = 5;
        return TWRC_SUCCESS;
    case MSG_STOPFEEDER: {
        if (s != 6) {
            return fail(TWCC_SEQERROR);
        }
        std::lock_guard lock(batchMutex_);
        noMoreSheets_ = true;
        // The sheet the feeder is reading now is already in the device: it still comes.
        data->Count = deviceBusy_ ? 0xffff : static_cast<TW_UINT16>(sheets_.size());
        batchWake_.notify_all();
        return TWRC_SUCCESS;
    }
    default:
        return fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 SaneScanner::imageInfo(TW_UINT16 msg, TW_IMAGEINFO* data) {
    if (msg != MSG_GET) {
        return fail(TWCC_BADPROTOCOL);
    }
    if (state() != 6 && state() != 7) {
        return fail(TWCC_SEQERROR);
    }
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    ScannedSheet* sheet = currentSheet();
    if (!sheet) {
        return fail(TWCC_SEQERROR);
    }
    if (!sheet->infoKnown) {
        return fail(sheet->failure != TWCC_SUCCESS ? sheet->failure : TWCC_OPERATIONERROR);
    }
    // A sheet that failed before its first row still tells the page the device announced, so
    // that its transfer is started and fails with the device's own condition.
    TW_INT32 length = static_cast<TW_INT32>(sheet->height);
    if (length == 0 && (sheet->failure != TWCC_SUCCESS || sheet->cancelled)) {
        length = sheet->deviceLines > 0 ? sheet->deviceLines : 0;
    }
    if (length == 0) {
        return fail(sheet->failure != TWCC_SUCCESS ? sheet->failure : TWCC_OPERATIONERROR);
    }
    TW_IMAGEINFO info{};
    info.XResolution = toFix32(sheet->xResolution);
    info.YResolution = toFix32(sheet->yResolution);
    info.ImageWidth = static_cast<TW_INT32>(sheet->width);
    info.ImageLength = length;
    const bool rgb = sheet->pixelType == TWPT_RGB;
    const TW_INT16 bits = sheet->pixelType == TWPT_BW ? 1 : 8;
    info.SamplesPerPixel = rgb ? 3 : 1;
    for (int i = 0; i < info.SamplesPerPixel; ++i) {
        info.BitsPerSample[i] = bits;
    }
    info.BitsPerPixel = static_cast<TW_INT16>(bits * info.SamplesPerPixel);
    info.Planar = 0;
    info.PixelType = static_cast<TW_INT16>(sheet->pixelType);
    info.Compression = TWCP_NONE;
    *data = info;
    return TWRC_SUCCESS;
}

TW_UINT16 SaneScanner::imageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* data) {
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    if (state() < 4 || !capabilities_) {
        return fail(TWCC_SEQERROR);
    }
    SaneCapabilities& caps = *capabilities_;
    if (!caps.hasArea()) {
        return fail(TWCC_BADPROTOCOL); // the device has no scan area to report
    }
    const Area origin = caps.wholeArea();
    const auto fill = [&](const Area& a) {
        data->Frame.Left = toFix32((a.left - origin.left) / kMillimetresPerInch);
        data->Frame.Top = toFix32((a.top - origin.top) / kMillimetresPerInch);
        data->Frame.Right = toFix32((a.right - origin.left) / kMillimetresPerInch);
        data->Frame.Bottom = toFix32((a.bottom - origin.top) / kMillimetresPerInch);
        data->DocumentNumber = std::max<std::uint32_t>(documentNumber_, 1);
        data->PageNumber = pagesEnded_ + 1;
        data->FrameNumber = 1;
    };
    switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
        fill(caps.area());
        return TWRC_SUCCESS;
    case MSG_GETDEFAULT:
        fill(caps.defaultArea());
        return TWRC_SUCCESS;
    case MSG_SET: {
        if (state() != 4) {
            return fail(TWCC_SEQERROR);
        }
        const Area wanted{origin.left + fromFix32(data->Frame.Left) * kMillimetresPerInch,
                          origin.top + fromFix32(data->Frame.Top) * kMillimetresPerInch,
                          origin.left + fromFix32(data->Frame.Right) * kMillimetresPerInch,
                          origin.top + fromFix32(data->Frame.Bottom) * kMillimetresPerInch};
        if (!caps.setArea(wanted)) {
            return fail(TWCC_BADVALUE);
        }
        if (caps.area() != wanted) {
            fill(caps.area()); // moved to the device's steps: the application reads what it got
            return TWRC_CHECKSTATUS;
        }
        return TWRC_SUCCESS;
    }
    case MSG_RESET:
        if (state() != 4) {
            return fail(TWCC_SEQERROR);
        }
        caps.setArea(caps.defaultArea());
        fill(caps.area());
        return TWRC_SUCCESS;
    default:
        return fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 SaneScanner::imageMemXfer(TW_UINT16 msg, TW_IMAGEMEMXFER* data) {
    if (msg != MSG_GET) {
        return fail(TWCC_BADPROTOCOL);
    }
    if (state() != 6 && state() != 7) {
        return fail(TWCC_SEQERROR);
    }
    if (!data || !data->Memory.TheMem || data->Memory.Length == 0) {
        return fail(TWCC_BADVALUE);
    }
    ScannedSheet* sheet = currentSheet();
    if (!sheet) {
        return fail(TWCC_SEQERROR);
    }
    void* target = data->Memory.TheMem;
    if ((data->Memory.Flags & TWMF_HANDLE) && entry_.DSM_MemLock) {
        target = entry_.DSM_MemLock(data->Memory.TheMem);
        if (!target) {
            return fail(TWCC_BADVALUE);
        }
    }
    data->Compression = TWCP_NONE;
    data->BytesPerRow = sheet->bytesPerRow;
    data->Columns = sheet->width;
    data->Rows = 0;
    data->XOffset = 0;
    data->YOffset = 0;
    data->BytesWritten = 0;
    state_ = 7;
    if (sheet->cancelled) {
        return TWRC_CANCEL;
    }
    if (sheet->failure != TWCC_SUCCESS) {
        return fail(sheet->failure);
    }
    if (sheet->bytesPerRow == 0 || sheet->sent >= sheet->rows.size()) {
        return fail(TWCC_SEQERROR); // the page was already delivered
    }
    const std::size_t room =
        std::min<std::size_t>(data->Memory.Length, preferredBytes(sheet->bytesPerRow));
    const std::size_t rows = std::min(room / sheet->bytesPerRow,
                                      (sheet->rows.size() - sheet->sent) / sheet->bytesPerRow);
    if (rows == 0) {
        return fail(TWCC_BADVALUE); // the buffer cannot hold one row
    }
    const std::size_t bytes = rows * sheet->bytesPerRow;
    std::memcpy(target, sheet->rows.data() + sheet->sent, bytes);
    data->Rows = static_cast<TW_UINT32>(rows);
    data->YOffset = static_cast<TW_UINT32>(sheet->sent / sheet->bytesPerRow);
    data->BytesWritten = static_cast<TW_UINT32>(bytes);
    sheet->sent += bytes;
    return sheet->sent >= sheet->rows.size() ? TWRC_XFERDONE : TWRC_SUCCESS;
}

TW_UINT16 SaneScanner::imageNativeXfer(TW_UINT16 msg, TW_HANDLE* data) {
    if (msg != MSG_GET) {
        return fail(TWCC_BADPROTOCOL);
    }
    if (state() != 6) {
        return fail(TWCC_SEQERROR);
    }
    if (!data) {
        return fail(TWCC_BADVALUE);
    }
    ScannedSheet* sheet = currentSheet();
    if (!sheet) {
        return fail(TWCC_SEQERROR);
    }
    state_ = 7;
    if (sheet->cancelled) {
        return TWRC_CANCEL;
    }
    if (sheet->failure != TWCC_SUCCESS) {
        return fail(sheet->failure);
    }
    sources::PageRaster raster;
    raster.rows = sheet->rows.data();
    raster.width = sheet->width;
    raster.height = sheet->height;
    raster.samplesPerPixel = sheet->pixelType == TWPT_RGB ? 3 : 1;
    raster.bitsPerSample = sheet->pixelType == TWPT_BW ? 1 : 8;
    raster.xResolution = sheet->xResolution;
    raster.yResolution = sheet->yResolution;
    TW_HANDLE image = sources::nativeImageHandle(
        raster, entry_.DSM_MemAllocate ? entry_.DSM_MemAllocate : sources::allocateZeroed);
    if (!image) {
        return fail(TWCC_LOWMEMORY);
    }
    *data = image;
    sheet->sent = sheet->rows.size();
    return TWRC_XFERDONE;
}

// --- The batch -----------------------------------------------------------------------------------

void SaneScanner::startBatch() {
    stopBatch();
    {
        std::lock_guard lock(batchMutex_);
        stopping_ = false;
        noMoreSheets_ = false;
        batchFinished_ = false;
        deviceBusy_ = false;
        abandoned_ = false;
        sheets_.clear();
        pagesEnded_ = 0;
        transferLimit_ = capabilities_->transferCount();
        fromFeeder_ = capabilities_->feederEnabled();
        timeout_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(settings_.timeoutSeconds));
    }
    ++documentNumber_;
    lastProgress_ = ticksNow();
    watchdog_ = std::thread([this] { watch(); });
    const DSM_ENTRY_PROC entry = entry_.DSM_Entry;
    const TW_IDENTITY source = sourceIdentity_;
    const TW_IDENTITY app = appIdentity_;
    events_ = std::thread([this, entry, source, app] { announce(entry, source, app); });
    // Last, so that the batch's own threads are not taken for the sheet's (SaneDevice::start).
    feeder_ = std::thread([this] { feed(); });
}

void SaneScanner::stopBatch() {
    // The feeder sees the stop after the SANE call it is in and leaves the device by itself;
    // only a call that does not come back within a second (a device that stopped answering)
    // is ended with sane_cancel from here. SANE allows that from any thread, but backends
    // survive it badly while data is flowing: SANE's test backend, cancelled in the middle of
    // its sane_start, loses track of the reader thread it started, which then runs on after
    // the backend is unloaded.
    constexpr auto kGrace = std::chrono::seconds(1);
    bool blocked = false;
    {
        std::unique_lock lock(batchMutex_);
        stopping_ = true;
        batchWake_.notify_all();
        blocked = !batchWake_.wait_for(lock, kGrace, [this] { return !deviceBusy_; });
    }
    const bool running = feeder_.joinable();
    if (running && blocked && sane_) {
        sane_->cancel();
    }
    if (feeder_.joinable()) {
        feeder_.join();
    }
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
    const auto self = std::this_thread::get_id();
    if (retiredEvents_.joinable() && retiredEvents_.get_id() != self) {
        retiredEvents_.join();
    }
    if (events_.joinable()) {
        if (events_.get_id() == self) {
            // Called from the event's own callback: that thread ends when the callback returns,
            // and whoever stops next from another thread joins it.
            retiredEvents_ = std::move(events_);
        } else {
            events_.join();
        }
    }
    if (running && sane_) {
        sane_->cancel(); // the device leaves the batch
    }
    std::lock_guard lock(batchMutex_);
    sheets_.clear();
    spareBuffers_.clear();
    batchFinished_ = true;
    deviceBusy_ = false;
}

void SaneScanner::progress() {
    lastProgress_ = ticksNow();
}

void SaneScanner::announce(DSM_ENTRY_PROC entry, TW_IDENTITY source, TW_IDENTITY app) {
    TW_UINT16 message = MSG_XFERREADY;
    {
        std::unique_lock lock(batchMutex_);
        // Never from inside a triplet, and only once the first sheet is read or none came.
        batchWake_.wait(lock, [this] {
            return stopping_ || (!inCall_ && (!sheets_.empty() || batchFinished_));
        });
        if (stopping_) {
            return;
        }
        if (sheets_.empty()) {
            message = MSG_CLOSEDSREQ; // the feeder was empty
        } else {
            if (state_.load() != 5) {
                return;
            }
            state_ = 6;
        }
    }
    const TW_UINT16 answer = entry(&source, &app, DG_CONTROL, DAT_NULL, message, nullptr);
    if (message == MSG_XFERREADY && answer != TWRC_SUCCESS) {
        // The manager did not take it (the application is disabling us now): back to 5.
        int ready = 6;
        state_.compare_exchange_strong(ready, 5);
    }
}

void SaneScanner::feed() {
    int started = 0;
    std::vector<std::uint8_t> buffer;
    for (;;) {
        {
            std::unique_lock lock(batchMutex_);
            // One sheet ahead of the application at most.
            batchWake_.wait(lock,
                            [this] { return stopping_ || noMoreSheets_ || sheets_.size() < 2; });
            if (stopping_ || noMoreSheets_ || (!fromFeeder_ && started >= 1) ||
                (transferLimit_ > 0 && started >= transferLimit_)) {
                break;
            }
            deviceBusy_ = true;
            reading_ = {};
            progress();
            if (!spareBuffers_.empty()) {
                buffer = std::move(spareBuffers_.back());
                spareBuffers_.pop_back();
            }
        }
        batchWake_.notify_all();
        ++started;
        bool noDocs = false;
        ScannedSheet sheet = scanSheet(noDocs, std::move(buffer));
        buffer = {};
        std::lock_guard lock(batchMutex_);
        deviceBusy_ = false;
        if (stopping_ || abandoned_ || noDocs) {
            break;
        }
        const bool last = sheet.failure != TWCC_SUCCESS || sheet.cancelled;
        sheets_.push_back(std::move(sheet));
        batchWake_.notify_all();
        if (last) {
            break;
        }
    }
    {
        std::lock_guard lock(batchMutex_);
        batchFinished_ = true;
        deviceBusy_ = false;
    }
    batchWake_.notify_all();
}

ScannedSheet SaneScanner::scanSheet(bool& noDocs, std::vector<std::uint8_t> raw) {
    ScannedSheet sheet;
    SANE_Status status = sane_->start();
    progress();
    if (status == SANE_STATUS_NO_DOCS) {
        noDocs = true;
        return sheet;
    }
    if (status == SANE_STATUS_CANCELLED) {
        sheet.cancelled = true;
        return sheet;
    }
    if (status != SANE_STATUS_GOOD) {
        sheet.failure = conditionFor(status);
        return sheet;
    }
    SANE_Parameters p{};
    if (sane_->parameters(p) != SANE_STATUS_GOOD || p.pixels_per_line <= 0 ||
        p.bytes_per_line <= 0 || !p.last_frame ||
        (p.format != SANE_FRAME_GRAY && p.format != SANE_FRAME_RGB) ||
        (p.depth != 1 && p.depth != 8) || (p.format == SANE_FRAME_RGB && p.depth != 8)) {
        // Three-pass colour and 16-bit samples are not offered.
        sheet.failure = TWCC_OPERATIONERROR;
        sane_->cancel();
        return sheet;
    }
    sheet.pixelType = p.format == SANE_FRAME_RGB ? TWPT_RGB : p.depth == 1 ? TWPT_BW : TWPT_GRAY;
    sheet.width = static_cast<std::uint32_t>(p.pixels_per_line);
    const std::size_t channels = p.format == SANE_FRAME_RGB ? 3 : 1;
    const auto depth = static_cast<std::size_t>(p.depth); // 1 or 8, checked above
    sheet.bytesPerRow =
        static_cast<std::uint32_t>((std::size_t{sheet.width} * channels * depth + 7) / 8);
    const double dpi = capabilities_->resolution();
    sheet.xResolution = sheet.yResolution = dpi > 0 ? dpi : 72;
    sheet.deviceLines = p.lines > 0 ? p.lines : -1;
    sheet.infoKnown = true;
    {
        std::lock_guard lock(batchMutex_);
        reading_ = sheet; // no rows yet: the watchdog describes a stalled sheet by it
    }

    // The device's rows, perhaps padded, and perhaps of unknown count (lines = -1).
    const auto deviceRow = static_cast<std::size_t>(p.bytes_per_line);
    const std::size_t announced = p.lines > 0 ? deviceRow * static_cast<std::size_t>(p.lines) : 0;
    raw.resize(p.lines > 0 ? announced : std::max<std::size_t>(deviceRow * 64, 1u << 20));
    std::size_t filled = 0;
    // With a known size the sheet's last byte is read on its own (see letSheetThreadsSettle).
    const std::size_t lastByte = p.lines > 0 ? raw.size() - 1 : SIZE_MAX;
    constexpr auto kDrainAtStop = std::chrono::milliseconds(250);
    bool draining = false;
    std::chrono::steady_clock::time_point drainUntil;
    for (;;) {
        if (filled == raw.size()) {
            raw.resize(raw.size() * 2);
        }
        std::size_t wanted = raw.size() - filled;
        if (filled < lastByte) {
            wanted = std::min(wanted, lastByte - filled);
        } else if (filled == lastByte) {
            sane_->letSheetThreadsSettle();
        }
        std::size_t got = 0;
        status = sane_->read(raw.data() + filled, wanted, got);
        filled += got;
        if (status != SANE_STATUS_GOOD) {
            break;
        }
        if (got > 0) {
            progress();
        } else {
            // A read that answers with nothing is no sign of life (the watchdog still counts),
            // and is not asked again at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
            std::lock_guard lock(batchMutex_);
            if (abandoned_) {
                return sheet;
            }
            if (stopping_) {
                // A stop in the middle of a sheet: what is left of it is still read when it
                // comes at once, so that a backend's reader thread ends by itself instead of
                // being cancelled in the middle of its work (see stopBatch).
                const auto now = std::chrono::steady_clock::now();
                if (!draining) {
                    draining = true;
                    drainUntil = now + kDrainAtStop;
                } else if (now >= drainUntil) {
                    return sheet;
                }
            }
        }
    }
    if (status == SANE_STATUS_NO_DOCS && filled == 0) {
        // Devices that find the feeder empty only when they pull the sheet: no page came.
        noDocs = true;
        return sheet;
    }
    if (status == SANE_STATUS_CANCELLED) {
        sheet.cancelled = true;
    } else if (status != SANE_STATUS_EOF) {
        sheet.failure = conditionFor(status);
    } else if (filled < announced || filled % deviceRow != 0) {
        // The sheet ended before the rows the device announced, or in the middle of a row: the
        // device went away (unplugged, off the network, its reader died), and a page cut short
        // is not delivered as if it were whole.
        sheet.failure = TWCC_OPERATIONERROR;
    }
    sheet.height = static_cast<std::uint32_t>(filled / deviceRow);
    if (deviceRow == sheet.bytesPerRow) {
        raw.resize(std::size_t{sheet.height} * deviceRow);
        sheet.rows = std::move(raw);
    } else {
        sheet.rows.resize(std::size_t{sheet.height} * sheet.bytesPerRow);
        for (std::uint32_t y = 0; y < sheet.height; ++y) {
            std::memcpy(sheet.rows.data() + std::size_t{y} * sheet.bytesPerRow,
                        raw.data() + std::size_t{y} * deviceRow, sheet.bytesPerRow);
        }
    }
    if (sheet.pixelType == TWPT_BW) {
        // SANE's line art has 1 = black; the memory transfer's bitonal rows 0 = black.
        for (std::uint8_t& byte : sheet.rows) {
            byte = static_cast<std::uint8_t>(~byte);
        }
    }
    return sheet;
}

void SaneScanner::watch() {
    std::unique_lock lock(batchMutex_);
    while (!stopping_ && !batchFinished_) {
        if (!deviceBusy_) {
            batchWake_.wait(lock, [this] { return stopping_ || batchFinished_ || deviceBusy_; });
            continue;
        }
        const auto last = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(lastProgress_.load()));
        const auto deadline = last + timeout_;
        if (std::chrono::steady_clock::now() < deadline) {
            // Progress does not wake us: at the deadline the newest progress is looked at again.
            batchWake_.wait_until(lock, deadline);
            continue;
        }
        // Nothing for Timeout seconds: give the sheet up and end the batch; the feeder's call
        // comes back once the device takes the cancel.
        abandoned_ = true;
        ScannedSheet stalled = std::move(reading_);
        stalled.rows.clear();
        stalled.height = 0;
        stalled.failure = TWCC_OPERATIONERROR;
        sheets_.push_back(std::move(stalled));
        batchFinished_ = true;
        lock.unlock();
        batchWake_.notify_all();
        sane_->cancel();
        return;
    }
}

} // namespace quillet::sanesource
