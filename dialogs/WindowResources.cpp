#include "dialogs/WindowResources.h"

#include <QtGlobal>

// A resource file linked from a static library is registered by hand, from outside any
// namespace.
static void registerQuilletResources() {
    Q_INIT_RESOURCE(quillet);
}

namespace quillet {

void loadWindowResources() {
    static const bool registered = [] {
        registerQuilletResources();
        return true;
    }();
    (void)registered;
}

} // namespace quillet
