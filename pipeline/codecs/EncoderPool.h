#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace quillet {

// The threads the conversion's encoders share to encode the independent parts of one page (the
// strips of a TIFF page) side by side. One pool for the process, sized to the machine (one
// processor left to the transfer on four and more); the threads start when a page first needs
// them and wait idle between pages.
class EncoderPool {
public:
    // The conversion's pool.
    static EncoderPool& shared();

    explicit EncoderPool(std::size_t threads);
    ~EncoderPool();
    EncoderPool(const EncoderPool&) = delete;
    EncoderPool& operator=(const EncoderPool&) = delete;

    // Holds the pool to `threads` threads in all, the caller's own included (1: every part on
    // the calling thread; at most kMostThreads); 0 gives the machine's count again. For the
    // figures of a smaller machine and for comparing the output of one thread with that of many.
    static constexpr std::size_t kMostThreads = 64;
    void limitTo(std::size_t threads);
    // The threads a run uses at most, the caller included.
    std::size_t threadCount() const;

    // Calls `part(i)` once for every i below `parts`, on the calling thread and the pool's, and
    // returns when every call has returned. The calls must not throw. Runs of several callers
    // at once share the pool's threads, the oldest run first.
    template <typename Part>
    void run(std::size_t parts, Part&& part) {
        using Callable = std::remove_reference_t<Part>;
        runParts(
            parts, [](void* call, std::size_t i) { (*static_cast<Callable*>(call))(i); },
            const_cast<void*>(static_cast<const void*>(std::addressof(part))));
    }

private:
    using PartCall = void (*)(void* call, std::size_t i);
    struct Run;
    void runParts(std::size_t parts, PartCall call, void* part);
    void serve();
    Run* runToJoin() const;
    void startThreads(std::size_t wanted);
    static void work(Run& run);

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::thread> threads_;
    std::size_t machineThreads_;
    std::size_t limit_;
    std::vector<Run*> runs_; // runs in progress, oldest first
    bool stopping_ = false;
};

} // namespace quillet
