/*
 * Wraps libsane's C calls around a single device handle: listing and opening devices, getting and
 * setting options by name, and taking a sheet from start through its reads to cancel. Option calls
 * by name share one path: the name becomes an option number, inactive options are dropped, and a
 * value moves only after its type and size fit. With no open handle, nothing is asked of a device.
 * The start of a sheet records which threads appeared in the process meanwhile, and cancelling or
 * closing first waits for those threads by looking them up in /proc.
 */
#include "twain/sources/sane/SaneDevice.h"

#include "twain/TwainTypes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <iterator>
#include <pthread.h>
#include <thread>

namespace quillet::sanesource {

namespace {

void* leaveThroughExit(void*) {
    ::pthread_exit(nullptr);
}

// The C library loads its unwinder (libgcc_s) with dlopen the first time a thread of the
// process ends through pthread_exit, and holds the loader's locks meanwhile. Backends that read
// the device on a thread of SANE's thread helper end it that way with asynchronous cancellation
// enabled and cancel it at the end of every sheet: cancelled inside that dlopen, it dies with
// the loader's locks held, and every later dlopen, dlclose or new thread of the process waits
// forever. One thread of ours ending that way first has the unwinder loaded before any backend
// runs.
void loadThreadUnwinder() {
    // A static initialiser runs once per process, and other threads constructing a device wait
    // here until it is done. A failure is remembered too and not retried.
    static const bool loaded = [] {
        pthread_t thread;
        if (::pthread_create(&thread, nullptr, leaveThroughExit, nullptr) != 0) {
            return false;
        }
        ::pthread_join(thread, nullptr);
        return true;
    }();
    (void)loaded;
}

// The ids of the process's threads, in order.
std::vector<long> processThreads() {
    std::vector<long> ids;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            char* end = nullptr;
            const long id = std::strtol(entry->d_name, &end, 10);
            // Accepts an entry only if it is a number to its last character, which drops "." and
            // "..".
            if (end != entry->d_name && *end == '\0') {
                ids.push_back(id);
            }
        }
        ::closedir(tasks);
    }
    // start() feeds two of these lists to std::set_difference, which needs both sorted.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Decides how long letSheetThreadsSettle waits: a running thread can hold it for the full limit, a
// blocked one only for the short one, a gone one not at all.
enum class ThreadIs { gone, running, blocked };

// From the state letter of /proc/self/task/<id>/stat: R runs or waits for a processor; any
// other letter waits in the kernel (a zombie or a vanished thread has ended).
ThreadIs threadState(long id) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", id);
    std::FILE* file = std::fopen(path, "re");
    if (!file) {
        return ThreadIs::gone;
    }
    char line[512] = {};
    // Reads one byte less than the zeroed buffer holds, so the text stays terminated for strrchr.
    const std::size_t got = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    // "<id> (<name>) <state> ...": the name may hold blanks and parentheses, the last ')' ends it.
    const char* close = std::strrchr(line, ')');
    // For "812 (a) b) S 1" the last ')' is followed by a blank and then S, which gives blocked. A
    // line without that shape counts as an ended thread.
    if (got == 0 || !close || close[1] != ' ' || close[2] == '\0') {
        return ThreadIs::gone;
    }
    switch (close[2]) {
    case 'R':
        return ThreadIs::running;
    case 'Z':
    case 'X':
        return ThreadIs::gone;
    default:
        return ThreadIs::blocked;
    }
}

} // namespace

