#pragma once

// The loopback eSCL scanner of tests/support/escl-server.py, run for the life of the object:
// reached through SANE's real airscan backend, it serves an 8 x 8 white page at 100 dpi, or with
// `silent` takes every connection and never answers.

#include "support/TempFolder.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillet::test {

class EsclServer {
public:
    EsclServer(const TempFolder& folder, bool silent) {
        namespace fs = std::filesystem;
        const std::string page = folder.file("page.png");
        const std::string make = "convert -size 8x8 xc:white PNG24:'" + page + "'";
        if (std::system(make.c_str()) != 0) {
            return;
        }
        const std::string server =
            (fs::path(__FILE__).parent_path().parent_path() / "support/escl-server.py").string();
        const std::string portFile = folder.file(silent ? "silent-port" : "port");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("python3", "python3", server.c_str(), page.c_str(), portFile.c_str(),
                     silent ? "--silent" : static_cast<char*>(nullptr),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // A guard against a server that never starts, not a measurement.
        for (int i = 0; i < 300 && port_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (fs::exists(portFile)) {
                port_ = readFile(portFile);
                while (!port_.empty() && port_.back() == '\n') {
                    port_.pop_back();
                }
            }
        }
    }
    ~EsclServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    EsclServer(const EsclServer&) = delete;
    EsclServer& operator=(const EsclServer&) = delete;

    // Empty when the server did not start.
    const std::string& port() const { return port_; }
    // Its line in the [devices] section of airscan.conf, under the device name `name`.
    std::string airscanLine(const std::string& name) const {
        return "\"" + name + "\" = http://127.0.0.1:" + port_ + "/eSCL, eSCL\n";
    }

private:
    pid_t pid_ = -1;
    std::string port_;
};

} // namespace quillet::test
