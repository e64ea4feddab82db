// Fuzz target for the private-profile parser and editor. The input's first three lines are a
// section name, a key and a value; the rest is the file's content. For any bytes:
//  - no look-up reads past the content or returns more than 255 bytes;
//  - a write is refused, or the written key reads back as the value (when the value survives
//    the read rules unchanged: no blanks around it, no enclosing quotes, at most 255 bytes);
//  - every other section and key found in the content reads the same after the write.

#include "platform/AsciiText.h"
#include "platform/ProfileFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using quillet::equalNoCase;
using quillet::ProfileFile;

namespace {

std::string_view takeLine(std::string_view& input) {
    const auto newline = input.find('\n');
    const std::string_view line = input.substr(0, newline);
    input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
    return line;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool readsBackUnchanged(std::string_view value) {
    if (value.size() > ProfileFile::kMaxValueLength || trimmed(value) != value) {
        return false;
    }
    return !(value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
             value.back() == value.front());
}

// Rough candidates for the names the content holds: what stands in brackets, what stands
// before '='. Enough to compare many look-ups before and after a write.
void collectNames(std::string_view content, std::vector<std::string_view>& sections,
                  std::vector<std::string_view>& keys) {
    while (!content.empty() && sections.size() < 8 && keys.size() < 16) {
        const std::string_view line = trimmed(takeLine(content));
        if (line.size() > 1 && line.front() == '[' && line.find(']') != std::string_view::npos) {
            sections.push_back(line.substr(1, line.rfind(']') - 1));
        } else if (const auto eq = line.find('='); eq != std::string_view::npos) {
            keys.push_back(trimmed(line.substr(0, eq)));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view section = takeLine(input);
    const std::string_view key = takeLine(input);
    const std::string_view value = takeLine(input);
    const std::string_view content = input;

    std::vector<std::string_view> sections{section, "UI", "Language"};
    std::vector<std::string_view> keys{key, "IDC_Path", "IDC_007"};
    collectNames(content, sections, keys);

    std::vector<std::optional<std::string>> before;
    for (const auto s : sections) {
        for (const auto k : keys) {
            before.push_back(ProfileFile::find(content, s, k));
            if (before.back() && before.back()->size() > ProfileFile::kMaxValueLength) {
                std::abort();
            }
        }
    }

    const auto edited = ProfileFile::withValue(content, section, key, value);
    if (!edited) {
        return 0;
    }
    if (readsBackUnchanged(value) && ProfileFile::find(*edited, section, key) != value) {
        std::abort();
    }
    std::size_t i = 0;
    for (const auto s : sections) {
        for (const auto k : keys) {
            const bool written = equalNoCase(s, section) && equalNoCase(k, key);
            if (!written && ProfileFile::find(*edited, s, k) != before[i]) {
                std::abort();
            }
            ++i;
        }
    }
    return 0;
}
