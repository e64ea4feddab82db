/*
 * Drives a TWAIN source from loading the manager library to closing it again. The stages build on
 * each other: library, manager, source, enabled source, with sourceOpen_, sourceEnabled_ and
 * managerOpen_ recording how far the session has come, and closing goes back the same way.
 * Requests to the manager go through callManager, which keeps the return code and, on a failure,
 * the status. Events arrive by callback on another thread and are only queued; the owner's thread
 * takes them in processQueuedEvents, and a ready transfer then runs the whole batch inside that
 * call. The pages themselves are moved by the pageTransfer_ hook, with batchEnd_ called once the
 * conversion is idle.
 */
#include "acquisition/TwainSession.h"

#include "pipeline/ConversionWorker.h"

#include "config/DiagLog.h"
#include "platform/PageMemory.h"
#include "records/ScanJobState.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <thread>

namespace quillet {

namespace {

// Called by the manager on the source's thread. It only queues the message; the owner's thread
// does the work. Never lets an exception out (push is noexcept).
TW_UINT16 queueSourceEvent(TW_IDENTITY* /*origin*/, TW_IDENTITY* /*destination*/, TW_UINT32 /*dg*/,
                           TW_UINT16 /*dat*/, TW_UINT16 msg, TW_MEMREF refCon) noexcept {
    // refCon is the address of the session's events_, as registered in openCurrentSource.
    if (refCon != nullptr) {
        static_cast<SourceEventQueue*>(refCon)->push(msg);
    }
    return TWRC_SUCCESS;
}

// Cuts the text to N - 1 characters and fills the rest with zeros, so the field is terminated
// whatever the length: "abcdefghij" in a field of 8 is stored as "abcdefg".
template <std::size_t N>
void copyField(char (&field)[N], const std::string& text) {
    const std::size_t length = text.size() < N - 1 ? text.size() : N - 1;
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), length);
}

// The length is bounded by N, so a field that fills its array without a terminator is not read
// past its end. A text longer than the field never compares equal.
template <std::size_t N>
bool fieldEquals(const char (&field)[N], const std::string& text) {
    return std::string_view(field, ::strnlen(field, N)) == text;
}

} // namespace

CTwainSession::CTwainSession(ScanJobState& job, const DiagLog& log, std::string managerLibrary)
    : job_(job), log_(log), managerLibrary_(std::move(managerLibrary)) {}

// Closing here takes the source and the manager down before the library and the event queue go.
CTwainSession::~CTwainSession() {
    closeAll();
}

// --- Slots ---------------------------------------------------------------------------------------

int CTwainSession::selectSourceByUser() {
    // The default source is looked up first, so that the manager's dialog starts from a filled
    // identity. The answer tells whether a source is known, not whether the user picked one: a
    // cancelled dialog after a default was found still answers 1.
    sourceIdentity_ = TW_IDENTITY{};
    if (sourceKnown_ == 0) {
        getDefaultSource();
    }
    if (callManager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &sourceIdentity_)) {
        sourceKnown_ = 1;
    }
    return sourceKnown_;
}

void CTwainSession::initAppIdentity() {
    // The manager assigns the Id when it is opened and recognises the application by it
    // afterwards, so later calls must pass this same appIdentity_.
    appIdentity_.Id = 0;
    appIdentity_.Version.MajorNum = 1;
    appIdentity_.Version.MinorNum = 6;
    appIdentity_.Version.Language = TWLG_ENGLISH_USA;
    appIdentity_.Version.Country = TWCY_USA;
    copyField(appIdentity_.Version.Info, "");
    appIdentity_.ProtocolMajor = 1;
    appIdentity_.ProtocolMinor = 9;
    // DF_APP2: the events come through the registered callback.
    appIdentity_.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
    copyField(appIdentity_.Manufacturer, "");
    copyField(appIdentity_.ProductFamily, "");
    copyField(appIdentity_.ProductName, job_.appTitle);
}

