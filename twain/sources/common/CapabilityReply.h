#pragma once

#include "twain/TwainTypes.h"

#include <optional>
#include <vector>

namespace quillet::sources {

// What a data source knows about one capability at the moment it is asked: the item type,
// the shape MSG_GET answers in, the choices, the current and the default value. Values are
// held as the 32-bit Item bits (FIX32 as Whole in the low half and Frac in the high half).
struct CapabilityValues {
    enum class Shape { OneValue, Enumeration, Range, Array };

    TW_UINT16 itemType = TWTY_UINT16;
    Shape shape = Shape::OneValue;
    std::vector<TW_UINT32> choices; // Enumeration and Array
    TW_UINT32 minimum = 0;          // Range
    TW_UINT32 maximum = 0;
    TW_UINT32 step = 1;
    TW_UINT32 current = 0;
    TW_UINT32 defaultValue = 0;
    bool settable = false;
};

using ContainerAllocate = TW_HANDLE (*)(TW_UINT32);

// Builds the container that `msg` (MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT, MSG_RESET after the
// reset, MSG_QUERYSUPPORT) answers for `values` into `capability` (ConType and hContainer; the
// container belongs to the application). False when the allocation failed.
bool answerCapability(TW_UINT16 msg, const CapabilityValues& values, TW_CAPABILITY& capability,
                      ContainerAllocate allocate);

// The number a MSG_SET one-value carries: integer types by their value (16-bit ones by their bit
// pattern, so -1 reads as -1), FIX32 as a fraction. nullopt for any other container or type.
std::optional<double> oneValueNumber(const TW_CAPABILITY& capability);

// TW_FIX32 bits of `value` (rounded to the nearest 1/65536) and back.
TW_UINT32 fix32Bits(double value);
double fix32Value(TW_UINT32 bits);

} // namespace quillet::sources
