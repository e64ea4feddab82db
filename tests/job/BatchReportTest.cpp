/*
 * Pins the exact wording in which a batch is reported. The summary sentence is checked from its
 * counts alone; then one report is taken through a whole batch and into the next, its text
 * compared before, during and after.
 */
#include "job/BatchReport.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(BatchSummaryText, CountsWhatTheBatchCameTo) {
    struct Case {
        int written;
        int previews;
        int notSaved;
        const char* text;
        // Last and defaulted, so that only a row about left-out pages has to give it.
        int leftOut = 0;
    };
    // A count of 0 drops its part of the sentence, except the first: {0, 0, 0} still reads "0
    // pages saved". Rows with previews say "shown" instead, so {0, 1, 1} gives "1 page shown, 1
    // not saved".
    const Case cases[] = {
        {12, 0, 1, "12 pages saved, 1 not saved"},
        {1, 0, 0, "1 page saved"},
        {0, 0, 0, "0 pages saved"},
        {0, 0, 2, "0 pages saved, 2 not saved"},
        {0, 3, 0, "3 pages shown"}, // saving off: previews only
        {0, 1, 1, "1 page shown, 1 not saved"},
        {3, 0, 0, "3 pages saved, 1 blank left out", 1}, // --skip-blank: no page lost
    };
    for (const Case& c : cases) {
        BatchSummary summary;
        summary.pagesWritten = c.written;
        summary.previews = c.previews;
        summary.pagesNotSaved = c.notSaved;
        summary.pagesLeftOut = c.leftOut;
        EXPECT_EQ(batchSummaryText(summary), c.text);
    }
}

// The report keeps every note of the batch, the summary goes in front of them once the batch
// is over, and a new scan starts with nothing.
TEST(BatchReport, KeepsTheBatchsNotesUntilTheNextScan) {
    BatchReport report;
    EXPECT_EQ(report.line(), "");
    report.begin();
    // Told before the lost pages, yet expected last in line() and ahead of them in details(): the
    // order of the calls is not the order of the text.
    report.folderFellBack(
        folderFallbackText("/srv/scans", "Read-only file system", "/home/u/My Scan"));
    report.pageNotSaved(2, "the source cancelled the page");
    report.pageNotSaved(5, "Not enough disk space");
    // Without a summary yet, the line opens with "Not saved" where the counts will stand.
    EXPECT_EQ(report.line(), "Not saved \u2014 page 2: the source cancelled the page; page 5: "
                             "Not enough disk space; Pages go to /home/u/My Scan: /srv/scans "
                             "cannot be written (Read-only file system)");
    BatchSummary summary;
    summary.pagesWritten = 3;
    summary.pagesNotSaved = 2;
    report.ended(summary);
    EXPECT_EQ(report.line(), "3 pages saved, 2 not saved \u2014 page 2: the source cancelled the "
                             "page; page 5: Not enough disk space; Pages go to /home/u/My Scan: "
                             "/srv/scans cannot be written (Read-only file system)");
    EXPECT_EQ(report.details(),
              "3 pages saved, 2 not saved\n"
              "Pages go to /home/u/My Scan: /srv/scans cannot be written (Read-only file system)\n"
              "Page 2 was not saved: the source cancelled the page\n"
              "Page 5 was not saved: Not enough disk space");
    // The report holds both notes and a summary here, so the empty texts below show that begin
    // drops the two together.
    report.begin();
    EXPECT_EQ(report.line(), "");
    EXPECT_EQ(report.details(), "");
}

} // namespace
} // namespace quillet
