#pragma once

#include "twain/sources/sane/SaneDevice.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet::sanesource {

// What a look for the source's device found.
struct FoundDevice {
    std::unique_ptr<SaneDevice> sane; // open, when asked to open it and it opened
    std::string name;                 // the SANE name of the device found; empty: none
    std::string vendorModel;          // "<vendor> <model>"; empty when SANE does not list it
    bool timedOut = false;            // SANE did not answer within the time allowed
};

// Looks for the device `name` (empty: the first one SANE lists) among the devices attached to
// this machine first, then among those on the network, and with `open` opens it. SANE is
// started, asked and (unless the open device is handed back) left on a thread of its own, and
// the caller waits no longer than `timeoutSeconds`: listing the network takes seconds, and a
// network device that does not answer can hold sane_open far longer. A look given up finishes
// on its thread and leaves SANE there; the next look waits for it within its own time, so SANE
// is never entered twice.
FoundDevice lookUpDevice(const std::string& name, bool open, double timeoutSeconds);

// One device as SANE lists it, and whether it is attached to this machine or on the network.
struct ListedDevice {
    std::string name, vendor, model;
    bool local = false;
};

// Every device SANE finds through the started session `sane` (the open source's), those attached
// to this machine first, then those on the network (which takes seconds). It lists on a thread
// of its own, under the same rule as lookUpDevice: it waits for an earlier look to leave SANE,
// and a look that follows waits for it. Within its time the listing holds a share of the
// session; the owner makes no SANE call until end() has said the listing is over.
//
// The object is built by the data source, whose code runs the thread (the Setup module links
// its own copy of these parts, and with it a lock of its own); the dialog only reads it.
class DeviceListing {
public:
    DeviceListing(std::shared_ptr<SaneDevice> sane, double timeoutSeconds);
    ~DeviceListing();
    DeviceListing(const DeviceListing&) = delete;
    DeviceListing& operator=(const DeviceListing&) = delete;

    // `done` is called once the listing is over within its time (on the listing's thread, or at
    // once on the caller's when it is over already), never after end().
    void whenDone(std::function<void()> done);
    // Over within its time: devices() holds the list (empty when SANE lists none).
    bool done() const;
    std::vector<ListedDevice> devices() const;
    double timeoutSeconds() const { return timeoutSeconds_; }

    // Waits for the listing, no longer than its time from the start. True when it is over;
    // false when it was given up: its thread is still inside SANE and keeps its share of the
    // session until SANE returns, so the owner must drop its own share and use the session no
    // more (the last share closes the device and leaves SANE on that thread).
    bool end();

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        bool over = false;   // the thread needs SANE no more
        bool listed = false; // and it listed the devices (else SANE could not be had in time)
        bool ended = false;  // end() was called: `done` is not called any more
        std::vector<ListedDevice> devices;
        std::function<void()> done;
    };
    std::shared_ptr<State> state_;
    std::chrono::steady_clock::time_point deadline_;
    double timeoutSeconds_;
    std::thread thread_;
    bool over_ = false; // what end() found
};

} // namespace quillet::sanesource
