// quillet-scan end to end: the built tool with our manager, the maker libraries and the virtual
// scanner in a program folder of the test's own (hard links of the built files, so nothing a
// run left beside the build's programs is seen), a copy of the virtual scanner in a
// data-source folder of the test's own, a home and XDG folders of the test's own, and the
// files checked with tools nobody here wrote (tiffinfo, identify, pdfimages, qpdf).

#include "support/DrawnPages.h"
#include "support/TempFolder.h"

#include "support/Command.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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

// `from` under the name `to`: a hard link, or a copy where none can be made.
void linkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::create_hard_link(from, to, error);
    if (error) {
        std::filesystem::copy_file(from, to);
    }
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
        xdg = folder.makeFolder("xdg");
        std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/tool.ds");
        makeProgramFolder();
        configure("");
    }

    // The tool finds its settings file, the maker libraries and (through its run path) the
    // manager beside itself, and the manager its data sources in twain/ beside the manager.
    void makeProgramFolder() {
        const std::filesystem::path built = QUILLET_TEST_PROGRAM_FOLDER;
        program = folder.makeFolder("program");
        folder.makeFolder("program/twain");
        for (const char* name :
             {"quillet-scan", "twaindsm-identity", "ZOZadiRavuvoz.so", "Ze2ZED.so"}) {
            linkOrCopy(built / name, std::filesystem::path(program) / name);
        }
        const std::filesystem::path manager = std::filesystem::canonical(built / "libtwaindsm.so");
        linkOrCopy(manager, std::filesystem::path(program) / manager.filename());
        std::filesystem::create_symlink(manager.filename(), program + "/libtwaindsm.so.2");
        std::filesystem::create_symlink("libtwaindsm.so.2", program + "/libtwaindsm.so");
        linkOrCopy(QUILLET_VIRTUAL_DS, program + "/twain/velmora-virtual.ds");
    }

    // The source's [Scan] lines; a small page at 100 dpi for what they leave out (the first of
    // two equal keys counts).
    void configure(const std::string& scan) {
        folder.write("sources/tool.ini", "[Identity]\nProductName=" + kScanner + "\n[Scan]\n" +
                                             scan + "Width=320\nHeight=400\nResolution=100\n");
    }

    // The command line that runs the tool of the program folder with the test's own home and
    // XDG folders, followed by `arguments`.
    std::string toolCommand(const std::string& arguments) const {
        return "env HOME=" + quoted(home) + " XDG_CONFIG_HOME=" + quoted(home + "/.config") +
               " XDG_CONFIG_DIRS=" + quoted(xdg + "/etc") +
               " XDG_DATA_HOME=" + quoted(home + "/.local/share") +
               " XDG_DATA_DIRS=" + quoted(xdg + "/share") +
               " XDG_CACHE_HOME=" + quoted(cache.path()) +
               " XDG_RUNTIME_DIR= TWAIN_DS_PATH=" + quoted(sources) + " " +
               quoted(program + "/quillet-scan") + " " + arguments;
    }
    ToolRun scan(const std::string& arguments) const { return run(toolCommand(arguments)); }
    ToolRun scanInto(const std::string& format) const {
        return scan("--driver " + quoted(kScanner) + " --format " + format + " --output " +
                    quoted(home + "/My Scan/Image"));
    }
    // A TIFF batch from the test's scanner under --timeout `seconds`.
    ToolRun timedTiffScan(int seconds) const {
        return scan("--driver " + quoted(kScanner) + " --format TIFF --timeout " +
                    std::to_string(seconds) + " --output " + quoted(home + "/My Scan/Image"));
    }
    std::string file(const std::string& name) const { return home + "/My Scan/" + name; }

    TempFolder folder;
    // The manager's cache of the sources' identities, apart from what the tests look for in
    // `folder`: it is no file of the batch's.
    TempFolder cache;
    std::string home;
    std::string sources;
    std::string xdg;
    std::string program;
};

TEST_F(QuilletScanTest, ListsTheMakersSources) {
    const ToolRun listed = scan("--list");
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.output.find(kScanner + "\n"), std::string::npos) << listed.output;
}

// The program folder as the build lays it out, with the SANE source beside the virtual scanner,
// on a machine without a scanner (the tests' SANE configuration has no backends): the SANE source
// is not listed, so the first source, the one a scan without settings takes, is the virtual one.
TEST_F(QuilletScanTest, SaneSourceWithoutAScannerStaysOutOfTheWay) {
    linkOrCopy(QUILLET_SANE_DS, program + "/twain/velmora-sane.ds");
    const ToolRun listed = scan("--list");
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.output, kScanner + "\nVelmora VS-1000 Virtual\n");
    const ToolRun scanned = scan("");
    EXPECT_EQ(scanned.status, 0) << scanned.output;
    EXPECT_TRUE(std::filesystem::exists(file("Image_00001.jpg"))) << scanned.output;
}

