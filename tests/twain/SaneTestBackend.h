#pragma once

// SANE's own `test` backend in a configuration folder of the test's own (dll.conf naming only
// `test`, and its test.conf), set through SANE_CONFIG_DIR; and what `scanimage` writes for it.

#include "support/Command.h"
#include "support/SanitizerSuppressions.h"
#include "support/TempFolder.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <optional>
#include <string>
#include <vector>

namespace quillet::test {

class SaneTestBackend {
public:
    // `lines`: test.conf lines after the stock ones (later lines win).
    explicit SaneTestBackend(const std::string& lines = "") {
        keepTheBackendLoaded();
        folder_.write("dll.conf", "test\n");
        configure(lines);
        if (const char* old = std::getenv("SANE_CONFIG_DIR")) {
            saved_ = old;
        }
        ::setenv("SANE_CONFIG_DIR", folder_.path().c_str(), 1);
    }
    ~SaneTestBackend() {
        if (saved_) {
            ::setenv("SANE_CONFIG_DIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("SANE_CONFIG_DIR");
        }
    }
    SaneTestBackend(const SaneTestBackend&) = delete;
    SaneTestBackend& operator=(const SaneTestBackend&) = delete;

    void configure(const std::string& lines) const {
        if (lines.find("read-status-code") != std::string::npos) {
            leakCheckAtExitOff = true; // see support/SanitizerSuppressions.cpp
        }
        folder_.write("test.conf", "number_of_devices 2\n"
                                   "test-picture \"Color pattern\"\n" +
                                       lines);
    }
    const std::string& path() const { return folder_.path(); }

    // The environment prefix for a command that should see this backend. A program built with
    // AddressSanitizer skips its leak check at exit: it cannot keep the test backend loaded
    // (see keepTheBackendLoaded).
    std::string environment() const {
        return "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" SANE_CONFIG_DIR='" +
               folder_.path() + "' ";
    }

private:
    // The test backend keeps the name of its configuration folder in memory it never frees; when
    // sane_exit unloads it, LeakSanitizer counts that as lost, and can no longer name the module
    // to leave it out. Kept loaded in the test process, it stays reachable (the backend starts
    // again at every sane_init all the same), and the leaks of our own code are still found.
    static void keepTheBackendLoaded() {
        static const bool kept = dlopen("/usr/lib/x86_64-linux-gnu/sane/libsane-test.so.1",
                                        RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE) != nullptr;
        (void)kept;
    }

    TempFolder folder_;
    std::optional<std::string> saved_;
};

// A PNM image: P4 (1 = black, rows padded to bytes), P5 or P6 with 8-bit samples.
struct Pnm {
    char kind = 0; // '4', '5', '6'
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> data;
};

inline std::optional<Pnm> parsePnm(const std::string& bytes) {
    if (bytes.size() < 3 || bytes[0] != 'P') {
        return std::nullopt;
    }
    Pnm pnm;
    pnm.kind = bytes[1];
    std::size_t at = 2;
    const auto number = [&]() -> std::optional<std::uint32_t> {
        while (at < bytes.size()) {
            if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n') {
                    ++at;
                }
            } else if (std::isspace(static_cast<unsigned char>(bytes[at]))) {
                ++at;
            } else {
                break;
            }
        }
        std::uint32_t value = 0;
        bool any = false;
        while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(bytes[at++] - '0');
            any = true;
        }
        return any ? std::optional(value) : std::nullopt;
    };
    const auto w = number();
    const auto h = number();
    if (!w || !h) {
        return std::nullopt;
    }
    pnm.width = *w;
    pnm.height = *h;
    if (pnm.kind != '4' && !number()) {
        return std::nullopt;
    }
    ++at; // the single blank before the samples
    if (at > bytes.size()) {
        return std::nullopt;
    }
    pnm.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return pnm;
}

// What scanimage writes for `device` with `options` (PNM).
inline std::optional<Pnm> scanimagePnm(const SaneTestBackend& backend, const std::string& device,
                                       const std::string& options) {
    const std::string bytes = commandOutput(backend.environment() + "scanimage -d " + device +
                                            " --format=pnm " + options + " 2>/dev/null");
    return parsePnm(bytes);
}

} // namespace quillet::test
