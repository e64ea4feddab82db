#pragma once

#include "twain/TwainTypes.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quillet {

// The messages a data source raised (MSG_XFERREADY, MSG_CLOSEDSREQ, MSG_CLOSEDSOK,
// MSG_DEVICEEVENT), in the order raised, waiting for the user-interface thread.
//
// The manager's callback runs on the source's thread and only calls push(); everything else is
// for the thread that owns the session. Two ways to wait for a message, for two kinds of loop:
// waitFor() blocks on a condition variable (a console loop), and readyDescriptor() is a file
// descriptor that is readable while messages are queued (a window's event loop watches it).
// All members are safe from any thread; none of them calls back into anything.
class SourceEventQueue {
public:
    SourceEventQueue();
    ~SourceEventQueue();
    SourceEventQueue(const SourceEventQueue&) = delete;
    SourceEventQueue& operator=(const SourceEventQueue&) = delete;

    // Appends a message. Never throws: a message that cannot be stored is dropped.
    void push(TW_UINT16 message) noexcept;

    // Takes the oldest message; false when none is queued.
    bool take(TW_UINT16& message);

    // Drops every queued message.
    void clear();

    // True as soon as a message is queued (at once when one already is); false when `timeout`
    // passed without one. Takes nothing from the queue.
    bool waitFor(std::chrono::milliseconds timeout);

    bool empty() const;

    // Readable while the queue holds messages, not readable once it is empty again; -1 when the
    // descriptor could not be created (then only waitFor() wakes a waiter). Owned by the queue.
    int readyDescriptor() const { return readyFd_; }

private:
    void updateDescriptor(); // with mutex_ held

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<TW_UINT16> messages_;
    int readyFd_ = -1;
    bool descriptorSignalled_ = false;
};

} // namespace quillet
