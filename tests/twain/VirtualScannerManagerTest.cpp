// velmora-virtual.ds behind the built manager: the program's session through DSM_Entry only,
// with two differently configured copies of the scanner in one folder of TWAIN_DS_PATH.

#include "twain/VirtualScannerPages.h"

#include "support/TempFolder.h"
#include "twain/TwainTypes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillet::test {
namespace {

namespace fs = std::filesystem;

// The events the manager delivered to the application's callback.
struct Callbacks {
    // Guards the vectors below: the callback fills them, possibly on a thread of the source, while
    // the test waits in next().
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<TW_UINT16> messages;
    // Runs parallel to messages: the entry at the same index names the source that sent the event.
    std::vector<std::string> sources;
    // Index of the first message not yet handed out. Messages are never erased, so a test can
    // still look at earlier ones.
    std::size_t taken = 0;

    // Hands out the events in order of arrival. One that came before the call is returned at once,
    // because the condition is tested before waiting; after 20 seconds without one the result is
    // empty, which compares unequal to any message.
    std::optional<TW_UINT16> next() {
        std::unique_lock hold(lock);
        if (!arrived.wait_for(hold, std::chrono::seconds(20),
                              [this] { return taken < messages.size(); })) {
            return std::nullopt;
        }
        return messages[taken++];
    }
};

TW_UINT16 onEvent(TW_IDENTITY* origin, TW_IDENTITY*, TW_UINT32, TW_UINT16, TW_UINT16 msg,
                  TW_MEMREF refCon) {
    // The reference given at registration comes back here as a plain pointer. The Callbacks object
    // must therefore live for as long as an event can still arrive.
    auto* callbacks = static_cast<Callbacks*>(refCon);
    {
        std::lock_guard hold(callbacks->lock);
        callbacks->messages.push_back(msg);
        // The name is copied into a string, so the record does not depend on the identity that was
        // passed in.
        callbacks->sources.emplace_back(origin->ProductName);
    }
    // Notifying after the lock is released lets the waiting thread take it at once.
    callbacks->arrived.notify_all();
    return TWRC_SUCCESS;
}

// Loads a private copy of the manager and talks to it only through its entry point. A test first
// installs scanners, then opens the manager with MSG_OPENDSM, opens a source by name, starts the
// scan and transfers pages. TearDown closes whatever is still open.
class VirtualScannerManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The optional keeps an unset variable apart from one that is set, so TearDown can restore
        // either.
        if (const char* old = std::getenv("TWAIN_DS_PATH")) {
            saved_ = old;
        }
        const std::string lib = temp_.makeFolder("lib");
        fs::copy_file(QUILLET_TWAINDSM_PATH, lib + "/libtwaindsm.so.2");
        // The identity file is placed in the same folder as the library copy.
        fs::copy_file(QUILLET_TWAINDSM_IDENTITY_PATH, lib + "/twaindsm-identity");
        // RTLD_NOW makes a missing symbol fail here and not in the middle of a test; RTLD_LOCAL
        // keeps the manager's symbols from being used by libraries loaded later.
        manager_ = dlopen((lib + "/libtwaindsm.so.2").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(manager_, nullptr) << dlerror();
        dsm_ = reinterpret_cast<DSM_ENTRY_PROC>(dlsym(manager_, DSM_ENTRY_NAME));
        memFree_ = reinterpret_cast<DSM_MEM_FREE_PROC>(dlsym(manager_, DSM_MEM_FREE_NAME));
        ASSERT_TRUE(dsm_ && memFree_);
        temp_.makeFolder("scanners");
        ::setenv("TWAIN_DS_PATH", temp_.file("scanners").c_str(), 1);
        app_.Version.MajorNum = 1;
        app_.Version.MinorNum = 6;
        app_.Version.Language = TWLG_ENGLISH_USA;
        app_.Version.Country = TWCY_USA;
        app_.ProtocolMajor = 1;
        app_.ProtocolMinor = 9;
        // DF_APP2 declares a TWAIN 2 application, the kind that uses callbacks and the manager's
        // memory functions.
        app_.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
        std::strcpy(app_.ProductName, "Quillet");
    }
    void TearDown() override {
        // Nothing was opened if the library failed to load. Otherwise the calls go from the inside
        // out: disable the source, close it, close the manager, unload. Their results are ignored,
        // because a test may have closed some of these already or left the source in a state that
        // refuses the call.
        if (manager_) {
            TW_USERINTERFACE ui{};
            toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
            dsm_(&app_, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_);
            dsm_(&app_, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr);
            dlclose(manager_);
        }
        if (saved_) {
            ::setenv("TWAIN_DS_PATH", saved_->c_str(), 1);
        } else {
            ::unsetenv("TWAIN_DS_PATH");
        }
    }

