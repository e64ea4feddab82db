#pragma once

namespace quillet {

// What the scan job does to pages between their transfer and their conversion. Everything is
// off by default, and with everything off every page is converted exactly as it came.
struct CleanupOptions {
    bool skipBlank = false;  // blank pages are left out (never recorded, queued or named)
    bool deskew = false;     // a page scanned askew is turned back by its skew angle
    bool autoRotate = false; // a page fed upside down or sideways is turned upright
    // Blank pages are written and numbered like any other page, and their records say they
    // were found blank (PageRecord::blank), so that a list can mark them. With skipBlank on
    // too, blank pages are left out: leaving out wins.
    bool markBlank = false;

    bool changesPages() const { return deskew || autoRotate; }
};

} // namespace quillet
