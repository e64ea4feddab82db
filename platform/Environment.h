#pragma once

#include <string>
#include <vector>

namespace quillet {

// The process environment as the program uses it: the home folder and the XDG base folders.
// Every place the program reads or writes is found through one of these, so tests build an
// Environment of their own instead of touching the real home, /etc or another test's files.
//
// Unset or empty variables take the defaults of the XDG base-directory rules.
struct Environment {
    std::string home;        // HOME (or the password database when unset)
    std::string configHome;  // XDG_CONFIG_HOME, default $HOME/.config
    std::string configDirs;  // XDG_CONFIG_DIRS, default /etc/xdg
    std::string dataHome;    // XDG_DATA_HOME, default $HOME/.local/share
    std::string dataDirs;    // XDG_DATA_DIRS, default /usr/local/share:/usr/share
    std::string cacheHome;   // XDG_CACHE_HOME, default $HOME/.cache
    std::string runtimeDir;  // XDG_RUNTIME_DIR, may be empty
    std::string twainDsPath; // TWAIN_DS_PATH, may be empty
    std::string twainDsmLog; // TWAINDSM_LOG, the data source manager's log file, may be empty
    std::string twainDsmIdentityTimeout; // TWAINDSM_IDENTITY_TIMEOUT (seconds), may be empty

    // Reads the variables of the running process.
    static Environment fromProcess();

    // An environment inside one folder, for tests: home is `root`/home, the XDG system folders
    // are `root`/etc/xdg and `root`/usr/local/share:`root`/usr/share, the user's XDG folders
    // take their defaults below that home. Nothing of the real machine is visible through it.
    static Environment isolatedIn(const std::string& root);

    // The folder that stands for the root of the Windows system drive: the home folder.
    const std::string& systemDrive() const { return home; }

    // XDG_CONFIG_DIRS and XDG_DATA_DIRS split at ':', relative entries left out.
    std::vector<std::string> configDirList() const;
    std::vector<std::string> dataDirList() const;

private:
    void applyDefaults();
};

// Splits a colon-separated list, dropping empty elements.
std::vector<std::string> splitPathList(const std::string& list);

} // namespace quillet