int CTwainSession::openSourceByName(const std::string& name, const TW_IDENTITY* identity) {
    if (identity != nullptr) {
        sourceIdentity_ = *identity;
    }
    if (isManagerReady()) {
        // Asked for by its name, the manager need not read every other source's identity (one
        // may be looking for its device) before it opens this one. An empty name would ask
        // for the default source, a longer one than the field holds for another.
        if (!name.empty() && name.size() < sizeof sourceIdentity_.ProductName) {
            // Only the product name is set; the manager looks the source up by it and fills in the
            // rest of the identity when it opens it.
            sourceIdentity_ = TW_IDENTITY{};
            copyField(sourceIdentity_.ProductName, name);
            sourceOpen_ = openCurrentSource();
            // Two cases end here: the open failed, which answers 0 without walking the list, or
            // the source opened is the one asked for. Only a source of another name goes on to the
            // walk below.
            if (sourceOpen_ == 0 || fieldEquals(sourceIdentity_.ProductName, name)) {
                return isSourceReady() ? 1 : 0;
            }
            closeSource(); // a manager that opened another one: its list is walked instead
        }
        bool found = false;
        // Each step writes the listed identity into sourceIdentity_, so leaving the loop at a
        // match leaves exactly the identity that openCurrentSource opens.
        for (int listed =
                 callManager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &sourceIdentity_);
             listed != 0; listed = callManager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT,
                                               &sourceIdentity_)) {
            if (fieldEquals(sourceIdentity_.ProductName, name)) {
                found = true;
                break;
            }
        }
        if (found) {
            sourceOpen_ = openCurrentSource();
        }
    }
    return isSourceReady() ? 1 : 0;
}

int CTwainSession::openSourceByIdentity(const TW_IDENTITY* identity) {
    if (identity != nullptr) {
        sourceIdentity_ = *identity;
    }
    if (isManagerReady()) {
        if (sourceKnown_ == 0) {
            getDefaultSource();
        }
        sourceOpen_ = openCurrentSource();
    }
    return isSourceReady() ? 1 : 0;
}

// The answer decides what transferAllPages does with the page: 0 hands it to the page transfer, 1
// ends it without transferring it, 2 gives up all pending pages and ends the batch.
int CTwainSession::onImageInfo(const TW_IMAGEINFO& /*info*/) {
    return 0;
}

// Answers 0 both when there was nothing to disable and when the source refused. A caller that must
// tell them apart looks at sourceEnabled_ afterwards, as closeSource does.
int CTwainSession::disableSource() {
    if (sourceEnabled_ == 0) {
        return 0;
    }
    TW_USERINTERFACE ui{};
    if (!callSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui)) {
        return 0;
    }
    sourceEnabled_ = 0;
    return 1;
}

// handleSourceEvent does not use the answer; the source is closed by processMessage once the event
// is handled.
int CTwainSession::onCloseRequest() {
    return 1;
}

// --- Commands ------------------------------------------------------------------------------------

int CTwainSession::openSourceManager(WindowHandle window) {
    // A second call leaves the loaded library, the identity and the first window as they are.
    if (isLoaded()) {
        return 1;
    }
    appIdentity_ = TW_IDENTITY{};
    if (window == nullptr) {
        return 0;
    }
    parentWindow_ = window;
    // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the load instead of
    // a call in the middle of a scan.
    library_ = ::dlopen(managerLibrary_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ != nullptr) {
        void* entry = ::dlsym(library_, DSM_ENTRY_NAME);
        // A library without the entry point is of no use and is unloaded at once, so that library_
        // never stays set without dsmEntry_.
        if (entry == nullptr) {
            ::dlclose(library_);
            library_ = nullptr;
        } else {
            dsmEntry_ = reinterpret_cast<DSM_ENTRY_PROC>(entry);
            // The two memory functions are optional: when they are missing the pointers stay null,
            // and the containers come from calloc and go to free.
            memAllocate_ =
                reinterpret_cast<DSM_MEM_ALLOCATE_PROC>(::dlsym(library_, DSM_MEM_ALLOCATE_NAME));
            memFree_ = reinterpret_cast<DSM_MEM_FREE_PROC>(::dlsym(library_, DSM_MEM_FREE_NAME));
        }
    }
    if (!isLoaded()) {
        return 0;
    }
    initAppIdentity();
    // The answer below only says that the library is loaded. Whether the manager opened is kept in
    // managerOpen_.
    managerOpen_ = openManager(window);
    return 1;
}

