/*
 * Checks how a scan's settings are prepared and how its pages are described afterwards. The
 * window's path and format text are carried into the job, the output folder is then probed, and a
 * folder that cannot be used is replaced by "My Scan" below the home folder, in both the job and
 * the window. The probe tests work on real temporary folders, so they also show what is left on
 * disk. The last test covers the label and information line of a recorded page.
 */
#include "acquisition/ScanPreparation.h"
#include "acquisition/FormatList.h"
#include "acquisition/PageRecordText.h"
#include "records/PageRecord.h"
#include "records/ScanJobState.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillet {
namespace {

using test::readFile;
using test::TempFolder;

// The path is split at its last slash: "/d/Scans/Batch" gives folder "/d/Scans" and prefix
// "Batch". Without a folder part the typed name is dropped too, so "Batch" ends as "Image" in the
// fallback folder. A path ending in a slash keeps its folder, gets the literal prefix "null" and
// stays unchanged in the window.
TEST(ApplyWindowSettings, SplitsThePathAndFallsBack) {
    const struct {
        const char* path;
        const char* folder;
        const char* prefix;
        const char* shown; // the path field afterwards
    } cases[] = {
        {"/d/Scans/Batch", "/d/Scans", "Batch", "/d/Scans/Batch"},
        {"Batch", "/home/u/My Scan", "Image", "/home/u/My Scan/Image"},
        {"", "/home/u/My Scan", "Image", "/home/u/My Scan/Image"},
        {"/d/Scans/", "/d/Scans", "null", "/d/Scans/"},
        {"/Batch", "/home/u/My Scan", "Image", "/home/u/My Scan/Image"}, // folder part empty
        {"/d/My Scan/a.b", "/d/My Scan", "a.b", "/d/My Scan/a.b"},
    };
    for (const auto& c : cases) {
        // The window is built anew for each case because applyWindowSettings may rewrite its
        // pathText.
        WindowSettings window{false, "JPEG", c.path};
        ScanJobState job;
        applyWindowSettings(window, job, "/home/u");
        EXPECT_EQ(job.outputFolder, c.folder) << c.path;
        EXPECT_EQ(job.filePrefix, c.prefix) << c.path;
        EXPECT_EQ(window.pathText, c.shown) << c.path;
    }
}

// The format text must match exactly, including letter case, or the job keeps the format it had.
// It is taken over even when saving is off, as the GIF row shows.
TEST(ApplyWindowSettings, SavingAndFormat) {
    const struct {
        bool notSaving;
        const char* text;
        OutputFormat before;
        OutputFormat after;
    } cases[] = {
        {false, "MPDF", OutputFormat::BMP, OutputFormat::MPDF},
        {false, "TIFF", OutputFormat::BMP, OutputFormat::TIFF},
        {false, "MTIFF", OutputFormat::BMP, OutputFormat::MTIFF},
        {true, "GIF", OutputFormat::BMP, OutputFormat::GIF},
        {false, "tiff", OutputFormat::PDF, OutputFormat::PDF}, // no exact match: kept
        {false, "", OutputFormat::JPEG, OutputFormat::JPEG},
    };
    for (const auto& c : cases) {
        WindowSettings window{c.notSaving, c.text, "/d/x"};
        ScanJobState job;
        job.outputFormat = c.before;
        // Starts at 1 so that the 0 expected with saving off can only come from
        // applyWindowSettings; with saving on the 1 must survive.
        job.twainHiddenMode = 1;
        applyWindowSettings(window, job, "/home/u");
        EXPECT_EQ(job.outputFormat, c.after) << c.text;
        EXPECT_EQ(job.saveToFile, c.notSaving ? 0 : 1) << c.text;
        EXPECT_EQ(job.twainHiddenMode, c.notSaving ? 0 : 1) << c.text;
    }
    // Every entry of the list stands for a format.
    for (const auto text : kFormatListTexts) {
        // A list text without a format would leave the job silently on its previous format when
        // the user picks it.
        EXPECT_TRUE(formatOfListText(text).has_value()) << text;
    }
}

TEST(ProbeOutputFolder, LeavesTheUsersFilesAloneAndFallsBackWhenUnwritable) {
    TempFolder dir;
    const std::string folder = dir.makeFolder("scans");
    // A file of the user's with the name a probe might pick.
    dir.write("scans/Image.log", "keep me");
    WindowSettings window{false, "JPEG", folder + "/Image"};
    ScanJobState job;
    job.outputFolder = folder;
    job.filePrefix = "Image";
    probeOutputFolder(window, job, "/home/u");
    EXPECT_EQ(job.outputFolder, folder);
    EXPECT_EQ(readFile(folder + "/Image.log"), "keep me");
    // Exactly one entry, the user's own file, may remain: whatever the probe creates to test the
    // folder has to be gone again.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);

    // The folder was never created, so the probe must fall back. It replaces the prefix "Batch" as
    // well as the folder, and the window's path follows.
    job.outputFolder = dir.file("missing");
    job.filePrefix = "Batch";
    probeOutputFolder(window, job, "/home/u");
    EXPECT_EQ(job.outputFolder, "/home/u/My Scan");
    EXPECT_EQ(job.filePrefix, "Image");
    EXPECT_EQ(window.pathText, "/home/u/My Scan/Image");
}

// The fallback folder is made when the scan falls back to it, so the pages have somewhere to
// go; the answer tells the caller which folder it got.
TEST(ProbeOutputFolder, CreatesTheFallbackFolder) {
    TempFolder dir;
    const std::string home = dir.makeFolder("home");
    // A regular file in place of the folder makes the probe fail even for root, whom permission
    // bits would not stop.
    const std::string blocker = dir.write("not-a-folder", "x");
    WindowSettings window{false, "TIFF", blocker + "/Image"};
    ScanJobState job;
    job.outputFolder = blocker;
    job.filePrefix = "Image";
    std::string whyNot;
    // False means the requested folder was not used, although the fallback is ready for pages
    // afterwards; the reason describes the folder that was refused.
    EXPECT_FALSE(probeOutputFolder(window, job, home, &whyNot));
    EXPECT_EQ(whyNot, "Not a directory");
    EXPECT_EQ(job.outputFolder, home + "/My Scan");
    EXPECT_TRUE(std::filesystem::is_directory(home + "/My Scan"));
    EXPECT_TRUE(canCreateFileIn(job.outputFolder));
    // The job now points at the fallback folder, so the same call succeeds and changes nothing.
    EXPECT_TRUE(probeOutputFolder(window, job, home));
    EXPECT_EQ(job.outputFolder, home + "/My Scan");
    EXPECT_FALSE(canCreateFileIn(blocker));
    // Two probes and a canCreateFileIn call have run on this folder by now, and none may leave a
    // file behind.
    EXPECT_TRUE(std::filesystem::is_empty(home + "/My Scan"));
}

// The result is true even when a folder could not be made, so a caller has to check the folder
// itself.
TEST(CreateFolderPath, CreatesEveryMissingAncestor) {
    TempFolder dir;
    EXPECT_TRUE(createFolderPath(dir.file("New/Deeper/Still")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("New/Deeper/Still")));
    dir.write("file", "");
    EXPECT_TRUE(createFolderPath(dir.file("file/below"))); // fails quietly
}

// Image size is the file's length divided by 1000, not 1024: 57344 bytes read 57.34 Kbytes. The
// image type follows bitsPerPixel, with 1 as B&W and 24 as Color.
TEST(PageRecordText, LabelsAndInformationLine) {
    TempFolder dir;
    PageRecord page;
    page.fileName = dir.write("Image_00001.tif", std::string(57344, 'x'));
    page.width = 1700;
    page.height = 2200;
    page.xResolution = 200;
    page.yResolution = 200;
    page.bitsPerPixel = 1;
    EXPECT_EQ(itemLabel(page), "Image_00001.tif");
    EXPECT_EQ(informationLine(page),
              "File Name:Image_00001.tif, Image Type:B&W, Width:1700, Length:2200, "
              "Resolution:200 dpi, Image Size:57.34 Kbytes");

    // A document's page names the page in the document and the document's size; the page file
    // name of the record is never written.
    PageRecord docPage = page;
    // This file is not created, so a size other than zero below proves that the document was
    // measured.
    docPage.fileName = dir.file("Image1_00002.tif");
    docPage.documentPath = dir.write("doc/Image_00001.tif", std::string(123456, 'd'));
    docPage.pageNumber = 2;
    docPage.bitsPerPixel = 24;
    EXPECT_EQ(itemLabel(docPage), "Image_00001(2).tif");
    EXPECT_EQ(informationLine(docPage),
              "File Name:Image_00001(2).tif, Image Type:Color, Width:1700, Length:2200, "
              "Resolution:200 dpi, Image Size:123.46 Kbytes");
    // A missing document gives a size of 0.00 instead of an error.
    docPage.documentPath = dir.file("gone.tif");
    EXPECT_NE(informationLine(docPage).find("Image Size:0.00 Kbytes"), std::string::npos);
    // A depth without a name leaves the image type empty, but its label stays in the line.
    docPage.bitsPerPixel = 4;
    EXPECT_NE(informationLine(docPage).find("Image Type:, "), std::string::npos);
}

} // namespace
} // namespace quillet
