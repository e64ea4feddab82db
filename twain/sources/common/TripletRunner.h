#pragma once

#include "twain/TwainTypes.h"

#include <condition_variable>
#include <mutex>

namespace quillet::sources {

// Runs one DS_Entry triplet through `dispatch`: one triplet at a time (`calls`), with `inCall`
// set under `lock` while it runs, so that a thread of the source's own can wait on `wake` until
// no triplet runs (events are never raised from inside one). An exception becomes TWRC_FAILURE
// with TWCC_BUMMER in `condition`; nothing leaves DS_Entry.
template <class Dispatch>
TW_UINT16 runTriplet(std::mutex& calls, std::mutex& lock, std::condition_variable& wake,
                     bool& inCall, TW_UINT16& condition, Dispatch&& dispatch) {
    std::lock_guard call(calls);
    {
        std::lock_guard hold(lock);
        inCall = true;
    }
    TW_UINT16 rc = TWRC_FAILURE;
    try {
        rc = dispatch();
    } catch (...) {
        condition = TWCC_BUMMER;
        rc = TWRC_FAILURE;
    }
    {
        std::lock_guard hold(lock);
        inCall = false;
    }
    wake.notify_all();
    return rc;
}

} // namespace quillet::sources
