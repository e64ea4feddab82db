/*
 * Routes TWAIN triplets from applications to the manager itself or to an opened data source, and
 * carries the sources' events back to the applications' callbacks. Calls come in through entry,
 * which takes one recursive lock and hands over to dispatch; events go through sourceEvent, which
 * polls for the same lock so that a source being closed cannot deadlock on it. Each application
 * has its own catalogue of sources, filled from a cache where possible and otherwise read on
 * demand, and its own open sessions. Sources and callbacks may call back in while the lock is
 * held, so sessions and applications are looked up again after such calls.
 */
#include "twain/manager/DataSourceManager.h"

#include "platform/Environment.h"
#include "twain/manager/DataSourceFolders.h"
#include "twain/manager/IdentityCache.h"
#include "twain/manager/SourceIdentities.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <thread>

namespace quillet {

namespace {

// Stands for "no such entry" wherever a catalogue index is returned.
constexpr std::size_t npos = static_cast<std::size_t>(-1);
// How long an event from a source's own thread waits before it looks at the lock again.
constexpr auto eventLockPoll = std::chrono::microseconds(200);

// Texts from outside may come without their NUL.
void terminateTexts(TW_IDENTITY& identity) {
    // The last byte is overwritten whatever it held, so a 34-byte text without a NUL is cut to 33
    // characters.
    identity.Version.Info[sizeof identity.Version.Info - 1] = '\0';
    identity.Manufacturer[sizeof identity.Manufacturer - 1] = '\0';
    identity.ProductFamily[sizeof identity.ProductFamily - 1] = '\0';
    identity.ProductName[sizeof identity.ProductName - 1] = '\0';
}

bool sameName(const TW_STR32 a, const TW_STR32 b) {
    // The size is taken from the type because an array parameter is really a pointer: sizeof a
    // would be 8 and compare only the first 8 characters. The limit also stops the comparison at
    // the end of a field that has no NUL.
    return std::strncmp(a, b, sizeof(TW_STR32)) == 0;
}

// What the manager asks of a data source before it lists it.
bool isUsable(const TW_IDENTITY& identity) {
    const TW_UINT32 groups = DG_CONTROL | DG_IMAGE;
    // Protocol 1.5 is the oldest accepted: 1.4 fails, while 1.9 and 2.0 pass. Major and minor are
    // compared separately so that 2.0 is not turned down for its minor number.
    const bool protocolKnown =
        identity.ProtocolMajor > 1 || (identity.ProtocolMajor == 1 && identity.ProtocolMinor >= 5);
    // Both group bits are needed (0x1 | 0x2 = 0x3); a source that offers only DG_CONTROL is left
    // out.
    return (identity.SupportedGroups & groups) == groups && protocolKnown;
}

// What the manager has to say about a data source that costs only itself: a line on the standard
// error of the process, and the same line appended to the file $TWAINDSM_LOG names.
void logLine(const std::string& text) {
    const std::string line = "twaindsm: " + text + "\n";
    std::fputs(line.c_str(), stderr);
    const std::string logFile = Environment::fromProcess().twainDsmLog;
    if (logFile.empty()) {
        return;
    }
    // The file is opened and closed for each line, and a file that cannot be opened costs only the
    // copy there, since the line has already gone to the standard error.
    if (std::FILE* log = std::fopen(logFile.c_str(), "a")) {
        std::fputs(line.c_str(), log);
        std::fclose(log);
    }
}

// DAT_IDENTITY / MSG_GET asked of a source loaded in this process.
IdentityReading readIdentityHere(const DataSourceLibrary& library, const TW_IDENTITY& application) {
    IdentityReading reading;
    if (!library.loaded()) {
        reading.outcome = IdentityReading::Outcome::NotLoaded;
        reading.problem = library.error();
        return reading;
    }
    // The source gets a copy, so whatever it writes to the origin does not reach the application's
    // stored identity.
    TW_IDENTITY origin = application;
    const auto asked = library.call(&origin, DG_CONTROL, DAT_IDENTITY, MSG_GET, &reading.identity);
    reading.outcome =
        asked.threw ? IdentityReading::Outcome::Threw : IdentityReading::Outcome::Answered;
    reading.rc = asked.rc;
    return reading;
}

// Why a source that did not answer its identity is left out, for the log; empty for a source
// that answered (a source may refuse: it has nothing to offer now).
std::string faultOf(const IdentityReading& reading) {
    using Outcome = IdentityReading::Outcome;
    switch (reading.outcome) {
    case Outcome::NotLoaded:
        return "cannot be loaded (" + reading.problem + ")";
    case Outcome::Threw:
        return "let an exception out of DS_Entry at DAT_IDENTITY / MSG_GET";
    case Outcome::Crashed:
    case Outcome::TimedOut:
        return "did not answer DAT_IDENTITY / MSG_GET (" + reading.problem + ")";
    // Both give an empty text. readCatalogue replaces a NotRead outcome with a reading made in
    // this process before it asks for the fault, so an unread source is not mistaken for one that
    // answered.
    case Outcome::Answered:
    case Outcome::NotRead:
        break;
    }
    return {};
}

bool isSourceEvent(TW_UINT16 msg) {
    return msg == MSG_XFERREADY || msg == MSG_CLOSEDSREQ || msg == MSG_CLOSEDSOK ||
           msg == MSG_DEVICEEVENT;
}

} // namespace

// Marks a source session (or all of an application's) as being ended for the time of one call.
class DataSourceManager::EndingSession {
public:
    // The exchange puts the new key in place and keeps the old one in a single step. The
    // destructor puts the old key back, so a source closed by a call nested in another ending
    // leaves the outer mark standing afterwards.
    EndingSession(std::atomic<std::uint64_t>& ending, std::uint64_t key)
        : ending_(ending), previous_(ending.exchange(key)) {}
    ~EndingSession() { ending_.store(previous_); }
    EndingSession(const EndingSession&) = delete;
    EndingSession& operator=(const EndingSession&) = delete;

private:
    std::atomic<std::uint64_t>& ending_;
    std::uint64_t previous_;
};

DataSourceManager::DataSourceManager(std::string managerFolder, const TW_ENTRYPOINT& exports)
    : managerFolder_(std::move(managerFolder)), exports_(exports) {}

DataSourceManager::~DataSourceManager() {
    // Unloaded with applications still open: their sources are closed first, so that each ends
    // its own threads while this code is still there to return into.
    try {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (auto& [id, application] : applications_) {
            EndingSession ending(ending_, sessionKey(id, 0));
            closeOpenSources(application);
        }
        applications_.clear();
    } catch (...) {
    }
}

// Closes every session of one application. The caller must hold the lock and have an EndingSession
// in place for the application: a source may wait here for its own thread, and that thread could
// otherwise be waiting for the lock to deliver an event.
void DataSourceManager::closeOpenSources(Application& application) {
    const TW_UINT32 applicationId = application.identity.Id;
    // The Ids are gathered first because a source may call back into the manager during its
    // closing and change openSources, which would upset a loop running over it.
    std::vector<TW_UINT32> open;
    for (const auto& [sourceId, session] : application.openSources) {
        open.push_back(sourceId);
    }
    for (const TW_UINT32 sourceId : open) {
        // Looked up afresh for each source, since the calls made for the one before may have ended
        // this session or the whole application.
        Application* still = findApplicationById(applicationId);
        SourceSession* session = findSession(applicationId, sourceId);
        if (still == nullptr || session == nullptr) {
            continue;
        }
        // The copy shares ownership of the library, so its code stays loaded until the last call
        // below has returned, even if the catalogue goes away meanwhile.
        const CatalogueEntry entry = still->catalogue[session->catalogueIndex];
        const SourceState state = session->state;
        TW_IDENTITY origin = still->identity;
        // Down the states one step at a time, whatever each answers: the transfer ended, the
        // pending ones given up, the source disabled, then closed.
        if (state >= SourceState::Transferring) {
            TW_PENDINGXFERS pending{};
            entry.library->call(&origin, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
        }
        if (state >= SourceState::TransferReady) {
            TW_PENDINGXFERS pending{};
            entry.library->call(&origin, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
        }
        if (state >= SourceState::Enabled) {
            TW_USERINTERFACE ui{};
            entry.library->call(&origin, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        }
        TW_IDENTITY source = entry.identity;
        entry.library->call(&origin, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source);
        // The session is dropped even if the source refused to close, provided the application is
        // still there.
        if (Application* after = findApplicationById(applicationId)) {
            after->openSources.erase(sourceId);
        }
    }
}

TW_UINT16 DataSourceManager::entry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg,
                                   TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) noexcept {
    try {
        // Events branch off before the lock is taken, because sourceEvent has its own way of
        // waiting for it. A plain lock here would make a source's thread wait for a call that may
        // itself be waiting for that thread.
        if (dg == DG_CONTROL && dat == DAT_NULL) {
            return sourceEvent(origin, dest, msg);
        }
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // The inner handler runs with the lock still held, which fail needs to write the
        // application's condition. The application is looked up again because the call that threw
        // may already have removed it.
        try {
            return dispatch(origin, dest, dg, dat, msg, data);
        } catch (const std::bad_alloc&) {
            return fail({findApplication(origin), nullptr}, TWCC_LOWMEMORY);
        } catch (...) {
            return fail({findApplication(origin), nullptr}, TWCC_BUMMER);
        }
    } catch (...) {
        // Reached when taking the lock or recording the failure throws. Only the atomic condition
        // is touched, as the lock may not be held here.
        strangerCondition_.store(TWCC_BUMMER);
        return TWRC_FAILURE;
    }
}

// Sorts triplets by who answers them, and the order of the checks matters. DAT_PARENT comes before
// the lookup is required to succeed, because a caller opening the manager is not known yet. The
// manager's DAT_STATUS comes before the branches that reset the condition, which would wipe out
// the very value it is to report.
TW_UINT16 DataSourceManager::dispatch(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg,
                                      TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    if (origin == nullptr) {
        return fail({}, TWCC_BADPROTOCOL);
    }
    if (dg == DG_CONTROL && dat == DAT_PARENT) {
        return parent(origin, msg);
    }
    Application* application = findApplication(origin);
    // Only a status request without a destination is the manager's; one that names a source goes
    // on to toSource.
    if (dg == DG_CONTROL && dat == DAT_STATUS && dest == nullptr) {
        return managerStatus(application, msg, data);
    }
    if (application == nullptr) {
        return fail({}, TWCC_SEQERROR); // states 1 and 2: the manager is not open for this caller
    }
    if (dg == DG_CONTROL && dat == DAT_IDENTITY) {
        // Each operation of the manager starts from a clear condition, so a later DAT_STATUS does
        // not report a failure left from an earlier triplet.
        application->condition = TWCC_SUCCESS;
        return identity(*application, msg, data);
    }
    if (dg == DG_CONTROL && dat == DAT_ENTRYPOINT) {
        application->condition = TWCC_SUCCESS;
        return entryPoint(*application, msg, data);
    }
    if (dg == DG_CONTROL && (dat == DAT_CALLBACK || dat == DAT_CALLBACK2)) {
        application->condition = TWCC_SUCCESS;
        return registerCallback(*application, dest, dat, msg, data);
    }
    if (dest == nullptr) {
        application->condition = TWCC_SUCCESS;
        return fail({application, nullptr}, TWCC_BADPROTOCOL);
    }
    return toSource(*application, dest, dg, dat, msg, data);
}

TW_UINT16 DataSourceManager::parent(TW_IDENTITY* origin, TW_UINT16 msg) {
    Application* application = findApplication(origin);
    if (application != nullptr) {
        application->condition = TWCC_SUCCESS;
    }
    if (msg == MSG_OPENDSM) {
        // A known Id means the manager is already open for this application, so a second
        // MSG_OPENDSM is a sequence error.
        if (application != nullptr) {
            return fail({application, nullptr}, TWCC_SEQERROR);
        }
        return openManager(origin);
    }
    if (msg == MSG_CLOSEDSM) {
        if (application == nullptr) {
            return fail({}, TWCC_SEQERROR);
        }
        return closeManager(*application);
    }
    return fail({application, nullptr}, TWCC_BADPROTOCOL);
}

// Builds the whole application record locally and stores it last. If the search for sources
// throws, the caller's identity still has its old Id and no half-open application stays behind.
TW_UINT16 DataSourceManager::openManager(TW_IDENTITY* origin) {
    if (origin->ProductName[0] == '\0') {
        return fail({}, TWCC_BADVALUE);
    }
    const TW_UINT32 id = newId();
    Application application;
    application.identity = *origin;
    // Only the manager's copy is terminated; of the caller's structure just the Id and the DF_DSM2
    // flag are changed.
    terminateTexts(application.identity);
    application.identity.Id = id;
    application.identity.SupportedGroups |= DF_DSM2;
    findSources(application);

    origin->Id = id;
    origin->SupportedGroups |= DF_DSM2;
    applications_.emplace(id, std::move(application));
    return TWRC_SUCCESS;
}

TW_UINT16 DataSourceManager::closeManager(Application& application) {
    // Copied out because the reference to the application dies with the erase below.
    const TW_UINT32 id = application.identity.Id;
    // The sources still open are closed first (they join their threads there), and unloading
    // runs the sources' own clean-up, which may wait for their threads too; events they raise
    // meanwhile are refused at once.
    EndingSession ending(ending_, sessionKey(id, 0));
    closeOpenSources(application);
    applications_.erase(id);
    return TWRC_SUCCESS;
}

TW_UINT32 DataSourceManager::newId() {
    do {
        ++lastId_;
    } while (lastId_ == 0 || applications_.count(lastId_) != 0);
    return lastId_;
}

void DataSourceManager::CatalogueEntry::take(TW_IDENTITY answer) {
    terminateTexts(answer);
    // The Id the source wrote is dropped because the manager hands out its own. Zero marks an
    // entry that has none yet, and readCatalogue and openSource both test for it.
    answer.Id = 0;
    identity = answer;
    standing = isUsable(answer) ? Standing::Listed : Standing::LeftOut;
}

// Lists the source files and fills in what the cache knows, without loading a source or running
// the helper. Entries without a kept answer stay Unread until readCatalogue is needed, so an
// application that opens a source known from the cache need not wait for the others.
void DataSourceManager::findSources(Application& application) {
    const Environment environment = Environment::fromProcess();
    const std::vector<std::string> paths =
        findDataSourceFiles(dataSourceFolders(environment.twainDsPath, managerFolder_));
    application.cacheFile = identityCacheFile(environment.cacheHome);
    application.cache = IdentityCache::load(application.cacheFile);
    application.identityLimit = identityTimeLimit(environment.twainDsmIdentityTimeout);
    // Sources whose files are as they were when they last answered are not asked again.
    const std::string applicationKey = IdentityCache::applicationKey(application.identity);
    const std::time_t now = std::time(nullptr);
    application.catalogue.clear();
    for (const std::string& path : paths) {
        CatalogueEntry entry;
        entry.path = path;
        // A file without a stamp is neither looked up in the cache nor remembered later, so it is
        // asked again each time.
        entry.stamp = IdentityCache::stampOf(path, now);
        if (const std::optional<TW_IDENTITY> kept =
                entry.stamp ? application.cache.find(path, *entry.stamp, applicationKey)
                            : std::nullopt) {
            entry.take(*kept);
        }
        application.catalogue.push_back(std::move(entry));
    }
    // Each place has an Id of its own, so a source opened before the list is read keeps its
    // Id when it is.
    application.idBase = lastId_;
    lastId_ += static_cast<TW_UINT32>(application.catalogue.size());
    // With nothing to ask, the list is whole already; this gives the Ids.
    if (std::none_of(application.catalogue.begin(), application.catalogue.end(),
                     [](const CatalogueEntry& entry) {
                         return entry.standing == CatalogueEntry::Standing::Unread;
                     })) {
        readCatalogue(application);
    }
}

// Settles every entry that is still Unread, then numbers the listed ones. It does its work once
// per application; later calls return at the first test, so the Ids do not change after that.
void DataSourceManager::readCatalogue(Application& application) {
    if (application.catalogueRead) {
        return;
    }
    using Standing = CatalogueEntry::Standing;
    std::vector<CatalogueEntry>& catalogue = application.catalogue;
    std::vector<std::string> asked;
    // Runs in step with asked: answers[j] is about asked[j], which is catalogue[askedIndex[j]]. If
    // only entries 1 and 3 of four are unread, askedIndex is {1, 3} and the second answer goes to
    // entry 3.
    std::vector<std::size_t> askedIndex;
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        if (catalogue[i].standing == Standing::Unread) {
            asked.push_back(catalogue[i].path);
            askedIndex.push_back(i);
        }
    }
    const std::string helper = managerFolder_ + "/" + identityHelperName;
    const std::string applicationKey = IdentityCache::applicationKey(application.identity);
    const std::vector<IdentityReading> answers =
        asked.empty()
            ? std::vector<IdentityReading>{}
            : readIdentitiesApart(helper, asked, application.identity, application.identityLimit);
    bool toldOfHelper = false;
    for (std::size_t j = 0; j < asked.size(); ++j) {
        CatalogueEntry& entry = catalogue[askedIndex[j]];
        IdentityReading reading = answers[j];
        if (reading.outcome == IdentityReading::Outcome::NotRead) {
            // Without its helper the manager reads the source as it opens it: in this process.
            if (!toldOfHelper) {
                logLine("the helper " + helper + " cannot be run (" + reading.problem +
                        "); data sources are read in this process");
                toldOfHelper = true;
            }
            // The library is kept in the entry, so openSource uses it as it is instead of loading
            // the file again. Answers read this way are not put in the cache.
            entry.library = std::make_shared<DataSourceLibrary>(entry.path);
            reading = readIdentityHere(*entry.library, application.identity);
        } else if (entry.stamp && reading.outcome == IdentityReading::Outcome::Answered &&
                   reading.rc == TWRC_SUCCESS && reading.fromFiles) {
            // Only a listing is kept: a refusal may be a device not attached yet.
            application.cache.remember(entry.path, *entry.stamp, applicationKey, reading.identity);
        }
        // Left out unless shown otherwise: only a successful answer reaches take, which may turn
        // this into Listed. A source that answers with another return code stays out without a
        // line in the log.
        entry.standing = Standing::LeftOut;
        if (const std::string fault = faultOf(reading); !fault.empty()) {
            logLine("the data source " + entry.path + " " + fault + "; it is left out");
            continue;
        }
        if (reading.rc == TWRC_SUCCESS) {
            entry.take(reading.identity);
        }
    }
    if (application.cache.changed()) {
        application.cache.save(application.cacheFile);
    }
    // Every entry is settled by now, so the cache has no further use for this application.
    application.cache = IdentityCache{};
    // The Ids in the list's order, one after the other; a source opened before keeps its own,
    // which is never below the one it would be given here.
    TW_UINT32 next = application.idBase + 1;
    // With idBase 5 and three files of which the second is left out, the others get 6 and 7. If
    // the third was opened before the list was read, it already has 5 + 2 + 1 = 8 and keeps it, so
    // the list runs 6, 8. The Ids rise in list order either way.
    for (CatalogueEntry& entry : catalogue) {
        if (entry.standing != Standing::Listed) {
            continue;
        }
        if (entry.identity.Id == 0) {
            entry.identity.Id = next;
        }
        next = entry.identity.Id + 1;
    }
    application.catalogueRead = true;
}

// Answers the DAT_IDENTITY messages. Listing uses a cursor in the application: MSG_GETFIRST sets
// it to the start and falls into MSG_GETNEXT, which moves it on. MSG_GETDEFAULT leaves the cursor
// alone, so it can be asked in the middle of a listing.
TW_UINT16 DataSourceManager::identity(Application& application, TW_UINT16 msg, TW_MEMREF data) {
    auto* out = static_cast<TW_IDENTITY*>(data);
    switch (msg) {
    case MSG_GETFIRST:
        if (out == nullptr) {
            return fail({&application, nullptr}, TWCC_BADVALUE);
        }
        readCatalogue(application);
        application.listing = true;
        application.nextListed = 0;
        [[fallthrough]];
    case MSG_GETNEXT:
        if (out == nullptr) {
            return fail({&application, nullptr}, TWCC_BADVALUE);
        }
        // MSG_GETNEXT has no list to go on with before the first MSG_GETFIRST.
        if (!application.listing) {
            return fail({&application, nullptr}, TWCC_SEQERROR);
        }
        while (application.nextListed < application.catalogue.size()) {
            // The cursor moves before the entry is judged, so entries left out are stepped over
            // and the next call starts behind the one returned.
            const CatalogueEntry& entry = application.catalogue[application.nextListed++];
            if (entry.standing == CatalogueEntry::Standing::Listed) {
                *out = entry.identity;
                return TWRC_SUCCESS;
            }
        }
        // Not a failure, so the condition stays TWCC_SUCCESS. The cursor stays at the end and
        // further MSG_GETNEXT calls get the same answer until MSG_GETFIRST.
        return TWRC_ENDOFLIST;
    case MSG_GETDEFAULT:
        // No selection is remembered on Linux: the default is the first source found.
        if (out == nullptr) {
            return fail({&application, nullptr}, TWCC_BADVALUE);
        }
        if (const std::size_t first = firstListed(application); first != npos) {
            *out = application.catalogue[first].identity;
            return TWRC_SUCCESS;
        }
        return fail({&application, nullptr}, TWCC_NODS);
    case MSG_USERSELECT:
        return fail({&application, nullptr}, TWCC_BADPROTOCOL); // no selection dialog here
    case MSG_OPENDS:
        return openSource(application, out);
    case MSG_CLOSEDS:
        return closeSource(application, out);
    default:
        return fail({&application, nullptr}, TWCC_BADPROTOCOL);
    }
}

// Looks for the Id first and for the product name only if no listed entry has that Id. An Id of 0
// or an empty name skips its loop, and an identity with neither gives npos. Of two sources with
// the same name, the name finds the one earlier in search order; the second can be reached by its
// Id.
std::size_t DataSourceManager::findInCatalogue(const Application& application,
                                               const TW_IDENTITY& wanted) {
    const auto& catalogue = application.catalogue;
    auto listed = [&](std::size_t i) {
        return catalogue[i].standing == CatalogueEntry::Standing::Listed;
    };
    for (std::size_t i = 0; wanted.Id != 0 && i < catalogue.size(); ++i) {
        if (listed(i) && catalogue[i].identity.Id == wanted.Id) {
            return i;
        }
    }
    for (std::size_t i = 0; wanted.ProductName[0] != '\0' && i < catalogue.size(); ++i) {
        if (listed(i) && sameName(catalogue[i].identity.ProductName, wanted.ProductName)) {
            return i;
        }
    }
    return npos;
}

// Finds an entry while putting off the reading of the whole list for as long as it can. Only
// openSource passes byKnownName as true; the other callers mean a source already opened, which has
// an Id by then and is found without running the helper.
std::size_t DataSourceManager::locate(Application& application, const TW_IDENTITY& wanted,
                                      bool byKnownName) {
    if (!application.catalogueRead) {
        // Before the list is read only opened sources have Ids, and a known source's name is
        // taken for a source to open; for anything else the whole list decides.
        TW_IDENTITY known = wanted;
        if (known.Id != 0 || !byKnownName) {
            // With the name blanked, the early search goes by Id alone. The search after
            // readCatalogue uses the identity as it was given, so the name still counts there.
            known.ProductName[0] = '\0';
        }
        if (const std::size_t index = findInCatalogue(application, known); index != npos) {
            return index;
        }
        readCatalogue(application);
    }
    return findInCatalogue(application, wanted);
}

std::size_t DataSourceManager::firstListed(Application& application) {
    readCatalogue(application);
    for (std::size_t i = 0; i < application.catalogue.size(); ++i) {
        if (application.catalogue[i].standing == CatalogueEntry::Standing::Listed) {
            return i;
        }
    }
    return npos;
}

// Opens a source in steps: find it, give it an Id, load it if needed, hand it the entry points,
// then send MSG_OPENDS. The session is stored only after the source has agreed, so events it
// raises during MSG_OPENDS are refused with TWCC_SEQERROR.
TW_UINT16 DataSourceManager::openSource(Application& application, TW_IDENTITY* wanted) {
    if (wanted == nullptr) {
        return fail({&application, nullptr}, TWCC_BADVALUE);
    }
    std::size_t index = npos;
    if (wanted->Id == 0 && wanted->ProductName[0] == '\0') {
        index = firstListed(application); // an empty identity asks for the default source
    } else {
        index = locate(application, *wanted, true);
    }
    if (index == npos) {
        return fail({&application, nullptr}, TWCC_NODS);
    }
    if (application.catalogue[index].identity.Id == 0) {
        // Opened before the list was read: the Id of its place.
        application.catalogue[index].identity.Id =
            application.idBase + static_cast<TW_UINT32>(index) + 1;
    }
    // A copy, taken after the Id was set, so it holds that Id and shares the library. It stays
    // usable below even if the source's calls into the manager end the application.
    CatalogueEntry entry = application.catalogue[index];
    const TW_UINT32 sourceId = entry.identity.Id;
    // Sessions are counted per application, so this turns down only a second open by the same one.
    if (application.openSources.count(sourceId) != 0) {
        return fail({&application, nullptr}, TWCC_SEQERROR);
    }
    if (!entry.library) {
        // Listed through the helper: loaded here at its first open, kept until MSG_CLOSEDSM.
        auto library = std::make_shared<DataSourceLibrary>(entry.path);
        if (!library->loaded()) {
            logLine("the data source " + entry.path + " cannot be loaded (" + library->error() +
                    ")");
            return fail({&application, nullptr}, TWCC_BUMMER);
        }
        // Stored before the source is called, so a source that refuses MSG_OPENDS stays loaded and
        // the next attempt does not load it again.
        application.catalogue[index].library = library;
        entry.library = std::move(library);
    }

    const TW_UINT32 applicationId = application.identity.Id;
    const TW_IDENTITY applicationIdentity = application.identity;
    TW_IDENTITY origin = applicationIdentity;
    // The entry points have to come before MSG_OPENDS, as the source may need the manager's memory
    // functions while it opens. The answer is ignored, and origin is filled afresh in case the
    // source changed it.
    if ((entry.identity.SupportedGroups & DF_DS2) != 0) {
        TW_ENTRYPOINT entryPoints = exports_;
        entryPoints.Size = sizeof(TW_ENTRYPOINT);
        entry.library->call(&origin, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entryPoints);
        origin = applicationIdentity;
    }
    TW_IDENTITY source = entry.identity;
    const auto opened = entry.library->call(&origin, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source);

    // The source may have reached back into the manager.
    Application* still = findApplicationById(applicationId);
    if (still == nullptr || opened.threw) {
        return fail({still, nullptr}, TWCC_BUMMER);
    }
    if (opened.rc != TWRC_SUCCESS) {
        // The reason is asked for at once, while it still belongs to the refused MSG_OPENDS.
        return failedFromSource(*still, entry);
    }
    SourceSession session;
    session.catalogueIndex = index;
    // The caller then gets the manager's own record with the Id it assigned, not what the source
    // may have written into its copy.
    still->openSources[sourceId] = session;
    *wanted = entry.identity;
    return TWRC_SUCCESS;
}

// Turns a source's refusal to open into a condition of the manager, because no session exists
// through which the application could ask the source itself. If the source throws, refuses the
// question or reports TWCC_SUCCESS, the condition is TWCC_OPERATIONERROR.
TW_UINT16 DataSourceManager::failedFromSource(Application& application,
                                              const CatalogueEntry& entry) {
    const TW_UINT32 applicationId = application.identity.Id;
    TW_IDENTITY origin = application.identity;
    TW_STATUS status{};
    TW_UINT16 condition = TWCC_OPERATIONERROR;
    const auto asked = entry.library->call(&origin, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    if (!asked.threw && asked.rc == TWRC_SUCCESS && status.ConditionCode != TWCC_SUCCESS) {
        condition = status.ConditionCode;
    }
    return fail({findApplicationById(applicationId), nullptr}, condition);
}

TW_UINT16 DataSourceManager::closeSource(Application& application, TW_IDENTITY* wanted) {
    if (wanted == nullptr) {
        return fail({&application, nullptr}, TWCC_BADVALUE);
    }
    const std::size_t index = locate(application, *wanted, false);
    if (index == npos) {
        return fail({&application, nullptr}, TWCC_NODS);
    }
    const CatalogueEntry entry = application.catalogue[index];
    const TW_UINT32 applicationId = application.identity.Id;
    const TW_UINT32 sourceId = entry.identity.Id;
    SourceSession* session = findSession(applicationId, sourceId);
    // A source that is enabled or further on must first be brought back to Open by the
    // application; only closeOpenSources walks down the states by itself.
    if (session == nullptr || session->state != SourceState::Open) {
        return fail({&application, nullptr}, TWCC_SEQERROR);
    }

    TW_IDENTITY origin = application.identity;
    TW_IDENTITY source = entry.identity;
    DataSourceLibrary::Answer closed{};
    {
        // The mark covers just this call, in which the source may wait for its own thread. Events
        // of this source raised on that thread are then refused instead of waiting for the lock
        // held here.
        EndingSession ending(ending_, sessionKey(applicationId, sourceId));
        closed = entry.library->call(&origin, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source);
    }
    // The application counts the source as closed whatever it answered.
    Application* still = findApplicationById(applicationId);
    if (still == nullptr) {
        return fail({}, TWCC_BUMMER);
    }
    still->openSources.erase(sourceId);
    if (closed.threw || closed.rc != TWRC_SUCCESS) {
        return fail({still, nullptr}, closed.threw ? TWCC_BUMMER : TWCC_OPERATIONERROR);
    }
    return TWRC_SUCCESS;
}

// Reports the last condition and clears it, so asking twice gives the failure first and
// TWCC_SUCCESS after. A caller that is not an open application reads the shared condition, which
// is swapped atomically because source threads write it without holding the lock.
TW_UINT16 DataSourceManager::managerStatus(Application* application, TW_UINT16 msg,
                                           TW_MEMREF data) {
    if (msg != MSG_GET) {
        return fail({application, nullptr}, TWCC_BADPROTOCOL);
    }
    if (data == nullptr) {
        return fail({application, nullptr}, TWCC_BADVALUE);
    }
    TW_STATUS status{};
    if (application != nullptr) {
        status.ConditionCode = application->condition;
        application->condition = TWCC_SUCCESS;
    } else {
        status.ConditionCode = strangerCondition_.exchange(TWCC_SUCCESS);
    }
    std::memcpy(data, &status, sizeof status);
    return TWRC_SUCCESS;
}

TW_UINT16 DataSourceManager::entryPoint(Application& application, TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) {
        return fail({&application, nullptr}, TWCC_BADPROTOCOL);
    }
    // The flag is read from the identity stored at MSG_OPENDSM, so setting DF_APP2 on the caller's
    // structure afterwards has no effect.
    if ((application.identity.SupportedGroups & DF_APP2) == 0) {
        return fail({&application, nullptr}, TWCC_BADPROTOCOL);
    }
    auto* out = static_cast<TW_ENTRYPOINT*>(data);
    // The caller must fill in Size (44) before asking; another size would mean a structure that
    // the copy below may not fit.
    if (out == nullptr || out->Size != sizeof(TW_ENTRYPOINT)) {
        return fail({&application, nullptr}, TWCC_BADVALUE);
    }
    *out = exports_;
    out->Size = sizeof(TW_ENTRYPOINT);
    return TWRC_SUCCESS;
}

TW_UINT16 DataSourceManager::registerCallback(Application& application, TW_IDENTITY* dest,
                                              TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_REGISTER_CALLBACK) {
        return fail({&application, nullptr}, TWCC_BADPROTOCOL);
    }
    const std::size_t index = dest == nullptr ? npos : locate(application, *dest, false);
    if (index == npos) {
        return fail({&application, nullptr}, TWCC_BADDEST);
    }
    const TW_UINT32 sourceId = application.catalogue[index].identity.Id;
    SourceSession* session = findSession(application.identity.Id, sourceId);
    if (session == nullptr) {
        return fail({&application, nullptr}, TWCC_SEQERROR);
    }
    // From here on the source is known, so a failure is recorded in its session too and a
    // DAT_STATUS sent to that source reports it. The earlier refusal is cleared first, so it is
    // not reported for this call.
    session->managerRefused = false;
    if (data == nullptr) {
        return fail({&application, session}, TWCC_BADVALUE);
    }
    if (session->state != SourceState::Open) {
        return fail({&application, session}, TWCC_SEQERROR);
    }
    // The two layouts differ in the width of RefCon, so Message sits at offset 16 in one and at 12
    // in the other, and dat decides which to copy. A null CallBackProc is stored as it is, and
    // deliverEvent then refuses events as having nobody to tell.
    if (dat == DAT_CALLBACK2) {
        TW_CALLBACK2 callback{};
        std::memcpy(&callback, data, sizeof callback);
        session->callback = reinterpret_cast<TWAIN_CALLBACK_PROC>(callback.CallBackProc);
        session->refCon = callback.RefCon;
    } else {
        TW_CALLBACK callback{};
        std::memcpy(&callback, data, sizeof callback);
        session->callback = reinterpret_cast<TWAIN_CALLBACK_PROC>(callback.CallBackProc);
        session->refCon = callback.RefCon;
    }
    return TWRC_SUCCESS;
}

// Passes a triplet to an open source and keeps the session's state in step with the outcome. The
// manager refuses a triplet that does not fit the state before the source sees it, and remembers
// this so that it can answer the DAT_STATUS that follows.
TW_UINT16 DataSourceManager::toSource(Application& application, TW_IDENTITY* dest, TW_UINT32 dg,
                                      TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    const std::size_t index = locate(application, *dest, false);
    if (index == npos) {
        return fail({&application, nullptr}, TWCC_BADDEST);
    }
    const CatalogueEntry entry = application.catalogue[index];
    const TW_UINT32 applicationId = application.identity.Id;
    const TW_UINT32 sourceId = entry.identity.Id;
    SourceSession* session = findSession(applicationId, sourceId);
    if (session == nullptr) {
        return fail({&application, nullptr}, TWCC_SEQERROR); // state 3: the source is not open
    }
    // The source never saw the refused triplet and would report something else, so the manager
    // answers in its place. It does so once; the next DAT_STATUS goes to the source.
    if (dg == DG_CONTROL && dat == DAT_STATUS && session->managerRefused) {
        if (data == nullptr) {
            return fail({&application, session}, TWCC_BADVALUE);
        }
        TW_STATUS status{};
        status.ConditionCode = session->managerCondition;
        session->managerRefused = false;
        std::memcpy(data, &status, sizeof status);
        return TWRC_SUCCESS;
    }
    session->managerRefused = false;
    if (!statesOfSourceTriplet(dg, dat, msg).holds(session->state)) {
        return fail({&application, session}, TWCC_SEQERROR);
    }
    if (data == nullptr && dg == DG_CONTROL && dat == DAT_PENDINGXFERS) {
        return fail({&application, session}, TWCC_BADVALUE);
    }

    const bool enabling = dg == DG_CONTROL && dat == DAT_USERINTERFACE &&
                          (msg == MSG_ENABLEDS || msg == MSG_ENABLEDSUIONLY);
    const bool disabling = dg == DG_CONTROL && dat == DAT_USERINTERFACE && msg == MSG_DISABLEDS;
    const SourceState before = session->state;
    // Set before the call because a source may raise MSG_XFERREADY from within MSG_ENABLEDS, and
    // deliverEvent accepts that only in Enabled. Then the state goes Open, Enabled, TransferReady,
    // all before the call returns.
    if (enabling) {
        session->state = SourceState::Enabled;
    }
    TW_IDENTITY origin = application.identity;
    DataSourceLibrary::Answer answer{};
    // A source may stop and join its thread while it is being disabled, so its events must not
    // wait for the lock during this call.
    if (disabling) {
        EndingSession ending(ending_, sessionKey(applicationId, sourceId));
        answer = entry.library->call(&origin, dg, dat, msg, data);
    } else {
        answer = entry.library->call(&origin, dg, dat, msg, data);
    }
    const TW_UINT16 rc = answer.rc;

    // The call may have reached back into the manager and ended the session.
    session = findSession(applicationId, sourceId);
    if (session == nullptr) {
        return rc;
    }
    if (answer.threw) {
        // Taken back only if the state is still the one set above; if an event or a nested call
        // has moved it on, that later state stands.
        if (enabling && session->state == SourceState::Enabled) {
            session->state = before;
        }
        return fail({findApplicationById(applicationId), session}, TWCC_BUMMER);
    }
    if (enabling) {
        // TWRC_CHECKSTATUS also counts as enabled. This branch returns without
        // stateAfterSourceTriplet, so a TransferReady reached during the call is kept.
        const bool enabled = rc == TWRC_SUCCESS || rc == TWRC_CHECKSTATUS;
        if (!enabled && session->state == SourceState::Enabled) {
            session->state = before;
        }
        return rc;
    }
    session->state = stateAfterSourceTriplet(dg, dat, msg, rc, data, session->state);
    return rc;
}

// Reads only the atomic key, so it can be called without the lock. A key with source 0 covers all
// sources of the application, as set by closeManager and the destructor.
bool DataSourceManager::isBeingEnded(TW_UINT32 applicationId, TW_UINT32 sourceId) const {
    const std::uint64_t key = ending_.load();
    return key == sessionKey(applicationId, sourceId) || key == sessionKey(applicationId, 0);
}

TW_UINT16 DataSourceManager::sourceEvent(TW_IDENTITY* source, TW_IDENTITY* application,
                                         TW_UINT16 msg) {
    if (source == nullptr || application == nullptr) {
        strangerCondition_.store(TWCC_BADPROTOCOL);
        return TWRC_FAILURE;
    }
    // Only the Ids are taken here; whether they belong to an open application and session is
    // checked in deliverEvent, under the lock.
    const TW_UINT32 applicationId = application->Id;
    const TW_UINT32 sourceId = source->Id;
    std::unique_lock<std::recursive_mutex> hold(lock_, std::defer_lock);
    // An event raised on the thread that already holds the lock gets through at once, because the
    // mutex is recursive. On another thread the loop looks at the ending mark between attempts and
    // gives up when its session is being closed; a blocking lock could wait for good on a thread
    // that is waiting for this one.
    while (!hold.try_lock()) {
        if (isBeingEnded(applicationId, sourceId)) {
            strangerCondition_.store(TWCC_SEQERROR);
            return TWRC_FAILURE;
        }
        std::this_thread::sleep_for(eventLockPoll);
    }
    try {
        return deliverEvent(source, application, msg);
    } catch (...) {
        // An exception from the application's callback ends here too, so it does not unwind into
        // the source.
        strangerCondition_.store(TWCC_BUMMER);
        return TWRC_FAILURE;
    }
}

TW_UINT16 DataSourceManager::deliverEvent(TW_IDENTITY* source, TW_IDENTITY* application,
                                          TW_UINT16 msg) {
    // Refusals go to the source, which is no application of the manager's.
    auto refuse = [this](TW_UINT16 condition) {
        strangerCondition_.store(condition);
        return TWRC_FAILURE;
    };
    Application* target = findApplication(application);
    if (target == nullptr) {
        return refuse(TWCC_BADDEST);
    }
    SourceSession* session = findSession(target->identity.Id, source->Id);
    if (session == nullptr) {
        return refuse(TWCC_SEQERROR);
    }
    if (!isSourceEvent(msg)) {
        return refuse(TWCC_BADPROTOCOL);
    }
    const SourceState state = session->state;
    // MSG_XFERREADY is accepted only in Enabled, so a second one before the transfers are over is
    // refused. MSG_DEVICEEVENT passes in each state of an open session, and the two close messages
    // need Enabled or later.
    const bool inState = msg == MSG_XFERREADY     ? state == SourceState::Enabled
                         : msg == MSG_DEVICEEVENT ? true
                                                  : state >= SourceState::Enabled;
    if (!inState) {
        return refuse(TWCC_SEQERROR);
    }
    if (session->callback == nullptr) {
        return refuse(TWCC_OPERATIONERROR); // nobody to tell
    }
    // Changed before the callback runs, so the application can start the transfer from inside it
    // and toSource finds the session in the right state.
    if (msg == MSG_XFERREADY) {
        session->state = SourceState::TransferReady;
    }
    // What the callback needs is copied first, since it may close the source or the manager and
    // leave session and target dangling. Neither is used after it, and its return value is
    // ignored: the source hears TWRC_SUCCESS once the event was delivered.
    TW_IDENTITY from = target->catalogue[session->catalogueIndex].identity;
    TW_IDENTITY to = target->identity;
    const TWAIN_CALLBACK_PROC callback = session->callback;
    auto* refCon = reinterpret_cast<TW_MEMREF>(session->refCon);
    callback(&from, &to, DG_CONTROL, DAT_NULL, msg, refCon);
    return TWRC_SUCCESS;
}

DataSourceManager::Application* DataSourceManager::findApplication(const TW_IDENTITY* identity) {
    return identity == nullptr ? nullptr : findApplicationById(identity->Id);
}

DataSourceManager::Application* DataSourceManager::findApplicationById(TW_UINT32 id) {
    // An Id of 0 belongs to a caller that has not opened the manager, as newId does not give it
    // out.
    if (id == 0) {
        return nullptr;
    }
    const auto it = applications_.find(id);
    return it == applications_.end() ? nullptr : &it->second;
}

// The pointer is good only until the session or its application is erased, so callers fetch it
// again after a call into a source.
DataSourceManager::SourceSession* DataSourceManager::findSession(TW_UINT32 applicationId,
                                                                 TW_UINT32 sourceId) {
    const auto app = applications_.find(applicationId);
    if (app == applications_.end()) {
        return nullptr;
    }
    const auto it = app->second.openSources.find(sourceId);
    return it == app->second.openSources.end() ? nullptr : &it->second;
}

// Records why a triplet was refused, in the place where the caller will look for it: the session
// for a DAT_STATUS sent to the source, the application for one sent to the manager, and the shared
// condition when no application is known. It returns TWRC_FAILURE in each case, so callers can
// return its result directly.
TW_UINT16 DataSourceManager::fail(Caller caller, TW_UINT16 condition) {
    if (caller.source != nullptr) {
        caller.source->managerRefused = true;
        caller.source->managerCondition = condition;
    }
    if (caller.application != nullptr) {
        caller.application->condition = condition;
    } else {
        strangerCondition_.store(condition);
    }
    return TWRC_FAILURE;
}

} // namespace quillet
