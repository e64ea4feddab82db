#pragma once

#include "acquisition/SourceCatalogue.h"
#include "acquisition/SourceEventQueue.h"
#include "twain/TwainTypes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quillet {

class DiagLog;
struct ScanJobState;

// The application's side of the TWAIN protocol: loads the data source manager, opens it and a
// data source (the scanner driver) by product name, negotiates the few capabilities the program
// needs, enables the source with or without its own dialog, reacts to the source's events and
// tears everything down again. It also holds the catalogue of the maker's sources.
//
// The manager is the shared library `managerLibrary` ("libtwaindsm.so" unless a test gives
// another), loaded by plain name with dlopen (the program's run path finds it in the program
// folder), its entry "DSM_Entry" found by name. It is loaded once per session object.
//
// Threads: every operation runs on the thread that owns the session (the user-interface thread
// or a console tool's loop). The source raises its events on its own thread through the
// manager's callback, which only appends them to `events()`; the owner hands them on with
// processQueuedEvents(), which treats each one as a message the source claimed: the event is
// handled, the source is closed and scanRequested is cleared. The session is reopened by name
// at the next scan.
//
// Operations answer 1 for success and 0 for failure; they never throw on a protocol failure.
// With the manager library missing every call answers 0 and lastReturnCode() is TWRC_FAILURE.
class CTwainSession {
public:
    // A window for the manager's MSG_OPENDSM. Linux has no window handles for TWAIN: any
    // non-null value stands for the owner's window (a console tool passes any non-null token);
    // null is "not a valid window".
    using WindowHandle = void*;

    // The page transfer of one batch, called by transferAllPages with the image information of
    // the page at hand. Answers 1 when pages are still pending (ask again), 0 when the batch is
    // over. Unset: each page is ended with MSG_ENDXFER untransferred, so the source is never
    // left in state 7.
    using PageTransfer = std::function<int(CTwainSession& session, const TW_IMAGEINFO& info)>;
    // Completion of a multi-page TIFF job, run once after the last page of an MTIFF batch,
    // after the conversion worker has finished and before pageCounter is reset. Unset: nothing.
    using JobCompletion = std::function<void()>;
    // A page given up before the page transfer saw it (its image information could not be
    // read), reported with the reason. Unset: nothing.
    using PageLoss = std::function<void(const std::string& reason)>;
    // The end of every batch, after the conversion worker has finished and after the job
    // completion, before pageCounter is reset. Unset: nothing.
    using BatchEnd = std::function<void()>;
    // How one poll period of the wait for the conversion at a batch's end is spent (it must
    // return after about `period`). Unset: the thread sleeps.
    using WorkerWait = std::function<void(std::chrono::milliseconds period)>;

    static constexpr const char* kDefaultManagerLibrary = "libtwaindsm.so";

    // Nothing is loaded yet: all flags 0, modalUI 1, transferCount -1. `job` and `log` must
    // outlive the session.
    CTwainSession(ScanJobState& job, const DiagLog& log,
                  std::string managerLibrary = kDefaultManagerLibrary);
    // Slot 1: closeAll.
    virtual ~CTwainSession();
    CTwainSession(const CTwainSession&) = delete;
    CTwainSession& operator=(const CTwainSession&) = delete;

    // --- Overridable slots --------------------------------------------------------------------

    // Slot 0: the manager's own selection dialog (MSG_USERSELECT) after asking for the default
    // source when none is known. Answers sourceKnown. The program's own commands do not use it.
    virtual int selectSourceByUser();
    // Slot 2: fills the application identity (version 1.6, protocol 1.9, DG_CONTROL | DG_IMAGE
    // | DF_APP2, English/USA, ProductName = the job's appTitle).
    virtual void initAppIdentity();
    // Slot 3: opens the source whose ProductName equals `name` exactly: MSG_OPENDS with Id 0
    // and that ProductName (so the manager need not read its whole list first); only a manager
    // that opens another source then is walked (MSG_GETFIRST / MSG_GETNEXT) for the name.
    // `identity`, when given, is first copied into the source identity. Answers isSourceReady.
    virtual int openSourceByName(const std::string& name, const TW_IDENTITY* identity = nullptr);
    // Slot 4: opens `identity` (or the default source when none is known yet). Answers whether
    // the source is open. The program's own commands do not use it.
    virtual int openSourceByIdentity(const TW_IDENTITY* identity);
    // Slot 5: asked before each page: 0 transfer it, 1 skip it, 2 cancel all pages. Answers 0.
    virtual int onImageInfo(const TW_IMAGEINFO& info);
    // Slot 6: MSG_DISABLEDS when enabled; 1 when it succeeded, else 0.
    virtual int disableSource();
    // Slot 7: MSG_CLOSEDSREQ arrived; the source is closed right after. Answers 1.
    virtual int onCloseRequest();

