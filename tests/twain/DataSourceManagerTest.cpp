// The data source manager, driven as the program drives it: the built libtwaindsm.so loaded with
// dlopen, every call through DSM_Entry, the fixture data sources of tests/twain/fixtures found
// through TWAIN_DS_PATH and the twain/ folder beside the manager.

#include "twain/TwainTypes.h"

#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Put into a TW_STATUS before asking for it. TWCC_SUCCESS is zero, so a DAT_STATUS call that
// succeeded without writing the code would otherwise look like a real answer.
constexpr TW_UINT16 noCondition = 0xffff;

// An environment variable set for the life of the object, and restored after.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            saved_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

std::string fixtureFile(const std::string& name) {
    return std::string(QUILLET_FIXTURE_SOURCE_FOLDER) + "/" + name + ".ds";
}

// Fills a fixed-size TWAIN string: the whole field is zeroed and at most size - 1 bytes are
// copied, so the text is terminated even when it is cut. `size` must be at least 1, because size -
// 1 would wrap round at 0.
void copyText(char* to, std::size_t size, const std::string& text) {
    std::memset(to, 0, size);
    std::memcpy(to, text.data(), std::min(size - 1, text.size()));
}

// What the application's callback saw.
struct Event {
    // The names are copied into strings because the callback gets only pointers to the identities;
    // the log must not depend on them after the callback returns.
    TW_UINT16 msg = 0;
    std::string sourceName;
    std::string applicationName;
    TW_UINT32 dg = 0;
    TW_UINT16 dat = 0;
    // Tells an event raised on the source's own thread from one delivered inside a call the test
    // made.
    std::thread::id thread;
};

// Shared between the test's thread and whichever thread runs the callback, so `events` is touched
// only under `lock`.
struct EventLog {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Event> events;

    // Waits (at most a generous while, so that a lost event fails instead of hanging) until
    // `count` events have arrived.
    bool waitFor(std::size_t count) {
        // The predicate is checked under the lock before any waiting, so events that came earlier
        // count too. `count` is the total since the test began, not the number of new ones; the
        // answer is false when 20 seconds pass without reaching it.
        std::unique_lock<std::mutex> hold(lock);
        return arrived.wait_for(hold, std::chrono::seconds(20),
                                [&] { return events.size() >= count; });
    }
    // Hands out a snapshot, so a test can look through the events without holding the lock while
    // the source's thread adds more.
    std::vector<Event> copy() {
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }
};

// The callback given to the manager by registerCallback. `refCon` must be the address of a living
// EventLog; `origin` is the source and `dest` the application.
TW_UINT16 recordEvent(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                      TW_UINT16 msg, TW_MEMREF refCon) {
    auto* log = static_cast<EventLog*>(refCon);
    std::lock_guard<std::mutex> hold(log->lock);
    // The values follow the field order of Event, which puts the two names before dg and dat,
    // unlike the parameter list.
    log->events.push_back(
        {msg, origin->ProductName, dest->ProductName, dg, dat, std::this_thread::get_id()});
    log->arrived.notify_all();
    return TWRC_SUCCESS;
}

// The 32-bit RefCon of a TW_CALLBACK, as the callback received it.
std::atomic<TW_UINTPTR> oldRefCon{0};

// Stores the value without using it as a pointer, unlike recordEvent: a 32-bit RefCon cannot carry
// a 64-bit address.
TW_UINT16 recordOldRefCon(TW_IDENTITY*, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16,
                          TW_MEMREF refCon) {
    oldRefCon = reinterpret_cast<TW_UINTPTR>(refCon);
    return TWRC_SUCCESS;
}

