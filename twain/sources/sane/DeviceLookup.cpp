#include "twain/sources/sane/DeviceLookup.h"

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
bool lookupRunning = false; // a look's thread is inside SANE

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
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

} // namespace

FoundDevice lookUpDevice(const std::string& name, bool open, double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    FoundDevice timedOut;
    timedOut.timedOut = true;
    {
        std::unique_lock lock(lookupMutex);
        if (!lookupEnded.wait_until(lock, deadline, [] { return !lookupRunning; })) {
            return timedOut; // an earlier look is still inside SANE
        }
        lookupRunning = true;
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
        found = {}; // given up: the device is closed and SANE left here
        {
            std::lock_guard lock(lookupMutex);
            lookupRunning = false;
        }
        lookupEnded.notify_all();
        shared->done.notify_all();
    });

    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_until(lock, deadline, [&] { return shared->finished; })) {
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

} // namespace quillet::sanesource
