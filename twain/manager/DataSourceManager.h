#pragma once

#include "twain/TwainTypes.h"
#include "twain/manager/DataSourceLibrary.h"
#include "twain/manager/IdentityCache.h"
#include "twain/manager/SourceIdentities.h"
#include "twain/manager/SourceStates.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

// The TWAIN data source manager behind DSM_Entry: the sessions of the applications in this
// process, the catalogue of data sources each found at MSG_OPENDSM, the states 3 to 7 of every
// application and source, and the events sources raise for their applications.
//
// Discovery: at MSG_OPENDSM the manager finds the data sources' files, and a source that listed
// itself before and whose files have not changed since is known at once by the identity it
// answered then, from the cache in $XDG_CACHE_HOME (IdentityCache.h). The others are asked
// DAT_IDENTITY / MSG_GET only when the whole list is needed (MSG_GETFIRST, MSG_GETDEFAULT, a
// source to open or address that no known one is), all of them at once, each in a helper process
// of its own (SourceIdentities.h), so that one that hangs, crashes or aborts there is only left
// out, named on stderr and in $TWAINDSM_LOG. So MSG_OPENDS naming a known source by its
// ProductName (Id 0) opens it without waiting for a source that has to look for its device.
// The listed sources keep the order they were found in and get their Ids in that order, one
// after the other; a source opened by name before the list was read has the Id of its place
// (the application's Id plus its position among the files found, counted from 1), and the
// sources listed after it count on from there. A listed source is loaded into this process at
// its first MSG_OPENDS. Without the helper beside the manager, the sources are loaded and asked
// in this process.
//
// What it answers itself: DAT_PARENT (MSG_OPENDSM, MSG_CLOSEDSM); DAT_IDENTITY (MSG_GETFIRST,
// MSG_GETNEXT, MSG_GETDEFAULT, MSG_OPENDS, MSG_CLOSEDS, and MSG_USERSELECT, which fails with
// TWCC_BADPROTOCOL as there is no selection dialog); DAT_STATUS with no destination (its own
// condition code of the application's last manager call, then cleared); DAT_ENTRYPOINT / MSG_GET
// (DF_APP2 applications, Size 44); DAT_CALLBACK and DAT_CALLBACK2 / MSG_REGISTER_CALLBACK (state 4,
// destination the open source). Every other triplet with an open source as destination is checked
// against the source's state (TWCC_SEQERROR when out of state) and passed to its DS_Entry. When the
// manager itself refused a triplet meant for a source, the next DAT_STATUS to that source answers
// the manager's condition code instead of asking the source.
//
// Events: a source calls entry (its identity, the application's identity, DG_CONTROL, DAT_NULL,
// MSG_XFERREADY | MSG_CLOSEDSREQ | MSG_CLOSEDSOK | MSG_DEVICEEVENT, NULL), from inside a call or
// from a thread of its own. The manager checks the source's state (MSG_XFERREADY moves it from 5
// to 6) and calls the application's registered callback on that same thread, before it returns.
//
// Threads: every call is serialised by one recursive lock, held while the manager calls a source or
// an application's callback, so a source may call back from inside a call. A source must therefore
// not wait inside DS_Entry for a thread of its own that is entering DSM_Entry, with one exception
// the manager provides for: while a source is being disabled or closed (MSG_DISABLEDS,
// MSG_CLOSEDS, MSG_CLOSEDSM), an event it raises from another thread is refused at once with
// TWRC_FAILURE instead of waiting for the lock, so a source may join its event thread there.
//
// Closing and unloading: MSG_CLOSEDSM with sources still open closes them first (each as its
// state asks: MSG_ENDXFER, MSG_RESET, MSG_DISABLEDS, then MSG_CLOSEDS), and so does the
// manager's destruction for the applications still open when the library is unloaded. A source
// ends its threads when it is closed, so nothing of a source runs in the manager's code once
// the manager is gone.
//
// Failures: each failing check sets the condition code and answers TWRC_FAILURE (a refusal of a
// triplet meant for a source is answered both by DAT_STATUS to that source and to the manager); no
// exception leaves entry (allocation failures answer TWCC_LOWMEMORY, anything else TWCC_BUMMER).
class DataSourceManager {
public:
    // `managerFolder`: the folder of the manager library, whose twain/ sub-folder is searched;
    // `exports`: the manager's exported functions, handed to DF_DS2 sources and DF_APP2
    // applications. $TWAIN_DS_PATH is read at every MSG_OPENDSM.
    DataSourceManager(std::string managerFolder, const TW_ENTRYPOINT& exports);
    ~DataSourceManager();
    DataSourceManager(const DataSourceManager&) = delete;
    DataSourceManager& operator=(const DataSourceManager&) = delete;

    TW_UINT16 entry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                    TW_UINT16 msg, TW_MEMREF data) noexcept;

