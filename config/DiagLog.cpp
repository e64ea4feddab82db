/*
 * Keeps a numeric logging switch and appends time-stamped lines to files in one folder.
 * readSwitch() stores the number callers test through enabled(), and write() stamps each message
 * through formatLine() with the injected clock's time.
 */
#include "config/DiagLog.h"

#include "platform/DecimalText.h"
#include "platform/FileSystem.h"
#include "platform/ProfileFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace quillet {

DiagLog::DiagLog(std::string systemDrive, LocalClock clock)
    : systemDrive_(std::move(systemDrive)), clock_(std::move(clock)) {}

void DiagLog::readSwitch() {
    const ProfileFile switchFile(systemDrive_ + "/" + std::string(kSwitchFile));
    diagLogEnabled = decimalValue(switchFile.readText("debug", "mode"));
}

std::string DiagLog::formatLine(const LocalTime& time, std::string_view message) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d.%02d.%02d.%03d\t", time.hour, time.minute, time.second,
                  time.millisecond);
    std::string line(stamp);
    line.append(message);
    line.append("\r\n");
    return line;
}

void DiagLog::write(std::string fileName, std::string message) const {
    try {
        const std::string path = systemDrive_ + "/" + fileName;
        // Built before the open, so an exception from the clock or an allocation reaches the catch
        // with no file created and no descriptor held.
        const std::string line = formatLine(clock_(), message);
        // O_NONBLOCK: a FIFO without a reader at that name fails the open instead of hanging.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd < 0) {
            return;
        }
        writeFully(fd, line);
        ::close(fd);
    } catch (...) {
        // Logging never disturbs the operation it records.
    }
}

} // namespace quillet
