/*
 * Answers the control triplets that need no device, and builds the identity and the memory blocks
 * a source hands out. The functions keep no state of their own: the caller passes its TWAIN state
 * and a reference to its condition code. Each answer checks the message first, then the state
 * where it matters, then the data, so the first broken rule decides the condition. A success
 * leaves the condition alone, except in answerStatus(), which uses it up.
 */
#include "twain/sources/common/SourceProtocol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quillet::sources {

namespace {

TW_UINT16 failWith(TW_UINT16& condition, TW_UINT16 code) {
    condition = code;
    return TWRC_FAILURE;
}

// Zeroing the field and copying at most fieldSize - 1 bytes keeps the text terminated: 40
// characters in a 34-byte field keep their first 33. fieldSize must not be 0, or the subtraction
// wraps.
void copyText(char* field, std::size_t fieldSize, const std::string& text) {
    std::memset(field, 0, fieldSize);
    std::memcpy(field, text.data(), std::min(text.size(), fieldSize - 1));
}

// "2.5" gives 2 and 5; anything unreadable gives 0.
TW_UINT16 versionPart(const std::string& version, std::size_t part) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < part; ++i) {
        at = version.find('.', at);
        if (at == std::string::npos) {
            return 0;
        }
        ++at;
    }
    unsigned value = 0;
    while (at < version.size() && version[at] >= '0' && version[at] <= '9') {
        // Clamping at every digit keeps the sum far below the limit of unsigned: "70000" reaches
        // 7000, then 70000, and is held at 65535.
        value = std::min(65535u, value * 10 + static_cast<unsigned>(version[at++] - '0'));
    }
    return static_cast<TW_UINT16>(value);
}

} // namespace

TW_UINT16 answerStatus(TW_UINT16 msg, TW_MEMREF data, TW_UINT16& condition) {
    if (msg != MSG_GET) {
        return failWith(condition, TWCC_BADPROTOCOL);
    }
    if (!data) {
        return failWith(condition, TWCC_BADVALUE);
    }
    auto* status = static_cast<TW_STATUS*>(data);
    // The condition has to be copied out before it is cleared; a second MSG_GET in a row therefore
    // reports TWCC_SUCCESS.
    status->ConditionCode = condition;
    status->Data = 0;
    condition = TWCC_SUCCESS;
    return TWRC_SUCCESS;
}

TW_UINT16 takeEntryPoint(TW_UINT16 msg, TW_MEMREF data, int state, TW_ENTRYPOINT& entry,
                         TW_UINT16& condition) {
    if (msg != MSG_SET) {
        return failWith(condition, TWCC_BADPROTOCOL);
    }
    if (state > 4) {
        return failWith(condition, TWCC_SEQERROR);
    }
    auto* given = static_cast<TW_ENTRYPOINT*>(data);
    // A structure of another length is refused before the copy, and `entry` then keeps its earlier
    // value.
    if (!given || given->Size != sizeof(TW_ENTRYPOINT)) {
        return failWith(condition, TWCC_BADVALUE);
    }
    entry = *given;
    return TWRC_SUCCESS;
}

TW_UINT16 answerProcessEvent(TW_UINT16 msg, TW_MEMREF data, int state, TW_UINT16& condition) {
    if (msg != MSG_PROCESSEVENT) {
        return failWith(condition, TWCC_BADPROTOCOL);
    }
    if (state < 5) {
        return failWith(condition, TWCC_SEQERROR);
    }
    if (!data) {
        return failWith(condition, TWCC_BADVALUE);
    }
    static_cast<TW_EVENT*>(data)->TWMessage = MSG_NULL;
    return TWRC_NOTDSEVENT;
}

TW_UINT16 answerXferGroup(TW_UINT16 msg, TW_MEMREF data, int state, TW_UINT16& condition) {
    if (msg != MSG_GET && msg != MSG_SET) {
        return failWith(condition, TWCC_BADPROTOCOL);
    }
    if (state < 4) {
        return failWith(condition, TWCC_SEQERROR);
    }
    auto* group = static_cast<TW_UINT32*>(data);
    if (!group) {
        return failWith(condition, TWCC_BADVALUE);
    }
    if (msg == MSG_SET) {
        return *group == DG_IMAGE ? TWRC_SUCCESS : failWith(condition, TWCC_BADVALUE);
    }
    *group = DG_IMAGE;
    return TWRC_SUCCESS;
}

TW_IDENTITY sourceIdentity(const std::string& manufacturer, const std::string& family,
                           const std::string& product, const std::string& version) {
    // Value-initialising leaves the fields not set below, such as Id, at zero.
    TW_IDENTITY id{};
    id.Version.MajorNum = versionPart(version, 0);
    id.Version.MinorNum = versionPart(version, 1);
    id.Version.Language = TWLG_ENGLISH_USA;
    id.Version.Country = TWCY_USA;
    copyText(id.Version.Info, sizeof id.Version.Info, version);
    id.ProtocolMajor = TWON_PROTOCOLMAJOR;
    id.ProtocolMinor = TWON_PROTOCOLMINOR;
    id.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
    copyText(id.Manufacturer, sizeof id.Manufacturer, manufacturer);
    copyText(id.ProductFamily, sizeof id.ProductFamily, family);
    copyText(id.ProductName, sizeof id.ProductName, product);
    return id;
}

TW_HANDLE allocateZeroed(TW_UINT32 size) {
    return size == 0 ? nullptr : std::calloc(size, 1);
}

} // namespace quillet::sources
