#pragma once

#include "twain/TwainTypes.h"
#include "twain/sources/sane/DeviceLookup.h"
#include "twain/sources/sane/SaneCapabilities.h"
#include "twain/sources/sane/SaneDevice.h"
#include "twain/sources/sane/SaneSettings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillet::sanesource {

// One sheet as the source hands it on: its rows in the memory transfer's layout (no padding,
// bitonal 0 = black, RGB order), or why it failed.
struct ScannedSheet {
    std::vector<std::uint8_t> rows;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesPerRow = 0;
    TW_UINT16 pixelType = TWPT_GRAY;
    double xResolution = 0;
    double yResolution = 0;
    bool infoKnown = false;           // the device told its parameters
    std::int32_t deviceLines = -1;    // the rows the device announced; -1: unknown
    TW_UINT16 failure = TWCC_SUCCESS; // not success: the page ends with TWRC_FAILURE
    bool cancelled = false;           // cancelled at the device: TWRC_CANCEL
    std::size_t sent = 0;             // bytes already transferred
};

// The TWAIN data source over one SANE device (velmora-sane.ds): states 3 to 7, the triplets of
// a memory or native transfer, and the events the source raises.
//
// SANE is initialised at MSG_OPENDS and left with sane_exit at MSG_CLOSEDS (and when the object
// is destroyed, as at unloading); no SANE call happens outside that pair. MSG_ENABLEDS starts a
// batch: a feeder thread calls sane_start for every sheet and reads each one whole (so pages of
// unknown length get their real one), one sheet ahead of the application; a watchdog cancels
// the device when it delivers nothing for Timeout seconds; an event thread raises MSG_XFERREADY
// once the first sheet is read (MSG_CLOSEDSREQ when the feeder is empty), never from inside a
// triplet. MSG_ENDXFER waits for the next sheet or the end of the batch (bounded by the
// watchdog). MSG_RESET, MSG_DISABLEDS and MSG_CLOSEDS call sane_cancel and join the threads:
// the manager refuses events while those run.
class SaneScanner {
public:
    explicit SaneScanner(std::string configurationPath);
    ~SaneScanner();
    SaneScanner(const SaneScanner&) = delete;
    SaneScanner& operator=(const SaneScanner&) = delete;

    // Every DS_Entry triplet, one at a time; never throws.
    TW_UINT16 handle(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                     TW_MEMREF data);

    int state() const { return state_.load(); }

    // Whether the last answer to DAT_IDENTITY / MSG_GET came from the INI files alone, or from
    // the device named there: false when it depended on which devices SANE found (no device
    // named, or the named one not found), so that the manager asks again at the next listing.
    bool identityFromFiles() const { return identityFromFiles_; }

    // What the Setup dialog shows and where it stores the choice.
    struct SetupRequest {
        SaneCapabilities& capabilities; // of the open device; takes the choice
        // Starts listing every device SANE finds, on a thread of the source's (once the dialog
        // is sure to show).
        std::function<DeviceListing&()> listDevices;
        std::string deviceName; // the open device
        std::string iniPath;    // the user's INI file, written by the dialog
    };
    // The Setup dialog's hook: shows the settings of the open device and the devices SANE
    // finds, takes the choice into the capabilities and stores it with the device chosen in
    // the user's INI file. Answers 1 when the user saved, 0 when he cancelled, -1 when no
    // dialog can be shown (no QApplication on the calling thread). Set by the data source
    // entry; null when the host has no Qt Widgets.
    using SetupDialog = int (*)(SetupRequest& request);
    void setSetupDialog(SetupDialog dialog) { setupDialog_ = dialog; }

private:
    TW_UINT16 dispatch(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                       TW_MEMREF data);
    TW_UINT16 fail(TW_UINT16 condition);

    TW_UINT16 identity(TW_IDENTITY* origin, TW_UINT16 msg, TW_IDENTITY* data);
    TW_UINT16 capability(TW_UINT16 msg, TW_CAPABILITY* data);
    TW_UINT16 userInterface(TW_UINT16 msg, TW_USERINTERFACE* data);
    TW_UINT16 setupMemXfer(TW_UINT16 msg, TW_SETUPMEMXFER* data);
    TW_UINT16 pendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* data);
    TW_UINT16 imageInfo(TW_UINT16 msg, TW_IMAGEINFO* data);
    TW_UINT16 imageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* data);
    TW_UINT16 imageMemXfer(TW_UINT16 msg, TW_IMAGEMEMXFER* data);
    TW_UINT16 imageNativeXfer(TW_UINT16 msg, TW_HANDLE* data);
    TW_IDENTITY identityNow();

    // The batch.
    void startBatch();
    void stopBatch();
    void feed();
    ScannedSheet scanSheet(bool& noDocs, std::vector<std::uint8_t> buffer);
    void watch();
    void announce(DSM_ENTRY_PROC entry, TW_IDENTITY source, TW_IDENTITY app);
    void progress();
    TW_UINT16 pendingCount();
    ScannedSheet* currentSheet();
    std::uint32_t preferredBytes(std::uint32_t rowBytes) const;

    const std::string configurationPath_;
    std::mutex callMutex_; // one triplet at a time

    // Touched by triplets only (and by the feeder while a batch runs, which owns the device's
    // reads then).
    SaneSettings settings_;
    std::shared_ptr<SaneDevice> sane_; // shared only with the Setup dialog's device listing
    std::optional<SaneCapabilities> capabilities_;
    std::string vendorModel_;
    TW_IDENTITY sourceIdentity_{};
    TW_IDENTITY appIdentity_{};
    TW_ENTRYPOINT entry_{};
    TW_UINT16 condition_ = TWCC_SUCCESS;
    std::uint32_t documentNumber_ = 0;
    std::uint32_t pagesEnded_ = 0; // in this batch
    SetupDialog setupDialog_ = nullptr;
    std::string cachedName_;       // "<vendor> <model>" found for DAT_IDENTITY in state 3
    std::string cachedNameDevice_; // the [Device] Name it was found for
    bool identityFromFiles_ = true;

    // Shared with the batch's threads, under batchMutex_.
    std::atomic<int> state_{3};
    std::mutex batchMutex_;
    std::condition_variable batchWake_;
    bool inCall_ = false;
    bool stopping_ = false;
    bool noMoreSheets_ = false;
    bool batchFinished_ = true;
    bool deviceBusy_ = false; // the feeder is inside a SANE call that the watchdog guards
    bool abandoned_ = false;  // the watchdog gave the sheet up
    ScannedSheet reading_;    // the parameters of the sheet being read, without its rows
    std::deque<ScannedSheet> sheets_;
    // Buffers of transferred sheets, kept for the next ones: a page of 25 MB is not faulted in
    // and zeroed anew for every sheet.
    std::vector<std::vector<std::uint8_t>> spareBuffers_;
    std::atomic<std::int64_t> lastProgress_{0};
    std::chrono::steady_clock::duration timeout_{};
    int transferLimit_ = -1;
    bool fromFeeder_ = false;
    std::thread feeder_;
    std::thread watchdog_;
    std::thread events_;
    std::thread retiredEvents_; // an event thread that stopped the batch from its own callback
};

} // namespace quillet::sanesource
