#include "pipeline/codecs/EncoderPool.h"

#include "platform/Processors.h"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace quillet {

struct EncoderPool::Run {
    std::size_t parts = 0;
    PartCall call = nullptr;
    void* part = nullptr;
    std::atomic<std::size_t> next{0};
    // Guarded by the pool's lock: pool threads that may still join, and those inside work().
    std::size_t wanted = 0;
    std::size_t helpers = 0;
    std::condition_variable helpersLeft;
};

EncoderPool& EncoderPool::shared() {
    // On four processors and more one is left to the transfer of the next page (the data
    // source's thread and the loop's), which a page encoded on every processor slowed down.
    static EncoderPool pool([] {
        const std::size_t processors = processorsToRunOn();
        return processors >= 4 ? processors - 1 : processors;
    }());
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

// Called with the lock held: the oldest run that still takes a pool thread, or null.
EncoderPool::Run* EncoderPool::runToJoin() const {
    for (Run* run : runs_) {
        if (run->wanted > 0) {
            return run;
        }
    }
    return nullptr;
}

void EncoderPool::serve() {
    std::unique_lock guard(lock_);
    for (;;) {
        Run* run = nullptr;
        wake_.wait(guard, [&] { return stopping_ || (run = runToJoin()) != nullptr; });
        if (stopping_) {
            return;
        }
        --run->wanted;
        ++run->helpers;
        guard.unlock();
        work(*run);
        guard.lock();
        if (--run->helpers == 0) {
            run->helpersLeft.notify_one();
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
    if (parts < 2) {
        work(run);
        return;
    }
    bool shared = false; // decided under the lock: pool threads change `wanted` once it is out
    {
        std::lock_guard guard(lock_);
        const std::size_t helpers = std::min(limit_, parts) - 1;
        if (helpers > 0) {
            startThreads(helpers);
            run.wanted = std::min(helpers, threads_.size());
        }
        shared = run.wanted > 0;
        if (shared) {
            runs_.push_back(&run);
        }
    }
    if (!shared) {
        work(run);
        return;
    }
    wake_.notify_all();
    work(run);
    std::unique_lock guard(lock_);
    runs_.erase(std::find(runs_.begin(), runs_.end(), &run));
    run.wanted = 0;
    run.helpersLeft.wait(guard, [&run] { return run.helpers == 0; });
}

} // namespace quillet
