// quillet-scan end to end: the built tool, our manager and a copy of the virtual scanner in a
// data-source folder of the test's own, a home of the test's own, and the files checked with
// tools nobody here wrote (tiffinfo, identify, pdfimages, qpdf).

#include "support/TempFolder.h"

#include "support/Command.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quillet {
namespace {

using test::readFile;
using test::TempFolder;

const std::string kScanner = "Velmora Tool Scanner";

using ToolRun = test::CommandResult; // stdout and stderr together

ToolRun run(const std::string& command) {
    return test::runCommand(command + " 2>&1");
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

std::set<std::string> everyFileBelow(const std::string& folder) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        files.insert(entry.path().string());
    }
    return files;
}

std::vector<std::string> logMessages(const std::string& path) {
    const std::string text = readFile(path);
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find("\r\n", from)) != std::string::npos; from = end + 2) {
        const std::string line = text.substr(from, end - from);
        lines.push_back(line.substr(line.find('\t') + 1));
    }
    return lines;
}

class QuilletScanTest : public ::testing::Test {
protected:
    QuilletScanTest() {
        home = folder.makeFolder("home");
        sources = folder.makeFolder("sources");
        std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/tool.ds");
        configure("");
    }

    // The source's [Scan] lines; a small page at 100 dpi for what they leave out (the first of
    // two equal keys counts).
    void configure(const std::string& scan) {
        folder.write("sources/tool.ini", "[Identity]\nProductName=" + kScanner + "\n[Scan]\n" +
                                             scan + "Width=320\nHeight=400\nResolution=100\n");
    }

    ToolRun scan(const std::string& arguments) const {
        return run("env HOME=" + quoted(home) + " XDG_CONFIG_HOME=" + quoted(home + "/.config") +
                   " XDG_RUNTIME_DIR= TWAIN_DS_PATH=" + quoted(sources) + " " +
                   quoted(std::string(QUILLET_TEST_PROGRAM_FOLDER) + "/quillet-scan") + " " +
                   arguments);
    }
    ToolRun scanInto(const std::string& format) const {
        return scan("--driver " + quoted(kScanner) + " --format " + format + " --output " +
                    quoted(home + "/My Scan/Image"));
    }
    std::string file(const std::string& name) const { return home + "/My Scan/" + name; }

    TempFolder folder;
    std::string home;
    std::string sources;
};

TEST_F(QuilletScanTest, ListsTheMakersSources) {
    const ToolRun listed = scan("--list");
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.output.find(kScanner + "\n"), std::string::npos) << listed.output;
}

