#pragma once

#include "platform/LocalClock.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillet {

// The diagnostic logs: time-stamped lines appended to "vmqt_scan.log" (scanner transfer) and
// "vmqt_ip.log" (image conversion) in the system-drive folder, switched on by key "mode" of
// section "debug" in "vmqt.ini" in the same folder.
//
// The writer keeps no state between calls: every entry opens the file, appends one whole line
// and closes it, so the line is on disk when write() returns. Callers test `enabled()` before
// they format and write an entry; write() itself does not. It takes no lock: each log file is
// written by one thread at a time.
class DiagLog {
public:
    static constexpr std::string_view kSwitchFile = "vmqt.ini";
    static constexpr std::string_view kScanLog = "vmqt_scan.log";
    static constexpr std::string_view kConversionLog = "vmqt_ip.log";

    // `systemDrive` is the folder that holds the switch file and the logs.
    explicit DiagLog(std::string systemDrive, LocalClock clock = currentLocalTime);

    // Reads the switch into diagLogEnabled: the decimal value of "debug"/"mode", 0 when the
    // file, section or key is missing, empty or not numeric. Called once, at start-up.
    void readSwitch();
    bool enabled() const { return diagLogEnabled != 0; }

    // Appends "HH.MM.SS.mmm<TAB>message<CR><LF>" to the named file in the system-drive folder,
    // creating it when missing. A file that cannot be opened or written is passed over: the
    // logged operation goes on unaffected.
    void write(std::string fileName, std::string message) const;

    // The line write() appends for `message` at `time`.
    static std::string formatLine(const LocalTime& time, std::string_view message);

    const std::string& systemDrive() const { return systemDrive_; }

    std::int32_t diagLogEnabled = 0;

private:
    std::string systemDrive_;
    LocalClock clock_;
};

} // namespace quillet
