// Each [Faults] key of the virtual scanner, and the feeder's page count, seen from the program's
// side of a batch.

#include "twain/VirtualScannerDriver.h"

#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillet::test {
namespace {

// Gray pages of 64 x 40 in strips of 256 bytes: 4 rows a strip, 10 strips a page.
constexpr const char* kSmallPages =
    "[Scan]\nPixelType=gray\nWidth=64\nHeight=40\nPreferredBuffer=256\nPages=3\n";

// What became of one page: "ok", "cancel@S", "fail@S/cc", "empty@S", "oversized@S",
// "info/cc" (S the strip, cc the condition code), followed by the pending count MSG_ENDXFER
// reported.
std::string receiveOutcome(LoadedSource& s) {
    std::ostringstream out;
    // The calls follow the order the protocol wants for a page: image info first, then strips
    // until the source reports the page done or fails, then MSG_ENDXFER. Whatever happens on the
    // way, the function reaches MSG_ENDXFER, because that call ends the page and yields the
    // pending count.
    TW_IMAGEINFO info{};
    if (s.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS) {
        // The condition code is asked for straight after the failing call, before MSG_ENDXFER
        // below gives the source another operation to report on.
        out << "info/" << s.condition();
    } else {
        std::vector<std::uint8_t> block(256);
        std::size_t received = 0;
        std::string marks;
        // The number counts calls, not strips delivered, so an empty strip uses one up. A page
        // needs 10 full strips; the limit of 99 calls only stops a source that never finishes. The
        // text would then hold nothing but the count and match no expected row.
        for (int strip = 1; strip < 100; ++strip) {
            TW_IMAGEMEMXFER xfer{};
            // The buffer belongs to the caller and is as long as PreferredBuffer. The record is
            // built afresh for each call, so a BytesWritten left from the previous strip cannot be
            // counted twice.
            xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, 256, block.data()};
            const TW_UINT16 rc = s.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
            if (rc == TWRC_CANCEL) {
                out << "cancel@" << strip;
                break;
            }
            if (rc == TWRC_FAILURE) {
                out << "fail@" << strip << "/" << s.condition();
                break;
            }
            // An empty strip is noted and the loop goes on. With EmptyStripAt=3:2 3:10, calls 2
            // and 10 bring nothing, the other ten bring 256 bytes each, and the page is whole
            // after 12 calls.
            if (xfer.BytesWritten == 0) {
                marks += "empty@" + std::to_string(strip) + " ";
            } else if (xfer.BytesWritten > xfer.Memory.Length) {
                // The bytes of an oversized strip are not added to the total, so such a page ends
                // as "short" even when the source reports it done.
                marks += "oversized@" + std::to_string(strip) + " ";
            } else {
                received += xfer.BytesWritten;
            }
            // This test comes after the counting because the strip that arrives with TWRC_XFERDONE
            // carries data too. A full page is 64 * 40 = 2560 bytes. The marks are printed only
            // here; a cancelled or failed page drops them.
            if (rc == TWRC_XFERDONE) {
                out << marks << (received == 64u * 40u ? "ok" : "short");
                break;
            }
        }
    }
    TW_PENDINGXFERS pending{};
    // MSG_ENDXFER must succeed after a cancelled or failed page as well, or the batch could not
    // move on to the next one.
    EXPECT_EQ(s.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    out << " " << pending.Count;
    return out.str();
}

// The program's batch: pages until MSG_ENDXFER reports none pending.
std::vector<std::string> runBatch(LoadedSource& s) {
    std::vector<std::string> pages;
    // The batch may start only once the source has announced it, so the first event is taken here.
    // Callers must not have taken it themselves.
    const auto event = EventLog::instance().next();
    if (!event || event->message != MSG_XFERREADY) {
        ADD_FAILURE() << "no transfer-ready event";
        return pages;
    }
    for (;;) {
        pages.push_back(receiveOutcome(s));
        // The space in " 0" matters: "ok 10" ends in a zero but does not stop the loop. The size
        // limit ends a batch whose count never falls to zero after eleven pages.
        if (pages.back().ends_with(" 0") || pages.size() > 10) {
            return pages;
        }
    }
}

// One row: the lines to put under [Faults], and the text receiveOutcome must give for each page of
// the batch, in order.
struct FaultCase {
    const char* name;
    const char* faults;
    std::vector<std::string> pages;

