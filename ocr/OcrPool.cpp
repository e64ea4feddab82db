#include "ocr/OcrPool.h"

#include <allheaders.h>
#include <tesseract/capi.h>
#include <tesseract/ocrclass.h>

#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace quillet {
namespace {

// tesseract and what it brings (libcurl, libarchive, ICU, OpenMP and more than forty others)
// cost a process several milliseconds to load and bind, so it is loaded when the first pool
// starts, never by a run that recognises nothing. Its C interface is called through the
// pointers below, typed by the library's own declarations.
class Tesseract {
public:
    // The library, loaded once for the process; `ready` false when it could not be loaded.
    static const Tesseract& get() {
        static const Tesseract library;
        return library;
    }

    bool ready = false;
    decltype(&TessBaseAPICreate) create = nullptr;
    decltype(&TessBaseAPIDelete) destroy = nullptr;
    decltype(&TessBaseAPIInit2) init = nullptr;
    decltype(&TessBaseAPISetVariable) setVariable = nullptr;
    decltype(&TessBaseAPISetPageSegMode) setPageSegMode = nullptr;
    decltype(&TessBaseAPISetImage2) setImage = nullptr;
    decltype(&TessBaseAPISetSourceResolution) setSourceResolution = nullptr;
    decltype(&TessBaseAPIRecognize) recognize = nullptr;
    decltype(&TessBaseAPIGetIterator) iterator = nullptr;
    decltype(&TessBaseAPIClear) clear = nullptr;
    decltype(&TessBaseAPIEnd) end = nullptr;
    decltype(&TessResultIteratorGetUTF8Text) text = nullptr;
    decltype(&TessResultIteratorGetPageIteratorConst) pageIterator = nullptr;
    decltype(&TessPageIteratorBoundingBox) boundingBox = nullptr;
    decltype(&TessPageIteratorIsAtFinalElement) isAtFinalElement = nullptr;
    decltype(&TessResultIteratorNext) next = nullptr;
    decltype(&TessResultIteratorDelete) deleteIterator = nullptr;
    decltype(&TessDeleteText) deleteText = nullptr;
    decltype(&TessResultIteratorConfidence) confidence = nullptr;
    // libgomp's, which comes with tesseract; null without it.
    void (*setMaxActiveLevels)(int) = nullptr;

private:
    Tesseract() {
        handle_ = ::dlopen("libtesseract.so.5", RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            return;
        }
        ready = find(create, "TessBaseAPICreate") && find(destroy, "TessBaseAPIDelete") &&
                find(init, "TessBaseAPIInit2") && find(setVariable, "TessBaseAPISetVariable") &&
                find(setPageSegMode, "TessBaseAPISetPageSegMode") &&
                find(setImage, "TessBaseAPISetImage2") &&
                find(setSourceResolution, "TessBaseAPISetSourceResolution") &&
                find(recognize, "TessBaseAPIRecognize") &&
                find(iterator, "TessBaseAPIGetIterator") && find(clear, "TessBaseAPIClear") &&
                find(end, "TessBaseAPIEnd") && find(text, "TessResultIteratorGetUTF8Text") &&
                find(pageIterator, "TessResultIteratorGetPageIteratorConst") &&
                find(boundingBox, "TessPageIteratorBoundingBox") &&
                find(isAtFinalElement, "TessPageIteratorIsAtFinalElement") &&
                find(next, "TessResultIteratorNext") &&
                find(deleteIterator, "TessResultIteratorDelete") &&
                find(deleteText, "TessDeleteText") &&
                find(confidence, "TessResultIteratorConfidence");
        // Searched in the library and what it loaded, where libgomp is.
        find(setMaxActiveLevels, "omp_set_max_active_levels");
    }
    // The library stays loaded for the process's life: engines may outlive any one pool.

    template <typename Function>
    bool find(Function& function, const char* name) {
        function = reinterpret_cast<Function>(::dlsym(handle_, name));
        return function != nullptr;
    }

