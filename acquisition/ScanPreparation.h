#pragma once

#include "records/ScanJobState.h"

#include <string>

namespace quillet {

struct ScanJobState;

// What the main window holds when a scan starts: its Save toggle, the text shown by the format
// list and the text of the output-path field.
struct WindowSettings {
    bool notSaving = false;
    std::string formatText;
    std::string pathText;
};

// Copies the window's state into the job before a scan:
//  1. saveToFile = 1 unless saving is off;
//  2. outputFormat from the format text ("BMP", "TIFF", "JPEG", "GIF", "PDF", "MTIFF", "MPDF");
//     any other text leaves it as it was;
//  3. twainHiddenMode = 0 when saving is off;
//  4. the path text split at its last '/' into outputFolder and filePrefix (no '/': an empty
//     folder and the whole text as prefix);
//  5. an empty folder gives the default folder and prefix "Image", and the path text shows
//     them at once;
//  6. an empty prefix becomes "null".
// Never fails.
void applyWindowSettings(WindowSettings& window, ScanJobState& job, const std::string& home);

// Whether a file can be created in `folder`: a file of a fresh name of its own is created and
// removed again, so no file of the user's is touched. When it cannot, `whyNot` (if given)
// receives the system's words for the failure ("Permission denied").
bool canCreateFileIn(const std::string& folder, std::string* whyNot = nullptr);

// Checks that a file can be created in the output folder; when not, the job falls back to the
// default folder and prefix "Image", the path text shows them, and the default folder is
// created (with its missing ancestors) so that the scan has somewhere to write. Answers whether
// the folder chosen was writable (false: the job now holds the fallback, and `whyNot`, if
// given, says why the chosen folder could not be used).
bool probeOutputFolder(WindowSettings& window, ScanJobState& job, const std::string& home,
                       std::string* whyNot = nullptr);

// Creates `path` and its missing ancestors. Failures are not reported (the probe above then
// falls back); always true.
bool createFolderPath(const std::string& path);

} // namespace quillet
