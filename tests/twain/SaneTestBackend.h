#pragma once

// SANE's own `test` backend in a configuration folder of the test's own (dll.conf naming only
// `test`, and its test.conf), set through SANE_CONFIG_DIR, or the tests' own backend `vanish`;
// and what `scanimage` writes for the test backend.

#include "support/Command.h"
#include "support/SanitizerSuppressions.h"
#include "support/TempFolder.h"
#include "twain/fixtures/VanishingScanner.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quillet::test {

// Why scans from the test backend are not run in this build, or null when they are. Under
// ThreadSanitizer the backend's reader thread, which it stops with pthread_cancel, can die
// holding the sanitizer's own thread registry, and the next thread to end waits for it forever.
inline const char* whySaneScansAreSkipped() {
#if defined(__SANITIZE_THREAD__)
    return "the test backend's cancelled reader can hang ThreadSanitizer's runtime";
#else
    return nullptr;
#endif
}

class SaneTestBackend {
public:
    // `lines`: test.conf lines after the stock ones (later lines win).
    explicit SaneTestBackend(const std::string& lines = "") {
        // The test backend keeps the name of its configuration folder in memory it never frees,
        // and sane_exit unloads it, so LeakSanitizer would count that as lost without being able
        // to name the module; a test process that starts SANE skips the leak check at its exit.
        leakCheckAtExitOff = true;
        folder().write("dll.conf", "test\n");
        configure(lines);
        // One folder for the whole test process: libsane and its backends read the folders of
        // SANE_CONFIG_DIR once and keep them while they stay loaded (the data source keeps
        // libsane loaded). The files in it are read again at every sane_init.
        ::setenv("SANE_CONFIG_DIR", folder().path().c_str(), 1);
        // The source reads the user's settings over those beside it: none of the real home's.
        ::setenv("XDG_CONFIG_HOME", folder().makeFolder("user-config").c_str(), 1);
    }
    SaneTestBackend(const SaneTestBackend&) = delete;
    SaneTestBackend& operator=(const SaneTestBackend&) = delete;

    void configure(const std::string& lines) const {
        // Every key of the backend, as Debian's own test.conf sets them: the backend keeps the
        // values of a file it read while it stays loaded, so each test states all of them.
        folder().write("test.conf", "number_of_devices 2\nmode Gray\ndepth 8\n"
                                    "hand-scanner false\nthree-pass false\n"
                                    "three-pass-order RGB\nresolution_min 1.0\n"
                                    "resolution_max 1200.0\nresolution_quant 1.0\n"
                                    "resolution 50.0\ntest-picture \"Color pattern\"\n"
                                    "invert-endianess false\nread-limit false\n"
                                    "read-limit-size 1\nread-delay false\n"
                                    "read-delay-duration 1000\nread-status-code \"Default\"\n"
                                    "fuzzy-parameters false\nppl-loss 0\nnon-blocking false\n"
                                    "select-fd false\nenable-test-options false\n"
                                    "geometry_min 0.0\ngeometry_max 200.0\n"
                                    "geometry_quant 1.0\ntl_x 0.0\ntl_y 0.0\nbr_x 80.0\n"
                                    "br_y 100.0\n" +
                                        lines);
    }
    const std::string& path() const { return folder().path(); }

#if defined(QUILLET_VANISH_BACKEND_FOLDER) // built for the test program
    // SANE with the tests' own backend "vanish" (twain/fixtures/VanishingScanner.h) in place of
    // `test`, for this process and the commands it starts; the device goes away as `plan` says.
    void useVanishingScanner(const std::string& plan) const {
        folder().write("dll.conf", "vanish\n");
        ::setenv("LD_LIBRARY_PATH", QUILLET_VANISH_BACKEND_FOLDER, 1);
        ::setenv(vanishing::kVariable, plan.c_str(), 1);
    }
#endif

    // The environment prefix for a command that should see this backend; a program built with
    // AddressSanitizer skips its leak check at exit, as the test process does.
    std::string environment() const {
        return "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" SANE_CONFIG_DIR='" +
               folder().path() + "' ";
    }
    // The start of a scanimage command line over this backend (see UnwinderPreload.cpp).
    std::string scanimage() const {
#if defined(QUILLET_UNWINDER_PRELOAD)
        return environment() + "LD_PRELOAD='" + std::string(QUILLET_UNWINDER_PRELOAD) +
               "' scanimage ";
#else
        return environment() + "scanimage ";
#endif
    }

private:
    static const TempFolder& folder() {
        static const TempFolder shared;
        return shared;
    }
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
    const std::string bytes = commandOutput(backend.scanimage() + "-d " + device +
                                            " --format=pnm " + options + " 2>/dev/null");
    return parsePnm(bytes);
}

} // namespace quillet::test
