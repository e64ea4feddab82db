// The benchmark program allocates its pages as the programs do: page-sized blocks stay in the
// heap between pages (quillet and quillet-scan set this first thing in main).

#include "platform/PageMemory.h"

namespace {

const bool pageBlocksKept = (quillet::keepPageBlocksInHeap(), true);

} // namespace