    // A copy of the scanner as scanners/<name>.ds with <name>.ini beside it.
    void install(const std::string& name, const std::string& ini) {
        fs::copy_file(QUILLET_VIRTUAL_DS, temp_.file("scanners/" + name + ".ds"));
        temp_.write("scanners/" + name + ".ini", ini);
    }

    // An empty destination addresses the manager itself; toSource passes source_ to have the call
    // forwarded.
    TW_UINT16 toManager(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return dsm_(&app_, nullptr, DG_CONTROL, dat, msg, data);
    }
    TW_UINT16 toSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return dsm_(&app_, &source_, dg, dat, msg, data);
    }
    TW_UINT16 sourceCondition() {
        TW_STATUS status{};
        EXPECT_EQ(toSource(DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
        return status.ConditionCode;
    }
    TW_UINT16 setCap(TW_UINT16 cap, TW_UINT16 type, TW_UINT32 value) {
        // The container handle is simply the address of this local record, so it is good only
        // until the call returns.
        TW_ONEVALUE one{type, value};
        TW_CAPABILITY c{cap, TWON_ONEVALUE, &one};
        return toSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
    }
    // On a read the source supplies the container and the caller has to free it. The value is
    // copied out first and the memory goes back through the manager's own free function. A failed
    // read gives an empty result and frees nothing.
    std::optional<TW_UINT32> getCurrent(TW_UINT16 cap) {
        TW_CAPABILITY c{cap, TWON_DONTCARE16, nullptr};
        if (toSource(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &c) != TWRC_SUCCESS) {
            return std::nullopt;
        }
        TW_ONEVALUE one{};
        std::memcpy(&one, c.hContainer, sizeof one);
        memFree_(c.hContainer);
        const TW_UINT32 item = one.Item; // not a reference into the packed record
        return item;
    }

    // The program's openSourceByName: walk the list for the product name, then MSG_OPENDS.
    bool openByName(const std::string& name) {
        TW_UINT16 rc = toManager(DAT_IDENTITY, MSG_GETFIRST, &source_);
        // Each step overwrites source_, so when the loop stops at a match it already holds the
        // identity that MSG_OPENDS and every later toSource call need. If the list runs out, rc is
        // no longer TWRC_SUCCESS and the function returns false.
        while (rc == TWRC_SUCCESS && name != source_.ProductName) {
            rc = toManager(DAT_IDENTITY, MSG_GETNEXT, &source_);
        }
        if (rc != TWRC_SUCCESS || toManager(DAT_IDENTITY, MSG_OPENDS, &source_) != TWRC_SUCCESS) {
            return false;
        }
        TW_CALLBACK2 callback{};
        callback.CallBackProc = reinterpret_cast<TW_MEMREF>(&onEvent);
        // The reference is the address of the fixture's callbacks_, which onEvent casts back.
        callback.RefCon = reinterpret_cast<TW_UINTPTR>(&callbacks_);
        return toSource(DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &callback) ==
               TWRC_SUCCESS;
    }

    // The program's startScan from its memory-transfer set to the enable.
    void startScan() {
        EXPECT_EQ(setCap(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY), TWRC_SUCCESS);
        // An unreadable value gives an empty optional, which also differs from TWCP_NONE, so a
        // failed read is caught by the same check.
        EXPECT_EQ(getCurrent(ICAP_COMPRESSION), TWCP_NONE);
        EXPECT_EQ(setCap(ICAP_COMPRESSION, TWTY_UINT16, TWCP_NONE), TWRC_SUCCESS);
        const TW_UINT16 rc = setCap(CAP_XFERCOUNT, TWTY_INT16, 0xffff);
        // A source may answer the set with TWRC_CHECKSTATUS; the value is then read back and set
        // once more, this time as unsigned. Both ways lead to the same enable.
        if (rc == TWRC_CHECKSTATUS) {
            const auto current = getCurrent(CAP_XFERCOUNT);
            ASSERT_TRUE(current);
            EXPECT_EQ(setCap(CAP_XFERCOUNT, TWTY_UINT16, *current & 0xffff), TWRC_SUCCESS);
        } else {
            EXPECT_EQ(rc, TWRC_SUCCESS);
        }
        // ShowUI stays 0, which asks for a scan without the source's own dialog.
        TW_USERINTERFACE ui{};
        ASSERT_EQ(toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    }

    // One page of the transfer loop: the page's bytes, or nullopt when a strip failed.
    std::optional<std::vector<std::uint8_t>> transferPage(TW_UINT16& pending) {
        TW_IMAGEINFO info{};
        EXPECT_EQ(toSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
        TW_SETUPMEMXFER setup{};
        EXPECT_EQ(toSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
        // One preferred strip is added to the size of the page, because every call offers a full
        // strip's room, even near the end. A gray page of 300 x 200 with strips of 8192 bytes gets
        // 60000 + 8192 = 68192 bytes.
        std::vector<std::uint8_t> page(static_cast<std::size_t>(info.ImageWidth) *
                                           static_cast<std::size_t>(info.ImageLength) *
                                           static_cast<std::size_t>(info.BitsPerPixel) / 8 +
                                       setup.Preferred);
        std::size_t written = 0;
        std::optional<std::vector<std::uint8_t>> result;
        for (;;) {
            TW_IMAGEMEMXFER xfer{};
            xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, setup.Preferred, page.data() + written};
            const TW_UINT16 rc = toSource(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
            // Stricter than the protocol: an empty strip or one larger than the buffer ends the
            // page just as a failed call does, even when the call itself reports success.
            if ((rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) || xfer.BytesWritten == 0 ||
                xfer.BytesWritten > setup.Preferred) {
                lastStripRc_ = rc;
                // Asked at once, as the program's call wrapper does after any failure.
                lastStripCondition_ = rc == TWRC_SUCCESS ? TWCC_SUCCESS : sourceCondition();
                break;
            }
            written += xfer.BytesWritten;
            if (rc == TWRC_XFERDONE) {
                // The spare room is cut off, so comparing the result with the expected pixels
                // checks the length too.
                page.resize(written);
                result = std::move(page);
                break;
            }
        }
        TW_PENDINGXFERS xfers{};
        // Sent for whole and broken pages alike, since the source moves on to the next page only
        // after this call.
        EXPECT_EQ(toSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &xfers), TWRC_SUCCESS);
        pending = xfers.Count;
        return result;
    }

    TempFolder temp_;
    std::optional<std::string> saved_;
    void* manager_ = nullptr;
    DSM_ENTRY_PROC dsm_ = nullptr;
    DSM_MEM_FREE_PROC memFree_ = nullptr;
    TW_IDENTITY app_{};
    // Serves both as the cursor while the list is walked and as the destination of every toSource
    // call afterwards.
    TW_IDENTITY source_{};
    Callbacks callbacks_;
    // This and the next field are written only when a page breaks off; a good page leaves the
    // earlier values standing.
    TW_UINT16 lastStripRc_ = TWRC_SUCCESS;
    TW_UINT16 lastStripCondition_ = TWCC_SUCCESS;
};

// The source is still open when TearDown unloads the manager (its close is refused in state
// 6): the manager closes it first, and the source joins its announcement thread there.
TEST_F(VirtualScannerManagerTest, ProgramSessionWithPagesFromTheImagesFolder) {
    // The two pages differ in size, so a mix-up of their order would show in the comparison.
    PageImage page1 = testPage(PixelKind::Gray, 300, 200);
    PageImage page2 = testPage(PixelKind::Gray, 120, 90);
    // Images=a is a relative path and means the folder a beside the .ini file, where the two pages
    // are written below.
    install("velmora-a", "[Identity]\nProductName=VS-A\n[Scan]\nPixelType=gray\nImages=a\n"
                         "PreferredBuffer=8192\n");
    install("velmora-b", "[Identity]\nProductName=VS-B\n[Scan]\nPages=1\n");
    temp_.write("scanners/a/01.pgm", pnmBytes(page1));
    temp_.write("scanners/a/02.pgm", pnmBytes(page2));

    ASSERT_EQ(toManager(DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_SUCCESS);
    std::vector<std::string> names;
    TW_IDENTITY id{};
    for (TW_UINT16 rc = toManager(DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
         rc = toManager(DAT_IDENTITY, MSG_GETNEXT, &id)) {
        names.emplace_back(id.ProductName);
        EXPECT_STREQ(id.Manufacturer, "Velmora");
    }
    // Sorted because the order in which the manager lists the sources does not matter here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"VS-A", "VS-B"}));

    ASSERT_TRUE(openByName("VS-A"));
    startScan();
    ASSERT_EQ(callbacks_.next(), MSG_XFERREADY);
    TW_UINT16 pending = 0;
    EXPECT_EQ(transferPage(pending), page1.pixels);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(transferPage(pending), page2.pixels);
    EXPECT_EQ(pending, 0);
    TW_USERINTERFACE ui{};
    EXPECT_EQ(toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(toManager(DAT_IDENTITY, MSG_CLOSEDS, &source_), TWRC_SUCCESS);
    EXPECT_EQ(callbacks_.sources.front(), "VS-A");

    // The second scan opens the source again by name; its feeder is full again.
    ASSERT_TRUE(openByName("VS-A"));
    startScan();
    ASSERT_EQ(callbacks_.next(), MSG_XFERREADY);
    EXPECT_EQ(transferPage(pending), page1.pixels);
    EXPECT_EQ(pending, 1);
}

// Open, scan, and leave the manager in every way an application may, hundreds of times while
// other threads keep the cores busy: MSG_CLOSEDSM with the source still open, the library
// unloaded with no close at all, or everything closed in order. The manager closes what is
// still open, the source joins its threads, and nothing runs in either library once it is
// unloaded (a crash, or a sanitizer report, otherwise). TWAIN_MANAGER_CYCLES sets the count
// for longer soaks.
TEST_F(VirtualScannerManagerTest, OpenScanAndUnloadRepeatedlyUnderLoad) {
    // A page is 40 * 30 = 1200 bytes, so with strips of at most 256 it takes at least five calls.
    install("velmora-virtual", "[Scan]\nPixelType=gray\nWidth=40\nHeight=30\nPages=3\n"
                               "PreferredBuffer=256\n");
    // A second copy is needed because the one from SetUp stays loaded during this test. Opening
    // that same file again would only raise its reference count, and dlclose would not unload it.
    const std::string lib = temp_.makeFolder("stress");
    fs::copy_file(QUILLET_TWAINDSM_PATH, lib + "/libtwaindsm.so.2");
    fs::copy_file(QUILLET_TWAINDSM_IDENTITY_PATH, lib + "/twaindsm-identity");
    const char* asked = std::getenv("TWAIN_MANAGER_CYCLES");
    const int cycles = asked != nullptr ? std::atoi(asked) : 300;

    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    // Each thread spins on its own counter merely to use up processor time, which varies the
    // moment at which the source's threads get to run. Relaxed order is enough, as the flag
    // protects no other data.
    for (int i = 0; i < 2; ++i) {
        load.emplace_back([&busy] {
            std::atomic<unsigned> spin{0};
            while (busy.load(std::memory_order_relaxed)) {
                spin.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        void* manager = dlopen((lib + "/libtwaindsm.so.2").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(manager, nullptr) << dlerror();
        auto dsm = reinterpret_cast<DSM_ENTRY_PROC>(dlsym(manager, DSM_ENTRY_NAME));
        ASSERT_NE(dsm, nullptr);
        // Every cycle starts from a fresh copy, because the manager writes an id into the
        // application's identity when it is opened.
        TW_IDENTITY app = app_;
        TW_IDENTITY source{};
        // Kept on the heap and made anew each cycle, so that a callback arriving too late would
        // touch freed memory, which a sanitizer can report.
        auto callbacks = std::make_unique<Callbacks>();
        ASSERT_EQ(dsm(&app, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_SUCCESS);
        // The first source in the list is the right one, since this test installs just one.
        ASSERT_EQ(dsm(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &source),
                  TWRC_SUCCESS);
        ASSERT_EQ(dsm(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source), TWRC_SUCCESS);
        TW_CALLBACK2 callback{};
        callback.CallBackProc = reinterpret_cast<TW_MEMREF>(&onEvent);
        callback.RefCon = reinterpret_cast<TW_UINTPTR>(callbacks.get());
        ASSERT_EQ(dsm(&app, &source, DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &callback),
                  TWRC_SUCCESS);
        TW_ONEVALUE memory{TWTY_UINT16, TWSX_MEMORY};
        TW_CAPABILITY mech{ICAP_XFERMECH, TWON_ONEVALUE, &memory};
        ASSERT_EQ(dsm(&app, &source, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &mech), TWRC_SUCCESS);
        TW_USERINTERFACE ui{};
        ASSERT_EQ(dsm(&app, &source, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui),
                  TWRC_SUCCESS);
        // The cycles take turns through four ways of leaving, 75 of each in the default 300. Way 3
        // differs in not waiting for the event, so that closing can meet the announcement halfway.
        const int way = cycle % 4;
        if (way != 3) {
            // State 6 with the announcement thread just done (or, for way 2, still on its way
            // out of the manager).
            ASSERT_EQ(callbacks->next(), MSG_XFERREADY);
        }
        if (way == 0) {
            // A page taken, more pending: the source stays in state 6.
            TW_IMAGEINFO info{};
            EXPECT_EQ(dsm(&app, &source, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
            std::vector<std::uint8_t> strip(256);
            TW_IMAGEMEMXFER xfer{};
            xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, 256, strip.data()};
            TW_UINT16 rc = TWRC_SUCCESS;
            // Runs until the source reports something other than plain success, normally
            // TWRC_XFERDONE. The strips overwrite each other because their content is not checked
            // here.
            while (rc == TWRC_SUCCESS) {
                rc = dsm(&app, &source, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
            }
            TW_PENDINGXFERS pending{};
            EXPECT_EQ(dsm(&app, &source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending),
                      TWRC_SUCCESS);
        }
        if (way == 1) {
            // Everything closed in order.
            TW_PENDINGXFERS pending{};
            // The reset drops the pending pages and brings the source back to state 5, from which
            // it can be disabled.
            dsm(&app, &source, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
            EXPECT_EQ(dsm(&app, &source, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui),
                      TWRC_SUCCESS);
            EXPECT_EQ(dsm(&app, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source),
                      TWRC_SUCCESS);
        }
        if (way != 2) {
            // Ways 0 and 3 close the manager with the source open (state 6, or state 5 with
            // the announcement maybe in flight).
            EXPECT_EQ(dsm(&app, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr),
                      TWRC_SUCCESS);
        }
        // Way 2: unloaded with no close at all.
        ASSERT_EQ(dlclose(manager), 0);
        // Freed only after the library is unloaded, as the manager holds this address until then.
        callbacks.reset();
    }
    // The flag has to be cleared before the joins, or the threads would never end.
    busy = false;
    for (std::thread& thread : load) {
        thread.join();
    }
}

TEST_F(VirtualScannerManagerTest, FaultsReachTheProgramThroughTheManager) {
    // A row of 200 black-and-white pixels takes 25 bytes, so a strip of 500 bytes holds 20 rows
    // and the page has five strips. CancelAt=1:2 therefore strikes in the middle of the first
    // page.
    install("velmora-virtual", "[Scan]\nPixelType=bw\nWidth=200\nHeight=100\nPages=3\n"
                               "PreferredBuffer=500\n[Faults]\nXferCountCheckStatus=1\n"
                               "CancelAt=1:2\nJamAt=2\n");
    ASSERT_EQ(toManager(DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_SUCCESS);
    ASSERT_TRUE(openByName("Velmora VS-1000 Virtual"));
    // With XferCountCheckStatus=1 this goes through the branch that reads the count back and sets
    // it again.
    startScan();
    ASSERT_EQ(callbacks_.next(), MSG_XFERREADY);
    TW_UINT16 pending = 0;
    EXPECT_FALSE(transferPage(pending)); // cancelled in its second strip
    EXPECT_EQ(lastStripRc_, TWRC_CANCEL);
    // The cancelled page is used up, and two of the three are left.
    EXPECT_EQ(pending, 2);
    EXPECT_FALSE(transferPage(pending)); // jammed
    EXPECT_EQ(lastStripRc_, TWRC_FAILURE);
    EXPECT_EQ(lastStripCondition_, TWCC_PAPERJAM);
    // The jam on page 2 ends the batch, so the third sheet is no longer counted as pending.
    EXPECT_EQ(pending, 0);
}

TEST_F(VirtualScannerManagerTest, SetupAsksToBeClosed) {
    install("velmora-virtual", "");
    ASSERT_EQ(toManager(DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_SUCCESS);
    ASSERT_TRUE(openByName("Velmora VS-1000 Virtual"));
    TW_USERINTERFACE ui{};
    ASSERT_EQ(toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &ui), TWRC_SUCCESS);
    // This is the first event to arrive, so no page was announced before it.
    ASSERT_EQ(callbacks_.next(), MSG_CLOSEDSREQ);
    EXPECT_EQ(toSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(toManager(DAT_IDENTITY, MSG_CLOSEDS, &source_), TWRC_SUCCESS);
}

} // namespace
} // namespace quillet::test
