/*
 * Picks where the settings file lives, reads and writes its values, and carries the main frame's
 * settings between that file and the job state. The integer calls go through the text calls, so
 * numbers are kept as decimal text and an empty text means absent. locate only chooses a path;
 * folders are created by the first write.
 */
#include "config/SettingsFile.h"

#include "platform/DecimalText.h"
#include "platform/FileSystem.h"
#include "records/ScanJobState.h"

namespace quillet {

std::string SettingsFile::locate(const std::string& programFolder, const Environment& env,
                                 const std::function<bool(const std::string&)>& canWrite) {
    const std::string besideProgram = programFolder + "/" + std::string(kFileName);
    // An existing file that cannot be written sends the settings to the configuration folder even
    // when the program folder itself is writable.
    if (canWrite(programFolder) && (!fileExists(besideProgram) || canWrite(besideProgram))) {
        return besideProgram;
    }
    return env.configHome + "/VmQuillet/" + std::string(kFileName);
}

std::string SettingsFile::locate(const std::string& programFolder, const Environment& env) {
    return locate(programFolder, env, [](const std::string& path) { return isWritable(path); });
}

std::string SettingsFile::readValue(std::string_view section, std::string_view key) const {
    return file_.readText(section, key);
}

std::optional<int> SettingsFile::readInt(std::string_view section, std::string_view key) const {
    const std::string text = readValue(section, key);
    if (text.empty()) {
        return std::nullopt;
    }
    return decimalValue(text);
}

bool SettingsFile::writeValue(std::string_view section, std::string_view key,
                              std::string_view text) const {
    const std::string folder = folderOf(file_.path());
    if (!folder.empty() && !isDirectory(folder) && !createFolders(folder, 0700)) {
        return false;
    }
    return file_.write(section, key, text);
}

bool SettingsFile::writeInt(std::string_view section, std::string_view key, int value) const {
    return writeValue(section, key, std::to_string(value));
}

FrameSettings readFrameSettings(const SettingsFile& settings, ScanJobState& job) {
    FrameSettings frame;
    // The prefix has to be set before pathText is built from it: with outputFolder "/home/a/scans"
    // the field shows "/home/a/scans/Image".
    if (!settings.exists()) {
        job.saveToFile = 1;
        job.filePrefix = "Image";
        job.viewActualSize = 0;
        frame.saveToFile = 1;
        frame.formatIndex = 1;
        frame.pathText = job.outputFolder + "/" + job.filePrefix;
        return frame;
    }
    job.saveToFile = settings.readInt(SettingsFile::kUI, SettingsFile::kSaveFile).value_or(1);
    frame.saveToFile = job.saveToFile;
    const int index = settings.readInt(SettingsFile::kUI, SettingsFile::kFileFormat).value_or(1);
    // The list has 7 entries, so 0 to 6 are kept, while 7 or -1 becomes 1.
    frame.formatIndex = (index >= 0 && index < kFormatListSize) ? index : 1;
    std::string path = settings.readValue(SettingsFile::kUI, SettingsFile::kPath);
    // The prefix here is whatever the job already holds, since this branch does not set it.
    frame.pathText = path.empty() ? job.outputFolder + "/" + job.filePrefix : std::move(path);
    return frame;
}

void writeFrameSettings(const SettingsFile& settings, const FrameSettings& frame) {
    // Any nonzero toggle is written as 1, so a stored 5 is read as 5 and saved back as 1.
    settings.writeInt(SettingsFile::kUI, SettingsFile::kSaveFile, frame.saveToFile ? 1 : 0);
    settings.writeInt(SettingsFile::kUI, SettingsFile::kFileFormat, frame.formatIndex);
    settings.writeValue(SettingsFile::kUI, SettingsFile::kPath, frame.pathText);
}

} // namespace quillet