int CTwainSession::ensureSourceOpen(const std::string& name) {
    if (name.empty()) {
        return 0;
    }
    // A source that is already open is accepted whatever its name; the name matters only when one
    // has to be opened.
    if (sourceOpen_ == 0 && !openSourceByName(name)) {
        return 0;
    }
    return 1;
}

// Answers 0 in one case only: the source compresses while saving is off. A source that cannot be
// opened or enabled still answers 1, and the caller learns of it from scanRequested, which is set
// back to 0.
int CTwainSession::startScan(const std::string& name, int count) {
    job_.compressionActive = 0;
    if (sourceOpen_ == 0 && !openSourceByName(name)) {
        job_.scanRequested = 0;
        return 1;
    }
    // Capabilities are negotiated between opening and enabling the source, so the transfer
    // mechanism, the compression and the page count all have to be set before enableSource.
    lastResult = setCapabilityValue(ICAP_XFERMECH, TWSX_MEMORY, false);

    // A source that cannot report its compression counts as not compressing: the pages' own
    // image information still tells the transfer what arrives.
    TW_UINT32 compression = TWCP_NONE;
    if (getCapabilityValue(ICAP_COMPRESSION, compression) && compression != TWCP_NONE) {
        job_.compressionActive = 1;
        if (job_.saveToFile == 0) {
            job_.scanRequested = 0;
            return 0;
        }
    } else {
        job_.compressionActive = 0;
    }

    if (job_.twainHiddenMode == 0) {
        lastResult = setCapabilityValue(ICAP_COMPRESSION, TWCP_NONE, false);
    }
    // If the source agrees to no count it is not enabled, and the check of sourceEnabled_ below
    // then withdraws the scan request.
    if (setTransferCount(count)) {
        enableSource(false);
    }
    if (sourceEnabled_ == 0) {
        job_.scanRequested = 0;
    }
    return 1;
}

int CTwainSession::runSetup(const std::string& name) {
    if (sourceOpen_ == 0) {
        openSourceByName(name);
    }
    if (sourceOpen_ != 0) {
        enableSourceUIOnly();
    }
    return 1;
}

// One event ends the session: whatever the message was, the source is closed after it and the scan
// request is withdrawn. A batch is complete by then, because handleSourceEvent returns only after
// its last page and its conversion. A message taken while no source is enabled is dropped.
int CTwainSession::processMessage(TW_UINT16 twMessage) {
    if (sourceEnabled_ == 0) {
        return 0;
    }
    // The source raised this message itself, so it is always one the source claims.
    handleSourceEvent(twMessage);
    closeSource();
    job_.scanRequested = 0;
    return 0;
}

// Counts the messages taken, those dropped by processMessage included. Closing the source empties
// the queue, so messages waiting behind one that ended the session are normally not seen here.
int CTwainSession::processQueuedEvents() {
    int taken = 0;
    TW_UINT16 message = 0;
    while (events_.take(message)) {
        ++taken;
        processMessage(message);
    }
    return taken;
}

void CTwainSession::closeAll() {
    if (!isLoaded()) {
        return;
    }
    // The manager must be closed while its library is still loaded, since the call goes through
    // dsmEntry_. The function pointers lead into that library too and are cleared with it;
    // allocateContainer and freeContainer would otherwise call into unmapped code.
    closeManager();
    ::dlclose(library_);
    library_ = nullptr;
    dsmEntry_ = nullptr;
    memAllocate_ = nullptr;
    memFree_ = nullptr;
    events_.clear();
}

// --- Catalogue -----------------------------------------------------------------------------------

