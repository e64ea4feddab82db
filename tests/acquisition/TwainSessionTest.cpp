/*
 * Checks how the session and its event queue behave when no manager is open, so no scanner or
 * source folder is needed. The session tests either leave the default library unloaded or name one
 * that cannot serve as a manager, then compare answers, return codes and the state left in the
 * session and the job. Messages are pushed by hand in place of the source's callback, partly from
 * a second thread. The queue tests need no session: they follow the messages and the descriptor a
 * window's loop would poll.
 */
#include "acquisition/TwainSession.h"

#include "config/DiagLog.h"
#include "records/ScanJobState.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <thread>

namespace quillet {
namespace {

using test::TempFolder;

int window = 0; // any non-null address stands for the owner's window
// Must not be null: openSourceManager refuses a null window, which would hide the library failures
// tested below.
CTwainSession::WindowHandle const kWindow = &window;

// Member order matters: log takes its path from folder, so folder is built first and destroyed
// last. Declare the fixture before the session, which goes on reading and writing job after its
// construction.
struct Fixture {
    TempFolder folder;
    ScanJobState job;
    DiagLog log{folder.path()};
};

TEST(TwainSession, StartsWithNothingOpen) {
    Fixture f;
    CTwainSession session(f.job, f.log);
    EXPECT_EQ(session.managerLibrary(), "libtwaindsm.so");
    EXPECT_FALSE(session.isLoaded());
    EXPECT_FALSE(session.isManagerReady());
    EXPECT_FALSE(session.isSourceReady());
    EXPECT_EQ(session.sourceKnown(), 0);
    EXPECT_EQ(session.managerOpen(), 0);
    EXPECT_EQ(session.sourceOpen(), 0);
    EXPECT_EQ(session.sourceEnabled(), 0);
    EXPECT_EQ(session.modalUI(), 1);
    // In TWAIN a transfer count of -1 means any number of pages.
    EXPECT_EQ(session.transferCount(), -1);
    EXPECT_EQ(session.sourceCount(), 0);
}

TEST(TwainSession, ApplicationIdentity) {
    Fixture f;
    f.job.appTitle = "Velmora Quillet";
    CTwainSession session(f.job, f.log);
    session.initAppIdentity();
    const TW_IDENTITY& id = session.appIdentity();
    // EXPECT_EQ takes its arguments by reference, which cannot bind to a field of a packed struct,
    // hence the copy. The Id is 0 because the manager assigns it when it is opened.
    const TW_UINT32 given = id.Id;
    EXPECT_EQ(given, 0u);
    EXPECT_EQ(id.Version.MajorNum, 1);
    EXPECT_EQ(id.Version.MinorNum, 6);
    EXPECT_EQ(id.Version.Language, 13);
    EXPECT_EQ(id.Version.Country, 1);
    EXPECT_STREQ(id.Version.Info, "");
    EXPECT_EQ(id.ProtocolMajor, 1);
    EXPECT_EQ(id.ProtocolMinor, 9);
    const TW_UINT32 groups = id.SupportedGroups; // packed: read it out before comparing
    // DF_APP2 announces an application that can work with a TWAIN 2 manager, although the protocol
    // version given above is 1.9.
    EXPECT_EQ(groups, DG_CONTROL | DG_IMAGE | DF_APP2);
    EXPECT_STREQ(id.Manufacturer, "");
    EXPECT_STREQ(id.ProductFamily, "");
    EXPECT_STREQ(id.ProductName, "Velmora Quillet");

    // A title longer than the field keeps its first 33 bytes and the terminating NUL.
    f.job.appTitle = std::string(40, 'q');
    // A second call fills the identity again from the job's current title. ProductName is a
    // TW_STR32 of 34 bytes, so 33 of the 40 characters fit before the NUL.
    session.initAppIdentity();
    EXPECT_EQ(std::string(session.appIdentity().ProductName), std::string(33, 'q'));
}

// Without a usable manager library nothing is loaded and every protocol call fails the same way.
TEST(TwainSession, UnusableManagerLibrary) {
    const struct {
        const char* name;
        const char* library;
    } libraries[] = {
        {"missing", "libquillet-no-such-manager.so"},
        {"no DSM_Entry", "libm.so.6"},
    };
    // The two names fail at different steps: the first cannot be loaded at all, the second is the
    // C math library, which loads but has no DSM_Entry to call. Both must leave the session
    // unloaded.
    for (const auto& l : libraries) {
        SCOPED_TRACE(l.name);
        Fixture f;
        f.job.appTitle = "Velmora Quillet";
        CTwainSession session(f.job, f.log, l.library);
        EXPECT_EQ(session.openSourceManager(kWindow), 0);
        EXPECT_FALSE(session.isLoaded());
        // The job has a title, yet the name stays blank: the identity is not filled in when the
        // library is unusable.
        EXPECT_EQ(session.appIdentity().ProductName[0], '\0');
        EXPECT_EQ(session.managerOpen(), 0);
    }

    Fixture f;
    CTwainSession session(f.job, f.log, "libquillet-no-such-manager.so");
    session.openSourceManager(kWindow);
    TW_CAPABILITY capability{};
    TW_UINT32 value = 0;
    TW_IDENTITY identity{};
    const struct {
        const char* name;
        std::function<int()> call;
    } calls[] = {
        {"callManager",
         [&] {
             return session.callManager(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, nullptr);
         }},
        {"openManager", [&] { return session.openManager(kWindow); }},
        {"getDefaultSource", [&] { return session.getDefaultSource(); }},
        {"selectSourceByUser", [&] { return session.selectSourceByUser(); }},
        {"openSourceByName", [&] { return session.openSourceByName("Velmora Virtual"); }},
        {"openSourceByIdentity", [&] { return session.openSourceByIdentity(&identity); }},
        {"ensureSourceOpen", [&] { return session.ensureSourceOpen("Velmora Virtual"); }},
        {"enableSource", [&] { return session.enableSource(false); }},
        {"enableSourceUIOnly", [&] { return session.enableSourceUIOnly(); }},
        {"endTransfer", [&] { return session.endTransfer(); }},
        {"resetTransfers", [&] { return session.resetTransfers(); }},
        {"callSource",
         [&] { return session.callSource(DG_CONTROL, DAT_STATUS, MSG_GET, nullptr); }},
    };
    // Each operation is called directly, with no successful step before it, so a caller that
    // ignores the 0 from openSourceManager still gets a plain failure.
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(session.lastReturnCode(), TWRC_FAILURE);
    }
    // Calls that need an open source answer 0 without reaching the manager.
    EXPECT_EQ(session.getCapability(ICAP_COMPRESSION, TWON_DONTCARE16, capability), 0);
    // Cap is filled in even though the call fails, while hContainer stays null and leaves the
    // caller nothing to free.
    EXPECT_EQ(capability.Cap, ICAP_COMPRESSION);
    const TW_HANDLE container = capability.hContainer;
    EXPECT_EQ(container, nullptr);
    EXPECT_EQ(session.getCapabilityValue(CAP_XFERCOUNT, value), 0);
    EXPECT_EQ(session.setCapabilityValue(ICAP_XFERMECH, TWSX_MEMORY, false), 0);
    EXPECT_EQ(session.setTransferCount(-1), 0);
    EXPECT_EQ(session.transferCount(), -1);
    TW_IMAGEINFO info{};
    EXPECT_EQ(session.getImageInfo(info), 0);

