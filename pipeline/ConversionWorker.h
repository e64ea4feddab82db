#pragma once

#include "pipeline/PageConversion.h"
#include "records/PageJob.h"
#include "records/ScanJobState.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace quillet {

// How a wait for the worker spends its time between two tests of what it waits for: it must
// return after about `period` (at once for 0). Empty: the thread sleeps or blocks. A window
// passes one that lets its paint and timer events through meanwhile.
using PollPause = std::function<void(std::chrono::milliseconds period)>;

// Hands the pages of the transfer loop to the conversion, one run at a time. A run converts
// `pageQueue` from the front until it is empty; it happens on a worker thread started for the
// run, or, for a page in the mapped temporary file, on the thread that queued the page.
//
// Lock rules (all on `job.queueLock`): queuing a page and testing `workerBusy` are one locked
// step, and so are the run's last test of the queue and its clearing of `workerBusy` and
// `workerThread`; a page queued just as a run ends is therefore taken by that run or starts a
// new one, and never stays behind. The waits wait for that ended state, not for a signal, so a
// wait that begins after the run ended returns at once.
//
// Threads: queuePage and the waits are called by one producer thread (the transfer loop's, the
// user-interface thread); the conversion is called on whichever thread runs the run.
// Lifetime: `job` and `conversion` must outlive this object; the destructor waits for a run in
// progress to finish, so no worker is left using either.
class ConversionWorker {
public:
    // Starts a thread that calls `run`. Throws std::system_error (or std::bad_alloc) when no
    // thread can be had, as the std::thread constructor does.
    using ThreadStart = std::function<std::thread(std::function<void()> run)>;
    static std::thread startThread(std::function<void()> run);

    // More than this many queued pages make the producer wait for the run to end.
    static constexpr std::size_t kQueueLimit = 5;
    // How long waitForQueueRoom holds the producer: until the run has emptied the queue, or
    // only until the queue is back within its limit. A step that works on queued pages ahead
    // of their conversion (OCR) wants the latter: with the queue emptied its engines would
    // run out of pages while the producer fills it again.
    enum class QueueWait { UntilRunEnds, UntilRoom };
    // A step that works on queued pages ahead of their conversion (OCR) wants more of them
    // queued at once: `limit` (never below kQueueLimit) and `wait` from now on. Between runs.
    void setQueueLimit(std::size_t limit, QueueWait wait = QueueWait::UntilRunEnds);
    // Called by queuePage, with queueLock held, for every page it appends, with the page where
    // it now lies in `pageQueue` (where it stays until its conversion is over). Unset: nothing.
    void setPageQueued(std::function<void(PageJob&)> hook) { pageQueued_ = std::move(hook); }

    ConversionWorker(ScanJobState& job, PageConversion& conversion,
                     ThreadStart threadStart = startThread);
    ~ConversionWorker();
    ConversionWorker(const ConversionWorker&) = delete;
    ConversionWorker& operator=(const ConversionWorker&) = delete;

    // The hand-off, after a page is complete: appends `page` to `pageQueue` and, when no run is
    // in progress, starts one (`workerBusy` = 1). The run is on a new worker thread, or on this
    // thread before the call returns when `job.pageInMappedFile` is 1 or when no thread can be
    // started; `workerBusy` is never left at 1 without a run. When a run is in progress the
    // page just joins the queue and that run converts it.
    // True: the page (with its buffer) now belongs to the queue. False, with `page` left as it
    // was, when `job.saveToFile` is not 1 (nothing is converted then) or memory ran out.
    bool queuePage(PageJob&& page);

    // Back-pressure, before a new page is received: when more than the queue limit (kQueueLimit)
    // pages are queued and a run is in progress, waits, without time-out, until that run has ended
    // (the queue is empty and `workerBusy` is 0), or with QueueWait::UntilRoom until no more
    // than the limit are queued. Returns at once otherwise.
    void waitForQueueRoom();
    // Called by waitForQueueRoom, with queueLock held, just before it blocks: the moment the
    // producer is known to be held. Tests use it to let a held-back run go on only then, so
    // that what they see does not depend on timing. Unset: nothing.
    void setBeforeQueueWait(std::function<void()> hook) { beforeQueueWait_ = std::move(hook); }

    // Before a page that will be converted on this thread: waits, without time-out, until no
    // run is in progress, then joins the thread of the ended worker, so `workerThread` and
    // `endedWorker` are empty afterwards.
    void waitForPreviousWorker();

    // How the two waits above spend their time. Empty (the default): they block on
    // `workerEvent`. Otherwise they wait for the same state, on `workerEvent` too, but in
    // slices of kWaitSlice, and call `pause` with a period of 0 between two slices, without
    // the lock. The destructor's wait never pauses.
    void setWaitPause(PollPause pause) { waitPause_ = std::move(pause); }
    static constexpr std::chrono::milliseconds kWaitSlice{10};

private:
    void runToEmpty(bool onWorkerThread);
    // Waits with `lock` (on queueLock) held until `ready` holds, pausing as setWaitPause says.
    template <typename Ready>
    void waitUntil(std::unique_lock<std::mutex>& lock, Ready ready);

    ScanJobState& job_;
    PageConversion& conversion_;
    ThreadStart threadStart_;
    std::function<void()> beforeQueueWait_;
    std::function<void(PageJob&)> pageQueued_;
    std::size_t queueLimit_ = kQueueLimit;          // guarded by queueLock
    QueueWait queueWait_ = QueueWait::UntilRunEnds; // guarded by queueLock
    PollPause waitPause_;
};

// Poll periods of the waits for the worker: the session at the end of a batch, the main frame
// before it closes and the thumbnail list before it opens a file.
inline constexpr std::chrono::milliseconds kBatchEndPollPeriod{500};
inline constexpr std::chrono::milliseconds kWindowPollPeriod{1000};

// Tests `workerBusy` at least once every `period` until it is 0. Without a pause it waits on
// `workerEvent` between tests, so the end of a run is seen when it happens rather than at the next
// period; with one, the pause takes each period (a window lets paint and timer events through
// meanwhile). For the producer thread, which is the only one that starts runs, so the worker stays
// idle afterwards until it queues a page.
void pollUntilWorkerIdle(ScanJobState& job, std::chrono::milliseconds period,
                         const PollPause& pause = {});

} // namespace quillet
