#pragma once

#include <sane/sane.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillet::sanesource {

// The choices a SANE option offers: a list of texts, a list of numbers or a range.
struct OptionChoices {
    std::vector<std::string> texts;
    std::vector<double> numbers;
    bool isRange = false;
    double minimum = 0;
    double maximum = 0;
    double step = 0; // 0: any value in the range
};

// SANE for one data source: sane_init at construction and sane_exit at destruction, and at
// most one device open in between. Every SANE call of the source goes through this class, so
// nothing of SANE can be called outside that pair.
//
// Threads: SANE allows one call at a time on a device, except sane_cancel, which may come from
// any thread at any time. The owner keeps to that; cancel() is the one call made from another
// thread.
class SaneDevice {
public:
    SaneDevice();
    ~SaneDevice();
    SaneDevice(const SaneDevice&) = delete;
    SaneDevice& operator=(const SaneDevice&) = delete;

    bool initialised() const { return initialised_; }

    struct Listed {
        std::string name, vendor, model;
    };
    // The devices SANE lists: with `localOnly` those attached to this machine (quick), else
    // also the network's (which can take seconds).
    std::vector<Listed> devices(bool localOnly) const;

    // Opens `name` (empty: the first listed device, local ones first). False when it cannot be
    // opened.
    bool open(const std::string& name);
    bool isOpen() const { return handle_ != nullptr; }
    const std::string& name() const { return name_; }
    void close();

    // Options by their SANE name ("mode", "resolution", "tl-x", ...): whether the device has it
    // active and settable, its choices and its value. Numbers are in the option's unit
    // (millimetres for the area, dpi for the resolution).
    bool has(const char* option) const;
    std::optional<OptionChoices> choices(const char* option) const;
    std::optional<double> number(const char* option) const;
    std::optional<std::string> text(const char* option) const;
    bool setNumber(const char* option, double value);
    bool setText(const char* option, const std::string& value);
    // Whether a read of the first option still reaches the device.
    bool answers() const;

    // sane_start; the threads of the process that were born in it are taken as the sheet's.
    SANE_Status start();
    SANE_Status parameters(SANE_Parameters& out);
    SANE_Status read(std::uint8_t* into, std::size_t room, std::size_t& got);
    // Safe from any thread while the device is open. Lets the sheet's threads settle first.
    void cancel();

    // Backends that read the device on a thread of their own through SANE's thread helper run it
    // with asynchronous cancellation and cancel it at sane_cancel, and when the frontend takes
    // the sheet's last byte, whatever it is doing then: stopped inside malloc or free, it leaves
    // the allocator's lock held for good (the next thread that allocates waits forever) or the
    // heap half updated. So before either, this waits until the threads started with the sheet
    // have ended; a thread that is still there after a tenth of a second is waited for only
    // while it runs (blocked in the kernel, as a reader that waits to write to a full pipe, it
    // holds nothing of the C library's), and for two seconds at most.
    void letSheetThreadsSettle();

private:
    int indexOf(const char* option) const;
    const SANE_Option_Descriptor* descriptor(int index) const;

    bool initialised_ = false;
    SANE_Handle handle_ = nullptr;
    std::string name_;
    std::mutex sheetThreadsMutex_; // cancel() comes from other threads
    std::vector<long> sheetThreads_;
};

// The TWAIN condition code for a SANE failure.
std::uint16_t conditionFor(SANE_Status status);

} // namespace quillet::sanesource
