#pragma once

#include "twain/TwainTypes.h"
#include "twain/sources/virtual/Capabilities.h"
#include "twain/sources/virtual/Feeder.h"
#include "twain/sources/virtual/ScannedPage.h"
#include "twain/sources/virtual/ScannerSettings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillet::virtualscanner {

// The virtual Velmora document scanner behind one loaded velmora-virtual.ds: the TWAIN source
// states 3 (closed) to 7 (transferring), the triplets of a memory-transfer session, and the
// events the source raises.
//
// Calls: handle() takes every DS_Entry triplet, one at a time (it serialises concurrent calls
// itself), and never throws. Events (MSG_XFERREADY after MSG_ENABLEDS, MSG_CLOSEDSREQ after
// MSG_ENABLEDSUIONLY or an enable with an empty feeder) are sent from a thread of the source's
// own, through the manager's DSM_Entry (from DAT_ENTRYPOINT, else the process's DSM_Entry),
// only after the triplet that caused them has returned. MSG_DISABLEDS and MSG_CLOSEDS cancel an
// event not yet sent, and wait for one being delivered: a manager must not make an event call
// wait for a lock it holds while it forwards a triplet to the source.
//
// The configuration is read again at each MSG_OPENDS (the feeder is filled then) and for each
// DAT_IDENTITY / MSG_GET.
class VirtualScanner {
public:
    explicit VirtualScanner(std::string configurationPath);
    ~VirtualScanner();
    VirtualScanner(const VirtualScanner&) = delete;
    VirtualScanner& operator=(const VirtualScanner&) = delete;

    TW_UINT16 handle(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                     TW_MEMREF data);

    // The TWAIN state as the source sees it: 3 closed, 4 open, 5 enabled, 6 ready, 7 transferring.
    int state() const { return state_.load(); }

    // The identity the configuration describes, as DAT_IDENTITY / MSG_GET answers it.
    static TW_IDENTITY identityFrom(const ScannerSettings& settings);

private:
    TW_UINT16 dispatch(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                       TW_MEMREF data);
    TW_UINT16 fail(TW_UINT16 condition);

    TW_UINT16 identity(TW_IDENTITY* origin, TW_UINT16 msg, TW_IDENTITY* data);
    TW_UINT16 entryPoint(TW_UINT16 msg, TW_ENTRYPOINT* data);
    TW_UINT16 capability(TW_UINT16 msg, TW_CAPABILITY* data);
    TW_UINT16 userInterface(TW_UINT16 msg, TW_USERINTERFACE* data);
    TW_UINT16 setupMemXfer(TW_UINT16 msg, TW_SETUPMEMXFER* data);
    TW_UINT16 pendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* data);
    TW_UINT16 imageInfo(TW_UINT16 msg, TW_IMAGEINFO* data);
    TW_UINT16 imageMemXfer(TW_UINT16 msg, TW_IMAGEMEMXFER* data);
    TW_UINT16 imageNativeXfer(TW_UINT16 msg, TW_HANDLE* data);
    TW_UINT16 imageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* data);

    ScannedPage& readyPage();
    std::uint32_t preferredBuffer();
    void afterPage();
    void paceSheet();

    // Events from the source's own thread.
    void announceLater(TW_UINT16 message, std::chrono::steady_clock::time_point when);
    void cancelAnnouncement();

    const std::string configurationPath_;
    std::mutex callMutex_; // one triplet at a time

    // Touched by triplets only.
    ScannerSettings settings_;
    std::optional<Capabilities> capabilities_;
    Feeder feeder_;
    std::vector<std::string> pageFiles_;
    std::optional<ScannedPage> page_;
    TW_IDENTITY sourceIdentity_{};
    TW_IDENTITY appIdentity_{};
    TW_ENTRYPOINT entry_{};
    TW_UINT16 condition_ = TWCC_SUCCESS;
    std::chrono::steady_clock::time_point batchStart_{};

    // Shared with the event thread.
    std::atomic<int> state_{3};
    std::mutex eventMutex_;
    std::condition_variable eventWake_;
    bool inCall_ = false;
    bool eventCancelled_ = false;
    std::thread eventThread_;
    // An event thread that asked for the next announcement from inside its own callback: it
    // cannot join itself, so its handle waits here until another thread joins it (never
    // detached, or it could still be running our code when the library is unloaded).
    std::thread retiredEventThread_;
};

} // namespace quillet::virtualscanner
