// The session against our own data source manager, libtwaindsm.so from the program folder,
// found by plain name through the test program's run path.

#include "acquisition/TwainSession.h"

#include "config/DiagLog.h"
#include "records/ScanJobState.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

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

// A saved scanner name that is no longer installed: the walk ends with the manager's list and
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

} // namespace
} // namespace quillet