    // --- Commands for the rest of the program -------------------------------------------------

    // Loads and opens the manager with `window` as parent. Answers 1 at once when already loaded;
    // 0 when `window` is null or the library (or its DSM_Entry) is missing; otherwise 1, even
    // when the manager refused to open (managerOpen() then tells).
    int openSourceManager(WindowHandle window);
    // 0 for an empty name; opens the source `name` when none is open (0 when that fails); 1.
    int ensureSourceOpen(const std::string& name);
    // Starts a scan of `count` pages (-1: all) from the source `name`, without its dialog. Runs
    // with the job's scanRequested already 1 and clears it when the start fails. Answers 0 only
    // when the source compresses while saving is off (the caller shows "Must select save
    // file."); 1 otherwise, also when the source could not be opened or enabled.
    int startScan(const std::string& name, int count);
    // Shows the source's own settings dialog without scanning (MSG_ENABLEDSUIONLY). Answers 1.
    int runSetup(const std::string& name);
    // Handles one message the source raised, as a message it claimed: when the source is
    // enabled, handleSourceEvent, then closeSource, then scanRequested = 0; otherwise nothing (a
    // stale message). Answers 0.
    int processMessage(TW_UINT16 twMessage);
    // Hands every queued source message to processMessage, oldest first, on the calling thread.
    // Answers how many were taken from the queue.
    int processQueuedEvents();
    // True when a source message is queued, waiting up to `timeout` for one.
    bool waitForEvent(std::chrono::milliseconds timeout) { return events_.waitFor(timeout); }
    // The queue the manager's callback fills; its readyDescriptor() suits a window's loop.
    SourceEventQueue& events() { return events_; }
    // Closes the manager (which closes and disables the source first) and unloads the library.
    // Nothing when not loaded.
    void closeAll();

    // --- The catalogue of the maker's sources -------------------------------------------------

    // Rebuilds the catalogue from the manager's list (MSG_GETFIRST / MSG_GETNEXT). Answers 1;
    // the catalogue is empty when the manager is not open.
    int enumerateSources();
    std::uint16_t sourceCount() const { return catalogue_.sourceCount(); }
    // Copies entry `number` (1-based) into selectedSource(); 0 for 0.
    int selectSourceRecord(unsigned number) { return catalogue_.selectSourceRecord(number); }
    const SourceRecord& selectedSource() const { return catalogue_.selectedSource; }
    const SourceCatalogue& catalogue() const { return catalogue_; }

    // --- Hooks --------------------------------------------------------------------------------

    void setPageTransfer(PageTransfer transfer) { pageTransfer_ = std::move(transfer); }
    void setJobCompletion(JobCompletion completion) { jobCompletion_ = std::move(completion); }
    void setPageLoss(PageLoss loss) { pageLoss_ = std::move(loss); }
    void setBatchEnd(BatchEnd end) { batchEnd_ = std::move(end); }
    void setWorkerWait(WorkerWait wait) { workerWait_ = std::move(wait); }

    // --- Protocol operations ------------------------------------------------------------------

