/*
 * Answers capability requests for the virtual scanner and keeps the negotiated values that its
 * accessors expose. A request enters through handle(), which checks that the capability is listed,
 * has describe() gather its type, choices, current and default value, and then packs a reply
 * container or passes the request to set() or resetOne(). Pixel type and compression depend on
 * each other, so set(), resetOne(), describe() and the constructor test the pair through
 * allowed(). The configured settings stay unchanged in defaults_ and supply the defaults.
 */
#include "twain/sources/virtual/Capabilities.h"

#include "twain/sources/common/CapabilityReply.h"

#include <algorithm>
#include <cstring>

namespace quillet::virtualscanner {

namespace {

// Builds the raw 32 bits of a TW_FIX32 that has no fraction, so 300 dpi becomes 0x0000012c. Only
// 16 bits remain for the whole part.
constexpr TW_UINT32 fix32(std::uint32_t whole) {
    return whole & 0xffffu; // Whole in the low half, Frac 0
}

std::vector<TW_UINT32> resolutions(std::uint32_t configured) {
    std::vector<TW_UINT32> list{75, 100, 150, 200, 240, 300, 400, 600, 1200};
    // The configured dpi must be in the list, because both the enumeration sent out and the check
    // in set() use it. A configured 250 lands between 240 and 300; a configured 300 adds nothing,
    // so no value appears twice.
    if (std::find(list.begin(), list.end(), configured) == list.end()) {
        list.push_back(configured);
        std::sort(list.begin(), list.end());
    }
    return list;
}

std::vector<TW_UINT32> compressionsFor(PixelKind kind) {
    if (kind == PixelKind::Bw) {
        return {TWCP_NONE, TWCP_GROUP4};
    }
    return {TWCP_NONE, TWCP_JPEG};
}

// Compares by number, which relies on the PageCompression values being equal to the TWCP_ codes.
bool allowed(PageCompression compression, PixelKind kind) {
    const auto list = compressionsFor(kind);
    return std::find(list.begin(), list.end(), static_cast<TW_UINT32>(compression)) != list.end();
}

// Stores one list item at its real width: 2 bytes for UINT16, 4 for FIX32. The value is narrowed
// before copying so that the right half is written whatever the byte order, and memcpy puts no
// alignment demand on the address.
void writeItem(TW_UINT8* at, TW_UINT16 itemType, TW_UINT32 value) {
    const std::size_t size = itemSize(itemType);
    if (size == 2) {
        const auto v = static_cast<TW_UINT16>(value);
        std::memcpy(at, &v, 2);
    } else {
        std::memcpy(at, &value, 4);
    }
}

// The one-value Item of a 16-bit signed value holds it sign-extended, as TWAIN sources do.
TW_UINT32 oneValueItem(TW_UINT16 itemType, TW_UINT32 value) {
    // The transfer count -1 arrives here as 0xffff and leaves as 0xffffffff, so an application
    // reading the Item as 32 bits still sees -1.
    if (itemType == TWTY_INT16) {
        return static_cast<TW_UINT32>(static_cast<TW_INT32>(static_cast<TW_INT16>(value)));
    }
    return value;
}

} // namespace

// A snapshot of one capability from which handle() builds replies. The values are held as raw
// 32-bit items, whatever their type. The defaults suit a read-only UINT16 one-value, so describe()
// fills in only what differs; current and defaultValue should be among the choices of an
// enumeration for the indexes to be right.
struct Capabilities::Described {
    TW_UINT16 itemType = TWTY_UINT16;
    TW_UINT16 getContainer = TWON_ONEVALUE;
    std::vector<TW_UINT32> choices; // enumerations and arrays
    TW_UINT32 current = 0;
    TW_UINT32 defaultValue = 0;
    bool settable = false;
};

// A configured compression that the configured pixel type cannot carry, such as JPEG with black
// and white, starts as None. Both resolutions begin at the same configured dpi but can be
// negotiated apart afterwards.
Capabilities::Capabilities(const ScannerSettings& settings)
    : defaults_(settings), pixelKind_(settings.pixelKind),
      compression_(allowed(settings.compression, settings.pixelKind) ? settings.compression
                                                                     : PageCompression::None),
      xResolution_(settings.resolution), yResolution_(settings.resolution),
      checkStatusPending_(settings.xferCountCheckStatus) {}

// This list both gates handle() and is the answer to CAP_SUPPORTEDCAPS. A new capability needs an
// entry here and a case in describe(), plus one in set() if it is settable, and one in resetOne()
// if it has stored state.
const std::vector<TW_UINT16>& Capabilities::supported() {
    static const std::vector<TW_UINT16> caps{
        CAP_XFERCOUNT,      ICAP_XFERMECH,      ICAP_COMPRESSION,  ICAP_PIXELTYPE,
        ICAP_BITDEPTH,      ICAP_XRESOLUTION,   ICAP_YRESOLUTION,  ICAP_UNITS,
        ICAP_PIXELFLAVOR,   CAP_SUPPORTEDCAPS,  CAP_FEEDERENABLED, CAP_FEEDERLOADED,
        CAP_UICONTROLLABLE, CAP_DEVICEONLINE,   ICAP_BITORDER,     ICAP_PLANARCHUNKY,
        ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT};
    return caps;
}

// Builds the description afresh from the negotiated state on every call, so a result taken before
// a change does not show that change.
Capabilities::Described Capabilities::describe(TW_UINT16 cap, bool feederLoaded) const {
    Described d;
    switch (cap) {
    case CAP_XFERCOUNT:
        d.itemType = TWTY_INT16;
        // The cast keeps the 16-bit pattern, turning -1 into 0xffff, the same form as the default
        // below.
        d.current = static_cast<TW_UINT16>(transferCount_);
        d.defaultValue = 0xffff;
        d.settable = true;
        break;
    case ICAP_XFERMECH:
        d.getContainer = TWON_ENUMERATION;
        d.choices = {TWSX_NATIVE, TWSX_MEMORY};
        d.current = xferMech_;
        d.defaultValue = TWSX_MEMORY;
        d.settable = true;
        break;
    case ICAP_COMPRESSION:
        d.getContainer = TWON_ENUMERATION;
        d.choices = compressionsFor(pixelKind_);
        d.current = static_cast<TW_UINT32>(compression_);
        // The default follows the current pixel type: a configured Group 4 is reported as the
        // default while the type is black and white, and as TWCP_NONE once it is gray or color.
        d.defaultValue = allowed(defaults_.compression, pixelKind_)
                             ? static_cast<TW_UINT32>(defaults_.compression)
                             : TWCP_NONE;
        d.settable = true;
        break;
    case ICAP_PIXELTYPE:
        d.getContainer = TWON_ENUMERATION;
        d.choices = {TWPT_BW, TWPT_GRAY, TWPT_RGB};
        d.current = static_cast<TW_UINT32>(pixelKind_);
        d.defaultValue = static_cast<TW_UINT32>(defaults_.pixelKind);
        d.settable = true;
        break;
    case ICAP_BITDEPTH:
        d.getContainer = TWON_ENUMERATION;
        // The depth is derived from the pixel type and not stored, so the single choice changes
        // together with that type.
        d.current = d.defaultValue = pixelKind_ == PixelKind::Bw ? 1 : 8;
        d.choices = {d.current};
        d.settable = true;
        break;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION:
        d.itemType = TWTY_FIX32;
        d.getContainer = TWON_ENUMERATION;
        for (const TW_UINT32 dpi : resolutions(defaults_.resolution)) {
            d.choices.push_back(fix32(dpi));
        }
        d.current = fix32(cap == ICAP_XRESOLUTION ? xResolution_ : yResolution_);
        d.defaultValue = fix32(defaults_.resolution);
        d.settable = true;
        break;
    case ICAP_UNITS:
        d.getContainer = TWON_ENUMERATION;
        d.choices = {TWUN_INCHES};
        d.current = d.defaultValue = TWUN_INCHES;
        d.settable = true;
        break;
    case ICAP_PIXELFLAVOR:
        d.getContainer = TWON_ENUMERATION;
        d.choices = {TWPF_CHOCOLATE};
        d.current = d.defaultValue = TWPF_CHOCOLATE;
        d.settable = true;
        break;
    case CAP_SUPPORTEDCAPS:
        d.getContainer = TWON_ARRAY;
        for (const TW_UINT16 c : supported()) {
            d.choices.push_back(c);
        }
        break;
    case CAP_FEEDERENABLED:
        d.itemType = TWTY_BOOL;
        d.current = d.defaultValue = 1;
        d.settable = true;
        break;
    case CAP_FEEDERLOADED:
        d.itemType = TWTY_BOOL;
        d.current = d.defaultValue = feederLoaded ? 1 : 0;
        break;
    case CAP_UICONTROLLABLE:
    case CAP_DEVICEONLINE:
        d.itemType = TWTY_BOOL;
        d.current = d.defaultValue = 1;
        break;
    case ICAP_BITORDER:
        d.getContainer = TWON_ENUMERATION;
        d.choices = {TWBO_MSBFIRST};
        d.current = d.defaultValue = TWBO_MSBFIRST;
        d.settable = true;
        break;
    case ICAP_PLANARCHUNKY:
        d.getContainer = TWON_ENUMERATION;
        d.choices = {TWPC_CHUNKY};
        d.current = d.defaultValue = TWPC_CHUNKY;
        d.settable = true;
        break;
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT:
        d.itemType = TWTY_FIX32;
        // The sheet's size in inches depends on the current resolution when the configuration
        // gives pixels, so a resolution change also changes this answer.
        d.current = d.defaultValue =
            sources::fix32Bits(cap == ICAP_PHYSICALWIDTH ? physicalWidth() : physicalHeight());
        break;
    default:
        break;
    }
    return d;
}

TW_UINT16 Capabilities::handle(TW_UINT16 msg, TW_CAPABILITY& capability, bool maySet,
                               bool feederLoaded, Allocate allocate, TW_UINT16& condition) {
    const auto& caps = supported();
    const TW_UINT16 cap = capability.Cap;
    // Must come before describe(), whose default branch returns a plausible but empty description
    // for an unknown capability.
    if (std::find(caps.begin(), caps.end(), cap) == caps.end()) {
        condition = TWCC_CAPUNSUPPORTED;
        return TWRC_FAILURE;
    }
    const bool reading = msg == MSG_GET || msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT;
    // With this switch on, the three reading messages fail for compression, while MSG_SET,
    // MSG_RESET and MSG_QUERYSUPPORT go on as usual.
    if (reading && cap == ICAP_COMPRESSION && defaults_.compressionUnknown) {
        condition = TWCC_BUMMER;
        return TWRC_FAILURE;
    }
    Described d = describe(cap, feederLoaded);
    const bool readOnly = !d.settable;

    if (msg == MSG_SET || msg == MSG_RESET) {
        // Tested before the state, so setting a read-only capability gives TWCC_CAPBADOPERATION
        // even when maySet is false.
        if (readOnly) {
            condition = TWCC_CAPBADOPERATION;
            return TWRC_FAILURE;
        }
        if (!maySet) {
            condition = TWCC_SEQERROR;
            return TWRC_FAILURE;
        }
    }

    TW_UINT16 container = TWON_ONEVALUE;
    TW_UINT32 value = d.current;
    switch (msg) {
    case MSG_GET:
        container = d.getContainer;
        break;
    case MSG_GETCURRENT:
        container = cap == CAP_SUPPORTEDCAPS ? TWON_ARRAY : TWON_ONEVALUE;
        break;
    case MSG_GETDEFAULT:
        container = cap == CAP_SUPPORTEDCAPS ? TWON_ARRAY : TWON_ONEVALUE;
        value = d.defaultValue;
        break;
    case MSG_RESET:
        resetOne(cap);
        // The description in d was taken before the reset, so the restored value has to be read
        // again.
        value = describe(cap, feederLoaded).current;
        break;
    case MSG_SET:
        // A set sends no container back: it returns here, before the allocation, and leaves the
        // caller's container in place.
        return set(cap, capability, condition);
    case MSG_QUERYSUPPORT: {
        TW_INT32 bits = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT;
        if (!readOnly) {
            bits |= TWQC_SET | TWQC_RESET;
        }
        // The answer is a 32-bit mask whatever the capability's own type is, so the item type is
        // replaced before the one-value is written.
        d.itemType = TWTY_INT32;
        value = static_cast<TW_UINT32>(bits);
        break;
    }
    default:
        condition = TWCC_CAPBADOPERATION;
        return TWRC_FAILURE;
    }

    std::size_t bytes = sizeof(TW_ONEVALUE);
    if (container == TWON_ENUMERATION) {
        // The size depends on both item width and count: the resolution list needs 4 bytes for
        // each entry, the pixel types 2.
        bytes = enumerationBytes(d.itemType, d.choices.size());
    } else if (container == TWON_ARRAY) {
        bytes = arrayBytes(d.itemType, d.choices.size());
    }
    TW_HANDLE handle = allocate(static_cast<TW_UINT32>(bytes));
    if (!handle) {
        condition = TWCC_LOWMEMORY;
        return TWRC_FAILURE;
    }
    auto* base = static_cast<TW_UINT8*>(handle);
    if (container == TWON_ONEVALUE) {
        TW_ONEVALUE one{};
        one.ItemType = d.itemType;
        one.Item = oneValueItem(d.itemType, value);
        std::memcpy(base, &one, sizeof one);
    } else if (container == TWON_ENUMERATION) {
        TW_ENUMERATION head{};
        head.ItemType = d.itemType;
        head.NumItems = static_cast<TW_UINT32>(d.choices.size());
        const auto current = std::find(d.choices.begin(), d.choices.end(), d.current);
        const auto deflt = std::find(d.choices.begin(), d.choices.end(), d.defaultValue);
        // The indexes count from 0 within the choices, so with the standard list 300 dpi gives
        // index 5. A value not in the list falls back to index 0.
        head.CurrentIndex =
            static_cast<TW_UINT32>(current == d.choices.end() ? 0 : current - d.choices.begin());
        head.DefaultIndex =
            static_cast<TW_UINT32>(deflt == d.choices.end() ? 0 : deflt - d.choices.begin());
        // Copies just the fields ahead of ItemList; the items are then written from that offset
        // on, one itemSize() apart.
        std::memcpy(base, &head, offsetof(TW_ENUMERATION, ItemList));
        for (std::size_t i = 0; i < d.choices.size(); ++i) {
            writeItem(base + offsetof(TW_ENUMERATION, ItemList) + i * itemSize(d.itemType),
                      d.itemType, d.choices[i]);
        }
    } else {
        TW_ARRAY head{};
        head.ItemType = d.itemType;
        head.NumItems = static_cast<TW_UINT32>(d.choices.size());
        std::memcpy(base, &head, offsetof(TW_ARRAY, ItemList));
        for (std::size_t i = 0; i < d.choices.size(); ++i) {
            writeItem(base + offsetof(TW_ARRAY, ItemList) + i * itemSize(d.itemType), d.itemType,
                      d.choices[i]);
        }
    }
    // The capability is updated only after the container is complete, so a failed allocation
    // leaves its fields as they were.
    capability.ConType = container;
    capability.hContainer = handle;
    return TWRC_SUCCESS;
}

// Turns the incoming one-value into a signed integer first, then checks it against the rules of
// the capability. A refused value changes no negotiated state.
TW_UINT16 Capabilities::set(TW_UINT16 cap, const TW_CAPABILITY& capability, TW_UINT16& condition) {
    if (capability.ConType != TWON_ONEVALUE || !capability.hContainer) {
        condition = TWCC_BADVALUE;
        return TWRC_FAILURE;
    }
    TW_ONEVALUE one{};
    std::memcpy(&one, capability.hContainer, sizeof one);
    const bool integral = one.ItemType == TWTY_INT8 || one.ItemType == TWTY_UINT8 ||
                          one.ItemType == TWTY_INT16 || one.ItemType == TWTY_UINT16 ||
                          one.ItemType == TWTY_INT32 || one.ItemType == TWTY_UINT32 ||
                          one.ItemType == TWTY_BOOL;
    TW_INT32 value = 0;
    if (one.ItemType == TWTY_FIX32) {
        TW_FIX32 fix{};
        std::memcpy(&fix, &one.Item, sizeof fix);
        // Rounds to the nearest whole number, as Frac counts 65536ths: 299.5 has Frac 0x8000 and
        // becomes 300.
        value = fix.Whole + (fix.Frac >= 0x8000 ? 1 : 0);
    } else if (one.ItemType == TWTY_INT16 || one.ItemType == TWTY_UINT16 ||
               one.ItemType == TWTY_BOOL) {
        value = static_cast<TW_INT16>(one.Item & 0xffffu); // 16-bit values by their bit pattern
    } else if (integral) {
        value = static_cast<TW_INT32>(one.Item);
    } else {
        condition = TWCC_BADVALUE;
        return TWRC_FAILURE;
    }
    const auto bad = [&condition] {
        condition = TWCC_BADVALUE;
        return TWRC_FAILURE;
    };
    switch (cap) {
    case CAP_XFERCOUNT:
        // 65535 sent as a 16-bit type has become -1 above and means no limit, whereas 65535 sent
        // as UINT32 keeps its value and is refused.
        if (value != -1 && (value < 1 || value > 32767)) {
            return bad();
        }
        transferCount_ = value;
        // The configured TWRC_CHECKSTATUS is given once, for the first accepted count, and the
        // count is stored all the same. A refused count does not use it up, and a reset does not
        // arm it again.
        if (checkStatusPending_) {
            checkStatusPending_ = false;
            return TWRC_CHECKSTATUS;
        }
        return TWRC_SUCCESS;
    case ICAP_XFERMECH:
        if (value != TWSX_MEMORY && value != TWSX_NATIVE) {
            return bad();
        }
        xferMech_ = static_cast<TW_UINT16>(value);
        return TWRC_SUCCESS;
    case ICAP_BITORDER:
        return value == TWBO_MSBFIRST ? TWRC_SUCCESS : bad();
    case ICAP_PLANARCHUNKY:
        return value == TWPC_CHUNKY ? TWRC_SUCCESS : bad();
    case ICAP_COMPRESSION: {
        const auto wanted = static_cast<PageCompression>(static_cast<std::uint16_t>(value));
        // The range test is needed because the cast above drops the high bits: 65536 plus a valid
        // code would otherwise pass as that code.
        if (value < 0 || value > 0xffff || !allowed(wanted, pixelKind_)) {
            return bad();
        }
        compression_ = wanted;
        return TWRC_SUCCESS;
    }
    case ICAP_PIXELTYPE:
        if (value < TWPT_BW || value > TWPT_RGB) {
            return bad();
        }
        pixelKind_ = static_cast<PixelKind>(value);
        // Keeps the pair valid: going from gray with JPEG to black and white drops to None, and
        // going back to gray does not bring JPEG back.
        if (!allowed(compression_, pixelKind_)) {
            compression_ = PageCompression::None;
        }
        return TWRC_SUCCESS;
    case ICAP_BITDEPTH:
        // Only the depth of the current pixel type is accepted, so an application has to set the
        // pixel type first: 8 is refused while it is black and white.
        return value == (pixelKind_ == PixelKind::Bw ? 1 : 8) ? TWRC_SUCCESS : bad();
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
        const auto list = resolutions(defaults_.resolution);
        // Negative numbers are ruled out before the cast to unsigned would turn them into huge
        // ones.
        if (value <= 0 ||
            std::find(list.begin(), list.end(), static_cast<TW_UINT32>(value)) == list.end()) {
            return bad();
        }
        (cap == ICAP_XRESOLUTION ? xResolution_ : yResolution_) = static_cast<std::uint32_t>(value);
        return TWRC_SUCCESS;
    }
    case ICAP_UNITS:
        return value == TWUN_INCHES ? TWRC_SUCCESS : bad();
    case ICAP_PIXELFLAVOR:
        return value == TWPF_CHOCOLATE ? TWRC_SUCCESS : bad();
    case CAP_FEEDERENABLED:
        return value != 0 ? TWRC_SUCCESS : bad();
    default:
        condition = TWCC_CAPBADOPERATION;
        return TWRC_FAILURE;
    }
}

