/*
 * Builds a list of data sources from the identities a callback hands out one at a time. Each
 * identity becomes a record, which is kept only if it passes the catalogue test. Selection copies
 * an entry, so the selected record outlives a later enumeration, which clears only the list.
 */
#include "acquisition/SourceCatalogue.h"

#include "platform/AsciiText.h"

#include <cstring>

namespace quillet {

namespace {

template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
    // strnlen stops at the field's end, so a text that fills it without a NUL is not read past.
    return std::string(field, ::strnlen(field, N));
}

} // namespace

SourceRecord SourceRecord::fromIdentity(const TW_IDENTITY& identity) {
    SourceRecord record;
    record.id = static_cast<std::uint16_t>(identity.Id & 0xFFFFu);
    record.versionMajor = identity.Version.MajorNum;
    record.versionMinor = identity.Version.MinorNum;
    record.language = identity.Version.Language;
    record.country = identity.Version.Country;
    record.protocolMajor = identity.ProtocolMajor;
    record.protocolMinor = identity.ProtocolMinor;
    record.supportedGroups = static_cast<std::uint16_t>(identity.SupportedGroups & 0xFFFFu);
    record.versionInfo = fieldText(identity.Version.Info);
    record.manufacturer = lowerAscii(fieldText(identity.Manufacturer));
    record.productFamily = fieldText(identity.ProductFamily);
    record.productName = fieldText(identity.ProductName);
    return record;
}

bool isCataloguedSource(const SourceRecord& record) {
    return record.manufacturer == "velmora" && lowerAscii(record.productName.substr(0, 3)) != "wia";
}

int SourceCatalogue::enumerateSources(const NextIdentity& next) {
    sources.clear();
    TW_IDENTITY identity{};
    for (bool first = true; next(first, identity); first = false) {
        SourceRecord record = SourceRecord::fromIdentity(identity);
        if (isCataloguedSource(record)) {
            sources.push_back(std::move(record));
        }
        // Cleared so that no field of this identity is still set when the next is asked for.
        identity = TW_IDENTITY{};
    }
    return 1;
}

int SourceCatalogue::selectSourceRecord(unsigned number) {
    // 65537 is masked to 1 and selects the first entry; 65536 becomes 0 and is refused.
    const unsigned index = number & 0xFFFFu;
    if (index == 0 || index > sources.size()) {
        return 0;
    }
    selectedSource = sources[index - 1];
    return 1;
}

} // namespace quillet
