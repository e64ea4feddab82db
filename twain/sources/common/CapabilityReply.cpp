/*
 * Turns the values a source holds for a capability into a TWAIN container, and reads the number
 * out of a one-value container that comes in. Building runs in three steps: the message and the
 * capability's shape choose the container, its byte size is worked out and allocated, then the
 * matching branch fills it. Values travel as raw 32-bit items throughout, and the item type alone
 * decides how many of those bits are written and how they are read. The FIX32 helpers convert
 * between such bits and a double.
 */
#include "twain/sources/common/CapabilityReply.h"

#include <cmath>
#include <cstring>

namespace quillet::sources {

namespace {

// Writes just the low bytes the type needs. The copies go through memcpy because `at` is a plain
// byte address inside a list, with no alignment to rely on.
void putItem(TW_UINT8* at, TW_UINT16 itemType, TW_UINT32 value) {
    if (itemSize(itemType) == 2) {
        const auto narrow = static_cast<TW_UINT16>(value);
        std::memcpy(at, &narrow, sizeof narrow);
    } else if (itemSize(itemType) == 1) {
        *at = static_cast<TW_UINT8>(value);
    } else {
        std::memcpy(at, &value, sizeof value);
    }
}

// A one-value's Item holds 16-bit signed values sign-extended, as TWAIN sources write them.
TW_UINT32 widened(TW_UINT16 itemType, TW_UINT32 value) {
    if (itemType == TWTY_INT16) {
        // The bits 0x0000FFFF, which are -1 as a 16-bit value, become 0xFFFFFFFF, so a reader
        // taking the whole Item as signed sees -1 too.
        return static_cast<TW_UINT32>(static_cast<TW_INT32>(static_cast<TW_INT16>(value)));
    }
    return value;
}

// A value missing from the list gives 0, the same answer as the first entry; of duplicates the
// first one counts.
TW_UINT32 indexOf(const std::vector<TW_UINT32>& list, TW_UINT32 value) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == value) {
            return static_cast<TW_UINT32>(i);
        }
    }
    return 0;
}

} // namespace

TW_UINT32 fix32Bits(double value) {
    // The shift rounds towards minus infinity, so the fraction is never negative: -0.5 scales to
    // -32768, which splits into Whole -1 and Frac 0x8000, giving 0x8000FFFF. fix32Value undoes it
    // as -1 + 0.5.
    const auto scaled = static_cast<long long>(std::llround(value * 65536.0));
    const auto whole = static_cast<TW_INT16>(scaled >> 16);
    const auto frac = static_cast<TW_UINT16>(scaled & 0xffff);
    return static_cast<TW_UINT16>(whole) | (TW_UINT32{frac} << 16);
}

double fix32Value(TW_UINT32 bits) {
    const auto whole = static_cast<TW_INT16>(bits & 0xffffu);
    const auto frac = static_cast<TW_UINT16>(bits >> 16);
    return whole + frac / 65536.0;
}