// One test's world: a copy of the manager in <temp>/lib (so that <temp>/lib/twain is the folder
// beside it), data sources placed where the test wants them, TWAIN_DS_PATH set by the test.
class DataSourceManagerTest : public ::testing::Test {
protected:
    // Clears TWAIN_DS_PATH so that the sources of the machine's own setting do not get into a
    // test's list, then loads the manager. An assertion that fails here skips the test body, but
    // TearDown still runs.
    void SetUp() override {
        // The value is copied into savedDsPath_ before unsetenv, since the pointer from getenv
        // need not stay valid once the variable is removed.
        const char* old = std::getenv("TWAIN_DS_PATH");
        if (old != nullptr) {
            savedDsPath_ = old;
        }
        ::unsetenv("TWAIN_DS_PATH");
        const std::string manager = placeManager();
        // RTLD_NOW makes an unresolved symbol fail here with a message from dlerror instead of in
        // the middle of a test; RTLD_LOCAL keeps the manager's symbols from resolving those of
        // libraries loaded later.
        library_ = ::dlopen(manager.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
        dsm_ = reinterpret_cast<DSM_ENTRY_PROC>(::dlsym(library_, DSM_ENTRY_NAME));
        ASSERT_NE(dsm_, nullptr);
        app_ = programIdentity("Quillet");
    }

    // Puts a copy of the built manager where this test's world wants it; answers the path to
    // load it by.
    virtual std::string placeManager() {
        libFolder_ = temp_.makeFolder("lib");
        const std::string copy = libFolder_ + "/libtwaindsm.so.2";
        fs::copy_file(QUILLET_TWAINDSM_PATH, copy);
        placeHelperIn(libFolder_);
        return copy;
    }
    // The manager's helper, which reads the sources' identities, beside the manager in `folder`.
    static void placeHelperIn(const std::string& folder) {
        fs::copy_file(QUILLET_TWAINDSM_IDENTITY_PATH, folder + "/twaindsm-identity");
    }

    // Runs after a failed assertion as well, so the state it starts from is unknown. The session
    // is ended before dlclose, because unmapping the manager while a source's thread is inside it
    // would crash. The environment belongs to the whole process and is put back for the next test.
    void TearDown() override {
        if (library_ != nullptr) {
            leave();
            ::dlclose(library_);
        }
        if (savedDsPath_) {
            ::setenv("TWAIN_DS_PATH", savedDsPath_->c_str(), 1);
        } else {
            ::unsetenv("TWAIN_DS_PATH");
        }
    }

    // Walks back to state 2 from wherever the test stopped, as an application must before it
    // unloads the manager (a source's thread may still be on its way out of the manager until
    // the source has been disabled). Calls out of state fail and change nothing.
    void leave() {
        // Each step undoes one state: stopped in state 7 with a page left, MSG_ENDXFER leads to 6,
        // MSG_RESET to 5, disabling to 4, closing the source to 3 and closing the manager to 2.
        // Stopped in state 4, the first three calls are refused and the last two do the work. The
        // return codes are ignored for that reason.
        TW_PENDINGXFERS pending{};
        toSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
        toSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
        disable();
        closeSource();
        toManager(DAT_PARENT, MSG_CLOSEDSM, nullptr);
    }

    // The application identity the program sends, with DF_APP2 added as on Linux.
    static TW_IDENTITY programIdentity(const std::string& productName) {
        // Id starts at 0; opening the manager writes an Id and the DF_DSM2 flag into the identity.
        // A test that opens the manager a second time therefore starts again from a fresh
        // identity.
        TW_IDENTITY id{};
        id.Version.MajorNum = 1;
        id.Version.MinorNum = 6;
        id.Version.Language = TWLG_ENGLISH_USA;
        id.Version.Country = TWCY_USA;
        id.ProtocolMajor = 1;
        id.ProtocolMinor = 9;
        id.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
        copyText(id.ProductName, sizeof id.ProductName, productName);
        return id;
    }

    // Copies fixture `fixture` to `relativePath` below the temporary folder.
    std::string place(const std::string& fixture, const std::string& relativePath) {
        // Creates the folders on the way. copy_file throws when the target exists, so a relative
        // path can be used once per test.
        const std::string path = temp_.file(relativePath);
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(fixtureFile(fixture), path);
        return path;
    }
    std::string besideManager(const std::string& fixture, const std::string& name) {
        return place(fixture, "lib/twain/" + name);
    }
    // Joins the folders with colons, so {"first", "second"} becomes "<temp>/first:<temp>/second".
    // The folders need not exist. The manager must be opened afterwards for the new value to
    // count.
    void setDsPath(const std::vector<std::string>& relativeFolders) {
        std::string list;
        for (const auto& folder : relativeFolders) {
            list += (list.empty() ? "" : ":") + temp_.file(folder);
        }
        ::setenv("TWAIN_DS_PATH", list.c_str(), 1);
    }

    // A null destination addresses the manager itself. The data group is fixed to DG_CONTROL.
    TW_UINT16 toManager(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return dsm_(&app_, nullptr, DG_CONTROL, dat, msg, data);
    }
    // The destination is source_, which holds the identity the manager filled in at MSG_OPENDS.
    // Before that it is zeroed or carries just a name, which the out-of-state rows make use of.
    TW_UINT16 toSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return dsm_(&app_, &source_, dg, dat, msg, data);
    }
    // Asking clears the condition, so it has to be read once, directly after the call it belongs
    // to; a second read answers TWCC_SUCCESS.
    TW_UINT16 managerCondition() {
        TW_STATUS status{};
        status.ConditionCode = noCondition;
        EXPECT_EQ(toManager(DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
        return status.ConditionCode;
    }
    // Works while the source is open. A source triplet refused because no source is open leaves
    // its condition with the manager, where managerCondition reads it.
    TW_UINT16 sourceCondition() {
        TW_STATUS status{};
        status.ConditionCode = noCondition;
        EXPECT_EQ(toSource(DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
        return status.ConditionCode;
    }

    // A failed assertion in a helper returns from the helper alone; the test body carries on with
    // its next line.
    void openManager() { ASSERT_EQ(toManager(DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_SUCCESS); }

    // The product names in the manager's order, by MSG_GETFIRST / MSG_GETNEXT.
    std::vector<std::string> listedNames() {
        // MSG_GETFIRST starts the list again, so this can be called repeatedly. The loop stops at
        // the first code other than TWRC_SUCCESS, and the check after it tells the proper end from
        // a failure halfway. An empty catalogue gives an empty vector.
        std::vector<std::string> names;
        TW_IDENTITY id{};
        TW_UINT16 rc = toManager(DAT_IDENTITY, MSG_GETFIRST, &id);
        while (rc == TWRC_SUCCESS) {
            names.emplace_back(id.ProductName);
            rc = toManager(DAT_IDENTITY, MSG_GETNEXT, &id);
        }
        EXPECT_EQ(rc, TWRC_ENDOFLIST);
        return names;
    }

    // The identities in the manager's order, by MSG_GETFIRST / MSG_GETNEXT.
    std::vector<TW_IDENTITY> listedIdentities() {
        std::vector<TW_IDENTITY> identities;
        TW_IDENTITY id{};
        for (TW_UINT16 rc = toManager(DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
             rc = toManager(DAT_IDENTITY, MSG_GETNEXT, &id)) {
            identities.push_back(id);
        }
        return identities;
    }

    // MSG_OPENDS by product name, as the program opens its source (Id 0).
    TW_UINT16 openSource(const std::string& productName) {
        // Clearing the whole identity removes the Id of a source opened earlier; with Id 0 the
        // manager has to go by the name. On success it completes source_ in place, and the later
        // source calls depend on that.
        source_ = TW_IDENTITY{};
        copyText(source_.ProductName, sizeof source_.ProductName, productName);
        return toManager(DAT_IDENTITY, MSG_OPENDS, &source_);
    }
    TW_UINT16 closeSource() { return toManager(DAT_IDENTITY, MSG_CLOSEDS, &source_); }

    TW_UINT16 registerCallback() {
        // TW_CALLBACK2 has a RefCon wide enough for a pointer, so the log's address travels
        // through it to recordEvent. The source must be open and not yet enabled: the manager
        // refuses the call in states 3 and 5.
        TW_CALLBACK2 callback{};
        callback.CallBackProc = reinterpret_cast<TW_MEMREF>(&recordEvent);
        callback.RefCon = reinterpret_cast<TW_UINTPTR>(&events_);
        return toSource(DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &callback);
    }

    // The container's Item is 32 bits wide. Going through TW_UINT16 keeps the upper half zero, so
    // -1 is sent as 0x0000ffff and not as 0xffffffff. The handle is simply the address of the
    // local value, which lasts for the call; the manager's handles are plain pointers too, as the
    // entry point test checks.
    TW_UINT16 setTransferCount(TW_INT16 count) {
        TW_ONEVALUE value{TWTY_INT16, static_cast<TW_UINT16>(count)};
        TW_CAPABILITY cap{CAP_XFERCOUNT, TWON_ONEVALUE, &value};
        return toSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    }
    // Empty when the source refuses the question, so a test comparing with a number fails instead
    // of reading a container that was never made.
    std::optional<TW_INT16> transferCount() {
        TW_CAPABILITY cap{CAP_XFERCOUNT, TWON_DONTCARE16, nullptr};
        if (toSource(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &cap) != TWRC_SUCCESS) {
            return std::nullopt;
        }
        TW_ONEVALUE value{};
        // The source allocated the container and the application has to free it, so the value is
        // copied out first.
        std::memcpy(&value, cap.hContainer, sizeof value);
        memFree(cap.hContainer);
        // The low 16 bits are the number: 0xffff turns back into -1.
        return static_cast<TW_INT16>(value.Item & 0xffff);
    }
    // Looks up the free function in the loaded manager, so that the block goes back to the
    // allocator it came from and not to the test program's own.
    void memFree(TW_HANDLE handle) {
        auto freeProc = reinterpret_cast<DSM_MEM_FREE_PROC>(::dlsym(library_, DSM_MEM_FREE_NAME));
        freeProc(handle);
    }

    // Asks for no user interface and gives no parent window. With MSG_ENABLEDSUIONLY the same data
    // goes out under the other message.
    TW_UINT16 enable(TW_UINT16 msg = MSG_ENABLEDS) {
        TW_USERINTERFACE ui{0, 0, nullptr};
        return toSource(DG_CONTROL, DAT_USERINTERFACE, msg, &ui);
    }
    TW_UINT16 disable() {
        TW_USERINTERFACE ui{0, 0, nullptr};
        return toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    }
    // `count` receives the pages still to come: 1 after the first of two pages, 0 after the last.
    // It is 0 as well when a refused call leaves the structure untouched, so the return code must
    // be checked too.
    TW_UINT16 endTransfer(TW_UINT16* count) {
        TW_PENDINGXFERS pending{};
        const TW_UINT16 rc = toSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
        *count = pending.Count;
        return rc;
    }
    // Also serves as a probe of the state: it succeeds once a transfer is ready and fails in
    // states 4 and 5.
    TW_UINT16 imageInfo() {
        TW_IMAGEINFO info{};
        return toSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
    }
    // Fetches a page in one strip. The expected answer is TWRC_XFERDONE, not TWRC_SUCCESS, since
    // the first strip is also the last; it takes the session from state 6 to 7.
    TW_UINT16 memoryStrip() {
        std::vector<unsigned char> block(64);
        TW_IMAGEMEMXFER strip{};
        // The flags say that the application owns the memory and that it is a pointer, not a
        // handle. The length must match the block, because the source may write that many bytes.
        strip.Memory = {TWMF_APPOWNS | TWMF_POINTER, 64, block.data()};
        return toSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
    }

    // An open manager with the DF_DS2 fixture "scanner" open and the callback registered
    // (state 4); with `toState` 5 to 7 also enabled, transfer ready, or transferring.
    void driveTo(int toState) {
        // The source is put in place before the manager is opened, ready for the search. State 3
        // ends with the open manager; the later states build on each other in order.
        besideManager("fixture-twain2", "scanner.ds");
        openManager();
        if (toState < 4) {
            return;
        }
        ASSERT_EQ(openSource("scanner"), TWRC_SUCCESS);
        ASSERT_EQ(registerCallback(), TWRC_SUCCESS);
        if (toState < 5) {
            return;
        }
        ASSERT_EQ(enable(), TWRC_SUCCESS);
        // Enabling leads to state 5, and MSG_XFERREADY from the source's thread then leads to 6.
        // Without this wait the next call could come too early. It also means that from state 5 on
        // the log already holds one event.
        ASSERT_TRUE(events_.waitFor(1));
        if (toState == 5) { // back from 6 to 5 through the pending transfers
            TW_PENDINGXFERS pending{};
            ASSERT_EQ(toSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
            return;
        }
        // State 6 needs nothing more; for 7 the strip is fetched, but MSG_ENDXFER is not sent.
        if (toState == 7) {
            ASSERT_EQ(memoryStrip(), TWRC_XFERDONE);
        }
    }

    test::TempFolder temp_;
    // Set by the base placeManager. The override in ManagerThroughLinkTest leaves it empty.
    std::string libFolder_;
    void* library_ = nullptr;
    DSM_ENTRY_PROC dsm_ = nullptr;
    TW_IDENTITY app_{};
    TW_IDENTITY source_{};
    // Its address is registered with the manager, so it must outlive the session; TearDown ends
    // the session before the members are destroyed.
    EventLog events_;
    // Empty when the variable was not set at all, in which case TearDown removes it instead of
    // leaving an empty one.
    std::optional<std::string> savedDsPath_;
};

// Walks states 2 to 7 and back, with two pages. The expected product names are the file names
// without ".ds", which is how the tests here tell copies of one fixture apart.
TEST_F(DataSourceManagerTest, RunsAScanSessionInTheProgramsOrder) {
    besideManager("fixture-twain2", "alpha.ds");
    besideManager("fixture-twain1", "beta.ds");

    openManager();
    // MSG_OPENDSM wrote both values into the application's identity; DF_DSM2 tells the application
    // that it talks to a TWAIN 2 manager.
    EXPECT_NE(app_.Id, 0u);
    EXPECT_NE(app_.SupportedGroups & DF_DSM2, 0u);
    EXPECT_EQ(managerCondition(), TWCC_SUCCESS);

    TW_IDENTITY listed{};
    ASSERT_EQ(toManager(DAT_IDENTITY, MSG_GETFIRST, &listed), TWRC_SUCCESS);
    EXPECT_STREQ(listed.ProductName, "alpha");
    EXPECT_STREQ(listed.Manufacturer, "Quillet Test");
    EXPECT_EQ(listed.ProtocolMajor, 2);
    ASSERT_EQ(toManager(DAT_IDENTITY, MSG_GETNEXT, &listed), TWRC_SUCCESS);
    EXPECT_STREQ(listed.ProductName, "beta");
    EXPECT_STREQ(listed.Manufacturer, "Quillet Test 1");
    EXPECT_EQ(listed.ProtocolMinor, 9);
    // The end of the list is not a failure, so the condition stays TWCC_SUCCESS.
    EXPECT_EQ(toManager(DAT_IDENTITY, MSG_GETNEXT, &listed), TWRC_ENDOFLIST);
    EXPECT_EQ(managerCondition(), TWCC_SUCCESS);

    ASSERT_EQ(openSource("alpha"), TWRC_SUCCESS);
    EXPECT_NE(source_.Id, 0u);
    EXPECT_NE(source_.Id, app_.Id);
    EXPECT_STREQ(source_.Manufacturer, "Quillet Test");
    // A DF_DS2 source is handed the manager's entry points before it is opened.
    void* alpha = ::dlopen((libFolder_ + "/twain/alpha.ds").c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD answers a handle only for a library that is already loaded, so this also shows
    // that the manager loaded the source from this path. The handle counts as a reference and is
    // given back below.
    ASSERT_NE(alpha, nullptr);
    auto entryPointSize =
        reinterpret_cast<TW_UINT32 (*)()>(::dlsym(alpha, "fixtureEntryPointSize"));
    ASSERT_NE(entryPointSize, nullptr);
    // The packed size on a 64-bit system: 4 bytes for Size and five 8-byte function pointers, 4 +
    // 40 = 44. Natural alignment would add 4 bytes after Size and give 48.
    EXPECT_EQ(entryPointSize(), 44u);
    ::dlclose(alpha);

    ASSERT_EQ(registerCallback(), TWRC_SUCCESS);
    // -1 asks for all pages; the fixture then delivers two.
    ASSERT_EQ(setTransferCount(-1), TWRC_SUCCESS);
    EXPECT_EQ(transferCount(), -1);

    ASSERT_EQ(enable(), TWRC_SUCCESS);
    ASSERT_TRUE(events_.waitFor(1));
    const Event ready = events_.copy().front();
    EXPECT_EQ(ready.msg, MSG_XFERREADY);
    EXPECT_EQ(ready.dg, DG_CONTROL);
    EXPECT_EQ(ready.dat, DAT_NULL);
    EXPECT_EQ(ready.sourceName, "alpha");
    EXPECT_EQ(ready.applicationName, "Quillet");
    EXPECT_NE(ready.thread, std::this_thread::get_id()); // raised on the source's own thread

    // The transfer: two pages, each one strip and MSG_ENDXFER.
    TW_UINT16 pending = 0;
    // One MSG_XFERREADY serves both pages. The strip leads to state 7, and MSG_ENDXFER with one
    // page left goes back to 6, where the second page can be asked for at once; with none left it
    // goes to 5.
    ASSERT_EQ(imageInfo(), TWRC_SUCCESS);
    EXPECT_EQ(memoryStrip(), TWRC_XFERDONE);
    ASSERT_EQ(endTransfer(&pending), TWRC_SUCCESS);
    EXPECT_EQ(pending, 1);
    ASSERT_EQ(imageInfo(), TWRC_SUCCESS);
    EXPECT_EQ(memoryStrip(), TWRC_XFERDONE);
    ASSERT_EQ(endTransfer(&pending), TWRC_SUCCESS);
    EXPECT_EQ(pending, 0);
    // Back in state 5: no image information any more.
    EXPECT_EQ(imageInfo(), TWRC_FAILURE);
    EXPECT_EQ(sourceCondition(), TWCC_SEQERROR);

    EXPECT_EQ(disable(), TWRC_SUCCESS);
    EXPECT_EQ(closeSource(), TWRC_SUCCESS);
    EXPECT_EQ(toManager(DAT_PARENT, MSG_CLOSEDSM, nullptr), TWRC_SUCCESS);
    // The manager answers DAT_STATUS even after it has been closed.
    EXPECT_EQ(managerCondition(), TWCC_SUCCESS);
}

// TWAIN_DS_PATH comes before the manager's folder although "e" and "f" lie beside the manager. In
// "first" the sources a and b precede d1, three levels down. Names that do not end in ".ds" are
// passed over, the folder "missing" adds nothing, and "c" appears once although the link
// "first/loop" leads to it as well.
TEST_F(DataSourceManagerTest, FindsSourcesInTwainDsPathFirstThenBesideTheManagerRecursively) {
    place("fixture-twain2", "first/deeper/still-deeper/d1.ds");
    place("fixture-twain2", "first/b.ds");
    place("fixture-twain1", "first/a.ds");
    place("fixture-twain2", "second/c.ds");
    besideManager("fixture-twain1", "e.ds");
    besideManager("fixture-twain2", "sub/f.ds");
    temp_.write("first/notes.txt", "not a data source");
    place("fixture-twain2", "first/not-listed.so");
    place("fixture-twain2", "second/not-listed.ds.old");
    fs::create_directory_symlink(temp_.file("second"), temp_.file("first/loop"));
    setDsPath({"first", "second", "missing"});

    openManager();
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"a", "b", "d1", "c", "e", "f"}));
}

// The installed layout: the manager's real file in the program folder lib/quillet, loaded by
// other programs through libtwaindsm.so in the system's library folder, a link to it.
class ManagerThroughLinkTest : public DataSourceManagerTest {
protected:
    std::string placeManager() override {
        const std::string real = temp_.file("lib/quillet/libtwaindsm.so.2.4.0");
        const std::string link = temp_.file("lib/x86_64-linux-gnu/libtwaindsm.so");
        fs::create_directories(fs::path(real).parent_path());
        fs::create_directories(fs::path(link).parent_path());
        fs::copy_file(QUILLET_TWAINDSM_PATH, real);
        placeHelperIn(temp_.file("lib/quillet"));
        fs::create_symlink("../quillet/libtwaindsm.so.2.4.0", link);
        return link;
    }
};

// The real file is in lib/quillet, which gives lib/quillet/twain first and then lib/twain, beside
// the program folder. The source next to the link must stay out of the list: finding it would mean
// that the manager took the path it was loaded by without resolving the link.
TEST_F(ManagerThroughLinkTest, SearchesBesideItsRealFileAndTheLibraryTwainFolder) {
    place("fixture-twain2", "lib/quillet/twain/beside-real-file.ds");
    place("fixture-twain2", "lib/twain/installed.ds");
    place("fixture-twain2", "lib/x86_64-linux-gnu/twain/beside-link.ds");

    openManager();
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"beside-real-file", "installed"}));
}

// A file under several names is one library to the loader: it is listed once, at its first
// place, whichever kind of link names it again; a copy is a library of its own.
TEST_F(DataSourceManagerTest, ListsAFileUnderSeveralNamesOnce) {
    const std::string real = place("fixture-twain2", "first/real.ds");
    fs::create_symlink(real, temp_.file("first/alias.ds"));
    fs::create_directories(temp_.file("second"));
    // Resolving symbolic links is not enough to recognise this one: a hard link is an equal name
    // for the same file, so the file itself has to be compared.
    fs::create_hard_link(real, temp_.file("second/hard.ds"));
    fs::create_directories(temp_.file("lib/twain"));
    fs::create_symlink(real, temp_.file("lib/twain/beside.ds"));
    place("fixture-twain2", "second/copy.ds");
    setDsPath({"first", "second"});

    openManager();
    // "alias" sorts before "real": the first place the walk meets the file.
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"alias", "copy"}));
}