TEST_F(QuilletScanTest, ExitStatusTellsBadUsageFromAMissingDriver) {
    EXPECT_EQ(scan("--format PNG").status, 2);
    EXPECT_EQ(scan("--colour").status, 2);
    EXPECT_EQ(scan("--driver").status, 2);
    const ToolRun missing = scan("--driver 'No Such Scanner' --output " + quoted(home + "/x/I"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(std::filesystem::exists(home + "/x"));
}

// --help and --version answer at once: exit 0, their text on stdout, no scan, nothing written.
struct InformationCase {
    const char* name;
    const char* arguments;
    std::string expected; // the whole output, or its beginning when `prefixOnly`
    bool prefixOnly;

    friend void PrintTo(const InformationCase& c, std::ostream* os) {
        test::printRow(os, c.name, "arguments", c.arguments, "expected", c.expected, "prefixOnly",
                       c.prefixOnly);
    }
};

class QuilletScanInformation : public QuilletScanTest,
                               public ::testing::WithParamInterface<InformationCase> {};

TEST_P(QuilletScanInformation, PrintsAndExitsWithoutScanning) {
    const InformationCase& row = GetParam();
    const std::set<std::string> before = everyFileBelow(folder.path());
    const ToolRun done = scan(row.arguments);
    EXPECT_EQ(done.status, 0);
    if (row.prefixOnly) {
        EXPECT_EQ(done.output.substr(0, row.expected.size()), row.expected) << done.output;
        EXPECT_EQ(done.output.find(kScanner), std::string::npos) << done.output;
    } else {
        EXPECT_EQ(done.output, row.expected);
    }
    EXPECT_EQ(everyFileBelow(folder.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Options, QuilletScanInformation,
    ::testing::Values(
        InformationCase{"Version", "--version",
                        std::string("quillet-scan ") + QUILLET_VERSION + "\n", false},
        InformationCase{"Help", "--help", "usage: quillet-scan [--list] [--driver NAME]", true},
        InformationCase{"HelpWinsOverAScan", "--list --help --format TIFF", "usage: ", true}),
    [](const auto& row) { return std::string(row.param.name); });

// --skip-blank: the blank page is named on stdout and left out, the next page takes its number,
// and the batch ran (exit 0): a page left out is no page lost.
TEST_F(QuilletScanTest, BlankPageIsNamedAndLeftOut) {
    using namespace test::drawn;
    folder.makeFolder("sources/sheets");
    Page dusty = whitePage();
    addDust(dusty.get());
    const Page text = letter();
    ASSERT_EQ(pixWrite(folder.file("sources/sheets/1.pgm").c_str(), dusty.get(), IFF_PNM), 0);
    ASSERT_EQ(pixWrite(folder.file("sources/sheets/2.pgm").c_str(), text.get(), IFF_PNM), 0);
    folder.write("sources/tool.ini", "[Identity]\nProductName=" + kScanner +
                                         "\n[Scan]\nPixelType=gray\nImages=sheets\n");
    const ToolRun done = scan("--driver " + quoted(kScanner) + " --format JPEG --skip-blank" +
                              " --output " + quoted(home + "/My Scan/Image"));
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_NE(done.output.find("Page 1 is blank: left out\n"), std::string::npos) << done.output;
    EXPECT_NE(done.output.find("1 page, 1 file,"), std::string::npos) << done.output;
    EXPECT_EQ(everyFileBelow(home + "/My Scan"), std::set<std::string>{file("Image_00001.jpg")});
}

// --deskew --auto-rotate: pages fed upside down, askew and sideways come out upright and
// straight, turned beside the conversion of the pages before them; the conversion log names
// what was done to each page right before that page's conversion, in the order of the pages
// (page 2, drawn turned clockwise, is turned back anticlockwise: by a negative angle).
TEST_F(QuilletScanTest, PagesAreTurnedUprightAndStraightened) {
    using namespace test::drawn;
    folder.makeFolder("sources/sheets");
    const Page upright = letter();
    const Page upsideDown(pixRotateOrth(upright.get(), 2));
    const Page askew(pixRotate(upright.get(), 3.5f * 3.14159265f / 180.0f, L_ROTATE_AREA_MAP,
                               L_BRING_IN_WHITE, 0, 0));
    const Page sideways(pixRotateOrth(upright.get(), 1));
    const Page* fed[] = {&upsideDown, &askew, &sideways, &upright};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(pixWrite(folder.file("sources/sheets/" + std::to_string(i + 1) + ".pgm").c_str(),
                           fed[i]->get(), IFF_PNM),
                  0);
    }
    folder.write("sources/tool.ini", "[Identity]\nProductName=" + kScanner +
                                         "\n[Scan]\nPixelType=gray\nImages=sheets\n");
    folder.write("home/vmqt.ini", "[debug]\nmode=1\n");
    const ToolRun done = scan("--driver " + quoted(kScanner) + " --format TIFF --deskew" +
                              " --auto-rotate --output " + quoted(home + "/My Scan/Image"));
    ASSERT_EQ(done.status, 0) << done.output;
    for (int n = 1; n <= 4; ++n) {
        const Page written(pixRead(file("Image_0000" + std::to_string(n) + ".tif").c_str()));
        ASSERT_TRUE(written) << n;
        ASSERT_EQ(pixGetWidth(written.get()), kA4Width) << n;
        ASSERT_EQ(pixGetHeight(written.get()), kA4Height) << n;
        const Page difference(pixAbsDifference(written.get(), upright.get()));
        l_float32 mean = -1;
        pixGetAverageMasked(difference.get(), nullptr, 0, 0, 1, L_MEAN_ABSVAL, &mean);
        // Turned by quarter turns the page is the drawn one exactly; straightened, within the
        // smoothing of two turns (left askew it differs by more than 10).
        EXPECT_LT(mean, n == 2 ? 4.0f : 0.01f) << "page " << n;
    }
    const std::vector<std::string> lines = logMessages(home + "/vmqt_ip.log");
    std::vector<std::string> said; // the angle left off: the measure's own business
    for (const std::string& line : lines) {
        if (line.rfind("Page ", 0) == 0 || line == "Ready convert image") {
            const std::size_t angle = line.find(" by -");
            said.push_back(angle == std::string::npos ? line : line.substr(0, angle + 5));
        }
    }
    EXPECT_EQ(said, (std::vector<std::string>{"Page 1 turned upright by 180 degrees",
                                              "Ready convert image", "Page 2 straightened by -",
                                              "Ready convert image",
                                              "Page 3 turned upright by 270 degrees",
                                              "Ready convert image", "Ready convert image"}));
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

    friend void PrintTo(const FormatCase& c, std::ostream* os) {
        test::printRow(os, c.name, "scan", c.scan, "format", c.format, "files", c.files, "tool",
                       c.tool, "report", c.report);
    }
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
    const std::size_t files = c.files.size();
    EXPECT_NE(done.output.find("\n3 pages, " + std::to_string(files) +
                               (files == 1 ? " file, " : " files, ")),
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

// The closing line counts in words: one page or file, or more of them.
TEST_F(QuilletScanTest, SummaryCountsPagesAndFilesInWords) {
    const struct {
        const char* scan;
        const char* format;
        const char* summary;
    } cases[] = {
        {"Pages=1\n", "TIFF", "\n1 page, 1 file, "},
        {"Pages=2\n", "TIFF", "\n2 pages, 2 files, "},
        {"Pages=2\n", "MTIFF", "\n2 pages, 1 file, "},
        {"Pages=1\n", "MPDF", "\n1 page, 1 file, "},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(home + "/My Scan");
        std::filesystem::create_directories(home + "/My Scan");
        configure(c.scan);
        const ToolRun done = scanInto(c.format);
        ASSERT_EQ(done.status, 0) << done.output;
        EXPECT_NE(done.output.find(c.summary), std::string::npos)
            << c.scan << c.format << ": " << done.output;
    }
}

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

// A prefix longer than the file system takes in a name: every page's own file, or the document
// before the first page, cannot be made. The run ends at once with status 3, the folder and the
// reason on stderr, and nothing written. (--timeout only counts the source's silence between
// events, and the loop runs within one, so `timeout` ends a run that would hang instead.)
TEST_F(QuilletScanTest, APrefixTooLongEndsWithTheFolderAndTheReason) {
    const std::string scans = home + "/My Scan";
    const std::string reason = "no file can be created in " + scans + ": File name too long";
    const struct {
        const char* format;
        std::size_t lostPages; // of three: each own file ends its page, a document the batch
    } cases[] = {{"TIFF", 3}, {"MTIFF", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::filesystem::create_directories(scans);
        const ToolRun ended =
            run("timeout -k 10 300 " + toolCommand("--driver " + quoted(kScanner) + " --format " +
                                                   c.format + " --timeout 5 --output " +
                                                   quoted(scans + "/" + std::string(300, 'x'))));
        EXPECT_EQ(ended.status, 3) << ended.output;
        std::size_t lost = 0;
        for (std::size_t at = 0;
             (at = ended.output.find("was not saved: " + reason + "\n", at)) != std::string::npos;
             ++at) {
            ++lost;
        }
        EXPECT_EQ(lost, c.lostPages) << ended.output;
        EXPECT_NE(ended.output.find("quillet-scan: page 1 was not saved: " + reason + "\n"),
                  std::string::npos)
            << ended.output;
        EXPECT_NE(ended.output.find("Velmora Quillet: " + reason + "\n"), std::string::npos)
            << ended.output;
        EXPECT_NE(ended.output.find("0 pages, 0 files"), std::string::npos) << ended.output;
        EXPECT_TRUE(everyFileBelow(scans).empty());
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

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        lines.push_back(text.substr(from, end - from));
    }
    return lines;
}

// One signature of the pixels of each page of the file `path`, in page order: identify's for
// image files, the checksum of each image a PDF holds (as pdfimages writes it out) for PDF files.
std::vector<std::string> pageSignatures(const std::string& path) {
    const std::string listed =
        path.ends_with(".pdf")
            ? run("d=$(mktemp -d) && pdfimages " + quoted(path) +
                  " \"$d/page\" && md5sum \"$d\"/* | cut -d' ' -f1; rm -rf \"$d\"")
                  .output
            : run("identify -format '%#\\n' " + quoted(path)).output;
    return linesOf(listed);
}

// The pixels of every page of the files in `folder`, the files in name order.
std::vector<std::string> signaturesIn(const std::string& folder) {
    std::vector<std::string> signatures;
    for (const std::string& path : everyFileBelow(folder)) {
        for (const std::string& signature : pageSignatures(path)) {
            signatures.push_back(signature);
        }
    }
    return signatures;
}

struct LostPagesCase {
    const char* name;
    const char* scan; // [Scan] lines before the page size
    const char* faults;
    const char* format;
    std::vector<int> lost; // the pages named on stderr, in order
    const char* lines;     // what stderr says of them
};

class QuilletScanLostPages : public QuilletScanTest,
                             public ::testing::WithParamInterface<LostPagesCase> {};

// A batch with faults of the source ends with status 3 and names each lost page once, by its
// place in the batch; what is left are the other pages, pixel for pixel as a batch without the
// faults writes them, in files that outside tools read whole: no file that only looks whole,
// no empty file.
TEST_P(QuilletScanLostPages, NamesEachLostPageAndKeepsTheOthersWhole) {
    const LostPagesCase& c = GetParam();
    // The page size first: the faults open a section of their own.
    const std::string scan =
        std::string(c.scan) + "Width=320\nHeight=400\nResolution=100\nPages=4\n";
    configure(scan);
    ASSERT_EQ(scanInto(c.format).status, 0);
    std::vector<std::string> expected = signaturesIn(home + "/My Scan");
    std::filesystem::remove_all(home + "/My Scan");

    configure(scan + "[Faults]\n" + c.faults);
    const ToolRun done = scanInto(c.format);
    EXPECT_EQ(done.status, 3) << done.output;
    std::string lostLines;
    std::size_t from = 0;
    for (std::size_t end; (end = done.output.find('\n', from)) != std::string::npos;
         from = end + 1) {
        const std::string line = done.output.substr(from, end - from + 1);
        if (line.starts_with("quillet-scan: page ")) {
            lostLines += line;
        }
    }
    EXPECT_EQ(lostLines, c.lines);

    ASSERT_EQ(expected.size(), 4u);
    for (auto lost = c.lost.rbegin(); lost != c.lost.rend(); ++lost) {
        expected.erase(expected.begin() + (*lost - 1));
    }
    for (const std::string& path : everyFileBelow(home + "/My Scan")) {
        EXPECT_GT(std::filesystem::file_size(path), 0u) << path;
        if (path.ends_with(".pdf")) {
            const ToolRun checked = run("qpdf --check " + quoted(path));
            EXPECT_EQ(checked.status, 0) << checked.output;
        } else {
            const ToolRun read = run("identify -regard-warnings " + quoted(path));
            EXPECT_EQ(read.status, 0) << read.output;
        }
    }
    EXPECT_EQ(signaturesIn(home + "/My Scan"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, QuilletScanLostPages,
    ::testing::Values(
        LostPagesCase{"GreyPageEndsEarly",
                      "PixelType=gray\nHeight=240\nPreferredBuffer=2048\n",
                      "EndsEarlyAt=3:2\n",
                      "TIFF",
                      {3},
                      "quillet-scan: page 3 was not saved: the source sent 12 of its 240 rows\n"},
        LostPagesCase{"JpegPageEndsEarly",
                      "PixelType=rgb\nCompression=jpeg\nPreferredBuffer=4096\n",
                      "EndsEarlyAt=2:1\n",
                      "JPEG",
                      {2},
                      "quillet-scan: page 2 was not saved: the source ended its JPEG data before "
                      "the last row\n"},
        LostPagesCase{"FirstJpegPageOfADocumentEndsEarly",
                      "PixelType=gray\nCompression=jpeg\nPreferredBuffer=4096\n",
                      "EndsEarlyAt=1:1\n",
                      "MPDF",
                      {1},
                      "quillet-scan: page 1 was not saved: the source ended its JPEG data before "
                      "the last row\n"},
        LostPagesCase{"MappedPageOfADocumentEndsEarly",
                      "PixelType=gray\nResolution=600\nWidth=320\nHeight=400\n",
                      "EndsEarlyAt=2:1\n",
                      "MTIFF",
                      {2},
                      "quillet-scan: page 2 was not saved: the source sent 204 of its 400 rows\n"},
        LostPagesCase{"NoInformationThenCancelled",
                      "PixelType=bw\n",
                      "ImageInfoFailsAt=1\nCancelAt=2:1\n",
                      "BMP",
                      {1, 2},
                      "quillet-scan: page 1 was not saved: the image information could not be "
                      "read\nquillet-scan: page 2 was not saved: the source cancelled the page\n"},
        LostPagesCase{"NoInformationThenFailed",
                      "PixelType=gray\n",
                      "ImageInfoFailsAt=2\nFailAt=4:1\n",
                      "MPDF",
                      {2, 4},
                      "quillet-scan: page 2 was not saved: the image information could not be "
                      "read\nquillet-scan: page 4 was not saved: the source failed (condition "
                      "code 5)\n"}),
    [](const auto& row) { return std::string(row.param.name); });

struct ConcurrentCase {
    const char* name;
    const char* scan; // [Scan] lines of the source, before its page count
    int runs;
    int pages; // of each run

    friend void PrintTo(const ConcurrentCase& c, std::ostream* os) {
        test::printRow(os, c.name, "scan", c.scan, "runs", c.runs, "pages", c.pages);
    }
};

class QuilletScanConcurrentRuns : public QuilletScanTest,
                                  public ::testing::WithParamInterface<ConcurrentCase> {};

// Runs into one folder at the same time keep every page: each claims its names, so no file is
// shared, each multi-page run fills documents of its own, and uncompressed pages above 499 dpi
// take turns at the one mapped temporary file "~tmp.tif".
TEST_P(QuilletScanConcurrentRuns, KeepEveryPage) {
    const ConcurrentCase& c = GetParam();
    configure(std::string(c.scan) + "Pages=" + std::to_string(c.pages) + "\n");
    for (const char* format : {"BMP", "TIFF", "JPEG", "GIF", "PDF", "MTIFF", "MPDF"}) {
        SCOPED_TRACE(format);
        const std::string output = home + "/My Scan";
        std::filesystem::remove_all(output);
        std::filesystem::create_directories(output);
        std::string command;
        for (int run = 1; run <= c.runs; ++run) {
            command += "(" +
                       toolCommand("--driver " + quoted(kScanner) + " --format " + format +
                                   " --output " + quoted(output + "/Image")) +
                       " >/dev/null 2>&1; echo $?) & ";
        }
        const ToolRun runs = run(command + "wait");
        std::string everyRunRan;
        for (int i = 0; i < c.runs; ++i) {
            everyRunRan += "0\n"; // each run's exit status
        }
        EXPECT_EQ(runs.output, everyRunRan);

        // Nothing but the runs' own files stays: no temporary file, no page of one run
        // written over by another.
        const std::set<std::string> files = everyFileBelow(output);
        const bool multiPage = std::string(format).starts_with("M");
        EXPECT_EQ(files.size(), static_cast<std::size_t>(multiPage ? c.runs : c.runs * c.pages));
        int pages = 0;
        for (const std::string& path : files) {
            int n = 0;
            if (std::string(format).ends_with("PDF")) {
                n = std::atoi(run("qpdf --show-npages " + quoted(path)).output.c_str());
            } else {
                // Every page whole: one line per image, each of the source's page size.
                const std::string sizes = run("identify -format '%wx%h\\n' " + quoted(path)).output;
                for (std::size_t at = 0; (at = sizes.find("320x400\n", at)) != std::string::npos;
                     at += 8) {
                    ++n;
                }
                EXPECT_EQ(sizes.size(), static_cast<std::size_t>(n) * 8) << path << ": " << sizes;
            }
            EXPECT_EQ(n, multiPage ? c.pages : 1) << path;
            pages += n;
        }
        EXPECT_EQ(pages, c.runs * c.pages);

        // Every page holds its own sheet: the source scans the same sheets in every run, so the
        // pixels of each sheet come once a run (sheets that look alike, such as the blank corner
        // of a page at 600 dpi, together as often as there are such sheets in a run), and a
        // page made from another run's page file (whole or still being written) breaks that.
        std::map<std::string, int> sheets;
        for (const std::string& path : files) {
            for (const std::string& signature : pageSignatures(path)) {
                ++sheets[signature];
            }
        }
        EXPECT_LE(sheets.size(), static_cast<std::size_t>(c.pages));
        for (const auto& [signature, count] : sheets) {
            EXPECT_EQ(count % c.runs, 0) << signature << " on " << count << " pages";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, QuilletScanConcurrentRuns,
    ::testing::Values(ConcurrentCase{"InMemory", "PixelType=gray\n", 4, 5},
                      // Above 499 dpi and uncompressed: every page through "~tmp.tif".
                      ConcurrentCase{"Mapped", "PixelType=gray\nResolution=600\n", 3, 4},
                      ConcurrentCase{"MappedBw", "PixelType=bw\nResolution=600\n", 3, 3},
                      // One-page documents keep their page in a file until the batch ends.
                      ConcurrentCase{"MappedOnePage", "PixelType=gray\nResolution=600\n", 4, 1}),
    [](const auto& row) { return std::string(row.param.name); });

// "~tmp.tif" that another run holds is left alone until it lets go: the run waits, then
// writes its pages; one that nobody holds (its run died) is taken over.
TEST_F(QuilletScanTest, AHeldTemporaryFileIsWaitedForAndAStaleOneTakenOver) {
    configure("PixelType=gray\nResolution=600\nPages=2\n");
    const std::string output = home + "/My Scan";
    std::filesystem::create_directories(output);
    const std::string temp = output + "/~tmp.tif";
    const std::string runTool = toolCommand("--driver " + quoted(kScanner) +
                                            " --format TIFF --output " + quoted(output + "/Image"));
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "stale");
        std::filesystem::remove_all(output);
        std::filesystem::create_directories(output);
        folder.write("home/My Scan/~tmp.tif", "a page of another run");
        ToolRun done;
        if (held) {
            // The holder (which keeps its lock from the commands it starts) starts the run
            // inside its hold and reads its file a second later; the run goes on once the
            // holder has ended.
            folder.write("hold.sh", "(" + runTool +
                                        " >/dev/null 2>&1; echo run $?) &\nsleep 1\ncat " +
                                        quoted(temp) + "\necho\n");
            done = run("flock -o " + quoted(temp) + " sh " + quoted(folder.path() + "/hold.sh"));
            EXPECT_EQ(done.output, "a page of another run\nrun 0\n");
        } else {
            done = run(runTool);
            EXPECT_EQ(done.status, 0) << done.output;
        }
        EXPECT_EQ(everyFileBelow(output),
                  (std::set<std::string>{file("Image_00001.tif"), file("Image_00002.tif")}));
        for (const char* name : {"Image_00001.tif", "Image_00002.tif"}) {
            const ToolRun info = run("tiffinfo " + quoted(file(name)));
            EXPECT_NE(info.output.find("Image Width: 320 Image Length: 400"), std::string::npos)
                << info.output;
        }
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

// With the maker's JPEG library in the program folder grey JPEG pages are its work; without it
// the codec services encode them, to other bytes.
TEST_F(QuilletScanTest, GreyJpegPagesAreTheMakersEncodersWork) {
    configure("PixelType=gray\nPages=1\n");
    ASSERT_EQ(scanInto("JPEG").status, 0);
    const std::string maker = readFile(file("Image_00001.jpg"));
    std::filesystem::remove(program + "/ZOZadiRavuvoz.so");
    ASSERT_EQ(scanInto("JPEG").status, 0);
    const std::string codec = readFile(file("Image_00002.jpg"));
    ASSERT_FALSE(maker.empty());
    ASSERT_FALSE(codec.empty());
    EXPECT_NE(maker, codec);
}

// A one-page MTIFF batch ends as an ordinary single-page TIFF under the document's name.
TEST_F(QuilletScanTest, AOnePageMultiPageTiffBecomesASinglePageTiff) {
    configure("PixelType=bw\nPages=1\n");
    ASSERT_EQ(scanInto("MTIFF").status, 0);
    EXPECT_EQ(everyFileBelow(home + "/My Scan"), std::set<std::string>{file("Image_00001.tif")});
    const ToolRun info = run("tiffinfo " + quoted(file("Image_00001.tif")));
    EXPECT_NE(info.output.find("Compression Scheme: CCITT Group 4"), std::string::npos)
        << info.output;
    EXPECT_EQ(info.output.find("multi-page document"), std::string::npos) << info.output;
}

// What the tool printed for each written page: the file name shown and the size in Kbytes.
struct PageLine {
    std::string name;
    double kbytes = 0;
};

std::vector<PageLine> pageLines(const std::string& output) {
    static const std::regex line(
        R"(File Name:([^,]+), Image Type:[^,]*, Width:\d+, Length:\d+, Resolution:\d+ dpi, )"
        R"(Image Size:([0-9.]+) Kbytes)");
    std::vector<PageLine> lines;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
         it != std::sregex_iterator(); ++it) {
        lines.push_back({(*it)[1].str(), std::atof((*it)[2].str().c_str())});
    }
    return lines;
}

struct PageLineCase {
    const char* name;
    const char* scan;
    const char* format;
    std::vector<const char*> shown;   // names in the page lines, in order
    std::vector<const char*> sizedBy; // the file whose size each line gives

    friend void PrintTo(const PageLineCase& c, std::ostream* os) {
        test::printRow(os, c.name, "scan", c.scan, "format", c.format, "shown", c.shown, "sizedBy",
                       c.sizedBy);
    }
};

class QuilletScanPageLines : public QuilletScanTest,
                             public ::testing::WithParamInterface<PageLineCase> {};

// Each line comes once the page's file is written and gives its real size; a page of a
// document is named as the thumbnail label names it, and the document grows with each page.
TEST_P(QuilletScanPageLines, NameWrittenFilesWithTheirSizes) {
    const PageLineCase& c = GetParam();
    configure(c.scan);
    const ToolRun done = scanInto(c.format);
    ASSERT_EQ(done.status, 0) << done.output;
    const std::vector<PageLine> lines = pageLines(done.output);
    ASSERT_EQ(lines.size(), c.shown.size()) << done.output;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].name, c.shown[i]) << done.output;
        EXPECT_GT(lines[i].kbytes, 0.0) << done.output;
    }
    const bool document = std::string(c.sizedBy.front()) == c.sizedBy.back();
    if (!document) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const double bytes =
                static_cast<double>(std::filesystem::file_size(file(c.sizedBy[i])));
            EXPECT_NEAR(lines[i].kbytes, bytes * 0.001, 0.005) << c.sizedBy[i];
        }
    } else {
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_GT(lines[i].kbytes, lines[i - 1].kbytes) << done.output;
        }
        if (std::string(c.format) == "MPDF") { // nothing changes the document after its last page
            const double bytes =
                static_cast<double>(std::filesystem::file_size(file(c.sizedBy[0])));
            EXPECT_NEAR(lines.back().kbytes, bytes * 0.001, 0.005);
        }
    }
    const std::size_t shown = c.shown.size();
    EXPECT_NE(
        done.output.find("\n" + std::to_string(shown) + (shown == 1 ? " page, " : " pages, ")),
        std::string::npos)
        << done.output;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, QuilletScanPageLines,
    ::testing::Values(
        PageLineCase{"GrayTiff",
                     "PixelType=gray\n",
                     "TIFF",
                     {"Image_00001.tif", "Image_00002.tif", "Image_00003.tif"},
                     {"Image_00001.tif", "Image_00002.tif", "Image_00003.tif"}},
        PageLineCase{"JpegGrayBmp",
                     "PixelType=gray\nCompression=jpeg\n",
                     "BMP",
                     {"Image_00001.jpg", "Image_00002.jpg", "Image_00003.jpg"},
                     {"Image_00001.jpg", "Image_00002.jpg", "Image_00003.jpg"}},
        PageLineCase{"BwMpdf",
                     "PixelType=bw\n",
                     "MPDF",
                     {"Image_00001(1).pdf", "Image_00001(2).pdf", "Image_00001(3).pdf"},
                     {"Image_00001.pdf", "Image_00001.pdf", "Image_00001.pdf"}},
        PageLineCase{"JpegRgbMpdf",
                     "PixelType=rgb\nCompression=jpeg\n",
                     "MPDF",
                     {"Image_00001(1).pdf", "Image_00001(2).pdf", "Image_00001(3).pdf"},
                     {"Image_00001.pdf", "Image_00001.pdf", "Image_00001.pdf"}},
        PageLineCase{"GrayMtiff",
                     "PixelType=gray\n",
                     "MTIFF",
                     {"Image_00001(1).tif", "Image_00001(2).tif", "Image_00001(3).tif"},
                     {"Image_00001.tif", "Image_00001.tif", "Image_00001.tif"}}),
    [](const ::testing::TestParamInfo<PageLineCase>& row) { return row.param.name; });

// A driver that sends no event, or stops answering a call in the middle of a batch, is given up
// after --timeout: the tool ends with status 1 and says why, the pages written before are
// whole files, and the names claimed for what never came (the page in transfer, a document no
// page went into) are gone.
TEST_F(QuilletScanTest, ADriverThatSendsNothingOrHangsIsGivenUpAfterTheTimeout) {
    const std::string ended =
        "quillet-scan: the driver " + kScanner + " did not answer in 2 seconds; the run is ended\n";
    const std::string noEvent = "quillet-scan: no event from the driver " + kScanner +
                                " in 1 seconds; the batch is cancelled\n";
    const struct {
        const char* name;
        const char* scan;
        const char* format;
        int seconds;
        std::string line; // on stderr
        std::size_t pages;
        std::vector<std::string> files; // left, each read whole; with the pages of an MTIFF
    } cases[] = {
        // The batch is cancelled and the source closed.
        {"no event", "PixelType=gray\nPagesPerMinute=1\n", "TIFF", 1, noEvent, 0, {}},
        // Nothing can take the call back: the run is ended.
        {"a call never returns",
         "PixelType=gray\nPages=3\n[Faults]\nStallAt=3:1\n",
         "TIFF",
         2,
         ended,
         2,
         {"Image_00001.tif", "Image_00002.tif"}},
        // Above 499 dpi the page in transfer is in the mapped "~tmp.tif", which goes too.
        {"a call never returns in a mapped page",
         "PixelType=gray\nResolution=600\nPages=3\n[Faults]\nStallAt=2:2\n",
         "TIFF",
         2,
         ended,
         1,
         {"Image_00001.tif"}},
        {"a call never returns at a document's first page",
         "PixelType=gray\nPages=3\n[Faults]\nStallAt=1:2\n",
         "MPDF",
         2,
         ended,
         0,
         {}},
        // The document keeps its two pages; its first page's own file goes.
        {"a call never returns in a document's third page",
         "PixelType=gray\nPages=3\n[Faults]\nStallAt=3:2\n",
         "MTIFF",
         2,
         ended,
         2,
         {"Image_00001.tif"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home + "/My Scan");
        configure(c.scan);
        const ToolRun given =
            scan("--driver " + quoted(kScanner) + " --format " + c.format + " --timeout " +
                 std::to_string(c.seconds) + " --output " + quoted(home + "/My Scan/Image"));
        EXPECT_EQ(given.status, 1) << given.output;
        EXPECT_NE(given.output.find(c.line), std::string::npos) << given.output;
        EXPECT_EQ(pageLines(given.output).size(), c.pages) << given.output;
        std::set<std::string> expected;
        for (const std::string& name : c.files) {
            const ToolRun info = run("tiffinfo -D " + quoted(file(name)));
            EXPECT_EQ(info.status, 0) << info.output;
            EXPECT_EQ(info.output.find("rror"), std::string::npos) << info.output;
            if (std::string(c.format) == "MTIFF") {
                EXPECT_EQ(
                    run("tiffinfo " + quoted(file(name)) + " | grep -c 'TIFF Directory'").output,
                    std::to_string(c.pages) + "\n");
            } else {
                EXPECT_NE(info.output.find("Compression Scheme: LZW"), std::string::npos)
                    << info.output;
            }
            expected.insert(file(name));
        }
        // Nothing for the page that never came.
        EXPECT_EQ(everyFileBelow(home + "/My Scan"), expected);
    }
    for (const char* bad : {"--timeout 0", "--timeout -3", "--timeout soon", "--timeout"}) {
        EXPECT_EQ(scan(bad).status, 2) << bad;
    }
}

// A driver that looks for its device each time it is asked who it is (as the SANE source does
// with none configured), beside the one scanned from: a run that names its driver does not ask
// it; --list does, and lists it when it finds its device.
TEST_F(QuilletScanTest, ARunThatNamesItsDriverDoesNotAskTheOthers) {
    const std::string looking = sources + "/looks.ds";
    std::filesystem::copy_file(std::string(QUILLET_FIXTURE_SOURCE_FOLDER) + "/fixture-looks-up.ds",
                               looking);
    // Files changed just now are asked every time; these have stood still for an hour.
    for (const std::string& source : {looking, sources + "/tool.ds"}) {
        std::filesystem::last_write_time(source, std::filesystem::last_write_time(source) -
                                                     std::chrono::hours(1));
    }
    const std::string lookups = folder.file("lookups");
    auto timesAsked = [&] {
        const std::string text = std::filesystem::exists(lookups) ? readFile(lookups) : "";
        return std::count(text.begin(), text.end(), '\n');
    };
    for (const char* finds : {"1", "0"}) {
        SCOPED_TRACE(std::string("FIXTURE_LOOKUP_FINDS=") + finds);
        const std::string environment =
            "FIXTURE_LOOKUP_LOG=" + quoted(lookups) + " FIXTURE_LOOKUP_FINDS=" + finds + " ";
        const ToolRun listed = run(environment + toolCommand("--list"));
        EXPECT_EQ(listed.status, 0) << listed.output;
        EXPECT_EQ(listed.output,
                  (finds[0] == '1' ? "looks\n" : "") + kScanner + "\nVelmora VS-1000 Virtual\n");
        const auto asked = timesAsked();
        EXPECT_GE(asked, 1);

        std::filesystem::remove_all(home + "/My Scan");
        const ToolRun scanned =
            run(environment + toolCommand("--driver " + quoted(kScanner) + " --format TIFF " +
                                          "--output " + quoted(home + "/My Scan/Image")));
        EXPECT_EQ(scanned.status, 0) << scanned.output;
        EXPECT_EQ(pageLines(scanned.output).size(), 3u) << scanned.output;
        EXPECT_EQ(timesAsked(), asked);
    }
}

// Drivers that hang, crash or abort when they are asked who they are, beside the one scanned
// from: the manager leaves them out and names them, and the tool lists and scans as before.
TEST_F(QuilletScanTest, BrokenDriversBesideCostOnlyThemselves) {
    const std::vector<std::string> broken{"fixture-hangs", "fixture-segfaults", "fixture-aborts"};
    for (const std::string& name : broken) {
        std::filesystem::copy_file(std::string(QUILLET_FIXTURE_SOURCE_FOLDER) + "/" + name + ".ds",
                                   sources + "/" + name + ".ds");
    }
    const ToolRun listed = scan("--list --timeout 6");
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find(kScanner + "\n"), std::string::npos) << listed.output;
    for (const std::string& name : broken) {
        EXPECT_NE(listed.output.find("twaindsm: the data source " + sources + "/" + name +
                                     ".ds did not answer DAT_IDENTITY / MSG_GET ("),
                  std::string::npos)
            << listed.output;
        EXPECT_EQ(listed.output.find("\n" + name + "\n"), std::string::npos) << listed.output;
    }

    const ToolRun scanned = timedTiffScan(6);
    EXPECT_EQ(scanned.status, 0) << scanned.output;
    EXPECT_EQ(pageLines(scanned.output).size(), 3u) << scanned.output;
}

// --- Searchable and archival PDF ------------------------------------------------------------

// A word drawn on a test page: its text and where its baseline starts, in pixels.
struct DrawnWord {
    const char* text;
    int x;
    int baseline;
};

// Pages of real words at 300 dpi, drawn with ImageMagick into the source's Images folder, one
// file a sheet in name order.
void drawPages(test::TempFolder& folder, const std::vector<std::vector<DrawnWord>>& pages) {
    const std::string images = folder.makeFolder("sources/pages");
    for (std::size_t page = 0; page < pages.size(); ++page) {
        std::string draw;
        for (const DrawnWord& word : pages[page]) {
            draw += " -draw " + quoted("text " + std::to_string(word.x) + "," +
                                       std::to_string(word.baseline) + " '" + word.text + "'");
        }
        const std::string file = images + "/page" + std::to_string(page + 1) + ".pgm";
        ASSERT_EQ(run("convert -size 900x300 xc:white -font DejaVu-Sans -pointsize 44 -fill black" +
                      draw + " " + quoted(file))
                      .status,
                  0);
    }
}

// The words pdftotext -bbox finds on page `page` (from 1): text and box in points.
struct FoundWord {
    std::string text;
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
};
std::vector<FoundWord> wordsOnPage(const std::string& pdf, int page) {
    const std::string pageText = std::to_string(page);
    const std::string listed =
        run("pdftotext -bbox -f " + pageText + " -l " + pageText + " " + quoted(pdf) + " -").output;
    static const std::regex word(
        "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">"
        "([^<]*)</word>");
    std::vector<FoundWord> words;
    for (std::sregex_iterator at(listed.begin(), listed.end(), word), end; at != end; ++at) {
        words.push_back({(*at)[5], std::stod((*at)[1]), std::stod((*at)[2]), std::stod((*at)[3]),
                         std::stod((*at)[4])});
    }
    return words;
}

// The checksums of the image streams of a PDF file as they are stored (pdfimages -all writes
// JPEG and CCITT data out untouched, the latter with a file of its parameters), in page order.
std::vector<std::string> storedImageStreams(const std::string& pdf) {
    return linesOf(run("d=$(mktemp -d) && pdfimages -all " + quoted(pdf) +
                       " \"$d/i\" && md5sum $(ls -d \"$d\"/* | grep -v params) | cut -d' ' -f1;"
                       " rm -rf \"$d\"")
                       .output);
}

const std::vector<std::vector<DrawnWord>> kWordPages = {
    {{"Harbour", 60, 110}, {"archive", 400, 110}, {"kettle", 60, 230}},
    {{"lemon", 120, 150}, {"harvest", 450, 150}},
};

struct SearchableCase {
    const char* name;
    const char* scan;               // [Scan] lines of the source
    const char* format;             // PDF or MPDF
    std::vector<std::string> files; // what the batch writes, one a page or one for all

    friend void PrintTo(const SearchableCase& c, std::ostream* os) {
        test::printRow(os, c.name, "scan", c.scan, "format", c.format, "files", c.files);
    }
};

class QuilletScanSearchable : public QuilletScanTest,
                              public ::testing::WithParamInterface<SearchableCase> {};

// With --ocr every drawn word is found on its page, where it was drawn, and copying gets the
// words apart; the page images are the same streams as without OCR, byte for byte.
TEST_P(QuilletScanSearchable, WordsLieOverTheSameImages) {
    const SearchableCase& c = GetParam();
    drawPages(folder, kWordPages);
    configure(std::string("Images=pages\n") + c.scan + "Resolution=300\n");
    const auto batch = [&](const std::string& extra, const std::string& into) {
        const ToolRun done = scan("--driver " + quoted(kScanner) + " --format " + c.format +
                                  " --output " + quoted(home + "/" + into + "/Image") + extra);
        EXPECT_EQ(done.status, 0) << done.output;
        return done;
    };
    batch("", "plain");
    batch(" --ocr eng", "text");
    std::vector<std::string> plainImages, textImages;
    for (const std::string& name : c.files) {
        const std::string plain = home + "/plain/" + name, text = home + "/text/" + name;
        EXPECT_EQ(run("qpdf --check " + quoted(text)).status, 0) << name;
        EXPECT_EQ(run("pdftotext " + quoted(plain) + " -").output.find_first_not_of(" \n\f"),
                  std::string::npos);
        for (const std::string& image : storedImageStreams(plain)) {
            plainImages.push_back(image);
        }
        for (const std::string& image : storedImageStreams(text)) {
            textImages.push_back(image);
        }
    }
    EXPECT_EQ(textImages, plainImages);
    EXPECT_EQ(textImages.size(), kWordPages.size());

    for (std::size_t page = 0; page < kWordPages.size(); ++page) {
        SCOPED_TRACE("page " + std::to_string(page + 1));
        const bool oneFile = c.files.size() == 1;
        const std::string pdf = home + "/text/" + c.files[oneFile ? 0 : page];
        const std::vector<FoundWord> found = wordsOnPage(pdf, oneFile ? int(page) + 1 : 1);
        ASSERT_EQ(found.size(), kWordPages[page].size());
        std::vector<std::string> drawnTexts;
        for (const DrawnWord& drawn : kWordPages[page]) {
            drawnTexts.push_back(drawn.text);
            const auto word = std::find_if(found.begin(), found.end(), [&](const FoundWord& f) {
                return f.text == drawn.text;
            });
            ASSERT_NE(word, found.end()) << drawn.text;
            // None of the words reaches below its baseline; 300 dpi pixels in points.
            EXPECT_NEAR(word->xMin, drawn.x * 72.0 / 300, 3.0) << drawn.text;
            EXPECT_NEAR(word->yMax, drawn.baseline * 72.0 / 300, 3.0) << drawn.text;
        }
        // Copied text has the words apart: blanks and line ends between them, nothing run
        // together.
        const std::string pageText = std::to_string(oneFile ? page + 1 : 1);
        std::istringstream copied(
            run("pdftotext -f " + pageText + " -l " + pageText + " " + quoted(pdf) + " -").output);
        std::vector<std::string> copiedWords{std::istream_iterator<std::string>(copied),
                                             std::istream_iterator<std::string>()};
        std::sort(copiedWords.begin(), copiedWords.end());
        std::sort(drawnTexts.begin(), drawnTexts.end());
        EXPECT_EQ(copiedWords, drawnTexts);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, QuilletScanSearchable,
    ::testing::Values(
        SearchableCase{"GrayMpdf", "PixelType=gray\n", "MPDF", {"Image_00001.pdf"}},
        SearchableCase{
            "Group4Mpdf", "PixelType=bw\nCompression=group4\n", "MPDF", {"Image_00001.pdf"}},
        SearchableCase{
            "ColourPdf", "PixelType=rgb\n", "PDF", {"Image_00001.pdf", "Image_00002.pdf"}}),
    [](const ::testing::TestParamInfo<SearchableCase>& row) { return row.param.name; });

// tesseract and the libraries it brings cost every run their loading: a batch loads it only
// when it recognises text. The loader's own record of the files it opened tells.
TEST_F(QuilletScanTest, TesseractIsLoadedOnlyForABatchThatRecognisesText) {
    for (const std::string ocr : {"", " --ocr eng"}) {
        SCOPED_TRACE(ocr);
        const std::string loads = folder.makeFolder(ocr.empty() ? "plain" : "ocr");
        const ToolRun done = run("LD_DEBUG=files LD_DEBUG_OUTPUT=" + quoted(loads + "/ld") + " " +
                                 toolCommand("--driver " + quoted(kScanner) + " --format PDF" +
                                             ocr + " --output " + quoted(home + "/My Scan/Image")));
        ASSERT_EQ(done.status, 0) << done.output;
        bool loaded = false;
        for (const auto& entry : std::filesystem::directory_iterator(loads)) {
            loaded = loaded ||
                     readFile(entry.path().string()).find("libtesseract.so") != std::string::npos;
        }
        EXPECT_EQ(loaded, !ocr.empty());
    }
}

// PDFBox Preflight and what it needs beside it on Debian.
const char* const kPreflight =
    "java -cp /usr/share/java/preflight.jar:/usr/share/java/pdfbox2.jar:"
    "/usr/share/java/fontbox2.jar:/usr/share/java/xmpbox.jar:/usr/share/java/commons-logging.jar:"
    "/usr/share/java/javax.activation.jar:/usr/share/java/jaxb-api.jar "
    "org.apache.pdfbox.preflight.Validator_A1b ";

// --pdfa makes archival documents: a searchable PDF/A-1b document of two pages (the second an
// incremental update) passes Preflight; a PDF/A-2b one says part 2 in its XMP, embeds the sRGB
// profile as its output intent, and every trailer keeps the document's identifier.
TEST_F(QuilletScanTest, PdfaDocumentsAreArchival) {
    drawPages(folder, kWordPages);
    configure("Images=pages\nPixelType=gray\nResolution=300\n");
    const std::string icc = readFile("/usr/share/color/icc/sRGB.icc");
    ASSERT_FALSE(icc.empty());
    for (const char* level : {"1b", "2b"}) {
        SCOPED_TRACE(level);
        const std::string into = home + "/" + level;
        const ToolRun done = scan("--driver " + quoted(kScanner) + " --format MPDF --ocr eng" +
                                  " --pdfa " + level + " --output " + quoted(into + "/Doc"));
        ASSERT_EQ(done.status, 0) << done.output;
        const std::string pdf = into + "/Doc_00001.pdf";
        EXPECT_EQ(run("qpdf --check " + quoted(pdf)).status, 0);
        EXPECT_EQ(wordsOnPage(pdf, 2).size(), kWordPages[1].size());
        const std::string bytes = readFile(pdf);
        EXPECT_NE(bytes.find(std::string("<pdfaid:part>") + level[0] + "</pdfaid:part>"),
                  std::string::npos);
        EXPECT_NE(bytes.find("<pdfaid:conformance>B</pdfaid:conformance>"), std::string::npos);
        EXPECT_NE(bytes.find("/OutputIntents [<< /Type /OutputIntent /S /GTS_PDFA1"),
                  std::string::npos);
        EXPECT_NE(bytes.find(icc), std::string::npos);
        static const std::regex id("/ID \\[<([0-9A-F]{32})> <[0-9A-F]{32}>\\]");
        std::set<std::string> firstIds;
        int trailers = 0;
        for (std::sregex_iterator at(bytes.begin(), bytes.end(), id), end; at != end; ++at) {
            firstIds.insert((*at)[1]);
            ++trailers;
        }
        EXPECT_EQ(trailers, 2);
        EXPECT_EQ(firstIds.size(), 1u);
        if (level == std::string("1b")) {
            const ToolRun checked = run(kPreflight + quoted(pdf));
            EXPECT_EQ(checked.status, 0) << checked.output;
            EXPECT_NE(checked.output.find("is a valid PDF/A-1b file"), std::string::npos)
                << checked.output;
        }
    }
}

// The glyphless font goes into a searchable MPDF once, with its first page: every later page
// (each an incremental update) refers to that one font, and no update embeds it again.
TEST_F(QuilletScanTest, TheGlyphlessFontIsEmbeddedOncePerDocument) {
    const std::vector<std::vector<DrawnWord>> pages = {
        kWordPages[0], kWordPages[1], {{"copper", 80, 140}, {"marble", 420, 140}}};
    drawPages(folder, pages);
    configure("Images=pages\nPixelType=gray\nResolution=300\n");
    const ToolRun done = scan("--driver " + quoted(kScanner) + " --format MPDF --ocr eng" +
                              " --output " + quoted(home + "/x/Doc"));
    ASSERT_EQ(done.status, 0) << done.output;
    const std::string pdf = home + "/x/Doc_00001.pdf";
    EXPECT_EQ(run("qpdf --check " + quoted(pdf)).status, 0);
    EXPECT_EQ(run("qpdf --show-npages " + quoted(pdf)).output, "3\n");
    // pdffonts lists each font object of the pages asked for once: one for the document, and
    // the last page's is the first page's.
    const auto fonts = [&](const std::string& pageRange) {
        std::vector<std::string> listed =
            linesOf(run("pdffonts " + pageRange + quoted(pdf)).output);
        return std::vector<std::string>(listed.begin() + std::min<std::size_t>(2, listed.size()),
                                        listed.end());
    };
    const std::vector<std::string> all = fonts("");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].rfind("GlyphLessFont", 0), 0u) << all[0];
    EXPECT_EQ(fonts("-f 3 -l 3 "), all);
    EXPECT_EQ(fonts("-f 1 -l 1 "), all);
    // Superseded objects stay in a file that grows by updates: the raw bytes hold one font
    // program and one descriptor.
    const std::string bytes = readFile(pdf);
    std::size_t programs = 0;
    for (std::size_t at = bytes.find("/FontFile2 "); at != std::string::npos;
         at = bytes.find("/FontFile2 ", at + 1)) {
        ++programs;
    }
    EXPECT_EQ(programs, 1u);
    for (int page = 1; page <= 3; ++page) {
        EXPECT_EQ(wordsOnPage(pdf, page).size(), pages[page - 1].size()) << "page " << page;
    }
}

// A page whose recognition takes longer than the limit (here one millisecond, set through the
// environment) is written without text, and the batch goes on to the next page and ends well;
// the same batch without the limit finds the words.
TEST_F(QuilletScanTest, APageOverItsOcrTimeLimitIsWrittenWithoutText) {
    drawPages(folder, kWordPages);
    configure("Images=pages\nPixelType=gray\nResolution=300\n");
    for (const char* limit : {"1", ""}) {
        SCOPED_TRACE(std::string("limit ") + limit);
        const std::string into = home + "/limit" + limit;
        const ToolRun done =
            run("QUILLET_OCR_PAGE_LIMIT_MS=" + std::string(limit) + " " +
                toolCommand("--driver " + quoted(kScanner) + " --format MPDF --ocr eng --output " +
                            quoted(into + "/Doc")));
        ASSERT_EQ(done.status, 0) << done.output;
        EXPECT_EQ(pageLines(done.output).size(), kWordPages.size()) << done.output;
        const std::string pdf = into + "/Doc_00001.pdf";
        EXPECT_EQ(run("qpdf --check " + quoted(pdf)).status, 0);
        for (std::size_t page = 0; page < kWordPages.size(); ++page) {
            EXPECT_EQ(wordsOnPage(pdf, int(page) + 1).size(),
                      *limit != '\0' ? 0u : kWordPages[page].size())
                << "page " << page + 1;
        }
    }
}

struct TurnedOcrCase {
    const char* name;
    int degreesFed; // clockwise turn of the page as it is fed
    const char* format;

    friend void PrintTo(const TurnedOcrCase& c, std::ostream* os) {
        test::printRow(os, c.name, "fed", c.degreesFed, "format", c.format);
    }
};

class QuilletScanTurnedOcr : public QuilletScanTest,
                             public ::testing::WithParamInterface<TurnedOcrCase> {};

// A page the clean-up turns upright gets its words where they stand on the page as written,
// exactly where the same page fed upright gets them: the words are found on the turned page,
// not on the page as it came from the scanner.
TEST_P(QuilletScanTurnedOcr, WordsLieWhereTheUprightPageHasThem) {
    const TurnedOcrCase& c = GetParam();
    // Ten lines of words at 300 dpi: enough text for the orientation to be sure.
    std::string draw;
    for (int line = 0; line < 10; ++line) {
        draw += " -draw \"text 60," + std::to_string(80 + line * 64) +
                " 'Harbour archive kettle lemon harvest copper marble " + std::to_string(line) +
                "'\"";
    }
    const std::string fed = folder.makeFolder("sources/fed"),
                      upright = folder.makeFolder("sources/upright");
    for (const auto& [into, degrees] : {std::pair{fed, c.degreesFed}, std::pair{upright, 0}}) {
        ASSERT_EQ(run("convert -size 1000x800 xc:white -depth 8 -font DejaVu-Sans -pointsize 32 "
                      "-fill black" +
                      draw + " -rotate " + std::to_string(degrees) + " " +
                      quoted(into + "/page.pgm"))
                      .status,
                  0);
    }
    const auto batch = [&](const std::string& images, const std::string& extra) {
        configure("Images=" + images + "\nPixelType=gray\nResolution=300\n");
        const std::string into = home + "/" + images;
        const ToolRun done = scan("--driver " + quoted(kScanner) + " --format " + c.format +
                                  " --ocr eng --output " + quoted(into + "/Doc") + extra);
        EXPECT_EQ(done.status, 0) << done.output;
        return wordsOnPage(into + "/Doc_00001.pdf", 1);
    };
    const std::vector<FoundWord> expected = batch("upright", "");
    const std::vector<FoundWord> found = batch("fed", " --auto-rotate");
    ASSERT_EQ(expected.size(), 80u);
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(found[i].text, expected[i].text);
        EXPECT_NEAR(found[i].xMin, expected[i].xMin, 1.0);
        EXPECT_NEAR(found[i].yMin, expected[i].yMin, 1.0);
        EXPECT_NEAR(found[i].xMax, expected[i].xMax, 1.0);
        EXPECT_NEAR(found[i].yMax, expected[i].yMax, 1.0);
    }
    // And where they were drawn: the first word's baseline starts 60 pixels in, 80 down.
    EXPECT_EQ(found[0].text, "Harbour");
    EXPECT_NEAR(found[0].xMin, 60 * 72.0 / 300, 3.0);
    EXPECT_NEAR(found[0].yMax, 80 * 72.0 / 300, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Pages, QuilletScanTurnedOcr,
                         ::testing::Values(TurnedOcrCase{"UpsideDownMpdf", 180, "MPDF"},
                                           TurnedOcrCase{"SidewaysPdf", 90, "PDF"}),
                         [](const ::testing::TestParamInfo<TurnedOcrCase>& row) {
                             return row.param.name;
                         });

// A language that is not installed is named with its Debian package; the pages are written
// all the same, without text. Bad --pdfa values are bad usage.
TEST_F(QuilletScanTest, AMissingOcrLanguageIsNamedAndThePagesStillWritten) {
    drawPages(folder, {kWordPages[0]});
    configure("Images=pages\nPixelType=gray\nResolution=300\n");
    const ToolRun done = scan("--driver " + quoted(kScanner) +
                              " --format PDF --ocr eng+zz_qq --output " + quoted(home + "/x/I"));
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_NE(done.output.find("The OCR language \"zz_qq\" (Debian package tesseract-ocr-zz-qq) "
                               "is not installed; pages are written without text."),
              std::string::npos)
        << done.output;
    EXPECT_TRUE(std::filesystem::exists(home + "/x/I_00001.pdf"));
    EXPECT_TRUE(wordsOnPage(home + "/x/I_00001.pdf", 1).empty());
    for (const char* bad : {"--pdfa 3u", "--pdfa", "--ocr"}) {
        EXPECT_EQ(scan(bad).status, 2) << bad;
    }
}

// The first SIGINT stops a slow 30-page batch after the page in transfer: the summary is
// printed, the run counts as a batch that ran, and every file written is whole.
TEST_F(QuilletScanTest, InterruptStopsTheBatchAfterThePageAndKeepsEveryFileWhole) {
    const struct {
        const char* format;
        const char* check; // the outside tool that must accept every file
    } cases[] = {
        {"TIFF", "tiffinfo -D "},
        {"MTIFF", "tiffinfo -D "},
        {"MPDF", "qpdf --check "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::filesystem::remove_all(home + "/My Scan");
        configure("PixelType=gray\nPages=30\nPagesPerMinute=120\n");
        const std::string out = folder.file("interrupted.txt");
        // The first page's line (or, for a document, its place in it) starts the interrupt.
        folder.write("interrupt.sh",
                     toolCommand("--driver " + quoted(kScanner) + " --format " + c.format +
                                 " --output " + quoted(home + "/My Scan/Image")) +
                         " >" + quoted(out) + " 2>&1 &\npid=$!\nfor i in $(seq 600); do\n" +
                         "    grep -q '(1)\\|_00001' " + quoted(out) + " && break\n" +
                         "    sleep 0.05\ndone\nkill -INT $pid\nwait $pid\necho status $?\n");
        const ToolRun done = run("bash " + quoted(folder.file("interrupt.sh")));
        const std::string output = readFile(out);
        EXPECT_NE(done.output.find("status 0"), std::string::npos) << done.output << output;
        EXPECT_NE(output.find("quillet-scan: the batch was stopped after the page in transfer\n"),
                  std::string::npos)
            << output;
        const std::vector<PageLine> lines = pageLines(output);
        EXPECT_GE(lines.size(), 1U) << output;
        EXPECT_LE(lines.size(), 3U) << output; // the page in transfer and the sheet already fed
        EXPECT_NE(output.find(std::to_string(lines.size()) + " page"), std::string::npos) << output;
        for (const std::string& written : everyFileBelow(home + "/My Scan")) {
            const ToolRun checked = run(c.check + quoted(written));
            EXPECT_EQ(checked.status, 0) << written << ": " << checked.output;
            // qpdf's status says it all; tiffinfo names what it finds wrong.
            EXPECT_TRUE(c.check[0] == 'q' || checked.output.find("rror") == std::string::npos)
                << checked.output;
        }
    }
}

// Profiles: one INI file each in the configuration folder; the options beside --profile win.
TEST_F(QuilletScanTest, AProfileGivesTheScansChoicesAndTheOptionsBesideItWin) {
    configure("PixelType=gray\nPages=2\n");
    folder.makeFolder("home/.config/VmQuillet/profiles");
    const auto profile = [&](const std::string& name, const std::string& keys) {
        folder.write("home/.config/VmQuillet/profiles/" + name + ".ini", "[Profile]\n" + keys);
    };
    profile("invoices", "Driver=" + kScanner + "\nFormat=MPDF\nOutput=" + home +
                            "/Invoices/Bill\nSkipBlank=0\n");
    profile("elsewhere", "Driver=Velmora Not Here\nFormat=TIFF\n");
    profile("odd", "Format=PNG\n");
    const struct {
        const char* name;
        std::string arguments;
        int status;
        std::string line;            // in the output
        std::set<std::string> files; // every file written under the home's scan folders
    } cases[] = {
        {"the profile's choices",
         "--profile invoices",
         0,
         "2 pages, 1 file,",
         {home + "/Invoices/Bill_00001.pdf"}},
        {"the options win",
         "--profile invoices --format TIFF --output " + quoted(home + "/My Scan/Image"),
         0,
         "2 pages, 2 files,",
         {file("Image_00001.tif"), file("Image_00002.tif")}},
        {"a driver not installed",
         "--profile elsewhere",
         1,
         "quillet-scan: the profile \"elsewhere\" names the driver Velmora Not Here, which is "
         "not installed\n",
         {}},
        {"a driver named beside it",
         "--profile elsewhere --driver " + quoted(kScanner) + " --output " +
             quoted(home + "/My Scan/Image"),
         0,
         "2 pages, 2 files,",
         {file("Image_00001.tif"), file("Image_00002.tif")}},
        {"a profile that is not there",
         "--profile nothing",
         2,
         "quillet-scan: the profile \"nothing\" does not exist: no file " + home +
             "/.config/VmQuillet/profiles/nothing.ini\n",
         {}},
        {"a bad value",
         "--profile odd",
         2,
         "quillet-scan: the profile \"odd\" has Format=PNG, not BMP, JPEG, GIF, PDF, MPDF, TIFF "
         "or MTIFF\n",
         {}},
        {"a path", "--profile ../profiles/invoices", 2, "--profile needs a profile name", {}},
        {"a folder", "--profile sub/invoices", 2, "--profile needs a profile name", {}},
        {"the parent", "--profile ..", 2, "--profile needs a profile name", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* scans : {"/My Scan", "/Invoices"}) {
            std::filesystem::remove_all(home + scans);
        }
        const ToolRun done = scan(c.arguments);
        EXPECT_EQ(done.status, c.status) << done.output;
        EXPECT_NE(done.output.find(c.line), std::string::npos) << done.output;
        std::set<std::string> files;
        for (const char* scans : {"/My Scan", "/Invoices"}) {
            if (std::filesystem::exists(home + scans)) {
                files.merge(everyFileBelow(home + scans));
            }
        }
        EXPECT_EQ(files, c.files) << done.output;
    }
}

// The files of a plain batch (no clean-up, no text layer, no PDF/A, no profile), pinned by their
// digests: the features beside the plain batch leave every byte of them as it is while they are
// off. A changed digest is a changed file format: find out why before taking the new one.
struct PlainCase {
    const char* name;
    const char* pixelType;
    const char* format;
    std::vector<const char*> md5; // of each file written, in name order

    friend void PrintTo(const PlainCase& c, std::ostream* os) {
        test::printRow(os, c.name, "pixelType", c.pixelType, "format", c.format);
    }
};

class QuilletScanPlainFiles : public QuilletScanTest,
                              public ::testing::WithParamInterface<PlainCase> {};

TEST_P(QuilletScanPlainFiles, AreByteForByteThePinnedOnes) {
    const PlainCase& c = GetParam();
    configure("PixelType=" + std::string(c.pixelType) + "\n");
    const ToolRun done = scanInto(c.format);
    ASSERT_EQ(done.status, 0) << done.output;
    std::vector<std::string> written;
    for (const std::string& path : everyFileBelow(home + "/My Scan")) {
        written.push_back(run("md5sum " + quoted(path) + " | cut -d' ' -f1").output);
    }
    std::vector<std::string> pinned;
    for (const char* md5 : c.md5) {
        pinned.push_back(std::string(md5) + "\n");
    }
    EXPECT_EQ(written, pinned);
}

INSTANTIATE_TEST_SUITE_P(
    Plain, QuilletScanPlainFiles,
    ::testing::Values(
        PlainCase{"BwBmp",
                  "bw",
                  "BMP",
                  {"c378f9ae3d114ffe31ba7a2291f3ecac", "15f73f961ef2486a7a36138a4d146adf",
                   "0980963048c86ce7a995dfc66948ab7a"}},
        PlainCase{"BwTiff",
                  "bw",
                  "TIFF",
                  {"de03087f8dfd3f0dc7aedd257b5c239f", "ecd4e3e09e711305f6ccee9dc16327fb",
                   "f838f348dc5f7b0bd7a51036ca7d1694"}},
        PlainCase{"BwJpeg",
                  "bw",
                  "JPEG",
                  {"44ed69caa2267683fcfc3851f0f35b83", "66924c8b1170f3ef84b1dfaf6d01224c",
                   "81061588a75110316f405c791cf48730"}},
        PlainCase{"BwGif",
                  "bw",
                  "GIF",
                  {"d1918e82576bdf26014b8e6045720acb", "83a872eb7ad732a78f8663764f900977",
                   "7553684a0fe05f527a7dac9c800d8d35"}},
        PlainCase{"BwPdf",
                  "bw",
                  "PDF",
                  {"0cfa06022135db3aa6cf8392491f9e0d", "77e4262bf945af0e3a88bf4d1b83ec2d",
                   "ea89a93cfbacfd48a2b0750db05d7fc4"}},
        PlainCase{"BwMtiff", "bw", "MTIFF", {"c4278289194d050b8a390f97de26d270"}},
        PlainCase{"BwMpdf", "bw", "MPDF", {"9c9d250a74fcefa91d8dcb5fe5289172"}},
        PlainCase{"GreyBmp",
                  "gray",
                  "BMP",
                  {"0f5efe36baca95f986e649807709d7fe", "d22d4119ebd16d497f9135a2c3ebc704",
                   "9f14130fa2f08f1541452f2fbfaf7d62"}},
        PlainCase{"GreyTiff",
                  "gray",
                  "TIFF",
                  {"54cb6c498df8b1b39a0fd469a452b46a", "2f5bac384964dd761c85ab99a3067cf3",
                   "08fee049bbc889b827a4e7cf1c0f2fd8"}},
        PlainCase{"GreyJpeg",
                  "gray",
                  "JPEG",
                  {"6b0b583d362f2cd588ccd4da0f5a25e6", "f5b078c5db70edebf8412d666d16abb3",
                   "d4505e5908d0d35e55020430ad153d43"}},
        PlainCase{"GreyGif",
                  "gray",
                  "GIF",
                  {"f17356f6ef0fd68d9855b5d2584de1a8", "f29b4504b0274721040b3e7ea3dfb6d2",
                   "8a55a3ba6672aa9c06dfc6e5df0a39f1"}},
        PlainCase{"GreyPdf",
                  "gray",
                  "PDF",
                  {"ec8a650f0e72f05257cc1ee1f05c550a", "76405fe4080830f73d5c3ee2380ec2ae",
                   "2a38431f0f17ead54af003deafda4fb3"}},
        PlainCase{"GreyMtiff", "gray", "MTIFF", {"256df0270bb1b2c51156295f82bb43a7"}},
        PlainCase{"GreyMpdf", "gray", "MPDF", {"11ef5cf08f692ab539a9e6d4fa43f224"}},
        PlainCase{"ColourBmp",
                  "rgb",
                  "BMP",
                  {"5a8ab2588a5eb6a738c139eac3ca6d8b", "698bbf953f867c4c44485999176e5618",
                   "b91654976ba970ea4c1345d041e51265"}},
        PlainCase{"ColourTiff",
                  "rgb",
                  "TIFF",
                  {"cf052fddc7815de5e7d8045658365736", "ec3bf331623cb16f4211afaf7630c08b",
                   "28cf66f6d30954a4a94a3642d5a63832"}},
        PlainCase{"ColourJpeg",
                  "rgb",
                  "JPEG",
                  {"a4e53c0fd6c39c2a1f82d0e148484e39", "1a725c3516bcfd513ab3b442d1298d12",
                   "11c85a1c7a97664f9946c3aa898f14ae"}},
        PlainCase{"ColourGif",
                  "rgb",
                  "GIF",
                  {"a7955bbad13f836b82bdda3bc3f2a906", "301ad28456ee99f168eb86b809af9710",
                   "c344d9899766ec7e8a34d8274aba95a3"}},
        PlainCase{"ColourPdf",
                  "rgb",
                  "PDF",
                  {"87b4d0d24a94dddc420adbee8c43ad38", "8b506e84cb128920dcfb40f00529c5d7",
                   "b35db16b9d5645d980367b30e27e86a3"}},
        PlainCase{"ColourMtiff", "rgb", "MTIFF", {"349e72e53cfbba44f89931d3eacecac6"}},
        PlainCase{"ColourMpdf", "rgb", "MPDF", {"92f65775f08a8860e8d9539eb1132dac"}}),
    test::RowName());

} // namespace
} // namespace quillet
