#pragma once

#include "platform/Environment.h"

#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// A read-only reader of the driver package's settings, which on Windows live in the registry
// below HKEY_LOCAL_MACHINE. Here a key "SOFTWARE\<vendor>\...\<name>" stands for the INI file
// "<vendor>/.../<name>.ini" in the first folder of $XDG_CONFIG_DIRS, and its values for the keys
// of that file's section "[<name>]": "SOFTWARE\Pexorind\TWAIN" is
// /etc/xdg/Pexorind/TWAIN.ini, section [TWAIN]. Key names match without regard to case, as in
// the registry; the file's path takes them as written.
//
// The reader stands for one key at a time: the root it was made on, then the key it opened.
// Nothing is held open between calls; a key is open while its file can be read. No call
// throws.
class CRegistryKey {
public:
    static constexpr std::size_t kMaxTextBytes = 2550;

    // Stands for the machine root (HKEY_LOCAL_MACHINE); nothing is opened.
    explicit CRegistryKey(const Environment& env);
    virtual ~CRegistryKey();
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;

    // Opens `subkey`, a path of names separated by '\', below the key the reader stands for.
    // True when that key exists (its settings file can be read); the reader then stands for
    // it. False otherwise, and the reader stands for what it stood for. Names that are empty,
    // "." or "..", or hold '/' or NUL, name no key.
    bool Open(std::string_view subkey);

    // The text of the value `name` of the open key, at most 2550 bytes, ending at its first
    // zero byte. False with `text` empty when no key is open (the root has no values) or the
    // value is missing or cannot be read.
    bool ReadText(std::string_view name, std::string& text) const;

    // Forgets the key; the reader then stands for none and reads nothing. Harmless when
    // repeated.
    void Close();

private:
    std::string settingsFileOf(const std::vector<std::string>& key) const;

    Environment environment;
    bool holdsKey = true;          // false after Close
    std::vector<std::string> path; // names below the root; empty for the root itself
};

} // namespace quillet
