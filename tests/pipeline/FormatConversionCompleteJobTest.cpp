#include "pipeline/FormatConversion.h"
#include "pipeline/FormatConversionSupport.h"
#include "pipeline/codecs/Image.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillet::test {
namespace {

constexpr std::int32_t kDpi = 300;
const std::string kEndOfJobs = "=========== end of jobs ===========";

// Converts one MTIFF batch of `frames` into document `n` and completes it.
void scanBatch(ConversionBench& bench, int n, std::vector<PageJob> pages) {
    bench.job.outputFormat = OutputFormat::MTIFF;
    bench.job.pageCounter = static_cast<std::int32_t>(pages.size());
    bench.convertInOneRun(std::move(pages));
    EXPECT_EQ(bench.conversion.CompleteJob(), 1) << "batch " << n;
    bench.job.pageCounter = 0;
}

std::string documentName(int n) {
    return "scan_0000" + std::to_string(n) + ".tif";
}

PageJob mtiffPage(ConversionBench& bench, const ImageFrame& frame, int document, int page) {
    return uncompressedPage(
        frame, kDpi, OutputFormat::MTIFF,
        bench.file("scan" + std::to_string(document) + "_0000" + std::to_string(page) + ".tif"),
        bench.file(documentName(document)), page);
}

// A batch of one page ends as an ordinary single-page TIFF under the document's name, Group 4
// for a 1-bit page and LZW otherwise, no longer marked as a page of a multi-page document
// (the re-save from the first page's own file does that); that file is gone.
TEST(FormatConversionCompleteJob, OnePageBatchBecomesASinglePageTiff) {
    const struct {
        const char* name;
        PixelFormat pixels;
        const char* compression;
    } rows[] = {{"bitonal", PixelFormat::Bilevel, "CCITT Group 4"},
                {"grey", PixelFormat::Grey8, "LZW"},
                {"colour", PixelFormat::Rgb24, "LZW"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ConversionBench bench;
        const ImageFrame frame = pageOf(row.pixels, 300, 200);
        std::vector<PageJob> pages;
        pages.push_back(mtiffPage(bench, frame, 1, 1));
        bench.job.outputFormat = OutputFormat::MTIFF;
        bench.job.pageCounter = 1;
        bench.convertInOneRun(std::move(pages));
        const std::string document = bench.file(documentName(1));
        EXPECT_TRUE(isRegularFile(document + ".tif.tif")); // the first page's own file
        EXPECT_EQ(bench.conversion.CompleteJob(), 1);

        EXPECT_EQ(bench.outputFiles(), std::set<std::string>{documentName(1)});
        EXPECT_EQ(tiffPageCount(document), 1);
        EXPECT_EQ(tiffCompression(document), row.compression);
        const std::string info = commandOutput("tiffinfo " + quoted(document) + " 2>&1");
        EXPECT_EQ(info.find("multi-page document"), std::string::npos) << info;
        EXPECT_TRUE(samePixels(decodedFile(document), frame));
        EXPECT_EQ(bench.conversion.multiPageTiff().tiffDocumentImage, nullptr);
        EXPECT_EQ(bench.logLines().back(), kEndOfJobs);
        EXPECT_EQ(bench.logLines(DiagLog::kScanLog), std::vector<std::string>{kEndOfJobs});
    }
}

// Later batches start documents of their own and never touch the earlier ones: not a batch
// without pages, and not a one-page batch whose page was dropped (the document names of the
// earlier batch are still held then).
TEST(FormatConversionCompleteJob, LaterBatchesLeaveEarlierDocumentsAlone) {
    ConversionBench bench;
    std::vector<PageJob> first;
    first.push_back(mtiffPage(bench, textPage(200, 100), 1, 1));
    scanBatch(bench, 1, std::move(first));
    std::vector<PageJob> second;
    for (int page = 1; page <= 3; ++page)
        second.push_back(mtiffPage(bench, greyPage(120 + page, 80), 2, page));
    scanBatch(bench, 2, std::move(second));
    const std::string one = readFile(bench.file(documentName(1)));
    const std::string two = readFile(bench.file(documentName(2)));
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(tiffPageCount(bench.file(documentName(2))), 3);

    // No page transferred: only the end-of-jobs lines.
    scanBatch(bench, 3, {});
    // One page, dropped because its buffer does not hold what it claims.
    std::vector<PageJob> dropped;
    dropped.push_back(mtiffPage(bench, greyPage(100, 100), 4, 1));
    dropped.back().imageByteCount += 1;
    scanBatch(bench, 4, std::move(dropped));

    EXPECT_EQ(readFile(bench.file(documentName(1))), one);
    EXPECT_EQ(readFile(bench.file(documentName(2))), two);
    EXPECT_EQ(bench.outputFiles(), (std::set<std::string>{documentName(1), documentName(2)}));
    EXPECT_EQ(bench.logLines(DiagLog::kScanLog), std::vector<std::string>(4, kEndOfJobs));
    const std::vector<std::string> lines = bench.logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kEndOfJobs), 4);
    // Batch 3 ran no conversion; batch 4 converted nothing of its one page, and said so.
    ASSERT_GE(lines.size(), 8u);
    const std::vector<std::string> tail(lines.end() - 8, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        kEndOfJobs, kEndOfJobs, "Into t_ip()", "Ready convert image",
                        "Page 1 was not saved: the input file " + bench.file(documentName(4)) +
                            ".tif could not be written",
                        "Convert image finish", "Leave t_ip()", kEndOfJobs}));
}

} // namespace
} // namespace quillet::test
