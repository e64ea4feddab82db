/*
 * Runs DiagLog in temporary folders and checks the exact bytes it writes and the switch value it
 * reads. Both the switch file and the named logs sit in the folder the object was built on. Where
 * file contents are compared, a fixed clock is passed in, so the stamp heading each line is known
 * beforehand.
 */
#include "config/DiagLog.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quillet {
namespace {

using test::readFile;
using test::TempFolder;

LocalClock fixedClock(LocalTime time) {
    return [time] { return time; };
}

// Time fields are padded with zeros, milliseconds to three digits, so 9, 5, 3, 7 becomes
// 09.05.03.007. An empty text still gets its tab and CR LF.
TEST(DiagLog, LineFormat) {
    EXPECT_EQ(DiagLog::formatLine({9, 5, 3, 7}, "TransferImage: in"),
              "09.05.03.007\tTransferImage: in\r\n");
    EXPECT_EQ(DiagLog::formatLine({23, 59, 59, 999}, ""), "23.59.59.999\t\r\n");
}

// The number is kept as read and any value but 0 switches the log on, so 3 and -1 both count as
// enabled.
TEST(DiagLog, SwitchValues) {
    const struct {
        const char* name;
        const char* content; // nullptr: no switch file
        int enabled;
    } cases[] = {
        {"no file", nullptr, 0},
        {"one", "[debug]\nmode=1\n", 1},
        {"zero", "[debug]\nmode=0\n", 0},
        {"empty", "[debug]\nmode=\n", 0},
        {"word", "[debug]\nmode=on\n", 0},
        {"other section", "[Debug2]\nmode=1\n", 0},
        {"case and blanks", "[DEBUG]\n MODE = 3 \n", 3},
        {"negative", "[debug]\nmode=-1\n", -1},
    };
    for (const auto& c : cases) {
        TempFolder home;
        if (c.content) {
            home.write("vmqt.ini", c.content);
        }
        DiagLog log(home.path());
        log.readSwitch();
        EXPECT_EQ(log.diagLogEnabled, c.enabled) << c.name;
        EXPECT_EQ(log.enabled(), c.enabled != 0) << c.name;
    }
}

TEST(DiagLog, AppendsWholeLinesToTheNamedLog) {
    TempFolder home;
    home.write("vmqt_ip.log", "old line\r\n");
    DiagLog log(home.path(), fixedClock({14, 2, 0, 50}));
    // readSwitch is not called here, yet the lines are written.
    log.write(std::string(DiagLog::kScanLog), "GetImageInfo: 1");
    log.write(std::string(DiagLog::kScanLog), "Return Code: 6");
    log.write(std::string(DiagLog::kConversionLog), "Into t_ip()");
    EXPECT_EQ(readFile(home.file("vmqt_scan.log")),
              "14.02.00.050\tGetImageInfo: 1\r\n14.02.00.050\tReturn Code: 6\r\n");
    EXPECT_EQ(readFile(home.file("vmqt_ip.log")), "old line\r\n14.02.00.050\tInto t_ip()\r\n");
}

TEST(DiagLog, UnwritableLogIsPassedOver) {
    TempFolder home;
    home.makeFolder("vmqt_scan.log"); // a folder where the log should be
    // A blocking open for writing on a FIFO waits until a reader appears.
    const std::string fifo = home.file("vmqt_ip.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); // nobody reads it: must not hang
    DiagLog missingRoot(home.file("no/such/folder"));
    DiagLog log(home.path());
    missingRoot.write("vmqt_scan.log", "x");
    log.write("vmqt_scan.log", "x");
    log.write("vmqt_ip.log", "x");
    SUCCEED();
}

} // namespace
} // namespace quillet
