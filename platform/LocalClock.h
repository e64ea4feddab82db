#pragma once

#include <functional>

namespace quillet {

// A local wall-clock time of day, to the millisecond.
struct LocalTime {
    int hour = 0;        // 0..23
    int minute = 0;      // 0..59
    int second = 0;      // 0..60
    int millisecond = 0; // 0..999
};

// Where the time comes from; tests pass a fixed one.
using LocalClock = std::function<LocalTime()>;

// The current local time (the TZ rules of the process).
LocalTime currentLocalTime();

} // namespace quillet
