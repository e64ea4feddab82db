/*
 * Decides what an open source may be sent and what its answer does to the session state. One
 * function maps a triplet to the range of states that allow it, looking first at the data group
 * and then at data type and message; the other derives the next state from the source's return
 * code and, for two data types, from the data it filled in. Neither stores anything, so the caller
 * keeps the state and passes it in. A triplet matched by no rule gets the full range of 4 to 7 and
 * leaves the state as it was.
 */
#include "twain/manager/SourceStates.h"

#include <cstring>

namespace quillet {

namespace {

constexpr StateRange range(int lowest, int highest) {
    return {static_cast<SourceState>(lowest), static_cast<SourceState>(highest)};
}

constexpr StateRange anyOpenState = range(4, 7);

bool isNegotiation(TW_UINT16 msg) {
    return msg == MSG_SET || msg == MSG_RESET;
}

StateRange controlStates(TW_UINT16 dat, TW_UINT16 msg) {
    switch (dat) {
    case DAT_CAPABILITY:
        // Values may change only before the source is enabled, while reading them stays possible:
        // in state 6 a MSG_GET passes, a MSG_SET does not.
        return isNegotiation(msg) ? range(4, 4) : anyOpenState;
    case DAT_EVENT:
        return range(5, 7);
    case DAT_PENDINGXFERS:
        if (msg == MSG_ENDXFER) {
            return range(6, 7);
        }
        if (msg == MSG_RESET || msg == MSG_STOPFEEDER) {
            return range(6, 6);
        }
        return anyOpenState;
    case DAT_SETUPMEMXFER:
    case DAT_SETUPFILEXFER:
        return range(4, 6);
    case DAT_USERINTERFACE:
        if (msg == MSG_ENABLEDS || msg == MSG_ENABLEDSUIONLY) {
            return range(4, 4);
        }
        if (msg == MSG_DISABLEDS) {
            return range(5, 5);
        }
        return anyOpenState;
    case DAT_XFERGROUP:
        return msg == MSG_SET ? range(6, 6) : range(4, 6);
    default:
        return anyOpenState;
    }
}

StateRange imageStates(TW_UINT16 dat, TW_UINT16 msg) {
    switch (dat) {
    case DAT_IMAGEINFO:
    case DAT_IMAGEMEMXFER:
        return range(6, 7);
    case DAT_IMAGENATIVEXFER:
    case DAT_IMAGEFILEXFER:
        return range(6, 6);
    case DAT_IMAGELAYOUT:
        return isNegotiation(msg) ? range(4, 4) : range(4, 6);
    default:
        return anyOpenState;
    }
}

// A cancelled transfer counts like a finished one, because the application must still end it with
// MSG_ENDXFER. Any other code, such as TWRC_FAILURE, leaves the state alone.
bool isTransferAnswer(TW_UINT16 rc) {
    return rc == TWRC_SUCCESS || rc == TWRC_XFERDONE || rc == TWRC_CANCEL;
}

} // namespace

StateRange statesOfSourceTriplet(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg) {
    if (dg == DG_CONTROL) {
        return controlStates(dat, msg);
    }
    if (dg == DG_IMAGE) {
        return imageStates(dat, msg);
    }
    return anyOpenState;
}

SourceState stateAfterSourceTriplet(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_UINT16 rc,
                                    const void* data, SourceState state) {
    if (dg == DG_CONTROL && dat == DAT_USERINTERFACE && msg == MSG_DISABLEDS &&
        rc == TWRC_SUCCESS) {
        return SourceState::Open;
    }
    if (dg == DG_CONTROL && dat == DAT_PENDINGXFERS && rc == TWRC_SUCCESS && data != nullptr) {
        if (msg == MSG_RESET) {
            return SourceState::Enabled;
        }
        if (msg == MSG_ENDXFER) {
            TW_PENDINGXFERS pending{};
            std::memcpy(&pending, data, sizeof pending);
            // Any count but zero means more to transfer: 2 leads back to state 6, 0 to state 5.
            return pending.Count != 0 ? SourceState::TransferReady : SourceState::Enabled;
        }
    }
    // Applies in state 5 only, so a repeated MSG_XFERREADY cannot pull a session from 7 back to 6.
    if (dg == DG_CONTROL && dat == DAT_EVENT && msg == MSG_PROCESSEVENT && rc == TWRC_DSEVENT &&
        data != nullptr && state == SourceState::Enabled) {
        TW_EVENT event{};
        std::memcpy(&event, data, sizeof event);
        if (event.TWMessage == MSG_XFERREADY) {
            return SourceState::TransferReady;
        }
    }
    if (dg == DG_IMAGE &&
        (dat == DAT_IMAGEMEMXFER || dat == DAT_IMAGENATIVEXFER || dat == DAT_IMAGEFILEXFER) &&
        msg == MSG_GET && isTransferAnswer(rc)) {
        // Memory transfers come here once per strip: the first moves 6 to 7, the later ones stay
        // at 7.
        return SourceState::Transferring;
    }
    return state;
}

} // namespace quillet