    // Every protocol call: DSM_Entry(appIdentity, destination, dg, dat, msg, data). Keeps the
    // return code in lastReturnCode and, after anything but TWRC_SUCCESS, fetches the condition
    // code into status. Answers 1 only for TWRC_SUCCESS; 0 with lastReturnCode TWRC_FAILURE when
    // the library is not loaded. `destination` null addresses the manager itself.
    int callManager(TW_IDENTITY* destination, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                    TW_MEMREF data);
    // callManager addressed to the current source.
    int callSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return callManager(&sourceIdentity_, dg, dat, msg, data);
    }

    // MSG_OPENDSM with `window` as parent; managerOpen = the result.
    int openManager(WindowHandle window);
    // Only when the manager is open: closeSource, then MSG_CLOSEDSM; managerOpen is 0 afterwards
    // whatever the manager answered.
    int closeManager();
    // MSG_GETDEFAULT into the source identity; sourceKnown = the result.
    int getDefaultSource();
    // Only when a source is open: disableSource first (when the source refuses because it still
    // holds pages, they are given up with MSG_RESET and it is disabled again), then MSG_CLOSEDS.
    // sourceOpen is 0 afterwards whatever the answer; messages still queued are dropped.
    int closeSource();
    // MSG_GETCURRENT of `cap`; on success the caller owns capability.hContainer and releases it
    // with freeContainer. Only when isSourceReady.
    int getCapability(TW_UINT16 cap, TW_UINT16 containerType, TW_CAPABILITY& capability);
    // The current value of a one-value capability (its 32-bit Item); 0 when the source cannot
    // report it or answers with another kind of container.
    int getCapabilityValue(TW_UINT16 cap, TW_UINT32& value);
    // MSG_SET of a one-value capability, INT16 when `isSigned`, else UINT16; `value` is cut to 16
    // bits. Only when isSourceReady.
    int setCapabilityValue(TW_UINT16 cap, int value, bool isSigned);
    // CAP_XFERCOUNT = `count` (signed). A source answering TWRC_CHECKSTATUS gets its own current
    // count set again, unsigned. On success transferCount holds the accepted count.
    int setTransferCount(int count);
    // MSG_ENABLEDS. Success: sourceEnabled 1 and modalUI as the source returned it; failure:
    // sourceEnabled 0, modalUI 1.
    int enableSource(bool showUI);
    // MSG_ENABLEDSUIONLY, after forcing memory transfer in hidden mode on an open source that is
    // not yet enabled. Flags as enableSource.
    int enableSourceUIOnly();
    // DG_IMAGE / DAT_IMAGEINFO / MSG_GET; only while the source is enabled.
    int getImageInfo(TW_IMAGEINFO& info);
    // MSG_ENDXFER; 1 only when it succeeded and pages are still pending.
    int endTransfer(TW_PENDINGXFERS& pending);
    int endTransfer();
    int resetTransfers();

    // The batch of a transfer-ready event: image information, the onImageInfo answer, then the
    // page transfer, a skip or a reset, until no page is pending. A page whose image
    // information cannot be read is given up with MSG_ENDXFER and the pages behind it are
    // still asked for.
    void transferAllPages();
    // Reacts to one source message by its TWMessage (transfer ready, close request, close ok).
    void handleSourceEvent(TW_UINT16 twMessage);

    // The manager's memory: DSM_MemAllocate / DSM_MemFree of the library (calloc / free, which is
    // what the manager uses, while none is loaded). A handle is its own address on Linux.
    TW_HANDLE allocateContainer(TW_UINT32 size) const;
    void freeContainer(TW_HANDLE handle) const;

    // --- State --------------------------------------------------------------------------------

    bool isLoaded() const { return library_ != nullptr && dsmEntry_ != nullptr; }
    bool isManagerReady() const { return isLoaded() && managerOpen_ != 0; }
    bool isSourceReady() const { return isManagerReady() && sourceOpen_ != 0; }

    int sourceKnown() const { return sourceKnown_; }
    int managerOpen() const { return managerOpen_; }
    int sourceOpen() const { return sourceOpen_; }
    int sourceEnabled() const { return sourceEnabled_; }
    int modalUI() const { return modalUI_; }
    int transferCount() const { return transferCount_; }
    TW_UINT16 lastReturnCode() const { return lastReturnCode_; }
    const TW_STATUS& status() const { return status_; }
    const TW_IDENTITY& appIdentity() const { return appIdentity_; }
    TW_IDENTITY& sourceIdentity() { return sourceIdentity_; }
    WindowHandle parentWindow() const { return parentWindow_; }
    const std::string& managerLibrary() const { return managerLibrary_; }
    ScanJobState& job() { return job_; }
    const DiagLog& log() const { return log_; }

    // Working values of the page transfer: the buffer sizes the source last reported, and the
    // result of the last capability set or transfer call, by which the transfer loop steers.
    TW_SETUPMEMXFER setupMemXfer{};
    int lastResult = 0;

private:
    // MSG_ENABLEDS or MSG_ENABLEDSUIONLY, and the flags that follow from the answer.
    int enableWith(TW_UINT16 msg, bool showUI);
    // MSG_OPENDS of sourceIdentity and the registration of the event callback.
    int openCurrentSource();
    void scanLog(const char* message) const;

    ScanJobState& job_;
    const DiagLog& log_;
    std::string managerLibrary_;

    SourceCatalogue catalogue_;
    void* library_ = nullptr;
    DSM_ENTRY_PROC dsmEntry_ = nullptr;
    DSM_MEM_ALLOCATE_PROC memAllocate_ = nullptr;
    DSM_MEM_FREE_PROC memFree_ = nullptr;
    TW_IDENTITY appIdentity_{};
    TW_IDENTITY sourceIdentity_{};
    TW_STATUS status_{};
    TW_UINT16 lastReturnCode_ = TWRC_SUCCESS;
    WindowHandle parentWindow_ = nullptr;
    int sourceKnown_ = 0;
    int managerOpen_ = 0;
    int sourceOpen_ = 0;
    int sourceEnabled_ = 0;
    int modalUI_ = 1;
    int transferCount_ = -1;

    PageTransfer pageTransfer_;
    JobCompletion jobCompletion_;
    PageLoss pageLoss_;
    BatchEnd batchEnd_;
    WorkerWait workerWait_;
    // The callback's RefCon points here from MSG_REGISTER_CALLBACK until the source is closed.
    SourceEventQueue events_;
};

} // namespace quillet