// If sane_init fails, initialised_ stays false: devices() then lists nothing, open() refuses and
// the destructor skips sane_exit.
SaneDevice::SaneDevice() {
    // libsane keeps what it read of its configuration for the life of the library and frees it
    // never; it stays loaded once used, so that is not lost each time the source is unloaded.
    // (Its backends are loaded afresh by every sane_init and unloaded by sane_exit, as they
    // expect.)
    static const bool pinned =
        dlopen("libsane.so.1", RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    (void)pinned;
    loadThreadUnwinder();
    SANE_Int version = 0;
    initialised_ = sane_init(&version, nullptr) == SANE_STATUS_GOOD;
}

// The handle must be closed before sane_exit, which unloads the backend it belongs to.
SaneDevice::~SaneDevice() {
    close();
    if (initialised_) {
        sane_exit();
    }
}

// Copies the strings, because the list belongs to SANE and lasts only until the next
// sane_get_devices or sane_exit. A failed listing and one without devices both come back empty.
std::vector<SaneDevice::Listed> SaneDevice::devices(bool localOnly) const {
    std::vector<Listed> out;
    const SANE_Device** list = nullptr;
    if (!initialised_ ||
        sane_get_devices(&list, localOnly ? SANE_TRUE : SANE_FALSE) != SANE_STATUS_GOOD || !list) {
        return out;
    }
    for (int i = 0; list[i]; ++i) {
        const SANE_Device* d = list[i];
        out.push_back(
            {d->name ? d->name : "", d->vendor ? d->vendor : "", d->model ? d->model : ""});
    }
    return out;
}

// Closes the current device first, so a failed open leaves none open, while name_ keeps the last
// name that was opened.
bool SaneDevice::open(const std::string& name) {
    close();
    if (!initialised_) {
        return false;
    }
    std::string wanted = name;
    if (wanted.empty()) {
        // The slower listing with network devices is made only if no local device turns up.
        auto listed = devices(true);
        if (listed.empty()) {
            listed = devices(false);
        }
        if (listed.empty()) {
            return false;
        }
        wanted = listed.front().name;
    }
    SANE_Handle h = nullptr;
    if (sane_open(wanted.c_str(), &h) != SANE_STATUS_GOOD || !h) {
        return false;
    }
    handle_ = h;
    name_ = wanted;
    return true;
}

// Can be called repeatedly: the cleared handle makes a second call do nothing. The threads settle
// before sane_cancel, and that comes before sane_close.
void SaneDevice::close() {
    if (handle_) {
        letSheetThreadsSettle();
        sane_cancel(handle_);
        sane_close(handle_);
        handle_ = nullptr;
    }
}

// Option 0 holds the number of options, itself included: a count of 5 means that 1 to 4 are
// searched. Returns -1 if there is no device or no such name.
int SaneDevice::indexOf(const char* option) const {
    if (!handle_) {
        return -1;
    }
    SANE_Int count = 0;
    if (sane_control_option(handle_, 0, SANE_ACTION_GET_VALUE, &count, nullptr) !=
        SANE_STATUS_GOOD) {
        return -1;
    }
    for (int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, i);
        if (d && d->name && std::strcmp(d->name, option) == 0) {
            return i;
        }
    }
    return -1;
}

// Takes indexOf's result unchecked: -1 becomes null here, which also keeps a null handle from
// reaching SANE. The descriptor belongs to the backend and must not be freed.
const SANE_Option_Descriptor* SaneDevice::descriptor(int index) const {
    if (index < 0) {
        return nullptr;
    }
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, index);
    if (!d || !SANE_OPTION_IS_ACTIVE(d->cap)) {
        return nullptr;
    }
    return d;
}

bool SaneDevice::has(const char* option) const {
    const SANE_Option_Descriptor* d = descriptor(indexOf(option));
    return d && SANE_OPTION_IS_SETTABLE(d->cap);
}

std::optional<OptionChoices> SaneDevice::choices(const char* option) const {
    const SANE_Option_Descriptor* d = descriptor(indexOf(option));
    if (!d) {
        return std::nullopt;
    }
    OptionChoices c;
    // SANE's fixed-point words carry 16 fraction bits: 98304 becomes 1.5, whereas an integer word
    // of 300 becomes 300.0.
    const auto toNumber = [d](SANE_Word w) {
        return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : static_cast<double>(w);
    };
    switch (d->constraint_type) {
    case SANE_CONSTRAINT_STRING_LIST:
        // The text list ends with a null pointer.
        for (int i = 0; d->constraint.string_list[i]; ++i) {
            c.texts.emplace_back(d->constraint.string_list[i]);
        }
        break;
    case SANE_CONSTRAINT_WORD_LIST:
        // The first word is the count of those that follow: {3, 75, 150, 300} yields 75, 150 and
        // 300.
        for (int i = 1; i <= d->constraint.word_list[0]; ++i) {
            c.numbers.push_back(toNumber(d->constraint.word_list[i]));
        }
        break;
    case SANE_CONSTRAINT_RANGE:
        c.isRange = true;
        c.minimum = toNumber(d->constraint.range->min);
        c.maximum = toNumber(d->constraint.range->max);
        c.step = toNumber(d->constraint.range->quant);
        break;
    default:
        // An option without a constraint gives the same answer as a missing or inactive one.
        return std::nullopt;
    }
    return c;
}