// The library stays loaded between the two opens, so a catalogue or path kept from the first one
// would show up as "first" in the second list.
TEST_F(DataSourceManagerTest, ReadsTwainDsPathAtEveryOpen) {
    place("fixture-twain2", "one/first.ds");
    place("fixture-twain2", "two/second.ds");
    setDsPath({"one"});
    openManager();
    EXPECT_EQ(listedNames(), std::vector<std::string>{"first"});
    ASSERT_EQ(toManager(DAT_PARENT, MSG_CLOSEDSM, nullptr), TWRC_SUCCESS);

    setDsPath({"two"});
    // The first open wrote its Id and flag into app_, so the second starts from a clean identity.
    app_ = programIdentity("Quillet");
    openManager();
    EXPECT_EQ(listedNames(), std::vector<std::string>{"second"});
}

// Which candidates the manager keeps, one row per rule.
struct DiscoveryCase {
    const char* name;
    const char* fixture; // a fixture build, or "" for a file the row writes itself
    // Read only when `fixture` is empty. The word "manager" is special: the row then uses a copy
    // of the manager, a loadable library without a data source's entry point. Other text is
    // written to the file as it is.
    const char* content;
    bool listed;

    friend void PrintTo(const DiscoveryCase& c, std::ostream* os) {
        test::printRow(os, c.name, "fixture", c.fixture, "content", c.content, "listed", c.listed);
    }
};

