/*
 * Destroying a job joins its worker thread, without holding queueLock during the wait.
 */
#include "acquisition/ScanJobState.h"

namespace quillet {

ScanJobState::~ScanJobState() {
    std::thread worker;
    {
        std::lock_guard lock(queueLock);
        worker = std::move(workerThread);
    }
    if (worker.joinable()) {
        worker.join();
    }
}

} // namespace quillet
