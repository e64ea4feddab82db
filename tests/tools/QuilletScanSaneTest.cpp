// quillet-scan over velmora-sane.ds and SANE's test backend: the source listed by the device's
// name, the feeder's batch in every format, pages equal to what scanimage writes for the same
// options, faults that end a batch without touching the files of earlier ones, and a scanner
// that goes away in the middle of a batch. Files are checked with tiffinfo, identify, compare
// and pdfimages.

#include "twain/SaneTestBackend.h"

#include "support/Command.h"
#include "support/TempFolder.h"
#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillet {
namespace {

using test::readFile;
using test::SaneTestBackend;
using test::TempFolder;

// Goes into the INI as ProductName and to the tool as --driver, so both must stay the same text.
const std::string kScanner = "SANE Test Scanner";

// Makes one shell word, so the space in My Scan survives; the text itself must hold no single
// quote.
std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

class QuilletScanSane : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* why = test::whySaneScansAreSkipped()) {
            GTEST_SKIP() << why;
        }
    }
    QuilletScanSane() {
        home = folder.makeFolder("home");
        sources = folder.makeFolder("sources");
        std::filesystem::copy_file(QUILLET_SANE_DS, sources + "/sane.ds");
    }

    // The source's INI: device `device` (by default test:0), the given [Scan] lines.
    void configure(const std::string& scan,
                   const std::string& identity = "ProductName=" + kScanner + "\n",
                   const std::string& device = "test:0") {
        folder.write("sources/sane.ini", "[Identity]\n" + identity + "[Device]\nName=" + device +
                                             "\nTimeout=5\n[Scan]\n" + scan);
    }

    // The tool over the backend, with the test's own home and sources.
    test::CommandResult tool(const std::string& arguments) const {
        return toolAfter(backend.environment(), arguments);
    }
    // The same after the variables `environment` (each followed by a blank) in place of the
    // backend's.
    test::CommandResult toolAfter(const std::string& environment,
                                  const std::string& arguments) const {
        return test::runCommand(environment + "HOME=" + quoted(home) +
                                " XDG_CONFIG_HOME=" + quoted(home + "/.config") +
                                " XDG_RUNTIME_DIR= TWAIN_DS_PATH=" + quoted(sources) + " " +
                                quoted(std::string(QUILLET_TEST_PROGRAM_FOLDER) + "/quillet-scan") +
                                " " + arguments + " 2>&1");
    }
    test::CommandResult scanInto(const std::string& format) const {
        return tool("--driver " + quoted(kScanner) + " --format " + format + " --output " +
                    quoted(home + "/My Scan/Image"));
    }
    std::string file(const std::string& name) const { return home + "/My Scan/" + name; }
    std::vector<std::string> written() const {
        std::vector<std::string> names;
        if (std::filesystem::exists(home + "/My Scan")) {
            for (const auto& e : std::filesystem::directory_iterator(home + "/My Scan")) {
                names.push_back(e.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    SaneTestBackend backend;
    TempFolder folder;
    std::string home;
    std::string sources;
};

TEST_F(QuilletScanSane, ListsTheSourceByTheDevicesName) {
    configure("", "");
    const auto listed = tool("--list");
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("Noname frontend-tester\n"), std::string::npos) << listed.output;
}

// Five digits with leading zeros keep name order equal to page order, as written sorts by name:
// Image, 10 and tif give Image_00001.tif to Image_00010.tif.
std::vector<std::string> numbered(const std::string& prefix, int count, const std::string& ext) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s_%05d.%s", prefix.c_str(), i, ext.c_str());
        names.emplace_back(name);
    }
    return names;
}

struct BatchCase {
    const char* name;
    const char* pixelType;
    const char* format;
    std::vector<std::string> files;
    const char* tool;   // run on the first file
    const char* report; // what it must say

    friend void PrintTo(const BatchCase& c, std::ostream* os) {
        test::printRow(os, c.name, "pixelType", c.pixelType, "format", c.format, "files", c.files,
                       "tool", c.tool, "report", c.report);
    }
};

class QuilletScanSaneBatch : public QuilletScanSane,
                             public ::testing::WithParamInterface<BatchCase> {};

// The test backend's feeder holds 10 sheets: 10 pages, numbered as the program numbers them.
TEST_P(QuilletScanSaneBatch, FeederBatchInEveryFormat) {
    const BatchCase& c = GetParam();
    configure(std::string("PixelType=") + c.pixelType +
              "\nResolution=50\nWidth=60\nHeight=40\nSource=Automatic Document Feeder\n");
    const auto done = scanInto(c.format);
    ASSERT_EQ(done.status, 0) << done.output;
    const std::size_t files = c.files.size();
    EXPECT_NE(done.output.find("10 pages, " + std::to_string(files) +
                               (files == 1 ? " file, " : " files, ")),
              std::string::npos)
        << done.output;
    EXPECT_EQ(written(), c.files);
    const auto checked =
        test::runCommand(std::string(c.tool) + " " + quoted(file(c.files[0])) + " 2>&1");
    EXPECT_NE(checked.output.find(c.report), std::string::npos) << checked.output;
}

