/*
 * Reads the configured fault lists into sets that are then asked for a page, or for a strip of a
 * page. Both parsers split the text with entries() and check each number with count(), skipping
 * what fails, so an empty set means that no fault strikes. Duplicates collapse in the set.
 */
#include "twain/sources/virtual/FaultSchedule.h"

#include <optional>
#include <vector>

namespace quillet::virtualscanner {

namespace {

bool isSeparator(char c) {
    return c == ',' || c == ';' || c == ' ' || c == '\t';
}

std::vector<std::string_view> entries(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSeparator(text[i])) {
            ++i;
        }
        const std::size_t begin = i;
        while (i < text.size() && !isSeparator(text[i])) {
            ++i;
        }
        // Separators at the end of the text leave an empty stretch, which must not become an
        // entry.
        if (i > begin) {
            out.push_back(text.substr(begin, i - begin));
        }
    }
    return out;
}

// A number from 1 to 65535 written with digits only.
std::optional<std::uint32_t> count(std::string_view text) {
    // Five characters cannot overflow the 32-bit sum. The limit counts leading zeros too, so
    // 000007 is refused.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

} // namespace

PageList PageList::parse(std::string_view text) {
    PageList list;
    for (const std::string_view entry : entries(text)) {
        if (const auto page = count(entry)) {
            list.pages_.insert(*page);
        }
    }
    return list;
}

StripList StripList::parse(std::string_view text) {
    StripList list;
    for (const std::string_view entry : entries(text)) {
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto page = count(entry.substr(0, colon));
        // Everything after the first colon must be digits, so 1:3:2 is dropped whole, as is 1:
        // with no strip.
        const auto strip = count(entry.substr(colon + 1));
        if (page && strip) {
            list.strips_.insert({*page, *strip});
        }
    }
    return list;
}

} // namespace quillet::virtualscanner
