/*
 * Runs SANE searches on worker threads so that a caller can stop waiting at a deadline even though
 * a SANE call cannot be interrupted. One flag, shared by both kinds of search, admits one worker
 * at a time and stays set until that worker is finished with SANE. Results cross to the caller
 * through a mutex-guarded block owned jointly by both threads, so it outlives whichever leaves
 * first. A worker given up is detached, after the module has been pinned in memory.
 */
#include "twain/sources/sane/DeviceLookup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quillet::sanesource {

namespace {

std::mutex lookupMutex;
std::condition_variable lookupEnded;
// A flag and not a held mutex, because lookUpDevice sets it on the caller's thread and the worker
// clears it, while a std::mutex must be unlocked by the thread that locked it.
bool lookupRunning = false; // a look's thread is inside SANE

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
}

// Waits for an earlier look to leave SANE; false when it is still inside at `deadline`.
bool enterSane(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(lookupMutex);
    // The predicate is tested before any waiting, so a deadline already past still succeeds when
    // SANE is free.
    if (!lookupEnded.wait_until(lock, deadline, [] { return !lookupRunning; })) {
        return false;
    }
    lookupRunning = true;
    return true;
}

void leaveSane() {
    {
        std::lock_guard lock(lookupMutex);
        lookupRunning = false;
    }
    lookupEnded.notify_all();
}

// The device among `listed`: `name`, or the first one for an empty name.
const SaneDevice::Listed* pick(const std::vector<SaneDevice::Listed>& listed,
                               const std::string& name) {
    for (const auto& d : listed) {
        if (name.empty() || d.name == name) {
            return &d;
        }
    }
    return nullptr;
}

FoundDevice look(const std::string& name, bool open) {
    FoundDevice found;
    auto sane = std::make_unique<SaneDevice>();
    if (!sane->initialised()) {
        return found;
    }
    const auto local = sane->devices(true);
    const SaneDevice::Listed* device = pick(local, name);
    // Declared out here because `device` may point into it until the end of the function.
    std::vector<SaneDevice::Listed> all;
    if (!device) {
        all = sane->devices(false);
        device = pick(all, name);
    }
    if (device) {
        found.name = device->name;
        found.vendorModel = device->vendor + " " + device->model;
    } else {
        found.name = name; // perhaps a device SANE opens without listing it
    }
    // When opening fails the name stays filled and `sane` stays null; the session then ends on
    // return, before the worker calls leaveSane().
    if (open && !found.name.empty() && sane->open(found.name)) {
        found.sane = std::move(sane);
    }
    return found;
}

// Keeps this module loaded for the life of the process: a look given up still runs its code
// after the manager may have unloaded the data source.
void keepModuleLoaded() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&lookUpDevice), &info) && info.dli_fname) {
        // RTLD_NOLOAD loads nothing new: it only adds RTLD_NODELETE to the module already in
        // memory.
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

std::vector<ListedDevice> listEveryDevice(const SaneDevice& sane) {
    std::vector<ListedDevice> out;
    for (const auto& d : sane.devices(true)) {
        out.push_back({d.name, d.vendor, d.model, true});
    }
    // This listing may repeat the local devices, so known names are skipped: local {A} and full
    // {A, B} give A as local and B as not.
    for (const auto& d : sane.devices(false)) {
        if (std::none_of(out.begin(), out.end(), [&](const auto& l) { return l.name == d.name; })) {
            out.push_back({d.name, d.vendor, d.model, false});
        }
    }
    return out;
}

} // namespace

FoundDevice lookUpDevice(const std::string& name, bool open, double timeoutSeconds) {
    // One deadline covers both waits: of 10 seconds, 4 spent on an earlier look leave 6 for this
    // one.
    const auto deadline = deadlineAfter(timeoutSeconds);
    FoundDevice timedOut;
    timedOut.timedOut = true;
    if (!enterSane(deadline)) {
        return timedOut; // an earlier look is still inside SANE
    }

    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        FoundDevice found;
    };
    const auto shared = std::make_shared<Shared>();
    std::thread worker([shared, name, open] {
        FoundDevice found = look(name, open);
        {
            std::lock_guard lock(shared->mutex);
            if (!shared->abandoned) {
                shared->found = std::move(found);
                shared->finished = true;
            }
        }
        // Must come before leaveSane(), or the next look could enter while this session is still
        // closing. After a hand-over it has nothing left to close.
        found = {}; // given up: the device is closed and SANE left here
        leaveSane();
        shared->done.notify_all();
    });

    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_until(lock, deadline, [&] { return shared->finished; })) {
        // Set under the mutex the worker takes to deliver, so a result is either handed over or
        // discarded by the worker, never both.
        shared->abandoned = true;
        lock.unlock();
        keepModuleLoaded();
        worker.detach();
        return timedOut;
    }
    FoundDevice found = std::move(shared->found);
    lock.unlock();
    worker.join(); // it only leaves its flags behind now
    return found;
}

DeviceListing::DeviceListing(std::shared_ptr<SaneDevice> sane, double timeoutSeconds)
    : state_(std::make_shared<State>()), deadline_(deadlineAfter(timeoutSeconds)),
      timeoutSeconds_(timeoutSeconds) {
    // Captures copies and not `this`, since a detached thread can outlive the object.
    thread_ = std::thread([state = state_, sane = std::move(sane), deadline = deadline_]() mutable {
        const bool entered = enterSane(deadline);
        std::vector<ListedDevice> devices;
        if (entered && sane) {
            devices = listEveryDevice(*sane);
        }
        {
            std::lock_guard lock(state->mutex);
            state->devices = std::move(devices);
            state->listed = entered;
            state->over = true;
            if (!state->ended && state->done) {
                // Runs with the mutex held, so end() cannot return in the middle of it; the
                // callback must not call done(), devices() or end(), which would lock the same
                // mutex again.
                state->done();
            }
        }
        state->changed.notify_all();
        if (entered) {
            sane.reset(); // given up, this was the last share: sane_close and sane_exit here
            leaveSane();
        }
    });
}

DeviceListing::~DeviceListing() {
    end();
}

void DeviceListing::whenDone(std::function<void()> done) {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) {
        return;
    }
    if (state_->over) {
        done();
    } else {
        // There is one slot: a later callback replaces an earlier one that has not run.
        state_->done = std::move(done);
    }
}

bool DeviceListing::done() const {
    std::lock_guard lock(state_->mutex);
    return state_->listed;
}

std::vector<ListedDevice> DeviceListing::devices() const {
    std::lock_guard lock(state_->mutex);
    return state_->devices;
}

bool DeviceListing::end() {
    // A repeated call, such as the destructor's after an explicit end(), finds the thread joined
    // or detached and returns the stored result.
    if (!thread_.joinable()) {
        return over_;
    }
    std::unique_lock lock(state_->mutex);
    // True also when the thread never got into SANE; done() tells the two apart.
    over_ = state_->changed.wait_until(lock, deadline_, [this] { return state_->over; });
    state_->ended = true;
    state_->done = nullptr;
    lock.unlock();
    if (over_) {
        thread_.join();
    } else {
        keepModuleLoaded();
        thread_.detach();
    }
    return over_;
}

} // namespace quillet::sanesource