class DiscoveryRuleTest : public DataSourceManagerTest,
                          public ::testing::WithParamInterface<DiscoveryCase> {};

// The candidate is placed beside a good source that sorts after it. A rejected candidate must
// leave that source in the list, which shows that the search went on past the bad file and did not
// stop or crash there.
TEST_P(DiscoveryRuleTest, KeepsOnlySourcesThatAnswerAUsableIdentity) {
    const DiscoveryCase& row = GetParam();
    if (row.fixture[0] != '\0') {
        place(row.fixture, "sources/candidate.ds");
    } else if (std::string(row.content) == "manager") {
        fs::create_directories(temp_.file("sources"));
        fs::copy_file(QUILLET_TWAINDSM_PATH, temp_.file("sources/candidate.ds"));
    } else {
        temp_.write("sources/candidate.ds", row.content);
    }
    place("fixture-twain2", "sources/z-reference.ds");
    setDsPath({"sources"});

    openManager();
    const auto expected = row.listed ? std::vector<std::string>{"candidate", "z-reference"}
                                     : std::vector<std::string>{"z-reference"};
    EXPECT_EQ(listedNames(), expected);
}

// Protocol15IsTheOldestKept and Protocol14 mark the two sides of the version limit. The last two
// rows differ in how far loading gets: a script cannot be loaded at all, while the manager's copy
// can but has no entry point for a source.
INSTANTIATE_TEST_SUITE_P(
    Rules, DiscoveryRuleTest,
    ::testing::Values(DiscoveryCase{"Twain2Source", "fixture-twain2", "", true},
                      DiscoveryCase{"Protocol19", "fixture-twain1", "", true},
                      DiscoveryCase{"Protocol15IsTheOldestKept", "fixture-oldest", "", true},
                      DiscoveryCase{"Protocol14", "fixture-too-old", "", false},
                      DiscoveryCase{"NoImageGroup", "fixture-no-image", "", false},
                      DiscoveryCase{"IdentityFails", "fixture-broken", "", false},
                      DiscoveryCase{"IdentityThrows", "fixture-throws", "", false},
                      DiscoveryCase{"NotASharedObject", "", "#!/bin/sh\n", false},
                      DiscoveryCase{"NoDsEntry", "", "manager", false}),
    [](const auto& row) { return std::string(row.param.name); });

// What makes the manager ask a source again instead of listing the identity it kept from the
// listing before: one row per change between the two listings. The helper is taken away after
// the first, so a source asked again is read in the process and the log says so.
struct KeptIdentityCase {
    const char* name;
    void (*change)(const std::string& source, const std::string& cacheFile);
    bool askedAgain;

    friend void PrintTo(const KeptIdentityCase& c, std::ostream* os) {
        test::printRow(os, c.name, "askedAgain", c.askedAgain);
    }
};

class KeptIdentityTest : public DataSourceManagerTest,
                         public ::testing::WithParamInterface<KeptIdentityCase> {};