int CTwainSession::enumerateSources() {
    // The manager's list is walked through sourceIdentity; an open source keeps its own.
    TW_IDENTITY scratch{};
    TW_IDENTITY& walked = sourceOpen_ != 0 ? scratch : sourceIdentity_;
    return catalogue_.enumerateSources([this, &walked](bool first, TW_IDENTITY& identity) {
        // The end of the manager's list is reported as a return code other than success, so it
        // stops the walk in the same way as a failure.
        if (!callManager(nullptr, DG_CONTROL, DAT_IDENTITY, first ? MSG_GETFIRST : MSG_GETNEXT,
                         &walked)) {
            return false;
        }
        identity = walked;
        return true;
    });
}

// --- Protocol ------------------------------------------------------------------------------------

int CTwainSession::callManager(TW_IDENTITY* destination, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                               TW_MEMREF data) {
    if (!isLoaded()) {
        lastReturnCode_ = TWRC_FAILURE;
        return 0;
    }
    lastReturnCode_ = dsmEntry_(&appIdentity_, destination, dg, dat, msg, data);
    if (lastReturnCode_ != TWRC_SUCCESS) {
        // The status describes the latest failure only, so it is fetched before any other call. It
        // is asked for through dsmEntry_ directly: going through callManager would overwrite
        // lastReturnCode_ and could recurse.
        status_ = TW_STATUS{};
        dsmEntry_(&appIdentity_, destination, DG_CONTROL, DAT_STATUS, MSG_GET, &status_);
    }
    return lastReturnCode_ == TWRC_SUCCESS ? 1 : 0;
}

int CTwainSession::openManager(WindowHandle window) {
    parentWindow_ = window;
    managerOpen_ = callManager(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &parentWindow_);
    return managerOpen_;
}

int CTwainSession::closeManager() {
    if (!isManagerReady()) {
        return 0;
    }
    // The manager refuses to close while a source is open, so the source goes first.
    closeSource();
    const int closed = callManager(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &parentWindow_);
    managerOpen_ = 0;
    return closed;
}

int CTwainSession::getDefaultSource() {
    sourceKnown_ = callManager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &sourceIdentity_);
    return sourceKnown_;
}

int CTwainSession::closeSource() {
    if (!isSourceReady()) {
        return 0;
    }
    // A failed disable alone is no reason to reset, since disableSource also answers 0 for a
    // source that was not enabled.
    if (!disableSource() && sourceEnabled_ != 0) {
        // Still holding pages (state 6, for example when the image information could not be
        // read): give them up so that the source can be disabled and closed at all.
        resetTransfers();
        disableSource();
    }
    const int closed =
        callManager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &sourceIdentity_);
    sourceOpen_ = 0;
    if (closed) {
        sourceEnabled_ = 0;
    }
    // Whatever the source raised before it was closed belongs to the session that just ended.
    events_.clear();
    return closed;
}

// On success the container belongs to the caller, who has to hand it to freeContainer.
int CTwainSession::getCapability(TW_UINT16 cap, TW_UINT16 containerType,
                                 TW_CAPABILITY& capability) {
    capability = TW_CAPABILITY{};
    capability.Cap = cap;
    capability.ConType = containerType;
    capability.hContainer = nullptr;
    if (!isSourceReady()) {
        return 0;
    }
    return callSource(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &capability);
}

// Reads only a single-value container. For any other kind it answers 0 and leaves `value` as it
// was, so a caller's preset default survives; the container is freed either way.
int CTwainSession::getCapabilityValue(TW_UINT16 cap, TW_UINT32& value) {
    TW_CAPABILITY capability{};
    if (!getCapability(cap, TWON_DONTCARE16, capability)) {
        return 0;
    }
    TW_HANDLE container = capability.hContainer;
    if (container == nullptr) {
        return 0;
    }
    int read = 0;
    if (capability.ConType == TWON_ONEVALUE) {
        // Copied byte by byte because Item need not be aligned for a 32-bit read inside the packed
        // container.
        std::memcpy(&value, static_cast<const char*>(container) + offsetof(TW_ONEVALUE, Item),
                    sizeof value);
        read = 1;
    }
    freeContainer(container);
    return read;
}