    // The answer 1 does not mean that a source was found; callers have to look at sourceCount.
    EXPECT_EQ(session.enumerateSources(), 1);
    EXPECT_EQ(session.sourceCount(), 0);
    // The failed enableSource calls must leave no trace: both flags still have the values of a new
    // session.
    EXPECT_EQ(session.modalUI(), 1);
    EXPECT_EQ(session.sourceEnabled(), 0);
}

// Scan and Setup without a manager do nothing visible: the scan request is dropped, no message
// is due ("Must select save file." only follows an answer of 0).
TEST(TwainSession, ScanAndSetupWithoutManager) {
    Fixture f;
    CTwainSession session(f.job, f.log, "libquillet-no-such-manager.so");
    session.openSourceManager(kWindow);
    f.job.scanRequested = 1;
    // Starts at 1 so that the 0 checked below must come from startScan; otherwise the state of an
    // earlier scan would outlive a source that did not open.
    f.job.compressionActive = 1;
    EXPECT_EQ(session.startScan("Velmora Virtual", -1), 1);
    EXPECT_EQ(f.job.scanRequested, 0);
    EXPECT_EQ(f.job.compressionActive, 0);
    EXPECT_EQ(session.runSetup("Velmora Virtual"), 1);
    EXPECT_EQ(session.sourceEnabled(), 0);
    EXPECT_EQ(session.ensureSourceOpen(""), 0);
    session.closeAll();
    EXPECT_FALSE(session.isLoaded());
}

TEST(TwainSession, NoWindowNoManager) {
    Fixture f;
    CTwainSession session(f.job, f.log);
    EXPECT_EQ(session.openSourceManager(nullptr), 0);
    EXPECT_FALSE(session.isLoaded());
    EXPECT_EQ(session.parentWindow(), nullptr);
}

// Messages queued while no source is enabled are stale: they are taken from the queue and change
// nothing.
TEST(TwainSession, StaleMessagesAreDropped) {
    Fixture f;
    CTwainSession session(f.job, f.log, "libquillet-no-such-manager.so");
    // Nonzero on purpose: a batch that really ends sets scanRequested and pageCounter to 0, so
    // handling a stale message would show.
    f.job.scanRequested = 1;
    f.job.pageCounter = 3;
    for (TW_UINT16 message : {MSG_XFERREADY, MSG_CLOSEDSREQ, MSG_CLOSEDSOK, MSG_DEVICEEVENT}) {
        session.events().push(message);
    }
    EXPECT_TRUE(session.waitForEvent(std::chrono::milliseconds(0)));
    // Counts the messages taken, not those acted on: four pushed, four returned. processMessage,
    // called directly below, answers 0 for a message it ignores.
    EXPECT_EQ(session.processQueuedEvents(), 4);
    EXPECT_TRUE(session.events().empty());
    EXPECT_EQ(session.processMessage(MSG_XFERREADY), 0);
    EXPECT_EQ(f.job.scanRequested, 1);
    EXPECT_EQ(f.job.pageCounter, 3);
    EXPECT_EQ(f.job.transferActive, 0);
}

TEST(TwainSession, ContainersWithoutManagerAreZeroedHeapBlocks) {
    Fixture f;
    CTwainSession session(f.job, f.log);
    // A size of 0 gives null, not an empty block, and freeContainer accepts null, so a caller can
    // free without checking.
    EXPECT_EQ(session.allocateContainer(0), nullptr);
    TW_HANDLE block = session.allocateContainer(sizeof(TW_ONEVALUE));
    ASSERT_NE(block, nullptr);
    const char zero[sizeof(TW_ONEVALUE)] = {};
    EXPECT_EQ(std::memcmp(block, zero, sizeof zero), 0);
    session.freeContainer(block);
    session.freeContainer(nullptr);
}

// A timeout of 0 makes poll return at once. POLLIN is checked separately because poll also counts
// a descriptor that reports only an error.
bool readable(int descriptor) {
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(SourceEventQueue, KeepsOrderAndSignalsWhileFilled) {
    SourceEventQueue queue;
    ASSERT_GE(queue.readyDescriptor(), 0);
    EXPECT_FALSE(readable(queue.readyDescriptor()));
    EXPECT_FALSE(queue.waitFor(std::chrono::milliseconds(0)));

    std::thread source([&] {
        queue.push(MSG_XFERREADY);
        queue.push(MSG_CLOSEDSREQ);
    });
    // Joined before the checks, so both messages are already queued and a wait of 0 is enough.
    source.join();
    EXPECT_TRUE(queue.waitFor(std::chrono::milliseconds(0)));
    EXPECT_TRUE(readable(queue.readyDescriptor()));

    TW_UINT16 message = 0;
    ASSERT_TRUE(queue.take(message));
    EXPECT_EQ(message, MSG_XFERREADY);
    EXPECT_TRUE(readable(queue.readyDescriptor())); // one still queued
    ASSERT_TRUE(queue.take(message));
    EXPECT_EQ(message, MSG_CLOSEDSREQ);
    // An empty queue answers false without blocking. The descriptor must go quiet with the last
    // message, or a polling loop would spin.
    EXPECT_FALSE(queue.take(message));
    EXPECT_FALSE(readable(queue.readyDescriptor()));

    queue.push(MSG_CLOSEDSOK);
    // Dropping the messages has to reset the descriptor too, or the window's loop would wake for
    // an empty queue.
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(readable(queue.readyDescriptor()));
}

// A waiter blocked on the queue wakes when the source's thread pushes.
TEST(SourceEventQueue, WakesWaiter) {
    SourceEventQueue queue;
    std::thread source([&] { queue.push(MSG_XFERREADY); });
    // The push may come before or during the wait, and both must end it. The hour is far longer
    // than needed, so a missed wake-up shows as a hanging test.
    EXPECT_TRUE(queue.waitFor(std::chrono::hours(1)));
    source.join();
    TW_UINT16 message = 0;
    // The wait only reports the message; it stays queued until taken.
    EXPECT_TRUE(queue.take(message));
    EXPECT_EQ(message, MSG_XFERREADY);
}

} // namespace
} // namespace quillet
