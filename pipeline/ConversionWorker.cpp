#include "pipeline/ConversionWorker.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace quillet {

namespace {

// A conversion hook that throws must not end the run, nor leave the thread it runs on.
template <typename Call>
void callGuarded(Call&& call) noexcept {
    try {
        call();
    } catch (...) {
    }
}

} // namespace

std::thread ConversionWorker::startThread(std::function<void()> run) {
    return std::thread(std::move(run));
}

ConversionWorker::ConversionWorker(ScanJobState& job, PageConversion& conversion,
                                   ThreadStart threadStart)
    : job_(job), conversion_(conversion), threadStart_(std::move(threadStart)) {}

ConversionWorker::~ConversionWorker() {
    // Whoever passed the pause may be going away with this object.
    waitPause_ = nullptr;
    waitForPreviousWorker();
}

template <typename Ready>
void ConversionWorker::waitUntil(std::unique_lock<std::mutex>& lock, Ready ready) {
    if (!waitPause_) {
        job_.workerEvent.wait(lock, ready);
        return;
    }
    while (!job_.workerEvent.wait_for(lock, kWaitSlice, ready)) {
        lock.unlock();
        waitPause_(std::chrono::milliseconds(0));
        lock.lock();
    }
}

bool ConversionWorker::queuePage(PageJob&& page) {
    if (job_.saveToFile != 1) {
        return false;
    }
    std::thread ended;
    bool runHere = false;
    {
        std::lock_guard lock(job_.queueLock);
        try {
            job_.pageQueue.push_back(std::move(page));
        } catch (const std::bad_alloc&) {
            return false; // push_back has no effect then; the page is still the caller's
        }
        if (pageQueued_) {
            pageQueued_(job_.pageQueue.back());
        }
        if (job_.workerBusy != 0) {
            return true; // the run in progress converts it
        }
        job_.workerBusy = 1;
        if (job_.pageInMappedFile == 1) {
            runHere = true;
        } else {
            // The thread of the previous run has left its last locked step and is only
            // returning; its handle is taken out here and joined below.
            ended = std::move(job_.endedWorker);
            try {
                job_.workerThread = threadStart_([this] { runToEmpty(true); });
            } catch (const std::system_error&) {
                runHere = true;
            } catch (const std::bad_alloc&) {
                runHere = true;
            }
        }
    }
    if (ended.joinable()) {
        ended.join();
    }
    if (runHere) {
        // workerBusy is already 1 and no other thread starts runs: the run is ours.
        runToEmpty(false);
    }
    return true;
}

void ConversionWorker::setQueueLimit(std::size_t limit, QueueWait wait) {
    std::lock_guard lock(job_.queueLock);
    queueLimit_ = std::max(limit, kQueueLimit);
    queueWait_ = wait;
}

void ConversionWorker::waitForQueueRoom() {
    std::unique_lock lock(job_.queueLock);
    if (job_.pageQueue.size() > queueLimit_ && job_.workerBusy != 0) {
        if (beforeQueueWait_) {
            beforeQueueWait_();
        }
        waitUntil(lock, [this] {
            return job_.workerBusy == 0 ||
                   (queueWait_ == QueueWait::UntilRoom && job_.pageQueue.size() <= queueLimit_);
        });
    }
}

void ConversionWorker::waitForPreviousWorker() {
    std::thread ended;
    {
        std::unique_lock lock(job_.queueLock);
        waitUntil(lock, [this] { return job_.workerBusy == 0 && !job_.workerThread.joinable(); });
        ended = std::move(job_.endedWorker);
    }
    if (ended.joinable()) {
        ended.join();
    }
}

void ConversionWorker::runToEmpty(bool onWorkerThread) {
    for (;;) {
        callGuarded([this] { conversion_.runStarted(); });
        for (;;) {
            PageJob* front = nullptr;
            {
                std::lock_guard lock(job_.queueLock);
                if (job_.pageQueue.empty()) {
                    break;
                }
                // Appending at the back leaves references to the front entry valid, so it is
                // converted without the lock while the producer goes on queuing.
                front = &job_.pageQueue.front();
            }
            callGuarded([this, front] { conversion_.convertPage(*front); });
            std::lock_guard lock(job_.queueLock);
            job_.pageQueue.pop_front();
            if (queueWait_ == QueueWait::UntilRoom) {
                job_.workerEvent.notify_all(); // a producer held until there is room
            }
        }
        callGuarded([this] { conversion_.runFinished(); });

        std::lock_guard lock(job_.queueLock);
        if (!job_.pageQueue.empty()) {
            continue; // queued after the drain: a new run, on this same thread
        }
        job_.workerBusy = 0;
        if (onWorkerThread) {
            // Hand our own handle over to be joined by the next start or wait. endedWorker is
            // emptied whenever a worker is started, so it holds no other thread here.
            if (job_.endedWorker.joinable()) {
                job_.endedWorker.join();
            }
            job_.endedWorker = std::move(job_.workerThread);
        }
        job_.workerEvent.notify_all();
        return;
    }
}

void pollUntilWorkerIdle(ScanJobState& job, std::chrono::milliseconds period,
                         const PollPause& pause) {
    if (pause) {
        // The caller's pause (a window letting paint and timer events through) takes the period.
        while (job.workerBusy != 0) {
            pause(period);
        }
        return;
    }
    std::unique_lock lock(job.queueLock);
    while (job.workerBusy != 0) {
        job.workerEvent.wait_for(lock, period);
    }
}

} // namespace quillet