int CTwainSession::setCapabilityValue(TW_UINT16 cap, int value, bool isSigned) {
    if (!isSourceReady()) {
        return 0;
    }
    TW_HANDLE container = allocateContainer(sizeof(TW_ONEVALUE));
    if (container == nullptr) {
        return 0;
    }
    TW_ONEVALUE one{};
    one.ItemType = isSigned ? TWTY_INT16 : TWTY_UINT16;
    // Only the low 16 bits are sent: -1 becomes 0xFFFF, and the item type tells the source whether
    // to read that as -1 or as 65535.
    one.Item = static_cast<TW_UINT16>(value);
    std::memcpy(container, &one, sizeof one);
    TW_CAPABILITY capability{};
    capability.Cap = cap;
    capability.ConType = TWON_ONEVALUE;
    capability.hContainer = container;
    const int set = callSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
    // The container stays ours after MSG_SET, accepted or not, so it is freed on both paths.
    freeContainer(container);
    return set;
}

int CTwainSession::setTransferCount(int count) {
    if (setCapabilityValue(CAP_XFERCOUNT, count, true)) {
        transferCount_ = static_cast<TW_INT16>(count);
        return 1;
    }
    // TWRC_CHECKSTATUS means the source did not take the count as asked but settled on a value of
    // its own. That value is read back and set, and transferCount_ records it instead of the
    // requested one: asked for 5 with 1 read back, it holds 1; 0xFFFF read back is kept as -1.
    if (lastReturnCode_ == TWRC_CHECKSTATUS) {
        TW_UINT32 current = 0;
        if (getCapabilityValue(CAP_XFERCOUNT, current) &&
            setCapabilityValue(CAP_XFERCOUNT, static_cast<int>(current & 0xFFFFu), false)) {
            transferCount_ = static_cast<TW_INT16>(current);
            return 1;
        }
    }
    return 0;
}

int CTwainSession::enableSource(bool showUI) {
    return enableWith(MSG_ENABLEDS, showUI);
}

int CTwainSession::enableSourceUIOnly() {
    // With this mode the user may start a scan from the source's own window, and the transfer
    // mechanism can no longer be set once the source is enabled.
    if (job_.twainHiddenMode == 1 && sourceOpen_ != 0 && sourceEnabled_ == 0) {
        lastResult = setCapabilityValue(ICAP_XFERMECH, TWSX_MEMORY, false);
    }
    return enableWith(MSG_ENABLEDSUIONLY, true);
}

// Any answer but success leaves the source counted as not enabled, with modalUI_ back at 1.
int CTwainSession::enableWith(TW_UINT16 msg, bool showUI) {
    TW_USERINTERFACE ui{};
    ui.ShowUI = showUI ? 1 : 0;
    ui.hParent = nullptr; // no parent window on Linux
    if (callSource(DG_CONTROL, DAT_USERINTERFACE, msg, &ui)) {
        sourceEnabled_ = 1;
        modalUI_ = ui.ModalUI;
        return 1;
    }
    sourceEnabled_ = 0;
    modalUI_ = 1;
    return 0;
}

int CTwainSession::getImageInfo(TW_IMAGEINFO& info) {
    if (sourceEnabled_ == 0) {
        return 0;
    }
    return callSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
}

// Answers 1 while pages are pending and 0 when none are left or the call failed, so a loop on the
// answer ends on a failure too. Any count but zero means more pages, including 0xFFFF, with which
// a source says that it does not know how many follow.
int CTwainSession::endTransfer(TW_PENDINGXFERS& pending) {
    pending = TW_PENDINGXFERS{};
    return callSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending) && pending.Count != 0
               ? 1
               : 0;
}

int CTwainSession::endTransfer() {
    TW_PENDINGXFERS pending{};
    return endTransfer(pending);
}

// Gives up all pending pages at once, where endTransfer ends just the current one.
int CTwainSession::resetTransfers() {
    TW_PENDINGXFERS pending{};
    return callSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
}

