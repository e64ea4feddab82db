/*
 * Runs a table of texts through decimalValue(): leading blanks and one sign are accepted, digits
 * count up to the first other character, text without a number gives 0, and values out of range
 * stop at INT_MAX or INT_MIN.
 */
#include "platform/DecimalText.h"

#include <gtest/gtest.h>

#include <climits>

namespace quillet {
namespace {

TEST(DecimalText, ConvertsLikeTheStandardConversion) {
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"1", 1},
        {"42abc", 42},
        {"abc", 0},
        {"-7", -7},
        {"+3", 3},
        {"  12", 12},
        {"- 5", 0},
        {"1 2", 1},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"99999999999999999999", INT_MAX},
        {"-99999999999999999999", INT_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimalValue(c.text), c.value) << '"' << c.text << '"';
    }
}

} // namespace
} // namespace quillet
