#include "pipeline/FormatConversion.h"
#include "pipeline/FormatConversionSupport.h"
#include "pipeline/MakerJpegEncoder.h"
#include "pipeline/codecs/Image.h"

#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillet::test {
namespace {

constexpr std::int32_t kWidth = 240;
constexpr std::int32_t kHeight = 180;
constexpr std::int32_t kDpi = 200;

struct FormatCase {
    std::string name;
    OutputFormat format;
    PixelFormat pixels;
    // The conversion-log lines of the first page and of each later one, between "Ready convert
    // image" and "Convert image finish"; "*" stands for any number.
    std::vector<std::string> firstPageLines;
    std::vector<std::string> laterPageLines;

    friend void PrintTo(const FormatCase& c, std::ostream* os) {
        test::printRow(os, c.name, "format", c.format, "pixels", c.pixels, "firstPageLines",
                       c.firstPageLines, "laterPageLines", c.laterPageLines);
    }
};

const std::vector<std::string> kBmp{"Setting image mode(bmp)"};
const std::vector<std::string> kTif{"Setting image mode(tif)"};
const std::vector<std::string> kJpg{"Setting image mode(jpg)", "Jpeg encode Time: *"};
const std::vector<std::string> kGif{"Setting image mode(gif)"};
const std::vector<std::string> kPdf{"Setting image mode(pdf)"};
const std::vector<std::string> kMpdf{"Setting image mode(m_pdf)"};
const std::vector<std::string> kMtiffFirst{"Setting image mode(m_tiff)",
                                           "GDI+ - Into SaveAdd(EncoderValueMultiFrame)",
                                           "GDI+ - Into SaveAdd(EncoderValueMultiFrame) OK."};
const std::vector<std::string> kMtiffLater{
    "Setting image mode(m_tiff)", "GDI+ - Into SaveAdd(EncoderValueFrameDimensionPage)",
    "GDI+ - Into SaveAdd(EncoderValueFrameDimensionPage) OK."};

std::vector<FormatCase> formatCases() {
    std::vector<FormatCase> cases;
    const struct {
        const char* name;
        PixelFormat pixels;
    } depths[] = {{"Bitonal", PixelFormat::Bilevel},
                  {"Grey", PixelFormat::Grey8},
                  {"Colour", PixelFormat::Rgb24}};
    for (const auto& depth : depths) {
        auto add = [&](const char* format, OutputFormat code, std::vector<std::string> first,
                       std::vector<std::string> later) {
            cases.push_back({std::string(format) + depth.name, code, depth.pixels, std::move(first),
                             std::move(later)});
        };
        add("Bmp", OutputFormat::BMP, kBmp, kBmp);
        add("Tiff", OutputFormat::TIFF, kTif, kTif);
        add("Jpeg", OutputFormat::JPEG, kJpg, kJpg);
        add("Gif", OutputFormat::GIF, kGif, kGif);
        add("Pdf", OutputFormat::PDF, kPdf, kPdf);
        add("MultiPageTiff", OutputFormat::MTIFF, kMtiffFirst, kMtiffLater);
        add("MultiPagePdf", OutputFormat::MPDF, kMpdf, kMpdf);
    }
    return cases;
}

bool matches(const std::string& expected, const std::string& line) {
    if (expected.size() >= 1 && expected.back() == '*') {
        const std::string stem = expected.substr(0, expected.size() - 1);
        return line.rfind(stem, 0) == 0 && line.size() > stem.size() &&
               std::regex_match(line.substr(stem.size()), std::regex("[0-9]+"));
    }
    return expected == line;
}

class FormatConversionFormats : public ::testing::TestWithParam<FormatCase> {};

// Three pages of one batch (a different picture each) through one run: the files the format
// makes, checked with outside tools, no other file left behind, and the conversion log.
TEST_P(FormatConversionFormats, WritesTheFormatAndLogsEveryStep) {
    const FormatCase& c = GetParam();
    ConversionBench bench;
    bench.job.outputFormat = c.format;
    const bool multiPage = isMultiPage(c.format);
    const std::string suffix(suffixOf(c.format));
    const std::string document = bench.file("scan_00001." + suffix);

    std::vector<ImageFrame> frames;
    std::vector<PageJob> pages;
    for (int n = 1; n <= 3; ++n) {
        frames.push_back(pageOf(c.pixels, kWidth + 8 * n, kHeight + 4 * n));
        const std::string name =
            multiPage ? "scan1_0000" + std::to_string(n) : "scan_0000" + std::to_string(n);
        pages.push_back(uncompressedPage(frames.back(), kDpi, c.format,
                                         bench.file(name + "." + suffix),
                                         multiPage ? document : std::string(), n));
    }
    bench.job.pageCounter = 3;
    bench.convertInOneRun(std::move(pages));
    if (c.format == OutputFormat::MTIFF) {
        // Until the batch is complete the first page stays in a file of its own.
        EXPECT_TRUE(isRegularFile(document + ".tif.tif"));
        EXPECT_EQ(bench.conversion.CompleteJob(), 1);
    }

    std::set<std::string> expectedFiles;
    if (multiPage) {
        expectedFiles.insert("scan_00001." + suffix);
    } else {
        for (int n = 1; n <= 3; ++n)
            expectedFiles.insert("scan_0000" + std::to_string(n) + "." + suffix);
    }
    EXPECT_EQ(bench.outputFiles(), expectedFiles);

    const bool bitonal = c.pixels == PixelFormat::Bilevel;
    for (int n = 0; n < 3; ++n) {
        const std::string path =
            multiPage ? document : bench.file("scan_0000" + std::to_string(n + 1) + "." + suffix);
        const ImageFrame& original = frames[static_cast<std::size_t>(n)];
        switch (c.format) {
        case OutputFormat::BMP:
        case OutputFormat::TIFF:
        case OutputFormat::MTIFF: {
            if (c.format != OutputFormat::BMP) {
                EXPECT_EQ(tiffCompression(path), bitonal ? "CCITT Group 4" : "LZW");
            }
            const ImageFrame written = decodedFile(path, c.format == OutputFormat::MTIFF ? n : 0);
            EXPECT_TRUE(samePixels(written, original)) << path << " page " << n;
            EXPECT_EQ(written.xDpi, kDpi);
            // ImageMagick reads the file the same way.
            const std::string reference = bench.root.file("reference" + std::to_string(n) + ".pnm");
            writePnm(original, reference);
            const std::string frameOf =
                c.format == OutputFormat::MTIFF ? "[" + std::to_string(n) + "]" : std::string();
            EXPECT_EQ(commandOutput("/usr/bin/compare -metric AE " + quoted(path + frameOf) + " " +
                                    quoted(reference) + " null: 2>&1"),
                      "0");
            break;
        }
        case OutputFormat::GIF: {
            const ImageFrame written = decodedFile(path);
            if (c.pixels == PixelFormat::Rgb24) {
                EXPECT_GT(psnr(written, original), 20.0); // 256 colours at most
            } else {
                EXPECT_TRUE(samePixels(written, original)) << path;
            }
            break;
        }
        case OutputFormat::JPEG: {
            const ImageFrame written = decodedFile(path);
            EXPECT_EQ(written.width(), original.width());
            EXPECT_EQ(written.height(), original.height());
            EXPECT_EQ(written.xDpi, kDpi);
            EXPECT_GT(psnr(written, original), bitonal ? 12.0 : 25.0);
            break;
        }
        case OutputFormat::PDF:
        case OutputFormat::MPDF: {
            const std::string check = qpdfCheck(path);
            EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos)
                << check;
            EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
            EXPECT_NE(check.find("exit 0"), std::string::npos) << check;
            const std::vector<PdfImage> images = pdfImages(path);
            const std::size_t expected = c.format == OutputFormat::MPDF ? 3 : 1;
            ASSERT_EQ(images.size(), expected) << path;
            const PdfImage& image = images[c.format == OutputFormat::MPDF ? n : 0];
            EXPECT_EQ(image.page, c.format == OutputFormat::MPDF ? n + 1 : 1);
            EXPECT_EQ(image.encoding, bitonal ? "ccitt" : "jpeg");
            EXPECT_EQ(image.width, original.width());
            EXPECT_EQ(image.height, original.height());
            EXPECT_EQ(image.xPpi, kDpi);
            EXPECT_EQ(image.yPpi, kDpi);
            break;
        }
        }
    }
    if (c.format == OutputFormat::MTIFF) {
        EXPECT_EQ(tiffPageCount(document), 3);
    }

