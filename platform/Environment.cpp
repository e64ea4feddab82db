/*
 * Collects the folders from the process variables or lays them out below a given root. Both
 * factories fill in the raw values first and then call applyDefaults(), which derives missing user
 * folders from home, so home has to be set before that call. The folder lists stay colon-separated
 * text until configDirList() or dataDirList() splits them and drops relative entries.
 */
#include "platform/Environment.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace quillet {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string homeFromPasswordDatabase() {
    passwd entry{};
    passwd* result = nullptr;
    char buffer[4096];
    // The strings of the entry live in buffer, so pw_dir is copied into the returned string before
    // the function ends. A user without an entry gives 0 with a null result, hence both tests.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result &&
        result->pw_dir) {
        return result->pw_dir;
    }
    return "/";
}

} // namespace

Environment Environment::fromProcess() {
    Environment env;
    env.home = variable("HOME");
    // An empty HOME counts as unset, since variable() gives empty text for both.
    if (env.home.empty()) {
        env.home = homeFromPasswordDatabase();
    }
    env.configHome = variable("XDG_CONFIG_HOME");
    env.configDirs = variable("XDG_CONFIG_DIRS");
    env.dataHome = variable("XDG_DATA_HOME");
    env.dataDirs = variable("XDG_DATA_DIRS");
    env.cacheHome = variable("XDG_CACHE_HOME");
    env.runtimeDir = variable("XDG_RUNTIME_DIR");
    env.twainDsPath = variable("TWAIN_DS_PATH");
    env.twainDsmLog = variable("TWAINDSM_LOG");
    env.twainDsmIdentityTimeout = variable("TWAINDSM_IDENTITY_TIMEOUT");
    env.applyDefaults();
    return env;
}

Environment Environment::isolatedIn(const std::string& root) {
    Environment env;
    env.home = root + "/home";
    env.configDirs = root + "/etc/xdg";
    env.dataDirs = root + "/usr/local/share:" + root + "/usr/share";
    env.runtimeDir = root + "/run";
    env.applyDefaults();
    return env;
}

void Environment::applyDefaults() {
    // The XDG rules also ignore relative paths in these variables.
    if (configHome.empty() || configHome.front() != '/') {
        configHome = home + "/.config";
    }
    if (configDirs.empty()) {
        configDirs = "/etc/xdg";
    }
    if (dataHome.empty() || dataHome.front() != '/') {
        dataHome = home + "/.local/share";
    }
    if (cacheHome.empty() || cacheHome.front() != '/') {
        cacheHome = home + "/.cache";
    }
    if (dataDirs.empty()) {
        dataDirs = "/usr/local/share:/usr/share";
    }
}

namespace {

// The XDG rules ignore relative entries of the folder lists.
std::vector<std::string> absoluteOnly(std::vector<std::string> folders) {
    // front() needs a non-empty string; splitPathList() has already dropped the empty entries.
    std::erase_if(folders, [](const std::string& folder) { return folder.front() != '/'; });
    return folders;
}

} // namespace

std::vector<std::string> Environment::configDirList() const {
    return absoluteOnly(splitPathList(configDirs));
}

std::vector<std::string> Environment::dataDirList() const {
    return absoluteOnly(splitPathList(dataDirs));
}

std::vector<std::string> splitPathList(const std::string& list) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    // For "a::b" the ranges are [0,1), [2,2) and [3,4): the empty middle one is dropped, then
    // start becomes 5, past the size of 4, and the loop ends.
    while (start <= list.size()) {
        auto end = list.find(':', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        if (end > start) {
            parts.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

} // namespace quillet
