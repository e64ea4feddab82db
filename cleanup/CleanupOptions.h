#pragma once

namespace quillet {

// What the scan job does to pages between their transfer and their conversion. Everything is
// off by default, and with everything off every page is converted exactly as it came.
struct CleanupOptions {
    bool skipBlank = false;  // blank pages are left out (never recorded, queued or named)
    bool deskew = false;     // a page scanned askew is turned back by its skew angle
    bool autoRotate = false; // a page fed upside down or sideways is turned upright

    bool changesPages() const { return deskew || autoRotate; }
};

} // namespace quillet
