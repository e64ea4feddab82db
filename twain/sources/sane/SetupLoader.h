#pragma once

#include "twain/sources/sane/SaneScanner.h"

#include <string>

namespace quillet::sanesource {

// The Setup dialog, when the host can show one: only a process that already has Qt Widgets
// loaded (asked with RTLD_NOLOAD, so a host without Qt never gets it) loads the dialog module
// velmora-sane-setup.so from beside the data source (or beside the file a link points to). The
// module itself checks that a QApplication runs on the calling thread. Null otherwise.
SaneScanner::SetupDialog setupDialogFor(const std::string& dataSourcePath);

} // namespace quillet::sanesource