// The last argument names each case after its name field, so that must be unique and made of
// letters and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Formats, QuilletScanSaneBatch,
    ::testing::Values(
        BatchCase{"BwTiff", "bw", "TIFF", numbered("Image", 10, "tif"), "tiffinfo",
                  "Compression Scheme: CCITT Group 4"},
        BatchCase{"GrayTiff", "gray", "TIFF", numbered("Image", 10, "tif"), "tiffinfo",
                  "Compression Scheme: LZW"},
        BatchCase{"RgbBmp", "rgb", "BMP", numbered("Image", 10, "bmp"), "/usr/bin/identify",
                  "BMP3 118x78"},
        BatchCase{"GrayJpeg", "gray", "JPEG", numbered("Image", 10, "jpg"), "/usr/bin/identify",
                  "JPEG 118x78"},
        BatchCase{"RgbGif", "rgb", "GIF", numbered("Image", 10, "gif"), "/usr/bin/identify",
                  "GIF 118x78"},
        BatchCase{"BwPdf", "bw", "PDF", numbered("Image", 10, "pdf"), "pdfimages -list", "ccitt"},
        BatchCase{"GrayMtiff",
                  "gray",
                  "MTIFF",
                  {"Image_00001.tif"},
                  "tiffinfo",
                  "TIFF Directory at offset"},
        BatchCase{"RgbMpdf", "rgb", "MPDF", {"Image_00001.pdf"}, "pdfimages -list", "rgb"}),
    [](const auto& row) { return std::string(row.param.name); });

struct PixelCase {
    const char* name;
    const char* scan;
    const char* scanimage;

    friend void PrintTo(const PixelCase& c, std::ostream* os) {
        test::printRow(os, c.name, "scan", c.scan, "scanimage", c.scanimage);
    }
};

class QuilletScanSanePixels : public QuilletScanSane,
                              public ::testing::WithParamInterface<PixelCase> {};

// The written TIFF holds exactly the pixels scanimage writes for the same options.
TEST_P(QuilletScanSanePixels, FileEqualsScanimagesImage) {
    const PixelCase& c = GetParam();
    configure(c.scan);
    const std::string pnm = folder.file("scanimage.pnm");
    // The reference image; without it there is nothing to compare, so a failure stops the test.
    ASSERT_EQ(test::runCommand(backend.scanimage() + "-d test:0 --format=pnm " + c.scanimage +
                               " > " + quoted(pnm) + " 2>/dev/null")
                  .status,
              0);
    const auto done = scanInto("TIFF");
    ASSERT_EQ(done.status, 0) << done.output;
    // AE counts the pixels that differ, and compare prints it on the error stream, so 2>&1 is
    // needed to read it. null: drops the difference picture.
    const auto compared = test::runCommand("compare -metric AE " + quoted(pnm) + " " +
                                           quoted(file("Image_00001.tif")) + " null: 2>&1");
    EXPECT_EQ(compared.output, "0") << compared.output;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, QuilletScanSanePixels,
    ::testing::Values(
        PixelCase{"Gray", "PixelType=gray\nResolution=72\nLeft=3\nTop=4\nWidth=70\nHeight=50\n",
                  "--mode Gray --depth 8 --resolution 72 -l 3 -t 4 -x 70 -y 50"},
        PixelCase{"Rgb", "PixelType=rgb\nResolution=120\nWidth=45\nHeight=35\n",
                  "--mode Color --depth 8 --resolution 120 -x 45 -y 35"},
        PixelCase{"Bw", "PixelType=bw\nResolution=200\nLeft=20\nWidth=30\nHeight=25\n",
                  "--mode Gray --depth 1 --resolution 200 -l 20 -x 30 -y 25"}),
    [](const auto& row) { return std::string(row.param.name); });

struct FaultCase {
    const char* name;
    const char* testConf; // lines of the backend's test.conf for the faulty batch
    const char* timeout;  // [Device] Timeout of the source
    const char* lost;     // the line that names the sheet that failed; null: no sheet came

    friend void PrintTo(const FaultCase& c, std::ostream* os) {
        test::printRow(os, c.name, "testConf", c.testConf, "timeout", c.timeout, "lost", c.lost);
    }
};

class QuilletScanSaneFaults : public QuilletScanSane,
                              public ::testing::WithParamInterface<FaultCase> {};

