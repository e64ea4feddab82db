/*
 * Maps a key path to an INI file and reads values from it. Open extends the current path and keeps
 * the result only if its file is readable; ReadText then builds the file name again from that path
 * on every call. Close ends the reader's use, as nothing sets holdsKey again.
 */
#include "pipeline/CRegistryKey.h"

#include "platform/AsciiText.h"
#include "platform/FileSystem.h"
#include "platform/ProfileFile.h"

#include <unistd.h>

namespace quillet {

namespace {

bool usableName(std::string_view name) {
    // The explicit length 2 keeps the NUL in the set; a plain literal would end at the slash.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

} // namespace

CRegistryKey::CRegistryKey(const Environment& env) : environment(env) {}

CRegistryKey::~CRegistryKey() {
    Close();
}

std::string CRegistryKey::settingsFileOf(const std::vector<std::string>& key) const {
    // Only keys below SOFTWARE\<vendor> have a settings file.
    if (key.size() < 3 || !equalNoCase(key.front(), "SOFTWARE")) {
        return {};
    }
    const std::vector<std::string> folders = environment.configDirList();
    if (folders.empty()) {
        return {};
    }
    std::string file = folders.front();
    // Starts at 1 because SOFTWARE has no folder: {SOFTWARE, A, B} gives "<folder>/A/B.ini".
    for (std::size_t i = 1; i < key.size(); ++i) {
        file += "/" + key[i];
    }
    return file + ".ini";
}

bool CRegistryKey::Open(std::string_view subkey) {
    if (!holdsKey) {
        return false;
    }
    // Works on a copy, so a failed open leaves path untouched.
    std::vector<std::string> wanted = path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = subkey.find('\\', start);
        // Without a further separator the count is huge and substr clamps it to the rest. A
        // trailing '\' leaves an empty name, which is refused.
        const std::string_view name = subkey.substr(start, end - start);
        if (!usableName(name)) {
            return false;
        }
        wanted.emplace_back(name);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    const std::string file = settingsFileOf(wanted);
    if (file.empty() || !isRegularFile(file) || ::access(file.c_str(), R_OK) != 0) {
        return false;
    }
    path = std::move(wanted);
    return true;
}

bool CRegistryKey::ReadText(std::string_view name, std::string& text) const {
    text.clear();
    if (!holdsKey) {
        return false;
    }
    const std::string file = settingsFileOf(path);
    if (file.empty()) {
        return false;
    }
    std::optional<std::string> value = ProfileFile(file).read(path.back(), name, kMaxTextBytes);
    if (!value) {
        return false;
    }
    text = std::move(*value);
    if (const auto zero = text.find('\0'); zero != std::string::npos) {
        text.resize(zero);
    }
    return true;
}

void CRegistryKey::Close() {
    // An empty path alone would still mean the root, so the flag marks the closed state.
    holdsKey = false;
    path.clear();
}

} // namespace quillet