TEST_F(QuilletScanTest, ExitStatusTellsBadUsageFromAMissingDriver) {
    EXPECT_EQ(scan("--format PNG").status, 2);
    EXPECT_EQ(scan("--colour").status, 2);
    EXPECT_EQ(scan("--driver").status, 2);
    const ToolRun missing = scan("--driver 'No Such Scanner' --output " + quoted(home + "/x/I"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(std::filesystem::exists(home + "/x"));
}

TEST_F(QuilletScanTest, ACompressingSourceWithoutSavingAsksForSaving) {
    configure("PixelType=gray\nCompression=jpeg\n");
    const ToolRun refused = scan("--driver " + quoted(kScanner) + " --no-save");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("Velmora Quillet: Must select save file.\n"), std::string::npos)
        << refused.output;
}

struct FormatCase {
    const char* name;
    const char* scan;   // [Scan] lines of the source
    const char* format; // --format
    std::vector<const char*> files;
    const char* tool;   // run on the first file
    const char* report; // what the tool must say
};

class QuilletScanFormats : public QuilletScanTest,
                           public ::testing::WithParamInterface<FormatCase> {};

TEST_P(QuilletScanFormats, WritesTheNumberedFiles) {
    const FormatCase& c = GetParam();
    configure(c.scan);
    const ToolRun done = scanInto(c.format);
    ASSERT_EQ(done.status, 0) << done.output;
    std::set<std::string> expected;
    for (const char* name : c.files) {
        expected.insert(file(name));
    }
    EXPECT_EQ(everyFileBelow(home + "/My Scan"), expected);
    EXPECT_NE(done.output.find("3 pages, " + std::to_string(c.files.size()) + " files"),
              std::string::npos)
        << done.output;
    const ToolRun checked = run(std::string(c.tool) + " " + quoted(file(c.files.front())));
    EXPECT_NE(checked.output.find(c.report), std::string::npos) << checked.output;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, QuilletScanFormats,
    ::testing::Values(FormatCase{"BwTiff",
                                 "PixelType=bw\n",
                                 "TIFF",
                                 {"Image_00001.tif", "Image_00002.tif", "Image_00003.tif"},
                                 "tiffinfo",
                                 "Compression Scheme: CCITT Group 4"},
                      FormatCase{"RgbTiff",
                                 "PixelType=rgb\n",
                                 "TIFF",
                                 {"Image_00001.tif", "Image_00002.tif", "Image_00003.tif"},
                                 "tiffinfo",
                                 "Compression Scheme: LZW"},
                      FormatCase{"GrayBmp",
                                 "PixelType=gray\n",
                                 "BMP",
                                 {"Image_00001.bmp", "Image_00002.bmp", "Image_00003.bmp"},
                                 "/usr/bin/identify",
                                 "BMP3 320x400"},
                      FormatCase{"GrayJpeg",
                                 "PixelType=gray\n",
                                 "JPEG",
                                 {"Image_00001.jpg", "Image_00002.jpg", "Image_00003.jpg"},
                                 "/usr/bin/identify",
                                 "JPEG 320x400"},
                      FormatCase{"RgbGif",
                                 "PixelType=rgb\n",
                                 "GIF",
                                 {"Image_00001.gif", "Image_00002.gif", "Image_00003.gif"},
                                 "/usr/bin/identify",
                                 "GIF 320x400"},
                      FormatCase{"BwPdf",
                                 "PixelType=bw\n",
                                 "PDF",
                                 {"Image_00001.pdf", "Image_00002.pdf", "Image_00003.pdf"},
                                 "pdfimages -list",
                                 "ccitt"},
                      FormatCase{"Group4Tiff",
                                 "PixelType=bw\nCompression=group4\n",
                                 "TIFF",
                                 {"Image_00001.tif", "Image_00002.tif", "Image_00003.tif"},
                                 "tiffinfo",
                                 "Compression Scheme: CCITT Group 4"},
                      FormatCase{"JpegGrayBmp",
                                 "PixelType=gray\nCompression=jpeg\n",
                                 "BMP",
                                 {"Image_00001.jpg", "Image_00002.jpg", "Image_00003.jpg"},
                                 "/usr/bin/identify",
                                 "JPEG 320x400"},
                      FormatCase{"GrayMtiff",
                                 "PixelType=gray\n",
                                 "MTIFF",
                                 {"Image_00001.tif"},
                                 "tiffinfo",
                                 "TIFF Directory at offset"},
                      FormatCase{"JpegRgbMpdf",
                                 "PixelType=rgb\nCompression=jpeg\n",
                                 "MPDF",
                                 {"Image_00001.pdf"},
                                 "pdfimages -list",
                                 "   3     2 image     320   400  rgb"},
                      FormatCase{"Group4Mpdf",
                                 "PixelType=bw\nCompression=group4\n",
                                 "MPDF",
                                 {"Image_00001.pdf"},
                                 "pdfimages -list",
                                 "ccitt"}),
    [](const ::testing::TestParamInfo<FormatCase>& row) { return row.param.name; });

// Every page that does not become a file is named on stderr with its reason, and the run ends
// with status 3; the pages around it are still written.
TEST_F(QuilletScanTest, EveryLostPageIsNamedAndTheStatusIsThree) {
    const struct {
        const char* name;
        const char* scan;
        std::function<void(const std::string& outputFolder)> prepare;
        const char* line; // on stderr
        std::size_t files;
    } cases[] = {
        {"cancelled", "[Faults]\nCancelAt=2:1\n", nullptr,
         "quillet-scan: page 2 was not saved: the source cancelled the page\n", 2},
        {"no image information for the first page", "[Faults]\nImageInfoFailsAt=1\n", nullptr,
         "quillet-scan: page 1 was not saved: the image information could not be read\n", 2},
        {"jammed", "[Faults]\nJamAt=3\n", nullptr,
         "quillet-scan: page 3 was not saved: the source failed (condition code 20)\n", 2},
        {"a PackBits page", "[Faults]\nPackBitsInfoAt=1\n", nullptr,
         "quillet-scan: page 1 was not saved: a page of 1 bits per pixel with compression 1 "
         "cannot be taken\n",
         2},
        // The conversion of page 2 finds a folder where its input file is to go.
        {"conversion fails", "",
         [](const std::string& output) {
             std::filesystem::create_directories(output + "/Image_00002.bmp.tif");
         },
         "quillet-scan: page 2 was not saved: the input file ", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home + "/My Scan");
        std::filesystem::create_directories(home + "/My Scan");
        // The page size first: the faults open a section of their own.
        configure(std::string("PixelType=bw\nWidth=320\nHeight=400\nResolution=100\n") + c.scan);
        if (c.prepare) {
            c.prepare(home + "/My Scan");
        }
        const ToolRun done = scanInto("BMP");
        EXPECT_EQ(done.status, 3) << done.output;
        EXPECT_NE(done.output.find(c.line), std::string::npos) << done.output;
        std::size_t bmps = 0;
        for (const std::string& path : everyFileBelow(home + "/My Scan")) {
            if (path.ends_with(".bmp") && std::filesystem::is_regular_file(path)) {
                ++bmps;
                EXPECT_NE(run("identify " + quoted(path)).output.find("BMP"), std::string::npos);
            }
        }
        EXPECT_EQ(bmps, c.files);
    }
}

// The window falls back to the default folder; the tool, told where to write, names the folder
// it cannot write and writes nowhere.
TEST_F(QuilletScanTest, AnUnwritableOutputFolderIsNamedAndNothingWritten) {
    const std::string blocker = folder.write("home/not-a-folder", "x");
    const std::set<std::string> before = everyFileBelow(folder.path());
    const ToolRun refused = scan("--driver " + quoted(kScanner) + " --format TIFF --output " +
                                 quoted(blocker + "/scans/Image"));
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("quillet-scan: the output folder " + blocker +
                                  "/scans cannot be written\n"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(everyFileBelow(folder.path()), before);
}

// Runs into one folder at the same time keep every page: each claims its names, so no file is
// shared, and each multi-page run fills documents of its own.
TEST_F(QuilletScanTest, ConcurrentRunsIntoOneFolderKeepEveryPage) {
    constexpr int kRuns = 4;
    constexpr int kPages = 5;
    configure("PixelType=gray\nPages=" + std::to_string(kPages) + "\n");
    const std::string tool = quoted(std::string(QUILLET_TEST_PROGRAM_FOLDER) + "/quillet-scan");
    for (const char* format : {"BMP", "TIFF", "JPEG", "GIF", "PDF", "MTIFF", "MPDF"}) {
        SCOPED_TRACE(format);
        const std::string output = home + "/My Scan";
        std::filesystem::remove_all(output);
        std::filesystem::create_directories(output);
        std::string command;
        for (int run = 1; run <= kRuns; ++run) {
            const std::string& folders = home; // const: our quoted(), not std::quoted()
            command += "(env HOME=" + quoted(folders) +
                       " XDG_CONFIG_HOME=" + quoted(home + "/.config") +
                       " XDG_RUNTIME_DIR= TWAIN_DS_PATH=" +
                       quoted(static_cast<const std::string&>(sources)) + " " + tool +
                       " --driver " + quoted(kScanner) + " --format " + format + " --output " +
                       quoted(output + "/Image") + " >/dev/null 2>&1; echo $?) & ";
        }
        const ToolRun runs = run(command + "wait");
        std::string everyRunRan;
        for (int i = 0; i < kRuns; ++i) {
            everyRunRan += "0\n"; // each run's exit status
        }
        EXPECT_EQ(runs.output, everyRunRan);

        const std::set<std::string> files = everyFileBelow(output);
        const bool multiPage = std::string(format).starts_with("M");
        EXPECT_EQ(files.size(), static_cast<std::size_t>(multiPage ? kRuns : kRuns * kPages));
        int pages = 0;
        for (const std::string& path : files) {
            const std::string counted = std::string(format).ends_with("PDF")
                                            ? run("qpdf --show-npages " + quoted(path)).output
                                            : run("identify " + quoted(path) + " | wc -l").output;
            const int n = std::atoi(counted.c_str());
            EXPECT_EQ(n, multiPage ? kPages : 1) << path << ": " << counted;
            pages += n;
        }
        EXPECT_EQ(pages, kRuns * kPages);
    }
}

TEST_F(QuilletScanTest, AMultiPageTiffHoldsEveryPage) {
    configure("PixelType=bw\n");
    ASSERT_EQ(scanInto("MTIFF").status, 0);
    const ToolRun dirs =
        run("tiffinfo " + quoted(file("Image_00001.tif")) + " | grep -c Directory");
    EXPECT_EQ(dirs.output, "3\n");
}

TEST_F(QuilletScanTest, NoSaveWritesNothingAnywhere) {
    configure("PixelType=gray\nResolution=600\n");
    const std::set<std::string> before = everyFileBelow(folder.path());
    const ToolRun done =
        scan("--driver " + quoted(kScanner) + " --format TIFF --no-save --output " +
             quoted(home + "/My Scan/Image"));
    ASSERT_EQ(done.status, 0) << done.output;
    EXPECT_NE(done.output.find("preview 320 x 400\n"), std::string::npos) << done.output;
    EXPECT_NE(done.output.find("3 pages, 0 files"), std::string::npos) << done.output;
    EXPECT_EQ(everyFileBelow(folder.path()), before);
}

TEST_F(QuilletScanTest, ASecondRunKeepsEveryFileOfTheFirst) {
    configure("PixelType=bw\nPages=2\n");
    ASSERT_EQ(scanInto("TIFF").status, 0);
    const std::string first = readFile(file("Image_00001.tif"));
    ASSERT_FALSE(first.empty());
    configure("PixelType=gray\nPages=2\n");
    ASSERT_EQ(scanInto("TIFF").status, 0);
    EXPECT_EQ(readFile(file("Image_00001.tif")), first);
    EXPECT_EQ(everyFileBelow(home + "/My Scan"),
              (std::set<std::string>{file("Image_00001.tif"), file("Image_00002.tif"),
                                     file("Image_00003.tif"), file("Image_00004.tif")}));
    EXPECT_NE(run("tiffinfo " + quoted(file("Image_00003.tif"))).output.find("Bits/Sample: 8"),
              std::string::npos);
}

TEST_F(QuilletScanTest, WithTheLogSwitchOnBothLogsHoldTheirLines) {
    configure("PixelType=gray\nPages=1\n");
    folder.write("home/vmqt.ini", "[debug]\nmode=1\n");
    ASSERT_EQ(scanInto("BMP").status, 0);
    const std::vector<std::string> scanLog = logMessages(home + "/vmqt_scan.log");
    const std::vector<std::string> transfer = {"TransferImage: in",
                                               "GetImageInfo: 1",
                                               "DG_CONTROL, DAT_SETUPMEMXFER: 1",
                                               "DG_IMAGE, DAT_IMAGEMEMXFER: 0",
                                               "Return Code: 6",
                                               "TransferImage: out"};
    const auto in = std::find(scanLog.begin(), scanLog.end(), "TransferImage: in");
    ASSERT_NE(in, scanLog.end());
    EXPECT_EQ(std::vector<std::string>(in, std::min(in + 6, scanLog.end())), transfer);
    EXPECT_EQ(
        logMessages(home + "/vmqt_ip.log"),
        (std::vector<std::string>{"Into t_ip()", "Ready convert image", "Setting image mode(bmp)",
                                  "Convert image finish", "Leave t_ip()"}));
}

} // namespace
} // namespace quillet
