#pragma once

namespace quillet {

// Registers the window's artwork (":/icons/...", ":/about.svg"), which lives in the window
// library's resources. Safe to call again; the first call registers them.
void loadWindowResources();

} // namespace quillet