bool answerCapability(TW_UINT16 msg, const CapabilityValues& values, TW_CAPABILITY& capability,
                      ContainerAllocate allocate) {
    using Shape = CapabilityValues::Shape;
    Shape shape = Shape::OneValue;
    TW_UINT16 itemType = values.itemType;
    TW_UINT32 item = values.current;
    // Only MSG_GET shows the full shape with its choices or limits. For a capability that is not a
    // list, the other messages answer one value: the current one unless a branch below replaces
    // it.
    if (msg == MSG_GET) {
        shape = values.shape;
    } else if (values.shape == Shape::Array) {
        shape = Shape::Array; // a list capability has no single current value
    } else if (msg == MSG_GETDEFAULT) {
        item = values.defaultValue;
    } else if (msg == MSG_QUERYSUPPORT) {
        TW_INT32 bits = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT;
        if (values.settable) {
            bits |= TWQC_SET | TWQC_RESET;
        }
        // The answer is now a mask of supported operations, so it must not carry the capability's
        // own item type.
        itemType = TWTY_INT32;
        item = static_cast<TW_UINT32>(bits);
    }

    // The size has to agree with the branch that fills the block further down, which writes
    // without checking the length again.
    std::size_t bytes = sizeof(TW_ONEVALUE);
    if (shape == Shape::Enumeration) {
        bytes = enumerationBytes(itemType, values.choices.size());
    } else if (shape == Shape::Array) {
        bytes = arrayBytes(itemType, values.choices.size());
    } else if (shape == Shape::Range) {
        bytes = sizeof(TW_RANGE);
    }
    TW_HANDLE handle = allocate(static_cast<TW_UINT32>(bytes));
    if (!handle) {
        // Nothing in `capability` has been touched yet, so a failed allocation leaves it as the
        // caller passed it.
        return false;
    }
    // The handle is used directly as the block's address, with no lock call; this fits an
    // allocator such as DSM_MemAllocate, whose DSM_MemLock returns the handle unchanged.
    auto* base = static_cast<TW_UINT8*>(handle);
    const std::size_t size = itemSize(itemType);
    switch (shape) {
    case Shape::OneValue: {
        TW_ONEVALUE one{};
        one.ItemType = itemType;
        one.Item = widened(itemType, item);
        std::memcpy(base, &one, sizeof one);
        capability.ConType = TWON_ONEVALUE;
        break;
    }
    case Shape::Range: {
        TW_RANGE range{};
        range.ItemType = itemType;
        range.MinValue = values.minimum;
        range.MaxValue = values.maximum;
        range.StepSize = values.step;
        range.DefaultValue = values.defaultValue;
        range.CurrentValue = values.current;
        std::memcpy(base, &range, sizeof range);
        capability.ConType = TWON_RANGE;
        break;
    }
    case Shape::Enumeration: {
        TW_ENUMERATION head{};
        head.ItemType = itemType;
        head.NumItems = static_cast<TW_UINT32>(values.choices.size());
        head.CurrentIndex = indexOf(values.choices, values.current);
        head.DefaultIndex = indexOf(values.choices, values.defaultValue);
        // Copies only the fields before ItemList, since the items follow packed at their own size
        // and not at that of the struct's placeholder. With two-byte items, choice 3 lands 6 bytes
        // into the list.
        std::memcpy(base, &head, offsetof(TW_ENUMERATION, ItemList));
        for (std::size_t i = 0; i < values.choices.size(); ++i) {
            putItem(base + offsetof(TW_ENUMERATION, ItemList) + i * size, itemType,
                    values.choices[i]);
        }
        capability.ConType = TWON_ENUMERATION;
        break;
    }
    case Shape::Array: {
        TW_ARRAY head{};
        head.ItemType = itemType;
        head.NumItems = static_cast<TW_UINT32>(values.choices.size());
        std::memcpy(base, &head, offsetof(TW_ARRAY, ItemList));
        for (std::size_t i = 0; i < values.choices.size(); ++i) {
            putItem(base + offsetof(TW_ARRAY, ItemList) + i * size, itemType, values.choices[i]);
        }
        capability.ConType = TWON_ARRAY;
        break;
    }
    }
    capability.hContainer = handle;
    return true;
}

std::optional<double> oneValueNumber(const TW_CAPABILITY& capability) {
    if (capability.ConType != TWON_ONEVALUE || !capability.hContainer) {
        return std::nullopt;
    }
    // Copied out before the type is known; the block must therefore hold a whole TW_ONEVALUE, even
    // for a one-byte item.
    TW_ONEVALUE one{};
    std::memcpy(&one, capability.hContainer, sizeof one);
    switch (one.ItemType) {
    case TWTY_INT8:
        return static_cast<TW_INT8>(one.Item & 0xffu);
    case TWTY_UINT8:
        return one.Item & 0xffu;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
        // Only the low half counts, so -1 is read alike from 0x0000FFFF and from the sign-extended
        // 0xFFFFFFFF.
        return static_cast<TW_INT16>(one.Item & 0xffffu);
    case TWTY_INT32:
        return static_cast<TW_INT32>(one.Item);
    case TWTY_UINT32:
        return one.Item;
    case TWTY_FIX32:
        return fix32Value(one.Item);
    default:
        return std::nullopt;
    }
}

} // namespace quillet::sources
