#include "records/ScanJobState.h"

namespace quillet {

ScanJobState::~ScanJobState() {
    std::thread ended;
    {
        std::unique_lock lock(queueLock);
        // A worker thread hands its own handle over to endedWorker in its last locked step;
        // after that it touches nothing of this record.
        workerEvent.wait(lock, [this] { return !workerThread.joinable(); });
        ended = std::move(endedWorker);
    }
    if (ended.joinable()) {
        ended.join();
    }
}

std::string defaultOutputFolder(const std::string& home) {
    return home + "/My Scan";
}

} // namespace quillet
