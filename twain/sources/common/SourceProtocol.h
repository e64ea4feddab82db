#pragma once

#include "twain/TwainTypes.h"

#include <string>

namespace quillet::sources {

// The triplets every data source answers the same way, and the pieces of its identity. Each
// answer returns the TWRC_ code and, for TWRC_FAILURE, sets `condition`; `state` is the source's
// TWAIN state (3 closed .. 7 transferring).

// DAT_STATUS / MSG_GET: the condition of the last triplet, which is cleared then.
TW_UINT16 answerStatus(TW_UINT16 msg, TW_MEMREF data, TW_UINT16& condition);

// DAT_ENTRYPOINT / MSG_SET (state 3 or 4): the manager's entry points, kept in `entry`.
TW_UINT16 takeEntryPoint(TW_UINT16 msg, TW_MEMREF data, int state, TW_ENTRYPOINT& entry,
                         TW_UINT16& condition);

// DAT_EVENT / MSG_PROCESSEVENT (state 5 and later): events come through the callback, so no
// window message is the source's: TWRC_NOTDSEVENT with MSG_NULL.
TW_UINT16 answerProcessEvent(TW_UINT16 msg, TW_MEMREF data, int state, TW_UINT16& condition);

// DAT_XFERGROUP (state 4 and later): images are the only data; MSG_SET takes only DG_IMAGE.
TW_UINT16 answerXferGroup(TW_UINT16 msg, TW_MEMREF data, int state, TW_UINT16& condition);

// The identity a source reports: protocol 2.4, DG_CONTROL, DG_IMAGE and DF_DS2; English (USA);
// `version` is Version.Info, and a leading "major.minor" fills MajorNum and MinorNum. Texts
// longer than their fields are cut.
TW_IDENTITY sourceIdentity(const std::string& manufacturer, const std::string& family,
                           const std::string& product, const std::string& version);

// An allocator for containers when the manager gave none: calloc, null for 0 bytes.
TW_HANDLE allocateZeroed(TW_UINT32 size);

} // namespace quillet::sources
