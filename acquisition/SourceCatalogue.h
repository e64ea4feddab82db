#pragma once

#include "twain/TwainTypes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillet {

// One catalogued data source, taken from its identity. The texts are copied up to the first
// NUL of their fields; `manufacturer` is lower-cased.
struct SourceRecord {
    std::uint16_t id = 0; // low 16 bits of Id
    std::uint16_t versionMajor = 0;
    std::uint16_t versionMinor = 0;
    std::uint16_t language = 0;
    std::uint16_t country = 0;
    std::uint16_t protocolMajor = 0;
    std::uint16_t protocolMinor = 0;
    std::uint16_t supportedGroups = 0; // low 16 bits
    std::string versionInfo;
    std::string manufacturer;
    std::string productFamily;
    std::string productName;

    static SourceRecord fromIdentity(const TW_IDENTITY& identity);
};

// Whether a source belongs in the catalogue: its lower-cased manufacturer is exactly "velmora"
// and its product name does not begin with "wia" in any letter case (a WIA compatibility
// source).
bool isCataloguedSource(const SourceRecord& record);

// The maker's installed sources, in the manager's order. Filled through the session's manager,
// which hands out one identity after the other.
class SourceCatalogue {
public:
    // Asks for the first (`first` true) or the next identity; false at the end of the list or
    // when the manager cannot answer.
    using NextIdentity = std::function<bool(bool first, TW_IDENTITY& identity)>;

    // Empties the catalogue and walks the manager's list, keeping the maker's sources. Always 1.
    int enumerateSources(const NextIdentity& next);

    std::uint16_t sourceCount() const { return static_cast<std::uint16_t>(sources.size()); }

    // Copies entry `number` - 1 (only the low 16 bits of `number` count) into selectedSource
    // and answers 1; answers 0 for 0 and leaves selectedSource as it was. The caller keeps
    // `number` within 1..sourceCount(); a number beyond it also answers 0.
    int selectSourceRecord(unsigned number);

    std::vector<SourceRecord> sources;
    SourceRecord selectedSource;
};

} // namespace quillet
