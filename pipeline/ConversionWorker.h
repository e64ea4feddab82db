#pragma once

#include "pipeline/PageConversion.h"
#include "records/PageJob.h"
#include "records/ScanJobState.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace quillet {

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

    // Back-pressure, before a new page is received: when more than kQueueLimit pages are
    // queued and a run is in progress, blocks, without time-out, until that run has ended (the
    // queue is empty and `workerBusy` is 0). Returns at once otherwise.
    void waitForQueueRoom();

    // Before a page that will be converted on this thread: blocks, without time-out, until no
    // run is in progress, then joins the thread of the ended worker, so `workerThread` and
    // `endedWorker` are empty afterwards.
    void waitForPreviousWorker();

private:
    void runToEmpty(bool onWorkerThread);

    ScanJobState& job_;
    PageConversion& conversion_;
    ThreadStart threadStart_;
};

// Poll periods of the waits for the worker: the session at the end of a batch, the main frame
// before it closes and the thumbnail list before it opens a file.
inline constexpr std::chrono::milliseconds kBatchEndPollPeriod{500};
inline constexpr std::chrono::milliseconds kWindowPollPeriod{1000};

// Tests `workerBusy` at least once every `period` until it is 0; between tests it waits on
// `workerEvent`, so the end of a run is seen when it happens rather than at the next period.
// For the producer thread, which is the only one that starts runs, so the worker stays idle
// afterwards until it queues a page.
void pollUntilWorkerIdle(ScanJobState& job, std::chrono::milliseconds period);

} // namespace quillet