    void* handle_ = nullptr;
};

// tesseract runs parts of its recognition in OpenMP parallel regions of several threads each;
// beside a pool of engines they only compete for the cores, and the idle team threads spin
// between regions. A thread's regions run on that thread alone once no level may be active.
// That setting is the calling thread's own (libgomp keeps it with the thread's task, as
// OpenMP 5 says), so each worker turns its regions off itself before its engine runs. The
// library comes with tesseract; without it there is nothing to turn off.
void turnOffEngineThreads() {
    const Tesseract& library = Tesseract::get();
    if (library.setMaxActiveLevels != nullptr) {
        library.setMaxActiveLevels(0);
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
    Engine(const OcrPool::Settings& settings) : library_(Tesseract::get()) {
        if (!library_.ready) {
            return;
        }
        api_ = library_.create();
        // Init sets tesseract's process-wide parameters too: one engine at a time.
        static std::mutex initLock;
        std::lock_guard lock(initLock);
        ready_ = library_.init(api_, settings.dataPath.c_str(), settings.languages.c_str(),
                               tesseract::OEM_DEFAULT) == 0;
        if (ready_) {
            library_.setVariable(api_, "debug_file", "/dev/null");
            library_.setPageSegMode(api_, tesseract::PSM_AUTO);
        }
    }
    ~Engine() {
        if (api_ != nullptr) {
            library_.end(api_);
            library_.destroy(api_);
        }
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The words of `image`, or nothing when `cancel` says so or `limit` runs out first.
    OcrResult recognise(Pix* image, int resolution, std::chrono::milliseconds limit,
                        bool (*cancel)(void*, int), void* task) {
        OcrResult result;
        if (!ready_) {
            return result;
        }
        library_.setImage(api_, image);
        if (resolution > 0) {
            library_.setSourceResolution(api_, resolution);
        }
        tesseract::ETEXT_DESC monitor;
        monitor.cancel = cancel;
        monitor.cancel_this = task;
        monitor.set_deadline_msecs(static_cast<std::int32_t>(limit.count()));
        if (library_.recognize(api_, &monitor) != 0 || monitor.deadline_exceeded() ||
            cancel(task, 0)) {
            library_.clear(api_);
            return result;
        }
        const auto deleteIterator = [this](TessResultIterator* words) {
            library_.deleteIterator(words);
        };
        const auto deleteText = [this](char* text) { library_.deleteText(text); };
        std::unique_ptr<TessResultIterator, decltype(deleteIterator)> words(library_.iterator(api_),
                                                                            deleteIterator);
        if (words) {
            const TessPageIterator* page = library_.pageIterator(words.get());
            do {
                std::unique_ptr<char, decltype(deleteText)> text(
                    library_.text(words.get(), tesseract::RIL_WORD), deleteText);
                int left = 0, top = 0, right = 0, bottom = 0;
                if (!text ||
                    !library_.boundingBox(page, tesseract::RIL_WORD, &left, &top, &right,
                                          &bottom) ||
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
                    library_.isAtFinalElement(page, tesseract::RIL_TEXTLINE, tesseract::RIL_WORD);
                if (word.text.find_first_not_of(" \t\r\n") != std::string::npos) {
                    result.words.push_back(std::move(word));
                    result.confidences.push_back(
                        library_.confidence(words.get(), tesseract::RIL_WORD));
                } else if (word.lineEnd && !result.words.empty()) {
                    result.words.back().lineEnd = true;
                }
            } while (library_.next(words.get(), tesseract::RIL_WORD));
        }
        library_.clear(api_);
        result.recognised = true;
        return result;
    }

private:
    const Tesseract& library_;
    TessBaseAPI* api_ = nullptr;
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

void OcrTask::finish(OcrResult result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    finished_ = true;
    finishedEvent_.notify_all();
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
        task->cancel();
        task->finish(OcrResult{});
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
        task->finish(std::move(result));
    }
}

} // namespace quillet
