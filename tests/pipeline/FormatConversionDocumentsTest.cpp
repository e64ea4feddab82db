// Multi-page documents that another program changes while a batch fills them: the program
// never deletes or appends behind what it did not write, and the pages still to come go into a
// document of their own, under the next free number.

#include "pipeline/FormatConversion.h"
#include "pipeline/FormatConversionSupport.h"

#include <gtest/gtest.h>

#include "support/ScratchDisk.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <fstream>

namespace quillet::test {
namespace {

constexpr std::int32_t kDpi = 200;

struct Damage {
    const char* name;
    std::function<void(const std::string& document)> spoil;
};

const Damage kDamages[] = {
    {"overwritten by another program",
     [](const std::string& document) {
         std::ofstream(document, std::ios::binary | std::ios::trunc) << "not a document any more";
     }},
    {"cut short",
     [](const std::string& document) {
         std::filesystem::resize_file(document, std::filesystem::file_size(document) / 2);
     }},
    {"something appended",
     [](const std::string& document) {
         std::ofstream(document, std::ios::binary | std::ios::app) << "\n% another program\n";
     }},
    {"replaced by another file",
     [](const std::string& document) {
         std::ofstream(document + ".new", std::ios::binary) << "II*\0 replaced";
         std::filesystem::rename(document + ".new", document);
     }},
};

class DamagedDocument : public ::testing::TestWithParam<OutputFormat> {};

TEST_P(DamagedDocument, IsLeftAloneAndTheNextPagesGoIntoANewOne) {
    const OutputFormat format = GetParam();
    const std::string extension(suffixOf(format));
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        ConversionBench bench;
        bench.job.outputFormat = format;
        const std::string first = bench.file("scan_00001." + extension);
        const std::string second = bench.file("scan_00002." + extension);
        std::vector<ImageFrame> frames;
        auto page = [&](int n) {
            frames.push_back(greyPage(60 + 4 * n, 40));
            return uncompressedPage(frames.back(), kDpi, format, bench.file("p.tif"), first, n);
        };
        std::vector<PageJob> batch;
        batch.push_back(page(1));
        batch.push_back(page(2));
        bench.convertInOneRun(std::move(batch));
        damage.spoil(first);
        const std::string spoilt = readFile(first);

        batch.clear();
        batch.push_back(page(3));
        batch.push_back(page(4));
        bench.convertInOneRun(std::move(batch));
        bench.job.pageCounter = 4;
        if (format == OutputFormat::MTIFF) {
            bench.conversion.CompleteJob();
        }

        // The damaged document is as the other program left it; pages 3 and 4 are whole in
        // the next one.
        EXPECT_EQ(readFile(first), spoilt);
        EXPECT_EQ(bench.outputFiles(),
                  (std::set<std::string>{"scan_00001." + extension, "scan_00002." + extension}));
        if (format == OutputFormat::MTIFF) {
            ASSERT_EQ(tiffPageCount(second), 2);
            EXPECT_TRUE(samePixels(decodedFile(second, 0), frames[2]));
            EXPECT_TRUE(samePixels(decodedFile(second, 1), frames[3]));
        } else {
            EXPECT_NE(qpdfCheck(second).find("exit 0"), std::string::npos) << qpdfCheck(second);
            const std::vector<PdfImage> images = pdfImages(second);
            ASSERT_EQ(images.size(), 2u);
            EXPECT_EQ(images[0].width, 72);
            EXPECT_EQ(images[1].width, 76);
        }
        EXPECT_TRUE(bench.job.lostPages.empty());
        // Pages 3 and 4 were named into the first document: their records are to follow them
        // to the first and second place of the next one, and only theirs.
        ASSERT_EQ(bench.job.movedPages.size(), 2u);
        for (std::int32_t n = 1; n <= 2; ++n) {
            const ScanJobState::MovedPage& moved = bench.job.movedPages[n - 1];
            EXPECT_EQ(moved.documentPath, second);
            EXPECT_EQ(moved.pageNumber, n);
            EXPECT_EQ(moved.fileName, bench.file("p.tif"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedDocument,
                         ::testing::Values(OutputFormat::MTIFF, OutputFormat::MPDF),
                         [](const ::testing::TestParamInfo<OutputFormat>& row) {
                             return row.param == OutputFormat::MTIFF ? std::string("MTIFF")
                                                                     : std::string("MPDF");
                         });

// A one-page document whose single-page copy cannot be made stays as it is: it is never
// deleted to make room for a copy that does not come.
TEST(DamagedDocument, AOnePageDocumentIsKeptWhenItsCopyCannotBeMade) {
    ConversionBench bench;
    bench.job.outputFormat = OutputFormat::MTIFF;
    const std::string document = bench.file("scan_00001.tif");
    const ImageFrame frame = greyPage(90, 60);
    std::vector<PageJob> batch;
    batch.push_back(
        uncompressedPage(frame, kDpi, OutputFormat::MTIFF, bench.file("p.tif"), document, 1));
    bench.convertInOneRun(std::move(batch));
    // The first page's own file, which the copy is made from, is spoilt meanwhile.
    std::ofstream(bench.conversion.multiPageTiff().tiffSinglePageSource,
                  std::ios::binary | std::ios::trunc)
        << "gone";
    bench.job.pageCounter = 1;
    bench.conversion.CompleteJob();
    ASSERT_EQ(tiffPageCount(document), 1);
    EXPECT_TRUE(samePixels(decodedFile(document), frame));
    EXPECT_EQ(bench.outputFiles(), std::set<std::string>{"scan_00001.tif"});
}

} // namespace
} // namespace quillet::test

namespace quillet::test {
namespace {

// Without the maker's PDF library no PDF page can be written: every page is reported lost,
// with the library named, and no file is left for it.
TEST(MissingPdfLibrary, EveryPdfPageIsReportedLost) {
    for (OutputFormat format : {OutputFormat::PDF, OutputFormat::MPDF}) {
        SCOPED_TRACE(static_cast<int>(format));
        TempFolder empty;
        ConversionBench bench(empty.path());
        bench.job.outputFormat = format;
        std::vector<PageJob> pages;
        for (int n = 1; n <= 2; ++n) {
            const std::string own = bench.file("scan_0000" + std::to_string(n) + ".pdf");
            pages.push_back(uncompressedPage(
                greyPage(50, 40), kDpi, format, own,
                format == OutputFormat::MPDF ? bench.file("scan_00001.pdf") : std::string(), n));
        }
        bench.convertInOneRun(std::move(pages));
        ASSERT_EQ(bench.job.lostPages.size(), 2u);
        for (const auto& lost : bench.job.lostPages) {
            EXPECT_EQ(lost.reason, "the PDF library Ze2ZED.so is missing or broken");
        }
        EXPECT_EQ(bench.job.lostPages[1].pageNumber, 2);
        EXPECT_TRUE(bench.outputFiles().empty());
    }
}

} // namespace
} // namespace quillet::test

namespace quillet::test {
namespace {

// A page that was to begin a document under a new name (the named one is another program's)
// and failed: the name claimed for it is given back, so no empty document stays, and the page
// is lost with the real reason.
TEST(MovedDocument, APageThatFailsLeavesNoEmptyDocument) {
    const struct {
        const char* name;
        OutputFormat format;
        const char* document; // named by the page, held by another program
        bool withPdfLibrary;
        const char* inTheWay; // a folder at this name, or nothing
        std::string reason;   // of the page's loss, the output folder as "OUT"
    } cases[] = {
        {"MPDF without the PDF library", OutputFormat::MPDF, "scan_00001.pdf", false, nullptr,
         "the PDF library Ze2ZED.so is missing or broken"},
        {"MTIFF whose first page cannot be kept", OutputFormat::MTIFF, "scan_00001.tif", true,
         "scan_00001.tif.tif.tif", "the page's file OUT/scan_00001.tif.tif could not be kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder noLibrary;
        ConversionBench bench(c.withPdfLibrary ? std::string(QUILLET_TEST_PROGRAM_FOLDER)
                                               : noLibrary.path());
        bench.job.outputFormat = c.format;
        const std::string document = bench.file(c.document);
        std::ofstream(document, std::ios::binary) << "another program's file";
        std::set<std::string> expected{c.document};
        if (c.inTheWay != nullptr) {
            std::filesystem::create_directory(bench.file(c.inTheWay));
            expected.insert(c.inTheWay);
        }
        std::vector<PageJob> batch;
        batch.push_back(
            uncompressedPage(greyPage(60, 40), kDpi, c.format, bench.file("p.tif"), document, 1));
        bench.convertInOneRun(std::move(batch));
        bench.job.pageCounter = 1;
        bench.conversion.CompleteJob();

        EXPECT_EQ(bench.outputFiles(), expected);
        ASSERT_EQ(bench.job.lostPages.size(), 1u);
        std::string reason = c.reason;
        if (const auto out = reason.find("OUT"); out != std::string::npos) {
            reason.replace(out, 3, bench.output());
        }
        EXPECT_EQ(bench.job.lostPages[0].reason, reason);
    }
}

// No new document can be claimed for a reason other than taken names (here the file system
// has no inode left for it): the page is lost with that reason, and the next page, once there
// is room again, goes into the new document.
TEST(MovedDocument, ANameThatCannotBeClaimedIsToldWithItsReason) {
    ScratchDisk disk = ScratchDisk::tmpfs(8);
    if (!disk.ready()) {
        GTEST_SKIP() << disk.why();
    }
    ConversionBench bench;
    bench.job.outputFormat = OutputFormat::MPDF;
    bench.job.outputFolder = disk.path();
    const std::string document = disk.path() + "/scan_00001.pdf";
    std::ofstream(document, std::ios::binary) << "another program's file";
    // Inodes for the page's input file and its intermediate, none for a document.
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(disk.path().c_str(), &fs), 0);
    const std::string inodes = "nr_inodes=" + std::to_string(fs.f_files - fs.f_ffree + 2);
    ASSERT_EQ(::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT, inodes.c_str()), 0);
    auto page = [&](int n) {
        return uncompressedPage(greyPage(60, 40), kDpi, OutputFormat::MPDF, disk.path() + "/p.tif",
                                document, n);
    };
    std::vector<PageJob> batch;
    batch.push_back(page(1));
    bench.convertInOneRun(std::move(batch));
    ASSERT_EQ(bench.job.lostPages.size(), 1u);
    EXPECT_EQ(bench.job.lostPages[0].reason,
              "no file can be created in " + disk.path() + ": No space left on device");

    ASSERT_EQ(::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT, "nr_inodes=1000"), 0);
    batch.clear();
    batch.push_back(page(2));
    bench.convertInOneRun(std::move(batch));
    EXPECT_EQ(bench.job.lostPages.size(), 1u);
    EXPECT_EQ(pdfImages(disk.path() + "/scan_00002.pdf").size(), 1u);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(disk.path())) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"scan_00001.pdf", "scan_00002.pdf"}));
}

} // namespace
} // namespace quillet::test
