/*
 * Pins down how a driver choice travels between the ini file, the driver list and the scan job.
 * The selection tests write or omit a settings file in a temporary folder, call DriverSelection,
 * then check the returned value or the exact text left on disk. The accept test needs no scanner:
 * two lambdas take the place of opening and closing a source and record their calls. The last test
 * checks a job's starting values and touches no file.
 */
#include "selection/DriverSelection.h"

#include "config/SettingsFile.h"
#include "records/ScanJobState.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using test::readFile;
using test::TempFolder;

// A stored second entry gives 1, which cannot be mistaken for the fallback 0.
const std::vector<std::string> kTwo = {"Velmora VS-1000", "Velmora VS-2000"};

TEST(DriverSelection, Preselection) {
    const struct {
        const char* name;
        const char* content; // nullptr: no settings file
        std::vector<std::string> drivers;
        int expected;
    } cases[] = {
        {"no file", nullptr, kTwo, 0},
        {"second stored", "[Default]\nScannerName=Velmora VS-2000\n", kTwo, 1},
        {"other letter case", "[Default]\nScannerName=velmora vs-2000\n", kTwo, 1},
        {"no longer installed", "[Default]\nScannerName=Velmora VS-9\n", kTwo, 0},
        {"key absent", "[Default]\nMode=0\n", kTwo, 0},
        // The search starts at the second entry, so of two equal names the later one is found.
        {"search wraps", "[Default]\nScannerName=A\n", {"A", "B", "A"}, 2},
        {"only the first matches", "[Default]\nScannerName=A\n", {"A", "B"}, 0},
        {"empty list", "[Default]\nScannerName=A\n", {}, -1},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        // Both branches yield the same path, but only write() creates the file.
        const SettingsFile settings(c.content ? dir.write("s.ini", c.content) : dir.file("s.ini"));
        EXPECT_EQ(DriverSelection(settings).preselectedDriver(c.drivers), c.expected) << c.name;
    }
}

TEST(DriverSelection, StoredTypeIndex) {
    TempFolder dir;
    const SettingsFile settings(dir.file("s.ini"));
    EXPECT_EQ(DriverSelection(settings).storedTypeIndex(), 0);
    // The same settings object must see each rewrite, so values are read from the file at the
    // call, not kept from construction. An empty Mode counts as 0, like a missing file.
    dir.write("s.ini", "[Default]\nMode=\n");
    EXPECT_EQ(DriverSelection(settings).storedTypeIndex(), 0);
    dir.write("s.ini", "[Default]\nMode=3\n");
    EXPECT_EQ(DriverSelection(settings).storedTypeIndex(), 3);
}

TEST(DriverSelection, CancelStoresTheSelections) {
    TempFolder dir;
    const SettingsFile settings(dir.file("s.ini"));
    // Mode takes the second argument, 0, and ScannerName the entry at the last one, kTwo[1].
    DriverSelection(settings).storeSelections(1, 0, kTwo, 1);
    EXPECT_EQ(readFile(settings.path()), "[Default]\nMode=0\nScannerName=Velmora VS-2000\n");
    // Nothing in the driver list: only the type is stored.
    TempFolder other;
    const SettingsFile empty(other.file("s.ini"));
    DriverSelection(empty).storeSelections(1, -1, {}, -1);
    EXPECT_EQ(readFile(empty.path()), "[Default]\nMode=-1\n");
}

TEST(DriverSelection, AcceptProvesTheDriverByOpeningIt) {
    TempFolder dir;
    const SettingsFile settings(dir.file("s.ini"));
    const DriverSelection selection(settings);
    ScanJobState job;
    // 7 differs from the type 0 passed to accept, so an unwanted write would show.
    job.driverType = 7;
    std::vector<std::string> opened;
    int closed = 0;
    bool opens = false;
    // opens is captured by reference, so setting it later changes what this same lambda returns.
    const auto ensureOpen = [&](const std::string& name) {
        opened.push_back(name);
        return opens;
    };
    const auto closeAll = [&] { ++closed; };

    EXPECT_FALSE(selection.accept(0, {}, -1, job, ensureOpen, closeAll));
    EXPECT_FALSE(settings.exists()); // an empty list stores nothing

    // A failed open leaves the job alone and closes nothing, yet the chosen name is already
    // stored.
    EXPECT_FALSE(selection.accept(0, kTwo, 1, job, ensureOpen, closeAll));
    EXPECT_EQ(job.scannerName, "");
    EXPECT_EQ(job.driverType, 7);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(settings.readValue("Default", "ScannerName"), "Velmora VS-2000");

    opens = true;
    EXPECT_TRUE(selection.accept(0, kTwo, 1, job, ensureOpen, closeAll));
    EXPECT_EQ(job.scannerName, "Velmora VS-2000");
    EXPECT_EQ(job.driverType, 0);
    EXPECT_EQ(closed, 1);
    // Two entries only: the empty list never reached ensureOpen, and the second accept asked
    // again.
    EXPECT_EQ(opened, (std::vector<std::string>{"Velmora VS-2000", "Velmora VS-2000"}));
    EXPECT_EQ(readFile(settings.path()), "[Default]\nMode=0\nScannerName=Velmora VS-2000\n");
}

TEST(DriverSelection, StartingJobValues) {
    ScanJobState job;
    setStartingJobValues(job, "/home/u");
    EXPECT_EQ(job.outputFolder, "/home/u/My Scan");
    EXPECT_EQ(job.filePrefix, "Image");
    EXPECT_EQ(job.saveToFile, 1);
    EXPECT_EQ(job.outputFormat, OutputFormat::TIFF);
    EXPECT_EQ(job.thumbnailView, 1);
}

} // namespace
} // namespace quillet
