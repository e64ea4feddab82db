#include "records/PageBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quillet {
namespace {

// A mapped page is held as a view: the buffer hands out the bytes but never frees them (the
// sanitizer build would report freeing memory that malloc did not give).
TEST(PageBuffer, AViewIsUsedButNeverFreed) {
    std::array<std::uint8_t, 64> mapped{};
    PageBuffer page;
    page.viewOf(mapped.data(), mapped.size());
    EXPECT_EQ(page.data(), mapped.data());
    EXPECT_EQ(page.size(), mapped.size());
    EXPECT_FALSE(page.ownsMemory());

    PageBuffer queued = std::move(page);
    EXPECT_TRUE(page.empty()); // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(queued.data(), mapped.data());
    queued.data()[3] = 7;
    EXPECT_EQ(mapped[3], 7);
    queued.release();
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(mapped[3], 7);
}

TEST(PageBuffer, OwnsWhatItAllocatesAfterHavingBeenAView) {
    std::array<std::uint8_t, 8> mapped{};
    PageBuffer page;
    page.viewOf(mapped.data(), mapped.size());
    ASSERT_TRUE(page.allocate(32));
    EXPECT_TRUE(page.ownsMemory());
    EXPECT_NE(page.data(), mapped.data());
    page.viewOf(mapped.data(), mapped.size()); // frees the 32 bytes (the leak check sees it)
    EXPECT_FALSE(page.ownsMemory());
    page.viewOf(nullptr, 0);
    EXPECT_TRUE(page.empty());
    EXPECT_FALSE(page.ownsMemory());
}

// zero() clears what it is asked to and stops at the end of the buffer (the sanitizer build
// would see a byte beyond it written).
TEST(PageBuffer, ZeroesARangeUpToItsEnd) {
    PageBuffer page;
    ASSERT_TRUE(page.allocateUnfilled(16));
    EXPECT_TRUE(page.ownsMemory());
    std::fill(page.data(), page.data() + page.size(), std::uint8_t{0xA5});
    page.zero(4, 4);
    page.zero(12, 100);
    page.zero(16, 1);
    const std::array<std::uint8_t, 16> expected{0xA5, 0xA5, 0xA5, 0xA5, 0, 0, 0, 0,
                                                0xA5, 0xA5, 0xA5, 0xA5, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), page.data()));
}

} // namespace
} // namespace quillet
