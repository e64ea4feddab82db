// What the hand-off costs per page, with a conversion that only releases the buffer: queuing a
// page (its 64-byte buffer included) and converting it, as the transfer loop streams pages with
// the back-pressure wait before each; then the cost of a run per page (a worker thread started
// and joined for every page), and of the run on the producer's own thread that mapped pages get.

#include "pipeline/ConversionWorker.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace quillet;

class ReleasingConversion : public PageConversion {
public:
    void runStarted() override { ++runs; }
    void convertPage(PageJob& page) override { page.imageData.release(); }
    long runs = 0;
};

PageJob smallPage() {
    PageJob page;
    if (!page.imageData.allocate(64)) {
        std::abort();
    }
    return page;
}

void reportRuns(benchmark::State& state, const ReleasingConversion& conversion) {
    state.SetItemsProcessed(state.iterations());
    state.counters["runs/page"] =
        static_cast<double>(conversion.runs) / static_cast<double>(state.iterations());
}

// Pages streamed as the transfer loop queues them: runs end whenever the worker catches up.
void BM_HandOffStreamedPages(benchmark::State& state) {
    ScanJobState job;
    job.saveToFile = 1;
    ReleasingConversion conversion;
    {
        ConversionWorker worker(job, conversion);
        for (auto _ : state) {
            worker.waitForQueueRoom();
            worker.queuePage(smallPage());
        }
        worker.waitForPreviousWorker();
    }
    reportRuns(state, conversion);
}
BENCHMARK(BM_HandOffStreamedPages)->UseRealTime();

// Every page its own run on a new worker thread: thread start, drain, end, join.
void BM_HandOffOneRunPerPage(benchmark::State& state) {
    ScanJobState job;
    job.saveToFile = 1;
    ReleasingConversion conversion;
    {
        ConversionWorker worker(job, conversion);
        for (auto _ : state) {
            worker.queuePage(smallPage());
            worker.waitForPreviousWorker();
        }
    }
    reportRuns(state, conversion);
}
BENCHMARK(BM_HandOffOneRunPerPage)->UseRealTime();

// A mapped page: the run happens on the producer's thread, so only the locking is left.
void BM_HandOffOnProducerThread(benchmark::State& state) {
    ScanJobState job;
    job.saveToFile = 1;
    job.pageInMappedFile = 1;
    ReleasingConversion conversion;
    {
        ConversionWorker worker(job, conversion);
        for (auto _ : state) {
            worker.queuePage(smallPage());
        }
    }
    reportRuns(state, conversion);
}
BENCHMARK(BM_HandOffOnProducerThread);

// The page alone (buffer allocated and freed), to subtract from the figures above.
void BM_PageBufferOnly(benchmark::State& state) {
    for (auto _ : state) {
        PageJob page = smallPage();
        benchmark::DoNotOptimize(page.imageData.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageBufferOnly);

} // namespace
