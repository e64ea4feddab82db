/*
 * Reads the clock once, so seconds and milliseconds belong to the same instant, then converts to
 * local time.
 */
#include "platform/LocalClock.h"

#include <ctime>

namespace quillet {

LocalTime currentLocalTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    ::localtime_r(&now.tv_sec, &parts);
    return LocalTime{parts.tm_hour, parts.tm_min, parts.tm_sec,
                     static_cast<int>(now.tv_nsec / 1000000)};
}

} // namespace quillet
