#pragma once

#include "platform/Environment.h"

#include <cstdint>
#include <functional>
#include <string>

namespace quillet {

class DiagLog;
class LanguageTable;
struct ScanJobState;

// The edition the program runs as, told by its installation folder.
struct Edition {
    std::uint8_t oemEdition = 0;
    std::string appTitle;
};

// Standard edition ("Velmora Quillet") unless the folder part of `executablePath` (the file
// name is ignored) contains "ruvo" in any letter case; then the OEM edition ("Quillet").
Edition editionOf(const std::string& executablePath);

// Whether the PDF-reader reminder is due: only without a reader, and only while "UI"/"showagain"
// of the settings reads as 0 (absent, empty, "0" or not numeric).
bool reminderDue(int pdfReaderFound, const std::string& settingsFilePath);

struct StartupInputs {
    std::string executablePath; // the running program's real path
    Environment environment;
};

struct StartupOutcome {
    std::string programFolder;
    std::string languageFile;
    std::string settingsFile;
    bool reminderShown = false;
};

// Start-up steps 1 to 6, before any main window exists, in this order:
//  1. edition and title from the program folder;
//  2. the PDF-reader probe;
//  3. the language table, from the program folder's VmQuillet_lng.ini;
//  4. when no reader was found and "showagain" reads 0, `showReminder` is called (the window
//     program shows the reminder dialog there, modally);
//  5. osFamily = 2;
//  6. the diagnostic-log switch.
// Nothing here fails: missing files give their defaults.
StartupOutcome runStartupSteps(const StartupInputs& inputs, ScanJobState& job, LanguageTable& texts,
                               DiagLog& log, const std::function<void()>& showReminder = {});

} // namespace quillet
