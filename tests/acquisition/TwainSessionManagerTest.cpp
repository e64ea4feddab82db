// The session against our own data source manager, libtwaindsm.so from the program folder,
// found by plain name through the test program's run path.

#include "acquisition/TwainSession.h"

#include "config/DiagLog.h"
#include "records/ScanJobState.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace quillet {
namespace {

using test::TempFolder;

int window = 0;
CTwainSession::WindowHandle const kWindow = &window;

// A manager that finds its data sources in a folder of the test's own ($TWAIN_DS_PATH).
class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() {
        sources = folder.makeFolder("sources");
        ::setenv("TWAIN_DS_PATH", sources.c_str(), 1);
        job.appTitle = "Velmora Quillet";
    }
    ~ManagerTest() override { ::unsetenv("TWAIN_DS_PATH"); }

    TempFolder folder;
    std::string sources;
    ScanJobState job;
    DiagLog log{folder.path()};
};

TEST_F(ManagerTest, OpensAndClosesTheManager) {
    CTwainSession session(job, log);
    ASSERT_EQ(session.openSourceManager(kWindow), 1);
    EXPECT_TRUE(session.isLoaded());
    EXPECT_TRUE(session.isManagerReady());
    EXPECT_EQ(session.managerOpen(), 1);
    const TW_UINT32 given = session.appIdentity().Id; // packed: read it out first
    EXPECT_NE(given, 0u);                             // given by the manager
    EXPECT_EQ(session.parentWindow(), kWindow);
    EXPECT_EQ(session.openSourceManager(kWindow), 1); // already loaded

    session.closeAll();
    EXPECT_FALSE(session.isLoaded());
    EXPECT_EQ(session.managerOpen(), 0);
    session.closeAll(); // nothing left to close

    // The library is loaded again by the next session start.
    ASSERT_EQ(session.openSourceManager(kWindow), 1);
    EXPECT_EQ(session.managerOpen(), 1);
}

// Without a product name the manager refuses MSG_OPENDSM; the library stays loaded.
TEST_F(ManagerTest, ManagerRefusesAnIdentityWithoutName) {
    job.appTitle.clear();
    CTwainSession session(job, log);
    EXPECT_EQ(session.openSourceManager(kWindow), 1);
    EXPECT_TRUE(session.isLoaded());
    EXPECT_EQ(session.managerOpen(), 0);
    EXPECT_EQ(session.lastReturnCode(), TWRC_FAILURE);
    EXPECT_EQ(session.enumerateSources(), 1);
    EXPECT_EQ(session.sourceCount(), 0);
}

// A saved scanner name that is no longer installed: the manager has no source of that name and
// Scan does nothing.
TEST_F(ManagerTest, SavedNameNoLongerInstalled) {
    CTwainSession session(job, log);
    ASSERT_EQ(session.openSourceManager(kWindow), 1);
    EXPECT_EQ(session.ensureSourceOpen("Velmora Retired Model"), 0);
    EXPECT_EQ(session.sourceOpen(), 0);
    job.scanRequested = 1;
    EXPECT_EQ(session.startScan("Velmora Retired Model", -1), 1);
    EXPECT_EQ(job.scanRequested, 0);
    EXPECT_EQ(session.sourceEnabled(), 0);
}

// The manager's selection dialog does not exist on Linux: the answer is whether a default source
// was found before it.
TEST_F(ManagerTest, NoUserSelection) {
    CTwainSession session(job, log);
    ASSERT_EQ(session.openSourceManager(kWindow), 1);
    const int known = session.selectSourceByUser();
    EXPECT_EQ(session.lastReturnCode(), TWRC_FAILURE);
    EXPECT_EQ(session.status().ConditionCode, TWCC_BADPROTOCOL);
    EXPECT_EQ(known, session.sourceKnown());
}

// The manager's fixture source raises MSG_DEVICEEVENT instead of MSG_XFERREADY when asked for 999
// pages: an event other than transfer ready, close request and close ok still closes the source,
// and no page is asked for.
TEST_F(ManagerTest, OtherSourceEventClosesTheSource) {
    std::filesystem::copy_file(QUILLET_FIXTURE_SOURCE_FOLDER "/fixture-twain2.ds",
                               sources + "/fixture-twain2.ds");
    CTwainSession session(job, log);
    int pagesAsked = 0;
    session.setPageTransfer([&pagesAsked](CTwainSession& s, const TW_IMAGEINFO&) {
        ++pagesAsked;
        return s.endTransfer();
    });
    ASSERT_EQ(session.openSourceManager(kWindow), 1);
    job.scanRequested = 1;
    ASSERT_EQ(session.startScan("fixture-twain2", 999), 1);
    EXPECT_EQ(session.transferCount(), 999);
    ASSERT_EQ(session.sourceEnabled(), 1);
    ASSERT_TRUE(session.waitForEvent(std::chrono::seconds(20)));
    EXPECT_GE(session.processQueuedEvents(), 1);
    EXPECT_EQ(session.sourceOpen(), 0);
    EXPECT_EQ(session.sourceEnabled(), 0);
    EXPECT_EQ(job.scanRequested, 0);
    EXPECT_EQ(pagesAsked, 0);
    EXPECT_TRUE(session.events().empty());
}

