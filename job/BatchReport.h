#pragma once

#include "job/ScanJob.h"

#include <string>
#include <vector>

namespace quillet {

// "Page 5 was not saved: the source cancelled the page": what the window says of a page that
// did not become a file, with the reason the job gave.
std::string pageNotSavedText(int pageNumber, const std::string& reason);

// The end of a batch in a few words: "12 pages saved, 1 not saved" (", 2 blank left out" when
// the blank-page test left pages out); "3 pages shown" for the
// previews of a batch without saving; "0 pages saved" when nothing came.
std::string batchSummaryText(const BatchSummary& summary);

// The output folder `chosen` could not take a file for `reason` (the system's words), so the
// pages go to `fallback`: "Pages go to /home/u/My Scan: /srv/scans cannot be written
// (Permission denied)".
std::string folderFallbackText(const std::string& chosen, const std::string& reason,
                               const std::string& fallback);

// What a window keeps telling of one batch after its page-by-page messages have gone: where
// the pages went when the output folder could not be used, every page not saved with its
// reason, and once the batch is over its summary in front of them. It lasts until the next
// scan begins a new one.
class BatchReport {
public:
    // A new scan: nothing to tell yet.
    void begin();
    void folderFellBack(const std::string& note);
    void pageNotSaved(int pageNumber, const std::string& reason);
    void ended(const BatchSummary& summary);

    // The report as one short line, empty while there is nothing to tell: the summary (or
    // "Not saved" before the end) with the pages lost and their reasons, then the fallback:
    // "3 pages saved, 1 not saved \u2014 page 2: the source cancelled the page".
    std::string line() const;
    // The report in whole sentences, one a line: the summary, the fallback, then a
    // pageNotSavedText for each page lost.
    std::string details() const;

private:
    struct Loss {
        int pageNumber;
        std::string reason;
    };

    std::string summary_;      // empty until the batch has ended
    std::string fallback_;     // where the pages went instead of the chosen folder, or empty
    std::vector<Loss> losses_; // in the order they were told
};

} // namespace quillet
