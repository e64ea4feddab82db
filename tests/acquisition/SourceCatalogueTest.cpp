/*
 * Checks how a catalogue of scanner sources is filled from a manager's list and how one is
 * selected from it. The helpers build identities and hand them out one by one through a callback,
 * in place of a real source manager. enumerateSources filters these into records, and
 * selectSourceRecord then copies one of them into the selected source by number.
 */
#include "acquisition/SourceCatalogue.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quillet {
namespace {

TW_IDENTITY identity(const char* manufacturer, const char* product, TW_UINT32 id = 1) {
    TW_IDENTITY result{};
    result.Id = id;
    result.Version.MajorNum = 2;
    result.Version.MinorNum = 4;
    // The structure starts zeroed and each copy stops one byte short of its field, so the text is
    // always terminated.
    std::strncpy(result.Version.Info, "2.4 build", sizeof result.Version.Info - 1);
    result.ProtocolMajor = 2;
    result.ProtocolMinor = 4;
    result.SupportedGroups = 0x40000003;
    std::strncpy(result.Manufacturer, manufacturer, sizeof result.Manufacturer - 1);
    std::strncpy(result.ProductFamily, "Document", sizeof result.ProductFamily - 1);
    std::strncpy(result.ProductName, product, sizeof result.ProductName - 1);
    return result;
}

// The manager's list, handed out one identity at a time.
SourceCatalogue::NextIdentity listOf(std::vector<TW_IDENTITY> list) {
    return [list, at = std::size_t{0}](bool first, TW_IDENTITY& out) mutable {
        // A request for the first identity rewinds the position, which lets the same list be
        // enumerated more than once.
        if (first) {
            at = 0;
        }
        if (at >= list.size()) {
            return false;
        }
        out = list[at++];
        return true;
    };
}

// The manufacturer must match as a whole in any letter case, so "Velmora Inc." is dropped. Product
// names beginning with WIA in any case are dropped too, while the two-letter "Wi" stays.
TEST(SourceCatalogue, KeepsTheMakersSourcesButNotWiaOnes) {
    SourceCatalogue catalogue;
    const auto manager = listOf({
        identity("Velmora", "Velmora VS-1000", 0x10005),
        identity("Velmora", "WIA-Velmora VS-1000"),
        identity("VELMORA", "Wi"),
        identity("Velmora Inc.", "Velmora VS-3000"),
        identity("Other", "Scanner"),
        identity("velmora", "wIa scanner"),
    });
    // The 1 reports success and is not a count; two sources are kept.
    EXPECT_EQ(catalogue.enumerateSources(manager), 1);
    ASSERT_EQ(catalogue.sourceCount(), 2);
    EXPECT_EQ(catalogue.sources[0].productName, "Velmora VS-1000");
    EXPECT_EQ(catalogue.sources[1].productName, "Wi");
    // The manufacturer is stored in lower case, while the product name keeps its spelling.
    EXPECT_EQ(catalogue.sources[1].manufacturer, "velmora");
    EXPECT_EQ(catalogue.sources[0].id, 5); // low 16 bits
    EXPECT_EQ(catalogue.sources[0].supportedGroups, 3);
    EXPECT_EQ(catalogue.sources[0].versionInfo, "2.4 build");

    // Again: the same list, not a doubled one.
    catalogue.enumerateSources(manager);
    EXPECT_EQ(catalogue.sourceCount(), 2);
}

TEST(SourceCatalogue, SelectsByOneBasedNumber) {
    SourceCatalogue catalogue;
    catalogue.enumerateSources(listOf({identity("Velmora", "A"), identity("Velmora", "B")}));
    EXPECT_EQ(catalogue.selectSourceRecord(2), 1);
    EXPECT_EQ(catalogue.selectedSource.productName, "B");
    // Numbers start at 1, so 0 is refused and the earlier selection stays.
    EXPECT_EQ(catalogue.selectSourceRecord(0), 0);
    EXPECT_EQ(catalogue.selectedSource.productName, "B");
    EXPECT_EQ(catalogue.selectSourceRecord(0x10001), 1); // only the low 16 bits count
    EXPECT_EQ(catalogue.selectedSource.productName, "A");
    EXPECT_EQ(catalogue.selectSourceRecord(3), 0);
}

TEST(SourceCatalogue, UnterminatedNamesAreCutAtTheirField) {
    TW_IDENTITY full = identity("Velmora", "");
    std::memset(full.ProductName, 'N', sizeof full.ProductName); // no NUL at all
    const SourceRecord record = SourceRecord::fromIdentity(full);
    // The record must stop at the field's size, since no terminator marks the end of the name.
    EXPECT_EQ(record.productName, std::string(sizeof full.ProductName, 'N'));
    SourceCatalogue empty;
    // A manager without any source still counts as a successful enumeration.
    EXPECT_EQ(empty.enumerateSources([](bool, TW_IDENTITY&) { return false; }), 1);
    EXPECT_EQ(empty.sourceCount(), 0);
}

} // namespace
} // namespace quillet
