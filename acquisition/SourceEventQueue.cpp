#include "acquisition/SourceEventQueue.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quillet {

SourceEventQueue::SourceEventQueue() : readyFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SourceEventQueue::~SourceEventQueue() {
    if (readyFd_ >= 0) {
        ::close(readyFd_);
    }
}

void SourceEventQueue::push(TW_UINT16 message) noexcept {
    try {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
            updateDescriptor();
        }
        arrived_.notify_all();
    } catch (...) {
        // Out of memory or a broken mutex: the message is lost, the source's thread goes on.
    }
}

bool SourceEventQueue::take(TW_UINT16& message) {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) {
        return false;
    }
    message = messages_.front();
    messages_.pop_front();
    updateDescriptor();
    return true;
}

void SourceEventQueue::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
    updateDescriptor();
}

bool SourceEventQueue::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [this] { return !messages_.empty(); });
}

bool SourceEventQueue::empty() const {
    std::lock_guard lock(mutex_);
    return messages_.empty();
}

// The descriptor's counter is kept at 1 while messages are queued and at 0 otherwise; both
// changes happen under the lock together with the queue's, so the two never disagree.
void SourceEventQueue::updateDescriptor() {
    if (readyFd_ < 0) {
        return;
    }
    const bool wanted = !messages_.empty();
    if (wanted == descriptorSignalled_) {
        return;
    }
    std::uint64_t value = 1;
    const ssize_t done =
        wanted ? ::write(readyFd_, &value, sizeof value) : ::read(readyFd_, &value, sizeof value);
    if (done == static_cast<ssize_t>(sizeof value)) {
        descriptorSignalled_ = wanted;
    }
}

} // namespace quillet
