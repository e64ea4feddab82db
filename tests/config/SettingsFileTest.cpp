/*
 * Checks where the settings file is placed, how single values are stored and read back, and how
 * the frame's save switch, format index and path travel through it. Reading frame settings takes
 * both the file and a ScanJobState: the job supplies the default path and is itself updated. The
 * tests write real files in temporary folders and often compare the whole text, so the order of
 * keys and sections matters too.
 */
#include "config/SettingsFile.h"

#include "records/ScanJobState.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using test::readFile;
using test::TempFolder;

// The optional last argument stands in for the test of whether a path can be written, so both
// refusals can be produced without changing permissions, which would not stop a test run as root.
TEST(SettingsFileLocation, ProgramFolderWhileWritableElseConfigHome) {
    TempFolder root;
    const std::string program = root.makeFolder("opt/quillet");
    const Environment env = Environment::isolatedIn(root.path());
    const std::string beside = program + "/VmQuillet_lng.ini";
    const std::string config = root.file("home/.config/VmQuillet/VmQuillet_lng.ini");

    EXPECT_EQ(SettingsFile::locate(program, env), beside);
    EXPECT_EQ(SettingsFile::locate(program, env, [](const std::string&) { return false; }), config);
    // The folder may be written but the shipped file may not.
    root.write("opt/quillet/VmQuillet_lng.ini", "[Language]\n");
    // Only the file itself is refused here while its folder is accepted, and that alone moves the
    // location to the config home.
    EXPECT_EQ(
        SettingsFile::locate(program, env, [&](const std::string& path) { return path != beside; }),
        config);
}

TEST(SettingsFile, ValuesAndIntegers) {
    TempFolder dir;
    const SettingsFile settings(dir.file("VmQuillet_lng.ini"));
    EXPECT_FALSE(settings.exists());
    EXPECT_EQ(settings.readValue("Default", "ScannerName"), "");
    // An absent integer gives nullopt, which keeps it apart from the stored 0 read back below.
    EXPECT_EQ(settings.readInt("Default", "Mode"), std::nullopt);

    ASSERT_TRUE(settings.writeInt("Default", "Mode", 0));
    ASSERT_TRUE(settings.writeValue("Default", "ScannerName", "Velmora Virtual Scanner"));
    ASSERT_TRUE(settings.writeValue("UI", "showagain", "yes"));
    EXPECT_TRUE(settings.exists());
    EXPECT_EQ(settings.readInt("Default", "Mode"), 0);
    EXPECT_EQ(settings.readValue("Default", "ScannerName"), "Velmora Virtual Scanner");
    // The key is present, so the answer is 0 and not nullopt.
    EXPECT_EQ(settings.readInt("UI", "showagain"), 0); // not numeric
    // Keys stand in the order they were written, and a new section goes after the existing ones.
    EXPECT_EQ(readFile(settings.path()),
              "[Default]\nMode=0\nScannerName=Velmora Virtual Scanner\n[UI]\nshowagain=yes\n");
}

// None of the folders on this path exist beforehand, so the write has to create the whole chain.
TEST(SettingsFile, WriteCreatesTheConfigFolder) {
    TempFolder root;
    const SettingsFile settings(root.file("home/.config/VmQuillet/VmQuillet_lng.ini"));
    ASSERT_TRUE(settings.writeValue("UI", "showagain", "1"));
    EXPECT_EQ(settings.readInt("UI", "showagain"), 1);
}

// Folder and prefix join into the default path text, "/home/u/My Scan/Image". The same job is
// returned so that the call can stand inside another call's arguments.
ScanJobState& jobWithDefaultPath(ScanJobState& job) {
    job.outputFolder = "/home/u/My Scan";
    job.filePrefix = "Image";
    return job;
}

