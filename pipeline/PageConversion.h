#pragma once

#include "records/PageJob.h"

namespace quillet {

// The work a conversion run does, as the conversion worker (ConversionWorker) calls it: the run
// starts, each queued page is converted in turn, oldest first, and the run finishes once the
// queue is empty. A run happens on the worker thread or on the thread that queued the page,
// never two at a time, so an implementation needs no lock of its own for its state between
// pages (the multi-page document under construction, for example).
//
// Calls are made without `queueLock` held; the producer keeps appending pages meanwhile.
class PageConversion {
public:
    virtual ~PageConversion() = default;

    // Once at the start of a run, before its first page.
    virtual void runStarted() {}

    // Converts and writes one page and releases its buffer (`page.imageData.release()`).
    // `page` is the entry at the front of `pageQueue`; it stays there, untouched by anyone
    // else, until this returns, and is then removed (which frees a buffer not yet released).
    // Use it through this reference only: the queue itself is being appended to. Failures are
    // the conversion's own business (logged per page); an exception that escapes drops the page
    // and the run goes on with the next one.
    virtual void convertPage(PageJob& page) = 0;

    // Once when the run has found the queue empty, before the run is marked as ended. A page
    // queued after this call still gets converted: a new run starts for it (runStarted again).
    virtual void runFinished() {}
};

} // namespace quillet
