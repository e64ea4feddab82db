/*
 * A mutex guards one flag: set() raises it and a successful wait lowers it under the same lock, so
 * several set() calls before a wait release one waiter.
 */
#include "platform/AutoResetEvent.h"

namespace quillet {

void AutoResetEvent::set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    signal_.notify_one();
}

void AutoResetEvent::reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

void AutoResetEvent::wait() {
    std::unique_lock lock(mutex_);
    signal_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

bool AutoResetEvent::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // On time-out the flag is still false, so nothing needs clearing.
    if (!signal_.wait_for(lock, timeout, [this] { return signalled_; })) {
        return false;
    }
    signalled_ = false;
    return true;
}

} // namespace quillet
