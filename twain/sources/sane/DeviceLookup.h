#pragma once

#include "twain/sources/sane/SaneDevice.h"

#include <memory>
#include <string>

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

} // namespace quillet::sanesource