// Reading also changes the job: the prefix, not set here, comes out as "Image", and viewActualSize
// goes from 1 back to 0.
TEST(FrameSettings, WithoutAFile) {
    TempFolder dir;
    ScanJobState job;
    job.outputFolder = "/home/u/My Scan";
    job.viewActualSize = 1;
    const FrameSettings frame = readFrameSettings(SettingsFile(dir.file("none.ini")), job);
    EXPECT_EQ(frame.saveToFile, 1);
    EXPECT_EQ(frame.formatIndex, 1);
    EXPECT_EQ(frame.pathText, "/home/u/My Scan/Image");
    EXPECT_EQ(job.saveToFile, 1);
    EXPECT_EQ(job.filePrefix, "Image");
    EXPECT_EQ(job.viewActualSize, 0);
}

// A format index outside the range, such as 9 or -1, falls back to 1, but a word reads as the
// number 0 and is kept as 0. A stored path replaces the default whole, without being joined to the
// job's folder, while an empty one counts as absent.
TEST(FrameSettings, StoredValues) {
    const struct {
        const char* name;
        const char* ui;
        int saveToFile;
        int formatIndex;
        const char* path;
    } cases[] = {
        {"all absent", "", 1, 1, "/home/u/My Scan/Image"},
        {"save off", "IDC_SaveFile=0\n", 0, 1, "/home/u/My Scan/Image"},
        {"MPDF", "IDC_FileFormat=4\n", 1, 4, "/home/u/My Scan/Image"},
        {"TIFF", "IDC_FileFormat=5\n", 1, 5, "/home/u/My Scan/Image"},
        {"index out of range", "IDC_FileFormat=9\n", 1, 1, "/home/u/My Scan/Image"},
        {"negative index", "IDC_FileFormat=-1\n", 1, 1, "/home/u/My Scan/Image"},
        {"word for format", "IDC_FileFormat=gif\n", 1, 0, "/home/u/My Scan/Image"},
        {"path without slash", "IDC_Path=scans\n", 1, 1, "scans"},
        {"empty path is absent", "IDC_Path=\n", 1, 1, "/home/u/My Scan/Image"},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        // The section header is written even when a case has no keys, so "all absent" tests a file
        // that exists.
        const SettingsFile settings(dir.write("s.ini", std::string("[UI]\n") + c.ui));
        ScanJobState job;
        const FrameSettings frame = readFrameSettings(settings, jobWithDefaultPath(job));
        EXPECT_EQ(frame.saveToFile, c.saveToFile) << c.name;
        EXPECT_EQ(job.saveToFile, c.saveToFile) << c.name;
        EXPECT_EQ(frame.formatIndex, c.formatIndex) << c.name;
        EXPECT_EQ(frame.pathText, c.path) << c.name;
    }
}

TEST(FrameSettings, WrittenAtExitAndReadNextTime) {
    TempFolder dir;
    const SettingsFile settings(
        dir.write("s.ini", "[Language]\nIDC_001=Typ:\n[Default]\nMode=0\n"));
    // At 287 characters this is longer than a read returns; the write must still store it in full.
    const std::string longPath = "/scans/" + std::string(280, 'p');
    writeFrameSettings(settings, FrameSettings{1, 6, longPath});
    EXPECT_EQ(readFile(settings.path()),
              "[Language]\nIDC_001=Typ:\n[Default]\nMode=0\n[UI]\nIDC_SaveFile=1\n"
              "IDC_FileFormat=6\nIDC_Path=" +
                  longPath + "\n");

    // The second write replaces the values of the first, and the short path leaves nothing of the
    // long one behind.
    writeFrameSettings(settings, FrameSettings{0, 2, "/tmp/x"});
    ScanJobState job;
    const FrameSettings frame = readFrameSettings(settings, jobWithDefaultPath(job));
    EXPECT_EQ(frame.saveToFile, 0);
    EXPECT_EQ(frame.formatIndex, 2);
    EXPECT_EQ(frame.pathText, "/tmp/x");
}

// The limit applies on reading: of the 300 characters stored, the first 255 come back.
TEST(FrameSettings, LongPathReadsBackCut) {
    TempFolder dir;
    const SettingsFile settings(dir.file("s.ini"));
    writeFrameSettings(settings, FrameSettings{1, 1, std::string(300, 'q')});
    ScanJobState job;
    EXPECT_EQ(readFrameSettings(settings, job).pathText, std::string(255, 'q'));
}

} // namespace
} // namespace quillet
