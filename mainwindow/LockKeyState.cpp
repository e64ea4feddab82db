/*
 * Asks the X server for the lock indicators by name, after checking that the application runs on
 * X11 and the server has the keyboard extension.
 */
#include "mainwindow/LockKeyState.h"

#include <QGuiApplication>

// The X11 headers define macros (None, Bool, KeyPress) that clash with Qt's names; they are
// kept to this file.
#include <X11/XKBlib.h>

namespace quillet {

namespace {

bool indicatorOn(Display* display, const char* name) {
    // True means look up only: a name nobody has interned yields 0 and reads as off, and no atom
    // is created.
    const Atom atom = XInternAtom(display, name, True);
    if (atom == 0) {
        return false;
    }
    int index = 0;
    int on = 0;
    if (!XkbGetNamedIndicator(display, atom, &index, &on, nullptr, nullptr)) {
        return false;
    }
    return on != 0;
}

} // namespace

std::optional<LockKeyState> readLockKeyState() {
    auto* x11 = qGuiApp == nullptr ? nullptr
                                   : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->display() == nullptr) {
        return std::nullopt;
    }
    Display* display = x11->display();
    int opcode = 0;
    int event = 0;
    int error = 0;
    // In and out: the call reads the version compiled against and overwrites it with the server's,
    // hence variables rather than constants.
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) {
        return std::nullopt;
    }
    LockKeyState state;
    state.capsLock = indicatorOn(display, "Caps Lock");
    state.numLock = indicatorOn(display, "Num Lock");
    state.scrollLock = indicatorOn(display, "Scroll Lock");
    return state;
}

} // namespace quillet