void CTwainSession::transferAllPages() {
    int kept = 1;
    for (;;) {
        TW_IMAGEINFO info{};
        if (!getImageInfo(info)) {
            scanLog("GetImageInfo: 0");
            // getImageInfo fails without asking once the source is disabled, so there is no page
            // left to give up or to report as lost.
            if (sourceEnabled_ == 0) {
                return;
            }
            // The page is given up like any other whose information cannot be read; the pages
            // behind it are still offered.
            if (pageLoss_) {
                pageLoss_("the image information could not be read");
            }
            // Ending the transfer moves the source on to the next page; without it the same
            // unreadable page would be asked for again.
            if (endTransfer() == 0) {
                return;
            }
            continue;
        }
        scanLog("GetImageInfo: 1");
        switch (onImageInfo(info)) {
        case 0:
            // One call may take many pages: the hook reads the information of the following pages
            // itself and returns 1 only if some are still pending when it ends, for example after
            // a lost page. Without a hook the page is ended untransferred.
            kept = pageTransfer_ ? pageTransfer_(*this, info) : endTransfer();
            break;
        case 1:
            kept = endTransfer();
            break;
        case 2:
            resetTransfers();
            return;
        default:
            break;
        }
        if (kept == 0) {
            return;
        }
    }
}

void CTwainSession::handleSourceEvent(TW_UINT16 twMessage) {
    switch (twMessage) {
    case MSG_XFERREADY:
        job_.transferActive = 1;
        scanLog("TransferImage: in");
        // The worker's end is waited for as a state, so there is no event to reset around
        // the batch.
        transferAllPages();
        // The last pages may still be in conversion when the transfer is over. Both hooks below
        // run after this wait, so they find the batch's files finished and its losses known.
        pollUntilWorkerIdle(job_, kBatchEndPollPeriod, workerWait_);
        scanLog("TransferImage: out");
        if (job_.outputFormat == OutputFormat::MTIFF && jobCompletion_) {
            jobCompletion_();
        }
        if (batchEnd_) {
            batchEnd_();
        }
        // Reset only after batchEnd_, which can still use the batch's page count.
        job_.pageCounter = 0;
        job_.transferActive = 0;
        // The blocks the batch kept for its pages are not needed until the next one.
        returnFreeMemory();
        break;
    case MSG_CLOSEDSREQ:
        onCloseRequest();
        break;
    case MSG_CLOSEDSOK:
        closeSource();
        break;
    default:
        break;
    }
}

// --- Memory --------------------------------------------------------------------------------------

TW_HANDLE CTwainSession::allocateContainer(TW_UINT32 size) const {
    if (memAllocate_ != nullptr) {
        return memAllocate_(size);
    }
    return size == 0 ? nullptr : std::calloc(size, 1);
}

void CTwainSession::freeContainer(TW_HANDLE handle) const {
    if (handle == nullptr) {
        return;
    }
    if (memFree_ != nullptr) {
        memFree_(handle);
    } else {
        std::free(handle);
    }
}

// --- Private -------------------------------------------------------------------------------------

int CTwainSession::openCurrentSource() {
    if (!callManager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &sourceIdentity_)) {
        return 0;
    }
    // Emptied between opening and registering, so that no event of an earlier source is taken for
    // one of this source.
    events_.clear();
    TW_CALLBACK2 callback{};
    callback.CallBackProc = reinterpret_cast<TW_MEMREF>(&queueSourceEvent);
    // The source keeps this address for as long as it is open, so events_ must stay in place until
    // it is closed.
    callback.RefCon = reinterpret_cast<TW_UINTPTR>(&events_);
    callback.Message = 0;
    if (callSource(DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &callback)) {
        return 1;
    }
    // A source whose events cannot reach us could never finish a scan: close it again and
    // report the registration's failure.
    const TW_UINT16 refused = lastReturnCode_;
    // Closing the source goes through callManager, which replaces the return code and, on failure,
    // the status; both are saved here and put back afterwards.
    const TW_STATUS refusal = status_;
    callManager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &sourceIdentity_);
    lastReturnCode_ = refused;
    status_ = refusal;
    return 0;
}

void CTwainSession::scanLog(const char* message) const {
    if (log_.enabled()) {
        log_.write(std::string(DiagLog::kScanLog), message);
    }
}

} // namespace quillet