void writeFile(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

std::string iniOf(const std::string& source) {
    return source.substr(0, source.size() - 3) + ".ini";
}

TEST_P(KeptIdentityTest, AsksASourceAgainOnlyWhenItsFilesChanged) {
    const KeptIdentityCase& row = GetParam();
    const ScopedVariable cache("XDG_CACHE_HOME", temp_.file("cache"));
    const ScopedVariable log("TWAINDSM_LOG", temp_.file("twaindsm.log"));
    const std::string source = place("fixture-twain2", "sources/kept.ds");
    writeFile(iniOf(source), "[Identity]\nProductName=A\n");
    // A file changed just now has no stamp yet; this one has stood still for an hour.
    fs::last_write_time(source, fs::last_write_time(source) - std::chrono::hours(1));
    setDsPath({"sources"});
    openManager();
    EXPECT_EQ(listedNames(), std::vector<std::string>{"kept"});
    ASSERT_EQ(toManager(DAT_PARENT, MSG_CLOSEDSM, nullptr), TWRC_SUCCESS);
    const std::string cacheFile = temp_.file("cache/twaindsm/identities");
    ASSERT_TRUE(fs::exists(cacheFile));

    fs::remove(libFolder_ + "/twaindsm-identity");
    row.change(source, cacheFile);
    app_ = programIdentity("Quillet");
    openManager();
    EXPECT_EQ(listedNames(), std::vector<std::string>{"kept"});
    const bool logged =
        fs::exists(temp_.file("twaindsm.log")) &&
        test::readFile(temp_.file("twaindsm.log")).find("cannot be run") != std::string::npos;
    EXPECT_EQ(logged, row.askedAgain);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, KeptIdentityTest,
    ::testing::Values(
        KeptIdentityCase{"Nothing", [](const std::string&, const std::string&) {}, false},
        KeptIdentityCase{"IniRewrittenSameSize",
                         [](const std::string& source, const std::string&) {
                             writeFile(iniOf(source), "[Identity]\nProductName=B\n");
                         },
                         true},
        KeptIdentityCase{
            "IniRemoved",
            [](const std::string& source, const std::string&) { fs::remove(iniOf(source)); }, true},
        KeptIdentityCase{"SourceTimeChanged",
                         [](const std::string& source, const std::string&) {
                             fs::last_write_time(source, fs::last_write_time(source) -
                                                             std::chrono::hours(1));
                         },
                         true},
        KeptIdentityCase{"SourceReplacedJustNow",
                         [](const std::string& source, const std::string&) {
                             fs::copy_file(fixtureFile("fixture-twain2"), source,
                                           fs::copy_options::overwrite_existing);
                         },
                         true},
        KeptIdentityCase{"CacheDamaged",
                         [](const std::string&, const std::string& cacheFile) {
                             std::FILE* file = std::fopen(cacheFile.c_str(), "a");
                             std::fputs("/x.ds\tstamp\tnot hex\n", file);
                             std::fclose(file);
                         },
                         true},
        KeptIdentityCase{"CacheCutOff",
                         [](const std::string&, const std::string& cacheFile) {
                             fs::resize_file(cacheFile, fs::file_size(cacheFile) - 5);
                         },
                         true},
        KeptIdentityCase{"CacheOfAnotherFormat",
                         [](const std::string&, const std::string& cacheFile) {
                             writeFile(cacheFile, "something else\n");
                         },
                         true}),
    [](const auto& row) { return std::string(row.param.name); });

// Sources that hang, crash or abort while they are loaded and asked who they are, between good
// ones: each is left out and named in the manager's log, and the good ones are listed in their
// order with the identities and Ids they have without the broken ones beside them.
TEST_F(DataSourceManagerTest, ASourceThatHangsOrCrashesCostsOnlyItself) {
    const std::vector<std::string> good{"a", "c", "f"};
    place("fixture-twain2", "sources/a.ds");
    const std::string hangs = place("fixture-hangs", "sources/b-hangs.ds");
    place("fixture-twain1", "sources/c.ds");
    const std::string segfaults = place("fixture-segfaults", "sources/d-segfaults.ds");
    const std::string aborts = place("fixture-aborts", "sources/e-aborts.ds");
    place("fixture-twain2", "sources/f.ds");
    place("fixture-twain2", "clean/a.ds");
    place("fixture-twain1", "clean/c.ds");
    place("fixture-twain2", "clean/f.ds");
    const std::string log = temp_.file("twaindsm.log");
    const ScopedVariable logFile("TWAINDSM_LOG", log);
    const ScopedVariable limit("TWAINDSM_IDENTITY_TIMEOUT", "5");

    setDsPath({"clean"});
    openManager();
    const TW_UINT32 cleanApplication = app_.Id;
    const std::vector<TW_IDENTITY> clean = listedIdentities();
    ASSERT_EQ(toManager(DAT_PARENT, MSG_CLOSEDSM, nullptr), TWRC_SUCCESS);

    setDsPath({"sources"});
    app_ = programIdentity("Quillet");
    openManager();
    const std::vector<TW_IDENTITY> withBroken = listedIdentities();
    ASSERT_EQ(withBroken.size(), good.size());
    ASSERT_EQ(clean.size(), good.size());
    for (std::size_t i = 0; i < good.size(); ++i) {
        EXPECT_EQ(withBroken[i].ProductName, good[i]);
        // The same identity, Id for Id counted from the application's.
        EXPECT_EQ(withBroken[i].Id - app_.Id, clean[i].Id - cleanApplication);
        TW_IDENTITY a = withBroken[i];
        TW_IDENTITY b = clean[i];
        a.Id = b.Id = 0;
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << good[i];
    }

    const std::string lines = test::readFile(log);
    for (const std::string& broken : {hangs, segfaults, aborts}) {
        EXPECT_NE(lines.find("twaindsm: the data source " + broken +
                             " did not answer DAT_IDENTITY / MSG_GET ("),
                  std::string::npos)
            << lines;
    }
    EXPECT_NE(lines.find(hangs + " did not answer DAT_IDENTITY / MSG_GET (no answer within 5 "
                                 "seconds, its helper was killed); it is left out\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find(aborts + " did not answer DAT_IDENTITY / MSG_GET (its helper was ended "
                                  "by signal 6, Aborted); it is left out\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find(temp_.file("sources/a.ds")), std::string::npos) << lines;

    // A listed source opens as ever, loaded now into this process; a broken one is no source.
    EXPECT_EQ(openSource("c"), TWRC_SUCCESS);
    EXPECT_EQ(closeSource(), TWRC_SUCCESS);
    EXPECT_EQ(openSource("b-hangs"), TWRC_FAILURE);
    EXPECT_EQ(managerCondition(), TWCC_NODS);
}

// A source that looks for its device each time it is asked who it is, before one kept from the
// listing before: opening the kept one by name does not ask it, and the list, read when it is
// asked for, is the one a manager shows that reads it first (with the Ids of the places, when
// the looking source finds nothing).
TEST_F(DataSourceManagerTest, OpensAKnownSourceByNameWithoutAskingTheOthers) {
    const ScopedVariable cache("XDG_CACHE_HOME", temp_.file("cache"));
    const std::string lookups = temp_.file("lookups");
    const ScopedVariable lookupLog("FIXTURE_LOOKUP_LOG", lookups);
    const std::string looking = place("fixture-looks-up", "sources/a-looks.ds");
    const std::string kept = place("fixture-twain2", "sources/b-kept.ds");
    // Files changed just now have no stamp yet; these have stood still for an hour.
    for (const std::string& source : {looking, kept}) {
        fs::last_write_time(source, fs::last_write_time(source) - std::chrono::hours(1));
    }
    setDsPath({"sources"});
    auto timesAsked = [&] {
        const std::string text = fs::exists(lookups) ? test::readFile(lookups) : "";
        return std::count(text.begin(), text.end(), '\n');
    };
    // The list as an application sees it: names, and Ids counted from the application's.
    auto listedFromApplication = [this] {
        std::vector<std::pair<std::string, TW_UINT32>> list;
        for (const TW_IDENTITY& id : listedIdentities()) {
            list.emplace_back(id.ProductName, id.Id - app_.Id);
        }
        return list;
    };
    auto nextSession = [this] {
        ASSERT_EQ(toManager(DAT_PARENT, MSG_CLOSEDSM, nullptr), TWRC_SUCCESS);
        app_ = programIdentity("Quillet");
        openManager();
    };

    for (const bool finds : {true, false}) {
        SCOPED_TRACE(finds ? "the looking source finds its device" : "it finds none");
        const ScopedVariable found("FIXTURE_LOOKUP_FINDS", finds ? "1" : "0");
        const auto whole =
            finds ? std::vector<std::pair<std::string, TW_UINT32>>{{"a-looks", 1}, {"b-kept", 2}}
                  : std::vector<std::pair<std::string, TW_UINT32>>{{"b-kept", 1}};
        openManager();
        EXPECT_EQ(listedFromApplication(), whole);
        const auto asked = timesAsked();

        nextSession();
        ASSERT_EQ(openSource("b-kept"), TWRC_SUCCESS);
        EXPECT_EQ(timesAsked(), asked);
        EXPECT_EQ(source_.Id - app_.Id, 2u); // its place
        ASSERT_EQ(registerCallback(), TWRC_SUCCESS);
        const std::size_t events = events_.copy().size();
        ASSERT_EQ(enable(), TWRC_SUCCESS);
        ASSERT_TRUE(events_.waitFor(events + 1));
        TW_PENDINGXFERS pending{};
        EXPECT_EQ(toSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
        EXPECT_EQ(disable(), TWRC_SUCCESS);
        EXPECT_EQ(timesAsked(), asked);
        // Asked for the list, the manager reads it whole; the open source keeps its Id.
        auto expected = whole;
        expected.back().second = 2;
        EXPECT_EQ(listedFromApplication(), expected);
        EXPECT_EQ(timesAsked(), asked + 1);
        EXPECT_EQ(closeSource(), TWRC_SUCCESS);

        // What no known source answers, and the default source, need the whole list.
        auto readAgain = asked + 1;
        for (const TW_UINT16 msg : {MSG_OPENDS, MSG_GETDEFAULT}) {
            nextSession();
            TW_IDENTITY wanted{};
            copyText(wanted.ProductName, sizeof wanted.ProductName, "c-missing");
            EXPECT_EQ(toManager(DAT_IDENTITY, msg, &wanted),
                      msg == MSG_OPENDS ? TWRC_FAILURE : TWRC_SUCCESS);
            EXPECT_STREQ(wanted.ProductName,
                         msg == MSG_OPENDS ? "c-missing" : whole.front().first.c_str());
            EXPECT_EQ(timesAsked(), ++readAgain);
        }
        EXPECT_EQ(openSource("a-looks"), finds ? TWRC_SUCCESS : TWRC_FAILURE);
        EXPECT_EQ(timesAsked(), readAgain);
        ASSERT_EQ(toManager(DAT_PARENT, MSG_CLOSEDSM, nullptr), TWRC_SUCCESS);
        app_ = programIdentity("Quillet");
    }
}

// A manager copied without its helper reads the sources as it did before it had one: in the
// application's process. It says so.
class ManagerWithoutHelperTest : public DataSourceManagerTest {
protected:
    std::string placeManager() override {
        libFolder_ = temp_.makeFolder("lib");
        const std::string copy = libFolder_ + "/libtwaindsm.so.2";
        fs::copy_file(QUILLET_TWAINDSM_PATH, copy);
        return copy;
    }
};

TEST_F(ManagerWithoutHelperTest, ReadsTheSourcesInTheApplicationsProcess) {
    besideManager("fixture-twain2", "alpha.ds");
    besideManager("fixture-broken", "beta.ds");
    besideManager("fixture-twain1", "gamma.ds");
    const std::string log = temp_.file("twaindsm.log");
    const ScopedVariable logFile("TWAINDSM_LOG", log);

    openManager();
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"alpha", "gamma"}));
    void* alpha = ::dlopen((libFolder_ + "/twain/alpha.ds").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(alpha, nullptr); // loaded to be asked, before anything was opened
    if (alpha != nullptr) {
        ::dlclose(alpha);
    }
    EXPECT_EQ(test::readFile(log), "twaindsm: the helper " + libFolder_ +
                                       "/twaindsm-identity cannot be run (No such file or "
                                       "directory); data sources are read in this process\n");
    EXPECT_EQ(openSource("gamma"), TWRC_SUCCESS);
}

// With nothing chosen before, the default is the first source of the list.
TEST_F(DataSourceManagerTest, AnswersTheIdentityTripletsAsTheLinuxManagerDoes) {
    besideManager("fixture-twain2", "alpha.ds");
    besideManager("fixture-twain2", "beta.ds");
    openManager();

    TW_IDENTITY id{};
    ASSERT_EQ(toManager(DAT_IDENTITY, MSG_GETDEFAULT, &id), TWRC_SUCCESS);
    EXPECT_STREQ(id.ProductName, "alpha");

    // No selection dialog on Linux.
    EXPECT_EQ(toManager(DAT_IDENTITY, MSG_USERSELECT, &id), TWRC_FAILURE);
    EXPECT_EQ(managerCondition(), TWCC_BADPROTOCOL);
    EXPECT_EQ(managerCondition(), TWCC_SUCCESS); // asking clears it

    // An identity from the list opens by its Id; a name nobody has is no source.
    ASSERT_EQ(toManager(DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
    ASSERT_EQ(toManager(DAT_IDENTITY, MSG_GETNEXT, &id), TWRC_SUCCESS);
    // Keeps the Id from the list, unlike openSource, which clears it; the name check then shows
    // that this Id led to the second source.
    source_ = id;
    ASSERT_EQ(toManager(DAT_IDENTITY, MSG_OPENDS, &source_), TWRC_SUCCESS);
    EXPECT_STREQ(source_.ProductName, "beta");
    EXPECT_EQ(closeSource(), TWRC_SUCCESS);
    // The source opened before is closed by now, so the failure comes from the unknown name and
    // not from the state.
    EXPECT_EQ(openSource("gamma"), TWRC_FAILURE);
    EXPECT_EQ(managerCondition(), TWCC_NODS);
}

// An empty list is a normal answer to MSG_GETFIRST, but MSG_GETDEFAULT has to name a source and
// fails when there is none.
TEST_F(DataSourceManagerTest, AnEmptyCatalogueEndsTheListAtOnce) {
    setDsPath({"nothing-here"});
    openManager();
    TW_IDENTITY id{};
    EXPECT_EQ(toManager(DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_ENDOFLIST);
    EXPECT_EQ(toManager(DAT_IDENTITY, MSG_GETDEFAULT, &id), TWRC_FAILURE);
    EXPECT_EQ(managerCondition(), TWCC_NODS);
}

TEST_F(DataSourceManagerTest, HandsEntryPointsToTwain2ApplicationsOnly) {
    openManager();
    TW_ENTRYPOINT entry{};
    // Any size other than that of the structure is refused; the caller sets Size before the call,
    // and the manager checks it before it hands out pointers.
    entry.Size = 40;
    EXPECT_EQ(toManager(DAT_ENTRYPOINT, MSG_GET, &entry), TWRC_FAILURE);
    EXPECT_EQ(managerCondition(), TWCC_BADVALUE);

    entry.Size = sizeof entry;
    ASSERT_EQ(toManager(DAT_ENTRYPOINT, MSG_GET, &entry), TWRC_SUCCESS);
    EXPECT_EQ(reinterpret_cast<void*>(entry.DSM_Entry), reinterpret_cast<void*>(dsm_));
    EXPECT_EQ(reinterpret_cast<void*>(entry.DSM_MemAllocate),
              ::dlsym(library_, DSM_MEM_ALLOCATE_NAME));
    // A request for 0 bytes gives a null handle instead of an empty block that would have to be
    // freed.
    EXPECT_EQ(entry.DSM_MemAllocate(0), nullptr);
    TW_HANDLE block = entry.DSM_MemAllocate(16);
    ASSERT_NE(block, nullptr);
    // Locking answers the handle itself, so handles are plain pointers, and the next check can
    // read the block directly. Index 15 is the last of the 16 bytes.
    EXPECT_EQ(entry.DSM_MemLock(block), block);
    EXPECT_EQ(static_cast<unsigned char*>(block)[15], 0); // zero-filled
    entry.DSM_MemUnlock(block);
    entry.DSM_MemFree(block);
    ASSERT_EQ(toManager(DAT_PARENT, MSG_CLOSEDSM, nullptr), TWRC_SUCCESS);

    app_ = programIdentity("Old Application");
    // Leaves out DF_APP2, which makes this a TWAIN 1 application. The request that succeeded above
    // now fails with TWCC_BADPROTOCOL, not with the TWCC_BADVALUE of a wrong size.
    app_.SupportedGroups = DG_CONTROL | DG_IMAGE;
    openManager();
    EXPECT_EQ(toManager(DAT_ENTRYPOINT, MSG_GET, &entry), TWRC_FAILURE);
    EXPECT_EQ(managerCondition(), TWCC_BADPROTOCOL);
}

// The open is refused, so the manager is still closed when it is asked for the reason.
TEST_F(DataSourceManagerTest, RefusesAnApplicationWithoutAName) {
    app_ = programIdentity("");
    EXPECT_EQ(toManager(DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_FAILURE);
    EXPECT_EQ(managerCondition(), TWCC_BADVALUE);
}

// Both failures are the source's: a capability it does not have and a count of 0. Each condition
// is read straight after its call, and the session stays in state 4, so closing still works.
TEST_F(DataSourceManagerTest, PassesTheSourcesOwnFailuresThrough) {
    driveTo(4);
    TW_CAPABILITY cap{ICAP_PIXELTYPE, TWON_DONTCARE16, nullptr};
    EXPECT_EQ(toSource(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &cap), TWRC_FAILURE);
    EXPECT_EQ(sourceCondition(), TWCC_CAPUNSUPPORTED);
    EXPECT_EQ(setTransferCount(0), TWRC_FAILURE);
    EXPECT_EQ(sourceCondition(), TWCC_BADVALUE);
    EXPECT_EQ(closeSource(), TWRC_SUCCESS);
}

// The fixture throws when asked for this capability. The manager turns that into TWRC_FAILURE and
// keeps TWCC_BUMMER for the next status question to the source; the application sees no exception.
TEST_F(DataSourceManagerTest, KeepsAnExceptionFromTheSourceInside) {
    driveTo(4);
    TW_CAPABILITY cap{ICAP_BITDEPTH, TWON_DONTCARE16, nullptr};
    EXPECT_EQ(toSource(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &cap), TWRC_FAILURE);
    EXPECT_EQ(sourceCondition(), TWCC_BUMMER);
    // The session goes on.
    EXPECT_EQ(transferCount(), -1);
    EXPECT_EQ(closeSource(), TWRC_SUCCESS);
}

TEST_F(DataSourceManagerTest, DeliversAnEventRaisedFromInsideACall) {
    driveTo(4);
    // The fixture asks to be closed from inside MSG_ENABLEDSUIONLY, on the calling thread.
    ASSERT_EQ(enable(MSG_ENABLEDSUIONLY), TWRC_SUCCESS);
    // No waiting is needed, because the callback ran before enable returned. A manager that held a
    // plain lock during the source's call would deadlock here when the source calls back into it.
    const auto events = events_.copy();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].msg, MSG_CLOSEDSREQ);
    EXPECT_EQ(events[0].thread, std::this_thread::get_id());
    EXPECT_EQ(disable(), TWRC_SUCCESS);
    EXPECT_EQ(closeSource(), TWRC_SUCCESS);
}

// The dangerous case is a circle: disabling waits in the source for its thread, and that thread
// waits for a manager that is busy disabling. Reaching the line after disable is the main thing
// tested.
TEST_F(DataSourceManagerTest, DisablingDoesNotWaitForTheSourcesEventThread) {
    driveTo(4);
    ASSERT_EQ(setTransferCount(999), TWRC_SUCCESS); // the fixture then raises events non-stop
    ASSERT_EQ(enable(), TWRC_SUCCESS);
    // Three events show that the thread is well under way and not just starting when disable is
    // called.
    ASSERT_TRUE(events_.waitFor(3));
    // The source joins its thread inside MSG_DISABLEDS while that thread wants the manager.
    EXPECT_EQ(disable(), TWRC_SUCCESS);
    const std::size_t delivered = events_.copy().size();
    EXPECT_EQ(closeSource(), TWRC_SUCCESS);
    EXPECT_EQ(events_.copy().size(), delivered); // nothing after the source was disabled
    // Device events do not change the state, so the session stayed enabled and MSG_DISABLEDS was
    // allowed.
    for (const Event& event : events_.copy()) {
        EXPECT_EQ(event.msg, MSG_DEVICEEVENT);
    }
}

// An event the source raises in a given state, one row each: delivered to the callback or
// refused with TWRC_FAILURE.
struct EventCase {
    const char* name;
    // A value for driveTo, 4 to 7 in the rows.
    int state;
    TW_UINT16 msg;
    bool delivered;

    friend void PrintTo(const EventCase& c, std::ostream* os) {
        test::printRow(os, c.name, "state", c.state, "msg", c.msg, "delivered", c.delivered);
    }
};

class SourceEventTest : public DataSourceManagerTest,
                        public ::testing::WithParamInterface<EventCase> {};

// The test plays the source: it calls DSM_Entry with the source as origin and the application as
// destination. The event is raised on the test's own thread, so the log can be read as soon as the
// call returns.
TEST_P(SourceEventTest, DeliversOnlyInState) {
    const EventCase& row = GetParam();
    driveTo(row.state);
    // From state 5 on, driveTo has already caused a MSG_XFERREADY. TransferReadyWhenEnabled goes
    // from 1 event to 2, while CloseRequestWhenOpen stays at 0.
    const std::size_t before = events_.copy().size();
    TW_IDENTITY application = app_;
    TW_IDENTITY source = source_;
    const TW_UINT16 rc = dsm_(&source, &application, DG_CONTROL, DAT_NULL, row.msg, nullptr);
    EXPECT_EQ(rc, row.delivered ? TWRC_SUCCESS : TWRC_FAILURE);
    const auto events = events_.copy();
    ASSERT_EQ(events.size(), before + (row.delivered ? 1 : 0));
    if (row.delivered) {
        EXPECT_EQ(events.back().msg, row.msg);
        EXPECT_EQ(events.back().sourceName, "scanner");
    }
    if (row.msg == MSG_XFERREADY && row.delivered) {
        // The accepted event did more than reach the callback: it moved the manager from state 5
        // to 6, without which the image information would be refused.
        EXPECT_EQ(imageInfo(), TWRC_SUCCESS); // now transfer ready
    }
}

// MSG_XFERREADY is accepted in state 5 but not in 4 or 6; the close messages need an enabled
// source, and a device event needs just an open one. The last row sends an ordinary message that
// is not an event, and it is refused even in state 5.
INSTANTIATE_TEST_SUITE_P(
    Events, SourceEventTest,
    ::testing::Values(EventCase{"TransferReadyWhenOpen", 4, MSG_XFERREADY, false},
                      EventCase{"TransferReadyWhenEnabled", 5, MSG_XFERREADY, true},
                      EventCase{"TransferReadyTwice", 6, MSG_XFERREADY, false},
                      EventCase{"CloseRequestWhenOpen", 4, MSG_CLOSEDSREQ, false},
                      EventCase{"CloseRequestWhenEnabled", 5, MSG_CLOSEDSREQ, true},
                      EventCase{"CloseRequestWhileTransferring", 7, MSG_CLOSEDSREQ, true},
                      EventCase{"CloseOkWhenOpen", 4, MSG_CLOSEDSOK, false},
                      EventCase{"CloseOkWhenEnabled", 5, MSG_CLOSEDSOK, true},
                      EventCase{"DeviceEventWhenOpen", 4, MSG_DEVICEEVENT, true},
                      EventCase{"DeviceEventWhenTransferReady", 6, MSG_DEVICEEVENT, true},
                      EventCase{"NotAnEvent", 5, MSG_ENABLEDS, false}),
    [](const auto& row) { return std::string(row.param.name); });

// The value has its top bit set, so widening it as a signed number would give 0xffffffff89abcdef
// on a 64-bit system. The callback must receive 0x89abcdef with zeros above it.
TEST_F(DataSourceManagerTest, TakesTheOlderCallbackWithA32BitRefCon) {
    besideManager("fixture-twain2", "scanner.ds");
    openManager();
    ASSERT_EQ(openSource("scanner"), TWRC_SUCCESS);
    TW_CALLBACK callback{};
    callback.CallBackProc = reinterpret_cast<TW_MEMREF>(&recordOldRefCon);
    callback.RefCon = 0x89abcdefu;
    ASSERT_EQ(toSource(DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &callback), TWRC_SUCCESS);
    TW_IDENTITY application = app_;
    TW_IDENTITY source = source_;
    ASSERT_EQ(dsm_(&source, &application, DG_CONTROL, DAT_NULL, MSG_DEVICEEVENT, nullptr),
              TWRC_SUCCESS);
    EXPECT_EQ(oldRefCon.load(), TW_UINTPTR{0x89abcdefu});
}

// Triplets sent out of their state, one row each: the manager answers TWRC_FAILURE with
// TWCC_SEQERROR (to DAT_STATUS of the manager, or of the source for a source triplet) and the
// source never sees them.
struct SequenceCase {
    const char* name;
    int state; // 2 (manager not open) to 7
    // Chooses the helper that sends the triplet and, from state 4 on, whose status is read.
    // toManager sends DG_CONTROL by itself, so `dg` counts only for source rows.
    bool toSource;
    TW_UINT32 dg;
    TW_UINT16 dat;
    TW_UINT16 msg;

    friend void PrintTo(const SequenceCase& c, std::ostream* os) {
        test::printRow(os, c.name, "state", c.state, "toSource", c.toSource, "dg", c.dg, "dat",
                       c.dat, "msg", c.msg);
    }
};

class SequenceErrorTest : public DataSourceManagerTest,
                          public ::testing::WithParamInterface<SequenceCase> {};

// Builds the state, sends the one triplet and reads the condition.
TEST_P(SequenceErrorTest, FailsWithSeqError) {
    const SequenceCase& row = GetParam();
    if (row.state >= 3) {
        driveTo(row.state);
    } else {
        // driveTo opens the manager for any value, so state 2 is made by placing the source and
        // opening nothing.
        besideManager("fixture-twain2", "scanner.ds");
    }
    if (row.state < 4) {
        // Without an open source source_ is blank. A real name makes sure that the call fails
        // because of the state and not because the source is unknown.
        copyText(source_.ProductName, sizeof source_.ProductName, "scanner");
    }
    // Data big enough for any of the rows.
    alignas(8) unsigned char data[512] = {};
    TW_CAPABILITY cap{CAP_XFERCOUNT, TWON_DONTCARE16, nullptr};
    // Capability and identity rows get proper structures, the others zeroed bytes, so a payload of
    // the wrong kind is not what makes the call fail.
    TW_MEMREF payload = row.dat == DAT_CAPABILITY ? static_cast<TW_MEMREF>(&cap)
                        : row.dat == DAT_IDENTITY ? static_cast<TW_MEMREF>(&source_)
                                                  : static_cast<TW_MEMREF>(data);
    const TW_UINT16 rc = row.toSource ? toSource(row.dg, row.dat, row.msg, payload)
                                      : toManager(row.dat, row.msg, payload);
    EXPECT_EQ(rc, TWRC_FAILURE);
    // With no open source there is nobody else to keep the condition, so CapabilityOfSourceNotOpen
    // (state 3) asks the manager. CloseSourceWhenEnabled asks it too, because MSG_CLOSEDS is sent
    // to the manager.
    if (row.toSource && row.state >= 4) {
        EXPECT_EQ(sourceCondition(), TWCC_SEQERROR);
    } else {
        EXPECT_EQ(managerCondition(), TWCC_SEQERROR);
    }
}

// The rows go up by state, and several triplets are legal one state away. Disabling is refused in
// 4 and 6 but works in 5; MSG_RESET of the pending transfers is refused in 7 but is what driveTo
// uses to get from 6 to 5.
INSTANTIATE_TEST_SUITE_P(
    OutOfState, SequenceErrorTest,
    ::testing::Values(
        SequenceCase{"ListBeforeOpen", 2, false, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST},
        SequenceCase{"CloseManagerBeforeOpen", 2, false, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM},
        SequenceCase{"OpenManagerTwice", 3, false, DG_CONTROL, DAT_PARENT, MSG_OPENDSM},
        SequenceCase{"NextBeforeFirst", 3, false, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT},
        SequenceCase{"CloseSourceNotOpen", 3, false, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS},
        SequenceCase{"CapabilityOfSourceNotOpen", 3, true, DG_CONTROL, DAT_CAPABILITY,
                     MSG_GETCURRENT},
        SequenceCase{"CallbackForSourceNotOpen", 3, true, DG_CONTROL, DAT_CALLBACK2,
                     MSG_REGISTER_CALLBACK},
        SequenceCase{"OpenSourceTwice", 4, false, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS},
        SequenceCase{"ImageInfoWhenOpen", 4, true, DG_IMAGE, DAT_IMAGEINFO, MSG_GET},
        SequenceCase{"StripWhenOpen", 4, true, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET},
        SequenceCase{"EndTransferWhenOpen", 4, true, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER},
        SequenceCase{"DisableWhenOpen", 4, true, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS},
        SequenceCase{"SetCapabilityWhenEnabled", 5, true, DG_CONTROL, DAT_CAPABILITY, MSG_SET},
        SequenceCase{"CallbackWhenEnabled", 5, true, DG_CONTROL, DAT_CALLBACK2,
                     MSG_REGISTER_CALLBACK},
        SequenceCase{"EnableTwice", 5, true, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS},
        SequenceCase{"CloseSourceWhenEnabled", 5, false, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS},
        SequenceCase{"ImageInfoWhenEnabled", 5, true, DG_IMAGE, DAT_IMAGEINFO, MSG_GET},
        SequenceCase{"DisableWhenTransferReady", 6, true, DG_CONTROL, DAT_USERINTERFACE,
                     MSG_DISABLEDS},
        SequenceCase{"ResetCapabilityWhenTransferReady", 6, true, DG_CONTROL, DAT_CAPABILITY,
                     MSG_RESET},
        SequenceCase{"SetCapabilityWhileTransferring", 7, true, DG_CONTROL, DAT_CAPABILITY,
                     MSG_SET},
        SequenceCase{"ResetTransfersWhileTransferring", 7, true, DG_CONTROL, DAT_PENDINGXFERS,
                     MSG_RESET}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace quillet