    // GoogleTest finds this by argument-dependent lookup and uses it to print the row when a test
    // fails.
    friend void PrintTo(const FaultCase& c, std::ostream* os) {
        test::printRow(os, c.name, "faults", c.faults, "pages", c.pages);
    }
};

class VirtualScannerFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(VirtualScannerFaultTest, DoesWhatTheKeySays) {
    const auto& c = GetParam();
    LoadedSource s(std::string(kSmallPages) + "[Faults]\n" + c.faults + "\n");
    ASSERT_EQ(s.open(), TWRC_SUCCESS);
    // As a signed 16-bit value 0xffff is -1, which in TWAIN means as many pages as there are. The
    // whole feeder of three is therefore pending at the start.
    ASSERT_EQ(s.setCap(CAP_XFERCOUNT, TWTY_INT16, 0xffff), TWRC_SUCCESS);
    ASSERT_EQ(s.enable(), TWRC_SUCCESS);
    EXPECT_EQ(runBatch(s), c.pages);
}

// Where an entry has two numbers they are page and strip, both counted from 1. CancelAt=2:3 leaves
// page 1 whole, stops page 2 at its third call and still delivers page 3, so the counts run 2, 1,
// 0. Entries may be parted by a comma or a blank, as the rows show. In the last row one entry
// lacks its strip and the other is no number, and neither has an effect.
INSTANTIATE_TEST_SUITE_P(
    Keys, VirtualScannerFaultTest,
    ::testing::Values(
        FaultCase{"noFaults", "", {"ok 2", "ok 1", "ok 0"}},
        // The cancelled page is lost; the feeder goes on with the next one.
        FaultCase{"cancelAt", "CancelAt=2:3", {"ok 2", "cancel@3 1", "ok 0"}},
        FaultCase{"failAt", "FailAt=1:1, 3:10", {"fail@1/5 2", "ok 1", "fail@10/5 0"}},
        // An empty strip withholds nothing: the rows come with the next call.
        FaultCase{
            "emptyStripAt", "EmptyStripAt=3:2 3:10", {"ok 2", "ok 1", "empty@2 empty@10 ok 0"}},
        FaultCase{
            "oversizedStripAt", "OversizedStripAt=1:4", {"oversized@4 short 2", "ok 1", "ok 0"}},
        FaultCase{"endsEarlyAt", "EndsEarlyAt=2:3", {"ok 2", "short 1", "ok 0"}},
        FaultCase{"imageInfoFailsAt", "ImageInfoFailsAt=2", {"ok 2", "info/5 1", "ok 0"}},
        // A jam stops the feeder: the jammed sheet is the batch's last.
        FaultCase{"jamAt", "JamAt=2", {"ok 2", "fail@1/20 0"}},
        FaultCase{"mistypedListsStrikeNowhere", "CancelAt=2\nJamAt=x", {"ok 2", "ok 1", "ok 0"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(VirtualScannerFaults, XferCountCheckStatusThenTheProgramsSecondSet) {
    LoadedSource s(std::string(kSmallPages) + "[Faults]\nXferCountCheckStatus=1\n");
    ASSERT_EQ(s.open(), TWRC_SUCCESS);
    // TWRC_CHECKSTATUS says the set was taken but should be read back, so the test goes on to read
    // the value.
    EXPECT_EQ(s.setCap(CAP_XFERCOUNT, TWTY_INT16, 0xffff), TWRC_CHECKSTATUS);
    const OneValue current = s.getCap(CAP_XFERCOUNT);
    EXPECT_EQ(current.rc, TWRC_SUCCESS);
    // Only the low 16 bits of the item belong to a 16-bit type, hence the mask before 0xffff is
    // read as -1.
    EXPECT_EQ(static_cast<TW_INT16>(current.item & 0xffff), -1);
    // Set again as the unsigned 16-bit value read back.
    EXPECT_EQ(s.setCap(CAP_XFERCOUNT, TWTY_UINT16, current.item & 0xffff), TWRC_SUCCESS);
    ASSERT_EQ(s.enable(), TWRC_SUCCESS);
    EXPECT_EQ(runBatch(s), (std::vector<std::string>{"ok 2", "ok 1", "ok 0"}));
}

TEST(VirtualScannerFaults, CompressionUnknownFailsEveryRead) {
    LoadedSource s(std::string(kSmallPages) + "[Faults]\nCompressionUnknown=1\n");
    ASSERT_EQ(s.open(), TWRC_SUCCESS);
    for (const TW_UINT16 msg : {MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT}) {
        EXPECT_EQ(s.getCap(ICAP_COMPRESSION, msg).rc, TWRC_FAILURE);
        EXPECT_EQ(s.condition(), TWCC_BUMMER);
    }
    // The fault touches only reads of this one capability: setting it still works, and another
    // capability can still be read.
    EXPECT_EQ(s.setCap(ICAP_COMPRESSION, TWTY_UINT16, TWCP_NONE), TWRC_SUCCESS);
    EXPECT_EQ(s.getCap(ICAP_PIXELTYPE).rc, TWRC_SUCCESS);
}

// --- The feeder's count ------------------------------------------------------------------------

TEST(VirtualScannerFeeder, TransferCountLeavesSheetsForTheNextBatch) {
    LoadedSource s(kSmallPages);
    ASSERT_EQ(s.open(), TWRC_SUCCESS);
    ASSERT_EQ(s.setCap(CAP_XFERCOUNT, TWTY_INT16, 2), TWRC_SUCCESS);
    ASSERT_EQ(s.enable(), TWRC_SUCCESS);
    // The count of 2 caps what is pending, so the numbers start from 2 although three sheets are
    // loaded.
    EXPECT_EQ(runBatch(s), (std::vector<std::string>{"ok 1", "ok 0"}));
    TW_USERINTERFACE ui{};
    ASSERT_EQ(s.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(s.getCap(CAP_FEEDERLOADED).item, 1u);
    ASSERT_EQ(s.enable(), TWRC_SUCCESS);
    // The count is still 2, but a single sheet is left, and the smaller number wins.
    EXPECT_EQ(runBatch(s), (std::vector<std::string>{"ok 0"}));
    ASSERT_EQ(s.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(s.getCap(CAP_FEEDERLOADED).item, 0u);
    // An empty feeder asks to be closed instead of announcing a transfer.
    ASSERT_EQ(s.enable(), TWRC_SUCCESS);
    const auto event = EventLog::instance().next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->message, MSG_CLOSEDSREQ);
    ASSERT_EQ(s.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    // Closing and opening again loads the feeder anew.
    ASSERT_EQ(s.close(), TWRC_SUCCESS);
    ASSERT_EQ(s.open(), TWRC_SUCCESS);
    ASSERT_EQ(s.enable(), TWRC_SUCCESS);
    // Three pages come, so opening anew has dropped the earlier count of 2 as well.
    EXPECT_EQ(runBatch(s), (std::vector<std::string>{"ok 2", "ok 1", "ok 0"}));
}

TEST(VirtualScannerFeeder, StopFeederAndReset) {
    LoadedSource s("[Scan]\nPixelType=gray\nWidth=64\nHeight=40\nPreferredBuffer=256\nPages=5\n");
    ASSERT_EQ(s.open(), TWRC_SUCCESS);
    ASSERT_EQ(s.enable(), TWRC_SUCCESS);
    // The event is taken by hand because this test receives its pages one by one instead of
    // through runBatch.
    ASSERT_EQ(EventLog::instance().next()->message, MSG_XFERREADY);
    TW_PENDINGXFERS pending{};
    EXPECT_EQ(receiveOutcome(s), "ok 4");
    ASSERT_EQ(s.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, &pending), TWRC_SUCCESS);
    EXPECT_EQ(+pending.Count, 1); // the sheet at the ready position still comes
    EXPECT_EQ(receiveOutcome(s), "ok 0");
    TW_USERINTERFACE ui{};
    ASSERT_EQ(s.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);

    ASSERT_EQ(s.enable(), TWRC_SUCCESS); // sheets 3 to 5
    ASSERT_EQ(EventLog::instance().next()->message, MSG_XFERREADY);
    ASSERT_EQ(s.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_SUCCESS);
    EXPECT_EQ(+pending.Count, 3);
    ASSERT_EQ(s.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
    EXPECT_EQ(+pending.Count, 0);
    EXPECT_EQ(s.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &pending), TWRC_FAILURE); // state 5
    EXPECT_EQ(s.condition(), TWCC_SEQERROR);
    ASSERT_EQ(s.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    ASSERT_EQ(s.enable(), TWRC_SUCCESS); // the reset ejected sheet 3 only
    // Sheets 1 and 2 were delivered and sheet 3 was ejected, which leaves 4 and 5 of the five.
    EXPECT_EQ(runBatch(s), (std::vector<std::string>{"ok 1", "ok 0"}));
}

TEST(VirtualScannerFeeder, PacedFeederStillDeliversEveryPage) {
    // Paced at 6000 pages a minute: only the order and the count are checked, not the time.
    LoadedSource s("[Scan]\nPixelType=gray\nWidth=64\nHeight=40\nPreferredBuffer=256\nPages=3\n"
                   "PagesPerMinute=6000\n");
    ASSERT_EQ(s.open(), TWRC_SUCCESS);
    ASSERT_EQ(s.enable(), TWRC_SUCCESS);
    EXPECT_EQ(runBatch(s), (std::vector<std::string>{"ok 2", "ok 1", "ok 0"}));
}

TEST(VirtualScannerFeeder, ImagesFolderWithoutPagesIsAnEmptyFeeder) {
    LoadedSource s("[Scan]\nImages=nothing-here\n");
    // The folder has to exist before the source is opened. It holds a file, but none that counts
    // as a page.
    s.folder().write("nothing-here/readme.txt", "no pages");
    ASSERT_EQ(s.open(), TWRC_SUCCESS);
    EXPECT_EQ(s.getCap(CAP_FEEDERLOADED).item, 0u);
    ASSERT_EQ(s.enable(), TWRC_SUCCESS);
    const auto event = EventLog::instance().next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->message, MSG_CLOSEDSREQ);
}

TEST(VirtualScannerEvents, SetupWithoutTheWindowProgramAsksToBeClosed) {
    LoadedSource s(kSmallPages);
    ASSERT_EQ(s.open(), TWRC_SUCCESS);
    TW_USERINTERFACE ui{};
    ui.ShowUI = 1;
    ASSERT_EQ(s.call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &ui), TWRC_SUCCESS);
    const auto event = EventLog::instance().next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->message, MSG_CLOSEDSREQ);
    // The event comes from another thread than the caller's, so a callback has to guard whatever
    // it shares with the program.
    EXPECT_NE(event->thread, std::this_thread::get_id());
    ASSERT_EQ(s.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(s.close(), TWRC_SUCCESS);
    EXPECT_EQ(EventLog::instance().count(), 1u); // no page was announced
}

TEST(VirtualScannerEvents, DisablingAtOnceNeverLeavesAnEventBehind) {
    // Whether the event got out first or not, after MSG_DISABLEDS and MSG_CLOSEDS none follows.
    LoadedSource s(kSmallPages);
    for (int round = 0; round < 20; ++round) {
        EventLog::instance().restart();
        ASSERT_EQ(s.open(), TWRC_SUCCESS);
        TW_USERINTERFACE ui{};
        ASSERT_EQ(s.call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &ui), TWRC_SUCCESS);
        // Disabling directly after enabling races with the thread that delivers the event, so a
        // round may log one event or none. Twenty rounds give both orders a chance.
        ASSERT_EQ(s.call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
        ASSERT_EQ(s.close(), TWRC_SUCCESS);
        const std::size_t seen = EventLog::instance().count();
        EXPECT_LE(seen, 1u);
        EXPECT_EQ(EventLog::instance().count(), seen);
    }
}

} // namespace
} // namespace quillet::test
