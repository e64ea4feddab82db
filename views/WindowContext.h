#pragma once

#include <string>

namespace quillet {

class DiagLog;
class Environment;
class LanguageTable;
class SettingsFile;
struct ScanJobState;

// What every window class shares for the life of the window program: the one job state, the
// texts, the diagnostic log, the environment (home, XDG folders) and the settings file. The
// program's main() owns them; the frame, its panes and its dialogs hold references.
struct WindowContext {
    ScanJobState& job;
    const LanguageTable& texts;
    const DiagLog& log;
    const Environment& environment;
    const SettingsFile& settings;
    std::string programFolder; // the folder of the running program (the maker libraries)
};

} // namespace quillet
