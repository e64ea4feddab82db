/*
 * Checks that a set event lets one wait through and then clears itself, that repeated sets do not
 * add up, and that a waiter on another thread also sees what was written before set().
 */
#include "platform/AutoResetEvent.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillet {
namespace {

using namespace std::chrono_literals;

TEST(AutoResetEvent, OneSetReleasesOneWait) {
    AutoResetEvent event;
    EXPECT_FALSE(event.waitFor(1ms));
    event.set();
    event.set(); // not counted: still one wait
    EXPECT_TRUE(event.waitFor(0ms));
    EXPECT_FALSE(event.waitFor(1ms));
    // A reset takes back a set that nobody has waited for.
    event.set();
    event.reset();
    EXPECT_FALSE(event.waitFor(1ms));
}

TEST(AutoResetEvent, WakesAWaiterOnAnotherThread) {
    AutoResetEvent event;
    int handedOver = 0;
    std::thread worker([&] {
        handedOver = 1; // published by set(), read after wait()
        event.set();
    });
    event.wait();
    EXPECT_EQ(handedOver, 1);
    worker.join();
}

} // namespace
} // namespace quillet
