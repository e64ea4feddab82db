#pragma once

#include "platform/Environment.h"
#include "platform/ProfileFile.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

struct ScanJobState;

// The program's settings: sections "Default" and "UI" of VmQuillet_lng.ini.
//
// The file is never held open; every read and write opens, searches or rewrites and closes it.
// Reads pass no default: a missing file, section or key reads as an empty text, and a value
// counts as absent when the text read is empty. No failure is reported: a failed write loses
// the setting silently (the call answers false for those who care).
class SettingsFile {
public:
    static constexpr std::string_view kFileName = "VmQuillet_lng.ini";
    static constexpr std::string_view kDefault = "Default";
    static constexpr std::string_view kUI = "UI";
    static constexpr std::string_view kMode = "Mode";
    static constexpr std::string_view kScannerName = "ScannerName";
    static constexpr std::string_view kSaveFile = "IDC_SaveFile";
    static constexpr std::string_view kFileFormat = "IDC_FileFormat";
    static constexpr std::string_view kPath = "IDC_Path";
    static constexpr std::string_view kShowAgain = "showagain";
    // The clean-up switches of the View menu ("UI"), 1 on, absent or 0 off.
    static constexpr std::string_view kSkipBlank = "SkipBlankPages";
    static constexpr std::string_view kDeskew = "DeskewPages";
    static constexpr std::string_view kAutoRotate = "AutoRotatePages";
    static constexpr std::string_view kMarkBlank = "MarkBlankPages";

    explicit SettingsFile(std::string path) : file_(std::move(path)) {}

    // Where the settings live: the file in the program folder while that folder (and the file,
    // when it exists) can be written; otherwise, for an installed build,
    // $XDG_CONFIG_HOME/VmQuillet/VmQuillet_lng.ini. `canWrite` answers whether a path may be
    // written by this process.
    static std::string locate(const std::string& programFolder, const Environment& env,
                              const std::function<bool(const std::string&)>& canWrite);
    static std::string locate(const std::string& programFolder, const Environment& env);

    const std::string& path() const { return file_.path(); }
    bool exists() const { return file_.exists(); }

    std::string readValue(std::string_view section, std::string_view key) const;
    // The value as a decimal integer; nullopt when absent (empty). Non-numeric text gives 0.
    std::optional<int> readInt(std::string_view section, std::string_view key) const;

    // Creates the file's folder when missing, then the file, section or key.
    bool writeValue(std::string_view section, std::string_view key, std::string_view text) const;
    bool writeInt(std::string_view section, std::string_view key, int value) const;

private:
    ProfileFile file_;
};

// What the main frame shows of the settings when it is created.
struct FrameSettings {
    int saveToFile = 1;   // the Save toggle
    int formatIndex = 1;  // index in the format list "BMP", "JPEG", "GIF", "PDF", "MPDF",
                          // "TIFF", "MTIFF"
    std::string pathText; // the output-path field
};

inline constexpr int kFormatListSize = 7;

// Reads "IDC_SaveFile", "IDC_FileFormat" and "IDC_Path", in that order, with their defaults,
// and sets `saveToFile` in the job state. Without a settings file it also sets `filePrefix` to
// "Image" and `viewActualSize` to 0. The path defaults to outputFolder + "/" + filePrefix.
// A stored format index outside the list gives the default entry, 1 ("JPEG").
FrameSettings readFrameSettings(const SettingsFile& settings, ScanJobState& job);

// Writes "IDC_SaveFile", "IDC_FileFormat" and "IDC_Path", in that order.
void writeFrameSettings(const SettingsFile& settings, const FrameSettings& frame);

} // namespace quillet