// The fixture source raises MSG_CLOSEDSREQ from inside MSG_ENABLEDSUIONLY, on the calling thread:
// the callback only queues it, and it is handled once the call has returned.
TEST_F(ManagerTest, CloseRequestRaisedInsideTheCall) {
    std::filesystem::copy_file(QUILLET_FIXTURE_SOURCE_FOLDER "/fixture-twain2.ds",
                               sources + "/fixture-twain2.ds");
    CTwainSession session(job, log);
    ASSERT_EQ(session.openSourceManager(kWindow), 1);
    EXPECT_EQ(session.runSetup("fixture-twain2"), 1);
    EXPECT_EQ(session.sourceEnabled(), 1);
    EXPECT_FALSE(session.events().empty());
    EXPECT_EQ(session.processQueuedEvents(), 1);
    EXPECT_EQ(session.sourceOpen(), 0);
    EXPECT_EQ(session.sourceEnabled(), 0);
}

// Beside the chosen source, one that looks for its device each time it is asked who it is (as the
// SANE source does with none configured). The driver choice's list asks it; the window's view,
// which opens the chosen source by name, and its Scan and Setup, which open it again each time,
// do not, once the manager has kept the chosen one's identity.
TEST_F(ManagerTest, OpensTheChosenSourceWithoutAskingTheOthers) {
    const std::string looking = sources + "/looks.ds";
    const std::string chosen = sources + "/fixture-twain2.ds";
    std::filesystem::copy_file(QUILLET_FIXTURE_SOURCE_FOLDER "/fixture-looks-up.ds", looking);
    std::filesystem::copy_file(QUILLET_FIXTURE_SOURCE_FOLDER "/fixture-twain2.ds", chosen);
    // Files changed just now are asked every time; these have stood still for an hour.
    for (const std::string& source : {looking, chosen}) {
        std::filesystem::last_write_time(source, std::filesystem::last_write_time(source) -
                                                     std::chrono::hours(1));
    }
    const std::string lookups = folder.file("lookups");
    // The manager's cache of identities and the looks of the looking source, the test's own (as
    // TWAIN_DS_PATH, they are unset after).
    struct Unset {
        ~Unset() {
            ::unsetenv("FIXTURE_LOOKUP_LOG");
            ::unsetenv("XDG_CACHE_HOME");
        }
    } unset;
    ::setenv("XDG_CACHE_HOME", folder.makeFolder("cache").c_str(), 1);
    ::setenv("FIXTURE_LOOKUP_LOG", lookups.c_str(), 1);
    auto timesAsked = [&] {
        const std::string text =
            std::filesystem::exists(lookups) ? quillet::test::readFile(lookups) : "";
        return std::count(text.begin(), text.end(), '\n');
    };

    {
        CTwainSession choice(job, log);
        ASSERT_EQ(choice.openSourceManager(kWindow), 1);
        EXPECT_EQ(choice.enumerateSources(), 1);
        ASSERT_EQ(choice.sourceCount(), 2);
        EXPECT_EQ(choice.catalogue().sources[0].productName, "looks");
        EXPECT_EQ(timesAsked(), 1);
    }
    CTwainSession view(job, log);
    view.setPageTransfer([](CTwainSession& s, const TW_IMAGEINFO&) { return s.endTransfer(); });
    ASSERT_EQ(view.openSourceManager(kWindow), 1);
    EXPECT_EQ(view.ensureSourceOpen("fixture-twain2"), 1);
    EXPECT_STREQ(view.sourceIdentity().ProductName, "fixture-twain2");
    view.closeSource();
    for (int scan = 0; scan < 2; ++scan) {
        job.scanRequested = 1;
        ASSERT_EQ(view.startScan("fixture-twain2", -1), 1);
        ASSERT_EQ(view.sourceEnabled(), 1);
        ASSERT_TRUE(view.waitForEvent(std::chrono::seconds(20)));
        view.processQueuedEvents();
        EXPECT_EQ(view.sourceOpen(), 0); // closed after its event, opened again by name
    }
    EXPECT_EQ(view.runSetup("fixture-twain2"), 1);
    view.processQueuedEvents();
    EXPECT_EQ(timesAsked(), 1);
}

} // namespace
} // namespace quillet