double Capabilities::physicalWidth() const {
    // A configured width is in pixels: 2480 at 300 dpi gives about 8.27 inches, and at 150 dpi
    // twice that. A width of 0 selects 210 mm, independently of the height. The lower bound of 1
    // prevents a division by zero.
    return defaults_.width ? static_cast<double>(defaults_.width) / std::max(1u, xResolution_)
                           : 210 / 25.4;
}

double Capabilities::physicalHeight() const {
    return defaults_.height ? static_cast<double>(defaults_.height) / std::max(1u, yResolution_)
                            : 297 / 25.4;
}

void Capabilities::resetOne(TW_UINT16 cap) {
    switch (cap) {
    case CAP_XFERCOUNT:
        transferCount_ = -1;
        break;
    case ICAP_XFERMECH:
        xferMech_ = TWSX_MEMORY;
        break;
    case ICAP_COMPRESSION:
        compression_ = allowed(defaults_.compression, pixelKind_) ? defaults_.compression
                                                                  : PageCompression::None;
        break;
    case ICAP_PIXELTYPE:
        pixelKind_ = defaults_.pixelKind;
        // The current compression is kept if the restored type can carry it; it does not return to
        // the configured one.
        if (!allowed(compression_, pixelKind_)) {
            compression_ = PageCompression::None;
        }
        break;
    case ICAP_XRESOLUTION:
        xResolution_ = defaults_.resolution;
        break;
    case ICAP_YRESOLUTION:
        yResolution_ = defaults_.resolution;
        break;
    // The other settable capabilities accept only fixed or derived values, so they have no state
    // to restore.
    default:
        break;
    }
}

} // namespace quillet::virtualscanner
