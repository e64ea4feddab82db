#include "ocr/OcrPool.h"

#include <allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace quillet {
namespace {

// tesseract runs parts of its recognition in OpenMP parallel regions of several threads each;
// beside a pool of engines they only compete for the cores, and the idle team threads spin
// between regions. A thread's regions run on that thread alone once no level may be active.
// That setting is the calling thread's own (libgomp keeps it with the thread's task, as
// OpenMP 5 says), so each worker turns its regions off itself before its engine runs. The
// library comes with tesseract; without it there is nothing to turn off.
void turnOffEngineThreads() {
    using SetLevels = void (*)(int);
    static const auto set =
        reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (set != nullptr) {
        set(0);
    }
}

// The calling thread's nice value raised by kEngineNice (Linux keeps one for each thread).
constexpr int kEngineNice = 10;
void lowerThreadPriority() {
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0) {
        ::setpriority(PRIO_PROCESS, thread, std::min(nice + kEngineNice, 19));
    }
}

class Engine {
public:
    Engine(const OcrPool::Settings& settings) {
        // Init sets tesseract's process-wide parameters too: one engine at a time.
        static std::mutex initLock;
        std::lock_guard lock(initLock);
        ready_ = api_.Init(settings.dataPath.c_str(), settings.languages.c_str(),
                           tesseract::OEM_DEFAULT) == 0;
        if (ready_) {
            api_.SetVariable("debug_file", "/dev/null");
            api_.SetPageSegMode(tesseract::PSM_AUTO);
        }
    }
    ~Engine() { api_.End(); }

    // The words of `image`, or nothing when `cancel` says so or `limit` runs out first.
    OcrResult recognise(Pix* image, int resolution, std::chrono::milliseconds limit,
                        bool (*cancel)(void*, int), void* task) {
        OcrResult result;
        if (!ready_) {
            return result;
        }
        api_.SetImage(image);
        if (resolution > 0) {
            api_.SetSourceResolution(resolution);
        }
        tesseract::ETEXT_DESC monitor;
        monitor.cancel = cancel;
        monitor.cancel_this = task;
        monitor.set_deadline_msecs(static_cast<std::int32_t>(limit.count()));
        if (api_.Recognize(&monitor) != 0 || monitor.deadline_exceeded() || cancel(task, 0)) {
            api_.Clear();
            return result;
        }
        std::unique_ptr<tesseract::ResultIterator> words(api_.GetIterator());
        if (words) {
            do {
                std::unique_ptr<char[]> text(words->GetUTF8Text(tesseract::RIL_WORD));
                int left = 0, top = 0, right = 0, bottom = 0;
                if (!text ||
                    !words->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom) ||
                    left < 0 || top < 0 || right <= left || bottom <= top) {
                    continue;
                }
                PdfWord word;
                word.left = static_cast<std::uint32_t>(left);
                word.top = static_cast<std::uint32_t>(top);
                word.right = static_cast<std::uint32_t>(right);
                word.bottom = static_cast<std::uint32_t>(bottom);
                word.text = text.get();
                word.lineEnd =
                    words->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD);
                if (word.text.find_first_not_of(" \t\r\n") != std::string::npos) {
                    result.words.push_back(std::move(word));
                    result.confidences.push_back(words->Confidence(tesseract::RIL_WORD));
                } else if (word.lineEnd && !result.words.empty()) {
                    result.words.back().lineEnd = true;
                }
            } while (words->Next(tesseract::RIL_WORD));
        }
        api_.Clear();
        result.recognised = true;
        return result;
    }

private:
    tesseract::TessBaseAPI api_;
    bool ready_ = false;
};

} // namespace

const OcrResult& OcrTask::wait() {
    std::unique_lock lock(mutex_);
    finishedEvent_.wait(lock, [this] { return finished_; });
    return result_;
}

void OcrTask::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

OcrPool::OcrPool(Settings settings) : settings_(std::move(settings)) {
    // Leptonica tells of unreadable images on stderr; a page that cannot be read just gets no
    // text.
    setMsgSeverity(L_SEVERITY_NONE);
    const unsigned count = std::max(1u, settings_.workers);
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

OcrPool::~OcrPool() {
    std::deque<std::shared_ptr<OcrTask>> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        left.swap(tasks_);
    }
    taskEvent_.notify_all();
    for (const auto& task : left) {
        std::lock_guard lock(task->mutex_);
        task->cancelled_ = true;
        task->finished_ = true;
        task->finishedEvent_.notify_all();
    }
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void OcrPool::submit(const std::shared_ptr<OcrTask>& task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(task);
    }
    taskEvent_.notify_one();
}

void OcrPool::submitFirst(const std::shared_ptr<OcrTask>& task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_front(task);
    }
    taskEvent_.notify_one();
}

unsigned OcrPool::defaultWorkers() {
    // The cores this process may run on (taskset, a container's share), not all the machine
    // has: engines beyond them only compete, each with its own memory.
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        cores = static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    return std::max(cores, 1u);
}

void OcrPool::work() {
    turnOffEngineThreads();
    lowerThreadPriority();
    std::unique_ptr<Engine> engine;
    const auto cancelled = [](void* task, int) {
        auto* ocrTask = static_cast<OcrTask*>(task);
        std::lock_guard lock(ocrTask->mutex_);
        return ocrTask->cancelled_;
    };
    for (;;) {
        std::shared_ptr<OcrTask> task;
        {
            std::unique_lock lock(mutex_);
            taskEvent_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        OcrResult result;
        if (!cancelled(task.get(), 0)) {
            Pix* image = task->file_.empty() ? pixReadMem(task->bytes_, task->size_)
                                             : pixRead(task->file_.c_str());
            if (image != nullptr && task->clip_.width > 0 && task->clip_.height > 0) {
                Box* box =
                    boxCreate(task->clip_.x, task->clip_.y, task->clip_.width, task->clip_.height);
                Pix* clipped = box != nullptr ? pixClipRectangle(image, box, nullptr) : nullptr;
                boxDestroy(&box);
                pixDestroy(&image);
                image = clipped;
            }
            if (image != nullptr && task->quarterTurns_ != 0) {
                Pix* upright = pixRotateOrth(image, task->quarterTurns_);
                pixDestroy(&image);
                image = upright;
            }
            if (image != nullptr) {
                try {
                    if (!engine) {
                        engine = std::make_unique<Engine>(settings_);
                    }
                    result = engine->recognise(image, task->resolution_, settings_.pageLimit,
                                               cancelled, task.get());
                } catch (...) {
                    result = OcrResult{}; // out of memory: the page goes without text
                }
                pixDestroy(&image);
            }
        }
        std::lock_guard lock(task->mutex_);
        task->result_ = std::move(result);
        task->finished_ = true;
        task->finishedEvent_.notify_all();
    }
}

} // namespace quillet
