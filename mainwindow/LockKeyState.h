#pragma once

#include <optional>

namespace quillet {

// The state of the three lock keys, as the X keyboard extension tells it.
struct LockKeyState {
    bool capsLock = false;
    bool numLock = false;
    bool scrollLock = false;
};

// The lock keys' state on X11; nullopt where the platform does not tell (another platform, no
// keyboard extension).
std::optional<LockKeyState> readLockKeyState();

} // namespace quillet
