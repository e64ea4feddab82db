#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillet {

// An unnamed auto-reset event: set() wakes one waiter, or the next one to wait when nobody
// waits yet; a successful wait leaves the event unsignalled again. Safe to use from any thread.
class AutoResetEvent {
public:
    explicit AutoResetEvent(bool initiallySignalled = false) : signalled_(initiallySignalled) {}
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    void set();
    void reset();
    void wait();
    // True when the event was signalled within `timeout`; false on time-out.
    bool waitFor(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool signalled_;
};

} // namespace quillet