std::optional<double> SaneDevice::number(const char* option) const {
    const int index = indexOf(option);
    const SANE_Option_Descriptor* d = descriptor(index);
    // The backend writes as many bytes as the descriptor's size, so an option holding an array of
    // words would run past the single word below.
    if (!d || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) ||
        d->size != sizeof(SANE_Word)) {
        return std::nullopt;
    }
    SANE_Word w = 0;
    if (sane_control_option(handle_, index, SANE_ACTION_GET_VALUE, &w, nullptr) !=
        SANE_STATUS_GOOD) {
        return std::nullopt;
    }
    return d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : static_cast<double>(w);
}

std::optional<std::string> SaneDevice::text(const char* option) const {
    const int index = indexOf(option);
    const SANE_Option_Descriptor* d = descriptor(index);
    if (!d || d->type != SANE_TYPE_STRING || d->size <= 0) {
        return std::nullopt;
    }
    // The buffer has the option's full size, since the backend may fill all of it. The later
    // resize cuts it at the first zero byte: "Gray" in 16 bytes ends up 4 long.
    std::string value(static_cast<std::size_t>(d->size), '\0');
    if (sane_control_option(handle_, index, SANE_ACTION_GET_VALUE, value.data(), nullptr) !=
        SANE_STATUS_GOOD) {
        return std::nullopt;
    }
    value.resize(std::strlen(value.c_str()));
    return value;
}

// Booleans can be set here although number() does not read them. The backend may round the value
// and that is not reported, so a caller that needs the stored value must read it back.
bool SaneDevice::setNumber(const char* option, double value) {
    const int index = indexOf(option);
    const SANE_Option_Descriptor* d = descriptor(index);
    if (!d || !SANE_OPTION_IS_SETTABLE(d->cap) || d->size != sizeof(SANE_Word)) {
        return false;
    }
    SANE_Word w = 0;
    if (d->type == SANE_TYPE_FIXED) {
        w = SANE_FIX(value);
    } else if (d->type == SANE_TYPE_INT || d->type == SANE_TYPE_BOOL) {
        // Rounds to the nearest whole number, so 299.6 is sent as 300 and not cut to 299.
        w = static_cast<SANE_Word>(std::lround(value));
    } else {
        return false;
    }
    return sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, &w, nullptr) ==
           SANE_STATUS_GOOD;
}

bool SaneDevice::setText(const char* option, const std::string& value) {
    const int index = indexOf(option);
    const SANE_Option_Descriptor* d = descriptor(index);
    // The size counts the terminating zero: an option of 16 bytes takes at most 15 characters.
    if (!d || !SANE_OPTION_IS_SETTABLE(d->cap) || d->type != SANE_TYPE_STRING ||
        value.size() + 1 > static_cast<std::size_t>(d->size)) {
        return false;
    }
    // SANE takes a writable buffer of the option's full size; the zero fill terminates the text
    // and pads the rest.
    std::string buffer(static_cast<std::size_t>(d->size), '\0');
    std::memcpy(buffer.data(), value.data(), value.size());
    return sane_control_option(handle_, index, SANE_ACTION_SET_VALUE, buffer.data(), nullptr) ==
           SANE_STATUS_GOOD;
}

