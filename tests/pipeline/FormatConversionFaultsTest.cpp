#include "pipeline/FormatConversion.h"
#include "pipeline/FormatConversionSupport.h"
#include "pipeline/codecs/Image.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillet::test {
namespace {

constexpr std::int32_t kDpi = 200;

std::vector<std::string> withRun(std::vector<std::string> pages) {
    pages.insert(pages.begin(), "Into t_ip()");
    pages.push_back("Leave t_ip()");
    return pages;
}

// A page that cannot be converted is dropped or logged, its buffer is still released, the
// next page is converted, and the file of the page before is left as it was.
TEST(FormatConversionFaults, BadPagesAreDroppedAndTheRunGoesOn) {
    struct Fault {
        const char* name;
        // Spoils the middle page of three; answers the lines its routine logs.
        std::function<std::vector<std::string>(ConversionBench&, PageJob&)> spoil;
        std::set<std::string> leftOver; // files of the spoilt page left in the output folder
        // The reason the lost page is reported with, after "Page 2 was not saved: ".
        std::function<std::string(ConversionBench&)> reason;
    };
    const Fault faults[] = {
        {"buffer shorter than the page claims",
         [](ConversionBench&, PageJob& page) {
             page.imageByteCount += 1;
             return std::vector<std::string>{};
         },
         {},
         [](ConversionBench& bench) {
             return "the input file " + bench.file("scan_00002.bmp.tif") + " could not be written";
         }},
        {"input file cannot be created",
         [](ConversionBench& bench, PageJob& page) {
             page.outputPath = bench.file("gone/scan_00002.bmp");
             return std::vector<std::string>{};
         },
         {},
         [](ConversionBench& bench) {
             return "the input file " + bench.file("gone/scan_00002.bmp.tif") +
                    " could not be written";
         }},
        {"image cannot be loaded",
         [](ConversionBench& bench, PageJob& page) {
             page.imageData.data()[0] = 'X'; // no TIFF header any more
             return std::vector<std::string>{"Setting image mode(bmp)", "GDI+ - Save BMP Fail.",
                                             bench.file("scan_00002.bmp"),
                                             "Can't find " + bench.file("scan_00002.bmp") + "!!"};
         },
         {},
         [](ConversionBench& bench) {
             return "the file " + bench.file("scan_00002.bmp") + " could not be written";
         }},
        {"save fails",
         [](ConversionBench& bench, PageJob&) {
             // Something that is not a file stands where the page is to be saved.
             createFolders(bench.file("scan_00002.bmp"));
             return std::vector<std::string>{"Setting image mode(bmp)", "GDI+ - Save BMP Fail.",
                                             bench.file("scan_00002.bmp"),
                                             "Can't find " + bench.file("scan_00002.bmp") + "!!"};
         },
         {"scan_00002.bmp"},
         [](ConversionBench& bench) {
             return "the file " + bench.file("scan_00002.bmp") + " could not be written";
         }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        ConversionBench bench;
        bench.job.outputFormat = OutputFormat::BMP;
        std::vector<ImageFrame> frames;
        std::vector<PageJob> pages;
        for (int n = 1; n <= 3; ++n) {
            frames.push_back(greyPage(100 + n, 60));
            pages.push_back(uncompressedPage(frames.back(), kDpi, OutputFormat::BMP,
                                             bench.file("scan_0000" + std::to_string(n) + ".bmp"),
                                             {}, n));
        }
        const std::vector<std::string> spoiltLines = fault.spoil(bench, pages[1]);
        bench.convertInOneRun(std::move(pages));

        std::set<std::string> expectedFiles{"scan_00001.bmp", "scan_00003.bmp"};
        expectedFiles.insert(fault.leftOver.begin(), fault.leftOver.end());
        EXPECT_EQ(bench.outputFiles(), expectedFiles);
        EXPECT_TRUE(samePixels(decodedFile(bench.file("scan_00001.bmp")), frames[0]));
        EXPECT_TRUE(samePixels(decodedFile(bench.file("scan_00003.bmp")), frames[2]));

        std::vector<std::string> expected{"Ready convert image", "Setting image mode(bmp)",
                                          "Convert image finish", "Ready convert image"};
        expected.insert(expected.end(), spoiltLines.begin(), spoiltLines.end());
        const std::string reason = fault.reason(bench);
        expected.push_back("Page 2 was not saved: " + reason);
        ASSERT_EQ(bench.job.lostPages.size(), 1u);
        EXPECT_EQ(bench.job.lostPages[0].pageNumber, 2);
        EXPECT_EQ(bench.job.lostPages[0].reason, reason);
        expected.insert(expected.end(), {"Convert image finish", "Ready convert image",
                                         "Setting image mode(bmp)", "Convert image finish"});
        EXPECT_EQ(bench.logLines(), withRun(expected));
    }
}

// A page that cannot be added to a multi-page TIFF is logged and left out; a first page that
// cannot start the document leaves the document to the next page.
TEST(FormatConversionFaults, MultiPageTiffGoesOnWithoutTheBadPage) {
    ConversionBench bench;
    const std::string document = bench.file("scan_00001.tif");
    std::vector<ImageFrame> frames;
    std::vector<PageJob> pages;
    for (int n = 1; n <= 4; ++n) {
        frames.push_back(textPage(160 + 8 * n, 90));
        pages.push_back(uncompressedPage(frames.back(), kDpi, OutputFormat::MTIFF,
                                         bench.file("scan1_0000" + std::to_string(n) + ".tif"),
                                         document, n));
    }
    pages[0].imageData.data()[0] = 'X';
    pages[2].imageData.data()[0] = 'X';
    bench.job.outputFormat = OutputFormat::MTIFF;
    bench.job.pageCounter = 4;
    bench.convertInOneRun(std::move(pages));
    EXPECT_EQ(bench.conversion.CompleteJob(), 1);

    EXPECT_EQ(bench.outputFiles(), std::set<std::string>{"scan_00001.tif"});
    ASSERT_EQ(tiffPageCount(document), 2);
    EXPECT_TRUE(samePixels(decodedFile(document, 0), frames[1]));
    EXPECT_TRUE(samePixels(decodedFile(document, 1), frames[3]));
    const std::vector<std::string> expected = withRun({
        "Ready convert image",
        "Setting image mode(m_tiff)",
        "GDI+ - Into SaveAdd(EncoderValueMultiFrame)",
        "GDI+ - SaveAdd(EncoderValueMultiFrame) Fail.",
        document,
        "Page 1 was not saved: the document " + document + " could not be written",
        "Convert image finish",
        "Ready convert image",
        "Setting image mode(m_tiff)",
        "GDI+ - Into SaveAdd(EncoderValueMultiFrame)",
        "GDI+ - Into SaveAdd(EncoderValueMultiFrame) OK.",
        "Convert image finish",
        "Ready convert image",
        "Setting image mode(m_tiff)",
        "GDI+ - Into SaveAdd(EncoderValueFrameDimensionPage)",
        "GDI+ - SaveAdd(EncoderValueFrameDimensionPage) Fail.",
        "Page 3 was not saved: the page could not be added to " + document,
        "Convert image finish",
        "Ready convert image",
        "Setting image mode(m_tiff)",
        "GDI+ - Into SaveAdd(EncoderValueFrameDimensionPage)",
        "GDI+ - Into SaveAdd(EncoderValueFrameDimensionPage) OK.",
        "Convert image finish",
    });
    std::vector<std::string> lines = bench.logLines();
    ASSERT_FALSE(lines.empty());
    lines.pop_back(); // end of jobs
    EXPECT_EQ(lines, expected);
}

// Without the maker's libraries a grey JPEG page is encoded by the codec services under the
// same name, and PDF pages leave no file at all, intermediates included.
TEST(FormatConversionFaults, MissingMakerLibraries) {
    TempFolder emptyProgramFolder;
    ConversionBench bench(emptyProgramFolder.path());
    const ImageFrame grey = greyPage(120, 80);
    std::vector<PageJob> pages;
    pages.push_back(uncompressedPage(grey, kDpi, OutputFormat::JPEG, bench.file("scan_00001.jpg")));
    pages.push_back(uncompressedPage(grey, kDpi, OutputFormat::PDF, bench.file("scan_00002.pdf")));
    pages.push_back(uncompressedPage(textPage(120, 80), kDpi, OutputFormat::MPDF,
                                     bench.file("scan1_00001.pdf"), bench.file("scan_00003.pdf")));
    bench.convertInOneRun(std::move(pages));
    EXPECT_EQ(bench.outputFiles(), std::set<std::string>{"scan_00001.jpg"});
    const ImageFrame written = decodedFile(bench.file("scan_00001.jpg"));
    EXPECT_EQ(written.format(), PixelFormat::Grey8);
    EXPECT_EQ(written.xDpi, kDpi);
    EXPECT_GT(psnr(written, grey), 25.0);
}

// A disk that fills up: a page whose input file cannot be written whole is dropped without a
// partial file, the pages around it are written, and the earlier page's file stays intact. Run
// in a child process whose file-size limit stands for the full disk.
TEST(FormatConversionFaults, FullDiskDropsThePageAndKeepsTheOthers) {
    ConversionBench bench;
    const ImageFrame small = greyPage(64, 48);
    const ImageFrame large = greyPage(900, 700); // 630 000 bytes, over the limit
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN); // writes past the limit fail with EFBIG instead
        const rlimit limit{200000, 200000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<PageJob> pages;
        pages.push_back(uncompressedPage(small, kDpi, OutputFormat::TIFF, bench.file("a.tif")));
        pages.push_back(uncompressedPage(large, kDpi, OutputFormat::TIFF, bench.file("b.tif")));
        pages.push_back(uncompressedPage(small, kDpi, OutputFormat::TIFF, bench.file("c.tif")));
        bench.convertInOneRun(std::move(pages));
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(bench.outputFiles(), (std::set<std::string>{"a.tif", "c.tif"}));
    EXPECT_TRUE(samePixels(decodedFile(bench.file("a.tif")), small));
    EXPECT_TRUE(samePixels(decodedFile(bench.file("c.tif")), small));
}

} // namespace
} // namespace quillet::test
