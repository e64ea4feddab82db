/*
 * Checks the starting values of a scan job, how it owns its worker thread and queued pages, and
 * the properties of the output formats. Page memory has one owner at a time: it is allocated in a
 * PageJob, then moved with it into the job's queue without copying the bytes. The tests are
 * independent of each other and start no scan.
 */
#include "records/ScanJobState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

namespace quillet {
namespace {

TEST(ScanJobState, StartsEmpty) {
    ScanJobState job;
    EXPECT_TRUE(job.outputFolder.empty() && job.filePrefix.empty() && job.appTitle.empty());
    EXPECT_EQ(job.outputFormat, OutputFormat::BMP);
    // Adding the flags and counters lets one comparison cover them all.
    EXPECT_EQ(job.saveToFile + job.thumbnailView + job.twainHiddenMode + job.viewActualSize +
                  job.osFamily + job.driverType + job.oemEdition + job.pdfReaderFound +
                  job.scanRequested + job.compressionActive + job.transferActive + job.pageCounter +
                  job.documentCounter + job.workerBusy + job.pageInMappedFile + job.unlistedRecords,
              0);
    EXPECT_FALSE(job.workerThread.joinable() || job.endedWorker.joinable());
    EXPECT_TRUE(job.pageQueue.empty() && job.pageRecords.empty());
}

TEST(ScanJobState, DestructionJoinsTheThreadOfAnEndedWorker) {
    auto job = std::make_unique<ScanJobState>();
    // A std::thread stays joinable after its function has returned, until join or detach is
    // called, so even this empty worker has to be joined.
    job->endedWorker = std::thread([] {});
    job.reset(); // a joinable thread left behind would end the process here
}

TEST(PageBuffer, IsZeroFilledAndHasOneOwner) {
    PageJob page;
    ASSERT_TRUE(page.imageData.allocate(4096));
    ASSERT_EQ(page.imageData.size(), 4096u);
    EXPECT_TRUE(std::all_of(page.imageData.data(), page.imageData.data() + 4096,
                            [](std::uint8_t b) { return b == 0; }));
    page.imageData.data()[0] = 0x49;
    // Kept from before the move: finding the same address in the queue afterwards proves that the
    // block changed hands and was not copied.
    const std::uint8_t* bytes = page.imageData.data();

    ScanJobState job;
    job.pageQueue.push_back(std::move(page));
    EXPECT_TRUE(page.imageData.empty()); // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(job.pageQueue.front().imageData.data(), bytes);
    EXPECT_EQ(job.pageQueue.front().imageData.data()[0], 0x49);
}

TEST(PageBuffer, ImpossibleSizeFailsAndLeavesItEmpty) {
    PageBuffer buffer;
    // A successful allocation first, so that the failure has an old block to drop: afterwards the
    // buffer is empty and no longer holds the 16 bytes.
    ASSERT_TRUE(buffer.allocate(16));
    EXPECT_FALSE(buffer.allocate(std::numeric_limits<std::size_t>::max() / 2));
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.data(), nullptr);
}

// TIFF and MTIFF share a suffix, as do PDF and MPDF, so the suffix alone can't tell whether a file
// holds several pages.
TEST(OutputFormat, SuffixesAndPageKinds) {
    const struct {
        OutputFormat format;
        const char* suffix;
        bool multiPage;
    } cases[] = {
        {OutputFormat::BMP, "bmp", false},  {OutputFormat::TIFF, "tif", false},
        {OutputFormat::JPEG, "jpg", false}, {OutputFormat::GIF, "gif", false},
        {OutputFormat::PDF, "pdf", false},  {OutputFormat::MTIFF, "tif", true},
        {OutputFormat::MPDF, "pdf", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(suffixOf(c.format), c.suffix);
        EXPECT_EQ(isMultiPage(c.format), c.multiPage);
    }
}

} // namespace
} // namespace quillet
