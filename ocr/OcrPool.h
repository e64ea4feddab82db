#pragma once

#include "pipeline/maker/PdfPageExtras.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet {

// What the recognition of one page came to: its words, or none when the page could not be
// read, recognition failed, or it was cancelled or ran out of time.
struct OcrResult {
    std::vector<PdfWord> words;
    std::vector<float> confidences; // tesseract's of each word, 0 to 100
    bool recognised = false;
};

// One page waiting for recognition or being recognised: the bytes of a TIFF or JPEG file in
// memory (which the submitter keeps alive until the task is finished), or a file.
class OcrTask {
public:
    OcrTask(const std::uint8_t* bytes, std::size_t size, int resolution)
        : bytes_(bytes), size_(size), resolution_(resolution) {}
    // Only the rectangle of the image at `x`, `y` of `width` x `height` pixels is recognised.
    struct Clip {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    OcrTask(const std::uint8_t* bytes, std::size_t size, int resolution, Clip clip)
        : bytes_(bytes), size_(size), resolution_(resolution), clip_(clip) {}
    // A file whose image is recognised turned by `quarterTurns` clockwise quarter turns (a page
    // that its PDF page shows turned): the words' boxes are in pixels of the turned image.
    OcrTask(std::string file, int resolution, int quarterTurns = 0)
        : file_(std::move(file)), resolution_(resolution), quarterTurns_(quarterTurns) {}

    // Waits until the task is finished (recognised, failed, cancelled or timed out).
    const OcrResult& wait();
    // A task not begun yet is never begun; one being recognised stops soon.
    void cancel();

private:
    friend class OcrPool;
    // Ends the task with `result` and wakes its waiters.
    void finish(OcrResult result);

    const std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::string file_;
    int resolution_ = 0;
    int quarterTurns_ = 0;
    Clip clip_; // none when empty

    std::mutex mutex_;
    std::condition_variable finishedEvent_;
    bool finished_ = false;
    bool cancelled_ = false;
    OcrResult result_;
};

// Recognition on a pool of tesseract engines: one engine per worker thread, each engine with
// its own threading off, so that pages are recognised side by side (threads inside one engine
// hardly help). Tasks are taken oldest first; each page gets at most `pageLimit`. An engine
// is made on its thread with its first task and kept for the pool's life. The workers run at
// a lower priority than the threads that start them (nice 10 higher), so the transfer, the
// conversion and the window always come first and recognition takes what they leave.
//
// Threads: submit and the tasks' calls from any thread. The destructor cancels what is left
// and joins the workers.
class OcrPool {
public:
    struct Settings {
        std::string languages; // tesseract codes joined by '+'
        std::string dataPath;  // the folder of the traineddata files
        unsigned workers = 1;
        std::chrono::milliseconds pageLimit{60000};
        bool operator==(const Settings&) const = default;
    };
    explicit OcrPool(Settings settings);
    ~OcrPool();
    OcrPool(const OcrPool&) = delete;
    OcrPool& operator=(const OcrPool&) = delete;

    void submit(const std::shared_ptr<OcrTask>& task);
    // Ahead of every task waiting: for a caller that holds its work up until the task is done.
    void submitFirst(const std::shared_ptr<OcrTask>& task);
    const Settings& settings() const { return settings_; }

    // One for each core this process may run on: at their lower priority the engines leave
    // the transfer whatever it needs, so no core is kept idle for it.
    static unsigned defaultWorkers();

private:
    void work();

    Settings settings_;
    std::mutex mutex_;
    std::condition_variable taskEvent_;
    std::deque<std::shared_ptr<OcrTask>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace quillet
