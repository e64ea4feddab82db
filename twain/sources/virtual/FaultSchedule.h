#pragma once

#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

namespace quillet::virtualscanner {

// Where a configured fault strikes: a set of pages, or of strips within pages. Pages count from
// 1 from the moment the source is opened (the feeder is loaded then); strips count the page's
// DAT_IMAGEMEMXFER calls from 1.
//
// The lists are written as in the configuration: entries separated by commas, semicolons or
// blanks; a page list holds page numbers ("2, 5"), a strip list holds page:strip pairs
// ("1:3 2:1"). Entries that do not read as such (a missing number, 0, a value beyond 65535, text)
// are ignored, so a mistyped entry never strikes anywhere else.
class PageList {
public:
    static PageList parse(std::string_view text);
    bool contains(std::uint32_t page) const { return pages_.count(page) != 0; }
    bool empty() const { return pages_.empty(); }

private:
    std::set<std::uint32_t> pages_;
};

class StripList {
public:
    static StripList parse(std::string_view text);
    bool contains(std::uint32_t page, std::uint32_t strip) const {
        return strips_.count({page, strip}) != 0;
    }
    bool empty() const { return strips_.empty(); }

private:
    std::set<std::pair<std::uint32_t, std::uint32_t>> strips_;
};

} // namespace quillet::virtualscanner
