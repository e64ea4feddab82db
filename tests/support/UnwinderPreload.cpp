// Loaded into scanimage by the tests (LD_PRELOAD). The C library loads its unwinder with dlopen
// the first time a thread ends through pthread_exit; SANE's test backend cancels its reader
// thread asynchronously just as that reader ends so, and cancelled inside that dlopen it dies
// holding the loader's locks and scanimage hangs. One thread ended that way before main has
// the unwinder loaded first (the SANE source does the same for the programs).

#include <pthread.h>

namespace {

void* leaveThroughExit(void*) {
    ::pthread_exit(nullptr);
}

__attribute__((constructor)) void loadThreadUnwinder() {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, leaveThroughExit, nullptr) == 0) {
        ::pthread_join(thread, nullptr);
    }
}

} // namespace
