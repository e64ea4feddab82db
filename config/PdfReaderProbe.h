#pragma once

#include "platform/Environment.h"

#include <string>

namespace quillet {

// Whether any program is set up to open PDF files. Four look-ups, all of them always made:
//  1. the user's default application for application/pdf: "[Default Applications]" in
//     $XDG_CONFIG_HOME/mimeapps.list (found when its value is not empty);
//  2. an application/pdf entry in "[Added Associations]" of the same file;
//  3. a desktop entry in $XDG_DATA_HOME/applications or $XDG_DATA_DIRS/*/applications whose
//     MimeType lists application/pdf;
//  4. the folder $HOME/.adobe/Acrobat.
// A place that cannot be read counts as absent; nothing is reported.
struct PdfReaderProbe {
    std::string defaultApplication; // look-up 1: the value found, or empty
    bool addedAssociation = false;  // look-up 2
    bool desktopEntry = false;      // look-up 3
    bool acrobatFolder = false;     // look-up 4

    static PdfReaderProbe run(const Environment& env);

    // 1 when any look-up found a reader, else 0.
    int found() const {
        return (!defaultApplication.empty() || addedAssociation || desktopEntry || acrobatFolder)
                   ? 1
                   : 0;
    }
};

} // namespace quillet
