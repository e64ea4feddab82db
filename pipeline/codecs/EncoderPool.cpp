#include "pipeline/codecs/EncoderPool.h"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace quillet {

struct EncoderPool::Run {
    std::size_t parts = 0;
    PartCall call = nullptr;
    void* part = nullptr;
    std::atomic<std::size_t> next{0};
    std::size_t helpers = 0; // pool threads inside work(); guarded by the pool's lock
    std::condition_variable helpersLeft;
};

EncoderPool& EncoderPool::shared() {
    static EncoderPool pool(std::max(1u, std::thread::hardware_concurrency()));
    return pool;
}

EncoderPool::EncoderPool(std::size_t threads)
    : machineThreads_(std::max<std::size_t>(threads, 1)), limit_(machineThreads_) {}

EncoderPool::~EncoderPool() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void EncoderPool::limitTo(std::size_t threads) {
    std::lock_guard guard(lock_);
    limit_ = threads == 0 ? machineThreads_ : std::min<std::size_t>(threads, kMostThreads);
}

std::size_t EncoderPool::threadCount() const {
    std::lock_guard guard(lock_);
    return limit_;
}

void EncoderPool::work(Run& run) {
    for (;;) {
        const std::size_t i = run.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= run.parts) {
            return;
        }
        run.call(run.part, i);
    }
}

void EncoderPool::serve() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard,
                   [this] { return stopping_ || (current_ != nullptr && helpersWanted_ > 0); });
        if (stopping_) {
            return;
        }
        Run& run = *current_;
        --helpersWanted_;
        ++run.helpers;
        guard.unlock();
        work(run);
        guard.lock();
        if (--run.helpers == 0) {
            run.helpersLeft.notify_one();
        }
    }
}

// Called with the lock held.
void EncoderPool::startThreads(std::size_t wanted) {
    while (threads_.size() < wanted) {
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            return; // fewer threads: the parts are shared among those there are
        }
    }
}

void EncoderPool::runParts(std::size_t parts, PartCall call, void* part) {
    Run run;
    run.parts = parts;
    run.call = call;
    run.part = part;
    const std::size_t helpers = std::min(threadCount(), parts) - (parts == 0 ? 0 : 1);
    std::unique_lock owner(runLock_, std::defer_lock);
    if (helpers == 0 || !owner.try_lock()) {
        work(run);
        return;
    }
    {
        std::lock_guard guard(lock_);
        startThreads(helpers);
        current_ = &run;
        helpersWanted_ = std::min(helpers, threads_.size());
    }
    wake_.notify_all();
    work(run);
    std::unique_lock guard(lock_);
    current_ = nullptr;
    helpersWanted_ = 0;
    run.helpersLeft.wait(guard, [&run] { return run.helpers == 0; });
}

} // namespace quillet