bool SaneDevice::answers() const {
    SANE_Int count = 0;
    return handle_ && sane_control_option(handle_, 0, SANE_ACTION_GET_VALUE, &count, nullptr) ==
                          SANE_STATUS_GOOD;
}

SANE_Status SaneDevice::start() {
    if (!handle_) {
        return SANE_STATUS_INVAL;
    }
    // Comparing the thread lists on both sides of sane_start finds the new ones: {10, 11} before
    // and {10, 11, 15} after leaves 15. A thread that other code starts meanwhile is counted too,
    // so callers should start their own beforehand.
    const std::vector<long> before = processThreads();
    const SANE_Status status = sane_start(handle_);
    const std::vector<long> after = processThreads();
    std::vector<long> born;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(born));
    // Locked only after sane_start has returned, so that a cancel from another thread is not held
    // up by a slow start.
    std::lock_guard lock(sheetThreadsMutex_);
    sheetThreads_ = std::move(born);
    return status;
}

// Polls with the mutex held, so a second caller queues until the first has finished waiting.
void SaneDevice::letSheetThreadsSettle() {
    constexpr auto kEnding = std::chrono::milliseconds(100);
    constexpr auto kLongest = std::chrono::seconds(2);
    std::lock_guard lock(sheetThreadsMutex_);
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const auto waited = std::chrono::steady_clock::now() - started;
        bool anyRunning = false;
        bool anyAlive = false;
        for (const long id : sheetThreads_) {
            const ThreadIs state = threadState(id);
            anyRunning = anyRunning || state == ThreadIs::running;
            anyAlive = anyAlive || state != ThreadIs::gone;
        }
        if (!anyAlive) {
            // Forgetting ended threads lets later calls return at once and keeps a reused id from
            // being taken for one of them.
            sheetThreads_.clear();
            return;
        }
        // A blocked thread ends the wait at 100 ms; one still running at 300 ms is waited for
        // until it blocks, ends or reaches 2 s. The list is kept, so the next call looks again.
        if ((waited >= kEnding && !anyRunning) || waited >= kLongest) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

SANE_Status SaneDevice::parameters(SANE_Parameters& out) {
    return handle_ ? sane_get_parameters(handle_, &out) : SANE_STATUS_INVAL;
}

SANE_Status SaneDevice::read(std::uint8_t* into, std::size_t room, std::size_t& got) {
    got = 0;
    if (!handle_) {
        return SANE_STATUS_INVAL;
    }
    SANE_Int length = 0;
    // SANE_Int is 32 bits wide, so one request is capped at 1 GiB: room for 3 GiB still asks for
    // 1073741824 bytes.
    const auto max = static_cast<SANE_Int>(std::min<std::size_t>(room, 1u << 30));
    const SANE_Status status = sane_read(handle_, into, max, &length);
    // Bytes are reported only with a good status. A good status with got at 0 is possible and does
    // not mean the end of the sheet.
    if (status == SANE_STATUS_GOOD && length > 0) {
        got = static_cast<std::size_t>(length);
    }
    return status;
}

// Leaves the handle open, so another sheet can be started. It takes no lock on the handle, so
// close() must not run at the same time.
void SaneDevice::cancel() {
    if (handle_) {
        letSheetThreadsSettle();
        sane_cancel(handle_);
    }
}

// Meant for failures only: SANE_STATUS_GOOD would also fall to the default. scanSheet sorts out an
// empty feeder, a cancel and the end of the data before it asks here.
std::uint16_t conditionFor(SANE_Status status) {
    switch (status) {
    case SANE_STATUS_JAMMED:
        return TWCC_PAPERJAM;
    case SANE_STATUS_COVER_OPEN:
        return TWCC_INTERLOCK;
    case SANE_STATUS_NO_MEM:
        return TWCC_LOWMEMORY;
    case SANE_STATUS_ACCESS_DENIED:
        return TWCC_DENIED;
    case SANE_STATUS_INVAL:
        return TWCC_BADVALUE;
    default:
        return TWCC_OPERATIONERROR; // I/O errors, a busy or vanished device, anything else
    }
}

} // namespace quillet::sanesource