private:
    struct CatalogueEntry {
        // Unread: found, not asked yet; Listed: answered a usable identity (now, or at an earlier
        // listing, kept in the cache); LeftOut: refused, unusable or broken.
        enum class Standing { Unread, Listed, LeftOut };
        std::string path;
        Standing standing = Standing::Unread;
        // Listed: as the source answered MSG_GET, with the Id the manager gave (0 until given).
        TW_IDENTITY identity{};
        // The stamp of its files when it was found (nullopt: none), under which its answer is
        // kept for the next listing.
        std::optional<std::string> stamp;
        // Loaded at the source's first MSG_OPENDS (its identity was read in a helper process)
        // and kept until MSG_CLOSEDSM; null before.
        std::shared_ptr<DataSourceLibrary> library;

        // Takes the source's answer to MSG_GET (now or from the cache): Listed when usable,
        // without an Id yet, else LeftOut.
        void take(TW_IDENTITY answer);
    };
    struct SourceSession {
        std::size_t catalogueIndex = 0;
        SourceState state = SourceState::Open;
        TWAIN_CALLBACK_PROC callback = nullptr;
        TW_UINTPTR refCon = 0;
        bool managerRefused = false; // the manager's own condition is pending for DAT_STATUS
        TW_UINT16 managerCondition = TWCC_SUCCESS;
    };
    struct Application {
        TW_IDENTITY identity{};
        // Every source found at MSG_OPENDSM, in order; the Listed ones are the list.
        std::vector<CatalogueEntry> catalogue;
        bool catalogueRead = false; // no entry is Unread any more
        TW_UINT32 idBase = 0;       // the source at position i has at most Id idBase + i + 1
        IdentityCache cache;        // until the catalogue is read
        std::string cacheFile;
        std::chrono::milliseconds identityLimit{defaultIdentityTimeLimit};
        bool listing = false; // MSG_GETFIRST was answered
        std::size_t nextListed = 0;
        std::map<TW_UINT32, SourceSession> openSources; // by source Id
        TW_UINT16 condition = TWCC_SUCCESS;
    };
    // Who a failing check is reported to.
    struct Caller {
        Application* application = nullptr;
        SourceSession* source = nullptr;
    };

    TW_UINT16 dispatch(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                       TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 parent(TW_IDENTITY* origin, TW_UINT16 msg);
    TW_UINT16 openManager(TW_IDENTITY* origin);
    TW_UINT16 closeManager(Application& application);
    // Brings every open source of `application` down to closed (MSG_ENDXFER, MSG_RESET,
    // MSG_DISABLEDS as its state asks, then MSG_CLOSEDS) and forgets its sessions.
    void closeOpenSources(Application& application);
    TW_UINT16 identity(Application& application, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 openSource(Application& application, TW_IDENTITY* wanted);
    TW_UINT16 closeSource(Application& application, TW_IDENTITY* wanted);
    TW_UINT16 managerStatus(Application* application, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 entryPoint(Application& application, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 registerCallback(Application& application, TW_IDENTITY* dest, TW_UINT16 dat,
                               TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 toSource(Application& application, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                       TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 sourceEvent(TW_IDENTITY* source, TW_IDENTITY* application, TW_UINT16 msg);
    TW_UINT16 deliverEvent(TW_IDENTITY* source, TW_IDENTITY* application, TW_UINT16 msg);

    // Finds the sources' files and knows the ones kept in the cache (MSG_OPENDSM).
    void findSources(Application& application);
    // Asks every Unread source of `application` (all at once), so that the list is whole, and
    // gives the listed sources their Ids.
    void readCatalogue(Application& application);
    // Ids are unique among the applications and the sources of this process, so an identity
    // can never be taken for the other kind.
    TW_UINT32 newId();
    Application* findApplication(const TW_IDENTITY* identity);
    Application* findApplicationById(TW_UINT32 id);
    SourceSession* findSession(TW_UINT32 applicationId, TW_UINT32 sourceId);
    // The destination's place among the listed sources: by Id, else by ProductName; npos when
    // neither.
    static std::size_t findInCatalogue(const Application& application, const TW_IDENTITY& wanted);
    // findInCatalogue over the whole list, which is read first unless a source known already is
    // the one: the one with wanted's Id, or with `byKnownName` (a source to open, Id 0) the
    // first known one of wanted's ProductName.
    std::size_t locate(Application& application, const TW_IDENTITY& wanted, bool byKnownName);
    // The default source (the first one listed) once the list is read; npos when none is.
    std::size_t firstListed(Application& application);
    TW_UINT16 fail(Caller caller, TW_UINT16 condition);
    TW_UINT16 failedFromSource(Application& application, const CatalogueEntry& entry);

    // The source sessions being ended now: (application Id << 32) | source Id, source Id 0 for
    // all of the application's sources; 0 when none.
    static std::uint64_t sessionKey(TW_UINT32 applicationId, TW_UINT32 sourceId) {
        return (std::uint64_t{applicationId} << 32) | sourceId;
    }
    bool isBeingEnded(TW_UINT32 applicationId, TW_UINT32 sourceId) const;
    class EndingSession;

    const std::string managerFolder_;
    const TW_ENTRYPOINT exports_;
    std::recursive_mutex lock_;
    std::atomic<std::uint64_t> ending_{0};
    std::map<TW_UINT32, Application> applications_; // by application Id
    TW_UINT32 lastId_ = 0;
    std::atomic<TW_UINT16> strangerCondition_{TWCC_SUCCESS}; // for callers not (or no longer) known
};

} // namespace quillet