// A faulty batch after a good one: it ends (no hang), writes nothing over the first batch's
// files, and the tool names the sheet the device failed as a page not saved (status 3); an
// empty feeder is no page at all.
TEST_P(QuilletScanSaneFaults, FaultEndsTheBatchAndKeepsEarlierFiles) {
    const FaultCase& c = GetParam();
    // The good batch fills the folder with 10 files, whose bytes are kept for the comparison at
    // the end.
    configure("PixelType=gray\nResolution=50\nWidth=30\nHeight=30\n"
              "Source=Automatic Document Feeder\n");
    ASSERT_EQ(scanInto("TIFF").status, 0);
    std::map<std::string, std::string> before;
    for (const auto& name : written()) {
        before[name] = readFile(file(name));
    }
    ASSERT_EQ(before.size(), 10u);

    backend.configure(c.testConf);
    // Written directly because configure fixes the timeout at 5; the scan settings match the first
    // batch.
    folder.write("sources/sane.ini", "[Identity]\nProductName=" + kScanner +
                                         "\n[Device]\nName=test:0\nTimeout=" + c.timeout +
                                         "\n[Scan]\nPixelType=gray\nResolution=50\nWidth=30\n"
                                         "Height=30\nSource=Automatic Document Feeder\n");
    const auto faulty = scanInto("TIFF");
    EXPECT_NE(faulty.output.find("0 pages, 0 files"), std::string::npos) << faulty.output;
    if (c.lost) {
        EXPECT_EQ(faulty.status, 3) << faulty.output;
        EXPECT_NE(faulty.output.find(std::string("quillet-scan: page 1 was not saved: ") + c.lost),
                  std::string::npos)
            << faulty.output;
    } else {
        EXPECT_EQ(faulty.status, 0) << faulty.output;
        EXPECT_EQ(faulty.output.find("not saved"), std::string::npos) << faulty.output;
    }
    // Equal bytes show nothing was overwritten; the count of 10 after the loop shows no file was
    // added.
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(readFile(file(name)), bytes) << name;
    }
    EXPECT_EQ(written().size(), 10u);
}

// An I/O error and a stall both end in condition code 5. The stalled case alone shortens the
// timeout, to 0.05 s, below the 0.2 s delay.
INSTANTIATE_TEST_SUITE_P(
    Statuses, QuilletScanSaneFaults,
    ::testing::Values(FaultCase{"Jammed", "read-status-code \"SANE_STATUS_JAMMED\"\n", "5",
                                "the source failed (condition code 20)"},
                      FaultCase{"CoverOpen", "read-status-code \"SANE_STATUS_COVER_OPEN\"\n", "5",
                                "the source failed (condition code 24)"},
                      FaultCase{"IoError", "read-status-code \"SANE_STATUS_IO_ERROR\"\n", "5",
                                "the source failed (condition code 5)"},
                      FaultCase{"NoDocs", "read-status-code \"SANE_STATUS_NO_DOCS\"\n", "5",
                                nullptr},
                      // 0.2 s after every byte: hours without the 0.05 s limit.
                      FaultCase{"Stalled",
                                "read-delay true\nread-delay-duration 200000\nread-limit true\n"
                                "read-limit-size 1\n",
                                "0.05", "the source failed (condition code 5)"}),
    [](const auto& row) { return std::string(row.param.name); });

struct VanishCase {
    const char* name;
    const char* plan;   // how the device goes away at its second sheet (VanishingScanner.h)
    const char* format; // --format
    const char* lost;   // why page 2 was not saved

    friend void PrintTo(const VanishCase& c, std::ostream* os) {
        test::printRow(os, c.name, "plan", c.plan, "format", c.format, "lost", c.lost);
    }
};

class QuilletScanSaneVanishing : public QuilletScanSane,
                                 public ::testing::WithParamInterface<VanishCase> {};

