#include "pipeline/ConversionWorker.h"

#include "support/TestRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace quillet {
namespace {

// A page whose buffer carries its sequence number, so the conversion can tell which page it got
// and that the buffer is still the page's own.
PageJob makePage(std::int32_t sequence) {
    PageJob page;
    EXPECT_TRUE(page.imageData.allocate(64));
    std::memcpy(page.imageData.data(), &sequence, sizeof sequence);
    page.pageNumber = sequence;
    return page;
}

// Holds conversions back until the test lets them go.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    // As pass, but goes on after `limit` all the same: a fault that never opens the gate
    // then fails the test instead of hanging it.
    void passWithin(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, limit, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Records what each run did. Only one run is ever in progress, so the plain members are
// ordered by the hand-off's lock; ThreadSanitizer reports it if two runs overlap.
class RecordingConversion : public PageConversion {
public:
    explicit RecordingConversion(ScanJobState& job, Gate* gate = nullptr)
        : job_(job), gate_(gate) {}

    void runStarted() override {
        if (activeRuns_.fetch_add(1) != 0) {
            ++overlappingRuns;
        }
        ++runs;
    }
    void convertPage(PageJob& page) override {
        if (gate_ != nullptr) {
            gate_->pass();
        }
        {
            std::lock_guard lock(job_.queueLock);
            maxQueued = std::max(maxQueued, job_.pageQueue.size());
            frontMatches = frontMatches && &job_.pageQueue.front() == &page;
        }
        if (page.imageData.size() < sizeof(std::int32_t)) {
            ++pagesWithoutBuffer;
            return;
        }
        std::int32_t sequence = 0;
        std::memcpy(&sequence, page.imageData.data(), sizeof sequence);
        if (sequence != page.pageNumber) {
            ++pagesWithoutBuffer;
        }
        converted.push_back(sequence);
        threads.push_back(std::this_thread::get_id());
        page.imageData.release();
        for (int i = 0; i < spinPerPage; ++i) {
            std::this_thread::yield();
        }
    }
    void runFinished() override {
        // Widens the window in which a page arrives after the drain but before the run ends.
        for (int i = 0; i < spinAtRunEnd; ++i) {
            std::this_thread::yield();
        }
        activeRuns_.fetch_sub(1);
    }

    int spinPerPage = 0;
    int spinAtRunEnd = 0;
    std::vector<std::int32_t> converted;
    std::vector<std::thread::id> threads;
    int runs = 0;
    int overlappingRuns = 0;
    int pagesWithoutBuffer = 0;
    std::size_t maxQueued = 0;
    bool frontMatches = true;

private:
    ScanJobState& job_;
    Gate* gate_;
    std::atomic<int> activeRuns_{0};
};

// Counts thread starts and fails the ones the test picks.
struct ThreadStarts {
    std::function<bool(int)> fails = [](int) { return false; };
    int started = 0;
    int refused = 0;

    ConversionWorker::ThreadStart function() {
        return [this](std::function<void()> run) {
            if (fails(started + refused)) {
                ++refused;
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            ++started;
            return ConversionWorker::startThread(std::move(run));
        };
    }
};

struct ConversionWorkerTest : ::testing::Test {
    ConversionWorkerTest() { job.saveToFile = 1; }

    void expectIdle() {
        std::lock_guard lock(job.queueLock);
        EXPECT_EQ(job.workerBusy, 0);
        EXPECT_TRUE(job.pageQueue.empty());
        EXPECT_FALSE(job.workerThread.joinable());
    }

    ScanJobState job;
    Gate gate;
    ThreadStarts starts;
};

TEST_F(ConversionWorkerTest, IdleHandOffStartsOneWorkerThatConvertsThePage) {
    RecordingConversion conversion(job);
    ConversionWorker worker(job, conversion, starts.function());
    ASSERT_TRUE(worker.queuePage(makePage(1)));
    worker.waitForPreviousWorker();

    EXPECT_EQ(conversion.converted, std::vector<std::int32_t>{1});
    EXPECT_NE(conversion.threads.at(0), std::this_thread::get_id());
    EXPECT_EQ(starts.started, 1);
    EXPECT_TRUE(conversion.frontMatches);
    expectIdle();
    EXPECT_FALSE(job.endedWorker.joinable()); // joined by the wait
}

TEST_F(ConversionWorkerTest, PagesQueuedDuringARunAreConvertedByThatRun) {
    RecordingConversion conversion(job, &gate);
    ConversionWorker worker(job, conversion, starts.function());
    for (std::int32_t page = 1; page <= 3; ++page) {
        ASSERT_TRUE(worker.queuePage(makePage(page)));
    }
    EXPECT_EQ(job.workerBusy, 1); // page 1 is held at the gate
    gate.open();
    worker.waitForPreviousWorker();

    EXPECT_EQ(conversion.converted, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(starts.started, 1);
    EXPECT_EQ(conversion.runs, 1);
    expectIdle();
}

TEST_F(ConversionWorkerTest, EachIdleHandOffAfterARunEndedStartsANewRun) {
    RecordingConversion conversion(job);
    ConversionWorker worker(job, conversion, starts.function());
    for (std::int32_t page = 1; page <= 3; ++page) {
        ASSERT_TRUE(worker.queuePage(makePage(page)));
        pollUntilWorkerIdle(job, std::chrono::milliseconds(1));
    }
    worker.waitForPreviousWorker();
    EXPECT_EQ(conversion.converted, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(starts.started, 3);
    EXPECT_EQ(conversion.runs, 3);
    expectIdle();
}

TEST_F(ConversionWorkerTest, WithSavingOffNothingIsQueuedOrStarted) {
    job.saveToFile = 0;
    RecordingConversion conversion(job);
    ConversionWorker worker(job, conversion, starts.function());
    PageJob page = makePage(1);
    EXPECT_FALSE(worker.queuePage(std::move(page)));
    EXPECT_FALSE(page.imageData.empty()); // NOLINT(bugprone-use-after-move): still the caller's
    EXPECT_EQ(starts.started + starts.refused, 0);
    EXPECT_TRUE(conversion.converted.empty());
    expectIdle();
}

TEST_F(ConversionWorkerTest, MappedPageIsConvertedOnTheCallingThreadBeforeTheCallReturns) {
    RecordingConversion conversion(job);
    ConversionWorker worker(job, conversion, starts.function());
    job.pageInMappedFile = 1;
    ASSERT_TRUE(worker.queuePage(makePage(1)));

    EXPECT_EQ(conversion.converted, std::vector<std::int32_t>{1});
    EXPECT_EQ(conversion.threads.at(0), std::this_thread::get_id());
    EXPECT_EQ(starts.started, 0);
    expectIdle();
}

TEST_F(ConversionWorkerTest, ThreadThatCannotStartLeavesTheFlagClearAndNoPageBehind) {
    RecordingConversion conversion(job);
    starts.fails = [](int attempt) { return attempt == 0; };
    ConversionWorker worker(job, conversion, starts.function());

    // The run happens here instead, before the call returns.
    ASSERT_TRUE(worker.queuePage(makePage(1)));
    EXPECT_EQ(conversion.converted, std::vector<std::int32_t>{1});
    EXPECT_EQ(conversion.threads.at(0), std::this_thread::get_id());
    expectIdle();

    // The next hand-off tries a thread again.
    ASSERT_TRUE(worker.queuePage(makePage(2)));
    worker.waitForPreviousWorker();
    EXPECT_EQ(conversion.converted, (std::vector<std::int32_t>{1, 2}));
    EXPECT_NE(conversion.threads.at(1), std::this_thread::get_id());
    EXPECT_EQ(starts.refused, 1);
    EXPECT_EQ(starts.started, 1);
    expectIdle();
}

TEST_F(ConversionWorkerTest, OutOfMemoryForTheThreadIsHandledLikeAThreadThatCannotStart) {
    RecordingConversion conversion(job);
    ConversionWorker worker(job, conversion,
                            [](std::function<void()>) -> std::thread { throw std::bad_alloc(); });
    ASSERT_TRUE(worker.queuePage(makePage(1)));
    EXPECT_EQ(conversion.converted, std::vector<std::int32_t>{1});
    expectIdle();
}

TEST_F(ConversionWorkerTest, ConversionThatThrowsDropsOnlyItsPage) {
    struct Throwing : RecordingConversion {
        using RecordingConversion::RecordingConversion;
        void convertPage(PageJob& page) override {
            if (page.pageNumber == 2) {
                throw std::runtime_error("cannot write");
            }
            RecordingConversion::convertPage(page);
        }
    } conversion(job, &gate);
    ConversionWorker worker(job, conversion, starts.function());
    for (std::int32_t page = 1; page <= 3; ++page) {
        ASSERT_TRUE(worker.queuePage(makePage(page)));
    }
    gate.open();
    worker.waitForPreviousWorker();
    EXPECT_EQ(conversion.converted, (std::vector<std::int32_t>{1, 3}));
    expectIdle();
}

TEST_F(ConversionWorkerTest, FiveQueuedPagesDoNotHoldTheProducer) {
    RecordingConversion conversion(job, &gate);
    ConversionWorker worker(job, conversion, starts.function());
    for (std::int32_t page = 1; page <= 5; ++page) {
        ASSERT_TRUE(worker.queuePage(makePage(page)));
    }
    worker.waitForQueueRoom(); // would never return while the gate is shut
    {
        std::lock_guard lock(job.queueLock);
        EXPECT_EQ(job.pageQueue.size(), 5u);
        EXPECT_EQ(job.workerBusy, 1);
    }
    gate.open();
    worker.waitForPreviousWorker();
    EXPECT_EQ(conversion.converted.size(), 5u);
}

TEST_F(ConversionWorkerTest, SixQueuedPagesHoldTheProducerUntilTheRunHasEmptiedTheQueue) {
    RecordingConversion conversion(job, &gate);
    ConversionWorker worker(job, conversion, starts.function());
    for (std::int32_t page = 1; page <= 6; ++page) {
        ASSERT_TRUE(worker.queuePage(makePage(page)));
    }
    // The run goes on only once the producer waits, so the wait cannot find a queue that the
    // run has already shortened.
    bool held = false;
    worker.setBeforeQueueWait([&] {
        held = true;
        gate.open();
    });
    worker.waitForQueueRoom();
    EXPECT_TRUE(held);
    {
        std::lock_guard lock(job.queueLock);
        EXPECT_TRUE(job.pageQueue.empty());
        EXPECT_EQ(job.workerBusy, 0);
    }
    EXPECT_EQ(conversion.converted, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
    worker.waitForPreviousWorker();
}

// Held until there is room, the producer goes on as soon as one page has left a queue over
// its limit, while the run still converts the next: a step that works on queued pages ahead of
// their conversion never runs out of them.
TEST_F(ConversionWorkerTest, UntilRoomHoldsTheProducerOnlyUntilAPageHasLeftTheQueue) {
    struct HeldAtPageTwo : RecordingConversion {
        HeldAtPageTwo(ScanJobState& job, Gate& first, Gate& second)
            : RecordingConversion(job, &first), second_(second) {}
        void convertPage(PageJob& page) override {
            if (page.pageNumber == 2) {
                second_.passWithin(std::chrono::seconds(20));
            }
            RecordingConversion::convertPage(page);
        }
        Gate& second_;
    };
    Gate second;
    HeldAtPageTwo conversion(job, gate, second);
    ConversionWorker worker(job, conversion, starts.function());
    worker.setQueueLimit(8, ConversionWorker::QueueWait::UntilRoom);
    for (std::int32_t page = 1; page <= 9; ++page) {
        ASSERT_TRUE(worker.queuePage(makePage(page)));
    }
    worker.setBeforeQueueWait([&] { gate.open(); });
    worker.waitForQueueRoom();
    {
        std::lock_guard lock(job.queueLock);
        EXPECT_EQ(job.pageQueue.size(), 8u); // page 2 at the front, being converted
        EXPECT_EQ(job.workerBusy, 1);
    }
    second.open();
    worker.waitForPreviousWorker();
    EXPECT_EQ(conversion.converted, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    expectIdle();
}

TEST_F(ConversionWorkerTest, WaitsThatBeginAfterTheRunEndedReturnAtOnce) {
    RecordingConversion conversion(job);
    ConversionWorker worker(job, conversion, starts.function());
    for (std::int32_t page = 1; page <= 8; ++page) {
        ASSERT_TRUE(worker.queuePage(makePage(page)));
    }
    pollUntilWorkerIdle(job, std::chrono::milliseconds(1));
    // The run is over before any of these begins; none may wait for a wake-up that has passed.
    worker.waitForQueueRoom();
    worker.waitForPreviousWorker();
    worker.waitForPreviousWorker();
    pollUntilWorkerIdle(job, kWindowPollPeriod);
    EXPECT_EQ(conversion.converted.size(), 8u);
    expectIdle();
}

TEST_F(ConversionWorkerTest, PollSpendsEachPeriodInTheCallersPauseUntilTheRunEnded) {
    RecordingConversion conversion(job, &gate);
    ConversionWorker worker(job, conversion, starts.function());
    std::vector<std::chrono::milliseconds> pauses;
    const PollPause pause = [&](std::chrono::milliseconds period) {
        pauses.push_back(period);
        if (pauses.size() == 2) {
            gate.open(); // the run ends while the poller is in its pause
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ASSERT_TRUE(worker.queuePage(makePage(1)));
    pollUntilWorkerIdle(job, std::chrono::milliseconds(7), pause);
    ASSERT_GE(pauses.size(), 2u);
    for (const auto period : pauses) {
        EXPECT_EQ(period, std::chrono::milliseconds(7));
    }
    EXPECT_EQ(job.workerBusy, 0);
    EXPECT_EQ(conversion.converted, (std::vector<std::int32_t>{1}));

    // Nothing to wait for: the pause is not taken at all.
    pauses.clear();
    pollUntilWorkerIdle(job, std::chrono::milliseconds(7), pause);
    EXPECT_TRUE(pauses.empty());
    worker.waitForPreviousWorker();
}

// The two waits of the producer with a pause: the same state is waited for, and the pause is
// taken, without the lock, while the run goes on.
struct PausedWait {
    const char* name;
    void (ConversionWorker::*wait)();

    friend void PrintTo(const PausedWait& c, std::ostream* os) { test::printRow(os, c.name); }
};

class ConversionWorkerPausedWaitTest : public ConversionWorkerTest,
                                       public ::testing::WithParamInterface<PausedWait> {};

TEST_P(ConversionWorkerPausedWaitTest, PausesWhileTheRunGoesOnAndEndsWithIt) {
    RecordingConversion conversion(job, &gate);
    ConversionWorker worker(job, conversion, starts.function());
    std::vector<std::chrono::milliseconds> pauses;
    bool lockFreeInPause = true;
    worker.setWaitPause([&](std::chrono::milliseconds period) {
        pauses.push_back(period);
        // The run can take the lock meanwhile: the pause holds none.
        if (std::unique_lock lock(job.queueLock, std::try_to_lock); !lock.owns_lock()) {
            lockFreeInPause = false;
        }
        if (pauses.size() == 3) {
            gate.open(); // the run ends while the producer is in its pause
        }
    });
    for (std::int32_t page = 1; page <= 7; ++page) {
        ASSERT_TRUE(worker.queuePage(makePage(page)));
    }
    (worker.*GetParam().wait)();
    ASSERT_GE(pauses.size(), 3u);
    for (const auto period : pauses) {
        EXPECT_EQ(period, std::chrono::milliseconds(0));
    }
    EXPECT_TRUE(lockFreeInPause);
    {
        std::lock_guard lock(job.queueLock);
        EXPECT_TRUE(job.pageQueue.empty());
        EXPECT_EQ(job.workerBusy, 0);
    }
    EXPECT_EQ(conversion.converted, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7}));

    // Nothing to wait for: no pause at all.
    pauses.clear();
    worker.waitForPreviousWorker();
    worker.waitForQueueRoom();
    EXPECT_TRUE(pauses.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ConversionWorkerPausedWaitTest,
    ::testing::Values(PausedWait{"QueueRoom", &ConversionWorker::waitForQueueRoom},
                      PausedWait{"PreviousWorker", &ConversionWorker::waitForPreviousWorker}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ConversionWorkerTest, DestroyingTheWorkerWaitsWithoutThePause) {
    RecordingConversion conversion(job, &gate);
    int pauses = 0;
    std::thread opener;
    {
        ConversionWorker worker(job, conversion, starts.function());
        worker.setWaitPause([&](std::chrono::milliseconds) { ++pauses; });
        ASSERT_TRUE(worker.queuePage(makePage(1)));
        opener = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.open();
        });
    }
    opener.join();
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(conversion.converted, (std::vector<std::int32_t>{1}));
    expectIdle();
}

// Every run is held at its first page until the producer has to wait for it, so the producer
// is held at every seventh page, and the worker goes on only once the producer waits: what the
// test sees after each wait is fixed by the order of events, not by timing.
TEST_F(ConversionWorkerTest, SlowConversionHoldsTheProducerAndLosesNoPage) {
    RecordingConversion conversion(job, &gate);
    conversion.spinPerPage = 200;
    ConversionWorker worker(job, conversion, starts.function());
    bool held = false;
    worker.setBeforeQueueWait([&] {
        held = true;
        gate.open();
    });
    constexpr std::int32_t kPages = 300;
    int holds = 0;
    for (std::int32_t page = 0; page < kPages; ++page) {
        held = false;
        worker.waitForQueueRoom();
        if (held) {
            ++holds;
            std::lock_guard lock(job.queueLock);
            ASSERT_TRUE(job.pageQueue.empty());
            ASSERT_EQ(job.workerBusy, 0);
            gate.close(); // the next run waits at its first page again
        }
        ASSERT_TRUE(worker.queuePage(makePage(page)));
        std::lock_guard lock(job.queueLock);
        ASSERT_LE(job.pageQueue.size(), ConversionWorker::kQueueLimit + 1);
    }
    gate.open();
    worker.waitForPreviousWorker();

    // Pages 6, 12, ... 294 found six pages queued behind a held run.
    EXPECT_EQ(holds, (kPages - 1) / 6);
    ASSERT_EQ(conversion.converted.size(), static_cast<std::size_t>(kPages));
    for (std::int32_t page = 0; page < kPages; ++page) {
        EXPECT_EQ(conversion.converted[static_cast<std::size_t>(page)], page);
    }
    EXPECT_LE(conversion.maxQueued, ConversionWorker::kQueueLimit + 1);
    EXPECT_EQ(conversion.pagesWithoutBuffer, 0);
    expectIdle();
}

TEST_F(ConversionWorkerTest, DestroyingTheWorkerWaitsForTheRunToConvertEveryQueuedPage) {
    auto state = std::make_unique<ScanJobState>();
    state->saveToFile = 1;
    RecordingConversion conversion(*state, &gate);
    auto worker = std::make_unique<ConversionWorker>(*state, conversion, starts.function());
    for (std::int32_t page = 1; page <= 4; ++page) {
        ASSERT_TRUE(worker->queuePage(makePage(page)));
    }
    gate.open();
    worker.reset();
    state.reset(); // no thread left running or joinable
    EXPECT_EQ(conversion.converted, (std::vector<std::int32_t>{1, 2, 3, 4}));
}

// Thousands of pages from one producer, as the transfer loop queues them, while runs start and
// end all the time: on worker threads, on the producer thread for mapped pages, and there too
// when a thread cannot be started. No page may be lost, converted twice or out of order, no
// two runs may overlap, and each buffer arrives intact and is released once.
TEST_F(ConversionWorkerTest, StressEveryPageConvertedOnceWhileRunsStartAndEnd) {
    constexpr std::int32_t kPages = 10000;
    RecordingConversion conversion(job);
    conversion.spinAtRunEnd = 3;
    starts.fails = [](int attempt) { return attempt % 11 == 5; };
    std::vector<int> timesConverted(kPages, 0);
    {
        ConversionWorker worker(job, conversion, starts.function());
        for (std::int32_t page = 0; page < kPages; ++page) {
            job.pageInMappedFile = 0;
            if (page % 97 == 0) {
                worker.waitForPreviousWorker();
                job.pageInMappedFile = 1;
            }
            worker.waitForQueueRoom();
            ASSERT_TRUE(worker.queuePage(makePage(page)));
            if (page % 7 == 0) {
                std::this_thread::yield(); // lets the worker catch up and end its run
            }
        }
        pollUntilWorkerIdle(job, std::chrono::milliseconds(1));
    }
    expectIdle();
    EXPECT_FALSE(job.endedWorker.joinable());

    for (std::int32_t sequence : conversion.converted) {
        ASSERT_GE(sequence, 0);
        ASSERT_LT(sequence, kPages);
        ++timesConverted[static_cast<std::size_t>(sequence)];
    }
    for (std::int32_t page = 0; page < kPages; ++page) {
        ASSERT_EQ(timesConverted[static_cast<std::size_t>(page)], 1) << "page " << page;
    }
    for (std::size_t i = 1; i < conversion.converted.size(); ++i) {
        ASSERT_LT(conversion.converted[i - 1], conversion.converted[i]);
    }
    EXPECT_EQ(conversion.pagesWithoutBuffer, 0);
    EXPECT_EQ(conversion.overlappingRuns, 0);
    EXPECT_TRUE(conversion.frontMatches);
    EXPECT_LE(conversion.maxQueued, ConversionWorker::kQueueLimit + 1);
    EXPECT_GT(starts.started, 1);
    EXPECT_GT(starts.refused, 0);
    EXPECT_GT(conversion.runs, starts.started);
}

} // namespace
} // namespace quillet