    std::vector<std::string> expected{"Into t_ip()"};
    for (int n = 0; n < 3; ++n) {
        expected.push_back("Ready convert image");
        for (const std::string& line : n == 0 ? c.firstPageLines : c.laterPageLines)
            expected.push_back(line);
        expected.push_back("Convert image finish");
    }
    expected.push_back("Leave t_ip()");
    if (c.format == OutputFormat::MTIFF)
        expected.push_back("=========== end of jobs ===========");
    const std::vector<std::string> lines = bench.logLines();
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(matches(expected[i], lines[i])) << expected[i] << " / " << lines[i];
}

INSTANTIATE_TEST_SUITE_P(EveryFormatAndDepth, FormatConversionFormats,
                         ::testing::ValuesIn(formatCases()),
                         [](const auto& row) { return row.param.name; });

// The driver's options make every TIFF page uncompressed, whatever its depth.
TEST(FormatConversionTiffOptions, DriverOptionsForceUncompressedTiff) {
    const struct {
        const char* name;
        const char* settings;
        const char* expected;
    } rows[] = {
        {"mode 1", "[TWAIN]\nVMQT_TIFF_MODE=1\n", "None"},
        {"scanner listed", "[TWAIN]\nVMQT_TIFF_FILTER_SCANNER=k100, vm-3000\n", "None"},
        {"mode 2", "[TWAIN]\nVMQT_TIFF_MODE=2\n", "CCITT Group 4"},
        {"another scanner", "[TWAIN]\nVMQT_TIFF_FILTER_SCANNER=vm-30000\n", "CCITT Group 4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ConversionBench bench;
        const std::string settings = bench.environment.configDirList().front() + "/Pexorind";
        createFolders(settings);
        std::FILE* out = std::fopen((settings + "/TWAIN.ini").c_str(), "w");
        std::fputs(row.settings, out);
        std::fclose(out);
        const ImageFrame frame = textPage(kWidth, kHeight);
        std::vector<PageJob> pages;
        pages.push_back(
            uncompressedPage(frame, kDpi, OutputFormat::TIFF, bench.file("scan_00001.tif")));
        bench.convertInOneRun(std::move(pages));
        EXPECT_EQ(tiffCompression(bench.file("scan_00001.tif")), row.expected);
        EXPECT_TRUE(samePixels(decodedFile(bench.file("scan_00001.tif")), frame));
    }
}

// A page that arrives compressed for a single-page format is written as it came, under its
// own name, without the codecs; a code other than Group 4 or JPEG writes nothing.
TEST(FormatConversionCompressedPages, SinglePageFormatsWriteTheReceivedBytes) {
    ConversionBench bench;
    const ImageFrame bitonal = textPage(kWidth, kHeight);
    const std::string strip = group4Strip(bitonal, bench.root.file("g4.tif"));
    Image grey = Image::fromFrame(greyPage(kWidth, kHeight));
    ASSERT_EQ(grey.save(bench.root.file("grey.jpg"), *findImageEncoder("image/jpeg")),
              ImageStatus::Ok);
    const std::string jpeg = readFile(bench.root.file("grey.jpg"));

    std::vector<PageJob> pages;
    pages.push_back(compressedPage(6, 8, kWidth, kHeight, kDpi, jpeg, OutputFormat::BMP,
                                   bench.file("scan_00001.jpg")));
    pages.push_back(compressedPage(5, 1, kWidth, kHeight, kDpi, strip, OutputFormat::TIFF,
                                   bench.file("scan_00002.tif")));
    pages.push_back(compressedPage(5, 1, kWidth, kHeight, kDpi, strip, OutputFormat::PDF,
                                   bench.file("scan_00003.tif")));
    pages.push_back(compressedPage(3, 8, kWidth, kHeight, kDpi, jpeg, OutputFormat::GIF,
                                   bench.file("scan_00004.gif")));
    // A format code without a step: nothing written, no input file left.
    pages.push_back(uncompressedPage(greyPage(kWidth, kHeight), kDpi, static_cast<OutputFormat>(9),
                                     bench.file("scan_00005.xyz"), bench.file("doc_00005.xyz")));
    // No name to write to.
    pages.push_back(uncompressedPage(greyPage(kWidth, kHeight), kDpi, OutputFormat::MTIFF,
                                     bench.file("scan_00006.tif"), {}));
    bench.convertInOneRun(std::move(pages));

    EXPECT_EQ(readFile(bench.file("scan_00001.jpg")), jpeg);
    for (const char* name : {"scan_00002.tif", "scan_00003.tif"}) {
        const std::string written = readFile(bench.file(name));
        ASSERT_EQ(written.size(), kPageHeaderSize + strip.size()) << name;
        EXPECT_EQ(written.substr(kPageHeaderSize), strip);
        EXPECT_EQ(tiffCompression(bench.file(name)), "CCITT Group 4");
        EXPECT_TRUE(samePixels(decodedFile(bench.file(name)), bitonal));
    }
    EXPECT_EQ(bench.outputFiles(),
              (std::set<std::string>{"scan_00001.jpg", "scan_00002.tif", "scan_00003.tif"}));
    // The page of an unknown compression and the page without a name are reported as lost.
    const std::vector<std::string> onePage{"Ready convert image", "Convert image finish"};
    std::vector<std::string> expected{"Into t_ip()"};
    for (int n = 1; n <= 6; ++n) {
        expected.push_back(onePage[0]);
        if (n == 4)
            expected.push_back("Page 1 was not saved: the file " + bench.file("scan_00004.gif") +
                               " could not be written");
        if (n == 6)
            expected.push_back("Page 1 was not saved: the page has no file name");
        expected.push_back(onePage[1]);
    }
    expected.push_back("Leave t_ip()");
    EXPECT_EQ(bench.logLines(), expected);
    EXPECT_EQ(bench.job.lostPages.size(), 2u);
}

// Compressed pages of a multi-page batch: the received bytes become the intermediate of the
// PDF page as they are, and the pages of a multi-page TIFF.
TEST(FormatConversionCompressedPages, MultiPageFormatsTakeTheReceivedBytes) {
    ConversionBench bench;
    const ImageFrame bitonal = textPage(kWidth, kHeight);
    const std::string strip = group4Strip(bitonal, bench.root.file("g4.tif"));
    const ImageFrame greyFrame = greyPage(kWidth, kHeight);
    Image grey = Image::fromFrame(greyPage(kWidth, kHeight));
    grey.frame().xDpi = grey.frame().yDpi = kDpi;
    ASSERT_EQ(grey.save(bench.root.file("grey.jpg"), *findImageEncoder("image/jpeg")),
              ImageStatus::Ok);
    const std::string jpeg = readFile(bench.root.file("grey.jpg"));

    for (OutputFormat format : {OutputFormat::MPDF, OutputFormat::MTIFF}) {
        const std::string document =
            bench.file(format == OutputFormat::MPDF ? "scan_00001.pdf" : "scan_00002.tif");
        std::vector<PageJob> pages;
        pages.push_back(compressedPage(5, 1, kWidth, kHeight, kDpi, strip, format, bench.file("p1"),
                                       document, 1));
        pages.push_back(compressedPage(6, 8, kWidth, kHeight, kDpi, jpeg, format, bench.file("p2"),
                                       document, 2));
        bench.job.outputFormat = format;
        bench.job.pageCounter = 2;
        bench.convertInOneRun(std::move(pages));
        if (format == OutputFormat::MTIFF) {
            bench.conversion.CompleteJob();
            EXPECT_EQ(tiffPageCount(document), 2);
            EXPECT_TRUE(samePixels(decodedFile(document, 0), bitonal));
            EXPECT_GT(psnr(decodedFile(document, 1), greyFrame), 25.0);
        } else {
            const std::string check = qpdfCheck(document);
            EXPECT_NE(check.find("exit 0"), std::string::npos) << check;
            EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
            const std::vector<PdfImage> images = pdfImages(document);
            ASSERT_EQ(images.size(), 2u);
            EXPECT_EQ(images[0].encoding, "ccitt");
            EXPECT_EQ(images[1].encoding, "jpeg");
            EXPECT_EQ(images[1].xPpi, kDpi);
            // Both went in as they came: their bytes are the PDF's image streams.
            const std::string pdf = readFile(document);
            EXPECT_NE(pdf.find(jpeg), std::string::npos);
            EXPECT_NE(pdf.find(strip), std::string::npos);
        }
    }
    EXPECT_EQ(bench.outputFiles(), (std::set<std::string>{"scan_00001.pdf", "scan_00002.tif"}));
}

// A page in the mapped temporary file is read from "~tmp.tif", which the format step deletes;
// its buffer, a view of the mapping, is only forgotten.
TEST(FormatConversionMappedPage, ReadsTheTemporaryFile) {
    ConversionBench bench;
    const ImageFrame frame = greyPage(kWidth, kHeight);
    PageJob memoryPage =
        uncompressedPage(frame, 600, OutputFormat::TIFF, bench.file("scan_00001.tif"));
    const std::string tmp = bench.file("~tmp.tif");
    {
        std::FILE* out = std::fopen(tmp.c_str(), "wb");
        std::fwrite(memoryPage.imageData.data(), 1, memoryPage.imageData.size(), out);
        std::fclose(out);
    }
    std::vector<std::uint8_t> mapping(memoryPage.imageData.data(),
                                      memoryPage.imageData.data() + memoryPage.imageData.size());
    PageJob page = std::move(memoryPage);
    page.imageData.viewOf(mapping.data(), mapping.size());

    bench.job.pageInMappedFile = 1;
    ConversionWorker worker(bench.job, bench.conversion);
    ASSERT_TRUE(worker.queuePage(std::move(page)));
    EXPECT_EQ(bench.job.workerBusy, 0); // converted before queuePage returned
    EXPECT_EQ(bench.outputFiles(), std::set<std::string>{"scan_00001.tif"});
    EXPECT_EQ(tiffCompression(bench.file("scan_00001.tif")), "LZW");
    EXPECT_TRUE(samePixels(decodedFile(bench.file("scan_00001.tif")), frame));
}

// Grey JPEG pages and the JPEG intermediates of grey PDF pages are the maker's encoder's work,
// whether the page is in memory or, above 499 dpi, in the mapped "~tmp.tif" (which the
// encoder maps again, and which goes afterwards). The maker's bytes are those of the library
// called directly on the same page; the codec services make other bytes of it.
TEST(FormatConversionMappedPage, GreyPagesGoThroughTheMakersEncoder) {
    const ImageFrame frame = greyPage(kWidth, kHeight);
    TempFolder scratch;
    std::string maker;
    {
        ScanJobState direct;
        direct.pageQueue.push_back(uncompressedPage(frame, 600, OutputFormat::JPEG, ""));
        ASSERT_EQ(EncodeGreyJpeg(direct, scratch.file("maker.jpg"), QUILLET_TEST_PROGRAM_FOLDER),
                  1);
        maker = readFile(scratch.file("maker.jpg"));
    }
    // What the conversion makes of the page in memory, with and without the library.
    const auto encodedInMemory = [&](const std::string& programFolder) {
        ConversionBench bench(programFolder);
        std::vector<PageJob> pages;
        pages.push_back(
            uncompressedPage(frame, 600, OutputFormat::JPEG, bench.file("scan_00001.jpg")));
        bench.convertInOneRun(std::move(pages));
        return readFile(bench.file("scan_00001.jpg"));
    };
    EXPECT_EQ(encodedInMemory(QUILLET_TEST_PROGRAM_FOLDER), maker);
    ASSERT_NE(encodedInMemory(scratch.makeFolder("no-libraries")), maker);

    for (const OutputFormat format : {OutputFormat::JPEG, OutputFormat::PDF}) {
        SCOPED_TRACE(static_cast<int>(format));
        ConversionBench bench;
        createFolders(bench.environment.runtimeDir); // where the mapping's lock file goes
        const std::string target =
            bench.file(format == OutputFormat::JPEG ? "scan_00001.jpg" : "scan_00001.pdf");
        PageJob memoryPage = uncompressedPage(frame, 600, format, target);
        const std::string tmp = bench.file("~tmp.tif");
        {
            std::FILE* out = std::fopen(tmp.c_str(), "wb");
            std::fwrite(memoryPage.imageData.data(), 1, memoryPage.imageData.size(), out);
            std::fclose(out);
        }
        // As the transfer loop hands it over: the mapping closed, no buffer left.
        PageJob page = std::move(memoryPage);
        page.imageData.release();
        bench.job.pageInMappedFile = 1;
        ConversionWorker worker(bench.job, bench.conversion);
        ASSERT_TRUE(worker.queuePage(std::move(page)));
        EXPECT_EQ(bench.outputFiles(), std::set<std::string>{target.substr(target.rfind('/') + 1)});
        if (format == OutputFormat::JPEG) {
            EXPECT_EQ(readFile(target), maker);
        } else {
            // The page's image in the PDF is the maker's JPEG stream as it came.
            const std::string pdf = readFile(target);
            EXPECT_NE(pdf.find(maker), std::string::npos);
            EXPECT_NE(qpdfCheck(target).find("exit 0"), std::string::npos);
        }
    }
}

// Once the maker's encoder has read a mapped page and removed "~tmp.tif", another run writing
// into the folder may make its own page there before this page is in its document. That file is
// the other run's and stays. Here the other run comes while this page waits for the lock of its
// document, which the test holds.
TEST(FormatConversionMappedPage, AnotherRunsPageInTheTemporaryFileStays) {
    ConversionBench bench;
    createFolders(bench.environment.runtimeDir); // where the mapping's lock file goes
    bench.job.outputFormat = OutputFormat::MPDF;
    const std::string document = bench.file("scan_00001.pdf");
    const ImageFrame frame = greyPage(kWidth, kHeight);
    ConversionWorker worker(bench.job, bench.conversion);
    ASSERT_TRUE(worker.queuePage(uncompressedPage(frame, 600, OutputFormat::MPDF,
                                                  bench.file("scan1_00001.pdf"), document, 1)));
    worker.waitForPreviousWorker();
    const auto pagesOf = [](const std::string& path) {
        return commandOutput("qpdf --show-npages " + quoted(path) + " 2>&1");
    };
    ASSERT_EQ(pagesOf(document), "1\n");

    PageJob page = uncompressedPage(frame, 600, OutputFormat::MPDF, bench.file("scan1_00002.pdf"),
                                    document, 2);
    const std::string tmp = bench.file("~tmp.tif");
    {
        std::FILE* out = std::fopen(tmp.c_str(), "wb");
        std::fwrite(page.imageData.data(), 1, page.imageData.size(), out);
        std::fclose(out);
    }
    page.imageData.release(); // as the transfer loop hands a mapped page over
    bench.job.pageInMappedFile = 1;

    const int held = ::open(document.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::thread converting([&] { EXPECT_TRUE(worker.queuePage(std::move(page))); });
    bool removed = false;
    for (int wait = 0; wait < 2000 && !removed; ++wait) {
        removed = !std::filesystem::exists(tmp);
        if (!removed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const std::string otherPage = "the page of another run";
    if (removed) {
        EXPECT_EQ(bench.job.workerBusy, 1); // the page is still on its way into the document
        std::FILE* out = std::fopen(tmp.c_str(), "wb");
        std::fwrite(otherPage.data(), 1, otherPage.size(), out);
        std::fclose(out);
    }
    ::close(held);
    converting.join();
    ASSERT_TRUE(removed) << "the encoder did not remove the page's file";
    EXPECT_EQ(readFile(tmp), otherPage);
    EXPECT_EQ(pagesOf(document), "2\n");
    EXPECT_TRUE(bench.job.lostPages.empty());
}

// Pages queued while runs start and end, as the transfer loop queues them (back-pressure
// included): the document under construction is carried from one run to the next, every page
// lands in it once and in scan order, and the maker's encoder reads the page being converted.
TEST(FormatConversionRuns, DocumentsGrowAcrossRuns) {
    for (OutputFormat format : {OutputFormat::MTIFF, OutputFormat::MPDF}) {
        SCOPED_TRACE(static_cast<int>(format));
        ConversionBench bench;
        bench.job.outputFormat = format;
        const std::string document = bench.file("scan_00001." + std::string(suffixOf(format)));
        constexpr int kPages = 12;
        std::vector<ImageFrame> frames;
        {
            ConversionWorker worker(bench.job, bench.conversion);
            for (int n = 1; n <= kPages; ++n) {
                frames.push_back(greyPage(64 + 4 * n, 48));
                worker.waitForQueueRoom();
                EXPECT_TRUE(worker.queuePage(uncompressedPage(frames.back(), kDpi, format,
                                                              bench.file("p.tif"), document, n)));
                bench.job.pageCounter = n;
                if (n % 4 == 0) {
                    worker.waitForPreviousWorker(); // the run ends; the next page starts one
                }
            }
            worker.waitForPreviousWorker();
        }
        if (format == OutputFormat::MTIFF) {
            bench.conversion.CompleteJob();
            ASSERT_EQ(tiffPageCount(document), kPages);
            for (int n = 0; n < kPages; ++n) {
                EXPECT_TRUE(
                    samePixels(decodedFile(document, n), frames[static_cast<std::size_t>(n)]))
                    << "page " << n;
            }
        } else {
            const std::vector<PdfImage> images = pdfImages(document);
            ASSERT_EQ(images.size(), static_cast<std::size_t>(kPages));
            for (int n = 0; n < kPages; ++n) {
                EXPECT_EQ(images[static_cast<std::size_t>(n)].page, n + 1);
                EXPECT_EQ(images[static_cast<std::size_t>(n)].width, 64 + 4 * (n + 1));
                EXPECT_EQ(images[static_cast<std::size_t>(n)].encoding, "jpeg");
            }
            EXPECT_NE(qpdfCheck(document).find("exit 0"), std::string::npos);
        }
        EXPECT_EQ(bench.outputFiles(),
                  std::set<std::string>{"scan_00001." + std::string(suffixOf(format))});
        const std::vector<std::string> lines = bench.logLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Convert image finish"), kPages);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Into t_ip()"),
                  std::count(lines.begin(), lines.end(), "Leave t_ip()"));
    }
}

// With the switch off no line is written and no output check is made.
TEST(FormatConversionLog, SwitchOffWritesNothing) {
    ConversionBench bench;
    bench.log.diagLogEnabled = 0;
    std::vector<PageJob> pages;
    pages.push_back(uncompressedPage(greyPage(kWidth, kHeight), kDpi, OutputFormat::JPEG,
                                     bench.file("scan_00001.jpg")));
    bench.convertInOneRun(std::move(pages));
    EXPECT_TRUE(isRegularFile(bench.file("scan_00001.jpg")));
    EXPECT_FALSE(fileExists(bench.environment.home + "/vmqt_ip.log"));
    EXPECT_EQ(bench.conversion.CompleteJob(), 1);
    EXPECT_FALSE(fileExists(bench.environment.home + "/vmqt_scan.log"));
}

} // namespace
} // namespace quillet::test