// The scanner goes away in the middle of its second sheet: the batch ends with status 3 and
// page 2 named with its reason, and the one file holds the first sheet whole (its pixels, and
// one page in a document).
TEST_P(QuilletScanSaneVanishing, EarlierPageStaysWholeAndTheLostOneIsNamed) {
    namespace vanishing = test::vanishing;
    const VanishCase& c = GetParam();
    backend.useVanishingScanner(c.plan);
    configure(std::string("Source=") + vanishing::kFeeder + "\n", "ProductName=" + kScanner + "\n",
              vanishing::kDevice);
    const auto samples = vanishing::sheetSamples(1);
    const std::string sheet =
        folder.write("sheet1.pgm", "P5\n" + std::to_string(vanishing::kWidth) + " " +
                                       std::to_string(vanishing::kLines) + "\n255\n" +
                                       std::string(samples.begin(), samples.end()));
    const auto done = scanInto(c.format);
    EXPECT_EQ(done.status, 3) << done.output;
    EXPECT_NE(done.output.find("1 page, 1 file,"), std::string::npos) << done.output;
    EXPECT_NE(done.output.find(std::string("quillet-scan: page 2 was not saved: ") + c.lost + "\n"),
              std::string::npos)
        << done.output;
    ASSERT_EQ(written(), std::vector<std::string>{"Image_00001.tif"});
    const std::string tiff = file("Image_00001.tif");
    const auto info = test::runCommand("tiffinfo " + quoted(tiff) + " 2>&1");
    EXPECT_NE(info.output.find("Image Width: 40 Image Length: 30"), std::string::npos)
        << info.output;
    EXPECT_EQ(info.output.find("TIFF Directory at offset"),
              info.output.rfind("TIFF Directory at offset"))
        << info.output;
    const auto compared = test::runCommand("compare -metric AE " + quoted(sheet) + " " +
                                           quoted(tiff) + " null: 2>&1");
    EXPECT_EQ(compared.output, "0") << compared.output;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, QuilletScanSaneVanishing,
    ::testing::Values(
        // Rows of 40 bytes: sheet 2 ends after 10 of its 30 rows, or its read or start fails.
        VanishCase{"EndsEarly", "2 400 eof", "TIFF", "the source failed (condition code 5)"},
        VanishCase{"EndsEarlyInADocument", "2 400 eof", "MTIFF",
                   "the source failed (condition code 5)"},
        VanishCase{"ReadFails", "2 400 io", "TIFF", "the source failed (condition code 5)"},
        VanishCase{"StartFails", "2 0 start", "TIFF", "the image information could not be read"}),
    [](const auto& row) { return std::string(row.param.name); });

struct LeakCase {
    const char* name;
    const char* arguments; // after the tool's name; {out} is the output folder and prefix
    const char* report;    // what the tool's output must hold
};

class QuilletScanSaneLeaks : public QuilletScanSane,
                             public ::testing::WithParamInterface<LeakCase> {
protected:
    // The tool with AddressSanitizer's leak check on, the suppressions of the asan test preset
    // (full stacks, so that they can name the library at fault) and SANE's configuration in
    // `saneConfig`.
    test::CommandResult toolWithLeakCheck(const std::string& saneConfig,
                                          const std::string& arguments) const {
        const std::string leakOptions =
            std::string("suppressions=") + QUILLET_LSAN_SUPPRESSIONS + ":fast_unwind_on_malloc=0";
        return toolAfter("ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=1\" LSAN_OPTIONS=" +
                             quoted(leakOptions) + " SANE_CONFIG_DIR=" + quoted(saneConfig) + " ",
                         arguments);
    }
};

// Under AddressSanitizer with its leak check on, the tool ends with status 0 whatever SANE's
// backends keep: with the SANE source installed the manager starts SANE at every listing, and
// SANE starts every backend of its dll.conf (here the test backend and stock ones known to
// keep memory at sane_exit), as on a machine with libsane1's own configuration.
TEST_P(QuilletScanSaneLeaks, ToolEndsCleanWithTheLeakCheckOn) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak check runs in the AddressSanitizer build";
#endif
    const LeakCase& c = GetParam();
    configure("PixelType=gray\nResolution=50\nWidth=30\nHeight=30\n"
              "Source=Automatic Document Feeder\n");
    std::filesystem::copy_file(QUILLET_VIRTUAL_DS, sources + "/virtual.ds");
    folder.write("sources/virtual.ini", "[Identity]\nProductName=Velmora Leak Check\n[Scan]\n"
                                        "Width=320\nHeight=400\nResolution=100\n");
    const std::string sane = folder.makeFolder("sane");
    folder.write("sane/dll.conf", "test\nu12\nplustek\nhp3900\nhp5400\nhp5590\nas6e\n");
    std::filesystem::copy_file(backend.path() + "/test.conf", sane + "/test.conf");
    std::string arguments = c.arguments;
    if (const auto at = arguments.find("{out}"); at != std::string::npos) {
        arguments.replace(at, 5, "'" + home + "/My Scan/Image'");
    }
    const auto done = toolWithLeakCheck(sane, arguments);
    EXPECT_EQ(done.status, 0) << done.output;
    EXPECT_EQ(done.output.find("LeakSanitizer"), std::string::npos) << done.output;
    EXPECT_NE(done.output.find(c.report), std::string::npos) << done.output;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, QuilletScanSaneLeaks,
    ::testing::Values(LeakCase{"List", "--list", "SANE Test Scanner\n"},
                      LeakCase{"VirtualScanner",
                               "--driver 'Velmora Leak Check' --format TIFF --output {out}",
                               "3 pages, 3 files"},
                      LeakCase{"SaneFeeder",
                               "--driver 'SANE Test Scanner' --format PDF --output {out}",
                               "10 pages, 10 files"}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace quillet
