#pragma once

#include <atomic>

namespace quillet::test {

// Set by a test whose process must skip LeakSanitizer's check at exit (see the .cpp).
extern std::atomic<bool> leakCheckAtExitOff;

} // namespace quillet::test

// LeakSanitizer's hooks, defined by the test programs.
extern "C" const char* __lsan_default_suppressions();
extern "C" int __lsan_is_turned_off();
