#pragma once

#include "twain/TwainTypes.h"

namespace quillet {

// The TWAIN states of one application's session with one data source, as the manager tracks
// them: 4 open, 5 enabled, 6 transfer ready, 7 transferring. (1 to 3 belong to the application's
// session with the manager itself.)
enum class SourceState : int { Open = 4, Enabled = 5, TransferReady = 6, Transferring = 7 };

struct StateRange {
    SourceState lowest;
    SourceState highest;
    bool holds(SourceState state) const { return lowest <= state && state <= highest; }
};

// The states in which the application may send the triplet to an open source. Triplets the table
// does not know are allowed in every state of an open source (4 to 7).
StateRange statesOfSourceTriplet(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg);

// The state after the source answered `rc` to a triplet sent in `state`. `data` is the triplet's
// data, already checked for NULL where the answer depends on it (DAT_PENDINGXFERS, DAT_EVENT).
// Enabling is not covered here: the manager raises the state to 5 before it calls the source (so
// that the source may raise events from inside the call) and lowers it again when enabling fails.
SourceState stateAfterSourceTriplet(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_UINT16 rc,
                                    const void* data, SourceState state);

} // namespace quillet
