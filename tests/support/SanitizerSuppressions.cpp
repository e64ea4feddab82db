// What LeakSanitizer leaves out in the test programs.
//
// SANE's own test backend loses the line it was filling when a scan is cancelled in the middle
// of a sheet (its reader thread is stopped with pthread_cancel), and the name of its
// configuration folder when sane_exit unloads it; a stopped reader can also leave the allocator
// locked, and the leak check at exit would wait for it forever. A test that starts SANE turns
// that check off for its own process (every CTest test is a process of its own); the others keep
// it.

#include "support/SanitizerSuppressions.h"

namespace quillet::test {

std::atomic<bool> leakCheckAtExitOff{false};

} // namespace quillet::test

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libsane-test.so\n";
}

extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() {
    return quillet::test::leakCheckAtExitOff.load() ? 1 : 0;
}
